// The CAM list of a module: lookup by number and filling by count.
#include "vCAMs.h"

#include <platform/log.h>

#include "globales.h"

namespace vornal {

CAM* vCAMs::getCAM(uint16_t numero) {
    for (CAM& cam : *this)
        if (cam.numero == numero) return &cam;
    return nullptr;
}

void vCAMs::addCAM(uint16_t numero) { push_back(CAM(numero)); }

void vCAMs::addCAMs(int n) {
    if (n < 0 || n > MAXIMO_CAMS) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "addCAMs: numero de CAMs %d fuera de rango (0 a %d)", n, MAXIMO_CAMS);
        return;
    }
    for (uint16_t k = 1; k <= n; ++k) addCAM(k);
}

}  // namespace vornal
