// The satellite multiswitch: the LNB band for a frequency and the headend's
// DiSEqC positions.
#ifndef CONTROLADOR_MULTISWITCH_H
#define CONTROLADOR_MULTISWITCH_H

#include <cstdint>
#include <map>

namespace vornal {

// One DiSEqC position, as a DiSEqCGlobal row gives it.
struct tPosicionDiSEqC {
    uint16_t Posicion = 0;
    int32_t Orbita = 0;
    uint16_t Polaridad = 0;
    uint16_t Banda = 0;
    uint16_t BandaSatelite = 0;
    uint16_t FrecOscilador = 0;
};

class multiswitch {
public:
    multiswitch() = default;
    virtual ~multiswitch() = default;

    // True when the high-band oscillator is to be used for that satellite
    // frequency (all in MHz): the IF that the tuner can receive (950 to 2150
    // MHz), the lower one when both can.
    bool usarOsciladorAlto(int32_t frecuencia, int32_t oscBajo, int32_t oscAlto) const;
    // posiciones := the DiSEqCGlobal rows of config_global; 1, or 0 on a
    // database fault.
    int cargarPosicionesDiSEqC();
    // Stores a position, replacing one with the same number.
    void insertarPosicion(uint16_t Posicion, int32_t Orbita, uint16_t Polaridad, uint16_t Banda,
                          uint16_t BandaSatelite, uint16_t FrecOscilador);

    std::map<uint16_t, tPosicionDiSEqC> posiciones;
};

}  // namespace vornal

#endif
