// The configuration-change signal: "lastChange" watched on every reporting
// pass and a GET of "configurationChanged" through the request slot until the
// push agent answers 200.
#include <chrono>

#include <constants/platform.h>

#include "cabecera.h"
#include "model/globales.h"

namespace vornal {

namespace {

const char* const AJUSTE_LAST_CHANGE = "lastChange";
const std::chrono::seconds ESPERA_REINTENTO(60);
const std::chrono::seconds EDAD_PRIMERA_SENAL(30);

}  // namespace

void tCabecera::syncChangeTimestamp() {
    lastChange = getValorConfiguracionWebEntero(AJUSTE_LAST_CHANGE, 0);
    logMascara(MASCARA_INFO, LOG_NOTICE, "lastChange intialized as %lld", static_cast<long long>(lastChange));
}

// Each reporting pass does two things. It first takes a larger, non-zero "lastChange" as a new
// change. It then either collects its own finished signal or starts a new one. For example, with
// lastChange at 100, a setting of 150 makes one pending signal and returns true. If the slot is
// free, the signal goes out when the last send is over 60 s old, or otherwise once the wall clock
// passes 180 s (150 plus 30).
bool tCabecera::phsConfigurationChanged() {
    const int64_t valor = getValorConfiguracionWebEntero(AJUSTE_LAST_CHANGE, 0);
    bool resultado = false;
    if (valor != 0 && valor > lastChange) {
        logSys(LOG_NOTICE, "Configuration change detected");
        lastChange = valor;
        // A signal in flight is for an older change: this one is signalled
        // again once that one is collected, whatever its answer.
        if (estadoPeticion == PETICION_CAMBIO_CONFIGURACION) cambioDuranteSenal = true;
        senalesCambioPendientes = 1;
        resultado = true;
    }

    // A request of another owner is left alone. The signal waits until that owner frees the slot.
    if (estadoPeticion != PETICION_LIBRE) {
        if (estadoPeticion != PETICION_CAMBIO_CONFIGURACION) return resultado;
        const Response respuesta = recogerPeticion();
        logMascara(MASCARA_INFO, LOG_DEBUG, "RESPONSE configurationChanged %i", int(respuesta.code));
        // A change seen during the signal restarts the count at one. A 200 clears it, and any
        // other answer adds one more failure.
        if (cambioDuranteSenal)
            senalesCambioPendientes = 1;
        else if (respuesta.code == 200)
            senalesCambioPendientes = 0;
        else
            ++senalesCambioPendientes;
        cambioDuranteSenal = false;
        return resultado;
    }
    if (senalesCambioPendientes == 0) return resultado;

    const Instante ahoraMismo = ahora();
    const bool reintentoVencido = ahoraMismo - tCambioConfiguracion > ESPERA_REINTENTO;
    bool enviar = reintentoVencido;
    // Only the first attempt may go out early, once the change is 30 s old. After a failure, the
    // count is above one and only the 60 s retry applies.
    if (senalesCambioPendientes == 1 && !enviar) {
        const auto sistema = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        // "lastChange" is taken as seconds since the epoch and compared in nanoseconds against the
        // system clock.
        const int64_t edad = sistema - lastChange * 1000000000LL;
        enviar = edad > std::chrono::nanoseconds(EDAD_PRIMERA_SENAL).count();
    }
    if (!enviar) return resultado;

    tCambioConfiguracion = ahoraMismo;
    logSys(LOG_NOTICE, "Signal configuration change to PHS");
    iniciarPeticion(PETICION_CAMBIO_CONFIGURACION, PUSH_CONFIGURATION_CHANGED);
    return resultado;
}

}  // namespace vornal
