// What one synchronisation pass calls, as one interface: the synchronisation
// object's version reads, table steps and status intake, and the module
// proxy's reloads and checks.  The pass runs on the module's own link; a
// test gives it one that records the calls.
#ifndef CONTROLADOR_SYNC_ENLACE_H
#define CONTROLADOR_SYNC_ENLACE_H

namespace vornal {

class EnlaceSincronizacion {
public:
    virtual ~EnlaceSincronizacion() = default;

    virtual int leerVersiones() = 0;
    virtual int detectarCambios() = 0;
    // Mode 1.
    virtual int actualizaSalidasGlobal() = 0;
    virtual int actualizaEntradasGlobal(bool iptvPermitida) = 0;
    virtual int actualizaNetworkConfigurationGlobal() = 0;
    // The table steps, in pass order.
    virtual int actualizaNetworkConfiguration() = 0;
    virtual int actualizaConfigModuloyConfWeb() = 0;
    virtual int actualizaLNBlist() = 0;
    virtual int actualizaEntradas() = 0;
    virtual int actualizaTSIDONIDEntradasGlobal() = 0;
    virtual int actualizaVersionesSalidasLogicasGlobal() = 0;
    virtual int actualizaSalidasActivoGlobal() = 0;
    virtual int actualizaSalidas() = 0;
    virtual int actualizaDiSEqC() = 0;
    virtual int actualizaRemapping() = 0;
    virtual int actualizaRemappingPIDsGlobal() = 0;
    virtual int actualizaRemappingServiciosGlobal() = 0;
    virtual int actualizaDatosRed() = 0;
    virtual int actualizaServiciosEntradaYBitratesGlobal() = 0;
    virtual int actualizaPMTServiciosSalidaGlobal() = 0;
    virtual int actualizaServiciosSalida() = 0;
    virtual int actualizaPIDsSalida() = 0;
    virtual int actualizaScrambling() = 0;
    virtual int actualizaScramblingKeys() = 0;
    virtual int actualizaPais() = 0;
    virtual int actualizaAudioLanguageList() = 0;
    virtual int actualizaAlarmasyEstado() = 0;
    // The module proxy's side.
    virtual void actualizarEstadoComunicacion(int estado) = 0;
    virtual void cargarEntradas() = 0;
    virtual void cargarSalidas(bool comprobarFrecuencias) = 0;
    virtual void cargarServicios() = 0;
    virtual void cargarCAMs() = 0;
    virtual void checkModuleFPGASOC() = 0;
};

}  // namespace vornal

#endif
