// Transaction statements with the framework's attempts.
#include <remotecmd/core/DbExec.h>

#include <syslog.h>

#include <chrono>

#include <platform/reloj.h>
#include <remotecmd/settings/Log.h>

namespace vornal_remote_control {

// Tries up to three times with a one-second pause after each failure, the third included, and
// returns the last sqlite3_exec code.
int dbExec(sqlite3* db, const char* sql) {
    int rc = SQLITE_ERROR;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        char* message = nullptr;
        rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
        if (rc == SQLITE_OK) break;
        // The error message may be null, so empty text is logged in its place.
        logFramework(LOG_INFO, "DB exec error (%d try): %s", attempt, message != nullptr ? message : "");
        sqlite3_free(message);
        vornal::dormir(std::chrono::seconds(1));
    }
    return rc;
}

}  // namespace vornal_remote_control
