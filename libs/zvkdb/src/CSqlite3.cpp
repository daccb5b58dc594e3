#include <zvkdb/CSqlite3.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// The statement starts with BEGIN or ROLLBACK (any case, after blanks).
bool startsTransactionControl(const std::string& query) {
    size_t i = query.find_first_not_of(" \t\r\n;");
    if (i == std::string::npos) return false;
    size_t end = i;
    while (end < query.size() && std::isalpha(static_cast<unsigned char>(query[end]))) ++end;
    std::string word = query.substr(i, end - i);
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return word == "BEGIN" || word == "ROLLBACK";
}

bool sameNoCase(const char* a, const char* b) {
    return a != nullptr && sqlite3_stricmp(a, b) == 0;
}

// Authorizer of a confined connection.  VACUUM INTO reaches here as an
// ATTACH of its target file; a plain VACUUM attaches "" (memory).  The
// connection's own settings are made before it is confined.
int confinedAuthorizer(void*, int action, const char* a1, const char* a2, const char*,
                       const char*) {
    switch (action) {
    case SQLITE_ATTACH:
        return a1 == nullptr || a1[0] == '\0' ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION:
        return sameNoCase(a2, "fts3_tokenizer") || sameNoCase(a2, "load_extension") ? SQLITE_DENY
                                                                                    : SQLITE_OK;
    case SQLITE_PRAGMA:
        // A pragma changes the connection for every later caller (locking,
        // journal, size and write settings); only the read-only ones that
        // describe tables are left to callers.
        for (const char* readOnly : {"table_info", "table_xinfo", "table_list", "index_list", "index_info",
                                     "index_xinfo", "foreign_key_list"}) {
            if (sameNoCase(a1, readOnly)) return SQLITE_OK;
        }
        (void)a2;
        return SQLITE_DENY;
    default:
        return SQLITE_OK;
    }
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
    // SQLite reads the file only at the first statement: a file that is not
    // a database would open and then fail every call.
    sqlite3_busy_timeout(handle, DEFAULT_TIMEOUT_MS);
    rc = sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
        vornal::logSys(LOG_ERR, "Error abriendo base de datos: %s : %d . Saliendo...", path.c_str(),
                       rc);
        vornal::logSys(LOG_ERR, "%s: %s", path.c_str(), sqlite3_errstr(rc));
        std::printf("Error abriendo base de datos: %s : %d. Saliendo...\n", path.c_str(), rc);
        std::fflush(stdout);
        sqlite3_close(handle);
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

void CSqlite3::confine() {
    int unused = 0;
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &unused);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &unused);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, &unused);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &unused);
    sqlite3_enable_load_extension(db, 0);
    sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
    sqlite3_set_authorizer(db, &confinedAuthorizer, nullptr);
}

void CSqlite3::setStatementTimeLimit(int ms) {
    statementLimitMs_ = ms > 0 ? ms : 0;
    if (statementLimitMs_ > 0)
        sqlite3_progress_handler(db, 1000, &CSqlite3::progress, this);
    else
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
}

int CSqlite3::progress(void* self) {
    const CSqlite3* c = static_cast<const CSqlite3*>(self);
    return std::chrono::steady_clock::now() >= c->statementDeadline_ ? 1 : 0;
}

void CSqlite3::startStatement() {
    if (statementLimitMs_ > 0)
        statementDeadline_ =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(statementLimitMs_);
}

bool CSqlite3::admit(const std::string& query) {
    if (!abandoned_) return true;
    if (startsTransactionControl(query)) {
        abandoned_ = false;
        return true;
    }
    logFailedStatement(query, FAULT_TRANSACTION_ABANDONED);
    setFault(FAULT_TRANSACTION_ABANDONED);
    return false;
}

void CSqlite3::noteTransactionState(int rc) {
    const bool wasOpen = inTransaction;
    inTransaction = sqlite3_get_autocommit(db) == 0;
    // The idle time counts from the transaction's last successful statement:
    // failing ones (a peer's BEGIN refused inside it) must not keep a
    // transaction whose owner is gone alive for good.
    if (inTransaction && (rc == SQLITE_OK || !wasOpen)) lastStatementTime = clock_();
}

bool CSqlite3::beginQuery(const std::string& query, int timeoutMs) {
    vornal::logSys(LOG_DEBUG, "DB_handle : %p getTable query : %s", static_cast<void*>(db),
                   detail::loggableStatement(query).c_str());
    clearFault();
    if (!admit(query)) return false;
    setBusyTimeout(timeoutMs);
    startStatement();
    return true;
}

void CSqlite3::endQuery(const std::string& query, int rc, int timeoutMs) {
    restoreBusyTimeout(timeoutMs);
    noteTransactionState(rc);
    if (rc != SQLITE_OK) {
        logFailedStatement(query, rc);
        setFault(rc);
    }
}

void CSqlite3::getTable(std::string query, ResultSet& result, int timeoutMs) {
    if (!beginQuery(query, timeoutMs)) return;
    char** table = nullptr;
    int nRow = 0;
    int nColumn = 0;
    const int rc = sqlite3_get_table(db, query.c_str(), &table, &nRow, &nColumn, nullptr);
    endQuery(query, rc, timeoutMs);
    if (rc == SQLITE_OK) {
        result.fill(table, nRow, nColumn);
        if (nRow > ResultSet::MAX_ROWS) {
            // A partial or empty answer would pass for the whole table.
            logFailedStatement(query, FAULT_TOO_MANY_ROWS);
            setFault(FAULT_TOO_MANY_ROWS);
        }
    }
    if (table != nullptr) sqlite3_free_table(table);
}

namespace {

// The rows of sqlite3_exec laid out as sqlite3_get_table lays them out: the
// names at the first data row, every later row of the same width (a
// statement of another width fails the query with SQLITE_ERROR).
struct Walk {
    CSqlite3::RowSink sink;
    void* context;
    int nRow = 0;
    int nColumn = 0;
    int rc = SQLITE_OK;
};

int walkRow(void* arg, int nCol, char** values, char** names) {
    Walk& w = *static_cast<Walk*>(arg);
    if (w.nRow == 0) {
        w.nColumn = nCol;
        bool named = true;
        for (int i = 0; i < nCol && named; ++i) named = names[i] != nullptr;
        if (named) {
            w.sink(w.context, nCol, names);
        } else {
            // sqlite3_get_table prints a missing name as an empty text.
            std::vector<const char*> printed(names, names + nCol);
            for (const char*& name : printed)
                if (name == nullptr) name = "";
            w.sink(w.context, nCol, printed.data());
        }
    } else if (w.nColumn != nCol) {
        w.rc = SQLITE_ERROR;
        return 1;
    }
    if (values != nullptr) {
        if (w.nRow < ResultSet::MAX_ROWS) w.sink(w.context, nCol, values);
        ++w.nRow;
    }
    return 0;
}

}  // namespace

bool CSqlite3::walkTable(const std::string& query, RowSink sink, void* context, int timeoutMs) {
    if (!beginQuery(query, timeoutMs)) return false;
    Walk walk{sink, context};
    int rc = sqlite3_exec(db, query.c_str(), &walkRow, &walk, nullptr);
    // As sqlite3_get_table: an abort is the row callback's own code, which
    // is SQLITE_OK (and no rows) when the abort did not come from it.
    const bool aborted = (rc & 0xff) == SQLITE_ABORT;
    if (aborted) rc = walk.rc;
    endQuery(query, rc, timeoutMs);
    if (rc == SQLITE_OK && walk.nRow > ResultSet::MAX_ROWS) {
        logFailedStatement(query, FAULT_TOO_MANY_ROWS);
        setFault(FAULT_TOO_MANY_ROWS);
    }
    return !aborted && !fault;
}

void CSqlite3::execQuery(std::string query, int& lastRowId, std::string, int timeoutMs) {
    vornal::logSys(LOG_DEBUG, "DB_handle : %p execQuery query : %s", static_cast<void*>(db),
                   detail::loggableStatement(query).c_str());
    clearFault();
    if (!admit(query)) return;
    setBusyTimeout(timeoutMs);
    startStatement();
    int rc = sqlite3_exec(db, query.c_str(), nullptr, nullptr, nullptr);
    restoreBusyTimeout(timeoutMs);
    // Whatever statement opened or ended it (BEGIN in any form, through
    // getTable too, a failed COMMIT that keeps it, an error that ends it).
    noteTransactionState(rc);
    if (rc != SQLITE_OK) {
        logFailedStatement(query, rc);
        setFault(rc);
        return;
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
        const bool wasAbandoned = abandoned_;
        abandoned_ = false;
        execQuery("ROLLBACK", scratch, NO_TABLE, DEFAULT_TIMEOUT_MS);
        // The caller's later statements of that transaction must not land
        // one by one: they are refused until it begins again or rolls back.
        abandoned_ = wasAbandoned || !inTransaction;
    }
}

}  // namespace vornaldb
