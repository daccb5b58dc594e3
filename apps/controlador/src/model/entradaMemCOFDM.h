// In-memory terrestrial input: its NimCOFDMGlobal tuning.
#ifndef CONTROLADOR_ENTRADAMEMCOFDM_H
#define CONTROLADOR_ENTRADAMEMCOFDM_H

#include "entradaMem.h"

namespace vornal {

class tEntradaMemCOFDM : public tEntradaMem {
public:
    tEntradaMemCOFDM();
    ~tEntradaMemCOFDM() override;

    int cargarEntrada(int id) override;
    uint16_t getIdNimCOFDMGlobal() override { return idNimCOFDMGlobal; }
    uint16_t getIdNimCOFDM() override { return idNimCOFDM; }
    uint16_t getFrequency() override { return Frequency; }
    uint16_t getBandwidth() override { return Bandwidth; }
    uint16_t getHierarchy() override { return Hierarchy; }
    int16_t getPLP_ID() override { return PLP_ID; }
    // Copies both rows; raises flagSDT when a value the SDT depends on moved.
    virtual void asignarDatos(const vornaldb::tEntradasGlobal& global,
                              const vornaldb::tNimCOFDMGlobal& nim);

    uint16_t idNimCOFDMGlobal = 0;
    uint16_t idNimCOFDM = 0;
    uint16_t Frequency = 0;
    uint16_t Bandwidth = 0;
    uint16_t Hierarchy = 0;
    int16_t PLP_ID = 0;
};

}  // namespace vornal

#endif
