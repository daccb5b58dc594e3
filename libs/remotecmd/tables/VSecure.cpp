// The registered TVs' readers and the writer of many rows at once.
#include <remotecmd/tables/VSecure.h>

#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <new>

#include <platform/log.h>
#include <platform/reloj.h>

namespace vornaldb {
namespace sq3 {

// Reads and writes VSecure rows in three ways. updateWhere applies one row's modified columns to
// every row matching a condition, using quoted literals and three tries. A Writer binds values
// into prepared statements that it keeps per SQL text, so they can be reused across many rows, and
// it tries each call once. readSerials reads (idVSecure, idCliente) pairs with a prepared query. A
// Writer's statements are finalized only in its destructor.
REMOTECMD_DEFINE_DO_SELECT(tVSecure)

bool tVSecure::updateWhere(sqlite3* db, const char* condition) {
    std::string pieces;
    for (const family::ColumnRef& column : columns()) {
        if (!*column.modified) continue;
        // Each % becomes a space in the record's own text before quoting, so the change stays in
        // the row even if the update fails.
        if (column.value != nullptr && column.value->text != nullptr)
            for (char* c = column.value->text; *c != '\0'; ++c)
                if (*c == '%') *c = ' ';
        char* quoted = sqlite3_mprintf("%Q", column.value != nullptr ? column.value->text : nullptr);
        if (quoted == nullptr) throw std::bad_alloc();
        if (!pieces.empty()) pieces += ",";
        pieces += " " + std::string(column.name) + " = " + quoted + " ";
        sqlite3_free(quoted);
    }
    // With nothing modified no statement runs and the result is true; unlike Writer::update, the
    // modified flags are left as they are, even after success.
    if (pieces.empty()) return true;
    const std::string statement = "UPDATE VSecure SET " + pieces + "WHERE " + condition;
    // Three tries, sleeping 1, 2 and 3 s after each failure, the last included; errors go to
    // standard error, not to the system log.
    for (int attempt = 0; attempt < 3; ++attempt) {
        char* message = nullptr;
        if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
        std::fprintf(stderr, "Error actualizando datos registro en tabla VSecure . intento: %d\n", attempt);
        std::perror(message != nullptr ? message : "");
        sqlite3_free(message);
        vornal::dormir(std::chrono::seconds(attempt + 1));
    }
    return false;
}

bool tVSecure::readSerials(sqlite3* db, Serials& rows) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Pauses 1 s and then 2 s before the second and third tries, with no pause after the last.
        if (attempt > 0) vornal::dormir(std::chrono::seconds(attempt));
        // Emptied at each try, so a try that fails halfway leaves no rows behind for the next;
        // rows with a null id or serial are skipped silently.
        rows.clear();
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db, "SELECT idVSecure, idCliente FROM VSecure", -1, &statement, nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
                const unsigned char* serial = sqlite3_column_text(statement, 1);
                if (sqlite3_column_type(statement, 0) == SQLITE_NULL || serial == nullptr) continue;
                rows.emplace_back(sqlite3_column_int64(statement, 0), reinterpret_cast<const char*>(serial));
            }
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        if (rc != SQLITE_OK)
            vornal::logSys(LOG_ERR, "[ERROR_DB]readSerials: Error leyendo datos tabla VSecure . intento: %d: %s",
                           attempt, sqlite3_errmsg(db));
        sqlite3_finalize(statement);
        if (rc == SQLITE_OK) return true;
    }
    rows.clear();
    return false;
}

std::vector<family::ColumnRef> tVSecure::Writer::columnsOf(tVSecure& row) {
    std::vector<family::ColumnRef> columns;
    // Reserves room for the record's column count; walk then yields each column's name, value
    // pointer and modified flag in the record's order, and update takes the first entry as the
    // key.
    columns.reserve(shape::columnCount(static_cast<const shape::tVSecureValues*>(nullptr)));
    row.walk([&](const char* name, auto*& value, bool& modified) { columns.push_back({name, value, &modified}); });
    return columns;
}

tVSecure::Writer::~Writer() {
    for (auto& entry : mStatements) sqlite3_finalize(entry.second);
}

sqlite3_stmt* tVSecure::Writer::prepared(const char* operation, const std::string& sql) {
    // Keyed by the full SQL text: insert always builds the same text, while update builds one per
    // set of modified columns.
    const auto known = mStatements.find(sql);
    if (known != mStatements.end()) return known->second;
    sqlite3_stmt* statement = nullptr;
    // A failed prepare is not cached, so the same SQL is prepared again on the next call.
    if (sqlite3_prepare_v2(mDb, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        vornal::logSys(LOG_ERR, "[ERROR_DB]%s: %s", operation, sqlite3_errmsg(mDb));
        sqlite3_finalize(statement);
        return nullptr;
    }
    vornal::logSys(LOG_DEBUG, "[DEBUG_DB]%s: Query: %s", operation, sql.c_str());
    mStatements.emplace(sql, statement);
    return statement;
}

int tVSecure::Writer::step(sqlite3_stmt* statement, const std::vector<family::ColumnRef>& values) {
    int rc = SQLITE_OK;
    for (size_t i = 0; i < values.size() && rc == SQLITE_OK; ++i) {
        const tSqlite3parent* value = values[i].value;
        rc = value != nullptr && value->text != nullptr
                 ? sqlite3_bind_text(statement, static_cast<int>(i + 1), value->text, -1, SQLITE_STATIC)
                 : sqlite3_bind_null(statement, static_cast<int>(i + 1));
    }
    if (rc == SQLITE_OK) rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    // The message before reset, which may replace it.
    if (rc != SQLITE_OK) mMessage = sqlite3_errmsg(mDb);
    // Reset and cleared so the cached statement can be bound and stepped again for the next row.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc;
}

bool tVSecure::Writer::insert(tVSecure& row) {
    const std::vector<family::ColumnRef> columns = columnsOf(row);
    std::string names;
    std::string marks;
    for (const family::ColumnRef& column : columns) {
        names += (names.empty() ? "" : ", ") + std::string(column.name);
        marks += marks.empty() ? "?" : ", ?";
    }
    sqlite3_stmt* statement = prepared("insert", "INSERT INTO VSecure (" + names + ") VALUES (" + marks + ")");
    if (statement == nullptr) return false;
    const int rc = step(statement, columns);
    if (rc != SQLITE_OK) {
        vornal::logSys(LOG_ERR, "[ERROR_DB]insert: Error (%d) inserting register in table VSecure . Attempt: 0", rc);
        vornal::logSys(LOG_ERR, "[ERROR_DB]insert: %s", mMessage.c_str());
        return false;
    }
    // On success the old idVSecure is freed and replaced by the connection's last insert rowid.
    delete row.idVSecure;
    row.idVSecure = new tSqlite3int(static_cast<long long>(sqlite3_last_insert_rowid(mDb)));
    return true;
}

bool tVSecure::Writer::update(tVSecure& row) {
    const std::vector<family::ColumnRef> columns = columnsOf(row);
    std::vector<family::ColumnRef> values;
    std::string pieces;
    for (const family::ColumnRef& column : columns) {
        if (!*column.modified) continue;
        if (column.value != nullptr && column.value->text != nullptr)
            for (char* c = column.value->text; *c != '\0'; ++c)
                if (*c == '%') *c = ' ';
        // Example: with modified columns A and B the SQL reads UPDATE VSecure SET A = ?, B = ?
        // WHERE followed by the first column's name and = ?, binding A, B and then the first
        // column's value, in that order.
        pieces += (pieces.empty() ? " " : ", ") + std::string(column.name) + " = ?";
        values.push_back(column);
    }
    if (values.empty()) return true;
    values.push_back(columns[0]);
    sqlite3_stmt* statement =
        prepared("update", "UPDATE VSecure SET" + pieces + " WHERE " + std::string(columns[0].name) + " = ?");
    if (statement == nullptr) return false;
    if (step(statement, values) != SQLITE_OK) {
        vornal::logSys(LOG_ERR, "[ERROR_DB]update: Error actualizando datos registro en tabla VSecure . intento: 0");
        vornal::logSys(LOG_ERR, "[ERROR_DB]update: %s", mMessage.c_str());
        return false;
    }
    // Flags are cleared only after success, so a failure leaves them set for a later try.
    for (const family::ColumnRef& column : columns) *column.modified = false;
    return true;
}

}  // namespace sq3
}  // namespace vornaldb
