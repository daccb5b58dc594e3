// The headend of every board but the customer's: the headend object with the
// installation wizard.
#ifndef CONTROLADOR_CABECERA_DEFAULT_H
#define CONTROLADOR_CABECERA_DEFAULT_H

#include <chrono>
#include <cstdint>

#include "headend/cabecera.h"

namespace vornal {

// The headend of every board but the customer's.
class tCabeceraDefault : public tCabecera {
public:
    tCabeceraDefault();
    int getTipoCabecera() override { return 21; }

    // The wizard file into jsonWizard; true when it is usable.
    bool leerConfiguracionWizard() override;
    // The wizard data into the configuration database in one transaction;
    // the recalculation's result after the commit, 0 after a rollback.
    int AplicarDatosConfiguracionCabecera() override;
    // The wizard's services allocated to the module outputs and the global
    // tables rewritten from the result inside the caller's transaction, the
    // logical outputs numbered from tsidInicial; 0 on a failure, else the
    // allocation's result.
    int recalcularConfiguracionWizard(uint16_t tsidInicial);
    // Times of the last recalculation: the allocation, and the writing of its
    // result.
    std::chrono::nanoseconds duracionAsignacion{0};
    std::chrono::nanoseconds duracionEscritura{0};
};

}  // namespace vornal

#endif
