// The headend's network: its parameters, the NIT and network SDT state, and
// the flags that ask for their regeneration.
#ifndef CONTROLADOR_NETWORK_H
#define CONTROLADOR_NETWORK_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "reloj.h"

namespace vornal {

class tCabecera;

class tNetwork {
public:
    tNetwork();
    tNetwork(const tNetwork&) = delete;
    tNetwork& operator=(const tNetwork&) = delete;
    virtual ~tNetwork() = default;

    // Writes the state members into the headend's TempRedesCabecera row,
    // creating it on first use.
    void actualizarTempRedesCabecera();

    uint16_t NID = 0;
    uint16_t LCN_Offset = 0;
    tCabecera* cabecera = nullptr;  // the owning headend, not owned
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
