/*
 * Holds a connection's fault state, in which each statement's outcome is left. It wraps the
 * transaction control statements around execQuery and times each transaction from beginTransaction
 * to its COMMIT or ROLLBACK.
 */
#include <zvkdb/CDB.h>

#include <platform/log.h>

namespace vornaldb {

const char* const NO_TABLE = "NO_TABLE";

CDB::CDB() : fault(false), faultCode(0), transactionStart(0), transactionEnd(0) {}

CDB::~CDB() {}

void CDB::setFault(int code) {
    fault = true;
    faultCode = code;
}

void CDB::clearFault() {
    fault = false;
    faultCode = 0;
}

void CDB::beginTransaction() {
    int scratch = 0;
    transactionStart = time(nullptr);
    execQuery("BEGIN TRANSACTION", scratch, NO_TABLE, DEFAULT_TIMEOUT_MS);
}

// The elapsed time is logged in whole seconds whether or not COMMIT succeeded. Without a preceding
// beginTransaction, transactionStart is 0 or left over from an earlier transaction.
void CDB::Commit() {
    int scratch = 0;
    execQuery("COMMIT", scratch, NO_TABLE, DEFAULT_TIMEOUT_MS);
    transactionEnd = time(nullptr);
    vornal::logSys(LOG_DEBUG, "COMMIT: Tiempo de transaccion : %d",
                   static_cast<int>(transactionEnd - transactionStart));
}

void CDB::Rollback() {
    int scratch = 0;
    execQuery("ROLLBACK", scratch, NO_TABLE, DEFAULT_TIMEOUT_MS);
    transactionEnd = time(nullptr);
    vornal::logSys(LOG_DEBUG, "ROLLBACK: Tiempo de transaccion : %d",
                   static_cast<int>(transactionEnd - transactionStart));
}

}  // namespace vornaldb
