// The headend's SAP group names.
#include <constants/platform.h>

#include "cabecera.h"

namespace vornal {

std::string tCabecera::getNombreGrupoSAP(uint16_t) { return TEXT_SAP_DEFAULT_GROUP; }

}  // namespace vornal
