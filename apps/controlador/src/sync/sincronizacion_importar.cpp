// Taking over a module's data: its logical outputs with their RF and IP rows,
// its inputs with their tuner and stream rows, and its network interfaces,
// copied into the headend-wide tables where the controller lacks them.
#include <string>

#include <constants/platform.h>
#include <headendcommon/identity.h>
#include <zvkdb/Tables.h>

#include "model/globales.h"
#include "registry/modulo.h"
#include "registry/sincronizacionDatos.h"
#include "sync_filas.h"
#include "sync_paso.h"

namespace vornal {

using filas::copiar;
using filas::decimal;
using filas::Lista;
using filas::numero;
using filas::poner;

namespace {

// A module's child rows of one output or input: " WHERE <columna> LIKE 'n'".
std::string condicionHijas(const char* columna, long id) {
    // Builds the clause for a parent's child rows. For example, ("fk_idEntrada", 12) gives " WHERE
    // fk_idEntrada LIKE '12'".
    return std::string(" WHERE ") + columna + " LIKE '" + std::to_string(id) + "'";
}

// Fills the controller's RF row from the module's first RFEmit row. fk_idRFEmit keeps the module's
// own id and Estado is 1. fk_idSalidasLogicasGlobal stays unset here and is filled by
// actualizaSalidasGlobal once the parent output has been inserted.
void llenarRF(vornaldb::tRFEmitGlobal& g, const vornaldb::tRFEmit& m, const std::string& mac) {
    vornaldb::setText(g.MAC, mac.c_str());
    copiar(g.ModoSalidaRF, m.ModoSalidaRF);
    copiar(g.Frecuencia, m.Frecuencia);
    copiar(g.Symbol_Rate, m.Symbol_Rate);
    copiar(g.Ancho_Banda, m.Ancho_Banda);
    copiar(g.Modo_OFDM, m.Modo_OFDM);
    copiar(g.Intervalo_Guarda, m.Intervalo_Guarda);
    copiar(g.Constelacion, m.Constelacion);
    copiar(g.Code_Rate, m.Code_Rate);
    copiar(g.Espectro_Salida, m.Espectro_Salida);
    copiar(g.Modo_Salida_Modulacion, m.Modo_Salida_Modulacion);
    poner(g.fk_idRFEmit, numero(m.idRFEmit));
    poner(g.Estado, 1);
}

// Same for an IP output row, with no SAP group (0), Activo 0 and Estado 1. Its parent link is
// likewise set by the caller after the parent insert.
void llenarIP(vornaldb::tIPOutGlobal& g, const vornaldb::tIPOut& m, const std::string& mac) {
    vornaldb::setText(g.MAC, mac.c_str());
    poner(g.fk_idIPOut, numero(m.idIPOut));
    poner(g.fk_idSAPGroupGlobal, 0);
    copiar(g.Protocol, m.Protocol);
    copiar(g.QoS, m.QoS);
    copiar(g.BitRate, m.BitRate);
    copiar(g.IP_address_dest, m.IP_address_dest);
    copiar(g.IP_port_dest, m.IP_port_dest);
    poner(g.Activo, 0);
    poner(g.Estado, 1);
}

// One kind of tuner or stream row: the module's table, the global one, the
// global column that names the module row, and how a new global row is filled.
template <class M, class G>
struct TipoSintonizador {
    // Name of the global column that links to the module row, used in the WHERE of the lookup. It
    // must name the same column as columnaEnlace.
    const char* enlace;
    // Member of the module row that holds its own id.
    vornaldb::tSqlite2int M::*clave;
    // Member of the global row that receives that id on insert.
    vornaldb::tSqlite2int G::*columnaEnlace;
    // Copies only the kind's own fields. MAC, links, STANDBY and Estado are set by
    // importarSintonizador.
    void (*llenar)(G&, const M&);
};

// The module's LNB link is not carried over: fk_idLNBlistGlobal starts at 0, the value the LNB
// translation treats as no LNB.
void llenarNim(vornaldb::tNimGlobal& g, const vornaldb::tNim& m) {
    copiar(g.Frequency, m.Frequency);
    copiar(g.SymbolRate, m.SymbolRate);
    copiar(g.banda_FI, m.banda_FI);
    copiar(g.Polaridad, m.Polaridad);
    copiar(g.FrecOscilador, m.FrecOscilador);
    copiar(g.fe, m.fe);
    copiar(g.DiSEqC, m.DiSEqC);
    copiar(g.ModoPLS, m.ModoPLS);
    copiar(g.ScramblingID, m.ScramblingID);
    copiar(g.StreamID, m.StreamID);
    poner(g.fk_idLNBlistGlobal, 0);
}

// Only the tuning fields are copied. STANDBY, MAC and links are set by importarSintonizador.
void llenarCOFDM(vornaldb::tNimCOFDMGlobal& g, const vornaldb::tNimCOFDM& m) {
    copiar(g.Frequency, m.Frequency);
    copiar(g.Bandwidth, m.Bandwidth);
    copiar(g.Hierarchy, m.Hierarchy);
    copiar(g.PLP_ID, m.PLP_ID);
    copiar(g.trackingStatusEn, m.trackingStatusEn);
    copiar(g.TSID_Tracking, m.TSID_Tracking);
    copiar(g.ONID_Tracking, m.ONID_Tracking);
    copiar(g.AlimentacionPrevio, m.AlimentacionPrevio);
}

void llenarQAM(vornaldb::tNimQAMGlobal& g, const vornaldb::tNimQAM& m) {
    copiar(g.Frequency, m.Frequency);
    copiar(g.SymbolRate, m.SymbolRate);
    copiar(g.Constelacion, m.Constelacion);
}

void llenarIptv(vornaldb::tIptvOttGlobal& g, const vornaldb::tIptvOtt& m) {
    copiar(g.Protocol, m.Protocol);
    copiar(g.IpAddress, m.IpAddress);
    copiar(g.IpPort, m.IpPort);
    copiar(g.Url, m.Url);
}

// The four kinds, used by actualizaEntradasGlobal in the order satellite, terrestrial, cable,
// IPTV.
const TipoSintonizador<vornaldb::tNim, vornaldb::tNimGlobal> SATELITE{
    "fk_idNim", &vornaldb::tNim::idNim, &vornaldb::tNimGlobal::fk_idNim, llenarNim};
const TipoSintonizador<vornaldb::tNimCOFDM, vornaldb::tNimCOFDMGlobal> TERRESTRE{
    "fk_idNimCOFDM", &vornaldb::tNimCOFDM::idNimCOFDM, &vornaldb::tNimCOFDMGlobal::fk_idNimCOFDM, llenarCOFDM};
const TipoSintonizador<vornaldb::tNimQAM, vornaldb::tNimQAMGlobal> CABLE{
    "fk_idNimQAM", &vornaldb::tNimQAM::idNimQAM, &vornaldb::tNimQAMGlobal::fk_idNimQAM, llenarQAM};
const TipoSintonizador<vornaldb::tIptvOtt, vornaldb::tIptvOttGlobal> IPTV{
    "fk_idIptvOtt", &vornaldb::tIptvOtt::idIptvOtt, &vornaldb::tIptvOttGlobal::fk_idIptvOtt, llenarIptv};

// The rows of one kind that the module holds for one input; only the first
// one is imported.
template <class M>
bool leerHijas(XmlrpcClient* remoto, long idEntrada, Lista<M>& destino) {
    // Any previous list in destino is replaced by the select's result. Returns false when the
    // select returned nothing or left a fault on the module client.
    destino.v = M::select(remoto, condicionHijas("fk_idEntrada", idEntrada), "*");
    return destino.v != nullptr && !remoto->fault;
}

// The global row of the module's first row of that kind: inserted for the
// input, or its standby state written again and its link pointed at the
// input (whose global row may be new).  False on a fault (the fault stays on
// config).
template <class M, class G>
bool importarSintonizador(const TipoSintonizador<M, G>& tipo, const Lista<M>& modulo, const std::string& mac,
                          long idEntradaGlobal, const char* standby, vornaldb::CDB* config, int& actualizaciones,
                          int& inserciones) {
    // A module input with no rows of this kind leaves the controller unchanged and counts nothing.
    const M* fila = modulo.primera();
    if (fila == nullptr) return true;
    const long clave = numero(fila->*tipo.clave);
    // The global row is found by this module's MAC and the module row's id in the kind's link
    // column, for example MAC plus fk_idNim = 5.
    Lista<G> globales{G::select(
        config, "WHERE MAC = " + vornaldb::sqlQuote(mac) + " AND " + tipo.enlace + " = " + std::to_string(clave),
        "*")};
    if (globales.v == nullptr || config->fault) return false;
    // For a new global row, the kind's fields come from the module, the link points to the module
    // row, and the parent input, standby and Estado 0 are set. It counts as an insertion.
    if (globales.vacia()) {
        G nueva;
        vornaldb::setText(nueva.MAC, mac.c_str());
        tipo.llenar(nueva, *fila);
        poner(nueva.*tipo.columnaEnlace, clave);
        poner(nueva.fk_idEntradasGlobal, idEntradaGlobal);
        vornaldb::setText(nueva.STANDBY, standby);
        poner(nueva.Estado, 0);
        nueva.insert(config);
        if (config->fault) return false;
        ++inserciones;
    } else {
        // For an existing global row, only its parent link, STANDBY and Estado are rewritten, and
        // its tuning fields stay as the controller holds them. It counts as an update.
        G& existente = *globales.primera();
        poner(existente.fk_idEntradasGlobal, idEntradaGlobal);
        vornaldb::setText(existente.STANDBY, standby);
        poner(existente.Estado, 0);
        existente.update(config);
        if (config->fault) return false;
        ++actualizaciones;
    }
    return true;
}

}  // namespace

int sincronizacionDatos::actualizaSalidasGlobal() {
    // With no version keys there is no sincronizado check here, so the step runs on each call.
    PasoSincronizacion paso(*this, versionesConfDB, {});
    PasoSincronizacion::banner(
        "******* Salidas Logicas, RFEmit, IPOut--->>>   Salidas Logicas Global, RFEmit Global, IPOut Global  *******");
    // The module's outputs are read before empezar, so a failed read aborts with place 3 before
    // the transaction starts.
    XmlrpcClient* remoto = paso.modulo("ConfDB", 3, AQUI);
    if (remoto == nullptr) return PASO_ABORTA;
    Lista<vornaldb::tSalidasLogicas> salidas{vornaldb::tSalidasLogicas::selectAll(remoto)};
    if (salidas.v == nullptr || remoto->fault) return paso.abortar(remoto, 3, AQUI);

    if (!paso.empezar(false, true, AQUI)) return PASO_ABORTA;
    // Writes go straight to the controller database. Place 3 is used for its faults, and place 0
    // for failed module child reads.
    vornaldb::CDB* config = bdConfigGlobal.get();
    logMascara(MASCARA_INFO, LOG_DEBUG, "STARTING TSID output_TSID %i", modulo != nullptr ? modulo->getTipoCabecera() : 1);

    int inserciones = 0;
    for (const vornaldb::tSalidasLogicas* salida : *salidas.v) {
        const long id = numero(salida->idSalidasLogicas);
        vornaldb::tSalidasLogicasGlobal global;
        vornaldb::tRFEmitGlobal rf;
        vornaldb::tIPOutGlobal ip;
        bool hayRF = false;
        bool hayIP = false;

        // The module's TSID_Out is the starting point for a free TSID, asked of modulo with this
        // output's id. Without modulo, it is kept as is.
        const uint16_t inicio = static_cast<uint16_t>(numero(salida->TSID_Out));
        const uint16_t tsid =
            modulo != nullptr ? modulo->getTSIDSalidaLibre(mac, static_cast<uint16_t>(id), inicio) : inicio;
        // A search that kept failing answers an unchecked TSID: not stored.
        if (config->fault) return paso.abortar(config, 4, AQUI);
        vornaldb::setText(global.MAC, mac.c_str());
        poner(global.TSID_Out, tsid);
        // The ONID comes from modulo, or is 0 when there is none.
        poner(global.ONID_Out, modulo != nullptr ? modulo->getONIDSalida() : 0);
        copiar(global.tipoSalida, salida->tipoSalida);
        copiar(global.PAT_version, salida->PAT_version);
        copiar(global.CAT_version, salida->CAT_version);
        copiar(global.Activo, salida->Activo);
        poner(global.fk_idSalidasLogicas, id);
        poner(global.Estado, 0);

        // tipoSalida 1 reads RFEmit children, while 2 and 3 read IPOut children. Any other type
        // imports the output alone. Only the first child row is kept.
        const long tipo = numero(salida->tipoSalida);
        if (tipo == 1) {
            Lista<vornaldb::tRFEmit> filas{
                vornaldb::tRFEmit::select(remoto, condicionHijas("fk_idSalidasLogicas", id), "*")};
            if (filas.v == nullptr || remoto->fault) return paso.abortar(remoto, 0, AQUI);
            if (!filas.vacia()) {
                llenarRF(rf, *filas.primera(), mac);
                hayRF = true;
            }
        } else if (tipo == 2 || tipo == 3) {
            Lista<vornaldb::tIPOut> filas{
                vornaldb::tIPOut::select(remoto, condicionHijas("fk_idSalidasLogicas", id), "*")};
            if (filas.v == nullptr || remoto->fault) return paso.abortar(remoto, 0, AQUI);
            if (!filas.vacia()) {
                llenarIP(ip, *filas.primera(), mac);
                hayIP = true;
                // With an IP child, Activo is 0 only for type 2 whose module Activo is not 100.
                // Type 2 with Activo 1 gives 0, type 2 with Activo 100 gives 100, and type 3
                // always gives 100.
                poner(global.Activo, tipo == 2 && numero(salida->Activo) != 100 ? 0 : 100);
            }
        }

        // Outputs the controller already has for this MAC and module id are left untouched and not
        // counted. The free TSID search and the child reads above still ran for them.
        Lista<vornaldb::tSalidasLogicasGlobal> existentes{vornaldb::tSalidasLogicasGlobal::select(
            config, "WHERE MAC = " + vornaldb::sqlQuote(mac) + " AND fk_idSalidasLogicas = " + std::to_string(id),
            "*")};
        if (existentes.v == nullptr || config->fault) return paso.abortar(config, 3, AQUI);
        if (!existentes.vacia()) continue;

        // insert returns the new global id, which becomes the parent link of the RF or IP row
        // inserted after it.
        const int idGlobal = global.insert(config);
        if (config->fault) return paso.abortar(config, 3, AQUI);
        if (hayRF) {
            poner(rf.fk_idSalidasLogicasGlobal, idGlobal);
            rf.insert(config);
            if (config->fault) return paso.abortar(config, 3, AQUI);
        }
        if (hayIP) {
            poner(ip.fk_idSalidasLogicasGlobal, idGlobal);
            ip.insert(config);
            if (config->fault) return paso.abortar(config, 3, AQUI);
        }
        // Counts outputs, not their child rows.
        ++inserciones;
    }

    // Unlike the steps that copy to the module's ConfDB, no paso.marcar() follows this commit.
    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    PasoSincronizacion::cierre(
        "------- Salidas logicas, RFEMIT y IPOut  --->>>   Salidas Logicas  Global, RFEMIT global y IPOut Global -------, "
        "actualizaciones : %d, inserciones : %d, borrados : %d",
        0, inserciones, 0);
    return PASO_CAMBIO;
}

int sincronizacionDatos::actualizaEntradasGlobal(bool iptvPermitida) {
    PasoSincronizacion paso(*this, versionesConfDB, {});
    PasoSincronizacion::banner(
        "******* Entradas, NIM, NIMCOFDM, NIMQAM, IPTVOTT --->>> Entradas  Global, NIM global, NIMOFDM Global NIMQAM "
        "Global IPTVOTT global *******");
    XmlrpcClient* remoto = paso.modulo("ConfDB", 3, AQUI);
    if (remoto == nullptr) return PASO_ABORTA;
    Lista<vornaldb::tConfigModulo> configuracion{vornaldb::tConfigModulo::selectAll(remoto)};
    if (configuracion.v == nullptr || remoto->fault) return paso.abortar(remoto, 3, AQUI);
    // A module with no ConfigModulo row aborts without a logged fault, since its first row
    // supplies ConfigModoEntrada below.
    if (configuracion.vacia()) return PASO_ABORTA;
    Lista<vornaldb::tEntradas> entradas{vornaldb::tEntradas::selectAll(remoto)};
    if (entradas.v == nullptr || remoto->fault) return paso.abortar(remoto, 3, AQUI);

    if (!paso.empezar(false, true, AQUI)) return PASO_ABORTA;
    vornaldb::CDB* config = bdConfigGlobal.get();
    const std::string macSQL = vornaldb::sqlQuote(mac);

    // ConfigModoEntrada from the module's first ConfigModulo row is written to the controller's
    // RedesModulos row matched by MAC LIKE.
    vornaldb::tRedesModulos registro;
    copiar(registro.ConfigModoEntrada, configuracion.primera()->ConfigModoEntrada);
    registro.updateWhere(config, "WHERE MAC LIKE " + macSQL);
    if (paso.fallo(config, 3, AQUI)) return PASO_ABORTA;

    int actualizaciones = 0;
    int inserciones = 0;
    for (const vornaldb::tEntradas* entrada : *entradas.v) {
        const long id = numero(entrada->idEntrada);
        // Each list starts null and is filled by leerHijas. The IptvOtt list is read only when
        // iptvPermitida is set.
        Lista<vornaldb::tNim> nim{nullptr};
        Lista<vornaldb::tNimCOFDM> cofdm{nullptr};
        Lista<vornaldb::tNimQAM> qam{nullptr};
        Lista<vornaldb::tIptvOtt> iptv{nullptr};
        if (!leerHijas(remoto, id, nim) || !leerHijas(remoto, id, cofdm) || !leerHijas(remoto, id, qam) ||
            (iptvPermitida && !leerHijas(remoto, id, iptv)))
            return paso.abortar(remoto, 0, AQUI);

        // The input is matched by this module's MAC and the module's input id.
        Lista<vornaldb::tEntradasGlobal> globales{vornaldb::tEntradasGlobal::select(
            config, "WHERE MAC = " + macSQL + " AND fk_idEntrada = " + std::to_string(id), "*")};
        if (globales.v == nullptr || config->fault) return paso.abortar(config, 3, AQUI);
        long idGlobal;
        long activo;
        // A new global input copies the module's fields, takes its Activo from the module and has
        // ResumenNIT set to null.
        if (globales.vacia()) {
            vornaldb::tEntradasGlobal nueva;
            vornaldb::setText(nueva.MAC, mac.c_str());
            copiar(nueva.tipoEntrada, entrada->tipoEntrada);
            copiar(nueva.TSID, entrada->TSID);
            copiar(nueva.ONID, entrada->ONID);
            copiar(nueva.Activo, entrada->Activo);
            copiar(nueva.DescifrarSITASK, entrada->DescifrarSITASK);
            copiar(nueva.ClaveDescifrarSITASK, entrada->ClaveDescifrarSITASK);
            vornaldb::setText(nueva.ResumenNIT, nullptr);
            poner(nueva.fk_idEntrada, id);
            poner(nueva.Estado, 0);
            idGlobal = nueva.insert(config);
            if (config->fault) return paso.abortar(config, 3, AQUI);
            activo = numero(entrada->Activo);
            ++inserciones;
        } else {
            // An existing global input keeps its id. Its Activo, taken from the controller rather
            // than the module, decides the tuners' standby.
            idGlobal = numero(globales.primera()->idEntradasGlobal);
            activo = numero(globales.primera()->Activo);
        }
        // Active inputs run their tuners: activo 1 gives STANDBY "0" and anything else gives "1".
        // The value is cut to 16 bits first, so 65537 also counts as 1.
        const char* standby = static_cast<uint16_t>(activo) == 1 ? "0" : "1";

        // The four kinds are imported in a fixed order, and the first one that fails stops the
        // rest. The abort is logged against config, where importarSintonizador leaves the fault.
        if (!importarSintonizador(SATELITE, nim, mac, idGlobal, standby, config, actualizaciones, inserciones) ||
            !importarSintonizador(TERRESTRE, cofdm, mac, idGlobal, standby, config, actualizaciones, inserciones) ||
            !importarSintonizador(CABLE, qam, mac, idGlobal, standby, config, actualizaciones, inserciones) ||
            !importarSintonizador(IPTV, iptv, mac, idGlobal, standby, config, actualizaciones, inserciones))
            return paso.abortar(config, 3, AQUI);
    }

    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    PasoSincronizacion::cierre(
        "------- Entradas, NIM, NIMCOFDM, NIMQAM IptvOTT --->>>   Entradas Global, NIM Global, NIMCOFDM, Global NIMQAM "
        "Global IptvOtt global-------, actualizaciones : %d, inserciones : %d, borrados : %d",
        actualizaciones, inserciones, 0);
    return PASO_CAMBIO;
}

int sincronizacionDatos::actualizaNetworkConfigurationGlobal() {
    PasoSincronizacion paso(*this, versionesConfDB, {});
    PasoSincronizacion::banner("******* networkConfiguration --->>> networkConfigurationGlobal *******");
    XmlrpcClient* remoto = paso.modulo("ConfDB", 3, AQUI);
    if (remoto == nullptr) return PASO_ABORTA;
    // Only interfaces the controller lacks for this MAC are taken over, matched by interface name.
    Lista<vornaldb::tNetworkConfiguration> interfaces{vornaldb::tNetworkConfiguration::select(remoto, "", "*")};
    if (interfaces.v == nullptr || remoto->fault) return paso.abortar(remoto, 3, AQUI);

    if (!paso.empezar(false, true, AQUI)) return PASO_ABORTA;
    vornaldb::CDB* config = bdConfigGlobal.get();
    // All global rows are read once and matched in memory, comparing MAC and interface name as
    // strings.
    Lista<vornaldb::tNetworkConfigurationGlobal> globales{vornaldb::tNetworkConfigurationGlobal::select(config, "", "*")};
    if (globales.v == nullptr || config->fault) return paso.abortar(config, 3, AQUI);

    int inserciones = 0;
    for (const vornaldb::tNetworkConfiguration* interfaz : *interfaces.v) {
        const std::string nombre = interfaz->Interfaz.toString();
        bool conocida = false;
        for (const vornaldb::tNetworkConfigurationGlobal* g : *globales.v)
            if (g->MAC.toString() == mac && g->Interfaz.toString() == nombre) {
                conocida = true;
                break;
            }
        if (conocida) continue;

        // A new interface starts on DHCP with empty netmask, gateway and DNS, and Estado 0.
        vornaldb::tNetworkConfigurationGlobal nueva;
        vornaldb::setText(nueva.MAC, mac.c_str());
        copiar(nueva.Interfaz, interfaz->Interfaz);
        copiar(nueva.SIMNumber, interfaz->SIMNumber);
        poner(nueva.UseDHCPIP, 1);
        vornaldb::setText(nueva.Netmask, "");
        vornaldb::setText(nueva.Gateway, "");
        vornaldb::setText(nueva.PrimaryDNS, "");
        vornaldb::setText(nueva.SecondaryDNS, "");
        poner(nueva.Estado, 0);
        // The IF_ETH0_CPU interface becomes the default one. Its ConfigureNET follows whether the
        // module supports IPTV/OTT inputs, or is 1 without modulo.
        if (nombre == IF_ETH0_CPU) {
            poner(nueva.DefaultInterfaz, 1);
            poner(nueva.ConfigureNET, modulo != nullptr ? modulo->soportaEntradasIptvOtt() : 1);
            vornaldb::setText(nueva.IP, "");
        } else if (nombre == IF_ETH1) {
            // The IF_ETH1 interface is configured only on a local module.
            poner(nueva.DefaultInterfaz, 0);
            poner(nueva.ConfigureNET, modulo != nullptr && modulo->esModuloLocal() ? 1 : 0);
            vornaldb::setText(nueva.IP, "");
        } else {
            // Any other interface gets a fixed address whose last octet is the slot behind
            // modulo's interfaz plus 200, so slot 3 gives 203. With no slot (-1) it gives 199, and
            // that case is logged as a warning.
            const std::string via = modulo != nullptr ? modulo->interfaz : "";
            const int slot = getSlotNumber(via);
            if (slot < 0)
                logMascara(MASCARA_INFO, LOG_WARNING,
                           "networkConfiguration: interface %s of module %s: no slot behind \"%s\", address 192.168.1.199",
                           nombre.c_str(), mac.c_str(), via.c_str());
            poner(nueva.DefaultInterfaz, 0);
            poner(nueva.ConfigureNET, 0);
            vornaldb::setText(nueva.IP, ("192.168.1." + std::to_string(slot + 200)).c_str());
        }
        // Each new interface is inserted at once, and a fault aborts the step with place 3.
        nueva.insert(config);
        if (config->fault) return paso.abortar(config, 3, AQUI);
        ++inserciones;
    }

    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    PasoSincronizacion::cierre("------- networkConfiguration --->>>   networkConfigurationGlobal-------, inserciones : %d",
                               inserciones);
    return PASO_CAMBIO;
}

}  // namespace vornal
