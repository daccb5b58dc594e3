// The registered TVs' reader and the writer of many rows at once.
#include <remotecmd/tables/VSecure.h>

#include <chrono>
#include <cstdio>
#include <new>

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

}  // namespace sq3
}  // namespace vornaldb
