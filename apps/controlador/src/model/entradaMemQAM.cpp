// In-memory cable input: load from NimQAMGlobal and change test.
#include "entradaMemQAM.h"

#include "filas.h"

namespace vornal {

tEntradaMemQAM::tEntradaMemQAM() { logMascara(MASCARA_INFO, LOG_DEBUG, "Creamos entrada QAM en memoria"); }

tEntradaMemQAM::~tEntradaMemQAM() = default;

int tEntradaMemQAM::cargarEntrada(int id) {
    // Uses the shared load, with NimQAMGlobal as the input's own table. The line logged for a
    // missing own row has the same wording as the terrestrial input's.
    return cargarDesdeBD<vornaldb::tNimQAMGlobal>(
        *this, id, __FILE__, "Imposible cargar en memoria la salida NIM con idEntradaGlobal %i");
}

void tEntradaMemQAM::asignarDatos(const vornaldb::tEntradasGlobal& global, const vornaldb::tNimQAMGlobal& nim) {
    // Constelacion counts in the change test even though no getter exposes it. The test reads the
    // old members, so it must run before the copies below.
    bool cambio = Frequency != enteroColumna(nim.Frequency) ||
                  tipoEntrada != enteroColumna(global.tipoEntrada) ||
                  SymbolRate != enteroColumna(nim.SymbolRate) ||
                  Constelacion != enteroColumna(nim.Constelacion) || cambiaTSIDONID(global);
    if (cambio) flagSDT = true;

    asignarDatosEntradasGlobal(global);
    // The identity columns are stored without taking part in the test above.
    idNimQAMGlobal = static_cast<uint16_t>(enteroColumna(nim.idNimQAMGlobal));
    idNimQAM = static_cast<uint16_t>(enteroColumna(nim.fk_idNimQAM));
    Frequency = static_cast<uint16_t>(enteroColumna(nim.Frequency));
    SymbolRate = static_cast<uint16_t>(enteroColumna(nim.SymbolRate));
    Constelacion = static_cast<uint16_t>(enteroColumna(nim.Constelacion));
}

}  // namespace vornal
