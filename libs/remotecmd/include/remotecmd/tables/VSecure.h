#pragma once
// The TVs registered for scrambled hospitality channels: table VSecure of
// /vornal/DB/vsec_global.sqlite, one row per TV (its CAM's serial number in
// idCliente, its RSA public key as hexadecimal text in K_Publica, the shared
// scrambling key encrypted for it in EK_Shared).  The CAM list commands, the
// remote management daemon and the key generator work on it through this
// class.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <remotecmd/tables/Record.h>

namespace vornaldb {
namespace sq3 {

// The database that holds the table.
inline const std::string VSECURE_DB{"/vornal/DB/vsec_global.sqlite"};

class tVSecure : public family::Record<shape::tVSecureValues, shape::tVSecureFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tVSecure)

    // The modified columns of the row idVSecure names; a '%' in a written
    // value becomes a blank.  True without a statement when nothing changed.
    bool update(sqlite3* db) { return updateRow(db, true); }
    // Every column; a new row's id (idVSecure left NULL) goes to idVSecure.
    bool insert(sqlite3* db) { return insertRow(db); }
    static bool deleteAll(sqlite3* db, bool vacuum) { return deleteAllRows(db, vacuum); }
    // The modified columns written to every row the condition (the text
    // after WHERE, used as it is) selects; a '%' in a written value becomes
    // a blank.  Three attempts, each failure told on standard error; true
    // without a statement when nothing changed.
    bool updateWhere(sqlite3* db, const char* condition);
    // The id and the serial number of every row with both, in table order,
    // without the other columns; the serial number as LIKE reads it (up to
    // a NUL).  The family's three attempts; false, rows empty, when the
    // table cannot be read.
    using Serials = std::vector<std::pair<sqlite3_int64, std::string>>;
    static bool readSerials(sqlite3* db, Serials& rows);
    class Writer;
    REMOTECMD_FREE_VECTOR(tVSecure)

    REMOTECMD_SETTER(Fabricante, Fabricante)
    REMOTECMD_SETTER(IdCliente, idCliente)
    REMOTECMD_SETTER(K_Publica, K_Publica)
    REMOTECMD_SETTER(EK_Shared, EK_Shared)
    REMOTECMD_SETTER(Alta, Alta)
    REMOTECMD_SETTER(Reintentos, Reintentos)
    REMOTECMD_SETTER(Error, Error)
    REMOTECMD_SETTER(Descripcion, Descripcion)
    REMOTECMD_SETTER(Estado, estado)
};

// The rows of one list or one reply written on one connection, inside the
// caller's transaction: the statements of insert and update (every column of
// a new row, whose id then goes to idVSecure; the modified columns of a row
// by idVSecure, a '%' of a written value made a blank, the flags cleared),
// each shape made once and its values bound, so that thousands of TVs cost
// their rows and not thousands of statements to parse.  One attempt each, a
// failure logged as the family logs it: the caller rolls back.
class tVSecure::Writer {
public:
    explicit Writer(sqlite3* db) : mDb(db) {}
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool insert(tVSecure& row);
    bool update(tVSecure& row);

private:
    static std::vector<family::ColumnRef> columnsOf(tVSecure& row);
    sqlite3_stmt* prepared(const char* operation, const std::string& sql);
    // Binds the values in order and runs the statement: SQLite's result
    // code, its message in mMessage.
    int step(sqlite3_stmt* statement, const std::vector<family::ColumnRef>& values);

    sqlite3* mDb;
    std::map<std::string, sqlite3_stmt*> mStatements;  // by their text
    std::string mMessage;
};

}  // namespace sq3
}  // namespace vornaldb
