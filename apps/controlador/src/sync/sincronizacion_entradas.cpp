// Reception settings from the controller to the module's ConfDB: the LNB
// types, the module's inputs with their tuners and streams, and the DiSEqC
// positions.
#include <string>

#include <zvkdb/Tables.h>

#include "model/globales.h"
#include "registry/sincronizacionDatos.h"
#include "sync_filas.h"
#include "sync_paso.h"

namespace vornal {

// Every run handles every LNBlistGlobal row, so that a module whose pass
// comes after the one that cleared the headend-wide marks still gets the
// change; module rows copied from a global row that is gone are removed.
int sincronizacionDatos::actualizaLNBlist() {
    // The step is keyed only on VERSION_LNBLIST_GLOBAL. When sincronizado() reports that key as
    // already done, nothing is read or written and PASO_NADA is returned.
    PasoSincronizacion paso(*this, versionesConfDB, {&VERSION_LNBLIST_GLOBAL});
    if (paso.sincronizado()) return PASO_NADA;

    // Controller rows are read before the module is contacted. A failed select therefore aborts
    // with place 4 before empezar is ever called.
    vornaldb::CDB* config = paso.controlador(4, AQUI);
    if (config == nullptr) return PASO_ABORTA;
    // All rows are taken, including those marked for deletion, because the loop below both deletes
    // the marked rows and builds the list of live ids from the rest.
    filas::Lista<vornaldb::tLNBlistGlobal> globales{vornaldb::tLNBlistGlobal::select(config, "WHERE 1", "*")};
    if (!globales.leida() || config->fault) return paso.abortar(config, 4, AQUI);

    // From here on, writes go both to the module and to the controller. The three counters feed
    // only the closing log line.
    XmlrpcClient* remoto = paso.modulo("ConfDB", 0, AQUI);
    if (remoto == nullptr || !paso.empezar(true, true, AQUI, 0)) return PASO_ABORTA;
    int actualizaciones = 0;
    int inserciones = 0;
    int borrados = 0;
    std::string vigentes;
    int lastRowId = 0;
    for (vornaldb::tLNBlistGlobal* g : globales) {
        // idTexto keeps the id exactly as stored, for quoting in SQL and for the link column, and
        // a null text becomes an empty string. id is its numeric value, used in the unquoted WHERE
        // clause and in vigentes.
        const std::string idTexto = g->idLNBlistGlobal.text != nullptr ? g->idLNBlistGlobal.text : "";
        const long id = filas::numero(g->idLNBlistGlobal);
        // A row whose EstadoBorrado is 1 or more is removed. The module's copies linked to it go
        // first, then the global row itself. If the module delete fails, the global row and its
        // mark are still there.
        if (filas::numero(g->EstadoBorrado) >= 1) {
            remoto->execQuery("DELETE FROM LNBlist WHERE fk_idLNBlistGlobal = " + vornaldb::sqlQuote(idTexto),
                              lastRowId, "LNBlist", vornaldb::ROW_TIMEOUT_MS);
            if (paso.fallo(remoto, 0, AQUI)) return PASO_ABORTA;
            config->execQuery("DELETE FROM LNBlistGlobal WHERE idLNBlistGlobal = " + vornaldb::sqlQuote(idTexto),
                              lastRowId, "LNBlistGlobal", vornaldb::ROW_TIMEOUT_MS);
            if (paso.fallo(config, 0, AQUI)) return PASO_ABORTA;
            // Deleted ids never enter vigentes.
            ++borrados;
            continue;
        }
        // vigentes collects the live global ids as a comma list. For example, ids 3 and 7 give
        // "3,7", which the cleanup after the loop turns into NOT IN (3,7). With no live row it
        // stays empty, and that cleanup drops every module row whose link is not 0.
        vigentes += (vigentes.empty() ? "" : ",") + std::to_string(id);

        // The module row is built fresh from the global row's fields. EstadoPendienteWR = 1 marks
        // it pending on the module, and EstadoBorrado is reset to 0.
        vornaldb::tLNBlist fila;
        filas::copiar(fila.Type, g->Type);
        filas::copiar(fila.Nombre, g->Nombre);
        filas::copiar(fila.Orbita, g->Orbita);
        filas::copiar(fila.BandaSatelite, g->BandaSatelite);
        filas::copiar(fila.Polarizacion, g->Polarizacion);
        filas::copiar(fila.NumBandas, g->NumBandas);
        filas::copiar(fila.FrecAlta, g->FrecAlta);
        filas::copiar(fila.FrecBaja, g->FrecBaja);
        filas::copiar(fila.FrecBanda, g->FrecBanda);
        vornaldb::setText(fila.EstadoPendienteWR, "1");
        vornaldb::setText(fila.EstadoBorrado, "0");
        // actualizarOInsertar looks up the module row by its link to the global id. The callback
        // that sets fk_idLNBlistGlobal is handed to it rather than filled in here. Its result
        // tells an insert from an update for the counters.
        const ResultadoFila r = actualizarOInsertar(paso, remoto, fila,
                                                    "WHERE fk_idLNBlistGlobal = " + std::to_string(id),
                                                    [&] { vornaldb::setText(fila.fk_idLNBlistGlobal, idTexto.c_str()); });
        if (r == FILA_ABORTA) return PASO_ABORTA;
        // FILA_INSERTADA counts as an insertion; any other result that is not an abort counts as
        // an update.
        ++(r == FILA_INSERTADA ? inserciones : actualizaciones);

        // Once the module has the row, the global row's EstadoLNB and EstadoBorrado marks are
        // cleared and written back to the controller.
        vornaldb::setText(g->EstadoLNB, "0");
        vornaldb::setText(g->EstadoBorrado, "0");
        g->update(config);
        if (paso.fallo(config, 0, AQUI)) return PASO_ABORTA;
    }
    // Copies of global rows deleted meanwhile (by another module's pass or
    // by hand); rows of the module's own (link 0 or NULL) stay.
    remoto->execQuery("DELETE FROM LNBlist WHERE fk_idLNBlistGlobal <> 0" +
                          (vigentes.empty() ? std::string() : " AND fk_idLNBlistGlobal NOT IN (" + vigentes + ")"),
                      lastRowId, "LNBlist", vornaldb::ROW_TIMEOUT_MS);
    if (paso.fallo(remoto, 0, AQUI)) return PASO_ABORTA;

    // The version is marked only after confirmar succeeds. Every earlier return leaves it
    // unmarked.
    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    PasoSincronizacion::cierre(
        "------- LNBlist   <<<---   LNBlist Global Global -------, version : %d, actualizaciones : %d, inserciones : "
        "%d, borrados : %d",
        paso.version(), actualizaciones, inserciones, borrados);
    return PASO_CAMBIO;
}

namespace {

// The module's own id of the LNB type whose global id a satellite tuner row
// names: 0 for none, -1 when the module could not be asked (the step aborts).
long lnbDelModulo(XmlrpcClient* remoto, const vornaldb::tSqlite2parent& global) {
    // A global id of 0 or less means the tuner has no LNB, and 0 is answered without asking the
    // module.
    const long idGlobal = filas::numero(global);
    if (idGlobal <= 0) return 0;
    // The module row is found through its link column, with the id given as a LIKE pattern of its
    // decimal digits. For example, global id 12 gives fk_idLNBlistGlobal LIKE '12'.
    filas::Lista<vornaldb::tLNBlist> filas{vornaldb::tLNBlist::select(
        remoto, " WHERE fk_idLNBlistGlobal LIKE '" + std::to_string(idGlobal) + "'", "*")};
    if (!filas.leida() || remoto->fault) return -1;
    // With several matches, the first row returned wins. No match also yields 0, the same answer
    // as no LNB.
    return filas.v->empty() ? 0 : filas::numero(filas.v->front()->idLNBlist);
}

}  // namespace

// Reads the module's change count after a write. escrita becomes true when the count is above 0,
// and a zero count is only logged as a warning naming the table, MAC and link. Returns false only
// when the changes request itself failed.
bool filaEscrita(PasoSincronizacion& paso, XmlrpcClient* remoto, const std::string& mac, const char* tabla,
                 const vornaldb::tSqlite2parent& enlace, bool& escrita) {
    int cambios = 0;
    remoto->xmlrpc_changes(cambios, ESPERA_CAMBIOS_MS);
    if (paso.fallo(remoto, 0, AQUI)) return false;
    escrita = cambios > 0;
    if (!escrita)
        logMascara(MASCARA_INFO, LOG_WARNING, "No existe la fila de %s del modulo con MAC %s para el enlace %s", tabla,
                   mac.c_str(), enlace.toString().c_str());
    return true;
}

int sincronizacionDatos::actualizaEntradas() {
    // The five keys are handled together in one step, and all five tables are read and written in
    // each run that is not already synchronised.
    PasoSincronizacion paso(*this, versionesConfDB,
                            {&VERSION_ENTRADAS_GLOBAL, &VERSION_NIM_GLOBAL, &VERSION_NIM_COFDM_GLOBAL,
                             &VERSION_NIM_QAM_GLOBAL, &VERSION_IPTV_OTT_GLOBAL});
    if (paso.sincronizado()) return PASO_NADA;
    PasoSincronizacion::banner(
        "******* Entrada global, NIM Global, NIMCOFDM Global, NIMQAM global IptvOtt global--->>> entrada NIM NIMCOFDM "
        "NIMQAM IptvOtt*******");

    // A version of -2 on any of the five keys selects every row of this MAC. Otherwise the filter
    // adds " AND Estado = 1", so only rows with that mark are taken.
    bool todas = false;
    for (const std::string* c : {&VERSION_ENTRADAS_GLOBAL, &VERSION_NIM_GLOBAL, &VERSION_NIM_COFDM_GLOBAL,
                                 &VERSION_NIM_QAM_GLOBAL, &VERSION_IPTV_OTT_GLOBAL})
        todas = todas || versionesConfDB.getVersion(*c) == -2;
    const std::string filtro = "WHERE MAC = " + vornaldb::sqlQuote(mac) + (todas ? "" : " AND Estado = 1");

    // All five selects run against the controller before the module is contacted, and each failure
    // aborts with place 4.
    vornaldb::CDB* config = paso.controlador(4, AQUI);
    if (config == nullptr) return PASO_ABORTA;
    filas::Lista<vornaldb::tEntradasGlobal> entradas{vornaldb::tEntradasGlobal::select(config, filtro, "*")};
    if (!entradas.leida() || config->fault) return paso.abortar(config, 4, AQUI);
    filas::Lista<vornaldb::tNimGlobal> nims{vornaldb::tNimGlobal::select(config, filtro, "*")};
    if (!nims.leida() || config->fault) return paso.abortar(config, 4, AQUI);
    filas::Lista<vornaldb::tNimCOFDMGlobal> cofdms{vornaldb::tNimCOFDMGlobal::select(config, filtro, "*")};
    if (!cofdms.leida() || config->fault) return paso.abortar(config, 4, AQUI);
    filas::Lista<vornaldb::tNimQAMGlobal> qams{vornaldb::tNimQAMGlobal::select(config, filtro, "*")};
    if (!qams.leida() || config->fault) return paso.abortar(config, 4, AQUI);
    filas::Lista<vornaldb::tIptvOttGlobal> iptvs{vornaldb::tIptvOttGlobal::select(config, filtro, "*")};
    if (!iptvs.leida() || config->fault) return paso.abortar(config, 4, AQUI);

    XmlrpcClient* remoto = paso.modulo("ConfDB", 0, AQUI);
    if (remoto == nullptr || !paso.empezar(true, true, AQUI, 0)) return PASO_ABORTA;
    int actualizaciones = 0;

    // escribir wraps escribirPorClave. A false result aborts the step, and actualizaciones counts
    // only the rows that escrita reports as written.
    auto escribir = [&](const auto& fila, auto& global, const char* tabla, const vornaldb::tSqlite2parent& enlace) {
        bool escrita = false;
        if (!escribirPorClave(paso, remoto, config, mac, fila, global, tabla, enlace, escrita)) return false;
        if (escrita) ++actualizaciones;
        return true;
    };

    for (vornaldb::tEntradasGlobal* g : entradas) {
        vornaldb::tEntradas f;
        // The module row's key is the module id held in the global row's fk column, not the
        // controller's own id.
        filas::clave(f.idEntrada, g->fk_idEntrada);
        filas::copiar(f.tipoEntrada, g->tipoEntrada);
        filas::copiar(f.TSID, g->TSID);
        filas::copiar(f.ONID, g->ONID);
        filas::copiar(f.Activo, g->Activo);
        filas::copiar(f.DescifrarSITASK, g->DescifrarSITASK);
        filas::copiar(f.ClaveDescifrarSITASK, g->ClaveDescifrarSITASK);
        vornaldb::setText(f.EstadoPendienteWR, "1");
        if (!escribir(f, *g, "Entradas", g->fk_idEntrada)) return PASO_ABORTA;
    }
    for (vornaldb::tNimGlobal* g : nims) {
        // The tuner's LNB link is translated from the global LNB id to the module's own LNBlist
        // id. A global LNB with no module copy yields 0. -1 means the module could not be asked
        // and aborts the step with place 0.
        const long lnb = lnbDelModulo(remoto, g->fk_idLNBlistGlobal);
        if (lnb < 0) return paso.abortar(remoto, 0, AQUI);
        vornaldb::tNim f;
        filas::clave(f.idNim, g->fk_idNim);
        filas::copiar(f.Frequency, g->Frequency);
        filas::copiar(f.SymbolRate, g->SymbolRate);
        filas::copiar(f.banda_FI, g->banda_FI);
        filas::copiar(f.Polaridad, g->Polaridad);
        filas::copiar(f.FrecOscilador, g->FrecOscilador);
        filas::copiar(f.fe, g->fe);
        filas::copiar(f.STANDBY, g->STANDBY);
        filas::copiar(f.DiSEqC, g->DiSEqC);
        vornaldb::setText(f.fk_idLNBlist, std::to_string(lnb).c_str());
        filas::copiar(f.ModoPLS, g->ModoPLS);
        filas::copiar(f.ScramblingID, g->ScramblingID);
        filas::copiar(f.StreamID, g->StreamID);
        vornaldb::setText(f.EstadoPendienteWR, "1");
        if (!escribir(f, *g, "Nim", g->fk_idNim)) return PASO_ABORTA;
    }
    for (vornaldb::tNimCOFDMGlobal* g : cofdms) {
        vornaldb::tNimCOFDM f;
        filas::clave(f.idNimCOFDM, g->fk_idNimCOFDM);
        // Frequency is not copied as is; it is written back as the decimal text of the value
        // filas::numero reads from it.
        vornaldb::setText(f.Frequency, std::to_string(filas::numero(g->Frequency)).c_str());
        filas::copiar(f.Bandwidth, g->Bandwidth);
        filas::copiar(f.Hierarchy, g->Hierarchy);
        filas::copiar(f.PLP_ID, g->PLP_ID);
        filas::copiar(f.trackingStatusEn, g->trackingStatusEn);
        filas::copiar(f.TSID_Tracking, g->TSID_Tracking);
        filas::copiar(f.ONID_Tracking, g->ONID_Tracking);
        filas::copiar(f.AlimentacionPrevio, g->AlimentacionPrevio);
        filas::copiar(f.STANDBY, g->STANDBY);
        vornaldb::setText(f.EstadoPendienteWR, "1");
        if (!escribir(f, *g, "NimCOFDM", g->fk_idNimCOFDM)) return PASO_ABORTA;
    }
    for (vornaldb::tNimQAMGlobal* g : qams) {
        vornaldb::tNimQAM f;
        filas::clave(f.idNimQAM, g->fk_idNimQAM);
        filas::copiar(f.Frequency, g->Frequency);
        filas::copiar(f.SymbolRate, g->SymbolRate);
        filas::copiar(f.Constelacion, g->Constelacion);
        filas::copiar(f.STANDBY, g->STANDBY);
        vornaldb::setText(f.EstadoPendienteWR, "1");
        if (!escribir(f, *g, "NimQAM", g->fk_idNimQAM)) return PASO_ABORTA;
    }
    for (vornaldb::tIptvOttGlobal* g : iptvs) {
        vornaldb::tIptvOtt f;
        filas::clave(f.idIptvOtt, g->fk_idIptvOtt);
        filas::copiar(f.Protocol, g->Protocol);
        filas::copiar(f.IpAddress, g->IpAddress);
        filas::copiar(f.IpPort, g->IpPort);
        filas::copiar(f.Url, g->Url);
        filas::copiar(f.STANDBY, g->STANDBY);
        vornaldb::setText(f.EstadoPendienteWR, "1");
        if (!escribir(f, *g, "IptvOtt", g->fk_idIptvOtt)) return PASO_ABORTA;
    }

    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    // This step only writes by key, so the insert count in the closing line is always 0.
    PasoSincronizacion::cierre(
        "------- Entrada Global, NIM Global, NIMCOFDM Global, NIMQAM Global, IptvOtt Global --->>>   Entrada, NIM, "
        "NIMCOFDM, NIMQAM, IptvOtt-------, version : %d, actualizaciones : %d, inserciones : %d",
        paso.version(), actualizaciones, 0);
    return PASO_CAMBIO;
}

// The module's DiSEqC table made again from the global one, in one module
// transaction, so that a fault leaves the module's previous table.
int sincronizacionDatos::actualizaDiSEqC() {
    PasoSincronizacion paso(*this, versionesConfDB, {&VERSION_DISEQC});
    if (paso.sincronizado()) return PASO_NADA;
    PasoSincronizacion::banner("******* DISEqC global            --->>>   DISEqC         *******");

    vornaldb::CDB* config = paso.controlador(4, AQUI);
    if (config == nullptr) return PASO_ABORTA;
    filas::Lista<vornaldb::tDiSEqCGlobal> globales{vornaldb::tDiSEqCGlobal::select(config, "", "*")};
    if (!globales.leida() || config->fault) return paso.abortar(config, 4, AQUI);

    XmlrpcClient* remoto = paso.modulo("ConfDB", 5, AQUI);
    // Every module fault in this step, from the connection onward, is logged with place 5.
    if (remoto == nullptr || !paso.empezar(true, false, AQUI, 5)) return PASO_ABORTA;
    int lastRowId = 0;
    // The whole module table is emptied first, since global rows are not matched to module rows;
    // every global row is then inserted again.
    remoto->execQuery("DELETE FROM DiSEqC WHERE 1", lastRowId, "DiSEqC", vornaldb::ROW_TIMEOUT_MS);
    if (paso.fallo(remoto, 5, AQUI)) return PASO_ABORTA;
    int inserciones = 0;
    // Rows are inserted in the order the controller's select returns them, and each insert is
    // checked before the next one.
    for (const vornaldb::tDiSEqCGlobal* g : globales) {
        vornaldb::tDiSEqC f;
        filas::copiar(f.Nombre, g->Nombre);
        filas::copiar(f.Posicion, g->Posicion);
        filas::copiar(f.Orbita, g->Orbita);
        filas::copiar(f.Polaridad, g->Polaridad);
        filas::copiar(f.Banda, g->Banda);
        filas::copiar(f.BandaSatelite, g->BandaSatelite);
        filas::copiar(f.FrecOscilador, g->FrecOscilador);
        vornaldb::setText(f.EstadoPendienteWR, "1");
        f.insert(remoto);
        if (paso.fallo(remoto, 5, AQUI)) return PASO_ABORTA;
        ++inserciones;
    }
    // With no global position at all, every module Nim row gets EstadoPendienteWR = 1, through
    // updateAll on a row where only that field is set.
    if (inserciones == 0) {
        vornaldb::tNim nim;
        vornaldb::setText(nim.EstadoPendienteWR, "1");
        nim.updateAll(remoto);
        if (paso.fallo(remoto, 5, AQUI)) return PASO_ABORTA;
    }

    // As in actualizaLNBlist, the version is marked only after the commit succeeds.
    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    PasoSincronizacion::cierre(
        "------- DISEqC Global          --->>>   DISEqC         -------, version : %d, actualizaciones : %d, inserciones "
        ": %d",
        paso.version(), 0, inserciones);
    return PASO_CAMBIO;
}

}  // namespace vornal
