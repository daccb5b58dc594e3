// Time per run of "xmlrpccall ... GetTable ConfDB Versiones" against the
// slave agent over the stand-in module, beside one-call processes of
// Python's xmlrpc.client asking the agent the same and of a bare C client
// (raw_call.c: the request bytes written, the reply read, nothing built or
// decoded; the floor of a one-call process), in interleaved rounds; and the
// largest ScanServices table one call carries under the client's 1 MiB XML
// limit.  Prints figures and asserts nothing.
//
// Usage (port 8087 is fixed: run it in a network namespace of its own):
//   scripts/netns-run xmlrpccall_bench [runs]     (default 200)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <constants/platform.h>
#include <testsupport/programs.h>
#include <testsupport/scratch.h>
#include <testsupport/testsupport.h>

namespace {

using Clock = std::chrono::steady_clock;

// Scratch folder that every fixture path is placed under. main sets it before the first call to
// rooted, and the lambdas passed to waitUntil read it too.
std::string g_root;

// Plain concatenation, so path must begin with "/": "/sim.log" becomes "<scratch>/sim.log".
std::string rooted(const std::string& path) { return g_root + path; }

// Returns std::system's status. Every caller here ignores it, so a failed mkdir or sqlite3 command
// shows up only later, as a failed call.
int sh(const std::string& command) { return std::system(command.c_str()); }

pid_t start(const std::vector<std::string>& argv, const std::string& log)
{
    return vornal::test::startProgram(argv, "/dev/null", log);
}

// Runs argv to its end; its exit status (-1 when it did not exit).
int runToEnd(const std::vector<std::string>& argv)
{
    // The child's output goes to /dev/null. The result is -1 when the start failed, waitpid failed
    // or the child ended by a signal, so only a clean exit 0 counts as a success in Runs.
    const pid_t pid = start(argv, "/dev/null");
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t pid)
{
    vornal::test::stopProgram(pid);
}

bool waitUntil(const std::function<bool()>& cond, int ms)
{
    return vornal::test::waitFor(cond, ms);
}

bool portOpen(unsigned port)
{
    // A plain connect probe: true once something accepts on the loopback port. The socket is
    // closed either way, so each probe is also one short connection the agent sees.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Runs of one kind of one-call process: milliseconds per run, how many
// ended with status 0, and the median of every round.
struct Runs {
    // name is kept as a pointer, not copied, so the string must outlive the Runs; every caller
    // passes a literal.
    Runs(const char* n, std::vector<std::string> a) : name(n), argv(std::move(a)) {}

    const char* name;
    std::vector<std::string> argv;
    std::vector<double> ms;
    std::vector<double> roundMedians;
    int succeeded = 0;

    // Times the whole process, start to reaped exit, and counts failed runs in the times too. The
    // round's median is the upper middle for even counts: with 20 runs it is the sorted value at
    // index 10.
    void round(int runs)
    {
        std::vector<double> these;
        for (int i = 0; i < runs; i++) {
            const auto t0 = Clock::now();
            if (runToEnd(argv) == 0)
                succeeded++;
            these.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        ms.insert(ms.end(), these.begin(), these.end());
        std::sort(these.begin(), these.end());
        roundMedians.push_back(these[these.size() / 2]);
    }
    // Median of the rounds' medians, again the upper middle. It is 0 with no rounds, and main
    // tests for 0 before dividing by it.
    double median() const
    {
        std::vector<double> v = roundMedians;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    void print() const
    {
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        // Quantile by index floor(q·size), clamped to the last element: with 200 runs at(0.99) is
        // v[198]. main always runs at least one round of at least one run, so v and roundMedians
        // are not empty here.
        const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
        std::printf("%-34s runs %zu ok %d  median of rounds %.2f ms (rounds %.2f-%.2f)  p99 %.1f  max %.1f\n", name,
                    v.size(), succeeded, median(), *std::min_element(roundMedians.begin(), roundMedians.end()),
                    *std::max_element(roundMedians.begin(), roundMedians.end()), at(0.99), v.back());
    }
};

// Size in bytes, or -1 when stat fails, for example when no call ever wrote the file.
long fileSize(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for a non-number, which the check below turns into the usage message.
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    if (runs < 1) {
        std::fprintf(stderr, "usage: %s [runs]\n", argv[0]);
        return 2;
    }
    g_root = vornal::test::makeScratchFolder("xmlrpccall-bench.");
    if (g_root.empty())
        return 1;
    const char* dir = g_root.c_str();
    // Exported before any child starts, so every program started below inherits it.
    setenv("HEADEND_ROOT", dir, 1);
    sh("mkdir -p " + rooted("/vornal/DB") + " " + rooted("/tmp/vornal/BBDDTablas") + " " +
       rooted("/etc/vornal") + " " + rooted("/var/run"));
    // Each of the three databases gets the same schema script.
    for (const std::string& db : {vornal::DB_CONFIG_LOCAL, vornal::DB_TEMP_LOCAL, vornal::DB_TEMP_MORVAND})
        sh(std::string(XMLRPCCALL_BENCH_SCHEMA) + " | sqlite3 " + rooted(db));
    const std::string confDb = rooted(vornal::DB_CONFIG_LOCAL);
    // Three rows: the table every timed call asks for.
    sh("sqlite3 " + confDb +
       " \"INSERT INTO Versiones (Nombre, Version) VALUES ('Nim', 12), ('Entradas', 3), ('ServiciosEntrada', 7);\"");
    // Scan results larger than one call can carry.
    const int scanRows = 20000;
    // A recursive CTE makes rows i = 1..20000. The integer division in TSID groups them: i 1-19
    // get 1000, i 20-39 get 1001. Names run "Service 1", "Service 2" and so on, so rows grow
    // slightly as i gains digits.
    sh("sqlite3 " + confDb + " \"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
       std::to_string(scanRows) +
       ") INSERT INTO ScanServices (ONID, TSID, fk_idIS, OSID, ServiceName, OLCN, Type, VideoFormat, Estado) "
       "SELECT 8916, 1000 + i / 20, 1, i, 'Service ' || i, i, 1, 1, 1 FROM n;\"");
    // If the file cannot be created the simulator is still started, and its readiness wait below
    // is what fails.
    FILE* d = std::fopen(rooted("/etc/vornal/modulesim.json").c_str(), "w");
    if (d != nullptr) {
        std::fputs("{\"rfInputs\": 2, \"ipInputs\": 1, \"cams\": 1, \"ftaChains\": 0, \"rfOutputs\": 1, "
                   "\"mptsOutputs\": 1, \"sptsOutputs\": 1}\n",
                   d);
        std::fclose(d);
    }
    const pid_t sim =
        start({XMLRPCCALL_BENCH_MODULESIM, "-d", rooted("/etc/vornal/modulesim.json"), "-p", "100"}, rooted("/sim.log"));
    // The simulator signals readiness by creating this file. The wait is 30 s.
    if (!waitUntil([] { return access(rooted("/tmp/vornal/modulesim/ready").c_str(), F_OK) == 0; }, 30000)) {
        std::fprintf(stderr, "modulesim did not start; its log is in %s/sim.log\n", dir);
        stop(sim);
        return 1;
    }
    // The agent starts only once the simulator is ready.
    const pid_t agent = start({XMLRPCCALL_BENCH_ESCLAVO}, rooted("/esclavo.log"));
    if (!waitUntil([] { return portOpen(8087); }, 30000)) {
        std::fprintf(stderr, "the agent did not start; its log is in %s/esclavo.log\n", dir);
        stop(agent);
        stop(sim);
        return 1;
    }

    const std::string program = XMLRPCCALL_BENCH_PROGRAM;
    // The script exits 0 only when the reply's first element is 0. It asks the same query,
    // trailing space included, that raw_call sends.
    const std::string python = "import sys, xmlrpc.client\n"
                               "r = xmlrpc.client.ServerProxy('http://127.0.0.1:8087/RPC2')"
                               ".GetTable('ConfDB', 'SELECT * FROM Versiones ')\n"
                               "sys.exit(0 if r[0] == 0 else 1)\n";
    Runs tool{"xmlrpccall", {program, "127.0.0.1", "eth0", "GetTable", "ConfDB", "Versiones"}};
    Runs reference{"/usr/bin/python3 xmlrpc.client", {"/usr/bin/python3", "-c", python}};
    Runs floor{"bare C client (floor)", {XMLRPCCALL_BENCH_RAW_CALL, "8087", "ConfDB", "Versiones"}};
    // runs 200 gives 10 rounds of 20. runs 25 gives 10 rounds of 2, so the remainder of 5 is
    // dropped. runs 3 gives 3 rounds of 1.
    const int rounds = std::min(10, runs);
    const int perRound = std::max(1, runs / rounds);
    std::printf("GetTable ConfDB Versiones (3 rows), one process per call: %d interleaved rounds of %d runs of each "
                "client, medians of the rounds' medians\n",
                rounds, perRound);
    for (int r = 0; r < rounds; r++) {
        // Who goes first changes every round.
        Runs* order[3] = {&tool, &reference, &floor};
        // The order for round r is rotated by r % 3: round 0 runs tool, reference, floor; round 1
        // runs reference, floor, tool; round 2 runs floor, tool, reference. Warm-up effects are
        // thus spread over all three clients.
        std::rotate(order, order + r % 3, order + 3);
        for (Runs* k : order)
            k->round(perRound);
    }
    for (const Runs* k : {&tool, &reference, &floor})
        k->print();
    if (floor.median() > 0)
        std::printf("ratio to the bare C client: xmlrpccall %.2fx, python %.2fx; xmlrpccall / python %.2f\n",
                    tool.median() / floor.median(), reference.median() / floor.median(),
                    reference.median() > 0 ? tool.median() / reference.median() : 0.0);

    // The largest ScanServices table one call carries: bisect on the row
    // count between what passes and what the 1 MiB limit refuses.
    auto passes = [&](int rows) {
        // The extra argument is passed as the query's tail, so a call carries the first rows rows
        // by idScanService. A pass means exit status 0.
        return runToEnd({program, "127.0.0.1", "eth0", "GetTable", "ConfDB", "ScanServices",
                         "ORDER BY idScanService LIMIT " + std::to_string(rows)}) == 0;
    };
    // Invariant kept through the search: low passes and high fails.
    int low = 1, high = scanRows;
    if (!passes(low)) {
        std::printf("ScanServices: not even one row passes\n");
    } else if (passes(high)) {
        std::printf("ScanServices: all %d rows pass (raise the row count)\n", high);
    } else {
        // Halves the gap until high = low + 1. From 1 and 20000, the first probe is 10000, and
        // each result moves low or high to mid.
        while (high - low > 1) {
            const int mid = (low + high) / 2;
            (passes(mid) ? low : high) = mid;
        }
        // Re-run at low so that the file measured next was written by the largest passing call,
        // not by the last probe.
        passes(low);
        std::printf("ScanServices: at most %d rows ('Service <n>' names) in one call under the 1 MiB limit; "
                    "the serialised file of those rows is %ld bytes; %d rows are refused\n",
                    low, fileSize(rooted("/tmp/vornal/PHPserialize.txt")), high);
    }

    // Processes are stopped in the reverse order of their start, and the scratch tree is removed
    // last.
    stop(agent);
    stop(sim);
    sh("rm -rf " + std::string(dir));
    return 0;
}
