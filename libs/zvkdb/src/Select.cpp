// The generic select of configuration rows.
#include <zvkdb/Select.h>

namespace vornaldb {

// where must carry its own WHERE keyword. The result is true when the database reports no fault.
bool runSelect(CDB& db, const std::string& table, const std::string& where,
               const std::string& columns, ResultSet& result)
{
    db.getTable("SELECT " + columns + " FROM " + table + " " + where, result, DEFAULT_TIMEOUT_MS);
    return !db.fault;
}

// Row 0 supplies the column names. A column with no name is skipped, and a null cell is passed on
// as a null value.
void fillRow(CInfoPars& row, const ResultSet& result, int r)
{
    for (int c = 0; c < result.nCols; ++c) {
        const char* name = result.cell(0, c);
        if (name != nullptr)
            row.setValue(name, result.cell(r, c), false);
    }
}

}  // namespace vornaldb
