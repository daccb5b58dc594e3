// In-memory IP output of a module: its stream from IPOutGlobal.
#ifndef CONTROLADOR_SALIDAMEMIPOUT_H
#define CONTROLADOR_SALIDAMEMIPOUT_H

#include <string>

#include "salidaMem.h"

namespace vornal {

class tSalidaMemIPout : public tSalidaMem {
public:
    tSalidaMemIPout();
    ~tSalidaMemIPout() override;

    // Raises flagGenerarSDT when TSID or ONID changed; never flagGenerarNIT.
    unsigned cargarSalida(const vornaldb::tSalidasLogicasGlobal& fila) override;
    // "udp" for Protocol 0, "rtp" for 1, empty otherwise.
    std::string getProtocolo() override;
    uint16_t getIdSAPGroupGlobal() override;
    uint16_t getProtocol() override;
    uint16_t getQoS() override;
    uint32_t getBitRate() override;
    std::string getIPAddressDest() override;
    uint16_t getIPPortDest() override;
    uint16_t getActivo() override;

    uint16_t fk_idSAPGroupGlobal = 0;
    uint16_t Protocol = 0;  // 0 UDP, 1 RTP
    uint16_t QoS = 0;
    uint32_t BitRate = 0;
    std::string IP_address_dest;  // "NULL" for a NULL column
    uint16_t IP_port_dest = 0;
    uint16_t ActivoIP = 0;  // Activo of the IPOutGlobal row

private:
    void asignarDatos(const vornaldb::tSalidasLogicasGlobal& fila, const vornaldb::tIPOutGlobal& ip);
};

}  // namespace vornal

#endif
