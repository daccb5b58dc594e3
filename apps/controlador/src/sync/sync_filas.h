// Small helpers the table steps share: numbers of columns, owned select
// results, column copies, the changed-row count of the configuration
// database, and a module row written by its key.
#ifndef CONTROLADOR_SYNC_FILAS_H
#define CONTROLADOR_SYNC_FILAS_H

#include <cstdlib>
#include <string>
#include <vector>

#include <zvkdb/CDB.h>
#include <zvkdb/CSqlite3.h>
#include <zvkdb/tSqlite2.h>
#include <zvknet/XmlrpcClient.h>

#include "sync_paso.h"

namespace vornal {
namespace filas {

// A column's number, base 10; NULL counts as 0.
inline long numero(const vornaldb::tSqlite2parent& c) { return c.text != nullptr ? std::strtol(c.text, nullptr, 10) : 0; }

// A column's number as the decimal text a condition or a column takes.
inline std::string decimal(const vornaldb::tSqlite2parent& c) { return std::to_string(numero(c)); }

// destino takes origen's value (NULL stays NULL), marked changed.
inline void copiar(vornaldb::tSqlite2parent& destino, const vornaldb::tSqlite2parent& origen) {
    vornaldb::setText(destino, origen.text);
}

// destino takes the number in decimal, marked changed.
inline void poner(vornaldb::tSqlite2parent& destino, long valor) {
    vornaldb::setText(destino, std::to_string(valor).c_str());
}

// The value of a key written into the row's key column without marking it
// changed, so that an update by key selects the row by it.
inline void clave(vornaldb::tSqlite2parent& destino, const vornaldb::tSqlite2parent& valor) {
    vornaldb::setText(destino, valor.text);
    destino.changed = false;
}

// A select's rows, freed with their vector when it goes; v is null when the
// select failed.
template <typename Fila>
struct Lista {
    std::vector<Fila*>* v = nullptr;
    Lista() = default;
    explicit Lista(std::vector<Fila*>* filas) : v(filas) {}
    ~Lista() { Fila::freeVector(v); }
    Lista(const Lista&) = delete;
    Lista& operator=(const Lista&) = delete;
    bool leida() const { return v != nullptr; }
    bool vacia() const { return v == nullptr || v->empty(); }
    Fila* primera() const { return vacia() ? nullptr : v->front(); }
    typename std::vector<Fila*>::const_iterator begin() const { return v->begin(); }
    typename std::vector<Fila*>::const_iterator end() const { return v->end(); }
};

// Rows the last statement on bd changed; -1 when bd is not a local database
// (the count is then unknown and taken as a match).
inline int cambiadas(vornaldb::CDB* bd) {
    auto* local = dynamic_cast<vornaldb::CSqlite3*>(bd);
    return local != nullptr ? sqlite3_changes(local->db) : -1;
}

}  // namespace filas

// After a module update by key: escrita tells whether the module held the
// row (its changed-row count); without it the global row keeps its mark and
// a warning names the table, the module and the link.  False when the count
// could not be had (the step aborted).
bool filaEscrita(PasoSincronizacion& paso, XmlrpcClient* remoto, const std::string& mac, const char* tabla,
                 const vornaldb::tSqlite2parent& enlace, bool& escrita);

// A module row written by its key, then, when the module held it, the
// global row's Estado cleared in the controller's database.  False when the
// step aborted.
template <typename FilaModulo, typename FilaGlobal>
bool escribirPorClave(PasoSincronizacion& paso, XmlrpcClient* remoto, vornaldb::CDB* config, const std::string& mac,
                      const FilaModulo& fila, FilaGlobal& global, const char* tabla,
                      const vornaldb::tSqlite2parent& enlace, bool& escrita) {
    fila.update(remoto);
    if (paso.fallo(remoto, 0, __FILE__, __LINE__)) return false;
    if (!filaEscrita(paso, remoto, mac, tabla, enlace, escrita)) return false;
    if (!escrita) return true;
    vornaldb::setText(global.Estado, "0");
    global.update(config);
    return !paso.fallo(config, 0, __FILE__, __LINE__);
}

// Time-out of a module's changed-row count.
const int ESPERA_CAMBIOS_MS = 4000;

// A module row written by condition, or inserted when the module held none
// (its changed-row count is 0); antesDeInsertar sets the link column and what
// else only a new row carries.  FILA_ACTUALIZADA, FILA_INSERTADA, or
// FILA_ABORTA when the step aborted.
enum ResultadoFila { FILA_ABORTA, FILA_ACTUALIZADA, FILA_INSERTADA };
template <typename FilaModulo, typename AntesDeInsertar>
ResultadoFila actualizarOInsertar(PasoSincronizacion& paso, XmlrpcClient* remoto, FilaModulo& fila,
                                  const std::string& donde, AntesDeInsertar&& antesDeInsertar) {
    fila.updateWhere(remoto, donde);
    if (paso.fallo(remoto, 0, __FILE__, __LINE__)) return FILA_ABORTA;
    int cambios = 0;
    remoto->xmlrpc_changes(cambios, ESPERA_CAMBIOS_MS);
    if (paso.fallo(remoto, 0, __FILE__, __LINE__)) return FILA_ABORTA;
    if (cambios != 0) return FILA_ACTUALIZADA;
    antesDeInsertar();
    fila.insert(remoto);
    if (paso.fallo(remoto, 0, __FILE__, __LINE__)) return FILA_ABORTA;
    return FILA_INSERTADA;
}

}  // namespace vornal

#endif
