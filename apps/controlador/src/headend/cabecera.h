// The headend object: its modules, the module models' factory, its network,
// the master's registration, factory resets and the per-module global rows.
#ifndef CONTROLADOR_CABECERA_H
#define CONTROLADOR_CABECERA_H

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include <constants/platform.h>
#include <nlohmann/json.hpp>
#include <platform/rest.h>
#include <platform/sapcfg.h>
#include <platform/zvk_json.h>
#include <zvkdb/Tables.h>

#include "model/listaVersiones.h"
#include "model/multiswitch.h"
#include "registry/modulo.h"
#include "registry/network.h"
#include <platform/reloj.h>
#include "registry/unidadesHID.h"

namespace vornal {

class tCabecera : public tCabeceraModulos {
public:
    tCabecera();
    // A headend of that variant code: 0 the default headend, 1 the customer's.
    explicit tCabecera(uint16_t variante);
    tCabecera(const tCabecera&) = delete;
    tCabecera& operator=(const tCabecera&) = delete;
    virtual ~tCabecera() = default;

    int getTipoCabecera() override { return 1; }
    virtual int getModoEntradaMaster() { return 0; }
    virtual int getAtenuacionMaster() { return 0; }
    // Headend-specific default rows; this headend has none.
    virtual int crearDiSEqCPorDefecto() { return 1; }
    // Writes the headend's default network into an empty RedesCabecera and
    // fills fila with it; non-zero on success.
    virtual int crearRedPorDefecto(vornaldb::tRedesCabecera& fila);
    // Inserts the network row nombre with columns NID to estado set to
    // valores; faults are logged under fichero. 1, or 0 (rolled back).
    int insertarRedPorDefecto(vornaldb::tRedesCabecera& fila, const char* nombre, const std::array<int, 20>& valores,
                              const char* fichero);

    // The controller module's MAC, "" without one.
    std::string getMACModuloMaster() const;
    // The network NIT and SDT are to be made again.
    void setFlagGenerarNITySDT() override;
    // The SAP group's name; the default (empty) name for id 0 or an id
    // without a group.
    std::string getNombreGrupoSAP(int idSAPGroupGlobal) override;
    // Configuration settings (configuracionWebGlobal by nombre). The writers
    // only update: 1, or 0 on a fault; a name without a row is no fault. The
    // readers answer the first row, or the default / false without one.
    int setValorConfiguracionWeb(const std::string& nombre, const std::string& valor);
    int setValorConfiguracionWebEntero(const std::string& nombre, int32_t valor);
    int32_t getValorConfiguracionWebEntero(const std::string& nombre, int32_t porDefecto);
    bool getValorConfiguracionWebTexto(const std::string& nombre, std::string& valor);
    // Whether another logical output of the headend (another module's, or
    // another of that module) carries the TSID: 0 free, 1 used, 2 database
    // fault (logged; the caller's transaction is left to the caller).
    int existeTSIDSalida(const std::string& macModulo, uint16_t idSalida, uint16_t tsid);
    // The first TSID from candidato up, wrapping past 65535, that no other
    // logical output uses; after 11 faulted checks the candidate then held.
    uint16_t getTSIDSalidaLibre(const std::string& macModulo, uint16_t idSalida, uint16_t candidato) override;
    // True when that module's RF output on that channel (frequency and width
    // in kHz) clashes with an RF output of any module.
    bool checkFrecuenciaSalidaRF(const std::string& macModulo, uint16_t numSalida, uint32_t frecuencia,
                                 uint16_t ancho) override;
    // Services for the modules (cabecera_servicios.cpp): every module's
    // inputs' network summaries read again into EntradasGlobal, and the
    // network's fixed PMT PID (0: none).
    void actualizaListaNITEntradas();
    uint16_t getFixedPMTPID() const override;
    // True when the firmware text, up to its first "+", has three dotted parts.
    static bool esVersionSemantica(const std::string& version);

    // Master registration, factory resets and per-module global rows.
    bool checkRegistroMaster();
    int registrarBaseMaster(const std::string& mac);
    int registrarModuloMaster(const vornaldb::tModulosCabecera& fila);
    void resetFactoryModulos();
    int deleteOLDModuleData();
    int borrarDatosGlobales(const std::string& condicion, bool todas) override;
    int borrarTablasGlobales(int tipoEntrada);
    int cambiarMACDatosGlobales(const std::string& macNueva, const std::string& macVieja);
    int leerVersionesCabecera();

    // The detected-unit table, the power units and the chassis checks.
    int actualizaModulosCabecera();
    int identificarModulo(std::string interfaz);
    int getDatosIdentificacionModulo(const std::string& host, const std::string& interfaz, std::string& hostName,
                                     std::string& labelName, std::string& mac, int& modelo, std::string& numeroSerie,
                                     std::string& hwVersion, std::string& fwVersion);
    int registrarFuenteAlimentacion(const std::string& dispositivo);
    int registrarAmplificador(const std::string& dispositivo);
    int checkBasesConectadas();
    int getNumSlotsBase();
    void actualizaBackplaneEnTablaTRC(uint16_t estado);

    // The task loop (cabecera_tareas.cpp): one step, and the task after t.
    void ejecutarTarea();
    virtual uint16_t siguienteTarea(uint16_t t);
    // Wizard and installation answers of the headend type.
    virtual bool leerConfiguracionWizard() { return false; }
    virtual int AplicarDatosConfiguracionCabecera() { return 1; }
    virtual int finAplicarConfiguracion() { return 1; }
    virtual bool checkMantenimientoHabilitado() { return true; }
    virtual void checkDatosInstalacion() {}
    virtual void comunicacionPHSCabecera() {}
    // The module walk and the network state it reloads.
    void actualizaTablasModulos();
    void actualizaDatosRed();
    int actualizaScramblingVSecure();
    void actualizaRefrescoWebModulos(bool forzar);
    void actualizaDatosLNB_multiswitch() {}
    // Module search and registration; false when the pass stopped early.
    bool actualizaListaModulos(uint8_t& cambiosModulos);
    // MACHost lookups and the move of a MAC to a host; 1, or 0 on a fault
    // (rolled back).
    int getMACDeHost(const std::string& host, std::string& mac);
    int getHostDeMAC(const std::string& mac, std::string& host);
    int actualizaHostMACHost(const std::string& mac, const std::string& host);
    // Whether a unit is detected at that host (false on a fault).
    bool existeModuloEnHost(const std::string& host);
    // The headend's TOT, SAP announcements, time and country
    // (cabecera_tot.cpp, cabecera_sap.cpp, cabecera_hora.cpp).
    void generarTOTCabecera();
    void generarSAPCabecera();
    void configurarHora();
    void setPaisCabecera();
    // One wizard pass over the wizard file; true when it was applied.
    bool pasadaWizard();
    // The web status file (cabecera_web.cpp); true when it was written.
    bool generaJSONWeb();

    // Reports to the remote management service through the local push agent
    // (cabecera_phs.cpp, cabecera_health.cpp, cabecera_cambios.cpp).
    //
    // The request slot: one REST request in flight at a time, on a thread of
    // its own. estadoPeticion names its owner: 0 idle, 1 the configuration-
    // change signal, 2 the health report, 3 the channel mapping, 4 the
    // installation pictures. An owner starts only from 0 and collects only its
    // own value.
    enum : int32_t {
        PETICION_LIBRE = 0,
        PETICION_CAMBIO_CONFIGURACION = 1,
        PETICION_HEALTH = 2,
        PETICION_CHANNEL_MAPPING = 3,
        PETICION_INSTALLATION_PICTURES = 4,
    };
    // "/" id "/v1/" recurso, id the phone-home identifier of the variant and
    // the controller module's MAC.
    std::string uriPHS(const std::string& recurso) const;
    // Starts a GET of recurso (a PUT of *cuerpo when given) to basePHS in the
    // slot and gives the slot to estado.
    void iniciarPeticion(int32_t estado, const std::string& recurso, const std::string* cuerpo = nullptr);
    // Waits for the request in flight and frees the slot; a request that
    // failed to run answers code -1.
    Response recogerPeticion();
    // The controller module's FWVersion, "" without one; whether MAC and
    // FWVersion are both known.
    std::string getFWVersionModuloMaster() const;
    bool checkIdentificacionMaster() const;
    // The connection marker's state; a change abandons the request in flight
    // and going online forces a health report.
    bool checkConexionPHS();
    // The health report: the step of the reporting pass, its due check and
    // body, and the handling of a 200 reply.
    void phsPutHealth();
    bool checkEnvioHealth(std::string& cuerpo);
    std::string generarJSONHealth();
    void phsParseHealthResponse(const std::string& cuerpo);
    // Members the headend type adds to the health body.
    virtual void generarJSONIdentificacion(std::map<std::string, nlohmann::json>& miembros) { (void)miembros; }
    // The configuration-change signal: the known "lastChange" loaded at
    // start-up, and the step of the reporting pass (true when it saw a new
    // change).
    void syncChangeTimestamp();
    bool phsConfigurationChanged();

    std::string basePHS = URL_PUSH;
    std::atomic<bool> conexionPHS{false};
    int32_t estadoPeticion = PETICION_LIBRE;
    std::future<Response> futuroPeticion;
    int64_t lastChange = 0;
    int32_t senalesCambioPendientes = 0;
    // A change seen while the slot was busy with the signal of an older one.
    bool cambioDuranteSenal = false;
    int32_t maxTempHealth = 0;
    Instante tHealth = ahora();
    Instante tCambioConfiguracion{};
    int64_t periodoHealth = 3600;

    std::string pais = "FRA";
    bool salir = false;
    std::atomic<bool> comprobarInstalacion{true};
    bool forzarHealth = false;
    Instante tSenalizacion = ahora();
    Instante tBusquedaModulos = ahora();
    Instante tWizard = ahora();
    Instante tPausa = ahora();
    uint16_t tarea = 0;
    int32_t ultimaTareaLog = -1;
    uint16_t intentosWizard = 0;
    uint16_t tipoCabecera = 0;
    uint16_t modoVSecure = 0;
    bool flagGenerarJSONWeb = true;
    std::string firmwareVersion, firmwareUrl, firmwareMd5;
    // A network or scrambling change seen by a walk that did not reload it.
    bool redPendiente = false;
    bool scramblingPendiente = false;

    // The headend as its modules and its network see it.
    std::map<std::string, std::shared_ptr<tModulo>>& getModulos() override { return modulos; }
    tNetwork& getNetwork() override { return network; }
    bool getModuloRegistradoAusente() const override { return moduloRegistradoAusente; }

    std::map<std::string, std::shared_ptr<tModulo>> modulos;
    tModulo* moduloControlador = nullptr;
    std::shared_ptr<tModulo> moduloControladorCompartido;
    tModulosPlugInManager plugInManager;
    tNetwork network;
    multiswitch multiSwitch;
    bool masterRegistrado = false;
    // The master registered and the type's defaults written by this run.
    bool cabeceraLista = false;
    bool moduloRegistradoAusente = false;
    listaVersiones versiones;

    // The headend's TOT, SAP announcements and clock (cabecera_tot.cpp,
    // cabecera_sap.cpp, cabecera_hora.cpp).
    // True when the "TOT" version changed since it was last taken into account.
    bool checkCambioVersionTOT();
    // estadoTOT of every TempRedesCabecera row: 0 generated, 1 offsets
    // script launched.
    void actualizaEstadoTOT(uint16_t estado);
    // The SAP settings and groups, taken only from exactly one SAPGlobal row;
    // false otherwise (the previous settings kept).
    bool leerConfiguracionSAP();
    // The offsets script while it may still run (-1: none started).
    pid_t scriptTOT = -1;
    // Whether the last settings read faulted.
    bool errorLecturaSAP = false;
    bool modoSAP = true;
    SAPCfg::SAPCfgFile sapCfg;
    std::map<uint16_t, std::string> gruposSAP;
    Instante siguienteConfiguracionHora = ahora();
    std::weak_ptr<tModulo> moduloFuenteHora;
    // The wizard pass (cabecera_wizard.cpp): the reader and the log document
    // of the pass under way, both null between passes.
    struct LiberarJsonC {
        void operator()(json_object* objeto) const;
    };
    std::unique_ptr<zvk_json> jsonWizard;
    std::unique_ptr<json_object, LiberarJsonC> logWizard;
    // Adds a text or integer member to the log document (none without one).
    void anotarLogWizard(const char* clave, const char* valor);
    void anotarLogWizard(const char* clave, int valor);
    // Writes the log document to the wizard log file; 1, or 0 when the file
    // cannot be opened.
    int guardarLogWizard();
    // The headend values, language, networks and DiSEqC positions of the
    // wizard into the configuration database; 1, or 0 on a fault (the
    // table writers roll back).
    int guardarZonaHorariaWizard();
    int guardarIdiomaWizard();
    int guardarRedesWizard();
    int guardarDiSEqCWizard();
    // Points the module input's row of that tuner table at the EntradasGlobal
    // row; 1 (also without a row), 0 on a fault.
    int actualizarEntradaNimCOFDM(const std::string& mac, uint16_t numEntrada, uint16_t idEntrada);
    int actualizarEntradaNimQAM(const std::string& mac, uint16_t numEntrada, uint16_t idEntrada);
    int actualizarEntradaNim(const std::string& mac, uint16_t numEntrada, uint16_t idEntrada);
    int actualizarEntradaIptvOtt(const std::string& mac, uint16_t numEntrada, uint16_t idEntrada);

private:
    // The ModulosCabecera row of the module behind interfaz, identified or
    // not answering; true when it answered.
    bool filaModulo(const std::string& interfaz, vornaldb::tModulosCabecera& fila);
    // The ModulosCabecera row of a power unit, read from its device file.
    void filaUnidad(const std::string& dispositivo, bool fuente, vornaldb::tModulosCabecera& fila);
    int insertarFila(vornaldb::tModulosCabecera& fila, int linea);
    // The stages of the module search and their steps.
    bool registroEtapa1(std::vector<vornaldb::tRedesModulos*>& filas, const std::string& macControlador);
    bool registroEtapa2(std::vector<vornaldb::tRedesModulos*>& filas, const std::string& macControlador,
                        uint8_t& cambiosModulos);
    bool registroEtapa3(std::vector<vornaldb::tRedesModulos*>& filas, const std::string& fwControlador,
                        uint8_t& cambiosModulos);
    bool borrarRegistro(const std::string& mac, const std::string& host);
    bool compararRegistro(tModulo& modulo, const vornaldb::tModulosCabecera& detectado,
                          vornaldb::tRedesModulos& registro, std::string& host, int& slot, bool nuevo);
    bool probarRegistro(tModulo& modulo, const std::string& mac, int slot);
};

}  // namespace vornal

#endif
