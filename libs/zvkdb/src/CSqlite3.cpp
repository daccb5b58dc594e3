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

CSqlite3* CSqlite3::openDb(std::string path, Threads threads) {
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
    const int flags = SQLITE_OPEN_READWRITE | (threads == Threads::One ? SQLITE_OPEN_NOMUTEX : 0);
    int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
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
    sqlite3_finalize(walked_);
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
    // A kept statement was authorised before.
    sqlite3_finalize(walked_);
    walked_ = nullptr;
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
    VORNAL_LOG(LOG_DEBUG, "DB_handle : %p getTable query : %s", static_cast<void*>(db),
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
    CSqlite3::RowSink sink = nullptr;
    void* context = nullptr;
    int nRow = 0;
    int nColumn = 0;
    int rc = SQLITE_OK;
    // With empty_result_callbacks on, sqlite3_get_table keeps the names of
    // a statement without rows in its table, ahead of what follows, and
    // answers the first cells of that table cut in rows of the last width:
    // the cells are then kept (null ones marked) and handed at the end.
    bool flat = false;
    std::vector<std::string> cells;
    std::vector<bool> nulls;
};

void keepCells(Walk& w, int nCol, const char* const* cells) {
    for (int i = 0; i < nCol; ++i) {
        w.cells.emplace_back(cells[i] != nullptr ? cells[i] : "");
        w.nulls.push_back(cells[i] == nullptr);
    }
}

// One call of sqlite3_exec's callback (values null for a statement without
// rows when empty_result_callbacks is on); nonzero stops the query.
int walkRow(Walk& w, int nCol, const char* const* values, const char* const* names) {
    if (w.nRow == 0) {
        w.nColumn = nCol;
        if (values == nullptr) w.flat = true;
        // sqlite3_get_table prints a missing name as an empty text.
        std::vector<const char*> printed(names, names + nCol);
        for (const char*& name : printed)
            if (name == nullptr) name = "";
        if (w.flat)
            keepCells(w, nCol, printed.data());
        else
            w.sink(w.context, nCol, printed.data());
    } else if (w.nColumn != nCol) {
        w.rc = SQLITE_ERROR;
        return 1;
    }
    if (values != nullptr) {
        if (w.nRow < ResultSet::MAX_ROWS) {
            if (w.flat)
                keepCells(w, nCol, values);
            else
                w.sink(w.context, nCol, values);
        }
        ++w.nRow;
    }
    return 0;
}

// The kept cells of a walk as getTable's table holds them: none without a
// data row, else the names' row and the data rows.
void handKeptCells(const Walk& w) {
    if (w.nRow <= 0 || w.nRow > ResultSet::MAX_ROWS || w.nColumn <= 0) return;
    std::vector<const char*> row(static_cast<size_t>(w.nColumn));
    for (size_t r = 0; r <= static_cast<size_t>(w.nRow); ++r) {
        for (size_t c = 0; c < row.size(); ++c) {
            const size_t i = r * row.size() + c;
            row[c] = w.nulls[i] ? nullptr : w.cells[i].c_str();
        }
        w.sink(w.context, w.nColumn, row.data());
    }
}

// Room for the text of any 64-bit integer and its NUL.
const size_t INTEGER_TEXT = 21;

// The two digits of every number below 100.
struct DigitPairs {
    char pairs[100][2] = {};
    constexpr DigitPairs() {
        for (int i = 0; i < 100; ++i) {
            pairs[i][0] = static_cast<char>('0' + i / 10);
            pairs[i][1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs kDigitPairs;

// An integer as SQLite prints it (plain decimal, '-' when negative) ending
// at end; returns its start.
char* integerText(sqlite3_int64 v, char* end) {
    char* p = end;
    *p = '\0';
    sqlite3_uint64 u = v < 0 ? sqlite3_uint64(0) - sqlite3_uint64(v) : sqlite3_uint64(v);
    while (u >= 100) {
        p -= 2;
        std::memcpy(p, kDigitPairs.pairs[u % 100], 2);
        u /= 100;
    }
    if (u >= 10) {
        p -= 2;
        std::memcpy(p, kDigitPairs.pairs[u], 2);
    } else {
        *--p = static_cast<char>('0' + u);
    }
    if (v < 0) *--p = '-';
    return p;
}

// The connection's empty_result_callbacks setting (off where the pragma is
// refused, as on a confined connection, which cannot turn it on either).
bool emptyResultCallbacks(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA empty_result_callbacks", -1, &stmt, nullptr) != SQLITE_OK) return false;
    const bool on = stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) != 0;
    sqlite3_finalize(stmt);
    return on;
}

// sqlite3_exec with walkRow as its callback, statement for statement the
// same calls, codes and rows, but an INTEGER cell printed here rather than
// converted and kept as text by SQLite for every row.  A query of one
// statement that ran without fault leaves its statement in kept (its text in
// keptSql), reset, to run again when the same text comes next.
int execWalk(sqlite3* db, const std::string& query, Walk& w, sqlite3_stmt*& kept, std::string& keptSql) {
    sqlite3_mutex* mutex = sqlite3_db_mutex(db);
    sqlite3_mutex_enter(mutex);
    sqlite3_stmt* reused = nullptr;
    if (kept != nullptr && keptSql == query) {
        reused = kept;
        kept = nullptr;
    }
    const char* sql = query.c_str();
    int rc = SQLITE_OK;
    std::vector<const char*> names, values;
    std::vector<char> numbers;
    while (rc == SQLITE_OK && sql[0] != '\0') {
        const bool first = sql == query.c_str();
        sqlite3_stmt* stmt = reused;
        const char* tail = sql + query.size();
        reused = nullptr;
        if (stmt == nullptr) {
            rc = sqlite3_prepare_v2(db, sql, -1, &stmt, &tail);
            if (rc != SQLITE_OK) break;
            if (stmt == nullptr) {
                // A comment or blanks.
                sql = tail;
                continue;
            }
        }
        bool named = false;
        int nCol = 0;
        for (;;) {
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW || (rc == SQLITE_DONE && !named && emptyResultCallbacks(db))) {
                if (!named) {
                    nCol = sqlite3_column_count(stmt);
                    names.resize(static_cast<size_t>(nCol));
                    values.resize(static_cast<size_t>(nCol));
                    numbers.resize(static_cast<size_t>(nCol) * INTEGER_TEXT);
                    for (int i = 0; i < nCol; ++i) names[i] = sqlite3_column_name(stmt, i);
                    named = true;
                }
                const char* const* row = nullptr;
                if (rc == SQLITE_ROW) {
                    for (int i = 0; i < nCol; ++i) {
                        // The value is read under the connection's mutex,
                        // held for the whole walk.
                        sqlite3_value* value = sqlite3_column_value(stmt, i);
                        const int type = sqlite3_value_type(value);
                        if (type == SQLITE_INTEGER) {
                            values[i] = integerText(sqlite3_value_int64(value),
                                                    &numbers[(i + 1) * INTEGER_TEXT - 1]);
                            continue;
                        }
                        values[i] = reinterpret_cast<const char*>(sqlite3_value_text(value));
                        if (values[i] == nullptr && type != SQLITE_NULL) {
                            sqlite3_finalize(stmt);
                            sqlite3_mutex_leave(mutex);
                            return SQLITE_NOMEM;
                        }
                    }
                    row = values.data();
                }
                if (walkRow(w, nCol, row, names.data()) != 0) {
                    sqlite3_finalize(stmt);
                    sqlite3_mutex_leave(mutex);
                    return SQLITE_ABORT;
                }
            }
            if (rc != SQLITE_ROW) {
                sql = tail;
                while (sql[0] == ' ' || (sql[0] >= '\t' && sql[0] <= '\r')) ++sql;
                if (rc == SQLITE_DONE && first && sql[0] == '\0') {
                    rc = sqlite3_reset(stmt);
                    if (kept != nullptr) sqlite3_finalize(kept);
                    kept = stmt;
                    keptSql = query;
                } else {
                    rc = sqlite3_finalize(stmt);
                }
                break;
            }
        }
    }
    sqlite3_mutex_leave(mutex);
    return rc;
}

}  // namespace

bool CSqlite3::walkTable(const std::string& query, RowSink sink, void* context, int timeoutMs) {
    if (!beginQuery(query, timeoutMs)) return false;
    Walk walk;
    walk.sink = sink;
    walk.context = context;
    int rc = execWalk(db, query, walk, walked_, walkedSql_);
    // As sqlite3_get_table: an abort is the row callback's own code, which
    // is SQLITE_OK (and no rows) when the abort did not come from it.
    const bool aborted = (rc & 0xff) == SQLITE_ABORT;
    if (aborted) rc = walk.rc;
    endQuery(query, rc, timeoutMs);
    if (rc == SQLITE_OK && walk.nRow > ResultSet::MAX_ROWS) {
        logFailedStatement(query, FAULT_TOO_MANY_ROWS);
        setFault(FAULT_TOO_MANY_ROWS);
    }
    if (!aborted && !fault && walk.flat) handKeptCells(walk);
    return !aborted && !fault;
}

void CSqlite3::execQuery(std::string query, int& lastRowId, std::string, int timeoutMs) {
    VORNAL_LOG(LOG_DEBUG, "DB_handle : %p execQuery query : %s", static_cast<void*>(db),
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
