#pragma once
// A statement without result rows (BEGIN TRANSACTION, COMMIT, ROLLBACK) with
// the framework's attempts.
#include <sqlite3.h>

#include <remotecmd/namespace.h>

namespace vornal_remote_control {

// Up to three attempts one second apart; the result code of the last one
// (0 for success).
int dbExec(sqlite3* db, const char* sql);

}  // namespace vornal_remote_control
