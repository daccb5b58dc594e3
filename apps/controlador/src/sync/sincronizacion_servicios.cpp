// A module's output services and their elementary-stream PIDs from the
// controller to its ConfDB, and the module's PMT data back into the
// controller's service rows.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <zvkdb/Tables.h>

#include "model/globales.h"
#include "registry/modulo.h"
#include "registry/sincronizacionDatos.h"
#include "sync_filas.h"
#include "sync_lote.h"
#include "sync_paso.h"

namespace vornal {

namespace {

// The text of a key column, empty for NULL.
std::string texto(const vornaldb::tSqlite2parent& c) { return c.text != nullptr ? c.text : ""; }

// True when the proxy holds that output service with another input service
// than the global row names, or does not hold it at all.
bool otroServicioEntrada(tModulo* modulo, const vornaldb::tServiciosSalidaGlobal& g) {
    // Without a proxy, nothing is invalidated.
    if (modulo == nullptr) return false;
    const long id = filas::numero(g.idSSG);
    const auto osid = static_cast<uint16_t>(filas::numero(g.OSID));
    // The first proxy service with the same idSSG decides the result, comparing OSIDs cut to 16
    // bits; no match counts as a different input service.
    for (const tServicioMem& s : modulo->servicios)
        if (static_cast<long>(s.idSSG) == id) return s.OSID != osid;
    return true;
}

// Another copy of the removed service's input service takes over as the main
// one: the first copy at 1 becomes 0, or else the first at 2 becomes 0 and
// every further one 1.  False on a controller fault (logged, step over).
bool tomarRelevo(PasoSincronizacion& paso, vornaldb::CDB* config, const std::string& mac,
                 const vornaldb::tServiciosSalidaGlobal& g) {
    // For example, OSID 301 on input 2 gives "WHERE MAC = '<mac>' AND OSID = '301' AND
    // fk_idEntrada = 2 AND DuplicadoClonado = ". Each pass then appends its mark.
    const std::string base = "WHERE MAC = " + vornaldb::sqlQuote(mac) + " AND OSID = '" +
                             std::to_string(static_cast<uint16_t>(filas::numero(g.OSID))) +
                             "' AND fk_idEntrada = " + std::to_string(static_cast<uint16_t>(filas::numero(g.fk_idEntrada))) +
                             " AND DuplicadoClonado = ";
    // Mark 1 is tried first. A non-empty pass returns, so copies at 2 are looked at only when no
    // copy at 1 exists.
    for (int marca : {1, 2}) {
        filas::Lista<vornaldb::tServiciosSalidaGlobal> copias{
            vornaldb::tServiciosSalidaGlobal::select(config, base + std::to_string(marca), "*")};
        if (!copias.leida() || config->fault) {
            paso.abortar(config, 0, AQUI);
            return false;
        }
        // With no copy at either mark, the function returns true and changes nothing.
        if (copias.vacia()) continue;
        bool primera = true;
        for (vornaldb::tServiciosSalidaGlobal* c : copias) {
            vornaldb::tServiciosSalidaGlobal fila;
            filas::clave(fila.idSSG, c->idSSG);
            // Only the mark column and key are set, so the update leaves every other column of the
            // copy as it was.
            filas::poner(fila.DuplicadoClonado, primera ? 0 : 1);
            fila.update(config);
            if (paso.fallo(config, 0, AQUI)) return false;
            primera = false;
            // At mark 1 only the first copy is promoted; at mark 2 the loop runs over every copy.
            if (marca == 1) break;
        }
        return true;
    }
    return true;
}

// The push of output services, in one batch of module calls or call by call.
int empujarServicios(sincronizacionDatos& d, bool enLote) {
    // Pushes the module's global output services into its ConfDB and resets their state columns in
    // the controller. In batch mode it returns PASO_REPETIR when the module cannot take the batch,
    // so the caller can repeat the push call by call.
    const std::string& mac = d.mac;
    tModulo* modulo = d.modulo;
    PasoSincronizacion paso(d, d.versionesConfDB, {&VERSION_SERVICIOS_SALIDA_GLOBAL});
    if (paso.sincronizado()) return PASO_NADA;
    PasoSincronizacion::banner("******* Servicios Salida   <<<---   Servicios Salida Global *******");
    // paso.filtro picks between the whole-module filter and the one limited to rows with
    // EstadoServicio = 1.
    const std::string filtro = paso.filtro("WHERE MAC = " + vornaldb::sqlQuote(mac),
                                           "WHERE MAC = " + vornaldb::sqlQuote(mac) + " AND EstadoServicio = 1");

    vornaldb::CDB* config = paso.controlador(4, AQUI);
    if (config == nullptr) return PASO_ABORTA;
    filas::Lista<vornaldb::tServiciosSalidaGlobal> globales{
        vornaldb::tServiciosSalidaGlobal::select(config, filtro, "*")};
    if (!globales.leida() || config->fault) return paso.abortar(config, 4, AQUI);

    XmlrpcClient* remoto = paso.modulo("ConfDB", 0, AQUI);
    if (remoto == nullptr || !paso.empezar(true, true, AQUI, 0)) return PASO_ABORTA;
    LoteModulo lote(*remoto);
    std::unordered_set<long> enModulo;
    // In batch mode the module's existing fk_idSSG numbers are read once, so each row can be
    // queued as an update or an insert without a query per row.
    if (enLote) {
        const int leidas = numerosDelModulo(remoto, "ServiciosSalida", "fk_idSSG", enModulo);
        if (leidas == PASO_ABORTA) return paso.abortar(remoto, 0, AQUI);
        if (leidas == PASO_REPETIR) return PASO_REPETIR;
    }
    // In batch mode, deletion marks are queued in the batch; otherwise they go straight to the
    // module.
    vornaldb::CDB* destino = enLote ? static_cast<vornaldb::CDB*>(&lote) : remoto;
    int actualizaciones = 0;
    int inserciones = 0;
    int borrados = 0;
    int lastRowId = 0;
    // The module's PMT PIDs, read at the first allocation and kept up to
    // date with the rows written below.
    std::optional<tPMTPidsModulo> pids;
    // Without a proxy there is no PID table, and PMT allocation stops at the module's fixed PMT
    // PID.
    if (modulo != nullptr) pids.emplace(modulo->servicios);
    for (vornaldb::tServiciosSalidaGlobal* g : globales) {
        const auto salida = static_cast<uint16_t>(filas::numero(g->fk_idSalidasLogicas));
        // Every service handled, whatever its state, asks for a new SDT on its logical output,
        // with 99 passed as the type.
        if (modulo != nullptr) modulo->setFlagGenerarSDTSalida(salida, 99);
        const std::string idTexto = texto(g->idSSG);
        const std::string donde = "WHERE fk_idSSG = " + std::to_string(filas::numero(g->idSSG));
        // 0 means a live service; any other value marks a removal, and 2 also deletes the
        // controller row.
        const auto borrado = static_cast<uint16_t>(filas::numero(g->EstadoBorrado));

        // reinicio is keyed by idSSG and written back to the controller at the end of the
        // iteration. A newly allocated PMT PID is stored in it too.
        vornaldb::tServiciosSalidaGlobal reinicio;
        filas::clave(reinicio.idSSG, g->idSSG);

        // Only a live, selected service is written to the module. A live but unselected one skips
        // both branches and just has its states reset.
        if (borrado == 0 && g->Seleccionado.text != nullptr && filas::numero(g->Seleccionado) == 1) {
            long pmt = filas::numero(g->PMT_pid);
            // A PMT PID of 0 means none is assigned yet. The module's fixed PMT PID is tried
            // first, then a free PID on this service's logical output.
            if (pmt == 0) {
                pmt = modulo != nullptr ? modulo->getFixedPMTPID() : 0;
                if (pmt == 0 && pids) {
                    pmt = pids->libre(salida);
                    // The allocation found no services to read and rolled the
                    // controller's transaction back: nothing more can be kept.
                    if (pmt == 0) return paso.abortar(config, 0, AQUI);
                }
                filas::poner(reinicio.PMT_pid, pmt);
            }
            // A proxy that holds this output service on another input service, or does not hold it
            // at all, makes the input-service step run again.
            if (otroServicioEntrada(modulo, *g)) d.invalidarVersion(VERSION_SERVICIOS_ENTRADA);

            vornaldb::tServiciosSalida fila;
            filas::copiar(fila.SID, g->SID);
            filas::poner(fila.OSID, static_cast<uint16_t>(filas::numero(g->OSID)));
            filas::copiar(fila.fk_idEntrada, g->fk_idEntrada);
            filas::copiar(fila.fk_idSalidasLogicas, g->fk_idSalidasLogicas);
            filas::copiar(fila.Descifrar, g->Descifrar);
            filas::copiar(fila.SSU, g->SSU);
            filas::poner(fila.PMT_pid, static_cast<uint16_t>(pmt));
            filas::copiar(fila.PMT_version, g->PMT_version);
            filas::copiar(fila.Prioridad, g->Prioridad);
            filas::copiar(fila.IdiomaAudio, g->IdiomaAudio);
            filas::copiar(fila.IdiomaOtros, g->IdiomaOtros);
            filas::poner(fila.EstadoServicio, 0);
            filas::poner(fila.EstadoPendienteWR, 1);
            filas::poner(fila.EstadoBorrado, 0);
            // fk_idSSG is set only before an insert; an update finds the module row through donde.
            const auto antesDeInsertar = [&] { vornaldb::setText(fila.fk_idSSG, idTexto.c_str()); };
            const ResultadoFila r =
                enLote ? actualizarOInsertarEnLote(lote, fila, donde, enModulo, filas::numero(g->idSSG), antesDeInsertar)
                       : actualizarOInsertar(paso, remoto, fila, donde, antesDeInsertar);
            if (r == FILA_ABORTA) return PASO_ABORTA;
            // A newly inserted output service also makes the input-service step run again.
            if (r == FILA_INSERTADA) {
                ++inserciones;
                d.invalidarVersion(VERSION_SERVICIOS_ENTRADA);
            } else {
                ++actualizaciones;
            }
        } else if (borrado != 0) {
            // The module row is not deleted; it is marked deleted and pending a write, so the
            // module removes it itself.
            vornaldb::tServiciosSalida marca;
            filas::poner(marca.EstadoPendienteWR, 1);
            filas::poner(marca.EstadoBorrado, 1);
            marca.updateWhere(destino, donde);
            if (paso.fallo(destino, 0, AQUI)) return PASO_ABORTA;
            ++borrados;
            // On modules with capacidad3, another copy of the same input service is promoted; a
            // controller fault there aborts the step.
            if (modulo != nullptr && modulo->capacidad3() && !tomarRelevo(paso, config, mac, *g)) return PASO_ABORTA;
            // A state of 2 removes the controller row as well. It then skips the reset and drops
            // the row from the PID table.
            if (borrado == 2) {
                config->execQuery("DELETE FROM ServiciosSalidaGlobal WHERE idSSG = " + vornaldb::sqlQuote(idTexto),
                                  lastRowId, "ServiciosSalidaGlobal", vornaldb::ROW_TIMEOUT_MS);
                if (paso.fallo(config, 0, AQUI)) return PASO_ABORTA;
                if (pids) pids->borrada(filas::numero(g->idSSG));
                continue;
            }
        }
        // Resetting both states keeps a filtered run from picking the row up again. The PID table
        // is given the PMT text written, which is null when none was allocated.
        filas::poner(reinicio.EstadoServicio, 0);
        filas::poner(reinicio.EstadoBorrado, 0);
        reinicio.update(config);
        if (paso.fallo(config, 0, AQUI)) return PASO_ABORTA;
        if (pids) pids->escrita(filas::numero(g->idSSG), reinicio.PMT_pid.text);
    }

    // The batch is sent only after every row is queued. If the module reports a different state,
    // PASO_REPETIR is returned before anything is confirmed.
    if (enLote) {
        const LoteModulo::Envio envio = lote.enviar();
        if (envio == LoteModulo::FALLO) return paso.abortar(remoto, 0, AQUI);
        if (envio == LoteModulo::DISTINTO) return PASO_REPETIR;
    }
    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    PasoSincronizacion::cierre(
        "------- Servicios Salida   <<<---   Servicios Salida Global -------, version : %d, actualizaciones : %d, "
        "inserciones : %d, borrados : %d",
        paso.version(), actualizaciones, inserciones, borrados);
    return PASO_CAMBIO;
}

}  // namespace

// The batch push runs first. Only a PASO_REPETIR result runs the whole push again call by call,
// and that second result is returned as it is.
int sincronizacionDatos::actualizaServiciosSalida() {
    const int r = empujarServicios(*this, true);
    return r == PASO_REPETIR ? empujarServicios(*this, false) : r;
}

// Copies the PMT PID and PMT version of every service row the module holds back into the
// controller's global output service with the same idSSG.
int sincronizacionDatos::actualizaPMTServiciosSalidaGlobal() {
    PasoSincronizacion paso(*this, versionesConfDB, {&VERSION_PMT_DATA});
    if (paso.sincronizado()) return PASO_NADA;
    PasoSincronizacion::banner("******* serviciossalida PMT --->>>   serviciossalida global PMT     *******");

    XmlrpcClient* remoto = paso.modulo("ConfDB", 0, AQUI);
    if (remoto == nullptr) return PASO_ABORTA;
    // The empty filter reads every service row of the module's ConfDB.
    filas::Lista<vornaldb::tServiciosSalida> servicios{vornaldb::tServiciosSalida::select(remoto, "", "*")};
    if (!servicios.leida() || remoto->fault) return paso.abortar(remoto, 0, AQUI);

    vornaldb::CDB* config = paso.controlador(0, AQUI);
    // The controller is opened only after the module rows are read.
    if (config == nullptr || !paso.empezar(false, true, AQUI, 0)) return PASO_ABORTA;
    int actualizaciones = 0;
    for (vornaldb::tServiciosSalida* s : servicios) {
        vornaldb::tServiciosSalidaGlobal fila;
        filas::copiar(fila.PMT_pid, s->PMT_pid);
        filas::copiar(fila.PMT_version, s->PMT_version);
        // Each update is counted even when no controller row matches the idSSG.
        fila.updateWhere(config, "WHERE idSSG = '" + std::to_string(filas::numero(s->fk_idSSG)) + "'");
        if (paso.fallo(config, 0, AQUI)) return PASO_ABORTA;
        ++actualizaciones;
    }

    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    PasoSincronizacion::cierre(
        "------- serviciossalida PMT --->>>   serviciossalida global PMT   -------, version : %d, actualizaciones : %d",
        paso.version(), actualizaciones);
    return PASO_CAMBIO;
}

namespace {

// The push of output PIDs, in one batch of module calls or call by call.
int empujarPIDs(sincronizacionDatos& d, bool enLote) {
    // Pushes the module's global output PIDs into its ConfDB and deletes removed ones from the
    // controller. It follows the same batch and retry pattern as the service push.
    const std::string& mac = d.mac;
    PasoSincronizacion paso(d, d.versionesConfDB, {&VERSION_PIDS_SALIDA_GLOBAL});
    // An up-to-date version returns PASO_CAMBIO here rather than PASO_NADA.
    if (paso.sincronizado()) return PASO_CAMBIO;
    PasoSincronizacion::banner("******* PIDs      Salida   <<<---   PIDs Salida Global *******");
    const std::string filtro = paso.filtro("WHERE MAC = " + vornaldb::sqlQuote(mac),
                                           "WHERE MAC = " + vornaldb::sqlQuote(mac) + " AND EstadoPID = 1");

    vornaldb::CDB* config = paso.controlador(3, AQUI);
    if (config == nullptr) return PASO_ABORTA;
    filas::Lista<vornaldb::tPIDsSalidaGlobal> globales{vornaldb::tPIDsSalidaGlobal::select(config, filtro, "*")};
    if (!globales.leida() || config->fault) return paso.abortar(config, 3, AQUI);

    XmlrpcClient* remoto = paso.modulo("ConfDB", 0, AQUI);
    if (remoto == nullptr || !paso.empezar(true, true, AQUI, 0)) return PASO_ABORTA;
    LoteModulo lote(*remoto);
    std::unordered_set<long> enModulo;
    std::unordered_map<long, long> servicios;
    if (enLote) {
        int leidas = numerosDelModulo(remoto, "PIDsSalida", "fk_idPSG", enModulo);
        // The map from fk_idSSG to the module's idServicio is read only when the PID numbers were
        // read.
        if (leidas == PASO_CAMBIO) leidas = primerosDelModulo(remoto, "ServiciosSalida", "fk_idSSG", "idServicio", servicios);
        if (leidas == PASO_ABORTA) return paso.abortar(remoto, 0, AQUI);
        if (leidas == PASO_REPETIR) return PASO_REPETIR;
    }
    vornaldb::CDB* destino = enLote ? static_cast<vornaldb::CDB*>(&lote) : remoto;
    int actualizaciones = 0;
    int inserciones = 0;
    int borrados = 0;
    int lastRowId = 0;
    for (vornaldb::tPIDsSalidaGlobal* g : globales) {
        const std::string idTexto = texto(g->idPSG);
        const std::string donde = "WHERE fk_idPSG = " + std::to_string(filas::numero(g->idPSG));

        // Any non-zero EstadoBorrado marks the module row deleted and drops the controller row at
        // once, with no reset.
        if (filas::numero(g->EstadoBorrado) != 0) {
            vornaldb::tPIDsSalida marca;
            filas::poner(marca.EstadoPendienteWR, 1);
            filas::poner(marca.EstadoBorrado, 1);
            marca.updateWhere(destino, donde);
            if (paso.fallo(destino, 0, AQUI)) return PASO_ABORTA;
            ++borrados;
            config->execQuery("DELETE FROM PIDsSalidaGlobal WHERE idPSG = " + vornaldb::sqlQuote(idTexto), lastRowId,
                              "PIDsSalidaGlobal", vornaldb::ROW_TIMEOUT_MS);
            if (paso.fallo(config, 0, AQUI)) return PASO_ABORTA;
            continue;
        }

        vornaldb::tPIDsSalida fila;
        // The module's own service id is used, from the map in batch mode or from one query per
        // row otherwise. An unknown service gives 0.
        if (enLote) {
            const auto s = servicios.find(filas::numero(g->fk_idSSG));
            filas::poner(fila.fk_idServicio, s == servicios.end() ? 0 : s->second);
        } else {
            filas::Lista<vornaldb::tServiciosSalida> servicio{vornaldb::tServiciosSalida::select(
                remoto, "WHERE fk_idSSG = " + std::to_string(filas::numero(g->fk_idSSG)), "*")};
            if (!servicio.leida() || remoto->fault) return paso.abortar(remoto, 0, AQUI);
            filas::poner(fila.fk_idServicio, servicio.vacia() ? 0 : filas::numero(servicio.primera()->idServicio));
        }
        filas::copiar(fila.fk_idSalidasLogicas, g->fk_idSalidasLogicas);
        filas::copiar(fila.OrdenBlock, g->OrdenBlock);
        filas::copiar(fila.OrdenDecrypt, g->OrdenDecrypt);
        filas::copiar(fila.OrdenEncrypt, g->OrdenEncrypt);
        // The stream identity travels on update too, so an edited PID
        // reaches a module that already holds the row.
        filas::copiar(fila.TipoStream, g->Tipo);
        filas::copiar(fila.StreamId, g->StreamId);
        filas::copiar(fila.AudioCode, g->AudioCode);
        filas::copiar(fila.PID, g->PID);
        filas::poner(fila.EstadoPendienteWR, 1);
        // A wanted PID is written live, also over a row the module holds
        // with a mark (a registration marks every row to be written again).
        filas::poner(fila.EstadoBorrado, 0);
        const auto antesDeInsertar = [&] { vornaldb::setText(fila.fk_idPSG, idTexto.c_str()); };
        const ResultadoFila r =
            enLote ? actualizarOInsertarEnLote(lote, fila, donde, enModulo, filas::numero(g->idPSG), antesDeInsertar)
                   : actualizarOInsertar(paso, remoto, fila, donde, antesDeInsertar);
        if (r == FILA_ABORTA) return PASO_ABORTA;
        ++(r == FILA_INSERTADA ? inserciones : actualizaciones);

        // Clearing EstadoPID keeps a filtered run from sending this PID again.
        vornaldb::tPIDsSalidaGlobal reinicio;
        filas::clave(reinicio.idPSG, g->idPSG);
        filas::poner(reinicio.EstadoPID, 0);
        reinicio.update(config);
        if (paso.fallo(config, 0, AQUI)) return PASO_ABORTA;
    }

    if (enLote) {
        const LoteModulo::Envio envio = lote.enviar();
        if (envio == LoteModulo::FALLO) return paso.abortar(remoto, 0, AQUI);
        if (envio == LoteModulo::DISTINTO) return PASO_REPETIR;
    }
    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    PasoSincronizacion::cierre(
        "------- PIDs      Salida   <<<---   PIDs      Entrada Global -------, version : %d, actualizaciones : %d, "
        "inserciones : %d, borrados : %d",
        paso.version(), actualizaciones, inserciones, borrados);
    return PASO_CAMBIO;
}

}  // namespace

// Runs the batch push first and repeats it call by call only on PASO_REPETIR.
int sincronizacionDatos::actualizaPIDsSalida() {
    const int r = empujarPIDs(*this, true);
    return r == PASO_REPETIR ? empujarPIDs(*this, false) : r;
}

}  // namespace vornal
