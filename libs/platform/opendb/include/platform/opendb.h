#pragma once
// Opening a SQLite database file as the board's utility library does.
#include <string>

#include <sqlite3.h>

// How long a statement waits for another connection's lock before it fails.
constexpr int OPENDB_BUSY_TIMEOUT_MS = 5000;

// Opens the existing database file at path (under the platform root) for
// reading and writing, with the busy time-out above.  Null when the file is
// missing, is a link or cannot be opened; nothing is created.  The caller
// closes a non-null connection with sqlite3_close.
sqlite3* openDb(std::string path);
