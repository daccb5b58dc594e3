// The module proxy's SAP announcements: the module's SAP file and its send.
#include <constants/platform.h>
#include <platform/files.h>
#include <platform/sapcfg.h>

#include "cabeceraModulos.h"
#include "model/globales.h"
#include "modulo.h"

namespace vornal {

namespace {

// Timeout for configureSAPServer.
const int TIMEOUT_SAP_MS = 4000;
// tipoSalida of an output that carries a single service, named after that service in the SAP file.
const uint16_t SALIDA_SPTS = 3;

// A host that names one file of the SAP directory: not empty, no "/", ".."
// or NUL.
bool hostValido(const std::string& host) {
    // The host is appended to a file path, so these checks keep the path inside the SAP directory.
    return !host.empty() && host.find('/') == std::string::npos && host.find("..") == std::string::npos &&
           host.find('\0') == std::string::npos;
}

}  // namespace

// Joins FILE_SAP_CONFIG, the module base and the host with "_": base 2 and host "mod7" give
// FILE_SAP_CONFIG + "_2_mod7". Returns an empty string for an invalid host, and both callers treat
// that as an error.
std::string tModulo::getRutaSAP() const {
    if (!hostValido(host)) return {};
    return FILE_SAP_CONFIG + "_" + std::to_string(base) + "_" + host;
}

// SPTS outputs take the output name of the service they carry, or an empty name when none is
// found. Other outputs are named labelName + "-MPTS-" + number, for example "-MPTS-4" for output
// 4.
std::string tModulo::getNombreProgramaSAP(uint16_t tipoSalida, uint16_t numSalida) {
    if (tipoSalida == SALIDA_SPTS) {
        const tServicioMem* s = servicios.getServicioSalida(numSalida);
        return s != nullptr ? s->NombreSalida : std::string();
    }
    return labelName + "-MPTS-" + std::to_string(numSalida);
}

// Rewrites the module's SAP file from its active IP outputs when flagGenerarSAP is set or forzar
// is true, then sets flagEnviarSAP so that configurarServidorSAP sends the file. Returns the
// number of programs written. An early return of 0 leaves all flags unchanged.
uint16_t tModulo::generarConfiguracionSAP(SAPCfg::SAPCfgFile& sap, bool forzar) {
    if (!forzar && !flagGenerarSAP) return 0;
    // With no IP outputs the file is not rewritten and flagGenerarSAP stays set.
    if (salidasIP.empty()) return 0;
    const std::string ruta = getRutaSAP();
    if (ruta.empty()) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Host no valido para el archivo SAP. Module base %i, host %s", base,
                   host.c_str());
        return 0;
    }
    sap.setFilePath(ruta);
    // The previous programs are deleted so the file holds only the current outputs.
    sap.deletePrograms();
    uint16_t programas = 0;
    for (const auto& s : salidasIP) {
        if (s == nullptr) continue;
        logMascara(MASCARA_INFO, LOG_INFO, "SAP2 salida %i activo %i", s->idSalida, s->getActivo());
        // Both the in-memory activo and the value getActivo returns must be 1.
        if (s->activo != 1 || s->getActivo() != 1) continue;
        ++programas;
        const std::string protocolo = s->getProtocolo();
        logMascara(MASCARA_INFO, LOG_INFO, "SAP2 salida %i %s", s->idSalida, protocolo.c_str());
        // Without a headend every program goes into the default group.
        const std::string grupo =
            cabecera != nullptr ? cabecera->getNombreGrupoSAP(s->getIdSAPGroupGlobal()) : TEXT_SAP_DEFAULT_GROUP;
        sap.addNewProgram(protocolo, getNombreProgramaSAP(s->tipoSalida, s->idSalida), "", "", "",
                          s->getIPAddressDest(), s->getIPPortDest(), grupo, "", false);
    }
    // The file is written even when it holds no programs.
    sap.generateNewSapCfgFile();
    logMascara(MASCARA_INFO, LOG_INFO, "Generado nuevo archivo %s de configuracion SAP", ruta.c_str());
    flagGenerarSAP = false;
    flagEnviarSAP = true;
    programasSAP = programas;
    return programas;
}

// Sends the file written by generarConfiguracionSAP, and only while flagEnviarSAP is set. The flag
// is cleared only after the module accepts the file, so a failure is retried on a later call.
void tModulo::configurarServidorSAP(int modoSAP, int numProgramas) {
    if (!flagEnviarSAP) return;
    const std::string ruta = getRutaSAP();
    std::vector<char> datos;
    if (ruta.empty() || read_char_vector_from_file(ruta, datos) == 0) {
        logMascara(MASCARA_INFO, LOG_ERR, "Imposible leer el archivo SAP de configuración. Module base %i, host %s",
                   base, host.c_str());
        return;
    }
    if (cliente != nullptr)
        cliente->configureSAPServer(salidasIP.empty() ? 0 : modoSAP, numProgramas, datos, TIMEOUT_SAP_MS);
    if (cliente != nullptr && !cliente->fault) {
        logMascara(MASCARA_INFO, LOG_INFO, "SAP configurado correctamente MAC %s", mac.c_str());
        flagEnviarSAP = false;
        return;
    }
    logMascara(MASCARA_INFO, LOG_ERR, "Error configuring SAP server REMOTE module %s. Code error : %d in file %s, line %d.\n",
               mac.c_str(), cliente != nullptr ? cliente->faultCode : XmlrpcClient::FAULT_NOT_CONNECTED, __FILE__,
               __LINE__);
}

}  // namespace vornal
