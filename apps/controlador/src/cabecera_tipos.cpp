// The plug-ins of the two headend types and the plug-in manager.
#include "cabecera_tipos.h"

#include "model/globales.h"

namespace vornal {

// The base is given type code 0, the key under which registrarPlugIn stores this plug-in, so
// getPlugIn(0) answers it.
tCabeceraPlugInCabeceraDefault::tCabeceraPlugInCabeceraDefault() : tCabeceraPlugIn(0, "Default Headend") {
    logMascara(MASCARA_INFO, LOG_INFO, "tCabeceraPlugInCabeceraDefault");
}

// Each call builds a new default headend and hands its ownership to the caller.
std::unique_ptr<tCabecera> tCabeceraPlugInCabeceraDefault::CreateCabecera() {
    logMascara(MASCARA_INFO, LOG_INFO, "CreateCabecera default");
    return std::make_unique<tCabeceraDefault>();
}

// Type code 1 is the key for this plug-in, so a board whose variant code maps to 1 gets a
// tCabeceraQuorvia.
tCabeceraPlugInCabeceraQuorvia::tCabeceraPlugInCabeceraQuorvia() : tCabeceraPlugIn(1, "Quorvia Headend") {
    logMascara(MASCARA_INFO, LOG_INFO, "tCabeceraPlugInCabeceraQuorvia");
}

std::unique_ptr<tCabecera> tCabeceraPlugInCabeceraQuorvia::CreateCabecera() {
    logMascara(MASCARA_INFO, LOG_INFO, "CreateCabecera Quorvia");
    return std::make_unique<tCabeceraQuorvia>();
}

// Both codes differ (0 and 1), so neither registration replaces the other; the answer is true
// whatever happens.
bool tCabeceraPlugInManager::registrarPlugIns() {
    registrarPlugIn(std::make_shared<tCabeceraPlugInCabeceraDefault>());
    registrarPlugIn(std::make_shared<tCabeceraPlugInCabeceraQuorvia>());
    return true;
}

void tCabeceraPlugInManager::registrarPlugIn(std::shared_ptr<tCabeceraPlugIn> plugIn) {
    // A null plug-in is dropped, so the map never holds an empty entry.
    if (plugIn == nullptr) return;
    plugIns_[plugIn->tipo] = std::move(plugIn);
}

std::shared_ptr<tCabeceraPlugIn> tCabeceraPlugInManager::getPlugIn(uint16_t tipo) const {
    auto it = plugIns_.find(tipo);
    // An empty pointer here makes runControlador log the model and stop with status 1.
    return it != plugIns_.end() ? it->second : nullptr;
}

}  // namespace vornal
