// The table query of "GetTable": rows of one module table read through the
// client and left for the web back end as PHP-serialised objects.
#ifndef XMLRPCCALL_GETTABLE_H
#define XMLRPCCALL_GETTABLE_H

#include <string>

#include <zvknet/XmlrpcClient.h>

namespace vornal {

extern const char* const PHP_SERIALIZE_FILE;  // "/tmp/vornal/PHPserialize.txt"

// Sets the client's database from "ConfDB", "TempDB" or "SIDB"; false
// (logged) for any other name.
bool setDbName(XmlrpcClient& client, const std::string& database);

// Reads table (one of the accepted names) with the WHERE text placed after
// the table name, and replaces the output file: serialised rows, or an empty
// file for the tables that are not serialised.  False, with the file left as
// it was, for an unknown database or table, a failed query of a serialised
// table, one that gives no row, or a file that cannot be written.
bool serializeTable(XmlrpcClient& client, const std::string& database, const std::string& table,
                    const std::string& where);

}  // namespace vornal

#endif
