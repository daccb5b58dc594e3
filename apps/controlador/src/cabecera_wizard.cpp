// The wizard pass's reading of the wizard file and its log document.
#include <cstdio>

#include <json-c/json.h>

#include <constants/platform.h>
#include <platform/files.h>
#include <platform/paths.h>

#include "cabecera_tipos.h"
#include "globales.h"

namespace vornal {

// json_object_put drops one reference, so resetting logWizard releases the log document and every
// member added to it.
void tCabecera::LiberarJsonC::operator()(json_object* objeto) const { json_object_put(objeto); }

// Between passes logWizard is null and nothing is added; json_object_object_add takes over the new
// string object, so the document owns it.
void tCabecera::anotarLogWizard(const char* clave, const char* valor) {
    if (logWizard) json_object_object_add(logWizard.get(), clave, json_object_new_string(valor));
}

void tCabecera::anotarLogWizard(const char* clave, int valor) {
    if (logWizard) json_object_object_add(logWizard.get(), clave, json_object_new_int(valor));
}

// Without a log document, the literal text null is written and the answer is still 1 when the file
// opens. The text of json_object_to_json_string belongs to the document, so it is written while
// logWizard still holds it.
int tCabecera::guardarLogWizard() {
    const char* texto = logWizard ? json_object_to_json_string(logWizard.get()) : "null";
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON FINAL %s", texto);
    FILE* f = std::fopen(rootedPath(FILE_WIZARD_LOG).c_str(), "w");
    if (f == nullptr) return 0;
    std::fputs(texto, f);
    std::fclose(f);
    return 1;
}

bool tCabeceraDefault::leerConfiguracionWizard() {
    // The reader is made on the first pass and kept for later ones; each pass parses the current
    // wizard file into it again.
    if (!jsonWizard) jsonWizard = std::make_unique<zvk_json>();
    zvk_json& json = *jsonWizard;
    std::string texto;
    readFILEtoString(FILE_WIZARD_CONFIG, texto);
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON string: %s\n", texto.c_str());
    json.parse_json_string(texto);
    logMascara(MASCARA_INFO, LOG_DEBUG, "new_obj.to_string()=%s\n", json.to_string().c_str());

    // The module count is read first because a count of 0 stops the pass before any other section
    // is read, with false.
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
    // The service and output counts are only logged: they do not change the result.
    const int numServicios = json.getServicios();
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: Servicios obtenidos %i", numServicios);
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: Salidas");
    const int numSalidas = json.getSalidas();
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: salidas obtenidos %i", numSalidas);
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: MUX entradas");
    bool ok = true;
    // Only this call can turn ok to false, so the answer rests on the mux inputs alone. For the
    // bench's 10 modules, numModulos is passed as 10.
    const int numMux = json.getMuxEntradas(static_cast<uint16_t>(numModulos), ok);
    logMascara(MASCARA_INFO, LOG_DEBUG, "JSON: Mux entradas obtenidos %i", numMux);
    return ok;
}

}  // namespace vornal
