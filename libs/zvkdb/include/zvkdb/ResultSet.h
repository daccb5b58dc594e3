// Result table of one query: row 0 holds the column names, rows 1 to
// nRows - 1 the data; every cell is a separate heap C string, or null for
// SQL NULL.
#ifndef ZVKDB_RESULTSET_H
#define ZVKDB_RESULTSET_H

#include <xmlrpc-c/base.h>

namespace vornaldb {

class ResultSet {
public:
    // Largest number of data rows a local query may return.
    static const int MAX_ROWS = 10000;

    ResultSet();
    virtual ~ResultSet();

    ResultSet(const ResultSet&) = delete;
    ResultSet& operator=(const ResultSet&) = delete;

    // Fills from a table in the layout of sqlite3_get_table: nColumn names,
    // then nRow rows of nColumn values.  Returns 0 when filled, 1 when
    // refused (no rows, no columns or more than MAX_ROWS data rows); a
    // refused result holds no cells and nRows 0.
    int fill(char** table, int nRow, int nColumn);

    // Fills from the row array of a GetTable reply (row 0: names).  Cells
    // are base64 values or nil.  Failures are logged and left in env.
    void fill(xmlrpc_env& env, xmlrpc_value* rows);

    // Cell (r, c), or null when (r, c) lies outside the table.
    const char* cell(int r, int c) const;

    int nRows;
    int nCols;
    char** cells;

private:
    void clear();
};

}  // namespace vornaldb

#endif
