// Database interface: one query or statement at a time, with the outcome of
// the last operation in fault/faultCode.  Implemented on a local SQLite file
// (CSqlite3) and on a module's database reached over XML-RPC.
#ifndef ZVKDB_CDB_H
#define ZVKDB_CDB_H

#include <ctime>
#include <string>

#include <zvkdb/ResultSet.h>

namespace vornaldb {

// Table argument of execQuery when the statement names no table.
extern const char* const NO_TABLE;

// Busy time-out used almost everywhere, in milliseconds.
const int DEFAULT_TIMEOUT_MS = 5000;

// Fault code of a local query that returned more than ResultSet::MAX_ROWS
// data rows (not an SQLite, XML-RPC or slave code).
const int FAULT_TOO_MANY_ROWS = 10001;

class CDB {
public:
    CDB();
    virtual ~CDB();

    void setFault(int code);
    void clearFault();

    // "BEGIN TRANSACTION", "COMMIT" and "ROLLBACK" through execQuery with
    // NO_TABLE and DEFAULT_TIMEOUT_MS; the outcome is left in fault.
    void beginTransaction();
    void Commit();
    void Rollback();

    // Runs one query and fills result (which must be fresh).
    virtual void getTable(std::string query, ResultSet& result, int timeoutMs) = 0;

    // Runs one statement; on success lastRowId receives the row id of the
    // last inserted row.  tableName names the table the statement changes,
    // or NO_TABLE.
    virtual void execQuery(std::string query, int& lastRowId, std::string tableName,
                           int timeoutMs) = 0;

    bool fault;
    int faultCode;
    time_t transactionStart;
    time_t transactionEnd;
};

}  // namespace vornaldb

#endif
