// The headend object: its modules, the module models' factory, its network,
// the master's registration, factory resets and the per-module global rows.
#ifndef CONTROLADOR_CABECERA_H
#define CONTROLADOR_CABECERA_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <zvkdb/Tables.h>

#include "listaVersiones.h"
#include "modulo.h"
#include "multiswitch.h"
#include "network.h"
#include "unidadesHID.h"

namespace vornal {

class tCabecera {
public:
    tCabecera();
    tCabecera(const tCabecera&) = delete;
    tCabecera& operator=(const tCabecera&) = delete;
    virtual ~tCabecera() = default;

    virtual int getTipoCabecera() { return 1; }
    virtual int getModoEntradaMaster() { return 0; }
    virtual int getAtenuacionMaster() { return 0; }
    // Headend-specific default rows; this headend has none.
    virtual int crearDiSEqCPorDefecto() { return 1; }

    // The controller module's MAC, "" without one.
    std::string getMACModuloMaster() const;
    // The network NIT and SDT are to be made again.
    void setFlagGenerarNITySDT();
    // The SAP group's name; the default (empty) name for id 0 or an id
    // without a group.
    std::string getNombreGrupoSAP(int idSAPGroupGlobal);
    // valor of the configuracionWebGlobal rows of that name; 1, or 0 on a fault.
    int setValorConfiguracionWeb(const std::string& nombre, int valor);
    // A free TSID for an output of a module: for now its first candidate.
    uint16_t getTSIDSalidaLibre(const std::string&, uint16_t, uint16_t candidato) { return candidato; }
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

    std::map<std::string, std::shared_ptr<tModulo>> modulos;
    tModulo* moduloControlador = nullptr;
    std::shared_ptr<tModulo> moduloControladorCompartido;
    tModulosPlugInManager plugInManager;
    tNetwork network;
    multiswitch multiSwitch;
    bool masterRegistrado = false;
    bool moduloRegistradoAusente = false;
    listaVersiones versiones;

private:
    // The ModulosCabecera row of the module behind interfaz, identified or
    // not answering; true when it answered.
    bool filaModulo(const std::string& interfaz, vornaldb::tModulosCabecera& fila);
    // The ModulosCabecera row of a power unit, read from its device file.
    void filaUnidad(const std::string& dispositivo, bool fuente, vornaldb::tModulosCabecera& fila);
    int insertarFila(vornaldb::tModulosCabecera& fila, int linea);
};

}  // namespace vornal

#endif
