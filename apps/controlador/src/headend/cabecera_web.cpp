// The web status file: every module's status document, tagged with its base,
// gathered into one JSON file for the web user interface.
#include <cstdio>
#include <map>

#include <constants/platform.h>
#include <headendcommon/json11form.h>

#include "cabecera.h"
#include "model/globales.h"

namespace vornal {

bool tCabecera::generaJSONWeb() {
    nlohmann::json documentos = nlohmann::json::object();
    for (auto& [mac, modulo] : modulos) {
        std::string texto;
        if (modulo->getJSONWeb(1, texto) == 0) continue;
        nlohmann::json valor;
        try {
            valor = nlohmann::json::parse(texto);
        } catch (const nlohmann::json::parse_error& e) {
            logMascara(MASCARA_INFO, LOG_ERR, "Module %s JSON parsing error : %s", mac.c_str(), e.what());
            continue;
        }
        if (!valor.is_object()) continue;
        valor["Base"] = modulo->base;
        documentos[mac] = std::move(valor);
    }
    nlohmann::json documento = nlohmann::json::object();
    documento["Modules"] = std::move(documentos);
    const std::string texto = dumpJson11(documento);
    if (texto.empty()) return false;

    // Written aside and renamed over, so the web never reads half a file.
    const std::string ruta = FILE_WEB_MODULE_JSON;
    const std::string temporal = ruta + ".tmp";
    FILE* f = std::fopen(temporal.c_str(), "w");
    if (f == nullptr) return false;
    const bool escrito = std::fwrite(texto.data(), 1, texto.size(), f) == texto.size();
    const bool cerrado = std::fclose(f) == 0;
    if (!escrito || !cerrado || std::rename(temporal.c_str(), ruta.c_str()) != 0) {
        std::remove(temporal.c_str());
        return false;
    }
    return true;
}

}  // namespace vornal
