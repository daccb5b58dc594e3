// In-memory IPTV/OTT input: the stream address of its IptvOttGlobal row.
#ifndef CONTROLADOR_ENTRADAMEMIPTVOTT_H
#define CONTROLADOR_ENTRADAMEMIPTVOTT_H

#include "entradaMem.h"

namespace vornal {

class tEntradaMemIptvOtt : public tEntradaMem {
public:
    tEntradaMemIptvOtt();
    ~tEntradaMemIptvOtt() override;

    int cargarEntrada(int id) override;
    uint16_t getIdIptvOttGlobal() override { return idIptvOttGlobal; }
    uint16_t getIdIptvOtt() override { return idIptvOtt; }
    uint16_t getProtocol() override { return Protocol; }
    std::string getIpAddress() override { return IpAddress; }
    uint16_t getIpPort() override { return IpPort; }
    std::string getUrl() override { return Url; }
    // Copies both rows; raises flagSDT when the address, the protocol or the
    // stream identity moved.
    virtual void asignarDatos(const vornaldb::tEntradasGlobal& global,
                              const vornaldb::tIptvOttGlobal& iptv);

    uint16_t idIptvOttGlobal = 0;
    uint16_t idIptvOtt = 0;
    uint16_t Protocol = 0;
    std::string IpAddress;
    uint16_t IpPort = 0;
    std::string Url;
};

}  // namespace vornal

#endif
