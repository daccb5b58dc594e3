// The two headend types, their plug-ins and the plug-in manager that picks one
// by the board's variant code.
#ifndef CONTROLADOR_CABECERA_TIPOS_H
#define CONTROLADOR_CABECERA_TIPOS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "customer/cabecera_quorvia.h"
#include "headend/cabecera.h"
#include "wizard/cabecera_default.h"

namespace vornal {

class tCabeceraPlugIn {
public:
    tCabeceraPlugIn(uint16_t tipo, std::string nombre) : tipo(tipo), nombre(std::move(nombre)) {}
    virtual ~tCabeceraPlugIn() = default;
    virtual std::unique_ptr<tCabecera> CreateCabecera() = 0;

    uint16_t tipo;
    std::string nombre;
};

class tCabeceraPlugInCabeceraDefault : public tCabeceraPlugIn {
public:
    tCabeceraPlugInCabeceraDefault();
    std::unique_ptr<tCabecera> CreateCabecera() override;
};

class tCabeceraPlugInCabeceraQuorvia : public tCabeceraPlugIn {
public:
    tCabeceraPlugInCabeceraQuorvia();
    std::unique_ptr<tCabecera> CreateCabecera() override;
};

class tCabeceraPlugInManager {
public:
    virtual ~tCabeceraPlugInManager() = default;
    // Registers the two built-in plug-ins; true.
    bool registrarPlugIns();
    // Stores the plug-in under its type, replacing one registered before.
    void registrarPlugIn(std::shared_ptr<tCabeceraPlugIn> plugIn);
    // The plug-in of that variant code; empty when there is none.
    std::shared_ptr<tCabeceraPlugIn> getPlugIn(uint16_t tipo) const;

private:
    std::map<uint16_t, std::shared_ptr<tCabeceraPlugIn>> plugIns_;
};

}  // namespace vornal

#endif
