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

namespace {

// The schema database made once for the whole program.
class SchemaTemplate {
public:
    // Runs at program exit for the single static instance and removes the scratch folder only when
    // make() got far enough to create it.
    ~SchemaTemplate() {
        if (!folder_.empty()) runCommand("rm -rf " + shellQuote(folder_));
    }
    // The file's bytes; empty when it could not be made.
    const std::string& bytes() {
        // The template is built on the first call only; every later call returns the same bytes,
        // or the same empty string if building failed.
        if (!made_) make();
        return bytes_;
    }

private:
    void make() {
        // Set before any early return, so a failed build is not tried again for each test.
        made_ = true;
        const char* schema = std::getenv("ZVKDB_SCHEMA_PROGRAM");
        // Without the schema program the bytes stay empty, and makeSchemaDatabase's assertion
        // reports it.
        if (schema == nullptr) return;
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp replaces the trailing XXXXXX in the buffer itself, so the name must end with
        // exactly those six characters.
        std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/remotecmd-schema-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr) return;
        // Recorded only once the folder exists, so the destructor never runs rm on a folder that
        // was not made.
        folder_ = folder;
        const std::string file = folder_ + "/schema.sqlite";
        // The schema program's output is piped into the sqlite3 CLI, which writes the database
        // file; a nonzero exit leaves the bytes empty.
        if (runCommand(shellQuote(schema) + " | sqlite3 " + shellQuote(file)) != 0) return;
        std::ifstream in(file, std::ios::binary);
        std::ostringstream read;
        read << in.rdbuf();
        bytes_ = read.str();
    }

    bool made_ = false;
    std::string folder_;
    std::string bytes_;
};

SchemaTemplate schemaTemplate;

}  // namespace

void makeSchemaDatabase(const std::string& path) {
    const std::string& bytes = schemaTemplate.bytes();
    // An ASSERT in a void helper returns from the helper only; the failure is still recorded
    // against the running test.
    ASSERT_FALSE(bytes.empty()) << "the schema database could not be made";
    // trunc overwrites any file already at path, so each test starts from the template's bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close() so that a failed flush also counts.
    ASSERT_TRUE(out.good()) << path;
}

void QueueFixture::SetUp() {
    IdentityFixture::SetUp();
    writeIdentity();
    readIdentity();
    makeSchemaDatabase(root.file(vornal_remote_control::COMMAND_QUEUE_DB));
    // Each pause the code asks the clock seam for is appended in milliseconds and not waited, so
    // tests can compare lists such as {1000, 2000, 3000}.
    vornal::setReloj(nullptr, [this](std::chrono::milliseconds pause) { pauses.push_back(pause.count()); });
}

void QueueFixture::TearDown() {
    // The CLI's lock is released before connections are closed and the base fixture clears the
    // root.
    unlock();
    // Closes every connection openQueue handed out, including ones a test did not keep.
    for (sqlite3* db : opened_) sqlite3_close(db);
    // Resets the seam so later code does not push into this fixture's vector after it is gone.
    vornal::setReloj(nullptr, nullptr);
    IdentityFixture::TearDown();
}

std::string QueueFixture::queueFile() const { return root.file(vornal_remote_control::COMMAND_QUEUE_DB); }

sqlite3* QueueFixture::openQueue() {
    sqlite3* db = nullptr;
    // No SQLITE_OPEN_CREATE, so a missing queue file fails the open instead of creating an empty
    // database. The handle is kept even on failure, so TearDown closes it.
    EXPECT_EQ(sqlite3_open_v2(queueFile().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    opened_.push_back(db);
    return db;
}

std::string QueueFixture::cli(const std::string& sql) {
    std::string out;
    // A nonzero CLI exit fails the test with the SQL attached; the captured output is still
    // returned.
    EXPECT_EQ(runCommand("sqlite3 -json " + shellQuote(queueFile()) + " " + shellQuote(sql), &out), 0) << sql;
    return out;
}

int QueueFixture::cliRun(const std::string& sql) {
    // Unlike cli(), nothing is asserted here; the caller checks the returned status.
    return runCommand("sqlite3 " + shellQuote(queueFile()) + " " + shellQuote(sql));
}

void QueueFixture::lock(bool exclusive) {
    const std::string flag = root.path() + "/locked";
    std::remove(flag.c_str());  // a word left by an earlier lock must not count
    // The CLI reads statements from the pipe and writes its output to the flag file, so the word
    // appears there only after the earlier statements have run.
    locker_ = ::popen(("sqlite3 " + shellQuote(queueFile()) + " > " + shellQuote(flag)).c_str(), "w");
    ASSERT_NE(locker_, nullptr);
    // BEGIN alone is deferred and takes no lock, so the SELECT is needed to take the shared lock;
    // BEGIN EXCLUSIVE takes its lock at once.
    std::fputs(exclusive ? "BEGIN EXCLUSIVE;\n" : "BEGIN;\nSELECT count(*) FROM RCCommand;\n", locker_);
    // Printed after the locking statements, so seeing the word means the lock is held.
    std::fputs(".print locked\n", locker_);
    // Without the flush the statements could sit in the pipe's buffer and the wait would time out.
    std::fflush(locker_);
    // Polls the flag file until the word shows up; the assertion fails if it never does.
    ASSERT_TRUE(vornal::test::waitFor([&] {
        std::ifstream in(flag);
        std::string word;
        while (in >> word)
            if (word == "locked") return true;
        return false;
    }));
}

void QueueFixture::unlock() {
    // No lock held means nothing to do, so TearDown can always call this.
    if (locker_ == nullptr) return;
    // COMMIT ends the transaction and drops the lock; pclose then waits for the CLI to exit.
    std::fputs("COMMIT;\n.quit\n", locker_);
    ::pclose(locker_);
    // Cleared so a second unlock() is a no-op.
    locker_ = nullptr;
}

}  // namespace remotecmd_test
