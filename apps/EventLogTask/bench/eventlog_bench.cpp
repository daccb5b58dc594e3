// The user-log service under a stream of events: a C++ Thrift client sends
// 10,000 distinct events and then 10,000 identical ones (which fold into one
// row) to a running EventLogTask; beside it, the statements of one stored
// event run in a tight C++ SQLite loop, one transaction per event.  Prints
// events/s with the 50th and 99th percentile latency, and the ratio.  The
// same stream from python3-thrift (as the modules' scripts send) is printed
// apart: its figure is mostly the Python client's own time, so it is not the
// service's and stays out of the ratio.
// Both databases live in memory (/dev/shm).
// Needs its own network namespace (port 11000): scripts/netns-run.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <moduleipc/thrift_utils.h>

#include "UserLogSendSrv.h"
#include "journal.h"

namespace {

constexpr int kEvents = 10000;

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int shell(const std::string& command, std::string* out = nullptr) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        if (out) out->append(buf, n);
    }
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Figures {
    double perSecond = 0;
    double p50us = 0;
    double p99us = 0;
};

Figures parse(const std::string& line) {
    Figures f;
    std::sscanf(line.c_str(), "events/s=%lf p50_us=%lf p99_us=%lf", &f.perSecond, &f.p50us, &f.p99us);
    return f;
}

Figures summary(std::vector<double>& latencies, double totalSeconds) {
    std::sort(latencies.begin(), latencies.end());
    return Figures{latencies.size() / totalSeconds, latencies[latencies.size() / 2],
                   latencies[latencies.size() * 99 / 100]};
}

// The service fed by a C++ client on one connection.
Figures cppClient(bool distinct) {
    using namespace vornal::thrift::userlogs;
    vornal::thrift::utils::SimpleClient<UserLogSendSrvClient> client("127.0.0.1", 11000, false, 5000, 30000, 30000);
    std::vector<double> latencies;
    latencies.reserve(kEvents);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
        UserLogEvent e;
        e.userLogID = LOG_WEB_REBOOT_COMMANDED;
        e.timestamp = 1700000000 + i;
        e.userLogParameters.parameters = {{"moduleName", distinct ? std::to_string(i) : "same"}, {"moduleSlot", "3"}};
        e.slot = "zvnslot2";
        const auto t0 = std::chrono::steady_clock::now();
        if (client.setUserLog(e) != USER_LOG_STATUS_OK) return Figures{};
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    return summary(latencies, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The statements the service runs for one event, on one connection.
Figures tightLoop(const std::string& path, bool distinct) {
    sqlite3* db = nullptr;
    ::sqlite3_open(path.c_str(), &db);
    std::vector<double> latencies;
    latencies.reserve(kEvents);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        vornal::thrift::userlogs::UserLogParameters p;
        p.parameters = {{"moduleName", distinct ? std::to_string(i) : "same"}, {"moduleSlot", "3"}};
        const std::string params = vornal::EventLogTask::serializeParameters(p);
        ::sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
        ::sqlite3_exec(db, "SELECT * FROM userLogs ORDER BY id DESC LIMIT 4", nullptr, nullptr, nullptr);
        char* sql;
        if (distinct || i < 2) {
            sql = ::sqlite3_mprintf(
                "INSERT INTO userLogs (id, timestamp, userLogsID, parameters, model, repeated, lastRepeated)  "
                "VALUES (%Q, %Q, %Q, %Q, %Q, %Q, %Q )",
                nullptr, std::to_string(1700000000 + i).c_str(), "2301", params.c_str(), "zvnslot2", nullptr,
                nullptr);
            ::sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
            ::sqlite3_free(sql);
            ::sqlite3_exec(db, "SELECT min(id) FROM userLogs;", nullptr, nullptr, nullptr);
            ::sqlite3_exec(db, "SELECT max(id) FROM userLogs;", nullptr, nullptr, nullptr);
        } else {
            sql = ::sqlite3_mprintf("UPDATE userLogs SET  repeated = %Q , lastRepeated = %Q  WHERE id = %Q",
                                    std::to_string(i - 1).c_str(), std::to_string(1700000000 + i).c_str(),
                                    std::to_string(::sqlite3_last_insert_rowid(db)).c_str());
            ::sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
            ::sqlite3_free(sql);
        }
        ::sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::sqlite3_close(db);
    return summary(latencies, total);
}

}  // namespace

int main() {
    // In memory (/dev/shm): the figures show the service's own cost, not the
    // time this machine's disk takes to sync each transaction.
    char dir[] = "/dev/shm/eventlog-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    const std::string root = dir;
    const std::string src = EVENTLOG_BENCH_SOURCE_DIR;
    ::setenv("HEADEND_ROOT", root.c_str(), 1);
    const std::string migrations = root + "/usr/share/vornal/migrations/eventlogtask";
    if (shell("mkdir -p " + quote(migrations) + " " + quote(root + "/usr/bin") + " && cp " +
              quote(src + "/apps/EventLogTask/migrations") + "/*.sql " + quote(migrations) + " && cp " +
              quote(src + "/sim/qz-migrate/qz-migrate") + " " + quote(root + "/usr/bin/qz-migrate")) != 0) {
        std::fprintf(stderr, "cannot prepare %s\n", root.c_str());
        return 1;
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(EVENTLOG_BENCH_PROGRAM, EVENTLOG_BENCH_PROGRAM, "-l", "3", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string peer = std::string(EVENTLOG_BENCH_PYTHON) + " " +
                             quote(src + "/apps/EventLogTask/tests/eventlog_peer.py");
    const std::string env = "HEADEND_PY_BINDINGS=" + quote(EVENTLOG_BENCH_PY_BINDINGS) + " ";
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i) {
        ready = shell(env + peer + " getconfig 11001 >/dev/null 2>&1") == 0;
        if (!ready) ::usleep(100000);
    }
    int status = ready ? 0 : 1;
    if (ready) {
        std::printf("%-42s %10s %10s %10s\n", "", "events/s", "p50 us", "p99 us");
        for (const char* kind : {"distinct", "same"}) {
            std::string out;
            shell(env + peer + " bench 11000 " + std::to_string(kEvents) + " " + kind, &out);
            const Figures python = parse(out);
            // A fresh journal for the C++ client's run, as for the loop.
            shell("sqlite3 " + quote(root + vornal::EventLogTask::EVENTLOG_DB_FILE) + " 'DELETE FROM userLogs'");
            const Figures service = cppClient(std::string(kind) == "distinct");
            // The reference on a database of its own at the same schema.
            const std::string reference = root + "/reference-" + kind + ".sqlite";
            shell("sqlite3 " + quote(reference) + " < " + quote(src + "/apps/EventLogTask/migrations") +
                  "/0001_event_journal.sql");
            const Figures loop = tightLoop(reference, std::string(kind) == "distinct");
            std::printf("%-42s %10.0f %10.0f %10.0f\n", (std::string("service, C++ client, ") + kind).c_str(),
                        service.perSecond, service.p50us, service.p99us);
            std::printf("%-42s %10.0f %10.0f %10.0f\n", (std::string("SQLite loop in C++, ") + kind).c_str(),
                        loop.perSecond, loop.p50us, loop.p99us);
            std::printf("%-42s %10.2f\n", "ratio service / loop (events/s)",
                        loop.perSecond > 0 ? service.perSecond / loop.perSecond : 0.0);
            std::printf("%-42s %10.0f %10.0f %10.0f\n",
                        (std::string("apart: service, python3-thrift, ") + kind).c_str(), python.perSecond,
                        python.p50us, python.p99us);
            if (service.perSecond <= 0 || python.perSecond <= 0) status = 1;
        }
    } else {
        std::fprintf(stderr, "EventLogTask did not start\n");
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    shell("rm -rf " + quote(root));
    return status;
}
