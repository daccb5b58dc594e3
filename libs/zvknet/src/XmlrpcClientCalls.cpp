// The slave agent's methods other than the database face: administration,
// tuning and scans, files and SI tables.  Each makes one call through
// XmlrpcClient::call and decodes the reply into the out-parameters.
#include <zvknet/XmlrpcClient.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <platform/log.h>

#include <constants/slave_methods.h>
#include <constants/module_databases.h>
#include <constants/table_placeholder.h>

namespace vornal {

namespace {

using std::to_string;

// Releases a reply on every path out of a call.
struct ReplyGuard {
    // The reply this guard owns; it may be null when the call failed.
    xmlrpc_value* v;
    ~ReplyGuard()
    {
        if (v != nullptr)
            xmlrpc_DECREF(v);
    }
};

// Copies bytes decoded by the library into the caller's vector and frees them.
void takeBytes(const unsigned char* bytes, size_t len, std::vector<char>& out)
{
    // A null buffer leaves out empty. The buffer is freed in both cases, and free on null does
    // nothing.
    if (bytes != nullptr)
        out.assign(reinterpret_cast<const char*>(bytes), reinterpret_cast<const char*>(bytes) + len);
    else
        out.clear();
    std::free(const_cast<unsigned char*>(bytes));
}

// Takes a string decoded by the library and frees it.
std::string takeString(const char* s)
{
    // A null string yields an empty result.
    std::string out = s != nullptr ? s : "";
    std::free(const_cast<char*>(s));
    return out;
}

// True only for the three module database names.
bool isModuleDatabase(const std::string& name)
{
    return name == TEXT_CONF_DB || name == TEXT_TEMP_DB || name == TEXT_SI_DB;
}

// A byte array for a base64 parameter: allocated even when empty, freed
// when the call returns.
struct ByteParam {
    // Allocates at least one byte so that data is non-null for an empty vector when malloc
    // succeeds. The length stays 0 in that case.
    explicit ByteParam(const std::vector<char>& v) : len(v.size())
    {
        data = static_cast<unsigned char*>(std::malloc(len > 0 ? len : 1));
        if (data != nullptr && len > 0)
            std::memcpy(data, v.data(), len);
    }
    ~ByteParam() { std::free(data); }
    unsigned char* data;
    size_t len;
};

}  // namespace

// ---- module administration ------------------------------------------------

void XmlrpcClient::actualizaIdentificacion(std::string& hostName, std::string& labelName,
                                           std::string& mac, int& modelo,
                                           std::string& numeroSerie, std::string& hwVersion,
                                           std::string& fwVersion, int timeoutMs)
{
    std::string desc = "actualizaIdentificacion : host : " + host;
    // A one-element reply carries only the code and leaves every out-parameter unchanged. A longer
    // reply carries the code followed by the identification fields.
    ReplyGuard r{call(desc, true, METHOD_ACTUALIZA_IDENTIFICACION.c_str(), timeoutMs, "(i)", 0)};
    if (r.v == nullptr)
        return;
    int n = elementCount(desc, r.v);
    if (n < 0)
        return;
    xmlrpc_int32 code = 0;
    if (n == 1) {
        if (!decode(desc, r.v, "(i*)", &code))
            return;
    } else {
        const char *h = nullptr, *l = nullptr, *m = nullptr, *s = nullptr, *hw = nullptr,
                   *fw = nullptr;
        // The format places modelo, an int decoded straight into the out-parameter, between the
        // mac and the serial number. The strings are decoded into temporaries first.
        if (!decode(desc, r.v, "(isssisss*)", &code, &h, &l, &m, &modelo, &s, &hw, &fw))
            return;
        // The strings are assigned and freed only after the whole decode succeeded.
        hostName = takeString(h);
        labelName = takeString(l);
        mac = takeString(m);
        numeroSerie = takeString(s);
        hwVersion = takeString(hw);
        fwVersion = takeString(fw);
    }
    // A non-zero code is reported as the slave's fault even when the identification fields were
    // filled.
    if (code != 0)
        slaveFault(desc, code);
}

void XmlrpcClient::getAlarmasEstadoControlador(std::string& statusJson, int& code, int timeoutMs)
{
    std::string desc = "getAlarmasEstadoControlador : host : " + host;
    ReplyGuard r{call(desc, true, METHOD_GET_ALARMAS_ESTADO_CONTROLADOR.c_str(), timeoutMs, "(i)", 0)};
    if (r.v == nullptr)
        return;
    // The status text is assigned only when the reply has more than one element, and a non-zero
    // code is also written to code.
    codeAndText(desc, r.v, code, statusJson, false);
}

void XmlrpcClient::sampleadd(int timeoutMs)
{
    std::string desc = "sampleadd : host : " + host;
    // Sends the fixed operands 10 and 5; the first element of the reply is logged and printed.
    ReplyGuard r{call(desc, false, "sample.add", timeoutMs, "(ii)", 10, 5)};
    if (r.v == nullptr)
        return;
    xmlrpc_int32 sum = 0;
    if (!decode(desc, r.v, "(i*)", &sum))
        return;
    logSys(LOG_INFO, "Resultado %i\n", sum);
    std::printf("RESULTADO %d", sum);
    std::fflush(stdout);
}

void XmlrpcClient::checkSincronizado(int entrada, int& sincronizado, int timeoutMs)
{
    std::string desc = "checkSincronizado : entrada: " + to_string(entrada);
    // sincronizado keeps its previous value when the call or the decode fails.
    ReplyGuard r{call(desc, true, METHOD_CHECK_SINCRONIZADO.c_str(), timeoutMs, "(i)", entrada)};
    if (r.v == nullptr)
        return;
    decode(desc, r.v, "(i*)", &sincronizado);
}

void XmlrpcClient::resetModuleToFactorySettings(int timeoutMs)
{
    std::string desc = "resetModuleToFactorySettings : host : " + host;
    ReplyGuard r{call(desc, true, METHOD_RESET_FACTORY_ESCLAVO.c_str(), timeoutMs, "()")};
    if (r.v == nullptr)
        return;
    xmlrpc_int32 code = 0;
    // Only the first element is needed; any further elements are ignored.
    if (!decode(desc, r.v, "(i*)", &code))
        return;
    // The module could not launch its reset: that is no success.
    if (code != 0)
        slaveFault(desc, code);
}

void XmlrpcClient::getHoraModulo(unsigned short source, uint64_t& horaActual, int& code,
                                 int timeoutMs)
{
    std::string desc = "getHoraModulo";
    ReplyGuard r{call(desc, true, METHOD_RD_HORA.c_str(), timeoutMs, "(i)", static_cast<int>(source))};
    if (r.v == nullptr)
        return;
    // When shortNegativeReply returns true the method stops before decoding, so horaActual keeps
    // its previous value.
    if (shortNegativeReply(desc, r.v, &code))
        return;
    xmlrpc_int64 hora = 0;
    if (!decode(desc, r.v, "(iI*)", &code, &hora))
        return;
    // A negative 64-bit value wraps in the cast. For example, -1 becomes 18446744073709551615.
    horaActual = static_cast<uint64_t>(hora);
    logSys(LOG_DEBUG, "horaActual %llu", static_cast<unsigned long long>(horaActual));
}

void XmlrpcClient::setRefrescoWeb(unsigned short valor, int& code, int timeoutMs)
{
    std::string desc = "setRefrescoWeb : host : " + host + " valor: " + to_string(valor);
    ReplyGuard r{call(desc, true, METHOD_ACTUALIZA_REFRESCO_WEB.c_str(), timeoutMs, "(i)",
                      static_cast<int>(valor))};
    if (r.v == nullptr)
        return;
    // A non-zero code is left for the caller to inspect. It is not turned into a slave fault here.
    decode(desc, r.v, "(i*)", &code);
}

void XmlrpcClient::updateNTP(int timeoutMs)
{
    std::string desc = "updateNTP";
    ReplyGuard r{call(desc, true, METHOD_UPDATE_NTP.c_str(), timeoutMs, "()")};
    if (r.v == nullptr)
        return;
    xmlrpc_int32 code = 0;
    // A decode failure is left as decode reported it; only a decoded non-zero code becomes a slave
    // fault.
    if (decode(desc, r.v, "(i*)", &code) && code != 0)
        slaveFault(desc, code);
}

void XmlrpcClient::getFPGASOC(uint32_t& soc, int& code, int timeoutMs)
{
    std::string desc = "getFPGASOC";
    ReplyGuard r{call(desc, true, METHOD_GET_FPGA_SOC.c_str(), timeoutMs, "()")};
    if (r.v == nullptr)
        return;
    if (shortNegativeReply(desc, r.v, &code))
        return;
    xmlrpc_int32 variant = 0;
    // Unlike the other replies, this one carries the value first and the code second.
    if (!decode(desc, r.v, "(ii*)", &variant, &code))
        return;
    // The signed value is reinterpreted as unsigned, so -1 becomes 4294967295.
    soc = static_cast<uint32_t>(variant);
    if (code != 0)
        slaveFault(desc, code);
}

void XmlrpcClient::ejecutar_script(std::string nombre_script, int timeoutMs)
{
    std::string desc = "ejecutar_script : nombre_script : " + nombre_script;
    ReplyGuard r{call(desc, true, METHOD_EJECUTAR_SCRIPT.c_str(), timeoutMs, "(s)", nombre_script.c_str())};
    if (r.v == nullptr)
        return;
    xmlrpc_int32 code = 0;
    bool ok = decode(desc, r.v, "(i*)", &code);
    // The log shows 0 when the reply could not be decoded.
    logSys(LOG_DEBUG, "ejecutar_script result %d", ok ? code : 0);
    if (ok && code != 0)
        slaveFault(desc, code);
}

void XmlrpcClient::changeFPGASOC(uint32_t newSOC, int& code, int timeoutMs)
{
    std::string desc = "changeFPGASOC : host : " + host + " newSOC: " + to_string(newSOC);
    // Values above 2147483647 become negative in the 32-bit signed parameter.
    ReplyGuard r{call(desc, true, METHOD_CHANGE_FPGA_SOC.c_str(), timeoutMs, "(i)",
                      static_cast<xmlrpc_int32>(newSOC))};
    if (r.v == nullptr)
        return;
    if (decode(desc, r.v, "(i*)", &code) && code != 0)
        slaveFault(desc, code);
}

void XmlrpcClient::xmlrpc_changes(int& changes, int timeoutMs)
{
    std::string desc = "changes :host : " + host + ", dbName : " + dbName;
    // Queries the client's current dbName, not a parameter.
    ReplyGuard r{call(desc, true, METHOD_CHANGES.c_str(), timeoutMs, "(s)", dbName.c_str())};
    if (r.v == nullptr)
        return;
    int n = elementCount(desc, r.v);
    if (n < 0)
        return;
    xmlrpc_int32 code = 0;
    // A one-element reply leaves changes unchanged.
    if (n == 1) {
        if (!decode(desc, r.v, "(i*)", &code))
            return;
    } else {
        if (!decode(desc, r.v, "(ii*)", &code, &changes))
            return;
        logSys(LOG_DEBUG, "check_changes result %d, tmp_changes : %d", code, changes);
    }
    // A slave fault takes precedence. Only with a zero code does the database name decide
    // FAULT_NOT_DONE.
    if (code != 0) {
        slaveFault(desc, code);
    } else if (!isModuleDatabase(dbName)) {
        // The slave counts nothing for a database it does not have.
        logSys(LOG_ERR, "%s: unknown module database, no change count\n", desc.c_str());
        setFault(FAULT_NOT_DONE);
    }
}

void XmlrpcClient::generarJSONWeb(int fullDetail, std::string& json, int timeoutMs)
{
    std::string desc = "generarJSONWeb";
    // The reply is subject to WEB_JSON_SIZE_LIMIT. The code stays local, so the caller learns of a
    // failure only through the fault state and an unchanged json.
    ReplyGuard r{callWithLimit(desc, true, METHOD_GENERATE_JSON_WEB.c_str(), timeoutMs,
                               WEB_JSON_SIZE_LIMIT, "(i)", fullDetail)};
    if (r.v == nullptr)
        return;
    int code = 0;
    codeAndText(desc, r.v, code, json, true);
}

// ---- tuning and scans -----------------------------------------------------

void XmlrpcClient::sintonizarCanalSat(tcanal canal, int mantenimiento, int& code,
                                      bool esperarEnganche, int numEntradasMultiswitch,
                                      int timeoutMs)
{
    // The description shows frecuencia while the request sends frecuenciaIntermedia.
    std::string desc = "sintonizarCanalSat : frecuencia: " + to_string(canal.frecuencia) +
                       " frecuencia intermedia: " + to_string(canal.frecuenciaIntermedia) + "\n";
    // Arguments go in this order: intermediate frequency, symbol rate, maintenance flag, input,
    // polarity, band, position, multiswitch inputs, and wait flag.
    ReplyGuard r{call(desc, true, METHOD_SINTONIZAR_CANAL_SAT.c_str(), timeoutMs, "(iiiiiiiib)",
                      static_cast<xmlrpc_int32>(canal.frecuenciaIntermedia),
                      static_cast<xmlrpc_int32>(canal.symbolRate), mantenimiento,
                      static_cast<int>(canal.entrada), static_cast<int>(canal.polaridad),
                      static_cast<int>(canal.banda), static_cast<int>(canal.posicion),
                      numEntradasMultiswitch, static_cast<xmlrpc_bool>(esperarEnganche))};
    if (r.v == nullptr)
        return;
    if (!decode(desc, r.v, "(i*)", &code))
        return;
    if (code != 0) {
        slaveFault(desc, code);
        return;
    }
    // The slave answers 0 without tuning a maintenance request outside its
    // ranges.
    bool inRange = canal.frecuenciaIntermedia >= 950 && canal.frecuenciaIntermedia <= 2150 &&
                   canal.symbolRate >= 2000 && canal.symbolRate <= 45000;
    // The ranges matter only for maintenance requests. For example, mantenimiento 1 with
    // frecuenciaIntermedia 900 sets FAULT_NOT_DONE despite code 0, while mantenimiento 0 with the
    // same value does not.
    if (mantenimiento != 0 && !inRange) {
        logSys(LOG_ERR, "%s: request outside the tuning ranges, the input was not tuned\n",
               desc.c_str());
        setFault(FAULT_NOT_DONE);
    }
}

void XmlrpcClient::sintonizarCanalTerr(tcanal canal, int mantenimiento, int& code,
                                       bool esperarEnganche, int timeoutMs)
{
    std::string desc = "sintonizarCanalTerr : frecuencia: " + to_string(canal.frecuencia) + "\n";
    ReplyGuard r{call(desc, true, METHOD_SINTONIZAR_CANAL_TERR.c_str(), timeoutMs, "(iiiib)",
                      static_cast<xmlrpc_int32>(canal.frecuencia),
                      static_cast<int>(canal.bandwidth), mantenimiento,
                      static_cast<int>(canal.entrada), static_cast<xmlrpc_bool>(esperarEnganche))};
    if (r.v == nullptr)
        return;
    if (!decode(desc, r.v, "(i*)", &code))
        return;
    if (code != 0) {
        slaveFault(desc, code);
        return;
    }
    // Both bounds are inclusive. For example, 47000 passes and 46999 with a maintenance request
    // sets FAULT_NOT_DONE.
    bool inRange = canal.frecuencia >= 47000 && canal.frecuencia <= 858000;
    if (mantenimiento != 0 && !inRange) {
        logSys(LOG_ERR, "%s: request outside the tuning ranges, the input was not tuned\n",
               desc.c_str());
        setFault(FAULT_NOT_DONE);
    }
}

void XmlrpcClient::initInputScan(int entrada, int tipoScan, int& code, uint8_t bandaScan,
                                 int timeoutMs)
{
    // The band is appended as one character, not as its number. For example, 65 appears as "A".
    std::string desc = "initInputScan : Entrada: " + to_string(entrada) +
                       " tipoScan: " + to_string(tipoScan) + " bandaScan: " +
                       std::string(1, static_cast<char>(bandaScan)) + "\n";
    ReplyGuard r{call(desc, true, METHOD_INIT_INPUT_SCAN.c_str(), timeoutMs, "(iii)", entrada, tipoScan,
                      static_cast<int>(bandaScan))};
    if (r.v == nullptr)
        return;
    // Only negative codes are faults. A zero or positive code is returned to the caller unchanged.
    if (decode(desc, r.v, "(i*)", &code) && code < 0)
        slaveFault(desc, code);
}

void XmlrpcClient::statusInputScan(int entrada, int idScan, int& estado, int timeoutMs)
{
    std::string desc = "statusInputScan : Entrada: " + to_string(entrada) +
                       " idScan: " + to_string(idScan) + "\n";
    ReplyGuard r{call(desc, true, METHOD_STATUS_INPUT_SCAN.c_str(), timeoutMs, "(ii)", entrada, idScan)};
    if (r.v == nullptr)
        return;
    // A non-negative estado is a scan state for the caller. Only a negative one is a slave fault.
    if (decode(desc, r.v, "(i*)", &estado) && estado < 0)
        slaveFault(desc, estado);
}

void XmlrpcClient::cancelInputScan(int entrada, int timeoutMs)
{
    std::string desc = "cancelInputScan : Entrada: " + to_string(entrada) + "\n";
    ReplyGuard r{call(desc, true, METHOD_CANCEL_INPUT_SCAN.c_str(), timeoutMs, "(i)", entrada)};
    if (r.v == nullptr)
        return;
    xmlrpc_int32 code = 0;
    if (decode(desc, r.v, "(i*)", &code) && code != 0)
        slaveFault(desc, code);
}

void XmlrpcClient::getScanReport(int entrada, int idScan, std::string& informe, int& code,
                                 int timeoutMs)
{
    std::string desc = "getScanReport : Entrada: " + to_string(entrada) +
                       " idScan: " + to_string(idScan) + "\n";
    ReplyGuard r{call(desc, true, METHOD_GET_SCAN_REPORT.c_str(), timeoutMs, "(ii)", entrada, idScan)};
    if (r.v == nullptr)
        return;
    // When shortNegativeReply returns true the method stops before decoding, so informe keeps its
    // previous value.
    if (shortNegativeReply(desc, r.v, &code))
        return;
    const char* text = nullptr;
    if (!decode(desc, r.v, "(is*)", &code, &text))
        return;
    // The report is stored before the code is checked, so a negative code still leaves its text in
    // informe.
    informe = takeString(text);
    if (code < 0)
        slaveFault(desc, code);
}

// ---- files and SI tables --------------------------------------------------

void XmlrpcClient::DlFicheroEsclavo(const std::string& ruta_archivo, int& code, int timeoutMs)
{
    std::string desc = "DlFicheroEsclavo : ruta_archivo : " + ruta_archivo;
    // The reply's first element is the only part used.
    ReplyGuard r{call(desc, true, METHOD_BORRAR_ARCHIVO.c_str(), timeoutMs, "(s)", ruta_archivo.c_str())};
    if (r.v == nullptr)
        return;
    if (decode(desc, r.v, "(i*)", &code) && code != 0)
        slaveFault(desc, code);
}

// Decodes a reply that is the slave's code alone, or its code and a text,
// into code and text; a non-zero code is the slave's fault.
void XmlrpcClient::codeAndText(const std::string& desc, xmlrpc_value* reply, int& code, std::string& text,
                               bool logCount)
{
    // With one element, text keeps its previous value. Otherwise the second element becomes the
    // text.
    int n = elementCount(desc, reply);
    if (n < 0)
        return;
    if (logCount)
        logSys(LOG_DEBUG, "size %i", n);
    xmlrpc_int32 value = 0;
    if (n == 1) {
        if (!decode(desc, reply, "(i*)", &value))
            return;
    } else {
        const char* decoded = nullptr;
        if (!decode(desc, reply, "(is*)", &value, &decoded))
            return;
        text = takeString(decoded);
    }
    // code is written only after a successful decode.
    code = value;
    if (code != 0)
        slaveFault(desc, code);
}

// Decodes a reply that is the slave's code alone, or its code and the bytes
// asked for, into datos; a non-zero code is the slave's fault.
void XmlrpcClient::codeAndBytes(const std::string& desc, xmlrpc_value* reply, const char* codeOnly,
                                std::vector<char>& datos, bool logLength)
{
    // The caller supplies the format for a one-element reply. In that case datos keeps what it
    // held.
    int n = elementCount(desc, reply);
    if (n < 0)
        return;
    xmlrpc_int32 code = 0;
    if (n == 1) {
        if (!decode(desc, reply, codeOnly, &code))
            return;
    } else {
        const unsigned char* bytes = nullptr;
        size_t len = 0;
        // The "6" in the format yields the base64 bytes and their length.
        bool ok = decode(desc, reply, "(i6*)", &code, &bytes, &len);
        if (ok && logLength)
            logSys(LOG_DEBUG, "longitud %i", static_cast<int>(len));
        // takeBytes runs even on failure. It clears datos and frees the buffer, while a successful
        // decode copies the bytes in.
        takeBytes(ok ? bytes : nullptr, len, datos);
        if (!ok)
            return;
    }
    if (code != 0)
        slaveFault(desc, code);
}

void XmlrpcClient::RdFicheroEsclavo(const std::string& ruta_archivo, int borrar_archivo,
                                    std::vector<char>& datos, int timeoutMs)
{
    std::string desc = "RdFicheroEsclavo : ruta_archivo : " + ruta_archivo +
                       " borrar_archivo: " + to_string(borrar_archivo);
    ReplyGuard r{call(desc, true, METHOD_RECIBIR_ARCHIVO.c_str(), timeoutMs, "(si)", ruta_archivo.c_str(),
                      borrar_archivo)};
    if (r.v == nullptr)
        return;
    // datos is not cleared first, so a code-only reply leaves its earlier contents.
    codeAndBytes(desc, r.v, "(i*)", datos, false);
}

void XmlrpcClient::wrFicheroTablasSI(int tipo_fichero, int numSalida,
                                     const std::vector<char>& datos, int timeoutMs)
{
    std::string desc = "wrFicheroTablasSI : host : " + host +
                       ", tipo_fichero :" + to_string(tipo_fichero) +
                       ", longitud :" + to_string(datos.size());
    // The byte buffer stays alive until the method returns, which covers the whole call.
    ByteParam bytes(datos);
    ReplyGuard r{call(desc, true, METHOD_WR_FICHERO_TABLAS_SI.c_str(), timeoutMs, "(ii6)", tipo_fichero,
                      numSalida, bytes.data, bytes.len)};
    if (r.v == nullptr)
        return;
    xmlrpc_int32 code = 0;
    if (decode(desc, r.v, "(i*)", &code) && code != 0)
        slaveFault(desc, code);
}

void XmlrpcClient::rdFicheroTablasSI(int source, int id_tabla, int ext1, int ext2, int ext3,
                                     std::vector<char>& datos, int timeoutMs)
{
    // Clearing first means a code-only or failed reply leaves datos empty.
    datos.clear();
    std::string desc = "rdFicheroTablasSI : host : " + host + ", source :" + to_string(source) +
                       ", id_tabla :" + to_string(id_tabla) + ", ext1 :" + to_string(ext1) +
                       ", ext2 :" + to_string(ext2) + ", ext3 :" + to_string(ext3) +
                       " timeout " + to_string(timeoutMs);
    ReplyGuard r{call(desc, true, METHOD_RD_FICHERO_TABLAS_SI.c_str(), timeoutMs, "(iiiii)", source,
                      id_tabla, ext1, ext2, ext3)};
    if (r.v == nullptr)
        return;
    codeAndBytes(desc, r.v, "(i*)", datos, true);
}

void XmlrpcClient::rdFicheroResumen(int source, int id_resumen, std::vector<char>& datos,
                                    int timeoutMs)
{
    std::string desc = "rdFicheroResumen : host : " + host + ", source :" + to_string(source) +
                       ", id_resumen :" + to_string(id_resumen);
    ReplyGuard r{call(desc, true, METHOD_RD_FICHERO_RESUMEN.c_str(), timeoutMs, "(ii)", source,
                      id_resumen)};
    if (r.v == nullptr)
        return;
    // Unlike the other byte readers, this one passes the one-element format without "*".
    codeAndBytes(desc, r.v, "(i)", datos, false);
}

void XmlrpcClient::configureSAPServer(int SAPMode, int numAnuncios, const std::vector<char>& datos,
                                      int timeoutMs)
{
    std::string desc = "configureSAPServer : host : " + host + ", SAPMode :" + to_string(SAPMode) +
                       ", longitud :" + to_string(datos.size());
    // The byte buffer stays alive until the method returns; an empty datos sends zero bytes.
    ByteParam bytes(datos);
    ReplyGuard r{call(desc, true, METHOD_CONFIGURE_SAP.c_str(), timeoutMs, "(ii6)", SAPMode, numAnuncios,
                      bytes.data, bytes.len)};
    if (r.v == nullptr)
        return;
    xmlrpc_int32 code = 0;
    if (decode(desc, r.v, "(i*)", &code) && code != 0)
        slaveFault(desc, code);
}

}  // namespace vornal
