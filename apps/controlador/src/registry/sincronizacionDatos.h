// The per-module synchronisation state: table versions of both sides, the
// module's VersionesModulos rows, change detection and the link state row.
#ifndef CONTROLADOR_SINCRONIZACIONDATOS_H
#define CONTROLADOR_SINCRONIZACIONDATOS_H

#include <cstdint>
#include <string>

#include <zvkdb/Tables.h>
#include <zvknet/XmlrpcClient.h>

#include "model/listaVersiones.h"

namespace vornal {

class tModulo;

// Version keys shared by the whole controller.
extern const std::string VERSION_ENTRADAS;
extern const std::string VERSION_INPUT_SCAN;
extern const std::string VERSION_PMT_DATA;
extern const std::string VERSION_TABLAS_SALIDA;
extern const std::string VERSION_TABLAS_SALIDA_ACTIVO;
extern const std::string VERSION_REMAPPING;
extern const std::string VERSION_RPIDS;
extern const std::string VERSION_RSIDS;
extern const std::string VERSION_REDES_CABECERA;
extern const std::string VERSION_SCRAMBLING_GLOBAL;
extern const std::string VERSION_SCRAMBLING_KEYS_GLOBAL;
extern const std::string VERSION_DISEQC;
extern const std::string VERSION_LNBLIST_GLOBAL;
extern const std::string VERSION_PAIS_CABECERA;
extern const std::string VERSION_AUDIO_LANGUAGE_LIST_GLOBAL;
extern const std::string VERSION_REDES_MODULOS;
extern const std::string VERSION_SERVICIOS_SALIDA_GLOBAL;
extern const std::string VERSION_PIDS_SALIDA_GLOBAL;
extern const std::string VERSION_SALIDAS_LOGICAS_GLOBAL;
extern const std::string VERSION_RF_OUT_GLOBAL;
extern const std::string VERSION_IP_OUT_GLOBAL;
extern const std::string VERSION_ENTRADAS_GLOBAL;
extern const std::string VERSION_NIM_GLOBAL;
extern const std::string VERSION_NIM_COFDM_GLOBAL;
extern const std::string VERSION_NIM_QAM_GLOBAL;
extern const std::string VERSION_IPTV_OTT_GLOBAL;
extern const std::string VERSION_REMAPPING_PIDS_GLOBAL;
extern const std::string VERSION_REMAPPING_SERVICIOS_GLOBAL;
extern const std::string VERSION_NETWORK_CONFIGURATION_GLOBAL;
extern const std::string VERSION_SERVICIOS_ENTRADA;
extern const std::string VERSION_BITRATE_BANDERA;

class sincronizacionDatos {
public:
    explicit sincronizacionDatos(const std::string& mac);
    sincronizacionDatos(const sincronizacionDatos&) = delete;
    sincronizacionDatos& operator=(const sincronizacionDatos&) = delete;
    virtual ~sincronizacionDatos();

    // The version entries, then the module's VersionesModulos rows.
    void inicializarVersiones();
    // The module's VersionesModulos rows made again, version 0 each.
    void crearVersionesModulos();
    // Read versions of both sides; 1 when every read succeeded, else 0.
    // A module transaction left open is rolled back first.
    int leerVersiones();
    // The module transaction left open (transaccionSinCerrar) rolled back;
    // false when the module did not answer (it stays to be rolled back).
    bool deshacerTransaccionSinCerrar();
    // 1 when an examined table is not synchronised.
    int detectarCambios();
    void invalidarVersion(const std::string& clave);
    // True when that fault code says the module did not answer at all
    // (time-out or transport).
    static bool sinRespuesta(int codigo) { return codigo < 0; }
    void invalidarVersionTempDB(const std::string& clave);

    // errorBackplane of the module's ModulosCabecera row: 0 for estado 1,
    // else 1.  1 written, 0 database fault.
    int actualizaEstadoModulosCabecera(int estado);
    // The detected values that are set and differ copied into registrado;
    // true when one was.
    bool compararRedesModulos(const vornaldb::tModulosCabecera& detectado, vornaldb::tRedesModulos& registrado);

    // The status document of the module into its proxy: 1 when it was read
    // and every input it lists is known, else 0.
    int actualizaAlarmasyEstado();
    // A web refresh request to the module: 1 accepted, 0 refused or no answer.
    int setRefrescoWeb(uint16_t valor);

    // Table steps: 0 abort, 1 changed, 2 nothing to do (some only 0 or not).
    // Registration, network and country settings (sincronizacion_config.cpp).
    int actualizaConfigModuloyConfWeb();
    int actualizaDatosRed();
    int actualizaPais();
    // Mode-1 imports and the table steps of the pass.
    int actualizaSalidasGlobal();
    int actualizaEntradasGlobal(bool iptvPermitida);
    int actualizaNetworkConfigurationGlobal();
    int actualizaNetworkConfiguration();
    int actualizaLNBlist();
    int actualizaEntradas();
    int actualizaTSIDONIDEntradasGlobal();
    int actualizaVersionesSalidasLogicasGlobal();
    int actualizaSalidasActivoGlobal();
    int actualizaSalidas();
    int actualizaDiSEqC();
    // Remapping tables both ways (sincronizacion_remapping.cpp): the
    // controller's copies to the module in one module transaction, then
    // each of the module's tables back; 0 abort, else 1.
    int actualizaRemapping();
    int actualizaRemappingPIDsGlobal();
    int actualizaRemappingServiciosGlobal();
    // Input services (sincronizacion_serviciosEntrada.cpp): both steps; the
    // services alone; the bitrates and flags alone; one input service's
    // changes passed on to its output services (0 on a database fault).
    int actualizaServiciosEntradaYBitratesGlobal();
    int actualizaServiciosEntradaGlobal();
    int actualizaBitratesServiciosEntradaGlobal();
    int actualizaServiciosSalidaGlobalDesdeEntrada(const vornaldb::tServiciosEntradaGlobal& fila,
                                                   const std::string& condicion);
    int actualizaPMTServiciosSalidaGlobal();
    int actualizaServiciosSalida();
    int actualizaPIDsSalida();
    // The module's scan results copied whole (sincronizacion_inputScan.cpp);
    // not part of the pass.
    int actualizaInputScanGlobal();
    int actualizaScrambling();
    int actualizaScramblingKeys();
    int actualizaAudioLanguageList();

    listaVersiones versionesConfDB;
    listaVersiones versionesTempDB;
    listaVersiones versionesSIDB;
    std::string mac;
    XmlrpcClient* cliente = nullptr;  // owned by the module
    tModulo* modulo = nullptr;        // the owner
    // The module database whose transaction a step left open when the
    // module stopped answering (empty: none).  The next contact rolls it
    // back first: until then the agent's connection holds it (every read
    // keeps it alive, its rows seen and its lock held), refuses a new BEGIN,
    // and once it ends it by itself refuses every statement but BEGIN or
    // ROLLBACK.
    std::string transaccionSinCerrar;

private:
    std::string condicionMAC() const;
};

}  // namespace vornal

#endif
