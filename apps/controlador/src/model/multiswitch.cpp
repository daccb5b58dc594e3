// The satellite multiswitch: band choice and loading of the DiSEqC positions.
#include "multiswitch.h"

#include <vector>

#include <zvkdb/Tables.h>

#include "filas.h"
#include "globales.h"

namespace vornal {

namespace {

// The tuner's IF window, MHz.
const uint32_t FI_MINIMA = 950;
const uint32_t FI_MAXIMA = 2150;

// Both bounds are inclusive: an IF of exactly 950 or 2150 MHz counts as inside the window.
bool enVentana(uint32_t fi) { return fi >= FI_MINIMA && fi <= FI_MAXIMA; }

}  // namespace

// If the low band's IF is outside the window, the result depends only on the high band's IF. If
// both are inside, the high band wins only when its IF is not above the low one. Example:
// frecuencia 11700, oscBajo 9750, oscAlto 10600 gives 1950 and 1100, both inside, so the result is
// true. With frecuencia 10700 the values are 950 and 100, so the result is false.
bool multiswitch::usarOsciladorAlto(int32_t frecuencia, int32_t oscBajo, int32_t oscAlto) const {
    // Unsigned on purpose: an oscillator above the frequency wraps far out of
    // the window.
    const uint32_t fiBaja = static_cast<uint32_t>(frecuencia) - static_cast<uint32_t>(oscBajo);
    const uint32_t fiAlta = static_cast<uint32_t>(frecuencia) - static_cast<uint32_t>(oscAlto);
    if (!enVentana(fiBaja)) return enVentana(fiAlta);
    return enVentana(fiAlta) && fiAlta <= fiBaja;
}

int multiswitch::cargarPosicionesDiSEqC() {
    // The list is cleared first, so a failed load leaves it empty, not stale.
    posiciones.clear();
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (3). Code error : %d in file %s, line %d\n", 0,
                   __FILE__, __LINE__);
        return 0;
    }
    std::vector<vornaldb::tDiSEqCGlobal*>* filas = vornaldb::tDiSEqCGlobal::select(bd, "", "*");
    if (bd->fault || filas == nullptr) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (3). Code error : %d in file %s, line %d\n",
                   bd->faultCode, __FILE__, __LINE__);
        vornaldb::tDiSEqCGlobal::freeVector(filas);
        // On a fault, the rows are freed and the database is rolled back before 0 is returned.
        bd->Rollback();
        return 0;
    }
    // Every column goes through enteroColumna, so NULL or non-numeric text becomes 0 before the
    // cast narrows it.
    for (const vornaldb::tDiSEqCGlobal* f : *filas)
        insertarPosicion(static_cast<uint16_t>(enteroColumna(f->Posicion)), static_cast<int32_t>(enteroColumna(f->Orbita)),
                         static_cast<uint16_t>(enteroColumna(f->Polaridad)), static_cast<uint16_t>(enteroColumna(f->Banda)),
                         static_cast<uint16_t>(enteroColumna(f->BandaSatelite)),
                         static_cast<uint16_t>(enteroColumna(f->FrecOscilador)));
    vornaldb::tDiSEqCGlobal::freeVector(filas);
    return 1;
}

void multiswitch::insertarPosicion(uint16_t Posicion, int32_t Orbita, uint16_t Polaridad, uint16_t Banda,
                                   uint16_t BandaSatelite, uint16_t FrecOscilador) {
    // Erasing first lets a later row with the same Posicion replace the earlier one; emplace alone
    // would keep the first.
    posiciones.erase(Posicion);
    posiciones.emplace(Posicion, tPosicionDiSEqC{Posicion, Orbita, Polaridad, Banda, BandaSatelite, FrecOscilador});
}

}  // namespace vornal
