// The row operations every record class offers (insert, update, updateWhere,
// updateAll, deleteWhere, select, selectAll and the pattern reads), written
// once over the record base and a database interface, local or remote.
#ifndef ZVKDB_ROWOPS_H
#define ZVKDB_ROWOPS_H

#include <functional>
#include <string>
#include <vector>

#include <zvkdb/CDB.h>
#include <zvkdb/CInfoPars.h>

namespace vornaldb {

// Time-out of every row operation, in milliseconds.
const int ROW_TIMEOUT_MS = 5000;

// Text in single quotes with every quote inside doubled: the form a value
// takes when a caller puts it into a condition.
std::string sqlQuote(const std::string& text);

namespace rowops {

// INSERT of every column but column 0.  On success column 0 takes the new
// key with its changed flag clear and the key is returned; -1 on a fault,
// the row left as it was.
int insert(CInfoPars& row, CDB* db);
// UPDATE of the changed columns: by key, with a caller's condition, or of
// every row.  With no changed column nothing is sent and the fault cleared.
void update(const CInfoPars& row, CDB* db);
void updateWhere(const CInfoPars& row, CDB* db, const std::string& where);
void updateAll(const CInfoPars& row, CDB* db);
// "DELETE FROM <table> " + where.
void deleteWhere(const std::string& table, CDB* db, const std::string& where);

// Conditions of selectAll and of the pattern reads.
std::string allCondition(const char* order, unsigned limit);
std::string patternCondition(const std::string& column, const std::string& quotedValue,
                             const char* order, unsigned limit);

// Runs a query and makes one row per data row with make(), filled by column
// name with the changed flags clear.  False on a fault of the database
// (nothing made).
bool selectInto(CDB* db, const std::string& query, const std::function<CInfoPars*()>& make);

// A new vector of new rows of class Row, empty when nothing matched, null on
// a fault.
template <class Row>
std::vector<Row*>* select(CDB* db, const std::string& query) {
    auto* rows = new std::vector<Row*>();
    bool ok = selectInto(db, query, [rows]() {
        rows->push_back(new Row());
        return rows->back();
    });
    if (!ok) {
        Row::freeVector(rows);
        return nullptr;
    }
    return rows;
}

}  // namespace rowops
}  // namespace vornaldb

#endif
