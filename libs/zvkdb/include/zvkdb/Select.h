// Selects of configuration rows: one query, one new row object per data row.
#ifndef ZVKDB_SELECT_H
#define ZVKDB_SELECT_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zvkdb/CDB.h>
#include <zvkdb/CInfoPars.h>
#include <zvkdb/ResultSet.h>

namespace vornaldb {

// Runs "SELECT <columns> FROM <table> <where>" (where is the whole
// condition text, " WHERE ..." or empty) on db with DEFAULT_TIMEOUT_MS.
// False when db's fault flag is set afterwards.
bool runSelect(CDB& db, const std::string& table, const std::string& where,
               const std::string& columns, ResultSet& result);

// Sets every column of row that data row r of result (1 to nRows - 1) names,
// by name, with its changed flag clear.
void fillRow(CInfoPars& row, const ResultSet& result, int r);

// The rows of Row's table that the select gives, in the order of the result;
// none (no vector) when the query failed.
template <class Row>
std::optional<std::vector<std::unique_ptr<Row>>> selectRows(CDB& db, const std::string& where,
                                                            const std::string& columns = "*")
{
    ResultSet result;
    if (!runSelect(db, Row::m_tableName, where, columns, result))
        return std::nullopt;
    std::vector<std::unique_ptr<Row>> rows;
    for (int r = 1; r < result.nRows; ++r) {
        rows.push_back(std::make_unique<Row>());
        fillRow(*rows.back(), result, r);
    }
    return rows;
}

}  // namespace vornaldb

#endif
