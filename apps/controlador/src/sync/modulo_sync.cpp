// The module proxy's synchronisation pass: versions, change detection, the
// mode branch, the table steps in their order with the reloads between them,
// then the module's status and its FPGA image check.
#include "model/globales.h"
#include "registry/modulo.h"
#include "registry/network.h"
#include "sync_enlace.h"
#include "sync_paso.h"

namespace vornal {

namespace {

// The link of a real module: its synchronisation object and itself.
class EnlaceModulo : public EnlaceSincronizacion {
public:
    // Binds the module and its sincronizacion member by reference, so a link must not outlive the
    // module; each override only forwards to one of the two.
    explicit EnlaceModulo(tModulo& m) : m_(m), s_(m.sincronizacion) {}

    int leerVersiones() override { return s_.leerVersiones(); }
    int detectarCambios() override { return s_.detectarCambios(); }
    int actualizaSalidasGlobal() override { return s_.actualizaSalidasGlobal(); }
    int actualizaEntradasGlobal(bool iptv) override { return s_.actualizaEntradasGlobal(iptv); }
    int actualizaNetworkConfigurationGlobal() override { return s_.actualizaNetworkConfigurationGlobal(); }
    int actualizaNetworkConfiguration() override { return s_.actualizaNetworkConfiguration(); }
    int actualizaConfigModuloyConfWeb() override { return s_.actualizaConfigModuloyConfWeb(); }
    int actualizaLNBlist() override { return s_.actualizaLNBlist(); }
    int actualizaEntradas() override { return s_.actualizaEntradas(); }
    int actualizaTSIDONIDEntradasGlobal() override { return s_.actualizaTSIDONIDEntradasGlobal(); }
    int actualizaVersionesSalidasLogicasGlobal() override { return s_.actualizaVersionesSalidasLogicasGlobal(); }
    int actualizaSalidasActivoGlobal() override { return s_.actualizaSalidasActivoGlobal(); }
    int actualizaSalidas() override { return s_.actualizaSalidas(); }
    int actualizaDiSEqC() override { return s_.actualizaDiSEqC(); }
    int actualizaRemapping() override { return s_.actualizaRemapping(); }
    int actualizaRemappingPIDsGlobal() override { return s_.actualizaRemappingPIDsGlobal(); }
    int actualizaRemappingServiciosGlobal() override { return s_.actualizaRemappingServiciosGlobal(); }
    int actualizaDatosRed() override { return s_.actualizaDatosRed(); }
    int actualizaServiciosEntradaYBitratesGlobal() override { return s_.actualizaServiciosEntradaYBitratesGlobal(); }
    int actualizaPMTServiciosSalidaGlobal() override { return s_.actualizaPMTServiciosSalidaGlobal(); }
    int actualizaServiciosSalida() override { return s_.actualizaServiciosSalida(); }
    int actualizaPIDsSalida() override { return s_.actualizaPIDsSalida(); }
    int actualizaScrambling() override { return s_.actualizaScrambling(); }
    int actualizaScramblingKeys() override { return s_.actualizaScramblingKeys(); }
    int actualizaPais() override { return s_.actualizaPais(); }
    int actualizaAudioLanguageList() override { return s_.actualizaAudioLanguageList(); }
    int actualizaAlarmasyEstado() override { return s_.actualizaAlarmasyEstado(); }
    void actualizarEstadoComunicacion(int estado) override { m_.actualizarEstadoComunicacion(estado); }
    void cargarEntradas() override { m_.cargarEntradas(); }
    void cargarSalidas(bool comprobar) override { m_.cargarSalidas(comprobar); }
    void cargarServicios() override { m_.cargarServicios(); }
    void cargarCAMs() override { m_.cargarCAMs(); }
    void checkModuleFPGASOC() override { m_.checkModuleFPGASOC(); }

private:
    tModulo& m_;
    sincronizacionDatos& s_;
};

// Steps whose 1 and 2 mean different things end the pass on anything else;
// the others only on 0.
bool continua(int resultado, bool tresValores) {
    // With tresValores, only PASO_CAMBIO and PASO_NADA let the pass go on, so any other value,
    // PASO_ABORTA included, ends it; without it, only PASO_ABORTA ends it. A step answering 3,
    // say, stops a three-valued step but not a two-valued one.
    return tresValores ? resultado == PASO_CAMBIO || resultado == PASO_NADA : resultado != PASO_ABORTA;
}

}  // namespace

// Runs the pass over a link built on this module; the overload taking a link holds all the logic,
// so any other EnlaceSincronizacion can drive it instead.
int tModulo::sincronizarEsclavoControlador(bool& cambioDiSEqC, bool& cambioLNB, bool& cambioScrambling,
                                           bool& cambioDatosRed) {
    EnlaceModulo enlace(*this);
    return sincronizarEsclavoControlador(enlace, cambioDiSEqC, cambioLNB, cambioScrambling, cambioDatosRed);
}

int tModulo::sincronizarEsclavoControlador(EnlaceSincronizacion& e, bool& cambioDiSEqC, bool& cambioLNB,
                                           bool& cambioScrambling, bool& cambioDatosRed) {
    // The pending-reload flags are cleared first so that afterwards they tell only what this pass
    // raised, even on an early return; a module whose estadoComunicacion is not 1 is not contacted
    // at all.
    cargarServiciosPendiente = false;
    cargarSalidasPendiente = false;
    cargarEntradasPendiente = false;
    if (estadoComunicacion != 1) return 0;
    logMascara(MASCARA_INFO, LOG_NOTICE, " ------------ modulo : MAC :%s --------------\n", mac.c_str());

    // A failed version read marks the module without communication, which makes every later call
    // return at the check above until estadoComunicacion is 1 again.
    if (e.leerVersiones() == 0) {
        e.actualizarEstadoComunicacion(0);
        logMascara(MASCARA_INFO, LOG_INFO, "Modulo SIN COMUNICACION . MAC : %s", mac.c_str());
        return 0;
    }

    // With no table out of synchronisation the table steps are skipped and only the status is read
    // below.
    if (e.detectarCambios() != 0) {
        logMascara(MASCARA_INFO, LOG_DEBUG, "sincronizarEsclavoControlador %i", modoSincronizacion);
        const bool iptvYRed = syncIptvPermitida && syncRedPermitida;
        // An abort in the mode-1 imports returns before the mode is reset, so the import is tried
        // again on the next pass; once it completes the mode is 0 and it is not repeated.
        if (modoSincronizacion == 1) {
            if (!continua(e.actualizaSalidasGlobal(), false)) return 0;
            cargarSalidasPendiente = true;
            e.cargarSalidas(true);
            if (!continua(e.actualizaEntradasGlobal(syncIptvPermitida), false)) return 0;
            cargarEntradasPendiente = true;
            if (iptvYRed && !continua(e.actualizaNetworkConfigurationGlobal(), false)) return 0;
            e.cargarCAMs();
            modoSincronizacion = 0;
        } else if (modoSincronizacion == 2) {
            cargarSalidasPendiente = true;
            cargarEntradasPendiente = true;
            cargarServiciosPendiente = true;
            e.cargarEntradas();
            e.cargarSalidas(false);
            e.cargarServicios();
            e.cargarCAMs();
            modoSincronizacion = 0;
        }

        // Each step: its result, whether it has three values, and what a 1 raises.
        auto paso = [](int r, bool tres, bool* alzar = nullptr, bool* alzar2 = nullptr) {
            if (!continua(r, tres)) return false;
            if (r == PASO_CAMBIO) {
                if (alzar != nullptr) *alzar = true;
                if (alzar2 != nullptr) *alzar2 = true;
            }
            return true;
        };
        // The order is fixed: each reload call follows the steps that feed it (inputs after the
        // input steps, outputs after the output steps, services after the service steps), so
        // moving a step past its reload runs it after its data was already reloaded.
        if (iptvYRed && !paso(e.actualizaNetworkConfiguration(), false)) return 0;
        // This step answers PASO_CAMBIO even when synchronised and is treated as two-valued, so it
        // only stops the pass on PASO_ABORTA.
        if (!paso(e.actualizaConfigModuloyConfWeb(), false)) return 0;
        if (!paso(e.actualizaLNBlist(), true, &cambioLNB)) return 0;
        if (!paso(e.actualizaEntradas(), true, &cargarEntradasPendiente)) return 0;
        if (!paso(e.actualizaTSIDONIDEntradasGlobal(), true, &cargarEntradasPendiente)) return 0;
        e.cargarEntradas();
        if (!paso(e.actualizaVersionesSalidasLogicasGlobal(), true, &cargarSalidasPendiente)) return 0;
        if (!paso(e.actualizaSalidasActivoGlobal(), true, &cargarSalidasPendiente)) return 0;
        if (!paso(e.actualizaSalidas(), true, &cargarSalidasPendiente)) return 0;
        e.cargarSalidas(false);
        if (!paso(e.actualizaDiSEqC(), true, &cambioDiSEqC)) return 0;
        // The three remapping steps as defined answer PASO_NADA, so they pass straight through.
        if (!paso(e.actualizaRemapping(), false)) return 0;
        if (!paso(e.actualizaRemappingPIDsGlobal(), false)) return 0;
        if (!paso(e.actualizaRemappingServiciosGlobal(), false)) return 0;
        if (!paso(e.actualizaDatosRed(), true, &cambioDatosRed)) return 0;
        if (!paso(e.actualizaServiciosEntradaYBitratesGlobal(), true, &cargarServiciosPendiente)) return 0;
        if (!paso(e.actualizaPMTServiciosSalidaGlobal(), true, &cargarServiciosPendiente)) return 0;
        if (!paso(e.actualizaServiciosSalida(), true, &flagGenerarSAP, &cargarServiciosPendiente)) return 0;
        e.cargarServicios();
        if (!paso(e.actualizaPIDsSalida(), false)) return 0;
        if (!paso(e.actualizaScrambling(), true, &cambioScrambling)) return 0;
        if (!paso(e.actualizaScramblingKeys(), false)) return 0;
        // The country result is kept because a change also asks the headend's network to
        // regenerate its NIT, when the module has a cabecera.
        const int pais = e.actualizaPais();
        if (!paso(pais, true)) return 0;
        if (pais == PASO_CAMBIO) {
            logMascara(MASCARA_INFO, LOG_INFO, "Cambio pais, actualizamos NIT");
            if (cabecera != nullptr) cabecera->getNetwork().flagGenerarNIT = 1;
        }
        if (!paso(e.actualizaAudioLanguageList(), false)) return 0;
    }

    // The status is read on every pass that got past the version read, whether or not tables
    // changed; 0 ends it without the FPGA image check, otherwise that value is returned.
    const int estado = e.actualizaAlarmasyEstado();
    if (estado == 0) return 0;
    e.checkModuleFPGASOC();
    return estado;
}

}  // namespace vornal
