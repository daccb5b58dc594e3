// The headend's SAP group names.
#include <constants/platform.h>

#include "cabecera.h"

namespace vornal {

// The groups are not loaded yet: every id answers the default name.
std::string tCabecera::getNombreGrupoSAP(int) { return TEXT_SAP_DEFAULT_GROUP; }

}  // namespace vornal
