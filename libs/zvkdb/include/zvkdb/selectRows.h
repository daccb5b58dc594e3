// The generic select: one query on a database, each data row of its answer
// made into a row object of a table class with its columns set by name.
#ifndef ZVKDB_SELECTROWS_H
#define ZVKDB_SELECTROWS_H

#include <string>
#include <vector>

#include <zvkdb/CDB.h>
#include <zvkdb/ResultSet.h>

namespace vornaldb {

// Runs query on db and appends to rows one Row per data row, in the order of
// the answer: every column of the answer that Row has is set with its text
// (SQL NULL stays NULL) and the changed flag false; columns Row lacks are
// left out.  Returns 0 when the query ran (no row is no error), or the
// database's fault code (-1 when it gave none); rows is left as it was then.
template <class Row>
int selectRows(CDB& db, const std::string& query, std::vector<Row>& rows,
               int timeoutMs = DEFAULT_TIMEOUT_MS)
{
    ResultSet result;
    db.getTable(query, result, timeoutMs);
    if (db.fault)
        return db.faultCode != 0 ? db.faultCode : -1;
    if (result.nRows < 2)
        return 0;
    Row probe;
    std::vector<int> members(static_cast<size_t>(result.nCols));
    for (int c = 0; c < result.nCols; c++) {
        const char* name = result.cell(0, c);
        members[static_cast<size_t>(c)] = name != nullptr ? probe.findMember(name) : -1;
    }
    rows.reserve(rows.size() + static_cast<size_t>(result.nRows - 1));
    for (int r = 1; r < result.nRows; r++) {
        rows.emplace_back();
        for (int c = 0; c < result.nCols; c++)
            if (members[static_cast<size_t>(c)] >= 0)
                rows.back().setValue(result.cell(0, c), result.cell(r, c), false);
    }
    return 0;
}

}  // namespace vornaldb

#endif
