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

REMOTECMD_DEFINE_DO_SELECT(tVSecure)

bool tVSecure::updateWhere(sqlite3* db, const char* condition) {
    std::string pieces;
    for (const family::ColumnRef& column : columns()) {
        if (!*column.modified) continue;
        if (column.value != nullptr && column.value->text != nullptr)
            for (char* c = column.value->text; *c != '\0'; ++c)
                if (*c == '%') *c = ' ';
        char* quoted = sqlite3_mprintf("%Q", column.value != nullptr ? column.value->text : nullptr);
        if (quoted == nullptr) throw std::bad_alloc();
        if (!pieces.empty()) pieces += ",";
        pieces += " " + std::string(column.name) + " = " + quoted + " ";
        sqlite3_free(quoted);
    }
    if (pieces.empty()) return true;
    const std::string statement = "UPDATE VSecure SET " + pieces + "WHERE " + condition;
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
        if (attempt > 0) vornal::dormir(std::chrono::seconds(attempt));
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

}  // namespace sq3
}  // namespace vornaldb
