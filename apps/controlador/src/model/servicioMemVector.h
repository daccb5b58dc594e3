// A module's services: output placements merged with input services, their
// lookups and sorts, and the free PMT PID of an output.
#ifndef CONTROLADOR_SERVICIOMEMVECTOR_H
#define CONTROLADOR_SERVICIOMEMVECTOR_H

#include <cstdint>
#include <string>
#include <vector>

#include "servicioMem.h"

namespace vornal {

class tModuloMem;

// Services held by value: the output placements in the order of their rows
// (originals before duplicates and clones), then the services found only on
// an input.  Pointers handed out stay valid until the list grows, is sorted
// or reloaded.
class tServiciosMemVector : public std::vector<tServicioMem> {
public:
    tServiciosMemVector() = default;
    virtual ~tServiciosMemVector();

    bool tieneModulo() const { return modulo != nullptr; }
    // Reloads the module's services: its ServiciosSalidaGlobal rows from the
    // configuration database, then its ServiciosEntradaGlobal rows from the
    // runtime database.
    void cargarServicios(const std::string& mac);
    void addServicioSalida(vornaldb::tServiciosSalidaGlobal& fila);
    // Completes every placement of the input service, or appends it alone.
    void addServicioEntrada(const vornaldb::tServiciosEntradaGlobal& fila);

    void getServiciosEntrada(uint16_t numEntrada, uint16_t osid, std::vector<tServicioMem*>& servicios);
    tServicioMem* getServicio(int tsid, int onid, int osid);
    tServicioMem* getServicioSalida(int numSalida);
    // The first selected service with that LCN; with excluir, the service of
    // that input and SID is passed over.
    tServicioMem* getServicioLCN(uint16_t lcn, bool excluir, uint16_t numEntrada, uint16_t sid);
    int haySeleccionadoEnEntrada(int numEntrada);
    uint16_t getNumPIDsCA();
    void mostrarServicios();
    // Highest first.
    void ordenarPorLCN();
    void ordenarPorSID();
    // A PMT PID from 49 upward that no live service of the output uses; 128
    // when 49 to 127 are taken; 0 when the services cannot be read.
    uint16_t getPMTPidLibre(uint16_t numSalida);

    tModuloMem* modulo = nullptr;  // the owning module, not owned

private:
    // TSID, ONID and idEG of the service's input on the module; the debug
    // line conEntrada on success.
    void completarEntrada(tServicioMem& servicio, const char* conEntrada, const char* sinModulo);
};

}  // namespace vornal

#endif
