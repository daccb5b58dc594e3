/*
 * Writes a database failure to the system log at error level with its fault code, source file and
 * line, adding the place number only when it is nonzero.
 */
#include <zvkdb/DbLog.h>

#include <platform/log.h>

namespace vornaldb {

void logDatabaseError(int place, int faultCode, const char* file, int line) {
    if (place == 0)
        vornal::logSys(LOG_ERR, "Error accesing database. Code error : %d in file %s, line %d\n",
                       faultCode, file, line);
    else
        vornal::logSys(LOG_ERR, "Error accesing database (%d). Code error : %d in file %s, line %d\n",
                       place, faultCode, file, line);
}

}  // namespace vornaldb
