// The request slot of the reports to the remote management service, the
// connection marker and the controller module's identification.
#include <sstream>

#include <constants/platform.h>
#include <headendcommon/identity.h>

#include "cabecera.h"
#include "model/globales.h"

namespace vornal {

namespace {

// Seconds every report request may take.
const int TIMEOUT_PHS = 10;

}  // namespace

std::string tCabecera::getFWVersionModuloMaster() const {
    return moduloControlador != nullptr ? moduloControlador->fwVersion : std::string();
}

bool tCabecera::checkIdentificacionMaster() const {
    return !getMACModuloMaster().empty() && !getFWVersionModuloMaster().empty();
}

std::string tCabecera::uriPHS(const std::string& recurso) const {
    std::ostringstream uri;
    uri << "/" << getPhoneHomeId(tipoCabecera, getMACModuloMaster()) << "/" << PUSH_V1 << "/" << recurso;
    return uri.str();
}

void tCabecera::iniciarPeticion(int32_t estado, const std::string& recurso, const std::string* cuerpo) {
    const std::string uri = uriPHS(recurso);
    logMascara(MASCARA_INFO, LOG_DEBUG, "Base %s URI %s", basePHS.c_str(), uri.c_str());
    // Releasing an abandoned request waits for its thread.
    futuroPeticion = std::future<Response>();
    try {
        if (cuerpo != nullptr)
            futuroPeticion = std::async(std::launch::async, [base = basePHS, uri, datos = *cuerpo] {
                return putRestClient(base, uri, datos, TIMEOUT_PHS);
            });
        else
            futuroPeticion = std::async(std::launch::async,
                                        [base = basePHS, uri] { return getRestClient(base, uri, TIMEOUT_PHS); });
    } catch (const std::exception& e) {
        // No thread for it: the request counts as failed when collected.
        logSys(LOG_ERR, "PHS request %s not started: %s", uri.c_str(), e.what());
        std::promise<Response> fallida;
        fallida.set_value(Response());
        futuroPeticion = fallida.get_future();
    }
    estadoPeticion = estado;
}

Response tCabecera::recogerPeticion() {
    Response respuesta;
    if (futuroPeticion.valid()) {
        try {
            respuesta = futuroPeticion.get();
        } catch (const std::exception& e) {
            logSys(LOG_ERR, "PHS request failed: %s", e.what());
            respuesta = Response();
        }
    }
    futuroPeticion = std::future<Response>();
    estadoPeticion = PETICION_LIBRE;
    return respuesta;
}

bool tCabecera::checkConexionPHS() {
    const bool presente = checkIfFileExists(MARK_SERVER_CONNECTION_OK);
    const bool previo = conexionPHS.exchange(presente);
    if (previo == presente) return presente;
    logMascara(MASCARA_INFO, LOG_INFO, "PHS Connection Status: %s", presente ? "Online" : "Offline");
    if (estadoPeticion != PETICION_LIBRE) {
        logMascara(MASCARA_INFO, LOG_ERR, "PHS Command interrupted: %u", unsigned(estadoPeticion));
        // Abandoned: its result is never read; the next request releases it.
        estadoPeticion = PETICION_LIBRE;
    }
    if (presente) forzarHealth = true;
    return presente;
}

}  // namespace vornal
