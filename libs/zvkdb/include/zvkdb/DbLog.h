// The one form in which programs log a failed database operation:
// "Error accesing database (<place>). Code error : <code> in file <file>, line <line>"
// at error priority; place 0 leaves the bracket out.
#ifndef ZVKDB_DBLOG_H
#define ZVKDB_DBLOG_H

#include <string>

namespace vornaldb {

void logDatabaseError(int place, int faultCode, const char* file, int line);

// A statement as it may be logged: when it names a column that holds a key or
// a password, every quoted value is replaced by '***'.
std::string loggableStatement(const std::string& sql);

}  // namespace vornaldb

#define ZVKDB_LOG_DB_ERROR(place, database) \
    ::vornaldb::logDatabaseError((place), (database).faultCode, __FILE__, __LINE__)

#endif
