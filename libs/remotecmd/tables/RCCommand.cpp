// The command queue's reader and writers.  A row is written with its texts
// bound to the statement rather than quoted into it: a command's text (up
// to STORED_COMMAND_LIMIT_BYTES) is not copied into SQL, nor into the log,
// where the queue's values never appear (a command may carry a password).
#include <remotecmd/tables/RCCommand.h>

#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <platform/log.h>
#include <platform/reloj.h>

namespace vornaldb {
namespace sq3 {

namespace {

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

// Runs sql with values bound in order, up to three times with pauses of 1,
// 2 and 3 s; errorLine gives the operation's message for a failed attempt.
bool execute(sqlite3* db, const char* operation, const std::string& sql, const std::string& logged,
             const std::vector<const tSqlite3parent*>& values,
             const std::function<std::string(int rc, int attempt)>& errorLine) {
    logLine(LOG_DEBUG, operation, "Query: " + logged);
    for (int attempt = 0; attempt < ATTEMPTS;) {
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
        if (rc == SQLITE_DONE) return true;
        logLine(LOG_ERR, operation, errorLine(rc, attempt));
        const char* message = sqlite3_errmsg(db);
        logLine(LOG_ERR, operation, message);
        std::perror(message);
        ++attempt;
        vornal::dormir(std::chrono::seconds(attempt));
    }
    return false;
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

bool tRCCommand::insert(sqlite3* db) {
    std::string names;
    std::string marks;
    std::string logged;
    std::vector<const tSqlite3parent*> values;
    for (const family::ColumnRef& column : columns()) {
        const char* separator = names.empty() ? "" : ", ";
        names += separator + std::string(column.name);
        marks += separator + std::string("?");
        logged += separator + std::string(shown(column.value));
        values.push_back(column.value);
    }
    const std::string head = std::string("INSERT INTO ") + table() + " (" + names + ")  VALUES (";
    if (!execute(db, "insert", head + marks + " )", head + logged + " )", values, [](int rc, int attempt) {
            return "Error (" + std::to_string(rc) + ") inserting register in table RCCommand . Attempt: " +
                   std::to_string(attempt);
        }))
        return false;
    tSqlite3int* key = new tSqlite3int(static_cast<long long>(sqlite3_last_insert_rowid(db)));
    delete id;
    id = key;
    return true;
}

bool tRCCommand::update(sqlite3* db) { return writeModified(db, nullptr); }

bool tRCCommand::updateBehind(sqlite3* db) {
    sqlite3_stmt* highest = nullptr;
    sqlite3_int64 next = 0;
    if (sqlite3_prepare_v2(db, "SELECT ifnull(max(id), 0) + 1 FROM RCCommand", -1, &highest, nullptr) == SQLITE_OK &&
        sqlite3_step(highest) == SQLITE_ROW)
        next = sqlite3_column_int64(highest, 0);
    sqlite3_finalize(highest);
    if (next == 0) {
        logLine(LOG_ERR, "update", std::string("Error leyendo datos tabla RCCommand: ") + sqlite3_errmsg(db));
        return false;
    }
    const tSqlite3int behind(static_cast<long long>(next));
    if (!writeModified(db, &behind)) return false;
    delete id;
    id = new tSqlite3int(static_cast<long long>(next));
    return true;
}

bool tRCCommand::writeModified(sqlite3* db, const tSqlite3parent* newId) {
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
    if (pieces.empty()) return true;
    values.push_back(all[0].value);
    const std::string head = std::string("UPDATE ") + table() + " SET ";
    const std::string where = std::string(" WHERE ") + all[0].name + " = ";
    if (!execute(db, "update", head + pieces + where + "?", head + logged + where + shown(all[0].value), values,
                 [](int, int attempt) {
                     return "Error actualizando datos registro en tabla RCCommand . intento: " +
                            std::to_string(attempt);
                 }))
        return false;
    for (const family::ColumnRef& column : all) *column.modified = false;
    return true;
}

}  // namespace sq3
}  // namespace vornaldb
