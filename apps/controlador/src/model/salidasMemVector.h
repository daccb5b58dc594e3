// A module's RF or IP outputs: the list that shares their ownership, its
// lookups and the operations over all of them.
#ifndef CONTROLADOR_SALIDASMEMVECTOR_H
#define CONTROLADOR_SALIDASMEMVECTOR_H

#include <cstdint>
#include <memory>
#include <vector>

#include "salidaMem.h"

namespace vornal {

// Outputs in the order the module proxy appended them.  Lookups return the
// first match as one more shared owner (empty for none).  A null element is
// skipped everywhere.
class tSalidasMemVector : public std::vector<std::shared_ptr<tSalidaMem>> {
public:
    tSalidasMemVector() = default;
    virtual ~tSalidasMemVector();

    std::shared_ptr<tSalidaMem> getSalida(uint16_t idSalida);
    std::shared_ptr<tSalidaMem> getSalidaGlobal(uint16_t idSalidasLogicasGlobal);
    std::shared_ptr<tSalidaMem> getSalidaTSIDONID(uint16_t tsid, uint16_t onid);
    // getModoSalidaRF of the first output; 0 for an empty list.
    uint16_t getModoSalidaRF();
    // Raises flagGenerarSDT of every output.
    void setFlagGenerarSDT();
};

}  // namespace vornal

#endif
