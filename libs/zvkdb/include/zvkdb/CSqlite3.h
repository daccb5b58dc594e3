// CDB on a local SQLite file, with the bookkeeping that rolls back a
// transaction left idle.
#ifndef ZVKDB_CSQLITE3_H
#define ZVKDB_CSQLITE3_H

#include <chrono>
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

    // Which threads use a connection: any (SQLite's own lock then takes
    // their turns), or one thread for its whole life, which spares that
    // lock on every call into SQLite.
    enum class Threads { Any, One };

    // Opens an existing file read-write (never creates it) with a 5000 ms
    // busy time-out.  An empty path or a failed open is logged, printed on
    // standard output and ends the process with exit code 1.
    static CSqlite3* openDb(std::string path, Threads threads = Threads::Any);

    explicit CSqlite3(sqlite3* handle);
    ~CSqlite3() override;

    CSqlite3(const CSqlite3&) = delete;
    CSqlite3& operator=(const CSqlite3&) = delete;

    void getTable(std::string query, ResultSet& result, int timeoutMs) override;
    void execQuery(std::string query, int& lastRowId, std::string tableName,
                   int timeoutMs) override;

    // One row of a query: nCols cells, a cell null for SQL NULL.
    using RowSink = void (*)(void* context, int nCols, const char* const* cells);

    // Runs a query as getTable does (every statement of the text, the same
    // faults, transaction bookkeeping and limits) and hands its rows to sink
    // as SQLite produces them, nothing copied: the column names first (at
    // the first data row), then each data row; a query without rows hands
    // nothing.  Past ResultSet::MAX_ROWS data rows no more are handed and
    // the fault is FAULT_TOO_MANY_ROWS.  False when the rows handed are not
    // the answer (on a fault; or an abort with none, where getTable answers
    // an empty table): the caller then drops them.  The statement of a query
    // of one statement is kept for the next walk of the same text.
    bool walkTable(const std::string& query, RowSink sink, void* context, int timeoutMs);

    // Rolls back a transaction in which no statement, read or write, has
    // succeeded for more than the idle limit.  Called once per main-loop turn.
    void checkBDBlocked();

    // The clock (seconds) and the idle limit that checkBDBlocked uses.
    void setClock(std::function<time_t()> clock);
    void setIdleLimit(double seconds);

    // Confines the statements of this connection to its own database file
    // (for a connection that runs SQL text from outside): no attached or
    // vacuumed-into file, no extension, no fts3_tokenizer, no change of
    // SQLite's folders, temporary data in memory, SQLite's defensive mode.
    // A refused statement fails with SQLITE_AUTH.
    void confine();

    // Statements running longer than ms are interrupted (SQLITE_INTERRUPT);
    // 0, the default, sets no limit.
    void setStatementTimeLimit(int ms);

    // Fault code of a statement refused because the idle roll-back ended its
    // transaction: every statement of the connection gets it until the next
    // BEGIN or ROLLBACK, so that the rest of that transaction does not land.
    static constexpr int FAULT_TRANSACTION_ABANDONED = SQLITE_ABORT;

    sqlite3* db;
    // A transaction is open on the connection (SQLite's own state, read
    // after every statement, whatever statement opened it).
    bool inTransaction;
    time_t lastStatementTime;

private:
    void setBusyTimeout(int timeoutMs);
    void restoreBusyTimeout(int timeoutMs);
    // False (with the fault set) when the statement is refused because its
    // transaction was rolled back while idle.
    bool admit(const std::string& query);
    void startStatement();
    // The part of getTable and walkTable before and after SQLite runs the
    // query; begin is false when the query is refused.
    bool beginQuery(const std::string& query, int timeoutMs);
    void endQuery(const std::string& query, int rc, int timeoutMs);
    void noteTransactionState(int rc);
    static int progress(void* self);

    std::function<time_t()> clock_;
    double idleLimit_;
    bool abandoned_ = false;
    int statementLimitMs_ = 0;
    std::chrono::steady_clock::time_point statementDeadline_;
    // The statement of the last walked query of one statement, reset, and
    // its text.
    sqlite3_stmt* walked_ = nullptr;
    std::string walkedSql_;
};

}  // namespace vornaldb

#endif
