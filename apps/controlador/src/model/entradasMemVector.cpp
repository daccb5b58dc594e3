// A module's input list: lookups by number, key and stream identity, and the
// dump of every input to the log.
#include "entradasMemVector.h"

#include <string>

#include <platform/log.h>

namespace vornal {

tEntradasMemVector::~tEntradasMemVector() {
    // Resetting each element in turn fixes the deletion order. The vector's own destruction then
    // only releases empty pointers.
    for (auto& entrada : *this) entrada.reset();
}

tEntradaMem* tEntradasMemVector::getEntrada(uint16_t idEntrada) {
    for (auto& entrada : *this)
        if (entrada && entrada->idEntrada == idEntrada) return entrada.get();
    return nullptr;
}

tEntradaMem* tEntradasMemVector::getEntradaGlobal(uint16_t idEntradasGlobal) {
    for (auto& entrada : *this)
        if (entrada && entrada->idEntradasGlobal == idEntradasGlobal) return entrada.get();
    return nullptr;
}

// With soloActivas false, activo is ignored. With it true, only activo == 1 matches, so an input
// with activo 2 and the same TSID and ONID is skipped.
tEntradaMem* tEntradasMemVector::getEntradaTSIDONID(uint16_t tsid, uint16_t onid, bool soloActivas) {
    for (auto& entrada : *this)
        if (entrada && entrada->TSID == tsid && entrada->ONID == onid && (!soloActivas || entrada->activo == 1))
            return entrada.get();
    return nullptr;
}

void tEntradasMemVector::mostrarEntradas() {
    for (auto& entrada : *this) {
        if (!entrada) continue;
        tEntradaMem& e = *entrada;
        // Members and virtual tuning getters are mixed in one table, and each value is widened to
        // unsigned long for std::to_string.
        const std::pair<const char*, unsigned long> campos[] = {
            {"idEG", e.idEntradasGlobal},   {"idE", e.idEntrada},
            {"TSID", e.TSID},               {"ONID", e.ONID},
            {"EntradaActiva", e.activo},    {"EstadoSync", e.estadoSync},
            {"Standby", e.standby},         {"Frequency", e.getFrequency()},
            {"SymbolRate", e.getSymbolRate()}, {"Bandwidth", e.getBandwidth()},
            {"Hierarchy", e.getHierarchy()}, {"FE", e.getFe()},
        };
        std::string linea;
        // Each pair adds "name : value, ", so a line reads like "idEG : 5, idE : 2, TSID : 1, ..."
        // and ends with ", ".
        for (const auto& campo : campos)
            linea += std::string(campo.first) + " : " + std::to_string(campo.second) + ", ";
        // The built line is passed as an argument to "%s" so that its text is never read as a
        // format.
        logMascara(MASCARA_INFO, LOG_NOTICE, "%s", linea.c_str());
    }
}

}  // namespace vornal
