// The controller's proxy of one chassis module: its inputs, services and the
// SDT templates of its inputs.
#ifndef CONTROLADOR_MODULO_H
#define CONTROLADOR_MODULO_H

#include <cstdint>
#include <string>

#include <headendcommon/si_sdt.h>

#include "entradasMemVector.h"
#include "servicioMemVector.h"

namespace vornal {

class tModulo {
public:
    // servicios gets this module as its owner.
    tModulo(uint16_t base, const std::string& mac, const std::string& host, const std::string& interfaz);
    tModulo(const tModulo&) = delete;
    tModulo& operator=(const tModulo&) = delete;
    virtual ~tModulo();

    SDTPatron sdtPatron;  // the inputs' SDTs while the module's SDTs are built
    std::string mac;
    tEntradasMemVector entradas;
    tServiciosMemVector servicios;
};

}  // namespace vornal

#endif
