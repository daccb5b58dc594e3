// Headend services the loop and the modules call back: the inputs' network
// summaries refreshed before the network tables are made, and the headend's
// fixed PMT PID.
#include "cabecera.h"
#include "model/globales.h"

namespace vornal {

namespace {

// Summary type of the inputs' network lists.
const int RESUMEN_REDES = 1;

}  // namespace

void tCabecera::actualizaListaNITEntradas() {
    logMascara(MASCARA_SINCRO, LOG_INFO, "Updating input NIT list");
    // Each module skips itself when it is not communicating; one that fails
    // does not keep the others from being refreshed.
    for (const auto& [mac, modulo] : modulos)
        if (modulo != nullptr) modulo->actualizarResumenNITEntradas(RESUMEN_REDES);
}

uint16_t tCabecera::getFixedPMTPID() const { return network.Fixed_PMT_PID; }

bool tCabecera::checkFrecuenciaSalidaRF(const std::string& macModulo, uint16_t numSalida, uint32_t frecuencia,
                                        uint16_t ancho) {
    for (const auto& [clave, modulo] : modulos)
        if (modulo != nullptr && modulo->checkFrecuenciaSalidas(macModulo, numSalida, frecuencia, ancho)) return true;
    return false;
}

}  // namespace vornal
