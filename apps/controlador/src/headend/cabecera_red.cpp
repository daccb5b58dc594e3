// The headend network row, the VSecure scrambling mode and the web-refresh
// requests of ModulosCabecera, reloaded after the module walk; the output TSID
// allocation.
#include <array>
#include <cstdlib>

#include <constants/platform.h>
#include <zvkdb/RowOps.h>

#include "cabecera.h"
#include "model/globales.h"
#include "registry/unidadesHID.h"

namespace vornal {

namespace {

// The number identifies the access that failed. The file named is always this source file,
// together with the caller's line.
void errorBD(vornaldb::CDB* bd, int numero, int linea) {
    logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (%d). Code error : %d in file %s, line %d\n", numero,
               bd->faultCode, __FILE__, linea);
}

// Parses the column as base 10 and truncates the value to 16 bits; a NULL text gives 0.
uint16_t numero(const vornaldb::tSqlite2parent& columna) {
    return columna.text != nullptr ? static_cast<uint16_t>(std::strtol(columna.text, nullptr, 10)) : 0;
}


}  // namespace

int tCabecera::crearRedPorDefecto(vornaldb::tRedesCabecera& fila) {
    // The twenty values follow the column order of insertarRedPorDefecto. For example, the first 1
    // goes to NID, 50000 to CellID and the last 1 to estado.
    return insertarRedPorDefecto(fila, "TV XTQ", {1, 1, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 4, 0, 50000, 3, 0, 1},
                                 __FILE__);
}

int tCabecera::insertarRedPorDefecto(vornaldb::tRedesCabecera& fila, const char* nombre,
                                     const std::array<int, 20>& valores, const char* fichero) {
    vornaldb::setText(fila.NombreRed, nombre);
    // valores[i] is written to *columnas[i], so both arrays must keep the same order and length.
    vornaldb::tSqlite2int* const columnas[] = {
        &fila.NID,           &fila.ONID_Out,          &fila.NIT_Patron,      &fila.Version_NIT_Patron,
        &fila.Tipo_NIT_Patron, &fila.Auto_Service_List, &fila.LCN_Offset,    &fila.LCN_Mode,
        &fila.Force_ServiceName, &fila.EITpfschedule,   &fila.NIT_Version,     &fila.NIT_Data_Source,
        &fila.CI_TV_Type,    &fila.LG_comp_VSecure,   &fila.Block_PIDs,      &fila.Decrypt_PIDs,
        &fila.CellID,        &fila.TTL,               &fila.Fixed_PMT_PID,   &fila.estado,
    };
    for (size_t i = 0; i < valores.size(); ++i)
        vornaldb::setText(*columnas[i], std::to_string(valores[i]).c_str());
    vornaldb::CDB* bd = bdConfigGlobal.get();
    // Without a database, the row's columns are filled but nothing is inserted, and 0 is returned.
    if (bd == nullptr) return 0;
    std::string sql;
    fila.buildInsert(sql);
    int id = 0;
    // id receives the new row's identifier, which is stored back into idRed only on success.
    bd->execQuery(sql, id, vornaldb::tRedesCabecera::m_tableName, 5000);
    if (bd->fault) {
        // The caller's file name is logged, together with this file's line.
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (3). Code error : %d in file %s, line %d\n",
                   bd->faultCode, fichero, __LINE__);
        bd->Rollback();
        return 0;
    }
    vornaldb::setIntText(fila.idRed, id);
    return 1;
}

void tCabecera::actualizaDatosRed() {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return;
    // The vector returned by selectAll is released by freeVector on every path below.
    std::vector<vornaldb::tRedesCabecera*>* filas = vornaldb::tRedesCabecera::selectAll(bd);
    if (bd->fault || filas == nullptr) {
        vornaldb::tRedesCabecera::freeVector(filas);
        errorBD(bd, 2, __LINE__);
        bd->Rollback();
        return;
    }
    vornaldb::tRedesCabecera nueva;
    const vornaldb::tRedesCabecera* fila = nullptr;
    if (!filas->empty()) {
        // Only the first network row is used.
        fila = filas->front();
    } else {
        logMascara(MASCARA_INFO, LOG_INFO,
                   "No se pudo cargar la lista de redes desde la base de datos, no existe la red. Creamos la red");
        // With no row, a default network is inserted. Its row object lives in this scope for as
        // long as fila points to it.
        if (crearRedPorDefecto(nueva) != 0) {
            fila = &nueva;
        } else {
            logMascara(MASCARA_INFO, LOG_ERR, "IMPOSIBLE CREAR LA RED DE LA CABECERA");
        }
    }
    if (fila != nullptr) {
        network.actualizarParametrosRed(*fila);
        // redPendiente is cleared only once network parameters have been applied.
        redPendiente = false;
    }
    vornaldb::tRedesCabecera::freeVector(filas);
}

int tCabecera::actualizaScramblingVSecure() {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return 0;
    std::vector<vornaldb::tScramblingGlobal*>* filas = vornaldb::tScramblingGlobal::selectAll(bd);
    if (bd->fault || filas == nullptr) {
        vornaldb::tScramblingGlobal::freeVector(filas);
        errorBD(bd, 3, __LINE__);
        bd->Rollback();
        return 0;
    }
    bool cambiado = false;
    // Only rows named VSecure count. The first one with Mode 1 sets mode 1 and ends the scan. One
    // without Mode 1 sets 0 but lets a later Mode 1 row still win, and without any VSecure row the
    // mode is unchanged.
    for (const vornaldb::tScramblingGlobal* fila : *filas) {
        if (fila->ScramblingName.toString() != TEXT_VSECURE) continue;
        if (fila->Mode.text != nullptr && std::strtol(fila->Mode.text, nullptr, 10) == 1) {
            if (modoVSecure != 1) {
                modoVSecure = 1;
                cambiado = true;
            }
            break;
        }
        if (modoVSecure != 0) {
            modoVSecure = 0;
            cambiado = true;
        }
    }
    // A mode change makes every module regenerate its SDT.
    if (cambiado)
        for (auto& entrada : modulos) entrada.second->flagGenerarSDT = true;
    vornaldb::tScramblingGlobal::freeVector(filas);
    return 1;
}

void tCabecera::actualizaRefrescoWebModulos(bool forzar) {
    vornaldb::CDB* bd = bdTempGlobal.get();
    if (bd == nullptr) return;
    // Selects the rows flagged for a web refresh, leaving out the three excluded models.
    const std::string condicion = "WHERE (Modelo!=" + std::to_string(MODELO_JVR_160) + " AND Modelo !=" +
                                  std::to_string(MODELO_JVR_T160) + " AND Modelo !=" + std::to_string(MODELO_ZPW_140) +
                                  ") AND RefrescoWeb=1;";
    std::vector<vornaldb::tModulosCabecera*>* filas = vornaldb::tModulosCabecera::select(bd, condicion, "*");
    if (bd->fault || filas == nullptr) {
        vornaldb::tModulosCabecera::freeVector(filas);
        errorBD(bd, 3, __LINE__);
        bd->Rollback();
        return;
    }
    if (!filas->empty())
        logMascara(MASCARA_INFO, LOG_NOTICE,
                   "******* REFRESCO WEB: Web      <<<---   Modulos Cabecera         *******");
    for (vornaldb::tModulosCabecera* fila : *filas) {
        const std::string mac = fila->MAC.toString();
        auto it = modulos.find(mac);
        if (it == modulos.end()) continue;
        // Forcing passes 1 whatever the stored flag says.
        const uint16_t valor = forzar ? 1 : numero(fila->RefrescoWeb);
        // When the module does not accept the refresh (a return of 0), the row keeps RefrescoWeb=1
        // and is picked up again on the next call.
        if (it->second->sincronizacion.setRefrescoWeb(valor) == 0) continue;
        vornaldb::tModulosCabecera cambio;
        // Resets RefrescoWeb and Estado to 0 for this MAC, so the row is not selected again.
        vornaldb::setText(cambio.RefrescoWeb, "0");
        vornaldb::setText(cambio.Estado, "0");
        std::string sql;
        cambio.buildUpdate(sql);
        sql += " WHERE MAC = " + vornaldb::sqlQuote(mac);
        int ultimo = 0;
        // A write failure is only logged. The web JSON is regenerated only after a successful
        // update.
        bd->execQuery(sql, ultimo, vornaldb::tModulosCabecera::m_tableName, 5000);
        if (bd->fault)
            errorBD(bd, 4, __LINE__);
        else
            flagGenerarJSONWeb = true;
    }
    vornaldb::tModulosCabecera::freeVector(filas);
}

}  // namespace vornal
