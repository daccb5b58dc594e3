// The headend's SAP step: the SAP settings and groups read from SAPGlobal and
// SAPGroupGlobal, each IP module's SAP file written and sent, and the group
// names the modules announce.
#include <cstdlib>
#include <stdexcept>

#include <constants/platform.h>
#include <zvkdb/Tables.h>

#include "cabecera.h"
#include "model/globales.h"

namespace vornal {

namespace {

// A column's text read as a decimal number; NULL reads as 0.
long numero(const char* texto) { return texto != nullptr ? std::strtol(texto, nullptr, 10) : 0; }
std::string texto(const char* t) { return t != nullptr ? t : "NULL"; }

// All the rows of a table, null (logged, rolled back) on a fault.
template <class Fila>
std::vector<Fila*>* leerTabla(vornaldb::CDB* bd, const std::string& tabla) {
    auto* filas = vornaldb::rowops::select<Fila>(bd, "SELECT * FROM " + tabla + " ");
    if (filas == nullptr) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (3). Code error : %d in file %s, line %d\n",
                   bd->faultCode, "cabecera", __LINE__);
        bd->Rollback();
    }
    return filas;
}

}  // namespace

bool tCabecera::leerConfiguracionSAP() {
    errorLecturaSAP = true;
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return false;
    auto* sap = leerTabla<vornaldb::tSAPGlobal>(bd, TABLE_SAP_GLOBAL);
    if (sap == nullptr) return false;
    auto* grupos = leerTabla<vornaldb::tSAPGroupGlobal>(bd, TABLE_SAP_GROUP_GLOBAL);
    if (grupos == nullptr) {
        vornaldb::tSAPGlobal::freeVector(sap);
        return false;
    }
    errorLecturaSAP = false;
    const bool tomada = sap->size() == 1;
    if (tomada) {
        const vornaldb::tSAPGlobal& fila = *(*sap)[0];
        modoSAP = numero(fila.Mode.text) != 0;
        sapCfg.setTime(static_cast<uint16_t>(numero(fila.Time.text)));
        sapCfg.setUser(texto(fila.User.text));
        sapCfg.setIP(texto(fila.IP.text));
        gruposSAP.clear();
        for (const auto* g : *grupos)
            gruposSAP.emplace(static_cast<uint16_t>(numero(g->idSAPGroupGlobal.text)), texto(g->GroupName.text));
    }
    vornaldb::tSAPGlobal::freeVector(sap);
    vornaldb::tSAPGroupGlobal::freeVector(grupos);
    return tomada;
}

std::string tCabecera::getNombreGrupoSAP(int idSAPGroupGlobal) {
    if (idSAPGroupGlobal == 0) return TEXT_SAP_DEFAULT_GROUP;
    try {
        return gruposSAP.at(static_cast<uint16_t>(idSAPGroupGlobal));
    } catch (const std::out_of_range& e) {
        logMascara(MASCARA_INFO, LOG_ERR, "Out of Range error: %s", e.what());
    }
    return TEXT_SAP_DEFAULT_GROUP;
}

void tCabecera::generarSAPCabecera() {
    logMascara(MASCARA_SINCRO, LOG_DEBUG, "Generate SAP Config");
    const bool cambio = !versiones.isSincronizada(TABLE_SAP_GLOBAL) || !versiones.isSincronizada(TABLE_SAP_GROUP_GLOBAL);
    if (cambio) leerConfiguracionSAP();
    for (auto& [mac, modulo] : modulos) {
        if (!modulo || !modulo->tieneSalidasIP()) continue;
        modulo->generarConfiguracionSAP(sapCfg, cambio);
        // A file sent again goes with the programs it holds, so that the
        // module's announcer keeps announcing them.
        modulo->configurarServidorSAP(modoSAP, modulo->programasSAP);
    }
    // Tables that could not be read are read again on the next pass.
    if (cambio && !errorLecturaSAP) {
        versiones.marcarSincronizada(TABLE_SAP_GLOBAL);
        versiones.marcarSincronizada(TABLE_SAP_GROUP_GLOBAL);
    }
}

}  // namespace vornal
