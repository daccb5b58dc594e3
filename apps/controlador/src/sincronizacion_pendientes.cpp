// Table steps whose transfers are not built yet: each does nothing and
// answers nothing-to-do, so the pass runs through them.
#include "sincronizacionDatos.h"
#include "sync_paso.h"

namespace vornal {

int sincronizacionDatos::actualizaRemapping() { return PASO_NADA; }
int sincronizacionDatos::actualizaRemappingPIDsGlobal() { return PASO_NADA; }
int sincronizacionDatos::actualizaRemappingServiciosGlobal() { return PASO_NADA; }

}  // namespace vornal
