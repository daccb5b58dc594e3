// Column values of record rows as the in-memory model takes them.
#ifndef CONTROLADOR_FILAS_H
#define CONTROLADOR_FILAS_H

#include <cstdlib>
#include <string>

#include <zvkdb/tSqlite2.h>

namespace vornal {

// The column's integer (its text read with strtol, base 10); 0 for NULL or
// text that is not a number.
inline long enteroColumna(const vornaldb::tSqlite2parent& columna) {
    return columna.text != nullptr ? std::strtol(columna.text, nullptr, 10) : 0;
}

// The column's text; the four letters "NULL" for NULL.
inline std::string textoColumna(const vornaldb::tSqlite2parent& columna) {
    return columna.toString();
}

}  // namespace vornal

#endif
