// In-memory RF output: load from RFEmitGlobal, its change tests and getters.
#include "salidaMemRFemit.h"

#include "filas.h"

namespace vornal {

tSalidaMemRFemit::tSalidaMemRFemit() { logMascara(MASCARA_INFO, LOG_DEBUG, "Creamos salida RFEMIT en memoria"); }

tSalidaMemRFemit::~tSalidaMemRFemit() = default;

// Same load as the IP output, using the first RFEmitGlobal row. With no row or on a database
// fault, the stored values and flags stay as they were.
unsigned tSalidaMemRFemit::cargarSalida(const vornaldb::tSalidasLogicasGlobal& fila) {
    return cargarConFila<vornaldb::tRFEmitGlobal>(
        fila, __FILE__, "Imposible cargar en memoria el RFEMITGLOBAL con idSLG %i",
        [&](const vornaldb::tRFEmitGlobal& rf) { asignarDatos(fila, rf); });
}

// The test runs on the old values before they are overwritten: a stored Frecuencia 474000 against
// a row with 482000 raises flagGenerarNIT. It only raises the flag, and with the all-zero values
// before the first load any nonzero column counts as a change.
void tSalidaMemRFemit::asignarDatos(const vornaldb::tSalidasLogicasGlobal& fila, const vornaldb::tRFEmitGlobal& rf) {
    // Spectrum inversion and modulation mode are not part of the NIT's
    // delivery description.
    if (Frecuencia != enteroColumna(rf.Frecuencia) || ModoSalidaRF != enteroColumna(rf.ModoSalidaRF) ||
        Symbol_Rate != enteroColumna(rf.Symbol_Rate) || Constelacion != enteroColumna(rf.Constelacion) ||
        Ancho_Banda != enteroColumna(rf.Ancho_Banda) || Modo_OFDM != enteroColumna(rf.Modo_OFDM) ||
        Intervalo_Guarda != enteroColumna(rf.Intervalo_Guarda) || Code_Rate != enteroColumna(rf.Code_Rate))
        flagGenerarNIT = 1;
    // The logical row comes after the NIT test and raises flagGenerarSDT by its own test of TSID
    // and ONID.
    asignarSalidaLogica(fila);
    ModoSalidaRF = static_cast<uint16_t>(enteroColumna(rf.ModoSalidaRF));
    Frecuencia = static_cast<uint32_t>(enteroColumna(rf.Frecuencia));
    Ancho_Banda = static_cast<uint16_t>(enteroColumna(rf.Ancho_Banda));
    Symbol_Rate = static_cast<uint16_t>(enteroColumna(rf.Symbol_Rate));
    Modo_OFDM = static_cast<uint16_t>(enteroColumna(rf.Modo_OFDM));
    Intervalo_Guarda = static_cast<uint16_t>(enteroColumna(rf.Intervalo_Guarda));
    Constelacion = static_cast<uint16_t>(enteroColumna(rf.Constelacion));
    Code_Rate = static_cast<uint16_t>(enteroColumna(rf.Code_Rate));
    Espectro_Salida = static_cast<uint16_t>(enteroColumna(rf.Espectro_Salida));
    Modo_Salida_Modulacion = static_cast<uint16_t>(enteroColumna(rf.Modo_Salida_Modulacion));
}

// The two bitrates are never read from the row: only the setters change them, and a reload leaves
// them as set.
uint32_t tSalidaMemRFemit::getBitRateAuxiliar() { return BitRateAuxiliar; }
uint32_t tSalidaMemRFemit::getBitRateActual() { return BitRateActual; }
void tSalidaMemRFemit::setBitRateAuxiliar(uint32_t valor) { BitRateAuxiliar = valor; }
void tSalidaMemRFemit::setBitRateActual(uint32_t valor) { BitRateActual = valor; }
// The set value is what the next load compares against, so a row that differs from it raises
// flagGenerarNIT.
void tSalidaMemRFemit::setFrecuencia(uint32_t valor) { Frecuencia = valor; }
uint32_t tSalidaMemRFemit::getFrecuencia() { return Frecuencia; }
uint16_t tSalidaMemRFemit::getAnchoBanda() { return Ancho_Banda; }
uint16_t tSalidaMemRFemit::getModoOFDM() { return Modo_OFDM; }
uint16_t tSalidaMemRFemit::getModoSalidaModulacion() { return Modo_Salida_Modulacion; }
uint16_t tSalidaMemRFemit::getIntervaloGuarda() { return Intervalo_Guarda; }
uint16_t tSalidaMemRFemit::getConstelacion() { return Constelacion; }
uint16_t tSalidaMemRFemit::getCodeRate() { return Code_Rate; }
uint16_t tSalidaMemRFemit::getEspectroSalida() { return Espectro_Salida; }
uint16_t tSalidaMemRFemit::getSymbolRate() { return Symbol_Rate; }
uint16_t tSalidaMemRFemit::getModoSalidaRF() { return ModoSalidaRF; }
// Gives the same Symbol_Rate as getSymbolRate.
uint16_t tSalidaMemRFemit::getSymbolRateSalida() { return Symbol_Rate; }

}  // namespace vornal
