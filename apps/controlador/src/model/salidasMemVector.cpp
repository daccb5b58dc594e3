// A module's output list: lookups and operations over all its outputs.
#include "salidasMemVector.h"

namespace vornal {

namespace {

// Returns the first non-null output that cumple accepts, copied out as a shared_ptr; null when
// none does.
template <class Cumple>
std::shared_ptr<tSalidaMem> primera(const tSalidasMemVector& lista, Cumple cumple) {
    for (const auto& s : lista)
        if (s && cumple(*s)) return s;
    return nullptr;
}

}  // namespace

tSalidasMemVector::~tSalidasMemVector() = default;

std::shared_ptr<tSalidaMem> tSalidasMemVector::getSalida(uint16_t idSalida) {
    return primera(*this, [&](const tSalidaMem& s) { return s.idSalida == idSalida; });
}

std::shared_ptr<tSalidaMem> tSalidasMemVector::getSalidaGlobal(uint16_t idSalidasLogicasGlobal) {
    return primera(*this, [&](const tSalidaMem& s) { return s.idSalidasLogicasGlobal == idSalidasLogicasGlobal; });
}

std::shared_ptr<tSalidaMem> tSalidasMemVector::getSalidaTSIDONID(uint16_t tsid, uint16_t onid) {
    return primera(*this, [&](const tSalidaMem& s) { return s.TSID == tsid && s.ONID == onid; });
}

// The always-true test picks the first non-null output, so a list holding only nulls also gives 0.
uint16_t tSalidasMemVector::getModoSalidaRF() {
    auto s = primera(*this, [](const tSalidaMem&) { return true; });
    return s ? s->getModoSalidaRF() : 0;
}

// Only raises flags, so the next generarSDT of each output rebuilds its table.
void tSalidasMemVector::setFlagGenerarSDT() {
    for (const auto& s : *this)
        if (s) s->flagGenerarSDT = 1;
}

}  // namespace vornal
