// A module's outputs from the controller to its ConfDB: logical outputs, RF
// modulation and IP streaming settings, with the SDT, SAP and FPGA image
// follow-ups of the module.
#include <cstdint>
#include <string>

#include <zvkdb/Tables.h>

#include "model/globales.h"
#include "registry/modulo.h"
#include "registry/sincronizacionDatos.h"
#include "sync_filas.h"
#include "sync_paso.h"

namespace vornal {

// Pushes this module's rows from the controller's global logical-output, RF emit and IP out tables
// into the module's ConfDB. It returns PASO_NADA when the step reports all three versions in step,
// PASO_ABORTA on any failed read, write or commit, and PASO_CAMBIO once the rows are committed and
// the versions marked.
int sincronizacionDatos::actualizaSalidas() {
    // One step tracks the three versions together, so a single mark covers all three tables.
    PasoSincronizacion paso(*this, versionesConfDB,
                            {&VERSION_SALIDAS_LOGICAS_GLOBAL, &VERSION_RF_OUT_GLOBAL, &VERSION_IP_OUT_GLOBAL});
    if (paso.sincronizado()) return PASO_NADA;
    PasoSincronizacion::banner(
        "*******  Salidas , RFEMIT, IPOut  <<<---  Salidas global, RFEMIT global, IPOut global  *******");

    // If any of the three versions reads -2, the filter drops the Estado = 1 condition for all
    // three tables. For example, with only the RF version at -2, every logical output, RF and IP
    // row of the MAC is sent, not just the rows marked changed.
    const bool todas = versionesConfDB.getVersion(VERSION_SALIDAS_LOGICAS_GLOBAL) == -2 ||
                       versionesConfDB.getVersion(VERSION_RF_OUT_GLOBAL) == -2 ||
                       versionesConfDB.getVersion(VERSION_IP_OUT_GLOBAL) == -2;
    // For example, the filter is "WHERE MAC = '<mac>' AND Estado = 1", or "WHERE MAC = '<mac>'"
    // when todas is true.
    const std::string filtro = "WHERE MAC = " + vornaldb::sqlQuote(mac) + (todas ? "" : " AND Estado = 1");

    // A null controller handle returns PASO_ABORTA at once, without going through abortar.
    vornaldb::CDB* config = paso.controlador(4, AQUI);
    if (config == nullptr) return PASO_ABORTA;
    filas::Lista<vornaldb::tSalidasLogicasGlobal> logicas{vornaldb::tSalidasLogicasGlobal::select(config, filtro, "*")};
    // Each select must both yield a list and leave the fault flag clear; otherwise the step is
    // aborted on the controller with code 4.
    if (!logicas.leida() || config->fault) return paso.abortar(config, 4, AQUI);
    filas::Lista<vornaldb::tRFEmitGlobal> rfs{vornaldb::tRFEmitGlobal::select(config, filtro, "*")};
    if (!rfs.leida() || config->fault) return paso.abortar(config, 4, AQUI);
    filas::Lista<vornaldb::tIPOutGlobal> ips{vornaldb::tIPOutGlobal::select(config, filtro, "*")};
    if (!ips.leida() || config->fault) return paso.abortar(config, 4, AQUI);

    // All three lists are read before the module is contacted, and empezar must succeed before any
    // row is written.
    XmlrpcClient* remoto = paso.modulo("ConfDB", 0, AQUI);
    if (remoto == nullptr || !paso.empezar(true, true, AQUI, 0)) return PASO_ABORTA;
    int actualizaciones = 0;

    // Binds the arguments shared by every row. escribirPorClave sets escrita when it wrote the
    // module row, and a false return aborts the whole step.
    auto escribir = [&](const auto& fila, auto& global, const char* tabla, const vornaldb::tSqlite2parent& enlace,
                        bool& escrita) {
        return escribirPorClave(paso, remoto, config, mac, fila, global, tabla, enlace, escrita);
    };

    for (vornaldb::tSalidasLogicasGlobal* g : logicas) {
        vornaldb::tSalidasLogicas f;
        // The module row is keyed by the global row's fk_idSalidasLogicas, so module and
        // controller rows pair on that id.
        filas::clave(f.idSalidasLogicas, g->fk_idSalidasLogicas);
        filas::copiar(f.TSID_Out, g->TSID_Out);
        filas::copiar(f.ONID_Out, g->ONID_Out);
        filas::copiar(f.PAT_version, g->PAT_version);
        filas::copiar(f.CAT_version, g->CAT_version);
        filas::copiar(f.Activo, g->Activo);
        // Every row sent is left pending a write (EstadoPendienteWR 1).
        vornaldb::setText(f.EstadoPendienteWR, "1");
        bool escrita = false;
        if (!escribir(f, *g, "SalidasLogicas", g->fk_idSalidasLogicas, escrita)) return PASO_ABORTA;
        // An output the module skips (Activo 100) gets no new SDT.
        const bool omitida = g->Activo.text != nullptr && filas::numero(g->Activo) == 100;
        // The SDT flag is raised only for an output actually written and not skipped. Both the
        // output id and tipoSalida are cut to 16 bits.
        if (escrita && !omitida && modulo != nullptr)
            modulo->setFlagGenerarSDTSalida(static_cast<uint16_t>(filas::numero(g->fk_idSalidasLogicas)),
                                            static_cast<uint16_t>(filas::numero(g->tipoSalida)));
    }
    for (vornaldb::tRFEmitGlobal* g : rfs) {
        vornaldb::tRFEmit f;
        filas::clave(f.idRFEmit, g->fk_idRFEmit);
        filas::copiar(f.ModoSalidaRF, g->ModoSalidaRF);
        filas::copiar(f.Frecuencia, g->Frecuencia);
        filas::copiar(f.Symbol_Rate, g->Symbol_Rate);
        filas::copiar(f.Ancho_Banda, g->Ancho_Banda);
        filas::copiar(f.Modo_OFDM, g->Modo_OFDM);
        filas::copiar(f.Intervalo_Guarda, g->Intervalo_Guarda);
        filas::copiar(f.Constelacion, g->Constelacion);
        filas::copiar(f.Code_Rate, g->Code_Rate);
        filas::copiar(f.Espectro_Salida, g->Espectro_Salida);
        filas::copiar(f.Modo_Salida_Modulacion, g->Modo_Salida_Modulacion);
        // RF and IP rows go out with Estado 0 and pending a write.
        vornaldb::setText(f.Estado, "0");
        vornaldb::setText(f.EstadoPendienteWR, "1");
        bool escrita = false;
        if (!escribir(f, *g, "RFEmit", g->fk_idRFEmit, escrita)) return PASO_ABORTA;
        if (escrita) ++actualizaciones;
    }
    for (vornaldb::tIPOutGlobal* g : ips) {
        vornaldb::tIPOut f;
        filas::clave(f.idIPOut, g->fk_idIPOut);
        filas::copiar(f.Protocol, g->Protocol);
        filas::copiar(f.QoS, g->QoS);
        filas::copiar(f.BitRate, g->BitRate);
        filas::copiar(f.IP_address_dest, g->IP_address_dest);
        filas::copiar(f.IP_port_dest, g->IP_port_dest);
        filas::copiar(f.Activo, g->Activo);
        vornaldb::setText(f.Estado, "0");
        vornaldb::setText(f.EstadoPendienteWR, "1");
        bool escrita = false;
        if (!escribir(f, *g, "IPOut", g->fk_idIPOut, escrita)) return PASO_ABORTA;
        // Only written IP rows are counted, and any one of them asks the module for a new SAP.
        if (!escrita) continue;
        ++actualizaciones;
        if (modulo != nullptr) modulo->flagGenerarSAP = true;
    }

    // The versions are marked only after the module write is confirmed.
    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    // The FPGA/SoC check is requested after every committed pass, even one that wrote nothing.
    if (modulo != nullptr) modulo->pedirCheckFPGASOC();
    // The insertion count is logged as a literal 0.
    PasoSincronizacion::cierre(
        "------- Salidas , RFEMITm IPOut  <<<---  Salidas global, RFEMIT global, IPOut global -------, version SLG: %d, "
        "version RFEMIT Global: %d, version IPOut: %d, actualizaciones : %d, inserciones : %d",
        versionesConfDB.getVersion(VERSION_SALIDAS_LOGICAS_GLOBAL), versionesConfDB.getVersion(VERSION_RF_OUT_GLOBAL),
        versionesConfDB.getVersion(VERSION_IP_OUT_GLOBAL), actualizaciones, 0);
    return PASO_CAMBIO;
}

}  // namespace vornal
