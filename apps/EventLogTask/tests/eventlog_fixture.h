#pragma once
// A platform root holding the service database at the current schema (the
// project's migrations applied by the migration tool stand-in), read and
// written with the sqlite3 command-line tool; and the log lines a test sees.
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <platform/log.h>
#include <testsupport/testsupport.h>

#include "journal.h"
#include "sq3_records.h"

namespace eventlogtest {

inline std::string migrateTool() { return vornal::test::sourceDir() + "/sim/qz-migrate/qz-migrate"; }
inline std::string migrationsDir() { return vornal::test::sourceDir() + "/apps/EventLogTask/migrations"; }

class MigratedRoot {
public:
    // migrate false: the tool and the migrations are in place, not run.
    explicit MigratedRoot(bool migrate = true) {
        root.write("/usr/share/vornal/migrations/eventlogtask/.keep", "");
        vornal::test::runCommand("cp " + vornal::test::shellQuote(migrationsDir()) + "/*.sql " +
                                 vornal::test::shellQuote(root.path() + "/usr/share/vornal/migrations/eventlogtask/"));
        root.write("/usr/bin/.keep", "");
        vornal::test::runCommand("cp " + vornal::test::shellQuote(migrateTool()) + " " +
                                 vornal::test::shellQuote(root.path() + "/usr/bin/qz-migrate"));
        if (!migrate) return;
        migrated = vornal::test::runCommand("HEADEND_ROOT=" + vornal::test::shellQuote(root.path()) + " " +
                                            vornal::test::shellQuote(root.path() + "/usr/bin/qz-migrate") +
                                            " /usr/share/vornal/migrations/eventlogtask >/dev/null") == 0;
    }

    std::string database() const { return root.path() + vornal::EventLogTask::EVENTLOG_DB_FILE; }

    // The rows of a query as the sqlite3 tool prints them ('|' between
    // columns, one line per row).
    std::string sql(const std::string& query) const {
        std::string out;
        vornal::test::runCommand("sqlite3 " + vornal::test::shellQuote(database()) + " " +
                                 vornal::test::shellQuote(query),
                                 &out);
        return out;
    }

    vornal::test::ScratchRoot root;
    bool migrated = false;
};

// Every line logged while it lives (task logging up to debug), and the
// waits of the database retries, which take no time.
class LogLines {
public:
    LogLines() {
        log_setup(7, 1);
        vornal::setLogCapture([this](int, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
        vornal::EventLogTask::setRetrySleep([this](unsigned s) {
            std::lock_guard<std::mutex> lock(mutex_);
            sleeps_.push_back(s);
        });
    }
    ~LogLines() {
        vornal::setLogCapture(nullptr);
        vornal::EventLogTask::setRetrySleep(nullptr);
        log_setup(5, 1);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<unsigned> sleeps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleeps_;
    }
    bool has(const std::string& line) {
        for (const auto& l : lines()) {
            if (l == line) return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
        sleeps_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<unsigned> sleeps_;
};

}  // namespace eventlogtest
