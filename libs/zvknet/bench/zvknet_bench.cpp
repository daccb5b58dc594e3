// The slave agent (esclavo over the stand-in module) answering ExecQuery
// single-row INSERTs and GetTable of 1,000 rows, called by this library's
// client and by Python's xmlrpc.client in interleaved rounds; and the
// agent's GetTable of 1,000 and 10,000 rows beside a raw loopback round trip
// of the same reply bytes (a request sent and the recorded reply read back
// whole, nothing built or decoded: the floor of a call).  The databases lie
// in memory (/dev/shm), so the disk's flushes are not what is timed.
// Figures are medians of the per-round medians, with the spread of the
// rounds (lowest-highest).  Every read has a time-out.
//
// Usage (port 8087 is fixed: run it in a network namespace of its own):
//   scripts/netns-run zvknet_bench [rounds]     (default 10)
#include <zvknet/XmlrpcClient.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <constants/platform.h>
#include <zvkdb/ResultSet.h>
#include <testsupport/programs.h>
#include <testsupport/scratch.h>
#include <testsupport/testsupport.h>

namespace {

using Clock = std::chrono::steady_clock;

// The agent is expected on this fixed port: portOpen polls it at start-up, and every C++, Python
// and raw agent call is aimed at it.
const unsigned AGENT_PORT = 8087;
const int EXECS_PER_ROUND = 50;
const int TABLES_PER_ROUND = 10;
const int LARGE_PER_ROUND = 3;
// Longest wait for any answer: a socket read, a line of the Python client.
const int READ_TIMEOUT_S = 10;

// Set once in main, before any call to rooted, to the scratch folder; it is also exported as
// HEADEND_ROOT so the started programs work in the same tree.
std::string g_root;
std::string rooted(const std::string& path) { return g_root + path; }
// Returns std::system's status; of the calls below, only the one creating the bench table looks at
// it.
int sh(const std::string& command) { return std::system(command.c_str()); }

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

pid_t start(const std::vector<std::string>& argv, const std::string& log)
{
    return vornal::test::startProgram(argv, "/dev/null", log);
}

void stop(pid_t pid)
{
    vornal::test::stopProgram(pid);
}

bool waitUntil(const std::function<bool()>& cond, int ms)
{
    return vornal::test::waitFor(cond, ms);
}

// Both time-outs make a stalled send or recv on this socket fail after READ_TIMEOUT_S instead of
// blocking the whole run; returns -1 if the socket or the connect fails.
int connectTo(unsigned port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{READ_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A successful connect that is closed at once is the readiness test for the agent; nothing is
// sent.
bool portOpen(unsigned port)
{
    const int fd = connectTo(port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// The HTTP request of a GetTable of the first `rows` rows of bench.
std::string getTableRequest(unsigned port, int rows)
{
    // The query's "<=" is written as "&lt;=" because it sits inside XML text, and the "&lt;= N<"
    // that results is the text the recorded replies are keyed on.
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodCall>\r\n<methodName>GetTable</methodName>"
        "\r\n<params>\r\n<param><value><string>ConfDB</string></value></param>\r\n<param><value><string>"
        "SELECT * FROM bench WHERE id &lt;= " + std::to_string(rows) +
        "</string></value></param>\r\n</params>\r\n</methodCall>\r\n";
    // Connection: close makes the agent end the connection after its reply, which is how exchange
    // knows the answer is whole; Content-Length is the body's real size.
    return "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a new connection; the whole answer, up to the peer's close
// (each read bounded by READ_TIMEOUT_S).
bool exchange(unsigned port, const std::string& request, std::string& answer)
{
    // Cleared first so that a failed call leaves no bytes from the previous one.
    answer.clear();
    const int fd = connectTo(port);
    if (fd < 0)
        return false;
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
    // would end the bench.
    bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char buf[65536];
    ssize_t n = 0;
    while (ok && (n = recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<size_t>(n));
    close(fd);
    // Success needs all three: the whole request sent, the loop ended by the peer's orderly close
    // (n == 0, not -1 from a time-out) and at least one byte read.
    return ok && n == 0 && !answer.empty();
}

// Answers every connection with the reply recorded for its request's row
// count once it has read the request whole; ends when `stop` is set and one
// more connection arrives.
void replayServer(int listener, const std::map<std::string, std::string>* replies, const volatile bool* stop)
{
    // The flag is read only before each accept, so after it is set the next connection is still
    // answered in full before the loop ends.
    while (!*stop) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        timeval tv{READ_TIMEOUT_S, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        char buf[4096];
        ssize_t n;
        size_t want = std::string::npos;
        // want stays npos until both the blank line and Content-Length are seen; e.g. a header
        // ending at index 100 with Content-Length 250 gives want = 100 + 4 + 250 = 354.
        while (in.size() < want && (n = recv(fd, buf, sizeof buf, 0)) > 0) {
            in.append(buf, static_cast<size_t>(n));
            const size_t head = in.find("\r\n\r\n");
            const size_t cl = in.find("Content-Length: ");
            if (head != std::string::npos && cl != std::string::npos)
                want = head + 4 + std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        }
        // Keys end in "<", so "&lt;= 1000<" matches only the 1000-row request and not "&lt;=
        // 10000<"; a request matching no key is closed without a reply.
        for (const auto& r : *replies)
            if (in.find(r.first) != std::string::npos) {
                send(fd, r.second.data(), r.second.size(), MSG_NOSIGNAL);
                break;
            }
        close(fd);
    }
}

// Python's client as a worker process: one command line in, one line of
// call times out.
struct PythonClient {
    // in is the write end of the child's stdin, out the read end of its stdout; pending holds
    // bytes read past the last answer line.
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string pending;

    bool start(const std::string& url)
    {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return false;
        // Flushing before fork keeps stdout's buffered text from being written a second time by
        // the child.
        std::fflush(stdout);
        pid = fork();
        if (pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[1]);
            close(fromChild[0]);
            // The child runs the Python script with the agent's URL as its one argument; if execl
            // fails, the child ends with status 127.
            execl(ZVKNET_PYTHON, ZVKNET_PYTHON, ZVKNET_PY_BENCH, url.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
        // fork returns -1 on failure, which leaves pid at -1 and reports false.
        return pid > 0;
    }
    // The times of the command's calls; empty on a failure or time-out.
    std::vector<double> run(const std::string& command)
    {
        const std::string line = command + "\n";
        if (write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return {};
        // One deadline covers the whole answer line, ten times the socket time-out (100 s),
        // because a command holds many calls.
        const auto until = Clock::now() + std::chrono::seconds(READ_TIMEOUT_S * 10);
        size_t eol;
        // Reads until a newline is buffered; a poll time-out, a read error or end of file (the
        // child gone) fails the command.
        while ((eol = pending.find('\n')) == std::string::npos) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  until - Clock::now()).count());
            pollfd p{out, POLLIN, 0};
            char buf[4096];
            ssize_t n = 0;
            if (left <= 0 || poll(&p, 1, left) != 1 || (n = read(out, buf, sizeof buf)) <= 0) {
                std::fprintf(stderr, "python client: no answer to \"%s\"\n", command.c_str());
                return {};
            }
            pending.append(buf, static_cast<size_t>(n));
        }
        // Only the first line is consumed; anything after it stays in pending for the next run.
        const std::string answer = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (answer.compare(0, 4, "fail") == 0) {
            std::fprintf(stderr, "python client: %s\n", answer.c_str());
            return {};
        }
        std::vector<double> times;
        std::istringstream words(answer);
        // The answer is whitespace-separated numbers, one per call; reading stops at the first
        // word that is not a number.
        for (double t; words >> t;)
            times.push_back(t);
        return times;
    }
    ~PythonClient()
    {
        // Closing the child's stdin comes before waitpid, so the wait begins only after the
        // child's input has ended.
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

// Takes v by value so the caller's order is kept; for an even count it returns the upper middle
// value (4 values → index 2), and 0 when v is empty.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Per-round medians of one kind of call.
struct Series {
    // name must outlive the Series; only string literals are passed.
    explicit Series(const char* n) : name(n) {}
    const char* name;
    std::vector<double> rounds;
    // Each call adds one round, so an empty round adds a median of 0.
    void add(const std::vector<double>& calls) { rounds.push_back(median(calls)); }
    double mid() const { return median(rounds); }
    void print() const
    {
        if (rounds.empty())
            return;
        std::printf("%-40s median %8.3f ms   spread %8.3f - %8.3f ms   (%zu rounds)\n", name, mid(),
                    *std::min_element(rounds.begin(), rounds.end()),
                    *std::max_element(rounds.begin(), rounds.end()), rounds.size());
    }
};

// Prints a.mid() / b.mid(); nothing is printed when either series has no rounds or b's median is
// not positive, so the division is never by zero.
void ratio(const char* what, const Series& a, const Series& b, const char* goal)
{
    if (a.rounds.empty() || b.rounds.empty() || b.mid() <= 0)
        return;
    std::printf("ratio %-50s %6.2f   (%s)\n", what, a.mid() / b.mid(), goal);
}

}  // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, which is then rejected with status 2.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
        return 2;
    }
    char shm[] = "/dev/shm/zvknet-bench.XXXXXX";
    // The database folder lives under /dev/shm when mkdtemp can make it there; otherwise a scratch
    // folder is used, and an empty root ends the run.
    g_root = mkdtemp(shm) != nullptr ? std::string(shm) : vornal::test::makeScratchFolder("zvknet-bench.");
    if (g_root.empty())
        return 1;
    const char* dir = g_root.c_str();
    setenv("HEADEND_ROOT", dir, 1);
    sh("mkdir -p " + rooted("/vornal/DB") + " " + rooted("/tmp/vornal/BBDDTablas") + " " + rooted("/etc/vornal") +
       " " + rooted("/var/run"));
    // Each of the three databases gets the tables printed by the schema tool, piped straight into
    // sqlite3.
    for (const std::string& db : {vornal::DB_CONFIG_LOCAL, vornal::DB_TEMP_LOCAL, vornal::DB_TEMP_MORVAND})
        sh(std::string(ZVKNET_BENCH_SCHEMA) + " | sqlite3 " + rooted(db));
    // The recursive CTE yields 1 to 10000, and INTEGER PRIMARY KEY gives ids 1 to 10000, which the
    // "id <= N" queries rely on.
    if (sh("sqlite3 " + rooted(vornal::DB_CONFIG_LOCAL) +
           " \"CREATE TABLE bench(id INTEGER PRIMARY KEY, name TEXT, value INTEGER);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
           "INSERT INTO bench(name, value) SELECT 'row' || i, i FROM n;\"") != 0) {
        std::fprintf(stderr, "cannot create the bench table\n");
        return 1;
    }
    if (FILE* d = std::fopen(rooted("/etc/vornal/modulesim.json").c_str(), "w")) {
        std::fputs("{\"rfInputs\": 2, \"ipInputs\": 1, \"cams\": 1, \"ftaChains\": 0, \"rfOutputs\": 1, "
                   "\"mptsOutputs\": 1, \"sptsOutputs\": 1}\n",
                   d);
        std::fclose(d);
    }
    // The simulator reads the JSON written above.
    const pid_t sim = start({ZVKNET_BENCH_MODULESIM, "-d", rooted("/etc/vornal/modulesim.json"), "-p", "100"},
                            rooted("/sim.log"));
    pid_t agent = -1;
    int rc = 1;
    // rc stays 1 unless both the simulator's ready file and the agent's port appear within 30 s;
    // the later steps are skipped when rc is not 0, but cleanup still runs.
    if (!waitUntil([] { return access(rooted("/tmp/vornal/modulesim/ready").c_str(), F_OK) == 0; }, 30000)) {
        std::fprintf(stderr, "modulesim did not start\n");
    } else {
        agent = start({ZVKNET_BENCH_ESCLAVO}, rooted("/esclavo.log"));
        if (!waitUntil([] { return portOpen(AGENT_PORT); }, 30000))
            std::fprintf(stderr, "the agent did not start\n");
        else
            rc = 0;
    }

    vornal::XmlrpcClient client("127.0.0.1", AGENT_PORT, "lo", "zvknet_bench", "1.0");
    if (rc == 0)
        rc = client.init() == 0 ? 0 : 1;
    // The same database name as the first parameter of getTableRequest's raw call.
    client.dbName = "ConfDB";
    PythonClient python;
    if (rc == 0 && !python.start("http://127.0.0.1:" + std::to_string(AGENT_PORT) + "/RPC2"))
        rc = 1;

    // The agent's replies recorded once, replayed by a server that does
    // nothing else.
    std::map<std::string, std::string> replies;
    // Each reply is recorded once from the live agent; its size is then the check for every later
    // raw call with the same row count.
    for (int rows : {1000, 10000}) {
        std::string reply;
        if (rc == 0 && !exchange(AGENT_PORT, getTableRequest(AGENT_PORT, rows), reply)) {
            std::fprintf(stderr, "cannot record the GetTable reply of %d rows\n", rows);
            rc = 1;
        }
        replies["&lt;= " + std::to_string(rows) + "<"] = reply;
    }
    // Port 0 (addr is zeroed) lets the kernel choose a free port, which getsockname reads back
    // into addr.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (rc == 0 && (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                    listen(listener, 16) != 0 ||
                    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0))
        rc = 1;
    const unsigned replayPort = ntohs(addr.sin_port);
    // Shared with the replay thread, which reads it; main sets it before the last wake-up
    // connection.
    volatile bool stopReplay = false;
    std::thread replay;
    if (rc == 0)
        replay = std::thread(replayServer, listener, &replies, &stopReplay);

    Series cppExec{"C++ client ExecQuery INSERT"}, pyExec{"python xmlrpc.client ExecQuery INSERT"};
    Series cppTable{"C++ client GetTable 1000 rows"}, pyTable{"python xmlrpc.client GetTable 1000 rows"};
    Series agent1k{"agent GetTable 1000 rows (raw client)"}, floor1k{"raw round trip, same reply bytes"};
    Series agent10k{"agent GetTable 10000 rows (raw client)"}, floor10k{"raw round trip, same reply bytes"};

    if (rc == 0)
        std::printf("zvknet_bench: %d interleaved rounds of %d ExecQuery INSERTs and %d GetTable of 1000 rows "
                    "per client, %d and %d raw GetTable of 1000 and 10000 rows; replies of %zu and %zu bytes; "
                    "databases in %s\n",
                    rounds, EXECS_PER_ROUND, TABLES_PER_ROUND, TABLES_PER_ROUND, LARGE_PER_ROUND,
                    replies["&lt;= 1000<"].size(), replies["&lt;= 10000<"].size(), dir);
    // One counter shared by both clients, so every inserted row gets its own name and value.
    int nextId = 0;
    for (int round = 0; round < rounds && rc == 0; ++round) {
        auto cppExecs = [&] {
            std::vector<double> t;
            // The loop stops at the first fault, but the round's times so far are still added.
            for (int i = 0; i < EXECS_PER_ROUND && rc == 0; ++i, ++nextId) {
                int rowId = 0;
                const auto t0 = Clock::now();
                client.execQuery("INSERT INTO bench(name, value) VALUES('cpp" + std::to_string(nextId) + "', " +
                                     std::to_string(nextId) + ")",
                                 rowId, "bench", 5000);
                t.push_back(msSince(t0));
                if (client.fault)
                    rc = 1;
            }
            cppExec.add(t);
        };
        auto pyExecs = [&] {
            // The command passes the count and the first id; nextId then moves past the ids handed
            // to Python.
            const auto t = python.run("exec " + std::to_string(EXECS_PER_ROUND) + " " + std::to_string(nextId));
            nextId += EXECS_PER_ROUND;
            if (t.empty())
                rc = 1;
            pyExec.add(t);
        };
        auto cppTables = [&] {
            std::vector<double> t;
            for (int i = 0; i < TABLES_PER_ROUND && rc == 0; ++i) {
                vornaldb::ResultSet rs;
                const auto t0 = Clock::now();
                client.getTable("SELECT * FROM bench WHERE id <= 1000", rs, 5000);
                t.push_back(msSince(t0));
                // 1001 is expected, one more than the 1000 ids selected.
                if (client.fault || rs.nRows != 1001)
                    rc = 1;
            }
            cppTable.add(t);
        };
        auto pyTables = [&] {
            const auto t = python.run("table " + std::to_string(TABLES_PER_ROUND) + " 1000");
            if (t.empty())
                rc = 1;
            pyTable.add(t);
        };
        // The same request goes to the agent or to the replay server, so the two series differ
        // only in who answers; a time is recorded even when the call fails.
        auto raw = [&](unsigned port, int rows, int n, Series& s) {
            const std::string request = getTableRequest(port, rows);
            const std::string& expected = replies["&lt;= " + std::to_string(rows) + "<"];
            std::vector<double> t;
            std::string answer;
            for (int i = 0; i < n && rc == 0; ++i) {
                const auto t0 = Clock::now();
                // Answers are compared only by size with the recorded reply.
                if (!exchange(port, request, answer) || answer.size() != expected.size())
                    rc = 1;
                t.push_back(msSince(t0));
            }
            s.add(t);
        };
        // Who goes first changes every round.
        if (round % 2 == 0) {
            // Even rounds run C++ first and the agent before the replay server; odd rounds reverse
            // both, so neither side always comes first.
            cppExecs(), pyExecs(), cppTables(), pyTables();
            raw(AGENT_PORT, 1000, TABLES_PER_ROUND, agent1k), raw(replayPort, 1000, TABLES_PER_ROUND, floor1k);
            raw(AGENT_PORT, 10000, LARGE_PER_ROUND, agent10k), raw(replayPort, 10000, LARGE_PER_ROUND, floor10k);
        } else {
            pyExecs(), cppExecs(), pyTables(), cppTables();
            raw(replayPort, 1000, TABLES_PER_ROUND, floor1k), raw(AGENT_PORT, 1000, TABLES_PER_ROUND, agent1k);
            raw(replayPort, 10000, LARGE_PER_ROUND, floor10k), raw(AGENT_PORT, 10000, LARGE_PER_ROUND, agent10k);
        }
    }
    if (rc != 0)
        std::fprintf(stderr, "a call failed; the agent's log is in %s/esclavo.log\n", dir);

    for (const Series* s : {&cppExec, &pyExec, &cppTable, &pyTable, &agent1k, &floor1k, &agent10k, &floor10k})
        s->print();
    ratio("C++ / python, ExecQuery INSERT (time)", cppExec, pyExec, "at most 1: not slower than python");
    ratio("C++ / python, GetTable 1000 rows (time)", cppTable, pyTable, "at most 1: not slower than python");
    ratio("agent GetTable 1000 rows / raw round trip", agent1k, floor1k, "goal: within 5x");
    ratio("agent GetTable 10000 rows / raw round trip", agent10k, floor10k, "goal: within 5x");
    // What the client adds to a 1000-row call (its time less the agent's
    // seen by a raw client: request building, reply reading and decoding)
    // beside what the agent adds to the bare round trip (running the query
    // and building the reply), round by round.
    if (!cppTable.rounds.empty() && cppTable.rounds.size() == agent1k.rounds.size() &&
        agent1k.rounds.size() == floor1k.rounds.size()) {
        // Worked example: cppTable 12 ms, agent1k 8 ms and floor1k 2 ms give the client 4 ms and
        // the agent 6 ms, a ratio of 0.67.
        std::vector<double> client, agent, ratios;
        for (size_t i = 0; i < cppTable.rounds.size(); ++i) {
            // The subtraction pairs rounds by index, which is why the three series must have the
            // same number of rounds.
            client.push_back(cppTable.rounds[i] - agent1k.rounds[i]);
            agent.push_back(agent1k.rounds[i] - floor1k.rounds[i]);
            if (agent.back() > 0)
                ratios.push_back(client.back() / agent.back());
        }
        // The line below divides by a only when it is positive, and per-round ratios were kept
        // only where the agent's share was positive.
        const double a = median(agent);
        std::printf("C++ client's own time on 1000 rows %.3f ms (rounds %.3f - %.3f), the agent's building %.3f ms "
                    "(rounds %.3f - %.3f)\n",
                    median(client), *std::min_element(client.begin(), client.end()),
                    *std::max_element(client.begin(), client.end()), a,
                    *std::min_element(agent.begin(), agent.end()), *std::max_element(agent.begin(), agent.end()));
        if (a > 0 && !ratios.empty())
            std::printf("ratio %-50s %6.2f   (rounds %.2f - %.2f; goal: within 3x)\n",
                        "C++ client's decoding / agent's building, 1000", median(client) / a,
                        *std::min_element(ratios.begin(), ratios.end()),
                        *std::max_element(ratios.begin(), ratios.end()));
    }

    // Setting the flag is not enough, because the thread may be waiting in accept; one more
    // request wakes it, is served, and lets it leave its loop.
    if (replay.joinable()) {
        stopReplay = true;
        std::string answer;
        exchange(replayPort, getTableRequest(replayPort, 1000), answer);
        replay.join();
    }
    if (listener >= 0)
        close(listener);
    client.cleanup();
    stop(agent);
    stop(sim);
    // The scratch tree is removed only on success, so a failed run keeps the logs named in the
    // error message.
    if (rc == 0)
        sh("rm -rf " + std::string(dir));
    return rc;
}
