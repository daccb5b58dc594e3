// CDB on a local SQLite file, with the bookkeeping that rolls back a
// transaction left idle.
#ifndef ZVKDB_CSQLITE3_H
#define ZVKDB_CSQLITE3_H

#include <ctime>
#include <functional>
#include <string>

#include <sqlite3.h>

#include <zvkdb/CDB.h>

namespace vornaldb {

class CSqlite3 : public CDB {
public:
    // Seconds of silence after which checkBDBlocked rolls a transaction back.
    static constexpr double DEFAULT_IDLE_LIMIT_S = 20.0;

    // Opens an existing file read-write (never creates it) with a 5000 ms
    // busy time-out.  An empty path or a failed open is logged, printed on
    // standard output and ends the process with exit code 1.
    static CSqlite3* openDb(std::string path);

    explicit CSqlite3(sqlite3* handle);
    ~CSqlite3() override;

    CSqlite3(const CSqlite3&) = delete;
    CSqlite3& operator=(const CSqlite3&) = delete;

    void getTable(std::string query, ResultSet& result, int timeoutMs) override;
    void execQuery(std::string query, int& lastRowId, std::string tableName,
                   int timeoutMs) override;

    // Rolls back a transaction in which no statement, read or write, has run
    // for more than the idle limit.  Called once per main-loop turn.
    void checkBDBlocked();

    // The clock (seconds) and the idle limit that checkBDBlocked uses.
    void setClock(std::function<time_t()> clock);
    void setIdleLimit(double seconds);

    sqlite3* db;
    bool inTransaction;
    time_t lastStatementTime;

private:
    void setBusyTimeout(int timeoutMs);
    void restoreBusyTimeout(int timeoutMs);

    std::function<time_t()> clock_;
    double idleLimit_;
};

}  // namespace vornaldb

#endif
