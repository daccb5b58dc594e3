// In-memory RF output of a module: its modulation from RFEmitGlobal and its
// bitrates.
#ifndef CONTROLADOR_SALIDAMEMRFEMIT_H
#define CONTROLADOR_SALIDAMEMRFEMIT_H

#include "salidaMem.h"

namespace vornal {

// RF output: the modulation columns of its RFEmitGlobal row plus two bitrates set from outside.
// getActivo is not overridden, so it gives the base's 0.
class tSalidaMemRFemit : public tSalidaMem {
public:
    tSalidaMemRFemit();
    ~tSalidaMemRFemit() override;

    // Raises flagGenerarNIT when a modulation value changed and
    // flagGenerarSDT when TSID or ONID changed.
    unsigned cargarSalida(const vornaldb::tSalidasLogicasGlobal& fila) override;
    uint32_t getBitRateAuxiliar() override;
    uint32_t getBitRateActual() override;
    void setBitRateAuxiliar(uint32_t valor) override;
    void setBitRateActual(uint32_t valor) override;
    void setFrecuencia(uint32_t valor) override;
    uint32_t getFrecuencia() override;
    uint16_t getAnchoBanda() override;
    uint16_t getModoOFDM() override;
    uint16_t getModoSalidaModulacion() override;
    uint16_t getIntervaloGuarda() override;
    uint16_t getConstelacion() override;
    uint16_t getCodeRate() override;
    uint16_t getEspectroSalida() override;
    uint16_t getSymbolRate() override;
    uint16_t getModoSalidaRF() override;
    uint16_t getSymbolRateSalida() override;

    // The modulation values as last loaded or set; asignarDatos compares eight of them with a new
    // row before copying.
    uint16_t ModoSalidaRF = 0;
    uint32_t Frecuencia = 0;
    uint16_t Ancho_Banda = 0;
    uint16_t Modo_OFDM = 0;
    uint16_t Intervalo_Guarda = 0;
    uint16_t Constelacion = 0;
    uint16_t Code_Rate = 0;
    uint16_t Espectro_Salida = 0;
    uint16_t Modo_Salida_Modulacion = 0;
    // Held only through the setters; no row sets them.
    uint32_t BitRateAuxiliar = 0;
    uint32_t BitRateActual = 0;
    // Returned by both getSymbolRate and getSymbolRateSalida.
    uint16_t Symbol_Rate = 0;

private:
    // Tests for a NIT change, then copies the logical row and all ten modulation columns.
    void asignarDatos(const vornaldb::tSalidasLogicasGlobal& fila, const vornaldb::tRFEmitGlobal& rf);
};

}  // namespace vornal

#endif
