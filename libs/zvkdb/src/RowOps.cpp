// The row operations of the record classes: one statement each, through the
// database interface given, with the outcome left in its fault state.
#include <zvkdb/RowOps.h>

#include <cstdio>

#include <platform/log.h>
#include <platform/strings.h>

#include <zvkdb/ResultSet.h>

namespace vornaldb {

std::string sqlQuote(const std::string& text) {
    std::string quoted(text);
    vornal::replacestring(quoted, "'", "''");
    return "'" + quoted + "'";
}

namespace rowops {

namespace {

// The UPDATE over the changed columns, or false (logged, fault cleared, nothing
// to send) when no column changed.
bool changedColumns(const CInfoPars& row, CDB* db, std::string& sql) {
    if (row.buildUpdate(sql) != 0) return true;
    vornal::logSys(LOG_ERR, "No hay nada para actualizar !!!!????");
    if (db != nullptr) db->clearFault();
    return false;
}

void send(const CInfoPars& row, CDB* db, const std::string& sql) {
    int lastRowId = 0;
    db->execQuery(sql, lastRowId, row.getTableName(), ROW_TIMEOUT_MS);
}

}  // namespace

int insert(CInfoPars& row, CDB* db) {
    std::string sql;
    row.buildInsert(sql);
    // Set before the call: a reply that carries no id leaves -1, never an
    // indeterminate key.
    int lastRowId = -1;
    db->execQuery(sql, lastRowId, row.getTableName(), ROW_TIMEOUT_MS);
    if (db->fault || lastRowId == -1) return -1;
    char text[16];
    std::snprintf(text, sizeof text, "%d", lastRowId);
    row.setValue(row.getName(0), text, false);
    return lastRowId;
}

void update(const CInfoPars& row, CDB* db) {
    std::string sql;
    if (!changedColumns(row, db, sql)) return;
    sql += " WHERE " + row.getName(0) + "=" + row.getValue(0, false);
    send(row, db, sql);
}

void updateWhere(const CInfoPars& row, CDB* db, const std::string& where) {
    std::string sql;
    if (!changedColumns(row, db, sql)) return;
    sql += " " + where;
    send(row, db, sql);
}

void updateAll(const CInfoPars& row, CDB* db) {
    std::string sql;
    if (!changedColumns(row, db, sql)) return;
    sql += " WHERE 1=1 ";
    send(row, db, sql);
}

void deleteWhere(const std::string& table, CDB* db, const std::string& where) {
    int lastRowId = 0;
    db->execQuery("DELETE FROM " + table + " " + where, lastRowId, table, ROW_TIMEOUT_MS);
}

std::string allCondition(const char* order, unsigned limit) {
    std::string condition;
    if (order != nullptr) condition += std::string(" ORDER BY ") + order;
    if (limit != 0) condition += " limit 0," + std::to_string(limit);
    return condition;
}

std::string patternCondition(const std::string& column, const std::string& quotedValue,
                             const char* order, unsigned limit) {
    return " WHERE " + column + " LIKE " + quotedValue + allCondition(order, limit);
}

bool selectInto(CDB* db, const std::string& query, const std::function<CInfoPars*()>& make) {
    ResultSet result;
    db->getTable(query, result, ROW_TIMEOUT_MS);
    if (db->fault) return false;
    int rows = result.nRows;
    int columns = result.nCols;
    if (rows < 2 || columns < 1) return true;
    for (int r = 1; r < rows; ++r) {
        CInfoPars* row = make();
        for (int c = 0; c < columns; ++c) {
            const char* name = result.cell(0, c);
            row->setValue(name != nullptr ? name : "", result.cell(r, c), false);
        }
    }
    return true;
}

}  // namespace rowops
}  // namespace vornaldb
