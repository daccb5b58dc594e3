#pragma once
// A unit with its command queue database (made from the configuration
// schema with the sqlite3 CLI) under a scratch root, pauses counted instead
// of waited, and the sqlite3 CLI as the independent reader.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "identity_fixture.h"

namespace remotecmd_test {

// Makes the database file at path (a file of the scratch root) from the
// configuration schema.  The schema program and the sqlite3 CLI run once per
// test program, into a file of its own under $TMPDIR (gone at exit); every
// database after the first is a copy of that file.
void makeSchemaDatabase(const std::string& path);

class QueueFixture : public IdentityFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // The queue's file, made fresh from the schema.
    std::string queueFile() const;
    // A connection of the test's own (no busy wait, so a locked database
    // fails at once).
    sqlite3* openQueue();
    // What the sqlite3 CLI prints for a query in JSON mode ("" for no rows).
    std::string cli(const std::string& sql);
    // Runs statements through the CLI; its exit status.
    int cliRun(const std::string& sql);

    // The CLI holding an exclusive lock on the queue until unlock(); or only
    // a reader's lock, which lets a writer in but keeps it from committing.
    void lock(bool exclusive = true);
    void unlock();

    std::vector<long> pauses;  // milliseconds asked of the clock seam

private:
    FILE* locker_ = nullptr;
    std::vector<sqlite3*> opened_;
};

}  // namespace remotecmd_test
