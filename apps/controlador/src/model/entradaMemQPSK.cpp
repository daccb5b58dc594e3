// In-memory satellite input: load from NimGlobal, change test and the
// write-back of TSID and ONID.
#include "entradaMemQPSK.h"

#include <platform/log.h>
#include <zvkdb/DbLog.h>

#include "filas.h"

namespace vornal {

tEntradaMemQPSK::tEntradaMemQPSK() { logMascara(MASCARA_INFO, LOG_DEBUG, "Creamos entrada QPSK en memoria"); }

tEntradaMemQPSK::~tEntradaMemQPSK() = default;

int tEntradaMemQPSK::cargarEntrada(int id) {
    // Uses the shared load, with NimGlobal as the input's own table; any failure returns 0 and the
    // input keeps what it had.
    return cargarDesdeBD<vornaldb::tNimGlobal>(
        *this, id, __FILE__, "Imposible cargar en memoria la entrada NIM con idEntradaGlobal %i");
}

void tEntradaMemQPSK::asignarDatos(const vornaldb::tEntradasGlobal& global, const vornaldb::tNimGlobal& nim) {
    // fe, DiSEqC and STANDBY are not in the test, so a change in those alone does not raise
    // flagSDT. The PLS mode, scrambling id and stream id are in it.
    bool cambio = Frequency != enteroColumna(nim.Frequency) ||
                  tipoEntrada != enteroColumna(global.tipoEntrada) ||
                  SymbolRate != enteroColumna(nim.SymbolRate) || cambiaTSIDONID(global) ||
                  ModoPLS != enteroColumna(nim.ModoPLS) ||
                  ScramblingID != enteroColumna(nim.ScramblingID) ||
                  StreamID != enteroColumna(nim.StreamID);
    if (cambio) flagSDT = true;

    asignarDatosEntradasGlobal(global);
    idNimGlobal = static_cast<uint16_t>(enteroColumna(nim.idNimGlobal));
    idNim = static_cast<uint16_t>(enteroColumna(nim.fk_idNim));
    Frequency = static_cast<uint16_t>(enteroColumna(nim.Frequency));
    SymbolRate = static_cast<uint16_t>(enteroColumna(nim.SymbolRate));
    fe = static_cast<uint32_t>(enteroColumna(nim.fe));
    DiSEqC = static_cast<uint16_t>(enteroColumna(nim.DiSEqC));
    ModoPLS = static_cast<uint16_t>(enteroColumna(nim.ModoPLS));
    ScramblingID = static_cast<uint32_t>(enteroColumna(nim.ScramblingID));
    StreamID = static_cast<int16_t>(enteroColumna(nim.StreamID));
    // Of the three input kinds in these files, this is the only one that sets the common standby
    // member from its own row.
    standby = static_cast<uint16_t>(enteroColumna(nim.STANDBY));
}

// The memory members and flagSDT are updated before the write. A return of 0 therefore leaves
// memory and the flag holding the new TSID and ONID while the database row keeps the old ones.
int tEntradaMemQPSK::actualizarEntradaBD(uint16_t tsid, uint16_t onid) {
    TSID = tsid;
    ONID = onid;
    // Only TSID and ONID are set on this fresh row before the update.
    vornaldb::tEntradasGlobal fila;
    fila.setTSID(tsid);
    fila.setONID(onid);
    flagSDT = true;

    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) {
        logMascara(MASCARA_ERRORES, LOG_ERR,
                   "Imposible actualizar la entrada %u: base de datos de configuracion no abierta in file %s, line %d\n",
                   static_cast<unsigned>(idEntradasGlobal), __FILE__, __LINE__);
        return 0;
    }
    // The row is chosen by the idEntradasGlobal that the last load stored in this input.
    fila.updateWhere(bd, "WHERE idEntradasGlobal = " + std::to_string(idEntradasGlobal));
    if (bd->fault) {
        // The database error is logged only when MASCARA_ERRORES is set; the return of 0 does not
        // depend on the mask.
        if (logActivo(MASCARA_ERRORES)) vornaldb::logDatabaseError(0, bd->faultCode, __FILE__, __LINE__);
        return 0;
    }
    return 1;
}

}  // namespace vornal
