// Small helpers of the table steps that carry rows from a module into the
// global tables: numbers of columns, owned select results, column copies and
// the changed-row count of the configuration database.
#ifndef CONTROLADOR_SYNC_FILAS_H
#define CONTROLADOR_SYNC_FILAS_H

#include <cstdlib>
#include <string>
#include <vector>

#include <zvkdb/CDB.h>
#include <zvkdb/CSqlite3.h>
#include <zvkdb/tSqlite2.h>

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

// A select's rows, freed when it goes.
template <typename Fila>
struct Lista {
    std::vector<Fila*>* v;
    explicit Lista(std::vector<Fila*>* filas) : v(filas) {}
    ~Lista() { Fila::freeVector(v); }
    Lista(const Lista&) = delete;
    Lista& operator=(const Lista&) = delete;
    bool vacia() const { return v == nullptr || v->empty(); }
    Fila* primera() const { return vacia() ? nullptr : v->front(); }
};

// Rows the last statement on bd changed; -1 when bd is not a local database
// (the count is then unknown and taken as a match).
inline int cambiadas(vornaldb::CDB* bd) {
    auto* local = dynamic_cast<vornaldb::CSqlite3*>(bd);
    return local != nullptr ? sqlite3_changes(local->db) : -1;
}

}  // namespace filas
}  // namespace vornal

#endif
