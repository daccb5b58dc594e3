// A module's scan results copied whole into the headend's InputScanGlobal.
#include <string>

#include <zvkdb/Tables.h>

#include "model/globales.h"
#include "registry/sincronizacionDatos.h"
#include "sync_filas.h"
#include "sync_paso.h"

namespace vornal {

// Runs with no sincronizado check, so every call rebuilds the table; it returns PASO_CAMBIO after
// the commit and PASO_ABORTA on any failure.
int sincronizacionDatos::actualizaInputScanGlobal() {
    PasoSincronizacion paso(*this, versionesConfDB, {&VERSION_INPUT_SCAN});
    PasoSincronizacion::banner(" INICIO *******  InputScan  --->>>  InputScan global           *******");

    XmlrpcClient* remoto = paso.modulo("ConfDB", 3, AQUI);
    if (remoto == nullptr) return PASO_ABORTA;
    filas::Lista<vornaldb::tInputScan> escaneo{vornaldb::tInputScan::select(remoto, "", "*")};
    // The module is read before the controller is opened, so a failed read rolls back only the
    // module client and leaves InputScanGlobal untouched.
    if (!escaneo.leida() || remoto->fault) {
        PasoSincronizacion::logFallo(false, 3, remoto->faultCode, AQUI);
        remoto->Rollback();
        return PASO_ABORTA;
    }

    vornaldb::CDB* config = paso.controlador(3, AQUI);
    if (config == nullptr || !paso.empezar(false, true, AQUI, 3)) return PASO_ABORTA;
    int lastRowId = 0;
    // WHERE 1 empties the whole table, with no MAC filter; if the module returned no rows, the
    // committed table ends up empty.
    config->execQuery("DELETE FROM InputScanGlobal WHERE 1", lastRowId, "InputScanGlobal", vornaldb::ROW_TIMEOUT_MS);
    if (paso.fallo(config, 3, AQUI)) return PASO_ABORTA;
    int inserciones = 0;
    // Each scan row is copied field by field, and these fourteen columns are the only ones set in
    // the global row.
    for (vornaldb::tInputScan* e : escaneo) {
        vornaldb::tInputScanGlobal fila;
        filas::copiar(fila.fk_idEntrada, e->fk_idEntrada);
        filas::copiar(fila.InputType, e->InputType);
        filas::copiar(fila.Channel, e->Channel);
        filas::copiar(fila.Frequency, e->Frequency);
        filas::copiar(fila.DiSEqC, e->DiSEqC);
        filas::copiar(fila.Bandwidth, e->Bandwidth);
        filas::copiar(fila.SymbolRate, e->SymbolRate);
        filas::copiar(fila.Constellation, e->Constellation);
        filas::copiar(fila.Stream, e->Stream);
        filas::copiar(fila.isDVB, e->isDVB);
        filas::copiar(fila.ONID, e->ONID);
        filas::copiar(fila.TSID, e->TSID);
        filas::copiar(fila.CellID, e->CellID);
        filas::copiar(fila.BerOK, e->BerOK);
        fila.insert(config);
        // The first failed insert returns before confirmar, so neither the delete nor the earlier
        // inserts are confirmed by this call.
        if (paso.fallo(config, 3, AQUI)) return PASO_ABORTA;
        ++inserciones;
    }

    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    // Updates are logged as 0 because this step only deletes and inserts.
    PasoSincronizacion::cierre(
        "FIN ------- InputScan           --->>>    InputScan global         -------, version INPUT_SCAN : %d, "
        "actualizaciones : %d, inserciones : %d",
        paso.version(), 0, inserciones);
    return PASO_CAMBIO;
}

}  // namespace vornal
