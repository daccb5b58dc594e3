// A unit with its command queue database for the library's tests.
#include "queue_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <platform/reloj.h>
#include <remotecmd/core/Command.h>

using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace remotecmd_test {

void QueueFixture::SetUp() {
    IdentityFixture::SetUp();
    writeIdentity();
    readIdentity();
    const char* schema = std::getenv("ZVKDB_SCHEMA_PROGRAM");
    ASSERT_NE(schema, nullptr);
    const std::string file = root.file(vornal_remote_control::COMMAND_QUEUE_DB);
    ASSERT_EQ(runCommand(shellQuote(schema) + " | sqlite3 " + shellQuote(file)), 0);
    vornal::setReloj(nullptr, [this](std::chrono::milliseconds pause) { pauses.push_back(pause.count()); });
}

void QueueFixture::TearDown() {
    unlock();
    for (sqlite3* db : opened_) sqlite3_close(db);
    vornal::setReloj(nullptr, nullptr);
    IdentityFixture::TearDown();
}

std::string QueueFixture::queueFile() const { return root.file(vornal_remote_control::COMMAND_QUEUE_DB); }

sqlite3* QueueFixture::openQueue() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(queueFile().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    opened_.push_back(db);
    return db;
}

std::string QueueFixture::cli(const std::string& sql) {
    std::string out;
    EXPECT_EQ(runCommand("sqlite3 -json " + shellQuote(queueFile()) + " " + shellQuote(sql), &out), 0) << sql;
    return out;
}

int QueueFixture::cliRun(const std::string& sql) {
    return runCommand("sqlite3 " + shellQuote(queueFile()) + " " + shellQuote(sql));
}

void QueueFixture::lock(bool exclusive) {
    const std::string flag = root.path() + "/locked";
    std::remove(flag.c_str());  // a word left by an earlier lock must not count
    locker_ = ::popen(("sqlite3 " + shellQuote(queueFile()) + " > " + shellQuote(flag)).c_str(), "w");
    ASSERT_NE(locker_, nullptr);
    std::fputs(exclusive ? "BEGIN EXCLUSIVE;\n" : "BEGIN;\nSELECT count(*) FROM RCCommand;\n", locker_);
    std::fputs(".print locked\n", locker_);
    std::fflush(locker_);
    ASSERT_TRUE(vornal::test::waitFor([&] {
        std::ifstream in(flag);
        std::string word;
        while (in >> word)
            if (word == "locked") return true;
        return false;
    }));
}

void QueueFixture::unlock() {
    if (locker_ == nullptr) return;
    std::fputs("COMMIT;\n.quit\n", locker_);
    ::pclose(locker_);
    locker_ = nullptr;
}

}  // namespace remotecmd_test
