// Prints the CREATE TABLE statements of every configuration table, one per
// line, for making fixture databases: zvkdb_schema | sqlite3 file.sqlite
#include <cstdio>

#include <zvkdb/Schema.h>

int main() {
    std::fputs(vornaldb::createAllTablesScript().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
