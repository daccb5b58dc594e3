// The command queue's turn clock: the time the daemon saw pass from turn to
// turn, by which a result kept waiting by the server is given up.
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include <platform/opendb.h>
#include <platform/timefuncs.h>
#include <remotecmd/core/Command.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/transport/CurlManager.h>

#include "remoteagent.h"

namespace vornal {

namespace {

// The one row of RCTurnClock: the reading at the last turn counted and the
// Unix time of that turn.
struct TurnClockRow {
    bool found = false;
    int64_t reading = 0;
    int64_t wallTime = 0;
};

int readRow(sqlite3* db, TurnClockRow& row) {
    sqlite3_stmt* read = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT reading, wallTime FROM RCTurnClock WHERE id = 1", -1, &read, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(read);
    if (rc == SQLITE_ROW) {
        row.found = true;
        row.reading = sqlite3_column_int64(read, 0);
        row.wallTime = sqlite3_column_int64(read, 1);
        rc = SQLITE_DONE;
    }
    sqlite3_finalize(read);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int writeRow(sqlite3* db, const TurnClockRow& row) {
    sqlite3_stmt* write = nullptr;
    int rc = sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO RCTurnClock (id, reading, wallTime) VALUES (1, ?, ?)", -1,
                                &write, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(write, 1, row.reading);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(write, 2, row.wallTime);
    if (rc == SQLITE_OK) rc = sqlite3_step(write);
    sqlite3_finalize(write);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

int64_t advanceTurnClock() {
    using vornal_remote_control::TURN_GAP_LIMIT_S;
    // Turns on a clock not yet set are not counted: the clock that is set
    // later steps over them.
    const int64_t now = platformtime::unixNow();
    if (now < platformtime::FIRST_SET_TIME) return 0;
    sqlite3* db = openDb(vornal_remote_control::COMMAND_QUEUE_DB);
    if (db == nullptr) return 0;
    TurnClockRow row;
    int rc = sqlite3_exec(db,
                          "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS RCTurnClock (id INTEGER PRIMARY KEY, "
                          "reading INTEGER NOT NULL, wallTime INTEGER NOT NULL)",
                          nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = readRow(db, row);
    int64_t reading = 0;
    if (rc == SQLITE_OK) {
        // The first turn starts it at its Unix time, the scale on which rows
        // kept by older code hold the start of their wait; so does a turn
        // that finds no reading it can go on from (a hand-edited row).
        const bool goesOn = row.found && row.reading >= platformtime::FIRST_SET_TIME &&
                            row.reading <= std::numeric_limits<int64_t>::max() - TURN_GAP_LIMIT_S;
        const int64_t gap = row.wallTime < now - TURN_GAP_LIMIT_S ? TURN_GAP_LIMIT_S
                                                                   : std::max<int64_t>(now - row.wallTime, 0);
        reading = goesOn ? row.reading + gap : now;
        rc = writeRow(db, TurnClockRow{true, reading, now});
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        // Not counted: the next turn counts its gap from the last one kept.
        vornal_remote_control::logFramework(LOG_ERR, "Could not keep the command queue's turn clock: %s",
                                            sqlite3_errmsg(db));
        if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        reading = 0;
    }
    sqlite3_close(db);
    return reading;
}

}  // namespace vornal
