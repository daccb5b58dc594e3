// The headend's network: construction.
#include "network.h"

#include "globales.h"

namespace vornal {

tNetwork::tNetwork() : inicioHisteresisSDT(ahora()), inicioHisteresisNIT(inicioHisteresisSDT) {
    logMascara(MASCARA_INFO, LOG_INFO, "$$$$$$$$$$$$$$$$$$$$$$ CREAMOS LA RED");
}

}  // namespace vornal
