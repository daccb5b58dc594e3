// In-memory IP output: load from IPOutGlobal and its getters.
#include "salidaMemIPout.h"

#include "filas.h"

namespace vornal {

tSalidaMemIPout::tSalidaMemIPout() { logMascara(MASCARA_INFO, LOG_DEBUG, "Creamos salida IPOUT en memoria"); }

tSalidaMemIPout::~tSalidaMemIPout() = default;

// Only the first IPOutGlobal row of the logical output is used. The lambda captures fila by
// reference so asignarDatos gets both rows, and the SDT on record is reloaded after a successful
// load.
unsigned tSalidaMemIPout::cargarSalida(const vornaldb::tSalidasLogicasGlobal& fila) {
    return cargarConFila<vornaldb::tIPOutGlobal>(
        fila, __FILE__, "Imposible cargar en memoria el IPOUTGLOBAL con idSLG %i",
        [&](const vornaldb::tIPOutGlobal& ip) { asignarDatos(fila, ip); });
}

// The logical row goes first, so asignarSalidaLogica compares the old TSID and ONID before the IP
// values are taken.
void tSalidaMemIPout::asignarDatos(const vornaldb::tSalidasLogicasGlobal& fila, const vornaldb::tIPOutGlobal& ip) {
    asignarSalidaLogica(fila);
    fk_idSAPGroupGlobal = static_cast<uint16_t>(enteroColumna(ip.fk_idSAPGroupGlobal));
    Protocol = static_cast<uint16_t>(enteroColumna(ip.Protocol));
    QoS = static_cast<uint16_t>(enteroColumna(ip.QoS));
    // BitRate keeps all 32 bits, unlike the 16-bit columns around it.
    BitRate = static_cast<uint32_t>(enteroColumna(ip.BitRate));
    IP_address_dest = textoColumna(ip.IP_address_dest);
    IP_port_dest = static_cast<uint16_t>(enteroColumna(ip.IP_port_dest));
    ActivoIP = static_cast<uint16_t>(enteroColumna(ip.Activo));
}

std::string tSalidaMemIPout::getProtocolo() {
    if (Protocol == 0) return "udp";
    if (Protocol == 1) return "rtp";
    return std::string();
}

uint16_t tSalidaMemIPout::getIdSAPGroupGlobal() { return fk_idSAPGroupGlobal; }
uint16_t tSalidaMemIPout::getProtocol() { return Protocol; }
uint16_t tSalidaMemIPout::getQoS() { return QoS; }
uint32_t tSalidaMemIPout::getBitRate() { return BitRate; }
std::string tSalidaMemIPout::getIPAddressDest() { return IP_address_dest; }
uint16_t tSalidaMemIPout::getIPPortDest() { return IP_port_dest; }
// This is Activo of the IPOutGlobal row, not the logical row's activo.
uint16_t tSalidaMemIPout::getActivo() { return ActivoIP; }

}  // namespace vornal
