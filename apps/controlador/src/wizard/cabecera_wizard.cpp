// The default headend, and the wizard pass's reading of the wizard file and
// its log document.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <json-c/json.h>

#include <constants/platform.h>
#include <platform/files.h>
#include <platform/paths.h>

#include "cabecera_default.h"
#include "model/globales.h"

namespace vornal {

namespace {

// The wizard file is small (a few KB); anything near this is not one.
constexpr size_t TAM_MAX_WIZARD = 1048576;
// Services a wizard may list: far above a full chassis.
constexpr int MAX_SERVICIOS_WIZARD = 2048;

// The wizard file read whole, without following a link and without blocking
// (a FIFO in its place), only when it is a regular file within the size
// limit; otherwise the reason, for the logs.
bool leerFicheroWizard(const std::string& ruta, std::string& texto, std::string& motivo) {
    // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link.
    // O_NONBLOCK stops a FIFO left at the path from holding the open until a writer appears.
    // O_CLOEXEC keeps the descriptor out of any program started later.
    const int fd = ::open(ruta.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        motivo = std::strerror(errno);
        return false;
    }
    struct stat st;
    // fstat runs on the descriptor that is already open, so the type and size checks apply to the
    // very file that will be read, even if the path is changed afterwards.
    bool ok = ::fstat(fd, &st) == 0;
    // The same rejection text is used for both size checks: the one here against st_size and the
    // one made while reading.
    const std::string grande = "mayor de " + std::to_string(TAM_MAX_WIZARD) + " bytes";
    if (!ok) {
        motivo = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        motivo = "no es un fichero regular";
        ok = false;
    } else if (static_cast<unsigned long long>(st.st_size) > TAM_MAX_WIZARD) {
        motivo = grande;
        ok = false;
    }
    std::string leido;
    char bloque[65536];
    // Reads in 64 KB blocks until read returns 0. A read interrupted by a signal (EINTR) is
    // retried. Any other error ends the loop with strerror as the reason.
    while (ok) {
        const ssize_t n = ::read(fd, bloque, sizeof bloque);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            motivo = std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (leido.size() + static_cast<size_t>(n) > TAM_MAX_WIZARD) {
            motivo = grande;  // grew while read
            ok = false;
        } else {
            leido.append(bloque, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    // The caller's string is changed only on success. On failure it keeps its old contents and
    // only motivo is set.
    if (ok) texto.swap(leido);
    return ok;
}

}  // namespace

// Lets a unique_ptr own a json-c object. json_object_put drops one reference and frees the object
// and its children when the count reaches zero.
void tCabecera::LiberarJsonC::operator()(json_object* objeto) const { json_object_put(objeto); }

// Does nothing while there is no log document. json_object_object_add takes ownership of the new
// string and replaces any value already stored under the same key.
void tCabecera::anotarLogWizard(const char* clave, const char* valor) {
    if (logWizard) json_object_object_add(logWizard.get(), clave, json_object_new_string(valor));
}

void tCabecera::anotarLogWizard(const char* clave, int valor) {
    if (logWizard) json_object_object_add(logWizard.get(), clave, json_object_new_int(valor));
}

// With no log document the literal text "null" is logged and written. The file under
// rootedPath(FILE_WIZARD_LOG) is truncated. The method returns 0 only when fopen fails, and 1
// otherwise.
int tCabecera::guardarLogWizard() {
    const char* texto = logWizard ? json_object_to_json_string(logWizard.get()) : "null";
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON FINAL %s", texto);
    FILE* f = std::fopen(rootedPath(FILE_WIZARD_LOG).c_str(), "w");
    if (f == nullptr) return 0;
    std::fputs(texto, f);
    std::fclose(f);
    return 1;
}

tCabeceraDefault::tCabeceraDefault() : tCabecera(0) {
    logMascara(MASCARA_INFO, LOG_INFO, "tCabeceraDefault Created");
}

// jsonWizard is created on first use and then kept. The zvk_json getters run in a fixed order
// after the parse. The result is false in three cases: no modules, more than MAX_SERVICIOS_WIZARD
// services, or getMuxEntradas clearing ok.
bool tCabeceraDefault::leerConfiguracionWizard() {
    if (!jsonWizard) jsonWizard = std::make_unique<zvk_json>();
    zvk_json& json = *jsonWizard;
    std::string texto;
    std::string motivo;
    const std::string ruta = rootedPath(FILE_WIZARD_CONFIG);
    if (!leerFicheroWizard(ruta, texto, motivo)) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Archivo del wizard %s rechazado: %s", ruta.c_str(), motivo.c_str());
        // Only a rejected file and too many services leave an "ArchivoJSON" entry in the log
        // document. A count of zero modules is only written to the system log.
        anotarLogWizard("ArchivoJSON", ("rechazado: " + motivo).c_str());
        return false;
    }
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: %zu bytes", texto.size());
    json.parse_json_string(texto);

    const int numModulos = json.getModules();
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: num modulos %i", numModulos);
    if (numModulos == 0) {
        logMascara(MASCARA_INFO, LOG_ERR,
                   "El número de módulos en el archivo JSON es 0!! Imposible configurar la cabecera");
        return false;
    }
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: DISEQC");
    json.getDISEqC();
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: CONFIGURACION RED");
    json.getConfiguracionConfigRed();
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: Datos cabecera");
    json.getDatosCabecera();
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: Osciladores");
    json.getOsciladoresLNB();
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: Redes de la cabecera");
    json.getRedesCabecera();
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: Servicios");
    const int numServicios = json.getServicios();
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: Servicios obtenidos %i", numServicios);
    // The limit is checked only after getServicios has run, so a file with too many services is
    // refused after its services have been read.
    if (numServicios > MAX_SERVICIOS_WIZARD) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Archivo del wizard rechazado: %i servicios, maximo %i", numServicios,
                   MAX_SERVICIOS_WIZARD);
        anotarLogWizard("ArchivoJSON", "rechazado: demasiados servicios");
        return false;
    }
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: Salidas");
    const int numSalidas = json.getSalidas();
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: salidas obtenidos %i", numSalidas);
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: MUX entradas");
    bool ok = true;
    // The module count is narrowed to 16 bits for getMuxEntradas. The result depends only on ok;
    // numMux is used only in the log line.
    const int numMux = json.getMuxEntradas(static_cast<uint16_t>(numModulos), ok);
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: Mux entradas obtenidos %i", numMux);
    return ok;
}

}  // namespace vornal
