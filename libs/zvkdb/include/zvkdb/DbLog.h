// The one form in which programs log a failed database operation:
// "Error accesing database (<place>). Code error : <code> in file <file>, line <line>"
// at error priority; place 0 leaves the bracket out.
#ifndef ZVKDB_DBLOG_H
#define ZVKDB_DBLOG_H

namespace vornaldb {

void logDatabaseError(int place, int faultCode, const char* file, int line);

}  // namespace vornaldb

#define ZVKDB_LOG_DB_ERROR(place, database) \
    ::vornaldb::logDatabaseError((place), (database).faultCode, __FILE__, __LINE__)

#endif
