// The configuration tables as a list, and the CREATE TABLE statements that
// make an empty database holding them (for tests and fixture databases; the
// real database files are made outside the system).
#ifndef ZVKDB_SCHEMA_H
#define ZVKDB_SCHEMA_H

#include <memory>
#include <string>
#include <vector>

#include <zvkdb/CInfoPars.h>

namespace vornaldb {

struct TableSchema {
    const std::string& name;
    const char* className;
    const tColumnInfo* info;
    int nInfo;
    // A new, empty row of the table's class.
    std::unique_ptr<CInfoPars> (*newRow)();
};

// Every table of the library, in the order of tables.def.
const std::vector<TableSchema>& schemaTables();

// The table named exactly name, or null.
const TableSchema* findTable(const std::string& name);

// "CREATE TABLE name (...);" with column 0 as the INTEGER PRIMARY KEY.
std::string createTableStatement(const TableSchema& table);

// The CREATE TABLE statements of every table, one per line.
std::string createAllTablesScript();

}  // namespace vornaldb

#endif
