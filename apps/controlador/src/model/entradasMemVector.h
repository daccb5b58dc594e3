// A module's inputs: the list that owns them, its lookups and its dump to the
// log.
#ifndef CONTROLADOR_ENTRADASMEMVECTOR_H
#define CONTROLADOR_ENTRADASMEMVECTOR_H

#include <cstdint>
#include <memory>
#include <vector>

#include "entradaMem.h"

namespace vornal {

// Inputs in the order the module proxy added them.  Lookups scan from the
// first element and return the first match (null for none); the pointers
// stay valid until the element is removed or the list destroyed.  A null
// element is skipped everywhere.
class tEntradasMemVector : public std::vector<std::unique_ptr<tEntradaMem>> {
public:
    tEntradasMemVector() = default;
    // Deletes the inputs first to last.
    virtual ~tEntradasMemVector();

    tEntradaMem* getEntrada(uint16_t idEntrada);
    tEntradaMem* getEntradaGlobal(uint16_t idEntradasGlobal);
    tEntradaMem* getEntradaTSIDONID(uint16_t tsid, uint16_t onid, bool soloActivas);
    // One line per input (ids, stream identity, state and tuning).
    void mostrarEntradas();
};

}  // namespace vornal

#endif
