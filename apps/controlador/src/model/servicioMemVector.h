// A module's services: output placements merged with input services, their
// lookups and sorts, and the free PMT PID of an output.
#ifndef CONTROLADOR_SERVICIOMEMVECTOR_H
#define CONTROLADOR_SERVICIOMEMVECTOR_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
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
    // when 49 to 127 are taken; 0 when the services cannot be read.  Reads
    // the module's service rows each time (see tPMTPidsModulo).
    uint16_t getPMTPidLibre(uint16_t numSalida);

    tModuloMem* modulo = nullptr;  // the owning module, not owned

private:
    // TSID, ONID and idEG of the service's input on the module; the debug
    // line conEntrada on success.
    void completarEntrada(tServicioMem& servicio, const char* conEntrada, const char* sinModulo);
};

// The PMT PIDs of one module's outputs for a run of allocations, such as
// one synchronisation step: the module's service rows are read once, at the
// first allocation, and the step tells of every row it writes or deletes
// afterwards, so each allocation answers what a fresh read of the rows would.
class tPMTPidsModulo {
public:
    explicit tPMTPidsModulo(tServiciosMemVector& servicios) : servicios(servicios) {}

    // As tServiciosMemVector::getPMTPidLibre.
    uint16_t libre(uint16_t numSalida);
    // The row idSSG was written live (EstadoBorrado 0) with the PMT PID
    // pmt, or with its PMT PID unchanged when pmt is null.
    void escrita(long idSSG, const char* pmt);
    // The row idSSG was deleted.
    void borrada(long idSSG);

private:
    // The place of a PMT_pid value in the rows' order: numbers first by
    // value, then texts by their bytes (NULLs are never counted).
    using Orden = std::tuple<bool, double, std::string>;
    struct Fila {
        uint16_t salida = 0;
        bool viva = false;     // EstadoBorrado 0 or NULL
        bool conPid = false;   // PMT_pid not NULL
        Orden orden;
        uint16_t pid = 0;
        bool cuenta() const;   // live with a PID inside the range
    };
    bool leer();
    void poner(long idSSG, const Fila& fila);
    void quitar(long idSSG);
    static Fila fila(const char* salida, const char* borrado, const char* pmt);

    tServiciosMemVector& servicios;
    bool leidas = false;
    std::map<long, Fila> filas;
    // Per output, the counted PIDs in the rows' order.
    std::map<uint16_t, std::multiset<std::pair<Orden, uint16_t>>> porSalida;
};

}  // namespace vornal

#endif
