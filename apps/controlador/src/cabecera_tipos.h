// The two headend types, their plug-ins and the plug-in manager that picks one
// by the board's variant code.
#ifndef CONTROLADOR_CABECERA_TIPOS_H
#define CONTROLADOR_CABECERA_TIPOS_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cabecera.h"
#include "cabecera_quorvia.h"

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
