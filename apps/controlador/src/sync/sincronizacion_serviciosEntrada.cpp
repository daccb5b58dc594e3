// The services a module finds on its inputs, with their bitrates, from its
// SIDB into the headend's input-service table, and name and type changes
// passed on to the output services made from them.
#include <cstdint>
#include <string>

#include <zvkdb/CSqlite3.h>
#include <zvkdb/Tables.h>

#include "model/globales.h"
#include "registry/modulo.h"
#include "registry/sincronizacionDatos.h"
#include "sync_filas.h"
#include "sync_paso.h"

namespace vornal {

namespace {

// The controller's runtime database in a transaction, rolled back unless
// committed.
class TransaccionTemporal {
public:
    // The transaction counts as open only if beginTransaction left no fault, so the destructor
    // rolls back only a transaction that actually started.
    explicit TransaccionTemporal(vornaldb::CDB* bd) : bd_(bd) {
        bd_->beginTransaction();
        abierta_ = !bd_->fault;
    }
    ~TransaccionTemporal() {
        if (abierta_) bd_->Rollback();
    }
    TransaccionTemporal(const TransaccionTemporal&) = delete;
    TransaccionTemporal& operator=(const TransaccionTemporal&) = delete;
    bool abierta() const { return abierta_; }
    // A failed commit leaves the transaction open, so the destructor still rolls it back.
    bool confirmar() {
        bd_->Commit();
        if (bd_->fault) return false;
        abierta_ = false;
        return true;
    }

private:
    vornaldb::CDB* bd_;
    bool abierta_ = false;
};

// The condition of one input service of the module.
std::string condicionServicio(const std::string& mac, const vornaldb::tSqlite2parent& osid,
                              const vornaldb::tSqlite2parent& entrada) {
    // For example, OSID 301 on input 2 gives "WHERE MAC = '<mac>' AND OSID = 301 AND fk_idEntrada
    // = 2". Both numbers are cut to 16 bits.
    return "WHERE MAC = " + vornaldb::sqlQuote(mac) +
           " AND OSID = " + std::to_string(static_cast<uint16_t>(filas::numero(osid))) +
           " AND fk_idEntrada = " + std::to_string(static_cast<uint16_t>(filas::numero(entrada)));
}

// The module's input services into lista; false (logged) when the module
// could not be read.
bool leerServicios(PasoSincronizacion& paso,
                                                  filas::Lista<vornaldb::tServiciosEntrada>& lista) {
    // The module's SIDB is read with code 4. On a read failure the module client is rolled back
    // before returning false.
    XmlrpcClient* remoto = paso.modulo("SIDB", 4, AQUI);
    if (remoto == nullptr) return false;
    lista.v = vornaldb::tServiciosEntrada::select(remoto, "", "*");
    if (!lista.leida() || remoto->fault) {
        PasoSincronizacion::logFallo(true, 4, remoto->faultCode, AQUI);
        remoto->Rollback();
        return false;
    }
    return true;
}

}  // namespace

// Both steps run, even when the first one has nothing to do. An abort in either aborts the whole
// call; otherwise the smaller of the two step results is returned.
int sincronizacionDatos::actualizaServiciosEntradaYBitratesGlobal() {
    const int servicios = actualizaServiciosEntradaGlobal();
    if (servicios == PASO_ABORTA) return PASO_ABORTA;
    const int bitrates = actualizaBitratesServiciosEntradaGlobal();
    if (bitrates == PASO_ABORTA) return PASO_ABORTA;
    return servicios < bitrates ? servicios : bitrates;
}

int sincronizacionDatos::actualizaServiciosEntradaGlobal() {
    PasoSincronizacion paso(*this, versionesSIDB, {&VERSION_SERVICIOS_ENTRADA});
    if (paso.sincronizado()) return PASO_NADA;
    PasoSincronizacion::banner("******* Servicios Entrada --->>>  Servicios Entrada Global   *******");

    filas::Lista<vornaldb::tServiciosEntrada> servicios;
    if (!leerServicios(paso, servicios)) return PASO_ABORTA;
    // Per-service state resets on the module go through cliente.
    XmlrpcClient* remoto = cliente;

    vornaldb::CDB* temp = bdTempGlobal.get();
    if (temp == nullptr) {
        PasoSincronizacion::logFallo(false, 0, 0, AQUI);
        return PASO_ABORTA;
    }
    // The runtime transaction is opened before the step starts, so every early return below rolls
    // back the runtime database.
    TransaccionTemporal transaccion(temp);
    if (!transaccion.abierta()) return paso.abortar(temp, 0, AQUI);
    if (!paso.empezar(false, true, AQUI, 0)) return PASO_ABORTA;

    // Mark and sweep: every row of the module is first marked 1, each service the module reports
    // sets its row back to 0, and rows still marked are deleted. For example, 5 rows against 4
    // reported services leaves 1 to delete.
    const std::string delModulo = " WHERE MAC = " + vornaldb::sqlQuote(mac);
    vornaldb::tServiciosEntradaGlobal marca;
    filas::poner(marca.EstadoServicio, 1);
    marca.updateWhere(temp, delModulo);
    if (paso.fallo(temp, 0, AQUI)) return PASO_ABORTA;

    uint16_t actualizaciones = 0;
    uint16_t inserciones = 0;
    for (vornaldb::tServiciosEntrada* s : servicios) {
        const std::string condicion = condicionServicio(mac, s->OSID, s->fk_idEntrada);
        vornaldb::tServiciosEntradaGlobal fila;
        filas::copiar(fila.Tipo, s->Tipo);
        filas::copiar(fila.VideoFormat, s->VideoFormat);
        filas::copiar(fila.Nombre, s->Nombre);
        filas::copiar(fila.Proveedor, s->Proveedor);
        filas::copiar(fila.OLCN, s->OLCN);
        filas::copiar(fila.SimulcastLCN, s->SimulcastLCN);
        filas::copiar(fila.numPIDsCA, s->numPIDsCA);
        filas::copiar(fila.numMaxPIDsCA, s->numMaxPIDsCA);
        filas::copiar(fila.Bandera, s->Bandera);
        filas::copiar(fila.Bitrate, s->Bitrate);
        filas::poner(fila.EstadoServicio, 0);
        fila.updateWhere(temp, condicion);
        if (paso.fallo(temp, 0, AQUI)) return PASO_ABORTA;
        // When no row matched, the service is new. It is inserted with the key columns the
        // condition used: MAC, OSID and input.
        if (filas::cambiadas(temp) == 0) {
            vornaldb::setText(fila.MAC, mac.c_str());
            filas::poner(fila.OSID, static_cast<uint16_t>(filas::numero(s->OSID)));
            filas::poner(fila.fk_idEntrada, static_cast<uint16_t>(filas::numero(s->fk_idEntrada)));
            fila.insert(temp);
            if (paso.fallo(temp, 0, AQUI)) return PASO_ABORTA;
            ++inserciones;
        } else {
            ++actualizaciones;
        }
        // A failed copy to the output services would leave them behind the
        // input service once the version is marked: the step is taken again.
        if (actualizaServiciosSalidaGlobalDesdeEntrada(fila, condicion) == 0) return PASO_ABORTA;

        // The module's own row is reset to EstadoServicio 0 through the SIDB client.
        vornaldb::tServiciosEntrada estado;
        filas::clave(estado.idServicio, s->idServicio);
        filas::poner(estado.EstadoServicio, 0);
        estado.update(remoto);
        if (paso.fallo(remoto, 0, AQUI)) return PASO_ABORTA;
    }

    vornaldb::tServiciosEntradaGlobal::deleteWhere(temp, delModulo + " AND EstadoServicio = 1");
    if (paso.fallo(temp, 0, AQUI)) return PASO_ABORTA;
    // The deletion count is the number of rows the sweep removed.
    const auto borrados = static_cast<uint16_t>(filas::cambiadas(temp));

    // The runtime database is committed before the step is confirmed.
    if (!transaccion.confirmar()) return paso.abortar(temp, 3, AQUI);
    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    PasoSincronizacion::cierre(
        "------- Servicios Entrada  --->>>   Servicios Entrada Global -------, version : %d, actualizaciones : %d, "
        "inserciones : %d, borrados : %d",
        paso.version(), actualizaciones, inserciones, borrados);
    return PASO_CAMBIO;
}

// Passes name and type changes of an input service on to the controller's output services made
// from it, matched by MAC, OSID and input. Only the first matching output row is compared, but the
// update reaches every matching row. It returns 0 on a controller failure and 1 otherwise,
// including when no output uses the service.
int sincronizacionDatos::actualizaServiciosSalidaGlobalDesdeEntrada(const vornaldb::tServiciosEntradaGlobal& fila,
                                                                    const std::string& condicion) {
    vornaldb::CDB* config = bdConfigGlobal.get();
    if (config == nullptr) return 0;
    filas::Lista<vornaldb::tServiciosSalidaGlobal> salidas{
        vornaldb::tServiciosSalidaGlobal::select(config, condicion, "*")};
    if (!salidas.leida() || config->fault) {
        PasoSincronizacion::logFallo(false, 0, config->faultCode, AQUI);
        return 0;
    }
    if (salidas.vacia()) return 1;
    const vornaldb::tServiciosSalidaGlobal& primera = *salidas.primera();

    vornaldb::tServiciosSalidaGlobal cambio;
    bool cambiado = false;
    auto numerico = [&](vornaldb::tSqlite2parent& destino, const vornaldb::tSqlite2parent& entrada,
                        const vornaldb::tSqlite2parent& salida) {
        // Equal numbers leave the column unset, so the update does not touch it.
        if (filas::numero(entrada) == filas::numero(salida)) return;
        filas::copiar(destino, entrada);
        cambiado = true;
    };
    numerico(cambio.SimulcastLCN, fila.SimulcastLCN, primera.SimulcastLCN);
    numerico(cambio.Tipo, fila.Tipo, primera.Tipo);
    numerico(cambio.VideoFormat, fila.VideoFormat, primera.VideoFormat);
    // NombreEntrada always follows the input name. NombreSalida and the SAP request follow it only
    // while NombreForzado is 0.
    if (fila.Nombre.toString() != primera.NombreEntrada.toString()) {
        filas::copiar(cambio.NombreEntrada, fila.Nombre);
        if (filas::numero(primera.NombreForzado) == 0) {
            filas::copiar(cambio.NombreSalida, fila.Nombre);
            if (modulo != nullptr) modulo->flagGenerarSAP = true;
        }
        cambiado = true;
    }
    if (!cambiado) return 1;
    // EstadoServicio 1 is the mark the filtered output-service push selects on.
    filas::poner(cambio.EstadoServicio, 1);
    cambio.updateWhere(config, condicion);
    if (config->fault) {
        PasoSincronizacion::logFallo(false, 0, config->faultCode, AQUI);
        return 0;
    }
    return 1;
}

// Refreshes only the flag and bitrate of each input service, with no transaction and no step start
// or confirm. A row that faults is logged and skipped, and the version is marked anyway.
int sincronizacionDatos::actualizaBitratesServiciosEntradaGlobal() {
    PasoSincronizacion paso(*this, versionesSIDB, {&VERSION_BITRATE_BANDERA});
    if (paso.sincronizado()) return PASO_NADA;
    PasoSincronizacion::banner(
        "******* Bitrates flags from Servicios Entrada    --->>>   Servicios Entrada Global    *******");

    filas::Lista<vornaldb::tServiciosEntrada> servicios;
    if (!leerServicios(paso, servicios)) return PASO_ABORTA;
    vornaldb::CDB* temp = bdTempGlobal.get();
    if (temp == nullptr) {
        PasoSincronizacion::logFallo(false, 4, 0, AQUI);
        return PASO_ABORTA;
    }
    int actualizaciones = 0;
    for (vornaldb::tServiciosEntrada* s : servicios) {
        vornaldb::tServiciosEntradaGlobal fila;
        filas::copiar(fila.Bandera, s->Bandera);
        filas::copiar(fila.Bitrate, s->Bitrate);
        fila.updateWhere(temp, condicionServicio(mac, s->OSID, s->fk_idEntrada));
        if (temp->fault) {
            PasoSincronizacion::logFallo(false, 4, temp->faultCode, AQUI);
            continue;
        }
        ++actualizaciones;
    }
    paso.marcar();
    PasoSincronizacion::cierre(
        "------- Servicios Entrada (BITRATE Y BANDERAS)  --->>>   Servicios Entrada Global (BITRATE Y BANDERAS) "
        "-------, version : %d, actualizaciones : %d",
        paso.version(), actualizaciones);
    return PASO_CAMBIO;
}

}  // namespace vornal
