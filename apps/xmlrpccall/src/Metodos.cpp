// The method table of xmlrpccall and one handler per method.
#include "Metodos.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <constants/slave_methods.h>
#include <platform/files.h>

#include "GetTable.h"
#include "registro.h"

namespace vornal {

namespace {

// The one method name defined here rather than in slave_methods.h. findMetodo compares through the
// pointer stored in the table, so this string has static storage and lives as long as the table.
const std::string SAMPLE_ADD = "sample.add";
// Shared missing-arguments text for entries without their own message. It has no trailing newline,
// unlike the GetTable and ExecQuery messages, because xmlrpccall prints it with fputs as it
// stands.
const char* const MISSING_ANY = "Faltan algún parametro";

// Arguments as strtol reads them in base 10, then cut to the method's width.
long full(const std::string& a) { return std::strtol(a.c_str(), nullptr, 10); }
// Any text goes through strtol and is then cut to 16 bits: "70000" becomes 4464, "-1" becomes
// 65535, and a non-numeric "abc" becomes 0.
uint16_t u16(const std::string& a) { return static_cast<uint16_t>(full(a)); }
// Signed 16-bit cut: "40000" wraps to -25536 and "65536" gives 0.
int16_t s16(const std::string& a) { return static_cast<int16_t>(full(a)); }
// Eight-bit cut: "300" becomes 44.
uint8_t u8(const std::string& a) { return static_cast<uint8_t>(full(a)); }

// Handler of the NO_CALL entries. It calls nothing, and xmlrpccall ends with status 0 for NO_CALL
// whatever it returns, so these names are accepted but never reach the module.
int noCall(XmlrpcClient&, const std::vector<std::string>&) { return 0; }

int getTable(XmlrpcClient& client, const std::vector<std::string>& a)
{
    // a[0] is the database and a[1] the table, both guaranteed by required = 2. A missing third
    // argument gives an empty WHERE text, so the table is read without a condition.
    const std::string where = a.size() > 2 ? a[2] : "";
    XLOG(LOG_INFO, "BBDD %s, tabla %s query %s", a[0].c_str(), a[1].c_str(), where.c_str());
    // A false result here makes xmlrpccall print the failure report and end with status 1.
    if (serializeTable(client, a[0], a[1], where))
        return 1;
    XLOG(LOG_INFO, "ERROR %i", 1);
    return 0;
}

int execQuery(XmlrpcClient& client, const std::vector<std::string>& a)
{
    XLOG(LOG_INFO, "INICIO PETICION DE XML EJECUTAR QUERY SQLITE3 con BBDD %s y QUERY %s", a[0].c_str(),
         a[2].c_str());
    // The client's database must be set before execQuery. For an unknown name the handler returns
    // before any call, so nothing reaches the module.
    if (!setDbName(client, a[0]))
        return 0;
    int lastRowId = 0;
    // a[2] is the statement and a[1] the table name; the test shows the call leaving a marker file
    // named after that table. lastRowId is filled by the client but not read here.
    client.execQuery(a[2], lastRowId, a[1], 6000);
    // As in every handler, success is judged only by client.fault after the call.
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return 0;
    }
    return 1;
}

// Non-empty bytes into the local file; an empty answer leaves it alone.
int keepBytes(const std::vector<char>& bytes, const std::string& file)
{
    // An empty answer counts as success, and an earlier file at that path stays as it was.
    if (bytes.empty())
        return 1;
    if (!write_char_vector_to_file(bytes, file, false)) {
        XLOG(LOG_ERR, "No se puede escribir el archivo %s", file.c_str());
        return 0;
    }
    return 1;
}

int rdFicheroTablasSI(XmlrpcClient& client, const std::vector<std::string>& a)
{
    XLOG(LOG_INFO, "INICIO PETICION peticion_tablasSI");
    std::vector<char> bytes;
    // a[0] is the local output file. a[1] to a[5] are five integers passed in order; each is
    // parsed by strtol, so "12x" gives 12.
    client.rdFicheroTablasSI(static_cast<int>(full(a[1])), static_cast<int>(full(a[2])),
                             static_cast<int>(full(a[3])), static_cast<int>(full(a[4])),
                             static_cast<int>(full(a[5])), bytes, 5000);
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return 0;
    }
    return keepBytes(bytes, a[0]);
}

int ejecutarScript(XmlrpcClient& client, const std::vector<std::string>& a)
{
    XLOG(LOG_INFO, "INICIO PETICION DE XML EJECUTAR_SCRIPT CON nombre script %s", a[0].c_str());
    // Only the script name a[0] is sent; success means only that the call did not fault.
    client.ejecutar_script(a[0], 4000);
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return 0;
    }
    return 1;
}

int recibirArchivo(XmlrpcClient& client, const std::vector<std::string>& a)
{
    // a[2] is the delete flag: "1" gives 1 and any non-numeric text gives 0. a[0] names the
    // module's file and a[1] the local file that receives it.
    const uint16_t borrar = u16(a[2]);
    XLOG(LOG_INFO, "INICIO PETICION Archivo %s con borrar %i", a[0].c_str(), borrar);
    std::vector<char> bytes;
    client.RdFicheroEsclavo(a[0], borrar, bytes, 5000);
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return 0;
    }
    XLOG(LOG_INFO, "Recibido XML de tamaño %i", static_cast<int>(bytes.size()));
    if (!bytes.empty())
        XLOG(LOG_INFO, "Metemos el buffer en un archivo");
    return keepBytes(bytes, a[1]);
}

int borrarArchivo(XmlrpcClient& client, const std::vector<std::string>& a)
{
    XLOG(LOG_INFO, "INICIO PETICION Archivo %s a borrar", a[0].c_str());
    int result = 0;
    // result is filled by the client but not consulted; only the fault flag decides.
    client.DlFicheroEsclavo(a[0], result, 5000);
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return 0;
    }
    return 1;
}

int sintonizarCanalSat(XmlrpcClient& client, const std::vector<std::string>& a)
{
    const uint16_t multiswitch = u16(a[6]);
    XLOG(LOG_INFO, "INICIO ORDEN SINTONIZAR CANAL SAT num_entradas_multiswitch %d", multiswitch);
    tcanal canal;
    canal.frecuenciaIntermedia = u16(a[0]);
    // The symbol rate is fixed at 22000 whatever the arguments say. a[1] is passed to the call
    // separately, and a[7] becomes true when it is non-zero.
    canal.symbolRate = 22000;
    canal.entrada = u16(a[2]);
    canal.polaridad = u16(a[3]);
    canal.banda = u16(a[4]);
    canal.posicion = u16(a[5]);
    int result = 0;
    client.sintonizarCanalSat(canal, u16(a[1]), result, u16(a[7]) != 0, multiswitch, 16000);
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return 0;
    }
    XLOG(LOG_INFO, "RESULTADO: %i", result);
    return 1;
}

int sintonizarCanalTerr(XmlrpcClient& client, const std::vector<std::string>& a)
{
    tcanal canal;
    // The frequency keeps 32 bits, unlike the 16-bit fields: 474000 stays whole, where u16 would
    // wrap it to 15248.
    canal.frecuencia = static_cast<uint32_t>(full(a[0]));
    canal.bandwidth = u16(a[1]);
    canal.entrada = u16(a[3]);
    XLOG(LOG_INFO, "INICIO ORDEN SINTONIZAR CANAL TERR frecuencia %lu bandwidth %hu entrada %hu",
         static_cast<unsigned long>(canal.frecuencia), canal.bandwidth, canal.entrada);
    int result = 0;
    // a[2] is passed separately. The flag a[4] goes through s16, so "-1" is true and "65536" is
    // false.
    client.sintonizarCanalTerr(canal, u16(a[2]), result, s16(a[4]) != 0, 16000);
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return 0;
    }
    XLOG(LOG_INFO, "RESULTADO: %i", result);
    return 1;
}

int checkSincronizado(XmlrpcClient& client, const std::vector<std::string>& a)
{
    XLOG(LOG_INFO, "INICIO CHECK SINCRONIZADO ");
    int result = 0;
    // The module's result becomes the exit status (1 or 0, as the log line reads). A client fault
    // also gives 0.
    client.checkSincronizado(u16(a[0]), result, 4000);
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return 0;
    }
    XLOG(LOG_INFO, "RESULTADO 1 SINCRONIZADO, 0 NO: %i", result);
    return result;
}

int initInputScan(XmlrpcClient& client, const std::vector<std::string>& a)
{
    XLOG(LOG_INFO, "INICIO ORDEN INPUT SCAN");
    int result = 0;
    // On a fault the handler returns -1, which the process reports as exit status 255. a[2] is cut
    // to 8 bits, so "256" gives 0.
    client.initInputScan(u16(a[0]), u16(a[1]), result, u8(a[2]), 4000);
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return -1;
    }
    XLOG(LOG_INFO, "RESULTADO: %i", result);
    return result;
}

int statusInputScan(XmlrpcClient& client, const std::vector<std::string>& a)
{
    XLOG(LOG_INFO, "STATUS INPUT SCAN");
    int result = 0;
    client.statusInputScan(u16(a[0]), u16(a[1]), result, 4000);
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return -1;
    }
    XLOG(LOG_INFO, "RESULTADO: %i", result);
    return result;
}

int cancelInputScan(XmlrpcClient& client, const std::vector<std::string>& a)
{
    XLOG(LOG_INFO, "CANCEL INPUT SCAN");
    // The timeout passed is 0. On success the status is always 0, and -1 on a fault.
    client.cancelInputScan(u16(a[0]), 0);
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return -1;
    }
    XLOG(LOG_INFO, "RESULTADO: %i", 0);
    return 0;
}

int getScanReport(XmlrpcClient& client, const std::vector<std::string>& a)
{
    XLOG(LOG_INFO, "STATUS INPUT SCAN");
    std::string report;
    int result = 0;
    client.getScanReport(u16(a[0]), u16(a[1]), report, result, 4000);
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return -1;
    }
    XLOG(LOG_INFO, "RESULTADO: %i", result);
    // a[2] is the local file for the report text. A failed write returns -1 even when the module
    // answered.
    if (!writeStringToFile(a[2], report)) {
        XLOG(LOG_ERR, "No se puede escribir el archivo %s", a[2].c_str());
        return -1;
    }
    XLOG(LOG_INFO, "RESULTADO: %s %s", report.c_str(), a[2].c_str());
    return result;
}

int generateJsonWeb(XmlrpcClient& client, const std::vector<std::string>&)
{
    XLOG(LOG_INFO, "GENERATE JSON WEB");
    std::string json;
    // The JSON text only reaches the log; status 0 on success.
    client.generarJSONWeb(1, json, 6000);
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return -1;
    }
    XLOG(LOG_INFO, "stringJsonWeb: %s", json.c_str());
    return 0;
}

int actualizaRefrescoWeb(XmlrpcClient& client, const std::vector<std::string>&)
{
    XLOG(LOG_INFO, "GENERATE JSON WEB");
    int result = 0;
    client.setRefrescoWeb(1, result, 4000);
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return -1;
    }
    XLOG(LOG_INFO, "resultado: %i", result);
    return result;
}

int rdHora(XmlrpcClient& client, const std::vector<std::string>& a)
{
    XLOG(LOG_INFO, "GET HORA");
    uint64_t hora = 0;
    int result = 0;
    client.getHoraModulo(u16(a[0]), hora, result, 4000);
    if (client.fault) {
        XLOG_CLIENT_FAULT(client);
        return -1;
    }
    // Only the low 32 bits of the 64-bit time are kept, so 0x100000005 gives 5. The process exit
    // status then keeps only the low 8 bits of that.
    return static_cast<int>(static_cast<uint32_t>(hora));
}

int sampleAdd(XmlrpcClient& client, const std::vector<std::string>&)
{
    // Printed before the call. A fault is only logged, and the NO_CALL entry makes the status 0
    // either way.
    std::printf("Metodo XMLRPC sample.add\n ");
    std::fflush(stdout);
    client.sampleadd(4000);
    if (client.fault)
        XLOG_CLIENT_FAULT(client);
    return 0;
}

const std::vector<Metodo>& metodos()
{
    // Built once, on the first call. Field order is name, outcome, required, missing,
    // missingLogged, run. missing may be null only where required is 0, since a size_t count is
    // never below 0 and the message is then never printed. a1 in the messages is args[0].
    static const std::vector<Metodo> table = {
        {&METHOD_CHANGES, Outcome::NO_CALL, 0, nullptr, false, noCall},
        {&METHOD_GET_TABLE, Outcome::BOOLEAN, 2, "Faltan la BBDD y la tabla\n", false, getTable},
        {&METHOD_EXEC_QUERY, Outcome::BOOLEAN, 3, "Faltan la BBDD y/o el query\n", false, execQuery},
        {&METHOD_WR_FICHERO_TABLAS_SI, Outcome::NO_CALL, 0, nullptr, false, noCall},
        {&METHOD_RD_FICHERO_RESUMEN, Outcome::NO_CALL, 0, nullptr, false, noCall},
        {&METHOD_RD_FICHERO_TABLAS_SI, Outcome::BOOLEAN, 6, MISSING_ANY, false, rdFicheroTablasSI},
        {&METHOD_ACTUALIZAR_PERMISOS_CAM, Outcome::NO_CALL, 0, nullptr, false, noCall},
        {&METHOD_FIN_MANTENIMIENTO, Outcome::NO_CALL, 0, nullptr, false, noCall},
        {&METHOD_EJECUTAR_SCRIPT, Outcome::BOOLEAN, 1, "Falta un parametro. Es necesario el nombre del script",
         false, ejecutarScript},
        {&METHOD_RECIBIR_ARCHIVO, Outcome::BOOLEAN, 3, MISSING_ANY, false, recibirArchivo},
        {&METHOD_BORRAR_ARCHIVO, Outcome::BOOLEAN, 1, "Falta el archivo a borrar", false, borrarArchivo},
        // A tuning the module did not take is a failure (the report and 1).
        {&METHOD_SINTONIZAR_CANAL_SAT, Outcome::BOOLEAN, 8, MISSING_ANY, true, sintonizarCanalSat},
        {&METHOD_SINTONIZAR_CANAL_TERR, Outcome::BOOLEAN, 5, MISSING_ANY, true, sintonizarCanalTerr},
        {&METHOD_CHECK_SINCRONIZADO, Outcome::RESULT, 1, MISSING_ANY, false, checkSincronizado},
        {&METHOD_INIT_INPUT_SCAN, Outcome::RESULT, 3, MISSING_ANY, false, initInputScan},
        {&METHOD_STATUS_INPUT_SCAN, Outcome::RESULT, 2, MISSING_ANY, false, statusInputScan},
        {&METHOD_CANCEL_INPUT_SCAN, Outcome::RESULT, 1, MISSING_ANY, false, cancelInputScan},
        {&METHOD_GET_SCAN_REPORT, Outcome::RESULT, 3, MISSING_ANY, false, getScanReport},
        {&METHOD_GENERATE_JSON_WEB, Outcome::RESULT, 0, nullptr, false, generateJsonWeb},
        {&METHOD_ACTUALIZA_REFRESCO_WEB, Outcome::RESULT, 0, nullptr, false, actualizaRefrescoWeb},
        {&METHOD_RD_HORA, Outcome::RESULT, 1, MISSING_ANY, false, rdHora},
        {&SAMPLE_ADD, Outcome::NO_CALL, 0, nullptr, false, sampleAdd},
    };
    return table;
}

}  // namespace

const Metodo* findMetodo(const std::string& name)
{
    // Linear search with exact, case-sensitive comparison: "gettable" is not found. If a name
    // appeared twice, the first entry would win.
    for (const Metodo& m : metodos())
        if (*m.name == name)
            return &m;
    return nullptr;
}

}  // namespace vornal
