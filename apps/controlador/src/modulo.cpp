// The module proxy: construction and destruction.
#include "modulo.h"

namespace vornal {

tModulo::tModulo(uint16_t, const std::string& mac_, const std::string&, const std::string&) : mac(mac_) {
    servicios.modulo = this;
    logMascara(MASCARA_INFO, LOG_INFO, "Creando Modulo con MAC %s", mac.c_str());
}

tModulo::~tModulo() { logMascara(MASCARA_INFO, LOG_DEBUG, "MODULO DESTROYED"); }

}  // namespace vornal
