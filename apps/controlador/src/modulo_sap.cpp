// The module proxy's SAP announcements: the module's SAP file and its send.
#include "modulo.h"

namespace vornal {

std::string tModulo::getNombreProgramaSAP(uint16_t, uint16_t) { return {}; }
uint16_t tModulo::generarConfiguracionSAP(SAPCfg::SAPCfgFile&, bool) { return 0; }
void tModulo::configurarServidorSAP(int, int) {}
std::string tModulo::getRutaSAP() const { return {}; }

}  // namespace vornal
