#pragma once
// The command queue: table RCCommand of /vornal/DB/remoteagent.sqlite, one
// row per command whose result is not yet delivered or that waits for its
// time (id, commandId, status, nextTime, schedule, command, result).
#include <string>
#include <vector>

#include <remotecmd/tables/Record.h>

namespace vornaldb {
namespace sq3 {

// A text column's value kept with its length: every byte of it, a NUL among
// them, is bound to the statement that writes it.  It takes the string
// given, without a copy.
class tSqlite3text : public tSqlite3parent {
public:
    explicit tSqlite3text(std::string&& value);
    ~tSqlite3text() override;
    tSqlite3text(const tSqlite3text&) = delete;
    tSqlite3text& operator=(const tSqlite3text&) = delete;
    size_t size() const { return mBytes.size(); }

private:
    std::string mBytes;
};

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
    // (update, by id; a '%' in a text is part of the command).  A text
    // column holding a tSqlite3text is written with its length.
    bool insert(sqlite3* db);
    bool update(sqlite3* db);
    // update, the row moved behind every other: it takes the queue's next id
    // (one past its highest), which becomes the record's id.
    bool updateBehind(sqlite3* db);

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

private:
    // The modified columns written to the row of id, and newId (when not
    // null) made its id.
    bool writeModified(sqlite3* db, const tSqlite3parent* newId);
};

}  // namespace sq3
}  // namespace vornaldb
