// Table steps whose transfers are not built yet: each does nothing and
// answers nothing-to-do, so the pass runs through them.
#include "sincronizacionDatos.h"
#include "sync_paso.h"

namespace vornal {

int sincronizacionDatos::actualizaSalidasGlobal() { return PASO_NADA; }
int sincronizacionDatos::actualizaEntradasGlobal(bool) { return PASO_NADA; }
int sincronizacionDatos::actualizaNetworkConfigurationGlobal() { return PASO_NADA; }
int sincronizacionDatos::actualizaNetworkConfiguration() { return PASO_NADA; }
int sincronizacionDatos::actualizaLNBlist() { return PASO_NADA; }
int sincronizacionDatos::actualizaEntradas() { return PASO_NADA; }
int sincronizacionDatos::actualizaTSIDONIDEntradasGlobal() { return PASO_NADA; }
int sincronizacionDatos::actualizaVersionesSalidasLogicasGlobal() { return PASO_NADA; }
int sincronizacionDatos::actualizaSalidasActivoGlobal() { return PASO_NADA; }
int sincronizacionDatos::actualizaSalidas() { return PASO_NADA; }
int sincronizacionDatos::actualizaDiSEqC() { return PASO_NADA; }
int sincronizacionDatos::actualizaRemapping() { return PASO_NADA; }
int sincronizacionDatos::actualizaRemappingPIDsGlobal() { return PASO_NADA; }
int sincronizacionDatos::actualizaRemappingServiciosGlobal() { return PASO_NADA; }
int sincronizacionDatos::actualizaServiciosEntradaYBitratesGlobal() { return PASO_NADA; }
int sincronizacionDatos::actualizaPMTServiciosSalidaGlobal() { return PASO_NADA; }
int sincronizacionDatos::actualizaServiciosSalida() { return PASO_NADA; }
int sincronizacionDatos::actualizaPIDsSalida() { return PASO_NADA; }
int sincronizacionDatos::actualizaScrambling() { return PASO_NADA; }
int sincronizacionDatos::actualizaScramblingKeys() { return PASO_NADA; }
int sincronizacionDatos::actualizaAudioLanguageList() { return PASO_NADA; }

}  // namespace vornal
