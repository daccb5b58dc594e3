// The record family's reader and writers: attempts, pauses and log lines
// shared by every table.
#include <remotecmd/tables/Record.h>

#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <new>

#include <platform/log.h>
#include <platform/reloj.h>
#include <zvkdb/DbLog.h>

namespace vornaldb {
namespace sq3 {

namespace {

// Gives every record table the same reader and writers, each building SQL text from a table name
// and a list of ColumnRef (name, value, modified flag), with values spliced in as %Q literals
// rather than bound. Statements without rows go through execute and reads through select; both try
// three times and sleep 1, 2 and 3 s after each failure, the last one included. A read's outcome
// is kept in a per-thread flag that lastReadFailed reports, and update takes the first ColumnRef
// as the row's key.
constexpr int ATTEMPTS = 3;

// Set at the start of each read and cleared only when one finishes, so a read that throws, fails
// or meets too few columns leaves it true, for this thread alone.
thread_local bool readFailed = false;

void logLine(int priority, const char* operation, const std::string& message) {
    const std::string line = std::string(priority == LOG_DEBUG ? "[DEBUG_DB]" : "[ERROR_DB]") + operation + ": " + message;
    vornal::logSys(priority, "%s", line.c_str());
}

// SQLite's message of a failed attempt: logged, on standard error, freed.
void reportMessage(const char* operation, char*& message) {
    if (message == nullptr) return;
    logLine(LOG_ERR, operation, message);
    std::perror(message);
    sqlite3_free(message);
    message = nullptr;
}

void pauseAfter(int failedAttempts) { vornal::dormir(std::chrono::seconds(failedAttempts)); }

std::string quoted(const tSqlite3parent* value) {
    // %Q wraps the text in single quotes and doubles inner quotes, so O'Neil becomes 'O''Neil'; a
    // null value or null text gives the bare word NULL.
    char* text = sqlite3_mprintf("%Q", value != nullptr ? value->text : nullptr);
    std::string result = text != nullptr ? text : "NULL";
    sqlite3_free(text);
    return result;
}

// Runs a statement that returns no rows, up to three times; errorLine gives
// the operation's error message for a failed attempt.
bool execute(sqlite3* db, const char* operation, const std::string& statement,
             const std::function<std::string(int rc, int attempt)>& errorLine) {
    logLine(LOG_DEBUG, operation, "Query: " + loggableStatement(statement));
    for (int attempt = 0; attempt < ATTEMPTS;) {
        char* message = nullptr;
        int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
        if (rc == SQLITE_OK) return true;
        // errorLine receives the zero-based attempt, so three failures log attempts 0, 1 and 2.
        logLine(LOG_ERR, operation, errorLine(rc, attempt));
        reportMessage(operation, message);
        ++attempt;
        pauseAfter(attempt);
    }
    return false;
}

}  // namespace

bool lastReadFailed() { return readFailed; }

namespace family {

bool select(sqlite3* db, const char* table, size_t count, const char* condition, va_list args,
            const std::function<void(char** row)>& onRow) {
    readFailed = true;
    std::string format = std::string("SELECT * FROM ") + table + " ";
    // The condition becomes part of the printf format, so a literal % in it must be written %%,
    // and its arguments are taken from args.
    if (condition != nullptr) format += condition;
    va_list values;
    // Copied so that the caller's va_list is not consumed by vmprintf.
    va_copy(values, args);
    char* statement = sqlite3_vmprintf(format.c_str(), values);
    va_end(values);
    if (statement == nullptr) throw std::bad_alloc();
    logLine(LOG_DEBUG, "doSelect", "Query: " + loggableStatement(statement));

    char** results = nullptr;
    int rows = 0;
    int columns = 0;
    int rc = SQLITE_ERROR;
    for (int attempt = 0; attempt < ATTEMPTS;) {
        char* message = nullptr;
        // sqlite3_get_table gives the column names as row 0, followed by rows × columns text
        // cells, with NULL cells as null pointers.
        rc = sqlite3_get_table(db, statement, &results, &rows, &columns, &message);
        if (rc == SQLITE_OK) break;
        logLine(LOG_ERR, "doSelect",
                std::string("Error leyendo datos tabla ") + table + " . intento: " + std::to_string(attempt));
        reportMessage("doSelect", message);
        sqlite3_free_table(results);
        results = nullptr;
        ++attempt;
        pauseAfter(attempt);
    }
    sqlite3_free(statement);
    if (rc != SQLITE_OK) return false;

    // Only fewer columns than count are refused; extra columns pass, and with zero rows the count
    // is not checked, so an empty table reads as success.
    if (rows > 0 && static_cast<size_t>(columns) < count) {
        // A row shorter than the record would be read past its end.
        logLine(LOG_ERR, "doSelect",
                std::string("Table ") + table + " has " + std::to_string(columns) + " columns, its record " +
                    std::to_string(count) + ": no row read");
        sqlite3_free_table(results);
        return false;
    }
    // Row 0 is the header, so data row r starts at results + r × columns: with 3 columns the first
    // data row begins at index 3. onRow must copy what it keeps, because the cells are freed right
    // after the loop.
    for (int row = 1; row <= rows; ++row) onRow(results + static_cast<size_t>(row) * columns);
    sqlite3_free_table(results);
    readFailed = false;
    return true;
}

// rowId must be non-null; it is written only on success, with this connection's last insert rowid.
// Every column is written, nulls as NULL.
bool insert(sqlite3* db, const char* table, const std::vector<ColumnRef>& columns, sqlite3_int64* rowId) {
    std::string names;
    std::string values;
    for (const ColumnRef& column : columns) {
        names += (names.empty() ? "" : ", ") + std::string(column.name);
        values += (values.empty() ? "" : ", ") + quoted(column.value);
    }
    const std::string statement = std::string("INSERT INTO ") + table + " (" + names + ")  VALUES (" + values + " )";
    bool ok = execute(db, "insert", statement, [table](int rc, int attempt) {
        return "Error (" + std::to_string(rc) + ") inserting register in table " + table +
               " . Attempt: " + std::to_string(attempt);
    });
    if (ok) *rowId = sqlite3_last_insert_rowid(db);
    return ok;
}

// Writes only the modified columns and clears every column's flag once the statement succeeds.
// When nothing is modified it returns true with no statement run, and columns[0] is only read
// after that check.
bool update(sqlite3* db, const char* table, const std::vector<ColumnRef>& columns, bool blankPercent) {
    std::string pieces;
    for (const ColumnRef& column : columns) {
        if (!*column.modified) continue;
        // blankPercent rewrites the record's own text in place, so after the call each % in a
        // modified value reads as a space, whether or not the write succeeds.
        if (blankPercent && column.value != nullptr && column.value->text != nullptr) {
            bool replaced = false;
            for (char* c = column.value->text; *c != '\0'; ++c)
                if (*c == '%') {
                    *c = ' ';
                    replaced = true;
                }
            if (replaced) logLine(LOG_DEBUG, "update", "sustituido caracter % por espacio");
        }
        if (!pieces.empty()) pieces += ",";
        pieces += " " + std::string(column.name) + " = " + quoted(column.value) + " ";
    }
    if (pieces.empty()) return true;
    const std::string statement = std::string("UPDATE ") + table + " SET " + pieces + " WHERE " + columns[0].name +
                                  " = " + quoted(columns[0].value);
    bool ok = execute(db, "update", statement, [table](int, int attempt) {
        return std::string("Error actualizando datos registro en tabla ") + table +
               " . intento: " + std::to_string(attempt);
    });
    if (ok)
        for (const ColumnRef& column : columns) *column.modified = false;
    return ok;
}

bool deleteAll(sqlite3* db, const char* table, bool vacuum) {
    bool ok = execute(db, "deleteAll", std::string("DELETE FROM ") + table,
                      [table](int, int) { return std::string("Error eliminando la tabla ") + table; });
    // Vacuum runs once and only after a successful delete; its result is ignored, so a failed
    // vacuum still returns true.
    if (ok && vacuum) sqlite3_exec(db, "vacuum", nullptr, nullptr, nullptr);
    return ok;
}

bool deleteByColumn(sqlite3* db, const char* table, const char* operation, const char* column,
                    const tSqlite3parent& key) {
    const std::string statement = std::string("DELETE FROM ") + table + " WHERE " + column + " = " + quoted(&key);
    return execute(db, operation, statement, [table](int rc, int attempt) {
        return "Error (" + std::to_string(rc) + ") borrando registro en tabla " + table +
               " . intento: " + std::to_string(attempt);
    });
}

bool deleteWhere(sqlite3* db, const char* table, const char* condition) {
    // The condition is SQL text placed after WHERE as it stands, without quoting.
    return execute(db, "deleteWhere", std::string("DELETE FROM ") + table + " WHERE " + condition,
                   [table](int, int) { return std::string("Error eliminando la tabla ") + table; });
}

}  // namespace family
}  // namespace sq3
}  // namespace vornaldb
