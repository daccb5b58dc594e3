// The service's SQLite connection, the retry rule of its record operations
// and the records of the tables userLogs, config and emailNotifications.
#include "sq3_records.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <platform/log.h>

namespace vornaldb {

// strtoll reads the leading decimal digits, so "12abc" gives 12 and "abc" gives 0. A value beyond
// the range of long long is clamped to LLONG_MAX or LLONG_MIN.
long long tSqlite3int::toInt() const {
    if (!value_) return 0;
    return std::strtoll(value_->c_str(), nullptr, 10);
}

}  // namespace vornaldb

namespace vornal {
namespace EventLogTask {

namespace {

// Guards g_sleeper, which setRetrySleep may replace while another thread is retrying.
std::mutex g_sleepMutex;
// An empty function means the real ::sleep is used.
std::function<void(unsigned)> g_sleeper;

}  // namespace

// The sleeper is copied under the lock and called outside it, so a long wait does not block
// setRetrySleep.
void retrySleepFor(unsigned seconds) {
    std::function<void(unsigned)> sleeper;
    {
        std::lock_guard<std::mutex> lock(g_sleepMutex);
        sleeper = g_sleeper;
    }
    if (sleeper) {
        sleeper(seconds);
    } else {
        ::sleep(seconds);
    }
}

// Passing an empty function brings back the plain ::sleep.
void setRetrySleep(std::function<void(unsigned seconds)> sleeper) {
    std::lock_guard<std::mutex> lock(g_sleepMutex);
    g_sleeper = std::move(sleeper);
}

// SQLITE_OPEN_NOFOLLOW makes the open fail when the path is a symbolic link. The busy timeout lets
// statements wait for another connection's lock before returning SQLITE_BUSY.
DbConnection::DbConnection(const std::string& path) {
    // The result is not checked: a connection that could not be opened fails
    // every statement later.
    ::sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr);
    if (db_ != nullptr) ::sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

DbConnection::~DbConnection() { close(); }

// Up to three immediate tries, with no wait between them. A null handle never reaches SQLite and
// is logged with SQLITE_CANTOPEN. The full SQL text goes into the log line.
bool DbConnection::exec(const std::string& sql) {
    int rc = SQLITE_CANTOPEN;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (db_ == nullptr) break;
        rc = ::sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return true;
    }
    log_function(3, "db", "Query could not be executed (%d): %s", rc, sql.c_str());
    return false;
}

bool DbConnection::beginTransaction() {
    log_function(7, "db", "DB: Begin transaction");
    if (inTransaction_) {
        log_function(3, "db", "DB: Already in transaction");
        return false;
    }
    // BEGIN IMMEDIATE takes the write lock at once, so a conflict shows up here rather than at the
    // first write.
    const bool ok = exec("BEGIN IMMEDIATE TRANSACTION");
    inTransaction_ = true;
    return ok;
}

bool DbConnection::commit() {
    log_function(7, "db", "DB: Commit transaction");
    if (!inTransaction_) {
        log_function(3, "db", "DB: Not in transaction");
        return false;
    }
    // A COMMIT refused while readers finish leaves the transaction open, to
    // be tried again; one that still fails leaves it to close(), which rolls
    // it back.
    if (!exec("COMMIT")) return false;
    inTransaction_ = false;
    return true;
}

// The flag is cleared whatever exec returns, so close() does not attempt a second rollback.
void DbConnection::rollback() {
    log_function(7, "db", "DB: Rollback transaction");
    if (!inTransaction_) {
        log_function(3, "db", "DB: Not in transaction");
        return;
    }
    exec("ROLLBACK");
    inTransaction_ = false;
}

// The null check makes repeated calls harmless; the destructor after an explicit close() does
// nothing. An open transaction is rolled back before the handle is released.
void DbConnection::close() {
    if (db_ == nullptr) return;
    if (inTransaction_) {
        log_function(3, "db", "Closing DB connection while still in a transaction: executing rollback");
        rollback();
    }
    ::sqlite3_close_v2(db_);
    db_ = nullptr;
}

}  // namespace EventLogTask
}  // namespace vornal

namespace vornaldb {
namespace sq3 {

namespace {

// The outcome of one try of a statement.
struct Try {
    // True only when SQLite returned SQLITE_OK.
    bool ok = false;
    // SQLite's result code, or SQLITE_CANTOPEN when there was no handle.
    int code = SQLITE_OK;
    std::string error;  // SQLite's text, empty when it gave none
};

// The retry rule: up to three tries; after each failed one the diagnostic
// line of the operation (and SQLite's text) on standard error, then a wait of
// the try's number in seconds.
bool withRetries(const char* tag, const std::function<std::string(int attempt, int code)>& text,
                 const std::function<Try()>& once) {
    // Tries are numbered 0 to 2 and waits last 1, 2 and 3 seconds. The wait also follows the third
    // failure, so three failures cost 6 seconds before false is returned.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Try t = once();
        if (t.ok) return true;
        std::fprintf(stderr, "[ERROR_DB]%s: %s\n", tag, text(attempt, t.code).c_str());
        if (!t.error.empty()) {
            std::fprintf(stderr, "[ERROR_DB]%s: %s\n", tag, t.error.c_str());
            std::perror(t.error.c_str());
        }
        vornal::EventLogTask::retrySleepFor(static_cast<unsigned>(attempt + 1));
    }
    return false;
}

// A null handle gives SQLITE_CANTOPEN without calling SQLite. The error text from sqlite3_exec is
// copied and then released with sqlite3_free, as that function requires.
Try execOnce(DbConnection& conn, const std::string& sql) {
    Try t;
    if (conn.handle() == nullptr) {
        t.code = SQLITE_CANTOPEN;
        return t;
    }
    char* error = nullptr;
    t.code = ::sqlite3_exec(conn.handle(), sql.c_str(), nullptr, nullptr, &error);
    t.ok = t.code == SQLITE_OK;
    if (error != nullptr) {
        t.error = error;
        ::sqlite3_free(error);
    }
    return t;
}

Try queryOnce(DbConnection& conn, const std::string& sql, RawRows& out) {
    Try t;
    // Reset on every try, so a retry does not keep rows from an earlier partial read.
    out = RawRows();
    if (conn.handle() == nullptr) {
        t.code = SQLITE_CANTOPEN;
        return t;
    }
    sqlite3_stmt* stmt = nullptr;
    t.code = ::sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &stmt, nullptr);
    if (t.code != SQLITE_OK) {
        t.error = ::sqlite3_errmsg(conn.handle());
        ::sqlite3_finalize(stmt);
        return t;
    }
    const int n = ::sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
        const char* name = ::sqlite3_column_name(stmt, i);
        out.names.emplace_back(name != nullptr ? name : "");
    }
    int rc;
    while ((rc = ::sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<std::optional<std::string>> row;
        row.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            // Every value is read as text, so integers arrive as decimal strings. NULL becomes
            // nullopt, and the byte count keeps the value whole even with embedded zero bytes.
            const unsigned char* v = ::sqlite3_column_text(stmt, i);
            if (v == nullptr) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(std::string(reinterpret_cast<const char*>(v),
                                             static_cast<size_t>(::sqlite3_column_bytes(stmt, i))));
            }
        }
        out.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        t.code = rc;
        t.error = ::sqlite3_errmsg(conn.handle());
        ::sqlite3_finalize(stmt);
        // A step error discards the rows read so far, so the caller never sees a partial result.
        out = RawRows();
        return t;
    }
    ::sqlite3_finalize(stmt);
    t.code = SQLITE_OK;
    t.ok = true;
    return t;
}

// sqlite3_mprintf's %Q wraps the value in single quotes and doubles any quote inside; a null
// pointer writes NULL. A failed allocation yields an empty string.
std::string quoted(const char* pattern, const char* value) {
    char* s = ::sqlite3_mprintf(pattern, value);
    std::string out = s != nullptr ? s : "";
    ::sqlite3_free(s);
    return out;
}

// The read-failure text shared by select and aggregate; the caller appends the try's number.
std::string readText(const std::string& table) {
    return "Error leyendo datos tabla " + table + " . intento: ";
}

// The clause is formatted with the caller's arguments by sqlite3_vmprintf, so its %Q and %d fill
// in values. The retry result is not checked: after three failures rows is the empty set left by
// queryOnce.
RawRows select(const TableLayout& layout, DbConnection& conn, const char* clause, va_list ap) {
    char* formatted = ::sqlite3_vmprintf((std::string("SELECT * FROM ") + layout.name + " " + clause).c_str(), ap);
    const std::string sql = formatted != nullptr ? formatted : "";
    ::sqlite3_free(formatted);
    RawRows rows;
    const std::string table = layout.name;
    withRetries(
        "doSelect", [&](int attempt, int) { return readText(table) + std::to_string(attempt); },
        [&] { return queryOnce(conn, sql, rows); });
    return rows;
}

// Each row is loaded into a default record of type R, which matches values to its columns by name.
template <class R>
std::vector<R> records(const RawRows& raw) {
    std::vector<R> out;
    out.reserve(raw.rows.size());
    for (const auto& row : raw.rows) {
        out.emplace_back();
        out.back().load(raw.names, row);
    }
    return out;
}

// One number read by a statement; 0 when the result is not one row of one
// column, the value is NULL, or every try failed.
long long aggregate(DbConnection& conn, const char* tag, const std::string& sql, const std::string& table) {
    RawRows rows;
    if (!withRetries(
            tag, [&](int attempt, int) { return readText(table) + std::to_string(attempt); },
            [&] { return queryOnce(conn, sql, rows); })) {
        return 0;
    }
    // min(id) or max(id) on an empty table returns one row holding NULL, so the answer is 0.
    if (rows.rows.size() != 1 || rows.rows[0].size() != 1 || !rows.rows[0][0]) return 0;
    return std::strtoll(rows.rows[0][0]->c_str(), nullptr, 10);
}

}  // namespace

// Every column starts as a null pointer (SQL NULL) and none is marked modified.
tRecord::tRecord(const TableLayout& layout)
    : layout_(&layout), columns_(layout.columns.size()), modified_(layout.columns.size(), false) {}

std::string tRecord::text(size_t i) const { return columns_[i] ? columns_[i]->toString() : std::string(); }

long long tRecord::number(size_t i) const {
    if (!columns_[i]) return 0;
    return std::strtoll(columns_[i]->toString().c_str(), nullptr, 10);
}

// An unchanged value marks nothing. Because NULL reads as "", setText("") on a NULL column leaves
// it NULL; likewise setNumber(0) on a NULL column leaves it NULL.
void tRecord::setText(size_t i, const std::string& value) {
    if (text(i) == value) return;
    assign(i, value);
}

void tRecord::setNumber(size_t i, long long value) {
    if (number(i) == value) return;
    assign(i, std::to_string(value));
}

// The layout's integer flag chooses the column class. The modified mark is what makes update()
// write the column.
void tRecord::assign(size_t i, const std::string& value) {
    if (layout_->columns[i].integer) {
        columns_[i] = std::make_unique<tSqlite3int>(value);
    } else {
        columns_[i] = std::make_unique<tSqlite3parent>(value);
    }
    modified_[i] = true;
}

// Result columns are matched to layout columns by name. Names not in the layout are ignored, and
// layout columns missing from the result keep their earlier values and marks.
void tRecord::load(const std::vector<std::string>& names, const std::vector<std::optional<std::string>>& row) {
    for (size_t c = 0; c < names.size() && c < row.size(); ++c) {
        for (size_t i = 0; i < layout_->columns.size(); ++i) {
            if (names[c] != layout_->columns[i].name) continue;
            if (!row[c]) {
                columns_[i].reset();
            } else if (layout_->columns[i].integer) {
                columns_[i] = std::make_unique<tSqlite3int>(*row[c]);
            } else {
                columns_[i] = std::make_unique<tSqlite3parent>(*row[c]);
            }
            modified_[i] = false;
        }
    }
}

// Every layout column is written, including id. After success, column 0 is replaced by
// sqlite3_last_insert_rowid, and all marks are cleared, so an update() right after changes
// nothing.
bool tRecord::insert(DbConnection& conn) {
    std::string names;
    std::string values;
    for (size_t i = 0; i < layout_->columns.size(); ++i) {
        names += (i == 0 ? "" : ", ") + std::string(layout_->columns[i].name);
        values += (i == 0 ? "" : ", ") +
                  quoted("%Q", columns_[i] ? columns_[i]->sqlValue() : static_cast<const char*>(nullptr));
    }
    const std::string sql = std::string("INSERT INTO ") + layout_->name + " (" + names + ")  VALUES (" + values + " )";
    const std::string table = layout_->name;
    if (!withRetries(
            "insert",
            [&](int attempt, int code) {
                return "Error (" + std::to_string(code) + ") inserting register in table " + table +
                       " . Attempt: " + std::to_string(attempt);
            },
            [&] { return execOnce(conn, sql); })) {
        return false;
    }
    columns_[0] = std::make_unique<tSqlite3int>(static_cast<long long>(::sqlite3_last_insert_rowid(conn.handle())));
    modified_.assign(modified_.size(), false);
    return true;
}

// Only columns marked modified are written. With none marked, true is returned without any SQL.
// The row is chosen by column 0, the id.
bool tRecord::update(DbConnection& conn) {
    // Each value is quoted once and the assembled text is not formatted
    // again, so every value is stored as it is (a "%" included).
    std::string sql = std::string("UPDATE ") + layout_->name + " SET ";
    bool any = false;
    for (size_t i = 0; i < layout_->columns.size(); ++i) {
        if (!modified_[i]) continue;
        const std::string pattern = std::string(" ") + layout_->columns[i].name + " = %Q ";
        sql += (any ? "," : "") +
               quoted(pattern.c_str(), columns_[i] ? columns_[i]->sqlValue() : static_cast<const char*>(nullptr));
        any = true;
    }
    if (!any) return true;
    sql += quoted(" WHERE id = %Q", columns_[0] ? columns_[0]->sqlValue() : static_cast<const char*>(nullptr));
    const std::string table = layout_->name;
    if (!withRetries(
            "update",
            [&](int attempt, int) {
                return "Error actualizando datos registro en tabla " + table + " . intento: " +
                       std::to_string(attempt);
            },
            [&] { return execOnce(conn, sql); })) {
        return false;
    }
    modified_.assign(modified_.size(), false);
    return true;
}

// Column order is the index used by text() and number(), and column 0 is id in every layout, as
// insert() and update() rely on.
const TableLayout tUserLogs::LAYOUT{"userLogs",
                                {{"id", true},
                                 {"timestamp", true},
                                 {"userLogsID", true},
                                 {"parameters", false},
                                 {"model", false},
                                 {"repeated", true},
                                 {"lastRepeated", true}}};

const TableLayout tConfig::LAYOUT{"config", {{"id", true}, {"timezone", false}}};

const TableLayout tEmailNotifications::LAYOUT{"emailNotifications",
                                          {{"id", true}, {"emailAddress", false}, {"level", true}}};

// The variadic arguments are consumed by sqlite3_vmprintf inside select, so va_end comes only
// after it returns.
std::vector<tUserLogs> tUserLogs::doSelect(DbConnection& conn, const char* clause, ...) {
    va_list ap;
    va_start(ap, clause);
    RawRows raw = select(LAYOUT, conn, clause, ap);
    va_end(ap);
    return records<tUserLogs>(raw);
}

long long tUserLogs::getMinId(DbConnection& conn) {
    return aggregate(conn, "getMinId", "SELECT min(id) FROM userLogs;", LAYOUT.name);
}

long long tUserLogs::getMaxId(DbConnection& conn) {
    return aggregate(conn, "getMaxId", "SELECT max(id) FROM userLogs;", LAYOUT.name);
}

// Pages in use times page size. For example, 100 pages with 10 free at 4096 bytes give 90 × 4096 =
// 368640.
long long tUserLogs::usedBytes(DbConnection& conn) {
    return aggregate(conn, "usedBytes",
                     "SELECT ((SELECT page_count FROM pragma_page_count()) - "
                     "(SELECT freelist_count FROM pragma_freelist_count())) * "
                     "(SELECT page_size FROM pragma_page_size());",
                     LAYOUT.name);
}

// A running sum from the newest id downward. For example, rows 3, 2 and 1 of 100 counted bytes
// each, with a limit of 250, give 100, 200 and 300; only id 1 exceeds the limit, so 1 is returned.
// It returns 0 when every row fits.
long long tUserLogs::idPastBytes(DbConnection& conn, long long bytes) {
    // Each row counts its two texts and a little for its numbers.
    return aggregate(conn, "idPastBytes",
                     "SELECT max(id) FROM (SELECT id, sum(length(CAST(parameters AS BLOB)) + "
                     "length(CAST(model AS BLOB)) + 32) OVER (ORDER BY id DESC) AS held FROM userLogs) "
                     "WHERE held > " + std::to_string(bytes) + ";",
                     LAYOUT.name);
}

// The condition is added as given, without quoting, so the caller supplies finished SQL.
bool tUserLogs::deleteWhere(DbConnection& conn, const std::string& condition) {
    const std::string sql = "DELETE FROM userLogs WHERE " + condition;
    return withRetries(
        "deleteWhere", [](int, int) { return std::string("Error eliminando la tabla userLogs"); },
        [&] { return execOnce(conn, sql); });
}

std::vector<tConfig> tConfig::doSelect(DbConnection& conn, const char* clause, ...) {
    va_list ap;
    va_start(ap, clause);
    RawRows raw = select(LAYOUT, conn, clause, ap);
    va_end(ap);
    return records<tConfig>(raw);
}

std::vector<tEmailNotifications> tEmailNotifications::doSelect(DbConnection& conn, const char* clause, ...) {
    va_list ap;
    va_start(ap, clause);
    RawRows raw = select(LAYOUT, conn, clause, ap);
    va_end(ap);
    return records<tEmailNotifications>(raw);
}

// Deletes the row with this record's id. With a NULL id the statement reads "WHERE id = NULL",
// which matches no row and still counts as success.
bool tEmailNotifications::deleteId(DbConnection& conn) {
    const std::string sql =
        "DELETE FROM emailNotifications" +
        quoted(" WHERE id = %Q", columns_[ID] ? columns_[ID]->sqlValue() : static_cast<const char*>(nullptr));
    return withRetries(
        "deleteId",
        [](int attempt, int code) {
            return "Error (" + std::to_string(code) + ") borrando registro en tabla emailNotifications . intento: " +
                   std::to_string(attempt);
        },
        [&] { return execOnce(conn, sql); });
}

}  // namespace sq3
}  // namespace vornaldb
