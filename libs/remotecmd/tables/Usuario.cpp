// The user accounts' reader.
#include <remotecmd/tables/Usuario.h>

namespace vornaldb {
namespace sq3 {

std::vector<tUsuario*>* tUsuario::doSelect(sqlite3* db, const char* condition, ...) {
    va_list args;
    va_start(args, condition);
    std::vector<tUsuario*>* rows = selectRows<tUsuario>(db, condition, args);
    va_end(args);
    return rows;
}

}  // namespace sq3
}  // namespace vornaldb
