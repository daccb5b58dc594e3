// Small pieces the controller-to-module table steps share: the rows of a
// select freed when the step ends, a column read as a number, and a column
// copied from one row to another.
#ifndef CONTROLADOR_SYNC_FILAS_H
#define CONTROLADOR_SYNC_FILAS_H

#include <cstdlib>
#include <string>
#include <vector>

#include <zvkdb/CDB.h>
#include <zvkdb/tSqlite2.h>
#include <zvknet/XmlrpcClient.h>

#include "sync_paso.h"

namespace vornal {

// The rows of one select, freed with their vector when the step ends.
template <typename Fila>
struct FilasSelect {
    std::vector<Fila*>* v = nullptr;
    FilasSelect() = default;
    explicit FilasSelect(std::vector<Fila*>* filas) : v(filas) {}
    FilasSelect(const FilasSelect&) = delete;
    FilasSelect& operator=(const FilasSelect&) = delete;
    ~FilasSelect() { Fila::freeVector(v); }
    bool leida() const { return v != nullptr; }
    typename std::vector<Fila*>::const_iterator begin() const { return v->begin(); }
    typename std::vector<Fila*>::const_iterator end() const { return v->end(); }
};

// A column's number, base 10; NULL counts as 0.
inline long numeroColumna(const vornaldb::tSqlite2parent& c) {
    return c.text != nullptr ? std::strtol(c.text, nullptr, 10) : 0;
}

// The value of origen written into destino, NULL included.
inline void copiar(vornaldb::tSqlite2parent& destino, const vornaldb::tSqlite2parent& origen) {
    vornaldb::setText(destino, origen.text);
}

// The value of a key written into the row's key column without marking it
// changed, so that an update by key selects the row by it.
inline void clave(vornaldb::tSqlite2parent& destino, const vornaldb::tSqlite2parent& valor) {
    vornaldb::setText(destino, valor.text);
    destino.changed = false;
}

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

}  // namespace vornal

#endif
