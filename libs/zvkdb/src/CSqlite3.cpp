#include <zvkdb/CSqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <platform/log.h>
#include <platform/paths.h>

#include "internal.h"

namespace vornaldb {

namespace {

const char* const kExpectedSqliteVersion = "3.40.1";

void logFailedStatement(const std::string& query, int code) {
    vornal::logSys(LOG_ERR, "SQLITE_CHECK_SET_RESULT query : %s saliendo por error : %d",
                   detail::loggableStatement(query).c_str(), code);
}

}  // namespace

CSqlite3* CSqlite3::openDb(std::string path) {
    if (std::strcmp(sqlite3_libversion(), kExpectedSqliteVersion) != 0) {
        vornal::logSys(LOG_INFO,
                       "WARNING!!!!!! no coincide la versión la libreria SQLITE3 ( %s ) con la de "
                       "compilación ( %s )",
                       sqlite3_libversion(), kExpectedSqliteVersion);
    }
    if (path.empty()) {
        const char* reason = std::strerror(errno);
        vornal::logSys(LOG_ERR, "Error abriendo base de datos: %s : %s. Saliendo...", path.c_str(),
                       reason);
        std::printf("Error abriendo base de datos: %s : %s. Saliendo...\n", path.c_str(), reason);
        std::fflush(stdout);
        std::exit(1);
    }
    // The board path of the database, placed under the platform root when set.
    path = vornal::rootedPath(path);
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        if (handle != nullptr) sqlite3_close(handle);
        vornal::logSys(LOG_ERR, "Error abriendo base de datos: %s : %d . Saliendo...", path.c_str(),
                       rc);
        std::printf("Error abriendo base de datos: %s : %d. Saliendo...\n", path.c_str(), rc);
        std::fflush(stdout);
        std::exit(1);
    }
    vornal::logSys(LOG_DEBUG, "Abierta base de datos: %s", path.c_str());
    vornal::logSys(LOG_DEBUG, "OpenDB nombre : %s, handle : %p", path.c_str(),
                   static_cast<void*>(handle));
    CSqlite3* connection = new CSqlite3(handle);
    sqlite3_busy_timeout(handle, DEFAULT_TIMEOUT_MS);
    return connection;
}

CSqlite3::CSqlite3(sqlite3* handle)
    : db(handle),
      inTransaction(false),
      lastStatementTime(0),
      clock_([] { return time(nullptr); }),
      idleLimit_(DEFAULT_IDLE_LIMIT_S) {
    vornal::logSys(LOG_DEBUG, "Constructor Sqlite3 handle : %p", static_cast<void*>(handle));
}

CSqlite3::~CSqlite3() {
    if (db != nullptr) sqlite3_close(db);
}

void CSqlite3::setClock(std::function<time_t()> clock) { clock_ = std::move(clock); }

void CSqlite3::setIdleLimit(double seconds) { idleLimit_ = seconds; }

void CSqlite3::setBusyTimeout(int timeoutMs) {
    if (timeoutMs != DEFAULT_TIMEOUT_MS) sqlite3_busy_timeout(db, timeoutMs);
}

void CSqlite3::restoreBusyTimeout(int timeoutMs) {
    if (timeoutMs != DEFAULT_TIMEOUT_MS) sqlite3_busy_timeout(db, DEFAULT_TIMEOUT_MS);
}

void CSqlite3::getTable(std::string query, ResultSet& result, int timeoutMs) {
    vornal::logSys(LOG_DEBUG, "DB_handle : %p getTable query : %s", static_cast<void*>(db),
                   detail::loggableStatement(query).c_str());
    clearFault();
    char** table = nullptr;
    int nRow = 0;
    int nColumn = 0;
    setBusyTimeout(timeoutMs);
    int rc = sqlite3_get_table(db, query.c_str(), &table, &nRow, &nColumn, nullptr);
    restoreBusyTimeout(timeoutMs);
    if (rc != SQLITE_OK) {
        logFailedStatement(query, rc);
        setFault(rc);
    } else {
        if (inTransaction) lastStatementTime = clock_();
        result.fill(table, nRow, nColumn);
        if (nRow > ResultSet::MAX_ROWS) {
            // A partial or empty answer would pass for the whole table.
            logFailedStatement(query, FAULT_TOO_MANY_ROWS);
            setFault(FAULT_TOO_MANY_ROWS);
        }
    }
    if (table != nullptr) sqlite3_free_table(table);
}

void CSqlite3::execQuery(std::string query, int& lastRowId, std::string, int timeoutMs) {
    vornal::logSys(LOG_DEBUG, "DB_handle : %p execQuery query : %s", static_cast<void*>(db),
                   detail::loggableStatement(query).c_str());
    clearFault();
    setBusyTimeout(timeoutMs);
    int rc = sqlite3_exec(db, query.c_str(), nullptr, nullptr, nullptr);
    restoreBusyTimeout(timeoutMs);
    if (rc != SQLITE_OK) {
        logFailedStatement(query, rc);
        setFault(rc);
        return;
    }
    if (query == "BEGIN TRANSACTION") {
        inTransaction = true;
        lastStatementTime = clock_();
    } else if (query == "COMMIT" || query == "ROLLBACK") {
        inTransaction = false;
    } else if (inTransaction) {
        lastStatementTime = clock_();
    }
    lastRowId = static_cast<int>(sqlite3_last_insert_rowid(db));
}

void CSqlite3::checkBDBlocked() {
    if (!inTransaction) return;
    vornal::logSys(LOG_DEBUG, "comprobando si bloqueada");
    double idle = difftime(clock_(), lastStatementTime);
    if (idle > idleLimit_) {
        vornal::logSys(LOG_INFO, "Desbloqueando BBDD");
        int scratch = 0;
        execQuery("ROLLBACK", scratch, NO_TABLE, DEFAULT_TIMEOUT_MS);
        // SQLite may already have ended the transaction itself (some errors
        // roll it back); the ROLLBACK then fails and there is nothing left
        // to unlock.
        if (fault && sqlite3_get_autocommit(db) != 0) inTransaction = false;
    }
}

}  // namespace vornaldb
