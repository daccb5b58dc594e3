// The headend's network: its parameters, the generation and distribution of
// the network NIT and SDT, and their state for the web.
#ifndef CONTROLADOR_NETWORK_H
#define CONTROLADOR_NETWORK_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <zvkdb/Tables.h>

#include <platform/reloj.h>

namespace vornal {

class tCabeceraModulos;
class tNIT;

class tNetwork {
public:
    tNetwork();
    tNetwork(const tNetwork&) = delete;
    tNetwork& operator=(const tNetwork&) = delete;
    virtual ~tNetwork() = default;

    // Takes the RedesCabecera row; a changed NIT parameter raises
    // flagGenerarNIT.  Then writes the state row.
    void actualizarParametrosRed(const vornaldb::tRedesCabecera& fila);
    // The state members into the TempRedesCabecera row of idRed, made on
    // first use.
    void actualizarTempRedesCabecera();
    // Deletes the zipped copy of the SI tables.
    void borrarZIPTablasSI();

    // One NIT cycle of the signalling state.
    void generarNITs(const std::string& pais);
    // Need bits: 1 regenerate, 2 an input not yet stable, 4 a module missing,
    // in another slot or not communicating.
    uint16_t necesitaGenerarNIT();
    void limpiarFlagsNIT();
    // Builds, versions and adopts the network NIT; 1.
    int generaNIT(std::string pais);
    // The NIT of network nid as an input of some module receives it; the
    // number of bytes read.
    size_t leerNITPatronEntrada(std::vector<char>& nit, uint16_t nid);
    void anadirSalidasNIT(tNIT& nit);
    // Offers the adopted NIT to every module.
    void enviarNITModulos();

    // One SDT cycle of the signalling state.
    void generarSDTs(uint16_t modoScrambling);
    // mapaSDTRed from the modules' outputs, written to the network SDT file.
    void generarSDTRed();
    void enviarSDTModulos();

    uint16_t NID = 0;
    uint16_t LCN_Offset = 0;
    tCabeceraModulos* cabecera = nullptr;  // the owning headend, not owned
    uint16_t idRed = 0;
    std::string NombreRed;
    uint16_t NIT_Patron = 0;
    uint16_t ONID_Out = 0;
    uint16_t Tipo_NIT_Patron = 0;
    uint16_t Auto_Service_List = 0;
    uint16_t LCN_Mode = 0;
    uint16_t CellID = 0;
    uint16_t NIT_Version = 0;
    uint16_t NIT_Data_Source = 0;
    uint16_t EITpfschedule = 0;
    uint16_t Force_ServiceName = 0;
    uint16_t Fixed_PMT_PID = 0;
    uint8_t flagGenerarNIT = 1;
    uint8_t flagGenerarSDT = 1;
    std::map<uint16_t, std::vector<unsigned char>> mapaSDTRed;
    Instante inicioHisteresisSDT;
    Instante inicioHisteresisNIT;
    uint8_t storedflagGenerarNIT = 0;
    uint16_t estadoNIT = 0;
    uint16_t alarmaNIT = 0;
    uint16_t estadoSDT = 0;
    uint16_t alarmaSDT = 0;
    uint16_t estadoTOT = 0;
    uint16_t estadoBackplane = 1;
};

}  // namespace vornal

#endif
