// Calls per second and p50/p99 latency of ExecQuery single-row INSERTs and
// of a GetTable of 1,000 rows: this library's client against its server on
// loopback, beside the same calls made by Python's xmlrpc.client.
//
// Usage: zvknet_bench [port] [inserts] [table reads]   (defaults 18087 2000 200)
#include <zvknet/XmlrpcClient.h>
#include <zvknet/XmlrpcServer.h>

#include <signal.h>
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

void report(const char* name, std::vector<double> t)
{
    std::sort(t.begin(), t.end());
    double total = 0;
    for (double x : t)
        total += x;
    double p50 = t[t.size() / 2] * 1000.0;
    double p99 = t[std::min(t.size() - 1, static_cast<size_t>(t.size() * 0.99))] * 1000.0;
    std::printf("%-28s %10.1f calls/s  p50 %8.3f ms  p99 %8.3f ms\n", name,
                total > 0 ? t.size() / total : 0.0, p50, p99);
    std::fflush(stdout);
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
    int inserts = argc > 2 ? std::atoi(argv[2]) : 2000;
    int reads = argc > 3 ? std::atoi(argv[3]) : 200;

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

    if (rc == 0) {
        std::string py = std::string(ZVKNET_PYTHON) + " " + ZVKNET_PY_BENCH +
                         " http://127.0.0.1:" + std::to_string(port) + "/RPC2 " +
                         std::to_string(inserts) + " " + std::to_string(reads);
        rc = std::system(py.c_str()) == 0 ? 0 : 1;
    }

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::system(("rm -rf " + std::string(dir)).c_str());
    return rc;
}
