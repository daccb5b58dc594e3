// What the in-memory outputs and service list read of the module that holds
// them: its MAC, its inputs, its services and its inputs' SDTs.  The module
// proxy implements it.
#ifndef CONTROLADOR_MODULOMEM_H
#define CONTROLADOR_MODULOMEM_H

#include <string>

#include <headendcommon/si_sdt.h>

#include "entradasMemVector.h"
#include "servicioMemVector.h"

namespace vornal {

class tModuloMem {
public:
    virtual const std::string& macModulo() const = 0;
    virtual tEntradasMemVector& entradasModulo() = 0;
    virtual tServiciosMemVector& serviciosModulo() = 0;
    virtual SDTPatron& patronSDTModulo() = 0;

protected:
    ~tModuloMem() = default;
};

}  // namespace vornal

#endif
