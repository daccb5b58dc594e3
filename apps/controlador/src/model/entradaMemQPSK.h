// In-memory satellite input: its NimGlobal tuning and the write-back of its
// TSID and ONID.
#ifndef CONTROLADOR_ENTRADAMEMQPSK_H
#define CONTROLADOR_ENTRADAMEMQPSK_H

#include "entradaMem.h"

namespace vornal {

class tEntradaMemQPSK : public tEntradaMem {
public:
    tEntradaMemQPSK();
    ~tEntradaMemQPSK() override;

    int cargarEntrada(int id) override;
    // Stores the new TSID and ONID in memory, raises flagSDT and writes them
    // into the input's EntradasGlobal row: 1 written, 0 on a database fault.
    int actualizarEntradaBD(uint16_t tsid, uint16_t onid) override;
    uint16_t getIdNimGlobal() override { return idNimGlobal; }
    uint16_t getIdNim() override { return idNim; }
    uint16_t getFrequency() override { return Frequency; }
    uint16_t getSymbolRate() override { return SymbolRate; }
    uint32_t getFe() override { return fe; }
    uint16_t getDiSEqC() override { return DiSEqC; }
    uint16_t getModoPLS() override { return ModoPLS; }
    uint32_t getScramblingID() override { return ScramblingID; }
    int16_t getStreamID() override { return StreamID; }
    // Copies both rows; raises flagSDT when a value the SDT depends on moved.
    virtual void asignarDatos(const vornaldb::tEntradasGlobal& global, const vornaldb::tNimGlobal& nim);

    uint16_t idNimGlobal = 0;
    uint16_t idNim = 0;
    uint16_t Frequency = 0;
    uint16_t SymbolRate = 0;
    uint32_t fe = 0;
    uint16_t DiSEqC = 0;
    uint16_t ModoPLS = 0;
    uint32_t ScramblingID = 0;
    int16_t StreamID = -1;
};

}  // namespace vornal

#endif
