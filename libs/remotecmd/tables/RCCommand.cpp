// The command queue's reader and writers.  A row is written with its texts
// bound to the statement rather than quoted into it: a command's text (up
// to STORED_COMMAND_LIMIT_BYTES) is not copied into SQL, nor into the log,
// where the queue's values never appear (a command may carry a password).
// Ids are given by the queue's mark (RCCommandIds), never twice.
#include <remotecmd/tables/RCCommand.h>

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <platform/log.h>
#include <platform/reloj.h>

namespace vornaldb {
namespace sq3 {

namespace {

// Tries of a write, 1, 2 and 3 s apart.
constexpr int ATTEMPTS = 3;

void logLine(int priority, const char* operation, const std::string& message) {
    const std::string line =
        std::string(priority == LOG_DEBUG ? "[DEBUG_DB]" : "[ERROR_DB]") + operation + ": " + message;
    vornal::logSys(priority, "%s", line.c_str());
}

// The bytes a value binds: a tSqlite3text's all, another's up to its NUL.
size_t boundSize(const tSqlite3parent& value) {
    if (const auto* sized = dynamic_cast<const tSqlite3text*>(&value)) return sized->size();
    return std::strlen(value.text);
}

// A value as the log shows it.
const char* shown(const tSqlite3parent* value) {
    return value != nullptr && value->text != nullptr ? "'***'" : "NULL";
}

// Runs sql once with values bound in order: SQLITE_OK when done, else the
// code that failed it (SQLite's message tells why).
int runOnce(sqlite3* db, const std::string& sql, const std::vector<const tSqlite3parent*>& values) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    for (size_t i = 0; rc == SQLITE_OK && i < values.size(); ++i) {
        const tSqlite3parent* value = values[i];
        rc = value != nullptr && value->text != nullptr
                 ? sqlite3_bind_text64(statement, static_cast<int>(i + 1), value->text, boundSize(*value),
                                       SQLITE_STATIC, SQLITE_UTF8)
                 : sqlite3_bind_null(statement, static_cast<int>(i + 1));
    }
    if (rc == SQLITE_OK) rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The queue's next id, in next: one past the highest id it gave (the mark,
// the one row of RCCommandIds, whose table is made here the first time) or
// holds.  A mark that cannot be believed is set aside with an error line
// naming it (ID_MARK_LIMIT); NO_ID when the rows reach the top of the range.
int nextId(sqlite3* db, sqlite3_int64& next) {
    int rc = sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS RCCommandIds (id INTEGER PRIMARY KEY, highest INTEGER NOT NULL)",
                          nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    sqlite3_stmt* read = nullptr;
    rc = sqlite3_prepare_v2(db,
                            "SELECT (SELECT max(id) FROM RCCommand), mark.highest, quote(mark.highest) "
                            "FROM (SELECT 1) LEFT JOIN RCCommandIds AS mark ON mark.id = 1",
                            -1, &read, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(read);
    if (rc == SQLITE_ROW) {
        // Ids below 1 are left to whoever wrote them.
        sqlite3_int64 highest = std::max<sqlite3_int64>(sqlite3_column_int64(read, 0), 0);
        const int markType = sqlite3_column_type(read, 1);
        const sqlite3_int64 mark = sqlite3_column_int64(read, 1);
        const char* shownMark = reinterpret_cast<const char*>(sqlite3_column_text(read, 2));
        if (markType == SQLITE_INTEGER && mark <= tRCCommand::ID_MARK_LIMIT) {
            highest = std::max(highest, mark);
        } else if (markType != SQLITE_NULL && (markType != SQLITE_INTEGER || mark > highest)) {
            // (A mark past the limit but no higher than the rows would
            // change nothing.)
            logLine(LOG_ERR, "nextId",
                    std::string("RCCommandIds mark ") + (shownMark != nullptr ? shownMark : "?") + " set aside: " +
                        (markType != SQLITE_INTEGER ? "not an integer" : "too near the top of the id range") +
                        "; ids go on from the rows of table RCCommand");
        }
        if (highest == INT64_MAX) {
            logLine(LOG_ERR, "nextId", "No id left in table RCCommand above row " + std::to_string(highest));
            rc = tRCCommand::NO_ID;
        } else {
            next = highest + 1;
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(read);
    return rc;
}

// The highest id given raised to id; a mark that cannot be believed (not an
// integer, or past ID_MARK_LIMIT) is replaced by it.
int markGiven(sqlite3* db, sqlite3_int64 id) {
    sqlite3_stmt* write = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "INSERT INTO RCCommandIds (id, highest) VALUES (1, ?1) ON CONFLICT (id) DO UPDATE SET "
                                "highest = CASE WHEN typeof(highest) = 'integer' AND highest <= ?2 "
                                "THEN max(highest, excluded.highest) ELSE excluded.highest END",
                                -1, &write, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(write, 1, id);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(write, 2, tRCCommand::ID_MARK_LIMIT);
    if (rc == SQLITE_OK) rc = sqlite3_step(write);
    sqlite3_finalize(write);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The line of a failed try of a write of this kind.
std::string errorLine(tRCCommand::Write kind, int rc, int attempt) {
    if (kind == tRCCommand::Write::Insert)
        return "Error (" + std::to_string(rc) + ") inserting register in table RCCommand . Attempt: " +
               std::to_string(attempt);
    return "Error actualizando datos registro en tabla RCCommand . intento: " + std::to_string(attempt);
}

}  // namespace

tSqlite3text::tSqlite3text(std::string&& value) : tSqlite3parent(nullptr), mBytes(std::move(value)) {
    text = mBytes.data();
}

// The text is the string's: the base has nothing of its own to free.
tSqlite3text::~tSqlite3text() { text = nullptr; }

std::vector<tRCCommand*>* tRCCommand::doSelect(sqlite3* db, const char* condition, ...) {
    va_list args;
    va_start(args, condition);
    std::vector<tRCCommand*>* rows = selectRows<tRCCommand>(db, condition, args);
    va_end(args);
    return rows;
}

int tRCCommand::written(sqlite3* db, Write kind, const std::function<int()>& body) {
    const char* operation = kind == Write::Insert ? "insert" : "update";
    // Within the caller's transaction a savepoint undoes this write alone.
    const bool own = sqlite3_get_autocommit(db) != 0;
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < ATTEMPTS;) {
        rc = sqlite3_exec(db, own ? "BEGIN TRANSACTION" : "SAVEPOINT rcwrite", nullptr, nullptr, nullptr);
        const bool begun = rc == SQLITE_OK;
        if (begun) rc = body();
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, own ? "COMMIT" : "RELEASE rcwrite", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return rc;
        const std::string message = sqlite3_errmsg(db);
        // A failed statement may have ended the transaction already.
        if (begun && !(own && sqlite3_get_autocommit(db) != 0))
            sqlite3_exec(db, own ? "ROLLBACK" : "ROLLBACK TO rcwrite; RELEASE rcwrite", nullptr, nullptr, nullptr);
        // Tried again, these would end the same way.
        if (rc == DECLINED || rc == NO_ID || rc == GONE) return rc;
        logLine(LOG_ERR, operation, errorLine(kind, rc, attempt));
        logLine(LOG_ERR, operation, message);
        std::perror(message.c_str());
        ++attempt;
        vornal::dormir(std::chrono::seconds(attempt));
    }
    return rc;
}

long long tRCCommand::idValue() const { return id != nullptr && id->text != nullptr ? std::strtoll(id->text, nullptr, 10) : 0; }

void tRCCommand::setId(long long value) {
    tSqlite3int* fresh = value != 0 ? new tSqlite3int(value) : nullptr;
    delete id;
    id = fresh;
}

int tRCCommand::insertOnce(sqlite3* db) {
    sqlite3_int64 key = idValue();
    if (key == 0) {
        const int rc = nextId(db, key);
        if (rc != SQLITE_OK) return rc;
    }
    const tSqlite3int keyValue(static_cast<long long>(key));
    std::string names;
    std::string marks;
    std::string logged;
    std::vector<const tSqlite3parent*> values;
    bool first = true;
    for (const family::ColumnRef& column : columns()) {
        const char* separator = names.empty() ? "" : ", ";
        const tSqlite3parent* value = first ? &keyValue : column.value;
        first = false;
        names += separator + std::string(column.name);
        marks += separator + std::string("?");
        logged += separator + std::string(shown(value));
        values.push_back(value);
    }
    const std::string head = std::string("INSERT INTO ") + table() + " (" + names + ")  VALUES (";
    logLine(LOG_DEBUG, "insert", "Query: " + head + logged + " )");
    int rc = runOnce(db, head + marks + " )", values);
    if (rc == SQLITE_OK) rc = markGiven(db, key);
    if (rc == SQLITE_OK) setId(key);
    return rc;
}

int tRCCommand::updateOnce(sqlite3* db) { return writeModified(db, nullptr); }

int tRCCommand::updateBehindOnce(sqlite3* db) {
    sqlite3_int64 next = 0;
    int rc = nextId(db, next);
    // No id left above the rows: the row stays where it is.
    if (rc == NO_ID) return writeModified(db, nullptr);
    const tSqlite3int behind(static_cast<long long>(next));
    if (rc == SQLITE_OK) rc = writeModified(db, &behind);
    if (rc == SQLITE_OK) rc = markGiven(db, next);
    if (rc == SQLITE_OK) setId(next);
    return rc;
}

int tRCCommand::tried(sqlite3* db, Write kind, int (tRCCommand::*once)(sqlite3*)) {
    const long long from = idValue();
    const int rc = written(db, kind, [&] {
        setId(from);
        return (this->*once)(db);
    });
    if (rc != SQLITE_OK) setId(from);
    return rc;
}

bool tRCCommand::insert(sqlite3* db) { return tried(db, Write::Insert, &tRCCommand::insertOnce) == SQLITE_OK; }

bool tRCCommand::update(sqlite3* db) {
    if (!anyModified()) return true;  // nothing to write
    return tried(db, Write::Update, &tRCCommand::updateOnce) == SQLITE_OK && clearModified();
}

bool tRCCommand::updateBehind(sqlite3* db) {
    return tried(db, Write::Update, &tRCCommand::updateBehindOnce) == SQLITE_OK && clearModified();
}

bool tRCCommand::clearModified() {
    for (const family::ColumnRef& column : columns()) *column.modified = false;
    return true;
}

int tRCCommand::writeModified(sqlite3* db, const tSqlite3parent* newId) {
    const std::vector<family::ColumnRef> all = columns();
    std::string pieces;
    std::string logged;
    std::vector<const tSqlite3parent*> values;
    if (newId != nullptr) {
        pieces = std::string(" ") + all[0].name + " = ? ";
        logged = std::string(" ") + all[0].name + " = " + shown(newId) + " ";
        values.push_back(newId);
    }
    for (const family::ColumnRef& column : all) {
        if (!*column.modified) continue;
        const char* separator = pieces.empty() ? "" : ",";
        pieces += separator + std::string(" ") + column.name + " = ? ";
        logged += separator + std::string(" ") + column.name + " = " + shown(column.value) + " ";
        values.push_back(column.value);
    }
    if (pieces.empty()) return SQLITE_OK;
    values.push_back(all[0].value);
    const std::string head = std::string("UPDATE ") + table() + " SET ";
    const std::string where = std::string(" WHERE ") + all[0].name + " = ";
    logLine(LOG_DEBUG, "update", "Query: " + head + logged + where + shown(all[0].value));
    const int rc = runOnce(db, head + pieces + where + "?", values);
    return rc == SQLITE_OK && sqlite3_changes(db) == 0 ? GONE : rc;
}

}  // namespace sq3
}  // namespace vornaldb
