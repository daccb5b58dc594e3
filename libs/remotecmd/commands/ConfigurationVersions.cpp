// The table versions a setConfiguration raises before it commits: the
// controller carries a change to the modules only when its version moved.
#include <cstdlib>
#include <memory>

#include <remotecmd/commands/Configuration.h>

#include "Support.h"

namespace vornal_remote_control {

using vornaldb::tSqlite3int;
using vornaldb::tSqlite3parent;
using vornaldb::sq3::tVersiones;
using vornaldb::sq3::tVersionesModulos;

namespace {

long long versionOf(const vornaldb::tSqlite3parent* value) {
    return value != nullptr && value->text != nullptr ? std::strtoll(value->text, nullptr, 10) : 0;
}

// Every row read raised by one, or a new row at 1 when there is none.
template <class Row, class Fill>
bool raiseRows(sqlite3* db, std::vector<Row*>* read, Fill fill) {
    support::Rows<Row> rows(read);
    if (vornaldb::sq3::lastReadFailed()) return false;
    if (rows->empty()) {
        Row fresh;
        fill(fresh);
        fresh.setVersion(tSqlite3int(1));
        return fresh.insert(db);
    }
    for (Row* row : *rows) {
        row->setVersion(tSqlite3int(versionOf(row->Version) + 1));
        if (!row->update(db)) return false;
    }
    return true;
}

}  // namespace

bool ChangedVersions::raise(sqlite3* db) const {
    for (const std::string& key : mHeadend) {
        if (!raiseRows(db, tVersiones::doSelect(db, " WHERE Nombre = %Q ", key.c_str()),
                       [&](tVersiones& row) { row.setNombre(tSqlite3parent(key.c_str())); }))
            return false;
    }
    for (const auto& [key, mac] : mModules) {
        if (!raiseRows(db, tVersionesModulos::doSelect(db, " WHERE Nombre = %Q AND MAC = %Q ", key.c_str(), mac.c_str()),
                       [&](tVersionesModulos& row) {
                           row.setNombre(tSqlite3parent(key.c_str()));
                           row.setMAC(tSqlite3parent(mac.c_str()));
                       }))
            return false;
    }
    return true;
}

}  // namespace vornal_remote_control
