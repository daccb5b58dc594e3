// In-memory cable input: its NimQAMGlobal tuning.
#ifndef CONTROLADOR_ENTRADAMEMQAM_H
#define CONTROLADOR_ENTRADAMEMQAM_H

#include "entradaMem.h"

namespace vornal {

class tEntradaMemQAM : public tEntradaMem {
public:
    tEntradaMemQAM();
    ~tEntradaMemQAM() override;

    int cargarEntrada(int id) override;
    uint16_t getFrequency() override { return Frequency; }
    uint16_t getSymbolRate() override { return SymbolRate; }
    // Copies both rows; raises flagSDT when a value the SDT depends on moved.
    virtual void asignarDatos(const vornaldb::tEntradasGlobal& global, const vornaldb::tNimQAMGlobal& nim);

    uint16_t idNimQAMGlobal = 0;
    uint16_t idNimQAM = 0;
    uint16_t Frequency = 0;
    uint16_t SymbolRate = 0;
    uint16_t Constelacion = 0;
};

}  // namespace vornal

#endif
