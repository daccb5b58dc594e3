#pragma once
// The module's local user accounts: table usuario of
// /vornal/DB/config_local.sqlite (idUsuario, usuario, clave, permisos,
// oculto, session, activo).  The library looks an account up by its name and
// changes its password, nothing else.
#include <vector>

#include <remotecmd/tables/Record.h>

namespace vornaldb {
namespace sq3 {

class tUsuario : public family::Record<shape::tUsuarioValues, shape::tUsuarioFlags> {
public:
    // "SELECT * FROM usuario " and the condition, formatted with the further
    // arguments in SQLite's printf dialect.  A new vector of new rows, never
    // null; the caller deletes both.
    static std::vector<tUsuario*>* doSelect(sqlite3* db, const char* condition, ...);

    // The modified columns of the row idUsuario names; a '%' in a written
    // value becomes a blank.  True without a statement when nothing changed.
    bool update(sqlite3* db) { return updateRow(db, true); }

    void setClave(tSqlite3parent value) { setColumn(clave, claveModified, value); }
};

}  // namespace sq3
}  // namespace vornaldb
