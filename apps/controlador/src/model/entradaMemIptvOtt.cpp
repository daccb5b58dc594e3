// In-memory IPTV/OTT input: load from IptvOttGlobal and change test.
#include "entradaMemIptvOtt.h"

#include "filas.h"

namespace vornal {

tEntradaMemIptvOtt::tEntradaMemIptvOtt() {
    logMascara(MASCARA_INFO, LOG_DEBUG, "Creamos entrada IpTvOtt en memoria");
}

tEntradaMemIptvOtt::~tEntradaMemIptvOtt() = default;

int tEntradaMemIptvOtt::cargarEntrada(int id) {
    // Uses the same shared load as the other kinds, with IptvOttGlobal as the input's own table;
    // any failure returns 0 before asignarDatos runs.
    return cargarDesdeBD<vornaldb::tIptvOttGlobal>(
        *this, id, __FILE__, "Imposible cargar en memoria la entrada IPTVOTT idEntradaGlobal %i");
}

void tEntradaMemIptvOtt::asignarDatos(const vornaldb::tEntradasGlobal& global,
                                      const vornaldb::tIptvOttGlobal& iptv) {
    // The text columns go through textoColumna on both sides. A NULL address or URL therefore
    // compares as the text "NULL", and reloading a row that is unchanged does not raise flagSDT.
    bool cambio = Protocol != enteroColumna(iptv.Protocol) ||
                  tipoEntrada != enteroColumna(global.tipoEntrada) ||
                  IpAddress != textoColumna(iptv.IpAddress) || IpPort != enteroColumna(iptv.IpPort) ||
                  Url != textoColumna(iptv.Url) || cambiaTSIDONID(global);
    if (cambio) flagSDT = true;

    // The identity columns are copied, but a change in them alone does not raise flagSDT.
    asignarDatosEntradasGlobal(global);
    idIptvOttGlobal = static_cast<uint16_t>(enteroColumna(iptv.idIptvOttGlobal));
    idIptvOtt = static_cast<uint16_t>(enteroColumna(iptv.fk_idIptvOtt));
    Protocol = static_cast<uint16_t>(enteroColumna(iptv.Protocol));
    IpAddress = textoColumna(iptv.IpAddress);
    IpPort = static_cast<uint16_t>(enteroColumna(iptv.IpPort));
    Url = textoColumna(iptv.Url);
}

}  // namespace vornal
