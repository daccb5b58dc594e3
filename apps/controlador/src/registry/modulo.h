// The controller's proxy of one chassis module: its link to the module's
// slave agent, its registration, its inputs, outputs, services and CAMs, and
// the flags the signalling steps read.
#ifndef CONTROLADOR_MODULO_H
#define CONTROLADOR_MODULO_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <headendcommon/si_nit.h>
#include <headendcommon/si_sdt.h>
#include <zvkdb/Tables.h>
#include <zvknet/XmlrpcClient.h>

#include "cabeceraModulos.h"
#include "model/entradasMemVector.h"
#include "model/moduloMem.h"
#include "model/salidasMemVector.h"
#include "model/servicioMemVector.h"
#include "model/vCAMs.h"
#include "sincronizacionDatos.h"

namespace SAPCfg {
class SAPCfgFile;
}

namespace vornal {

class EnlaceSincronizacion;

// Port of the modules' slave agents.
const unsigned short PUERTO_ESCLAVO = 8087;

class tModulo : public tModuloMem {
public:
    tModulo(const tModulo&) = delete;
    tModulo& operator=(const tModulo&) = delete;
    virtual ~tModulo();

    // Capability slots; the models give the answers.
    virtual int restablecerServiciosSalida();
    virtual int capacidad3() { return 0; }
    virtual int capacidad4() { return 0; }
    virtual int soportaEntradasIptvOtt() { return 1; }
    virtual int getNumCAMs() { return 0; }
    virtual int getNumCanalesRF() { return 4; }
    virtual int getNumEntradasIptvOtt() = 0;
    virtual int capacidad9() = 0;
    virtual int capacidad10() = 0;
    virtual int tieneSalidasIP() = 0;
    virtual int capacidad12() { return 0; }
    virtual int capacidad13() { return 0; }

    // What the outputs and the service list read of their module.
    const std::string& macModulo() const override { return mac; }
    tEntradasMemVector& entradasModulo() override { return entradas; }
    tServiciosMemVector& serviciosModulo() override { return servicios; }
    SDTPatron& patronSDTModulo() override { return sdtPatron; }

    // Accessors and forwarders.
    bool esModuloLocal() const { return interfaz == "lo"; }
    int getTipoCabecera();
    uint16_t getONIDSalida();
    uint16_t getFixedPMTPID();
    uint16_t getTSIDSalidaLibre(const std::string& macModulo, uint16_t idSalida, uint16_t candidato);
    uint16_t getPMTPidLibre(uint16_t numSalida) { return servicios.getPMTPidLibre(numSalida); }
    void setEstadoBD(uint16_t valor) { estadoBD = valor; }
    bool compararRedesModulos(const vornaldb::tModulosCabecera& detectado, vornaldb::tRedesModulos& registrado) {
        return sincronizacion.compararRedesModulos(detectado, registrado);
    }

    // Registration and communication.
    void actualizarDatosModulo(const vornaldb::tRedesModulos& fila);
    int registrarModulo(uint16_t modo);
    int eliminarModulo(bool borrarDatos);
    void borrarModulo();
    int comprobarRegistro();
    void actualizarComunicacion(const std::string& versionControlador);
    void actualizarEstadoComunicacion(int estado);
    void comprobarVersionFW(const std::string& versionControlador);
    void reconectarCliente(bool nuevo);
    int resetFactory();
    int ejecutarScriptRemoto(const std::string& script);
    int reiniciarMorvand();
    int borrarFicheroEsclavo(const std::string& ruta);
    int getJSONWeb(int detalle, std::string& json);

    // Outputs, inputs and services as a whole.
    int resintonizarEntradas();
    uint32_t getBitRateActualSalida(uint16_t numSalida);
    void actualizarBitRateSalidas();
    void modificarBitRateSalida(uint16_t numSalida, bool sumar, uint32_t cantidad);
    uint16_t getNumEntradaPorTSIDONID(uint16_t tsid, uint16_t onid);
    uint16_t getNumSalidaServicio(uint16_t tsid, uint16_t onid, uint16_t osid);
    uint16_t getNumServiciosSeleccionadosEntrada(uint16_t numEntrada);
    tEntradaMem* getEntradaSinServicios();
    int getTSIDONIDSalida(uint16_t numSalida, uint16_t& tsid, uint16_t& onid);

    // NIT, SDT and TOT signalling (modulo_senalizacion.cpp).
    // Need bits: 1 the NIT must be made again, 2 an input that matters is
    // not locked or has been locked for less than 30 s.
    uint8_t necesitaGenerarNIT();
    void limpiarFlagsNIT();
    // Writes each active input's summary of that type into its ResumenNIT;
    // 1 done, 0 no communication or a fault.
    int actualizarResumenNITEntradas(int tipoResumen);
    // The current NIT of every input as a template of the builder.
    void fusionarNITEntradas(tNIT& nit);
    // The first input whose NIT summary lists that network id: its number
    // and that NIT's table id.  Both left untouched when there is none.
    void buscarEntradaConNIT(uint16_t networkId, uint16_t& numEntrada, uint16_t& idTabla);
    // The inputs' transport streams and the qualifying RF outputs with their
    // services into the builder.
    void anadirSalidasNIT(tNIT& nit);
    void enviarNIT(const std::vector<char>& datos);
    bool necesitaGenerarSDT();
    // Rebuilds the SDT of every qualifying output; non-zero when one adopted
    // a new SDT.
    uint8_t generarSDT(uint16_t modoScrambling);
    void limpiarFlagsSDT();
    // The SDT-other data of the qualifying RF outputs by TSID; a TSID
    // already in the map keeps its data.
    void anadirSDTOtherRed(std::map<uint16_t, std::vector<unsigned char>>& sdtOther);
    uint32_t getTamanoSDTRed();
    void enviarSDT(const std::map<uint16_t, std::vector<unsigned char>>& sdtOtherRed);
    void setFlagGenerarSDTSalida(uint16_t numSalida, uint16_t tipoSalida);
    void enviarTOT(const std::vector<char>& datos);
    // A table of an input read from the module; 1 read, 0 fault.
    int leerTablaSIEntrada(uint16_t numEntrada, uint16_t idTabla, std::vector<char>& datos, uint16_t ext1,
                           uint16_t ext2, uint16_t ext3);
    // Up to three attempts; 1 sent, 0 not.
    int enviarTablaSI(int tipoFichero, uint16_t numSalida, const std::vector<char>& datos);

    // SAP announcements (modulo_sap.cpp).
    std::string getNombreProgramaSAP(uint16_t tipoSalida, uint16_t numSalida);
    // Writes the module's SAP file with one program per qualifying IP
    // output; the number of programs written.
    uint16_t generarConfiguracionSAP(SAPCfg::SAPCfgFile& sap, bool forzar);
    void configurarServidorSAP(int modoSAP, int numProgramas);
    // The module's SAP file, relative to the working directory; empty when
    // the host is not a plain name.
    std::string getRutaSAP() const;

    // The memory copy of the module's global rows (modulo_carga.cpp).
    void cargarEntradas();
    int actualizarEntradaMem(uint16_t idEntradasGlobal, uint16_t tipoEntrada);
    // With comprobarFrecuencias the RF outputs are then moved off clashing
    // channels (checkSalidas).
    void cargarSalidas(bool comprobarFrecuencias);
    int actualizarSalidaMem(const vornaldb::tSalidasLogicasGlobal& fila);
    // Every RF output on air moved to a channel no other output of the headend uses,
    // written back to RFEmitGlobal; 1 done, 0 database fault.
    int checkSalidas();
    // True when the channel (frequency and width in kHz) of that module's
    // output clashes with one of this module's RF outputs.
    bool checkFrecuenciaSalidas(const std::string& macModulo, uint16_t numSalida, uint32_t frecuencia,
                                uint16_t ancho);
    void cargarServicios();
    void cargarCAMs();
    void cargarCAM(uint16_t numero);

    // The synchronisation pass (modulo_sync.cpp): 0 when the module does not
    // communicate, stopped answering, a step aborted or its status could not
    // be taken in; otherwise the status intake's result.  The four flags are
    // only ever raised.  The second form runs on the link given.
    int sincronizarEsclavoControlador(bool& cambioDiSEqC, bool& cambioLNB, bool& cambioScrambling,
                                      bool& cambioDatosRed);
    int sincronizarEsclavoControlador(EnlaceSincronizacion& enlace, bool& cambioDiSEqC, bool& cambioLNB,
                                      bool& cambioScrambling, bool& cambioDatosRed);

    // Live state the module reports, its time source and its FPGA image
    // (modulo_estado.cpp).
    int actualizarEstadoEntrada(int numEntrada, unsigned sync, unsigned modoNIM, unsigned horaValida);
    int actualizarTemperaturas(int pcb, int cpu, int fpga);
    void actualizarEstadosCam(uint16_t numero, uint16_t sync, uint16_t status, uint16_t bitrate,
                              uint16_t services, uint16_t streams);
    int setAlarms(std::set<std::string> nuevas);
    tEntradaMem* getEntradaHoraValida();
    // 1 the time-source input changed, 0 unchanged, -1 no usable input or an
    // error answer, -2 no answer from the module.
    int getHoraEntrada(uint64_t& hora);
    uint32_t getFPGASOCRequerido();
    bool esFPGASOCCompatible(uint32_t necesario, uint32_t actual);
    void checkModuleFPGASOC();
    // An FPGA image check at the end of the next pass, unless the module
    // refused the image question since it was last registered.
    void pedirCheckFPGASOC() {
        if (!FPGASOCRehusado) checkFPGASOC = true;
    }

    tCabeceraModulos* cabecera = nullptr;  // the owning headend, not owned
    SDTPatron sdtPatron;            // the inputs' SDTs while the module's SDTs are built
    std::set<std::string> alarmas;
    uint16_t modelo = 0;
    sincronizacionDatos sincronizacion;
    bool enOtroSlot = false;
    int32_t slot;
    uint16_t base;
    std::string mac;
    std::string host;
    std::string interfaz;
    std::unique_ptr<XmlrpcClient> cliente;  // null when it could not be initialised
    std::string labelName;
    std::string hostName;
    std::string numeroSerie;
    std::string hwVersion;
    std::string fwVersion;
    bool fwDistinta = false;
    uint16_t configModoEntrada = 0;
    uint16_t configModoSalida = 0;
    int32_t temperaturaPCB = 0;
    int32_t temperaturaCPU = 0;
    int32_t temperaturaFPGA = 0;
    bool alarmsChanged = false;
    tEntradasMemVector entradas;
    tSalidasMemVector salidasRF;
    tSalidasMemVector salidasIP;
    tServiciosMemVector servicios;
    vCAMs cams;
    uint16_t modoSincronizacion = 0;
    bool flagGenerarSDT = true;
    bool flagEnviarSDT = true;
    bool flagGenerarNIT = true;
    bool flagEnviarNIT = true;
    bool flagEnviarTOT = true;
    bool flagGenerarSAP = true;
    bool flagEnviarSAP = true;
    bool cargarServiciosPendiente = false;
    bool cargarSalidasPendiente = false;
    bool cargarEntradasPendiente = false;
    uint16_t estadoBD = 1;
    bool fwIncompatible = false;
    bool syncIptvPermitida = true;
    bool syncRedPermitida = true;
    int32_t estadoComunicacion = -1;
    bool nitSolicitada = false;
    bool checkFPGASOC = true;
    bool FPGASOCRehusado = false;  // the module refused get_FPGA_SOC since its registration
    uint32_t FPGASOCActual = 0;
    int32_t entradaHora = -1;
    uint16_t programasSAP = 0;  // programs in the SAP file last written

protected:
    // Only the models build modules.
    tModulo(uint16_t base, const std::string& mac, const std::string& host, const std::string& interfaz);
    // A model's constructor: its line, its code and the synchronisation
    // versions.
    void iniciarModelo(uint16_t codigo, const char* nombreClase);

private:
    void crearCliente();
    // False, with the remote fault line, when the last call on cliente
    // failed or there is no client.
    bool llamadaCorrecta(int linea);
};

// The module models: each fixes its model code and its capability answers.
class tXTQ210 : public tModulo {
public:
    tXTQ210(uint16_t base, std::string mac, std::string host, std::string interfaz);
    ~tXTQ210() override = default;
    int capacidad3() override { return 1; }
    int capacidad4() override { return 1; }
    int soportaEntradasIptvOtt() override { return 0; }
    int getNumCAMs() override { return 0; }
    int getNumEntradasIptvOtt() override { return 0; }
    int capacidad9() override { return 0; }
    int capacidad10() override { return 1; }
    int tieneSalidasIP() override { return 0; }
};

class tXTQ230 : public tModulo {
public:
    tXTQ230(uint16_t base, std::string mac, std::string host, std::string interfaz);
    ~tXTQ230() override = default;
    int capacidad3() override { return 1; }
    int capacidad4() override { return 1; }
    int getNumCAMs() override { return 2; }
    int getNumEntradasIptvOtt() override { return 4; }
    int capacidad9() override { return 0; }
    int capacidad10() override { return 1; }
    int tieneSalidasIP() override { return 1; }
};

class tXTQ330 : public tModulo {
public:
    tXTQ330(uint16_t base, std::string mac, std::string host, std::string interfaz);
    ~tXTQ330() override = default;
    int capacidad3() override { return 1; }
    int capacidad4() override { return 1; }
    int getNumCAMs() override { return 2; }
    int getNumCanalesRF() override { return 6; }
    int getNumEntradasIptvOtt() override { return 8; }
    int capacidad9() override { return 0; }
    int capacidad10() override { return 1; }
    int tieneSalidasIP() override { return 1; }
};

class tXTQ310 : public tModulo {
public:
    tXTQ310(uint16_t base, std::string mac, std::string host, std::string interfaz);
    ~tXTQ310() override = default;
    int capacidad3() override { return 1; }
    int capacidad4() override { return 1; }
    int getNumCAMs() override { return 0; }
    int getNumCanalesRF() override { return 6; }
    int getNumEntradasIptvOtt() override { return 0; }
    int capacidad9() override { return 0; }
    int capacidad10() override { return 1; }
    int tieneSalidasIP() override { return 1; }
};

class tWQY230 : public tModulo {
public:
    tWQY230(uint16_t base, std::string mac, std::string host, std::string interfaz);
    ~tWQY230() override = default;
    int capacidad3() override { return 1; }
    int capacidad4() override { return 1; }
    int getNumCAMs() override { return 2; }
    int getNumEntradasIptvOtt() override { return 4; }
    int capacidad9() override { return 0; }
    int capacidad10() override { return 1; }
    int tieneSalidasIP() override { return 1; }
};

// Factory of one model's modules.
class tModuloPlugIn {
public:
    tModuloPlugIn(uint16_t codigo_, std::string nombre_) : codigo(codigo_), nombre(std::move(nombre_)) {}
    virtual ~tModuloPlugIn() = default;
    virtual std::shared_ptr<tModulo> create(uint16_t base, std::string mac, std::string host, std::string interfaz) = 0;

    uint16_t codigo;
    std::string nombre;
};

class tModuloPlugInXTQ210 : public tModuloPlugIn {
public:
    tModuloPlugInXTQ210() : tModuloPlugIn(1, "XTQ-210") {}
    std::shared_ptr<tModulo> create(uint16_t base, std::string mac, std::string host, std::string interfaz) override {
        return std::make_shared<tXTQ210>(base, std::move(mac), std::move(host), std::move(interfaz));
    }
};

class tModuloPlugInXTQ230 : public tModuloPlugIn {
public:
    tModuloPlugInXTQ230() : tModuloPlugIn(3, "XTQ-230") {}
    std::shared_ptr<tModulo> create(uint16_t base, std::string mac, std::string host, std::string interfaz) override {
        return std::make_shared<tXTQ230>(base, std::move(mac), std::move(host), std::move(interfaz));
    }
};

class tModuloPlugInXTQ330 : public tModuloPlugIn {
public:
    tModuloPlugInXTQ330() : tModuloPlugIn(4, "XTQ-330") {}
    std::shared_ptr<tModulo> create(uint16_t base, std::string mac, std::string host, std::string interfaz) override {
        return std::make_shared<tXTQ330>(base, std::move(mac), std::move(host), std::move(interfaz));
    }
};

class tModuloPlugInXTQ310 : public tModuloPlugIn {
public:
    tModuloPlugInXTQ310() : tModuloPlugIn(9, "XTQ-310") {}
    std::shared_ptr<tModulo> create(uint16_t base, std::string mac, std::string host, std::string interfaz) override {
        return std::make_shared<tXTQ310>(base, std::move(mac), std::move(host), std::move(interfaz));
    }
};

class tModuloPlugInWQY230 : public tModuloPlugIn {
public:
    tModuloPlugInWQY230() : tModuloPlugIn(7, "WQY-230") {}
    std::shared_ptr<tModulo> create(uint16_t base, std::string mac, std::string host, std::string interfaz) override {
        return std::make_shared<tWQY230>(base, std::move(mac), std::move(host), std::move(interfaz));
    }
};

// The plug-ins by model code.
class tModulosPlugInManager {
public:
    tModulosPlugInManager() = default;
    virtual ~tModulosPlugInManager() = default;
    // One plug-in per model; a code already present keeps its plug-in.
    int registrarPlugIns();

    std::map<uint16_t, std::shared_ptr<tModuloPlugIn>> plugIns;
};

}  // namespace vornal

#endif
