// Opening an existing SQLite database file under the platform root.
#include <platform/opendb.h>

#include <platform/paths.h>

sqlite3* openDb(std::string path) {
    sqlite3* db = nullptr;
    const std::string rooted = vornal::rootedPath(path);
    int rc = sqlite3_open_v2(rooted.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, OPENDB_BUSY_TIMEOUT_MS);
    return db;
}
