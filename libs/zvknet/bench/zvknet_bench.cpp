// Calls per second and p50/p99 latency of ExecQuery single-row INSERTs and
// of a GetTable of 1,000 rows: this library's client against its server on
// loopback, beside the same calls made by Python's xmlrpc.client, and beside
// a raw loopback round trip of the same reply bytes (a request sent and the
// recorded reply read back whole, nothing decoded: the floor of a call).
//
// Usage: zvknet_bench [port] [inserts] [table reads]   (defaults 18087 500 100)
#include <zvknet/XmlrpcClient.h>
#include <zvknet/XmlrpcServer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zvkdb/CSqlite3.h>
#include <zvkdb/ResultSet.h>

namespace {

// The slave agent's GetTable and ExecQuery, on one database.
xmlrpc_value* getTable(xmlrpc_env* env, xmlrpc_value* params, void* db, void*)
{
    const char* name = nullptr;
    const char* query = nullptr;
    xmlrpc_decompose_value(env, params, "(ss)", &name, &query);
    if (env->fault_occurred)
        return nullptr;
    vornaldb::ResultSet rs;
    auto* sql = static_cast<vornaldb::CSqlite3*>(db);
    sql->getTable(query, rs, 5000);
    std::free(const_cast<char*>(name));
    std::free(const_cast<char*>(query));
    xmlrpc_value* rows = xmlrpc_array_new(env);
    for (int r = 0; r < rs.nRows; ++r) {
        xmlrpc_value* row = xmlrpc_array_new(env);
        for (int c = 0; c < rs.nCols; ++c) {
            const char* cell = rs.cell(r, c);
            xmlrpc_value* v = cell ? xmlrpc_base64_new(env, std::strlen(cell),
                                                       reinterpret_cast<const unsigned char*>(cell))
                                   : xmlrpc_nil_new(env);
            xmlrpc_array_append_item(env, row, v);
            xmlrpc_DECREF(v);
        }
        xmlrpc_array_append_item(env, rows, row);
        xmlrpc_DECREF(row);
    }
    xmlrpc_value* reply = xmlrpc_build_value(env, "(iV)", sql->fault ? sql->faultCode : 0, rows);
    xmlrpc_DECREF(rows);
    return reply;
}

xmlrpc_value* execQuery(xmlrpc_env* env, xmlrpc_value* params, void* db, void*)
{
    const char *name = nullptr, *table = nullptr, *stmt = nullptr;
    xmlrpc_decompose_value(env, params, "(sss)", &name, &table, &stmt);
    if (env->fault_occurred)
        return nullptr;
    auto* sql = static_cast<vornaldb::CSqlite3*>(db);
    int rowId = 0;
    sql->execQuery(stmt, rowId, table, 5000);
    std::free(const_cast<char*>(name));
    std::free(const_cast<char*>(table));
    std::free(const_cast<char*>(stmt));
    return xmlrpc_build_value(env, "(ii)", sql->fault ? sql->faultCode : 0, rowId);
}

// Calls per second of the last report(), by name.
std::vector<std::pair<std::string, double>> g_rates;

void report(const char* name, std::vector<double> t)
{
    std::sort(t.begin(), t.end());
    double total = 0;
    for (double x : t)
        total += x;
    double p50 = t[t.size() / 2] * 1000.0;
    double p99 = t[std::min(t.size() - 1, static_cast<size_t>(t.size() * 0.99))] * 1000.0;
    g_rates.emplace_back(name, total > 0 ? t.size() / total : 0.0);
    std::printf("%-28s %10.1f calls/s  p50 %8.3f ms  p99 %8.3f ms\n", name,
                total > 0 ? t.size() / total : 0.0, p50, p99);
    std::fflush(stdout);
}

// The HTTP request the client sends for the GetTable of the bench.
std::string getTableRequest(unsigned port)
{
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodCall>\r\n<methodName>GetTable</methodName>"
        "\r\n<params>\r\n<param><value><string>ConfDB</string></value></param>\r\n<param><value><string>"
        "SELECT * FROM bench WHERE id &lt;= 1000</string></value></param>\r\n</params>\r\n</methodCall>\r\n";
    return "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a new connection; the whole answer, up to the peer's close.
bool exchange(unsigned port, const std::string& request, std::string& answer)
{
    answer.clear();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char buf[65536];
    ssize_t n = 0;
    while (ok && (n = recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<size_t>(n));
    close(fd);
    return ok && n == 0 && !answer.empty();
}

// Answers every connection with `reply` once it has read a request's head
// and body; ends when `stop` is set and one more connection arrives.
void replayServer(int listener, const std::string& reply, const volatile bool& stop)
{
    while (!stop) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::string in;
        char buf[4096];
        ssize_t n;
        size_t want = std::string::npos;
        while (in.size() < want && (n = recv(fd, buf, sizeof buf, 0)) > 0) {
            in.append(buf, static_cast<size_t>(n));
            const size_t head = in.find("\r\n\r\n");
            const size_t cl = in.find("Content-Length: ");
            if (head != std::string::npos && cl != std::string::npos)
                want = head + 4 + std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        }
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(fd);
    }
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned port = argc > 1 ? std::atoi(argv[1]) : 18087;
    int inserts = argc > 2 ? std::atoi(argv[2]) : 500;
    int reads = argc > 3 ? std::atoi(argv[3]) : 100;

    char dir[] = "/tmp/zvknet_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    std::string dbPath = std::string(dir) + "/bench.sqlite";
    std::string create = "sqlite3 " + dbPath +
                         " \"CREATE TABLE bench(id INTEGER PRIMARY KEY, name TEXT, value INTEGER);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 1000) INSERT INTO bench(name, value) SELECT 'row' || i, i "
                         "FROM n;\"";
    if (std::system(create.c_str()) != 0) {
        std::fprintf(stderr, "cannot create %s\n", dbPath.c_str());
        return 1;
    }

    int ready[2];
    if (pipe(ready) != 0)
        return 1;
    pid_t server = fork();
    if (server == 0) {
        close(ready[0]);
        std::unique_ptr<vornaldb::CSqlite3> db(vornaldb::CSqlite3::openDb(dbPath));
        vornal::XmlrpcServer srv;
        srv.AddFunction("GetTable", &getTable, db.get());
        srv.AddFunction("ExecQuery", &execQuery, db.get());
        char ok = srv.Start("bench", port) ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1 || !ok)
            _exit(1);
        close(ready[1]);
        for (;;)
            srv.Run();
    }
    close(ready[1]);
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1 || !ok) {
        std::fprintf(stderr, "the server could not start on port %u\n", port);
        waitpid(server, nullptr, 0);
        return 1;
    }
    close(ready[0]);

    std::printf("zvknet_bench: %d ExecQuery INSERTs, %d GetTable of 1000 rows, port %u\n",
                inserts, reads, port);
    vornal::XmlrpcClient client("127.0.0.1", static_cast<unsigned short>(port), "lo",
                                "zvknet_bench", "1.0");
    int rc = client.init();
    client.dbName = "ConfDB";
    std::vector<double> times;
    for (int i = 0; i < inserts && rc == 0; ++i) {
        int rowId = 0;
        double t0 = now();
        client.execQuery("INSERT INTO bench(name, value) VALUES('cpp" + std::to_string(i) +
                             "', " + std::to_string(i) + ")",
                         rowId, "bench", 5000);
        times.push_back(now() - t0);
        if (client.fault) {
            std::fprintf(stderr, "ExecQuery failed: %d\n", client.faultCode);
            rc = 1;
        }
    }
    if (rc == 0)
        report("C++ ExecQuery INSERT", times);
    times.clear();
    for (int i = 0; i < reads && rc == 0; ++i) {
        vornaldb::ResultSet rs;
        double t0 = now();
        client.getTable("SELECT * FROM bench WHERE id <= 1000", rs, 5000);
        times.push_back(now() - t0);
        if (client.fault || rs.nRows != 1001) {
            std::fprintf(stderr, "GetTable failed: %d, %d rows\n", client.faultCode, rs.nRows);
            rc = 1;
        }
    }
    if (rc == 0)
        report("C++ GetTable 1000 rows", times);

    // The same reply bytes, recorded once from the agent, replayed by a
    // server that does nothing else.
    std::string reply;
    if (rc == 0 && !exchange(port, getTableRequest(port), reply)) {
        std::fprintf(stderr, "cannot record the GetTable reply\n");
        rc = 1;
    }
    if (rc == 0) {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::fprintf(stderr, "cannot listen for the replay\n");
            rc = 1;
        } else {
            const unsigned replayPort = ntohs(addr.sin_port);
            volatile bool stop = false;
            std::thread replay(replayServer, listener, std::cref(reply), std::cref(stop));
            const std::string request = getTableRequest(replayPort);
            times.clear();
            std::string answer;
            for (int i = 0; i < reads && rc == 0; ++i) {
                double t0 = now();
                if (!exchange(replayPort, request, answer) || answer.size() != reply.size())
                    rc = 1;
                times.push_back(now() - t0);
            }
            stop = true;
            exchange(replayPort, request, answer);
            replay.join();
            close(listener);
            if (rc == 0) {
                char name[64];
                std::snprintf(name, sizeof name, "raw round trip %zu bytes", reply.size());
                report(name, times);
            } else {
                std::fprintf(stderr, "the replayed reply did not come back whole\n");
            }
        }
    }

    if (rc == 0) {
        std::string py = std::string(ZVKNET_PYTHON) + " " + ZVKNET_PY_BENCH +
                         " http://127.0.0.1:" + std::to_string(port) + "/RPC2 " +
                         std::to_string(inserts) + " " + std::to_string(reads);
        // Python's lines are shown as they come and their rates kept for the
        // ratios: "python <call> <rate> calls/s ...".
        FILE* out = popen(py.c_str(), "r");
        char line[512];
        std::vector<std::pair<std::string, double>> python;
        while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
            std::fputs(line, stdout);
            const char* at = std::strstr(line, " calls/s");
            if (std::strncmp(line, "python ", 7) != 0 || at == nullptr)
                continue;
            const char* num = at;
            while (num > line && num[-1] != ' ')
                --num;
            std::string call(line + 7, static_cast<size_t>(num - line - 7));
            call.erase(call.find_last_not_of(' ') + 1);
            python.emplace_back(call, std::atof(num));
        }
        rc = out != nullptr && pclose(out) == 0 ? 0 : 1;
        for (const auto& p : python)
            for (const auto& c : g_rates)
                if (c.first == "C++ " + p.first && p.second > 0)
                    std::printf("ratio C++/python %-27s %6.2f\n", p.first.c_str(), c.second / p.second);
    }

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::system(("rm -rf " + std::string(dir)).c_str());
    return rc;
}
