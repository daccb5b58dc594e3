// The headend's TOT step: the descriptor file built again from the offsets
// file when needed, the offsets script launched when that file is missing or
// unusable, the outcome in TempRedesCabecera, the file sent to the modules;
// and the headend's country.
#include <constants/countries.h>
#include <constants/platform.h>
#include <headendcommon/identity.h>
#include <headendcommon/si_tot.h>
#include <platform/boardtools.h>
#include <platform/files.h>
#include <platform/paths.h>
#include <zvkdb/Tables.h>

#include "cabecera.h"
#include "model/globales.h"
#include "programas.h"

namespace vornal {

namespace {

// Values written to the EstadoTOT column of TempRedesCabecera: 0 when the descriptor file was
// rebuilt, 1 when the offsets script had to be run instead.
const uint16_t TOT_GENERADA = 0;
const uint16_t TOT_SCRIPT_LANZADO = 1;

}  // namespace

// True when the TOT table is not marked synchronised in versiones, except that a version of -2
// never counts as a change.
bool tCabecera::checkCambioVersionTOT() {
    return !versiones.isSincronizada(TABLE_TOT) && versiones.getVersion(TABLE_TOT) != -2;
}

// The update has no real condition, so every row of TempRedesCabecera gets the new EstadoTOT; with
// no temporary database nothing is written.
void tCabecera::actualizaEstadoTOT(uint16_t estado) {
    vornaldb::CDB* bd = bdTempGlobal.get();
    if (bd == nullptr) return;
    vornaldb::tTempRedesCabecera fila;
    fila.setEstadoTOT(vornaldb::tSqlite2int(estado));
    std::string sql;
    if (fila.buildUpdate(sql) == 0) logSys(LOG_ERR, "No hay nada para actualizar !!!!????");
    sql += " WHERE 1=1 ";
    int ultimaFila = 0;
    bd->execQuery(sql, ultimaFila, vornaldb::tTempRedesCabecera::m_tableName, 5000);
    if (bd->fault)
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (4). Code error : %d in file %s, line %d\n",
                   bd->faultCode, "cabecera", __LINE__);
}

// Sets pais from the KEY_CODTIMEZONE row of the web configuration: no row gives COUNTRY_FRA, a row
// with null text gives an empty string, and a failed query rolls back and leaves pais as it was.
void tCabecera::setPaisCabecera() {
    logMascara(MASCARA_INFO, LOG_DEBUG, "Actualizando pais de la Cabecera");
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return;
    auto* filas = vornaldb::tConfiguracionWebGlobal::selectByNombre(bd, KEY_CODTIMEZONE);
    if (filas == nullptr) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (2). Code error : %d in file %s, line %d",
                   bd->faultCode, "cabecera", __LINE__);
        bd->Rollback();
        return;
    }
    if (filas->empty()) {
        pais = COUNTRY_FRA;
    } else {
        const char* valor = (*filas)[0]->valor.text;
        pais = valor != nullptr ? valor : "";
    }
    vornaldb::tConfiguracionWebGlobal::freeVector(filas);
}

// Rebuilds when the TOT version changed, FILE_TOT_CONF is missing or the descriptors file is
// invalid. While the script is needed the pass returns early without marking TABLE_TOT
// synchronised, so the next pass tries again; otherwise the file is read and sent to every module
// on each pass, rebuilt or not.
void tCabecera::generarTOTCabecera() {
    logMascara(MASCARA_SINCRO, LOG_DEBUG, "Generate TOT");
    // An offsets script that has ended is reaped on the next pass.
    if (scriptTOT > 0 && !childRunning(scriptTOT)) scriptTOT = -1;
    tTOT nuevaTOT;
    const bool valido = tTOT::totDescriptorsFileIsValid();
    const bool cambio = checkCambioVersionTOT();

    if (cambio || !checkIfFileExists(FILE_TOT_CONF) || !valido) {
        logMascara(MASCARA_SINCRO, LOG_INFO, "******* Regenerating the TOT file *******");
        setPaisCabecera();
        uint16_t estado = TOT_GENERADA;
        // A file that cannot be read and one read with no lines are treated alike: both need the
        // script.
        const bool leido = readTXTFileToStringVector(FILE_TOT_CONF, nuevaTOT.vectorTOTconf) != 0;
        if (!leido || nuevaTOT.vectorTOTconf.empty()) {
            logMascara(MASCARA_SINCRO, LOG_WARNING, "Missing or empty TOT conf file. Launch the offsets script");
            estado = TOT_SCRIPT_LANZADO;
        } else {
            logMascara(MASCARA_SINCRO, LOG_DEBUG, "nueva_TOT.vectorTOTconf.size() %i",
                       static_cast<int>(nuevaTOT.vectorTOTconf.size()));
            if (nuevaTOT.generarTOT(0, false) == 0) {
                logMascara(MASCARA_SINCRO, LOG_WARNING, "TOT generation failed. Retrying offsets script");
                estado = TOT_SCRIPT_LANZADO;
            }
        }
        if (estado == TOT_SCRIPT_LANZADO) {
            // One run at a time: a run still writing its file is left to end.
            if (childRunning(scriptTOT)) {
                logMascara(MASCARA_SINCRO, LOG_DEBUG, "The offsets script is still running");
            } else {
                // A failed start leaves scriptTOT negative, so a later pass that still needs the
                // script tries to start it again.
                scriptTOT = startChild({rootedPath(PROG_SET_GENERA_TOT)});
                if (scriptTOT < 0)
                    logMascara(MASCARA_SINCRO, LOG_ERR, "The offsets script %s could not be started",
                               PROG_SET_GENERA_TOT.c_str());
            }
        } else {
            logMascara(MASCARA_SINCRO, LOG_NOTICE, "------- TOT generated  -------");
            // After a rebuild the zipped SI tables are cleared and every module is flagged to take
            // the new TOT, before the file is sent below.
            network.borrarZIPTablasSI();
            for (auto& [mac, modulo] : modulos)
                if (modulo) modulo->flagEnviarTOT = true;
        }
        actualizaEstadoTOT(estado);
        if (estado == TOT_SCRIPT_LANZADO) return;
    }

    std::vector<char> datos;
    if (tTOT::leer_archivo_TOT_a_buffer(datos) != 0)
        for (auto& [mac, modulo] : modulos)
            if (modulo) modulo->enviarTOT(datos);
    versiones.marcarSincronizada(TABLE_TOT);
}

}  // namespace vornal
