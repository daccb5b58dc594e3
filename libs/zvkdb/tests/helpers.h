// Shared pieces of the database library's tests.
#ifndef ZVKDB_TESTS_HELPERS_H
#define ZVKDB_TESTS_HELPERS_H

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/log.h>
#include <testsupport/testsupport.h>

namespace zvkdbtest {

// Collects the lines the library logs while it lives.
class LogCapture {
public:
    LogCapture() {
        vornal::setLogCapture([this](int priority, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back({priority, line});
        });
    }
    ~LogCapture() { vornal::setLogCapture({}); }

    bool contains(const std::string& text, int priority = -1) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_)
            if (l.second.find(text) != std::string::npos && (priority < 0 || l.first == priority))
                return true;
        return false;
    }
    std::string all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l.second + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// A database holding every configuration table, made by the schema program
// and the sqlite3 command-line tool.
inline std::string makeFixtureDatabase(const vornal::test::ScratchRoot& root,
                                       const std::string& name = "/fixture.sqlite") {
    std::string path = root.file(name);
    std::string program = env("ZVKDB_SCHEMA_PROGRAM");
    EXPECT_FALSE(program.empty());
    int rc = vornal::test::runCommand(vornal::test::shellQuote(program) + " | sqlite3 " +
                                      vornal::test::shellQuote(path));
    EXPECT_EQ(0, rc);
    return path;
}

// Runs sql with the sqlite3 command-line tool in quote mode and returns its
// output.
inline std::string cli(const std::string& db, const std::string& sql, int* status = nullptr) {
    std::string out;
    int rc = vornal::test::runCommand("sqlite3 -cmd '.mode quote' -cmd '.timeout 2000' " +
                                          vornal::test::shellQuote(db) + " " +
                                          vornal::test::shellQuote(sql) + " 2>&1",
                                      &out);
    if (status != nullptr) *status = rc;
    return out;
}

}  // namespace zvkdbtest

#endif
