// In-memory terrestrial input: load from NimCOFDMGlobal and change test.
#include "entradaMemCOFDM.h"

#include "filas.h"

namespace vornal {

tEntradaMemCOFDM::tEntradaMemCOFDM() { logMascara(MASCARA_INFO, LOG_DEBUG, "Creamos entrada COFDM en memoria"); }

tEntradaMemCOFDM::~tEntradaMemCOFDM() = default;

int tEntradaMemCOFDM::cargarEntrada(int id) {
    // Runs the shared two-row load: first the EntradasGlobal row, then the NimCOFDMGlobal row
    // whose fk_idEntradasGlobal matches id. A missing database, a fault or a missing row returns 0
    // before asignarDatos runs, so the input keeps its previous values.
    return cargarDesdeBD<vornaldb::tNimCOFDMGlobal>(
        *this, id, __FILE__, "Imposible cargar en memoria la salida NIM con idEntradaGlobal %i");
}

void tEntradaMemCOFDM::asignarDatos(const vornaldb::tEntradasGlobal& global,
                                    const vornaldb::tNimCOFDMGlobal& nim) {
    // The test reads the stored members before the copies below overwrite them, so it has to come
    // first. The identity columns are not part of the test. flagSDT is only raised here and never
    // cleared here.
    bool cambio = Frequency != enteroColumna(nim.Frequency) ||
                  tipoEntrada != enteroColumna(global.tipoEntrada) ||
                  Bandwidth != enteroColumna(nim.Bandwidth) || Hierarchy != enteroColumna(nim.Hierarchy) ||
                  PLP_ID != enteroColumna(nim.PLP_ID) || cambiaTSIDONID(global);
    if (cambio) flagSDT = true;

    // The common members are copied before this kind's own tuning.
    asignarDatosEntradasGlobal(global);
    idNimCOFDMGlobal = static_cast<uint16_t>(enteroColumna(nim.idNimCOFDMGlobal));
    idNimCOFDM = static_cast<uint16_t>(enteroColumna(nim.fk_idNimCOFDM));
    Frequency = static_cast<uint16_t>(enteroColumna(nim.Frequency));
    Bandwidth = static_cast<uint16_t>(enteroColumna(nim.Bandwidth));
    Hierarchy = static_cast<uint16_t>(enteroColumna(nim.Hierarchy));
    PLP_ID = static_cast<int16_t>(enteroColumna(nim.PLP_ID));
}

}  // namespace vornal
