#pragma once
// The command queue: table RCCommand of /vornal/DB/remoteagent.sqlite, one
// row per command whose result is not yet delivered or that waits for its
// time (id, commandId, status, nextTime, schedule, command, result).
#include <cstdint>
#include <functional>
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
    // (insert; a record without a key takes the queue's next id, which
    // becomes its key) or the modified ones (update, by id; a '%' in a text
    // is part of the command).  A text column holding a tSqlite3text is
    // written with its length.
    //
    // An id is never given twice, so that a command kept in memory finds its
    // own row or none: the queue's next id is one past the highest it ever
    // gave or holds.  The highest given is kept beside the rows, in table
    // RCCommandIds (made by the first id given; a queue made before it has
    // none, and its rows' ids count alone), so another connection and a
    // later run see it.  Rows written by others with ids of their own count
    // through the rows'.
    //
    // A mark that cannot be believed (a damaged or hand-edited queue) is set
    // aside with an error line naming it, and ids go on from the rows': one
    // that is not an integer, or one past ID_MARK_LIMIT above every row, too
    // near the top of the range to give many more ids (a queue counting from
    // 1 never gets there).  The id given then becomes the mark.  With a row
    // at the very top no id is left: insert fails at once, and updateBehind
    // writes the row in place.  A write that changes no row (its row gone)
    // is no success.
    static constexpr long long ID_MARK_MARGIN = 1LL << 32;  // 4,294,967,296 ids below the top
    static constexpr long long ID_MARK_LIMIT = INT64_MAX - ID_MARK_MARGIN;
    bool insert(sqlite3* db);
    bool update(sqlite3* db);
    // update, the row moved behind every other: it takes the queue's next
    // id, which becomes the record's id.
    bool updateBehind(sqlite3* db);

    // A write that is tried whole as insert and update are.
    enum class Write { Insert, Update };
    // What a write's body answers, besides SQLite's codes, when it wants its
    // transaction undone and not tried again.
    static constexpr int DECLINED = -1;
    // What a try of insert, update or updateBehind answers besides, passed
    // on by written without trying again: the row to update is not there; no
    // id is left above the rows for a new one.
    static constexpr int GONE = -2;
    static constexpr int NO_ID = -3;
    // Runs body in a transaction ("BEGIN TRANSACTION", or a savepoint within
    // the caller's), committed when body answers SQLITE_OK and undone
    // otherwise; a failed try (body's, the transaction's or the commit's) is
    // tried again, at most three tries, with pauses of 1, 2 and 3 s and after
    // each the numbered error line of kind and SQLite's message, as the
    // insert's or update's own.  SQLITE_OK, DECLINED, or the code of the
    // last failed try.
    static int written(sqlite3* db, Write kind, const std::function<int()>& body);
    // One try of insert, update or updateBehind, for a body of written: no
    // attempts of its own, nothing undone (the transaction is undone whole),
    // the modified flags kept.  SQLITE_OK, or the code that failed it.
    int insertOnce(sqlite3* db);
    int updateOnce(sqlite3* db);
    int updateBehindOnce(sqlite3* db);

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
    // null) made its id: SQLITE_OK, or the code that failed it.
    int writeModified(sqlite3* db, const tSqlite3parent* newId);
    // The record's id as a number (0 for none), and replaced by value (none
    // for 0).
    long long idValue() const;
    void setId(long long value);
    // once made a whole write (written) of kind, each try starting from the
    // id the record had, which a write not done leaves it.
    int tried(sqlite3* db, Write kind, int (tRCCommand::*once)(sqlite3*));
    // The modified flags cleared once the row is written; true.
    bool clearModified();
};

}  // namespace sq3
}  // namespace vornaldb
