// The customer's headend: its default network, time zone and satellite
// presets, the installation-data check and the health report's identification.
#include "cabecera_quorvia.h"

#include <constants/customer_variant.h>
#include <constants/platform.h>
#include <platform/files.h>
#include <zvkdb/RowOps.h>
#include <zvkdb/Tables.h>

#include "model/globales.h"

namespace vornal {

namespace {

// Names of the web settings that hold the installation data; checkDatosInstalacion,
// generarJSONIdentificacion and the channel-mapping request read them through ajuste.
const char* const AJUSTE_VENUE = "identificacion_venue";
const char* const AJUSTE_STATE = "identificacion_state";
const char* const AJUSTE_INSTALLER = "identificacion_installerId";
const char* const AJUSTE_SYSTEM_TYPE = "identificacion_systemType";

// Logs a database fault with its code, the fixed label "cabeceraQuorvia" and the caller's line,
// only when MASCARA_ERRORES is set in the log mask.
void errorBD(vornaldb::CDB* bd, int linea) {
    logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (3). Code error : %d in file %s, line %d\n",
               bd->faultCode, "cabeceraQuorvia", linea);
}

// One DiSEqCGlobal row; each integer field is written as decimal text into the column of the same
// name.
struct Preset {
    const char* nombre;
    int posicion, orbita, polaridad, banda, bandaSatelite, frecOscilador, estado;
};

const Preset PRESETS[] = {
    {"Optus D3,10 (156.0E) V 10700", 1, 1560, 0, 0, 0, 10700, 1},
    {"Optus D3,10 (156.0E) H 10700", 2, 1560, 1, 0, 0, 10700, 1},
};

// Stores an integer in a text column as its decimal form, e.g. 10700 becomes "10700".
void numero(vornaldb::tSqlite2parent& columna, int valor) {
    vornaldb::setText(columna, std::to_string(valor).c_str());
}

}  // namespace

// Builds the base headend with variante 1, which the base constructor logs as the headend type.
tCabeceraQuorvia::tCabeceraQuorvia() : tCabecera(1) {
    logMascara(MASCARA_INFO, LOG_INFO, "tCabeceraQuorvia Created");
}

std::string tCabeceraQuorvia::ajuste(const std::string& nombre) {
    std::string valor;
    // A failed read leaves no partial text behind, so the result is then always empty.
    if (!getValorConfiguracionWebTexto(nombre, valor)) valor.clear();
    return valor;
}

int tCabeceraQuorvia::crearRedPorDefecto(vornaldb::tRedesCabecera& fila) {
    // The network name and the numeric parameter list are passed unchanged to the base helper, and
    // its result is returned as is.
    return insertarRedPorDefecto(fila, "Valtrino", {10, 100, 0, 0, 0, 0, 601, 4, 1, 0, 0, 0, 0, 1, 4, 3, 50000, 3, 37, 1},
                                 "cabeceraQuorvia");
}

int tCabeceraQuorvia::crearDiSEqCPorDefecto() {
    const std::pair<const std::string*, const std::string*> zona[] = {
        {&KEY_IDTIMEZONE, &TEXT_AU},
        {&KEY_CODTIMEZONE, &TEXT_AUS},
        {&KEY_SUBTIMEZONE, &TEXT_AUSTRALIA_SYDNEY},
    };
    // The time-zone settings are written first; a zero result from any of them ends the call with
    // 0 before the database is touched, and the settings written before it stay written.
    for (const auto& [nombre, valor] : zona)
        if (setValorConfiguracionWeb(*nombre, *valor) == 0) return 0;

    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return 0;
    // Logs the fault, undoes the open transaction and yields the failure value 0.
    auto fallo = [bd](int linea) {
        errorBD(bd, linea);
        bd->Rollback();
        return 0;
    };
    bd->beginTransaction();
    if (bd->fault) return fallo(__LINE__);
    int id = 0;
    // Clears every existing row, so that after the commit only the presets remain.
    bd->execQuery("DELETE FROM DiSEqCGlobal WHERE 1", id, vornaldb::tDiSEqCGlobal::m_tableName, 5000);
    if (bd->fault) return fallo(__LINE__);
    vornaldb::tDiSEqCGlobal fila;
    // The same row object is refilled for each preset; every column is set each time, so nothing
    // carries over from the previous preset.
    for (const Preset& p : PRESETS) {
        vornaldb::setText(fila.Nombre, p.nombre);
        numero(fila.Posicion, p.posicion);
        numero(fila.Orbita, p.orbita);
        numero(fila.Polaridad, p.polaridad);
        numero(fila.Banda, p.banda);
        numero(fila.BandaSatelite, p.bandaSatelite);
        numero(fila.FrecOscilador, p.frecOscilador);
        numero(fila.Estado, p.estado);
        if (fila.insert(bd) < 0 || bd->fault) return fallo(__LINE__);
    }
    bd->Commit();
    if (bd->fault) return fallo(__LINE__);
    return 1;
}

void tCabeceraQuorvia::checkDatosInstalacion() {
    const std::string venue = ajuste(AJUSTE_VENUE);
    const std::string state = ajuste(AJUSTE_STATE);
    const std::string installer = ajuste(AJUSTE_INSTALLER);
    // Complete means all three settings are non-empty; the same test on the last seen values tells
    // whether the data were complete before this call.
    const bool completo = !venue.empty() && !state.empty() && !installer.empty();
    const bool completoAntes = !ultimoVenue.empty() && !ultimoState.empty() && !ultimoInstallerId.empty();
    // Worked case: at start the last values are empty, so the first complete read raises only
    // datosInstalacionNuevos and logs valid; a later change to one value of complete data raises
    // both flags; clearing one value raises neither and logs invalidated.
    if (venue != ultimoVenue || state != ultimoState || installer != ultimoInstallerId) {
        ultimoVenue = venue;
        ultimoState = state;
        ultimoInstallerId = installer;
        if (completo) {
            datosInstalacionNuevos.store(true);
            if (completoAntes) {
                datosInstalacionCambiados.store(true);
                logMascara(MASCARA_INFO, LOG_NOTICE, "Installation data changed");
            } else {
                logMascara(MASCARA_INFO, LOG_NOTICE, "Installation data valid");
            }
        } else if (completoAntes) {
            logMascara(MASCARA_INFO, LOG_ERR, "Installation data invalidated");
        }
    }
    // The marker file and datosInstalacionOk follow the current reading on every call, even when
    // nothing changed.
    if (completo) {
        createEmptyFile(MARK_INSTALLATION_DATA_OK);
        datosInstalacionOk = true;
    } else {
        DeleteFile(MARK_INSTALLATION_DATA_OK);
        datosInstalacionOk = false;
    }
}

void tCabeceraQuorvia::generarJSONIdentificacion(std::map<std::string, nlohmann::json>& miembros) {
    // Each setting is read at call time; a missing one appears as an empty string.
    miembros["quorvia"] = nlohmann::json{
        {"uniqueVenueId", ajuste(AJUSTE_VENUE)},
        {"systemType", ajuste(AJUSTE_SYSTEM_TYPE)},
        {"state", ajuste(AJUSTE_STATE)},
        {"installerId", ajuste(AJUSTE_INSTALLER)},
    };
}

}  // namespace vornal
