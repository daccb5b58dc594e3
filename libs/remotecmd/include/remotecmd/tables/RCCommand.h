#pragma once
// The command queue: table RCCommand of /vornal/DB/remoteagent.sqlite, one
// row per command whose result is not yet delivered or that waits for its
// time (id, commandId, status, nextTime, schedule, command, result).
#include <vector>

#include <remotecmd/tables/Record.h>

namespace vornaldb {
namespace sq3 {

class tRCCommand : public family::Record<shape::tRCCommandValues, shape::tRCCommandFlags> {
public:
    // "SELECT * FROM RCCommand " and the condition, formatted with the
    // further arguments in SQLite's printf dialect (%Q, %q).  A new vector of
    // new rows, never null; the caller deletes both.
    static std::vector<tRCCommand*>* doSelect(sqlite3* db, const char* condition, ...);

    // The row's columns written as every record's are, their values bound
    // to the statement rather than quoted into it, and logged as '***':
    // a command's text is neither copied into SQL nor logged.  Every column
    // (insert; the key becomes the new row's id) or the modified ones
    // (update, by id; a '%' in a text is part of the command).
    bool insert(sqlite3* db);
    bool update(sqlite3* db);

    static bool deleteId(sqlite3* db, tSqlite3int id) { return deleteRowsBy(db, "deleteId", "id", id); }
    static bool deleteStatus(sqlite3* db, tSqlite3int status) {
        return deleteRowsBy(db, "deleteStatus", "status", status);
    }
    static bool deleteWhere(sqlite3* db, const char* condition) { return deleteRowsWhere(db, condition); }

    void setCommandId(tSqlite3int value) { setColumn(commandId, commandIdModified, value); }
    void setStatus(tSqlite3int value) { setColumn(status, statusModified, value); }
    void setNextTime(tSqlite3int value) { setColumn(nextTime, nextTimeModified, value); }
    void setSchedule(tSqlite3parent value) { setColumn(schedule, scheduleModified, value); }
    void setCommand(tSqlite3parent value) { setColumn(command, commandModified, value); }
    void setResult(tSqlite3parent value) { setColumn(result, resultModified, value); }
};

}  // namespace sq3
}  // namespace vornaldb
