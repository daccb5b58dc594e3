// Column setters shared by the wizard's writers: numbers as decimal text,
// texts as given.
#ifndef CONTROLADOR_WIZARD_FILAS_H
#define CONTROLADOR_WIZARD_FILAS_H

#include <cstdint>
#include <string>

#include <zvkdb/tSqlite2.h>

namespace vornal {

inline void ponerNumero(vornaldb::tSqlite2parent& columna, int64_t valor) {
    vornaldb::setText(columna, std::to_string(valor).c_str());
}

inline void ponerTexto(vornaldb::tSqlite2parent& columna, const std::string& valor) {
    vornaldb::setText(columna, valor.c_str());
}

}  // namespace vornal

#endif
