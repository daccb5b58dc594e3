// The headend's network: its parameters, the network NIT after its
// hysteresis, the network SDT of every RF output, and the state row the web
// shows.
#include "network.h"

#include <sqlite3.h>

#include <chrono>

#include <constants/platform.h>
#include <constants/si_tables.h>
#include <headendcommon/si_nit.h>
#include <headendcommon/userlog.h>
#include <platform/files.h>
#include <zvkdb/CSqlite3.h>

#include "cabeceraModulos.h"
#include "model/filas.h"
#include "model/globales.h"
#include "modulo.h"

namespace vornal {

namespace {

// A regeneration waits this long after the last change.
const std::chrono::nanoseconds HISTERESIS(14999999999LL);

// Path of the adopted network NIT, built once on first call; enviarNITModulos sends this file and
// generaNIT renames the auxiliary file over it.
const std::string& rutaNIT() {
    static const std::string ruta = PATH_SI_TABLE_FILES + SI_NIT_TABLE;
    return ruta;
}
// Path of the auxiliary NIT file, built once. generaNIT deletes it when the table is unchanged and
// otherwise renames it over rutaNIT.
const std::string& rutaNITAux() {
    static const std::string ruta = PATH_SI_TABLE_FILES + SI_NIT_TABLE_AUX;
    return ruta;
}

// Logs under MASCARA_SINCRO with printf-style arguments passed through to logMascara.
template <typename... Args>
void logRed(int prioridad, const char* formato, Args... args) {
    logMascara(MASCARA_SINCRO, prioridad, formato, args...);
}

// Plain-text overload: the text goes in as a "%s" argument, so a '%' inside it is printed rather
// than read as a conversion.
void logRed(int prioridad, const char* texto) { logMascara(MASCARA_SINCRO, prioridad, "%s", texto); }

}  // namespace

// Both hysteresis clocks start at construction. flagGenerarSDT starts at 1, so the first network
// SDT cannot be generated until HISTERESIS has passed. inicioHisteresisNIT copies
// inicioHisteresisSDT, which relies on the header declaring inicioHisteresisSDT first.
tNetwork::tNetwork() : inicioHisteresisSDT(ahora()), inicioHisteresisNIT(inicioHisteresisSDT) {
    logMascara(MASCARA_INFO, LOG_INFO, "$$$$$$$$$$$$$$$$$$$$$$ CREAMOS LA RED");
}

// idRed is taken as is. The parameters passed to comparar raise flagGenerarNIT only when their
// value changes. Force_ServiceName and Fixed_PMT_PID go through tomar and never raise it. Each
// value is narrowed to 16 bits, so a column holding 65537 is stored as 1.
void tNetwork::actualizarParametrosRed(const vornaldb::tRedesCabecera& fila) {
    idRed = static_cast<uint16_t>(enteroColumna(fila.idRed));
    auto comparar = [this](const char* nombre, uint16_t& miembro, const vornaldb::tSqlite2parent& columna) {
        const auto nuevo = static_cast<uint16_t>(enteroColumna(columna));
        if (nuevo == miembro) return;
        // The flag is only set here, never cleared; limpiarFlagsNIT clears it once generarNITs has
        // latched the request.
        flagGenerarNIT = 1;
        logMascara(MASCARA_INFO, LOG_DEBUG, "flagGenerarNIT : %d, param : %s, valor :%d, tmp :%d ", flagGenerarNIT,
                   nombre, miembro, nuevo);
        miembro = nuevo;
    };
    auto tomar = [this](const char* nombre, uint16_t& miembro, const vornaldb::tSqlite2parent& columna) {
        miembro = static_cast<uint16_t>(enteroColumna(columna));
        logMascara(MASCARA_INFO, LOG_DEBUG, "flagGenerarNIT : %d, param : %s, valor :%d", flagGenerarNIT, nombre,
                   miembro);
    };
    comparar("Auto_Service_List", Auto_Service_List, fila.Auto_Service_List);
    comparar("LCN_Mode", LCN_Mode, fila.LCN_Mode);
    comparar("ONID_Out", ONID_Out, fila.ONID_Out);
    comparar("LCN_Offset", LCN_Offset, fila.LCN_Offset);
    comparar("NID", NID, fila.NID);
    comparar("Tipo_NIT_Patron", Tipo_NIT_Patron, fila.Tipo_NIT_Patron);
    comparar("NIT_Patron", NIT_Patron, fila.NIT_Patron);
    comparar("CellID", CellID, fila.CellID);
    // The name is compared as text, so a change of case alone also triggers a regeneration.
    const std::string nombre = textoColumna(fila.NombreRed);
    if (nombre != NombreRed) {
        flagGenerarNIT = 1;
        logMascara(MASCARA_INFO, LOG_DEBUG, "flagGenerarNIT : %d, param : %s, valor %s, tmp : %s ", flagGenerarNIT,
                   "NombreRed", NombreRed.c_str(), nombre.c_str());
        NombreRed = nombre;
    }
    tomar("Force_ServiceName", Force_ServiceName, fila.Force_ServiceName);
    comparar("NIT_Version", NIT_Version, fila.NIT_Version);
    comparar("NIT_Data_Source", NIT_Data_Source, fila.NIT_Data_Source);
    comparar("EITpfschedule", EITpfschedule, fila.EITpfschedule);
    tomar("Fixed_PMT_PID", Fixed_PMT_PID, fila.Fixed_PMT_PID);
    // The state row is written on every call, even when nothing changed.
    actualizarTempRedesCabecera();
}

// Tries an UPDATE of the idRed row first and INSERTs only when that UPDATE touched no row. With no
// temp database, nothing is written.
void tNetwork::actualizarTempRedesCabecera() {
    vornaldb::CDB* bd = bdTempGlobal.get();
    if (bd == nullptr) return;
    vornaldb::tTempRedesCabecera fila;
    fila.fk_idRed = vornaldb::tSqlite2int(idRed);
    fila.estadoNIT = vornaldb::tSqlite2int(estadoNIT);
    fila.alarmaNIT = vornaldb::tSqlite2int(alarmaNIT);
    fila.estadoSDT = vornaldb::tSqlite2int(estadoSDT);
    fila.alarmaSDT = vornaldb::tSqlite2int(alarmaSDT);
    fila.estadoBackplane = vornaldb::tSqlite2int(estadoBackplane);
    // estadoTOT belongs to the TOT step (tCabecera::actualizaEstadoTOT): an
    // existing row keeps what that step wrote; only a new row gets a value.
    std::string sql;
    fila.buildUpdate(sql);
    // idRed is a number, so the condition needs no quoting.
    sql += " WHERE fk_idRed = " + std::to_string(idRed);
    int ultimaFila = 0;
    bd->execQuery(sql, ultimaFila, vornaldb::tTempRedesCabecera::m_tableName, 5000);
    if (bd->fault) {
        // Whether a row exists is unknown: no insert that could double it.
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (4). Code error : %d in file %s, line %d\n",
                   bd->faultCode, __FILE__, __LINE__);
        return;
    }
    // The change count of the UPDATE itself, read before anything else runs
    // on the connection.
    auto* local = dynamic_cast<vornaldb::CSqlite3*>(bd);
    // Only a SQLite backend reports a change count. On any other backend a missing row is never
    // inserted. SQLite counts every row the WHERE matched, even when the values are equal, so zero
    // means no row exists.
    if (local == nullptr || sqlite3_changes(local->db) != 0) return;
    fila.estadoTOT = vornaldb::tSqlite2int(estadoTOT);
    std::string insercion;
    fila.buildInsert(insercion);
    bd->execQuery(insercion, ultimaFila, vornaldb::tTempRedesCabecera::m_tableName, 5000);
    if (bd->fault)
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (4). Code error : %d in file %s, line %d\n",
                   bd->faultCode, __FILE__, __LINE__);
}

// A failed delete is only logged as a warning; callers go on regardless.
void tNetwork::borrarZIPTablasSI() {
    const std::string ruta = PATH_SI_TABLES + ARCHIVE_SI_TABLES_PREFIX + ARCHIVE_ZIP_SUFFIX;
    if (!DeleteFile(ruta))
        logMascara(MASCARA_INFO, LOG_WARNING, "ERROR Borrando el archivo ZIP de tablas SI %s", ruta.c_str());
}

// ------------------------------------------------------------------ NIT

uint16_t tNetwork::necesitaGenerarNIT() {
    // Bit 1 comes from the network flag. Bit 4 is set when the headend reports a registered module
    // as absent.
    uint16_t r = flagGenerarNIT != 0 ? 1 : 0;
    if (cabecera != nullptr && cabecera->getModuloRegistradoAusente()) r |= 4;
    logRed(LOG_DEBUG, "necesitaGenerarNIT. return_value %i del flag de red", r);
    if (cabecera == nullptr) return r;
    // Each module ORs in its own bits. For example, a network flag of 1 plus a non-communicating
    // module gives 1|4 = 5.
    for (const auto& par : cabecera->getModulos()) {
        tModulo& m = *par.second;
        if (m.estadoComunicacion == 0 || m.enOtroSlot) {
            r |= 4;
            logRed(LOG_WARNING, "No communication with the module with MAC %s. Value %i", m.mac.c_str(), 4);
        }
        const uint8_t delModulo = m.necesitaGenerarNIT();
        r |= delModulo;
        if ((delModulo & 2) != 0)
            logRed(LOG_WARNING,
                   "Problemas de sincronización del módulo o en estado de estabilizarse la sincronia con MAC %s. "
                   "Value %i",
                   m.mac.c_str(), delModulo);
    }
    return r;
}

// Clears the network flag and each module's flag, so any change after this point raises a new
// request and restarts the hysteresis.
void tNetwork::limpiarFlagsNIT() {
    flagGenerarNIT = 0;
    if (cabecera == nullptr) return;
    for (const auto& par : cabecera->getModulos()) par.second->limpiarFlagsNIT();
}

// Bit 1 latches storedflagGenerarNIT and restarts the clock. The NIT is generated only when the
// request is latched, bits 2 and 4 are clear and HISTERESIS has passed since the last restart. For
// example, changes at t=0 s and t=10 s give generation on the first cycle after about t=25 s.
void tNetwork::generarNITs(const std::string& pais) {
    logRed(LOG_DEBUG, "Generate NITs");
    // With no modules the cycle does nothing, not even a state-row write.
    if (cabecera == nullptr || cabecera->getModulos().empty()) return;
    const uint16_t r = necesitaGenerarNIT();
    logRed(LOG_DEBUG, "Valor para regenerar NIT: %i, Pais_Cabecera %s", r, pais.c_str());
    if ((r & 1) != 0) {
        logRed(LOG_INFO,
               "------- The NIT must be regenerated. Starting 15 seconds hysteresis for generating NIT -------");
        inicioHisteresisNIT = ahora();
        limpiarFlagsNIT();
        storedflagGenerarNIT = 1;
        estadoNIT = 1;
        actualizarTempRedesCabecera();
    }
    logRed(LOG_DEBUG, " storedflagGenerarNIT %i, nit_result %i", storedflagGenerarNIT, r);
    // HISTERESIS is one nanosecond short of 15 s, and the comparison is strict.
    if (storedflagGenerarNIT != 0 && (r & 6) == 0 && ahora() - inicioHisteresisNIT > HISTERESIS) {
        logRed(LOG_INFO, "------- NIT hysteresis finished. GENERATING NIT -------");
        generaNIT(pais);
        storedflagGenerarNIT = 0;
        logRed(LOG_INFO, "------- NIT table generated correctly -------");
    } else if (estadoNIT == 1) {
        // While waiting, the alarm keeps only bits 2 and 4.
        alarmaNIT = r & 6;
        logRed(LOG_NOTICE, "Waiting for the end of the NIT hysteresis");
    } else {
        logRed(LOG_NOTICE, "The NIT table doesn't have to regenerate");
    }
    // This runs both right after a generation and on every cycle with nothing latched, so the
    // adopted NIT is offered to the modules on each such cycle.
    if (storedflagGenerarNIT == 0) {
        enviarNITModulos();
        estadoNIT = 0;
        alarmaNIT = 0;
        actualizarTempRedesCabecera();
    }
}

// The pattern source is chosen as follows. Tipo_NIT_Patron 1 takes the NIT of network NIT_Patron
// from a module input. Tipo_NIT_Patron 2 reads a file through leer_archivo_NIT_a_buffer.
// Otherwise, NIT_Patron 1 merges the modules' input entries. The function always returns 1.
int tNetwork::generaNIT(std::string pais) {
    logRed(LOG_DEBUG, "generaNIT: NID %i", NID);
    tNIT nit(pais, NID, NombreRed, Auto_Service_List, LCN_Mode, 0x40);
    std::vector<char> patron;
    borrarZIPTablasSI();

    logRed(LOG_DEBUG, "generaNIT: Tipo NIT Patron %i", Tipo_NIT_Patron);
    if (Tipo_NIT_Patron == 1) {
        const size_t leidos = leerNITPatronEntrada(patron, NIT_Patron);
        logRed(LOG_INFO, "num_bytes_NIT_patron %lu", static_cast<unsigned long>(leidos));
        if (leidos > 0)
            nit.addNITPatron(patron);
        else
            logRed(LOG_WARNING, "No existe la NIT patron seleccionada");
    } else if (Tipo_NIT_Patron == 2) {
        if (tNIT::leer_archivo_NIT_a_buffer(NIT_Patron, patron, 1))
            nit.addNITPatron(patron);
        else
            logRed(LOG_ERR, "Tamaño del archivo NIT erroneo o imposible leer el archivo");
    } else if (NIT_Patron == 1) {
        logRed(LOG_INFO, "NIT merge");
        if (cabecera != nullptr)
            for (const auto& par : cabecera->getModulos()) par.second->fusionarNITEntradas(nit);
    } else {
        logRed(LOG_INFO, "NIT patron no seleccionada");
    }

    // With NIT_Data_Source 0, tNIT supplies the next version. Otherwise the low 8 bits of
    // NIT_Version are used; for example, 300 becomes 44.
    const uint8_t version =
        NIT_Data_Source == 0 ? static_cast<uint8_t>(nit.getNextNITVersion()) : static_cast<uint8_t>(NIT_Version & 0xFF);
    nit.version_number = version;

    anadirSalidasNIT(nit);
    nit.generarNIT();
    logRed(LOG_NOTICE, "------- Network NIT with NID : %d version : %hhi  -------", NID, version);

    // Only automatic versioning compares against the previous table. An unchanged table is dropped
    // and no module is flagged, though generarNITs still offers the adopted file.
    if (NIT_Data_Source == 0 && nit.isSameTable() == 1) {
        logRed(LOG_NOTICE, "Same NIT. We only send the NIT to the modules that need it\n");
        DeleteFile(rutaNITAux());
        return 1;
    }
    logRed(LOG_NOTICE, "Different NIT. We have to send the new NIT to all modules");
    // The new NIT replaces the adopted one in one rename; the event and the
    // sends follow only a NIT that was really adopted.
    if (!moveFile(rutaNITAux(), rutaNIT())) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error adoptando la NIT %s como %s", rutaNITAux().c_str(),
                   rutaNIT().c_str());
        return 1;
    }
    thrift::userlogs::UserLogParameters parametros;
    parametros.parameters["versionNumber"] = std::to_string(static_cast<int>(version));
    sendUserLogToMaster(thrift::userlogs::UserLogID::LOG_HEADEND_NIT_UPDATED, parametros, "HEADEND", 1000, 1000,
                        1000);
    // Every module is flagged to receive the newly adopted NIT.
    if (cabecera != nullptr)
        for (const auto& par : cabecera->getModulos()) par.second->flagEnviarNIT = true;
    return 1;
}

// Modules are scanned in map order. The first input carrying network nid that reads successfully
// (result 1) wins. A failed read discards its partial bytes and the scan moves on. The result is 0
// when no module has such an input.
size_t tNetwork::leerNITPatronEntrada(std::vector<char>& nit, uint16_t nid) {
    nit.clear();
    if (cabecera == nullptr) return 0;
    for (const auto& par : cabecera->getModulos()) {
        uint16_t numEntrada = 0;
        uint16_t idTabla = 0;
        par.second->buscarEntradaConNIT(nid, numEntrada, idTabla);
        // numEntrada starts at 0, so 0 here means the module has no input carrying that network.
        if (numEntrada == 0) continue;
        if (par.second->leerTablaSIEntrada(numEntrada, idTabla, nit, nid, 0, 0) == 1) break;
        nit.clear();
    }
    if (!nit.empty()) logMascara(MASCARA_INFO, LOG_DEBUG, "DATOS RECIBIDOS %i", static_cast<int>(nit.size()));
    return nit.size();
}

void tNetwork::anadirSalidasNIT(tNIT& nit) {
    if (cabecera == nullptr) return;
    for (const auto& par : cabecera->getModulos()) par.second->anadirSalidasNIT(nit);
}

void tNetwork::enviarNITModulos() {
    std::vector<char> datos;
    // A read result of 0 counts as failure, and nothing is sent.
    if (read_char_vector_from_file(rutaNIT(), datos) == 0) {
        logRed(LOG_ERR, "Imposible leer el archivo NIT.");
        return;
    }
    if (cabecera == nullptr) return;
    for (const auto& par : cabecera->getModulos()) par.second->enviarNIT(datos);
}

// ------------------------------------------------------------------ SDT

void tNetwork::generarSDTs(uint16_t modoScrambling) {
    // One pass per module, then a network step. A missing module sets alarm 4 and blocks the
    // network SDT. A module whose SDT regenerates raises both flags and restarts the SDT clock;
    // the wait is HISTERESIS, the same as for the NIT.
    logRed(LOG_DEBUG, "Generate SDTs");
    if (cabecera == nullptr) return;
    bool faltaModulo = false;
    for (const auto& par : cabecera->getModulos()) {
        tModulo& m = *par.second;
        if (m.estadoComunicacion == 0 || m.enOtroSlot) {
            const bool yaAvisado = (alarmaSDT & 4) != 0;
            // This overwrites the alarm with 4. The row is written only when bit 4 was already
            // set, that is, on the second pass in a row that finds a missing module.
            alarmaSDT = 4;
            if (yaAvisado) actualizarTempRedesCabecera();
            faltaModulo = true;
        } else if (m.estadoComunicacion == 1 && m.necesitaGenerarSDT()) {
            if (m.generarSDT(modoScrambling) == 0) {
                // A module returning 0 still requests a NIT when LCN mode is on.
                if (LCN_Mode != 0) flagGenerarNIT = 1;
            } else {
                logRed(LOG_NOTICE, "------- Correctly generated the SDT table for the modulo MAC : %s -------,",
                       m.mac.c_str());
                flagGenerarSDT = 1;
                estadoSDT = 1;
                flagGenerarNIT = 1;
                inicioHisteresisSDT = ahora();
                logRed(LOG_INFO, "------- Starting 30 seconds minute hysteresis for generating SDT -------");
            }
        }
    }
    if (estadoSDT == 1) actualizarTempRedesCabecera();

    // Generation needs no absent registered module, a pending SDT request, no missing module in
    // this pass and HISTERESIS passed since the last module SDT.
    if (!cabecera->getModuloRegistradoAusente() && flagGenerarSDT != 0 && !faltaModulo &&
        ahora() - inicioHisteresisSDT > HISTERESIS) {
        logRed(LOG_INFO, "------- histeresis SDT finalizada GENERANDO SDT RED -------");
        generarSDTRed();
        logRed(LOG_NOTICE, "------- Generada SDT Red -------");
        borrarZIPTablasSI();
        flagGenerarSDT = 0;
        for (const auto& par : cabecera->getModulos()) {
            par.second->flagEnviarSDT = true;
            logRed(LOG_DEBUG, "Activado flag de envio de SDT para modulo con MAC %s", par.second->mac.c_str());
        }
    }
    // While the request waits, the state is left at 1 and nothing is sent.
    if (flagGenerarSDT != 0) return;

    // Each cycle with nothing pending writes state 0 and resends the in-memory mapaSDTRed.
    estadoSDT = 0;
    alarmaSDT = 0;
    actualizarTempRedesCabecera();
    enviarSDTModulos();
}

// The summed size only decides whether anything exists and appears in the log. At zero, both
// mapaSDTRed and the file keep their previous contents.
void tNetwork::generarSDTRed() {
    if (cabecera == nullptr) return;
    unsigned long total = 0;
    for (const auto& par : cabecera->getModulos()) total += par.second->getTamanoSDTRed();
    if (total == 0) {
        logRed(LOG_WARNING, "Tamaño SDT de Red = 0");
        return;
    }
    logRed(LOG_DEBUG, "Reservamos :%lu  bytes", total);
    mapaSDTRed.clear();
    for (const auto& par : cabecera->getModulos()) par.second->anadirSDTOtherRed(mapaSDTRed);
    logRed(LOG_DEBUG, "Numero de SDT others de la tabla SDT:  %i, El data_size era: %lu",
           static_cast<int>(mapaSDTRed.size()), total);

    std::map<uint16_t, std::vector<char>> contenido;
    // The bytes are copied into char vectors for writeCharVectorMapToFile. The std::map keeps them
    // ordered by key.
    for (const auto& par : mapaSDTRed) contenido.emplace(par.first, std::vector<char>(par.second.begin(), par.second.end()));
    const std::string ruta = PATH_SI_TABLE_FILES + SI_SDT_TABLE;
    createDirectory(PATH_SI_TABLE_FILES, 0755);
    // A failed write is only logged; mapaSDTRed is still sent to the modules.
    if (writeCharVectorMapToFile(contenido, ruta) == 0)
        logRed(LOG_ERR, "Error abriendo/escribiendo el archivo %s", ruta.c_str());
    logRed(LOG_INFO, "Generated network SDT with size %lu", total);
}

void tNetwork::enviarSDTModulos() {
    if (cabecera == nullptr) return;
    // Sends the in-memory map, not the file written by generarSDTRed.
    for (const auto& par : cabecera->getModulos()) par.second->enviarSDT(mapaSDTRed);
}

}  // namespace vornal
