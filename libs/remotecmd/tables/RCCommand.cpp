// The command queue's reader.
#include <remotecmd/tables/RCCommand.h>

namespace vornaldb {
namespace sq3 {

std::vector<tRCCommand*>* tRCCommand::doSelect(sqlite3* db, const char* condition, ...) {
    va_list args;
    va_start(args, condition);
    std::vector<tRCCommand*>* rows = selectRows<tRCCommand>(db, condition, args);
    va_end(args);
    return rows;
}

}  // namespace sq3
}  // namespace vornaldb
