// The headend object: its modules, the module models' factory, its network,
// the master's registration, factory resets and the per-module global rows.
#ifndef CONTROLADOR_CABECERA_H
#define CONTROLADOR_CABECERA_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <platform/zvk_json.h>
#include <zvkdb/Tables.h>

#include "listaVersiones.h"
#include "modulo.h"
#include "multiswitch.h"
#include "network.h"
#include "reloj.h"
#include "unidadesHID.h"

namespace vornal {

class tCabecera {
public:
    tCabecera();
    // A headend of that variant code: 0 the default headend, 1 the customer's.
    explicit tCabecera(uint16_t variante);
    tCabecera(const tCabecera&) = delete;
    tCabecera& operator=(const tCabecera&) = delete;
    virtual ~tCabecera() = default;

    virtual int getTipoCabecera() { return 1; }
    virtual int getModoEntradaMaster() { return 0; }
    virtual int getAtenuacionMaster() { return 0; }
    // Headend-specific default rows; this headend has none.
    virtual int crearDiSEqCPorDefecto() { return 1; }
    // Writes the headend's default network into an empty RedesCabecera and
    // fills fila with it; non-zero on success.
    virtual int crearRedPorDefecto(vornaldb::tRedesCabecera& fila);

    // The controller module's MAC, "" without one.
    std::string getMACModuloMaster() const;
    // The network NIT and SDT are to be made again.
    void setFlagGenerarNITySDT();
    // The SAP group's name; the default (empty) name for id 0 or an id
    // without a group.
    std::string getNombreGrupoSAP(int idSAPGroupGlobal);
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
    uint16_t getTSIDSalidaLibre(const std::string& macModulo, uint16_t idSalida, uint16_t candidato);
    // True when that module's RF output on that channel (frequency and width
    // in kHz) clashes with an RF output of any module.
    bool checkFrecuenciaSalidaRF(const std::string& macModulo, uint16_t numSalida, uint32_t frecuencia,
                                 uint16_t ancho);
    // True when the firmware text, up to its first "+", has three dotted parts.
    static bool esVersionSemantica(const std::string& version);

    // Master registration, factory resets and per-module global rows.
    bool checkRegistroMaster();
    int registrarBaseMaster(const std::string& mac);
    int registrarModuloMaster(const vornaldb::tModulosCabecera& fila);
    void resetFactoryModulos();
    int deleteOLDModuleData();
    int borrarDatosGlobales(const std::string& condicion, bool todas);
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
    // Steps that do nothing yet: output signalling of the headend, time,
    // reports and the wizard's log.
    void actualizaListaNITEntradas() {}
    void generarTOTCabecera() {}
    void generarSAPCabecera() {}
    void configurarHora() {}
    bool checkConexionPHS() { return false; }
    bool checkIdentificacionMaster() { return false; }
    void phsPutHealth() {}
    bool phsConfigurationChanged() { return false; }
    void syncChangeTimestamp() {}
    void setPaisCabecera() {}
    // One wizard pass over the wizard file; true when it was applied.
    bool pasadaWizard();
    // The web status file (cabecera_web.cpp); true when it was written.
    bool generaJSONWeb();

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

    std::map<std::string, std::shared_ptr<tModulo>> modulos;
    tModulo* moduloControlador = nullptr;
    std::shared_ptr<tModulo> moduloControladorCompartido;
    tModulosPlugInManager plugInManager;
    tNetwork network;
    multiswitch multiSwitch;
    bool masterRegistrado = false;
    bool moduloRegistradoAusente = false;
    listaVersiones versiones;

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
