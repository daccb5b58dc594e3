// XmlrpcClient against the Python slave peer: the database face on a real
// SQLite file, what travels on the wire, time-outs, and the reply decoding
// of every call.
#include <zvknet/XmlrpcClient.h>

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <platform/log.h>
#include <testsupport/testsupport.h>
#include <zvkdb/CSqlite3.h>

#include "slave_peer_process.h"

using nlohmann::json;
using vornal::XmlrpcClient;
using zvknet_test::SlavePeerProcess;

namespace {

// Encodes raw bytes as base64 with '=' padding, so scripted replies and expected parameters can
// carry binary data without the library under test. Each full group of three bytes gives four
// characters. One byte left over gives two characters and "==", and two bytes give three
// characters and "=". Example: 4 bytes give one group (4 characters) plus one leftover byte (2
// characters and "=="), 8 characters in all. Empty input gives an empty string.
std::string b64(const std::string& bytes)
{
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Writing the bound as i + 2 < size avoids unsigned underflow when fewer than three bytes
    // remain. The loop stops with i at the first of the 0, 1 or 2 leftover bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Each byte is cast to unsigned char first, so a byte such as 0xff does not sign-extend
        // into the upper bits of n. The 24-bit value is then cut into four 6-bit table indexes.
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                     (unsigned char)bytes[i + 2];
        out += {tbl[n >> 18], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63], tbl[n & 63]};
    }
    // When no bytes are left over, neither branch runs and no padding is added.
    if (i + 1 == bytes.size()) {
        unsigned n = (unsigned char)bytes[i] << 16;
        out += {tbl[n >> 18], tbl[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {tbl[n >> 18], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63], '='};
    }
    return out;
}

// These helpers build the [type, value] pairs that the tests use for typed XML-RPC values, both in
// scripted replies and when comparing whole params arrays the peer received.
json i4(int v) { return json::array({"i4", v}); }
json str(const std::string& v) { return json::array({"string", v}); }

// Captures the lines the library logs.
struct LogLines {
    // The callback appends every logged line under m, so a line added by the library and a
    // concurrent contains() never touch the vector at the same time.
    LogLines()
    {
        vornal::setLogCapture([this](int, const std::string& line) {
            std::lock_guard<std::mutex> l(m);
            lines.push_back(line);
        });
    }
    // An empty callback is handed back on destruction, so lines are gathered only while a LogLines
    // object is in scope.
    ~LogLines() { vornal::setLogCapture({}); }
    // Matches a substring in any captured line, not a whole line.
    bool contains(const std::string& text)
    {
        std::lock_guard<std::mutex> l(m);
        for (auto& s : lines)
            if (s.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

// Each test gets freshly built SQLite files and a new peer process. Row ids in t therefore always
// start as 1 to 3, and the next insert gets id 4.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        confDb = root.path() + "/config_local.sqlite";
        tempDb = root.path() + "/temp_local.sqlite";
        // Row 1 has a NULL n and row 2 has an empty name, so later tests can tell a null cell from
        // an empty one. Row 3 has a doubled quote and non-ASCII UTF-8 bytes, to check that text
        // passes through intact. The configuracionWeb row is what the "identity from the module"
        // case reads back as "Rack 2".
        ASSERT_EQ(0, vornal::test::runCommand(
                         "sqlite3 " + confDb +
                         " \"CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, v REAL, n INTEGER);"
                         "INSERT INTO t VALUES(1,'uno',1.0,NULL);"
                         "INSERT INTO t VALUES(2,'',2.5e20,-7);"
                         "INSERT INTO t VALUES(3,'O''Brien \xC3\xB1',0.1,0);"
                         "CREATE TABLE configuracionWeb(nombre TEXT, valor TEXT);"
                         "INSERT INTO configuracionWeb VALUES('identificacion_equipo','Rack 2');\""));
        // The single row of zeros in Web is what the batch test reads from TempDB and what the
        // "web refresh on the module" case expects.
        ASSERT_EQ(0, vornal::test::runCommand(
                         "sqlite3 " + tempDb +
                         " \"CREATE TABLE Web(Refrescar INTEGER, EstadoPendienteWR INTEGER);"
                         "INSERT INTO Web VALUES(0,0);\""));
        // The peer is given both database paths. The assertion stops the test before any call if
        // the process did not start.
        peer = std::make_unique<SlavePeerProcess>(root.path() + "/peer", confDb, tempDb);
        ASSERT_TRUE(peer->running());
        // The last two arguments are expected to form the start of the User-Agent header,
        // "controlador/1.0", as the first database test checks.
        client = std::make_unique<XmlrpcClient>("127.0.0.1", peer->port(), "eth0", "controlador",
                                                "1.0");
        // A client that never calls init refuses calls with FAULT_NOT_CONNECTED (see the lifecycle
        // test), so init must succeed here.
        ASSERT_EQ(0, client->init());
        // Calls that take the database from dbName send "ConfDB", which the tests use for the file
        // holding table t.
        client->dbName = "ConfDB";
    }

    vornal::test::ScratchRoot root;
    std::string confDb, tempDb;
    std::unique_ptr<SlavePeerProcess> peer;
    std::unique_ptr<XmlrpcClient> client;
};

// Uses the steady clock, so a change to the wall clock during a call cannot skew the measured
// duration.
double secondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// ---------------------------------------------------------------- database face

TEST_F(ClientTest, GetTableReturnsTheRowsOfALocalConnection)
{
    // Each query runs both through the client and directly on the same file. The remote result
    // must match the local one in shape and in every cell's text.
    const char* queries[] = {"SELECT * FROM t ORDER BY id", "SELECT name, n FROM t WHERE id = 2",
                             "SELECT count(*), sum(v) FROM t"};
    // Opening the file locally gives the reference result. The unique_ptr closes it when the test
    // ends.
    std::unique_ptr<vornaldb::CSqlite3> local(vornaldb::CSqlite3::openDb(confDb));
    for (const char* q : queries) {
        SCOPED_TRACE(q);
        vornaldb::ResultSet remote, expected;
        client->getTable(q, remote, 5000);
        local->getTable(q, expected, 5000);
        ASSERT_FALSE(client->fault) << client->faultCode;
        ASSERT_FALSE(local->fault);
        ASSERT_EQ(expected.nRows, remote.nRows);
        ASSERT_EQ(expected.nCols, remote.nCols);
        // Loops start at row 0 because nRows counts a first row of column names as well as the
        // data rows.
        for (int r = 0; r < expected.nRows; ++r)
            for (int c = 0; c < expected.nCols; ++c) {
                const char* e = expected.cell(r, c);
                const char* g = remote.cell(r, c);
                // Nullness is compared first, so EXPECT_STREQ is never handed a null on only one
                // side.
                ASSERT_EQ(e == nullptr, g == nullptr) << r << "," << c;
                if (e != nullptr) {
                    EXPECT_STREQ(e, g) << r << "," << c;
                }
            }
    }

    // NULL is a null cell, '' an empty one.
    vornaldb::ResultSet rs;
    // nRows is 3: the column-name row plus ids 1 and 2. Cell (1,1) is id 1's NULL n, and cell
    // (2,0) is id 2's empty name.
    client->getTable("SELECT name, n FROM t WHERE id = 2 OR id = 1 ORDER BY id", rs, 5000);
    ASSERT_EQ(3, rs.nRows);
    EXPECT_EQ(nullptr, rs.cell(1, 1));
    ASSERT_NE(nullptr, rs.cell(2, 0));
    EXPECT_STREQ("", rs.cell(2, 0));

    // What went on the wire.
    json req = peer->lastReceived();
    // lastReceived() describes the peer's most recent request: its path, method, typed params and
    // user agent.
    EXPECT_EQ("/RPC2", req["path"]);
    EXPECT_EQ("GetTable", req["method"]);
    EXPECT_EQ(json::array({str("ConfDB"), str("SELECT name, n FROM t WHERE id = 2 OR id = 1 ORDER BY id")}),
              req["params"]);
    // rfind with position 0 returns 0 only when the agent string begins with the prefix, so the
    // agent may carry more text after it.
    EXPECT_EQ(0u, req["user_agent"].get<std::string>().rfind("controlador/1.0", 0))
        << req["user_agent"];
}

TEST_F(ClientTest, GetTableOfNoRowsAndOfAFailingQuery)
{
    vornaldb::ResultSet empty;
    // With no matching rows there is no fault and nRows is 0; not even a column-name row is kept.
    client->getTable("SELECT * FROM t WHERE id > 100", empty, 5000);
    EXPECT_FALSE(client->fault);
    EXPECT_EQ(0, empty.nRows);

    vornaldb::ResultSet bad;
    client->getTable("SELECT * FROM missing", bad, 5000);
    EXPECT_TRUE(client->fault);
    EXPECT_EQ(1, client->faultCode);  // SQLITE_ERROR from the module's database
    // A failing query leaves the result with no rows.
    EXPECT_EQ(0, bad.nRows);

    // A slave code is no library fault: the next call works.
    vornaldb::ResultSet again;
    // Unlike a library fault, a code from the slave does not block the next call. 4 rows means the
    // header plus ids 1 to 3.
    client->getTable("SELECT id FROM t", again, 5000);
    EXPECT_FALSE(client->fault);
    EXPECT_EQ(4, again.nRows);

    // The slave's code alone leaves no rows behind, even in a reused result.
    peer->script({{"GetTable", {{"reply", json::array({i4(5)})}}}});
    client->getTable("SELECT id FROM t", again, 5000);
    EXPECT_TRUE(client->fault);
    EXPECT_EQ(5, client->faultCode);
    EXPECT_EQ(0, again.nRows);
    EXPECT_EQ(nullptr, again.cell(1, 0));
}

TEST_F(ClientTest, GetTableReportsARowThatCannotBeRead)
{
    // The reply has code 0 and a rows array whose first row holds a base64 name but whose second
    // row holds an i4 cell. The test requires this to become a fault with a nonzero code.
    peer->script({{"GetTable",
                   {{"reply", json::array({i4(0), json::array({"array", json::array({
                                                        json::array({"array", json::array({json::array({"base64", b64("id")})})}),
                                                        json::array({"array", json::array({i4(5)})}),
                                                    })})})}}}});
    vornaldb::ResultSet rs;
    client->getTable("SELECT id FROM t", rs, 5000);
    EXPECT_TRUE(client->fault);
    EXPECT_NE(0, client->faultCode);
}

TEST_F(ClientTest, ExecQuerySendsDatabaseTableAndStatementInThatOrder)
{
    // Preset to -1 so that a reply which never set the id would show.
    int rowId = -1;
    client->execQuery("INSERT INTO t(name) VALUES('cuatro')", rowId, "t", 5000);
    EXPECT_FALSE(client->fault);
    // Ids 1 to 3 exist, so the insert gets 4.
    EXPECT_EQ(4, rowId);
    json req = peer->lastReceived();
    EXPECT_EQ("ExecQuery", req["method"]);
    // Parameters travel as database, then table, then statement.
    EXPECT_EQ(json::array({str("ConfDB"), str("t"), str("INSERT INTO t(name) VALUES('cuatro')")}),
              req["params"]);
    // The test expects the peer to leave a marker file named after the table under its control
    // directory, which shows the table argument reached it.
    EXPECT_TRUE(std::ifstream(peer->control() + "/markers/t").good());

    // A failing statement reports the module database's code.
    client->execQuery("INSERT INTO t(id) VALUES(1)", rowId, "t", 5000);
    EXPECT_TRUE(client->fault);
    EXPECT_EQ(19, client->faultCode);  // SQLITE_CONSTRAINT

    // Transactions travel as ExecQuery with NO_TABLE on the current database.
    peer->clearReceived();
    client->beginTransaction();
    client->execQuery("UPDATE t SET n = 5 WHERE id = 1", rowId, "t", 5000);
    client->Rollback();
    EXPECT_FALSE(client->fault);
    auto reqs = peer->received();
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ(json::array({str("ConfDB"), str("NO_TABLE"), str("BEGIN TRANSACTION")}),
              reqs[0]["params"]);
    EXPECT_EQ(json::array({str("ConfDB"), str("NO_TABLE"), str("ROLLBACK")}), reqs[2]["params"]);
    vornaldb::ResultSet rs;
    // After the rollback, id 1's n is still NULL; the UPDATE to 5 did not stick.
    client->getTable("SELECT n FROM t WHERE id = 1", rs, 5000);
    ASSERT_EQ(2, rs.nRows);
    EXPECT_EQ(nullptr, rs.cell(1, 0));
}

// Calls sent together (system.multicall): run in order, each answered with
// its own outcome, as many per request as the limits allow.
TEST_F(ClientTest, ABatchRunsItsCallsInOrderAndAnswersEach)
{
    using Call = XmlrpcClient::BatchCall;
    auto call = [](Call::Kind kind, const char* db, const char* table, const std::string& query) {
        Call c;
        c.kind = kind;
        c.db = db;
        c.table = table;
        c.query = query;
        return c;
    };
    // Expected values: the insert gets id 4, and Changes reports 1. The UPDATE touches ids 1 and
    // 2, so Changes reports 2. The table holds the header plus 4 rows (5 in all): id 2 now has n
    // 9, id 3 keeps 0, and new id 4 has NULL.
    std::vector<Call> calls = {
        call(Call::Exec, "ConfDB", "t", "INSERT INTO t(name) VALUES('cinco')"),
        call(Call::Changes, "ConfDB", "", ""),
        call(Call::Exec, "ConfDB", "t", "UPDATE t SET n = 9 WHERE id <= 2"),
        call(Call::Changes, "ConfDB", "", ""),
        call(Call::Table, "ConfDB", "", "SELECT id, n FROM t ORDER BY id"),
        call(Call::Table, "TempDB", "", "SELECT Refrescar FROM Web"),
    };
    // llamadas is a static counter of requests. Its difference shows all six calls travelled in a
    // single request.
    unsigned long before = XmlrpcClient::llamadas;
    // When every call succeeds, batch returns the number of calls answered, which here is all six.
    ASSERT_EQ(calls.size(), client->batch(calls, 5000));
    EXPECT_FALSE(client->fault);
    EXPECT_EQ(1u, XmlrpcClient::llamadas - before);
    EXPECT_EQ(4, calls[0].value);  // the new row id
    EXPECT_EQ(1, calls[1].value);
    EXPECT_EQ(2, calls[3].value);
    ASSERT_NE(nullptr, calls[4].rows);
    ASSERT_EQ(5, calls[4].rows->nRows);
    EXPECT_STREQ("9", calls[4].rows->cell(2, 1));
    EXPECT_STREQ("0", calls[4].rows->cell(3, 1));
    EXPECT_EQ(nullptr, calls[4].rows->cell(4, 1));
    ASSERT_NE(nullptr, calls[5].rows);
    EXPECT_STREQ("0", calls[5].rows->cell(1, 0));
    std::vector<std::string> methods;
    // The peer marks each inner multicall call with a "batch" key. " alone" would flag a call sent
    // on its own, so the expected list holds none.
    for (const json& r : peer->received())
        methods.push_back(r["method"].get<std::string>() + (r.contains("batch") ? "" : " alone"));
    EXPECT_EQ((std::vector<std::string>{"ExecQuery", "Changes", "ExecQuery", "Changes", "GetTable", "GetTable"}),
              methods);

    // A failing statement: its index, its code as the fault; what follows it
    // is not read.
    calls = {call(Call::Exec, "ConfDB", "t", "UPDATE t SET n = 1 WHERE id = 1"),
             call(Call::Exec, "ConfDB", "t", "INSERT INTO t(id) VALUES(1)"),
             call(Call::Changes, "ConfDB", "", "")};
    // The return value is the index of the failing call, the second one.
    EXPECT_EQ(1u, client->batch(calls, 5000));
    EXPECT_TRUE(client->fault);
    EXPECT_EQ(19, client->faultCode);  // SQLITE_CONSTRAINT
    // Calls up to and including the failing one are marked answered. The one after it is not read.
    EXPECT_TRUE(calls[0].answered);
    EXPECT_TRUE(calls[1].answered);
    EXPECT_EQ(19, calls[1].code);
    EXPECT_FALSE(calls[2].answered);

    // More calls than one request carries: three requests, order kept.
    calls.clear();
    // BATCH_MAX_CALLS times 2 plus 5 needs two full requests and one of 5 calls, three in all.
    const size_t n = 2 * XmlrpcClient::BATCH_MAX_CALLS + 5;
    for (size_t i = 0; i < n; ++i)
        calls.push_back(call(Call::Exec, "ConfDB", "t", "INSERT INTO t(name) VALUES('b" + std::to_string(i) + "')"));
    before = XmlrpcClient::llamadas;
    ASSERT_EQ(n, client->batch(calls, 5000));
    EXPECT_FALSE(client->fault);
    EXPECT_EQ(3u, XmlrpcClient::llamadas - before);
    bool enOrden = true;
    // Each row id must be exactly one more than the previous, which shows order is kept across
    // request boundaries.
    for (size_t i = 1; i < n; ++i)
        enOrden = enOrden && calls[i].value == calls[i - 1].value + 1;
    EXPECT_TRUE(enOrden);
    vornaldb::ResultSet rs;
    // The highest id holds the last insert, "b" followed by n-1.
    client->getTable("SELECT name FROM t ORDER BY id DESC LIMIT 1", rs, 5000);
    EXPECT_STREQ(("b" + std::to_string(n - 1)).c_str(), rs.cell(1, 0));
}

// Answers of every form the agent gives, and one it does not: the values
// and the fault reach the calls as the library reads them.
TEST_F(ClientTest, ABatchTakesEveryFormOfAnswer)
{
    using Call = XmlrpcClient::BatchCall;
    // Exec calls use table "t". The other kinds send an empty table.
    auto call = [](Call::Kind kind, const std::string& query) {
        Call c;
        c.kind = kind;
        c.db = "ConfDB";
        c.table = kind == Call::Exec ? "t" : "";
        c.query = query;
        return c;
    };
    // A fault struct mid-batch: what follows is not read, its text is logged.
    peer->script({{"ExecQuery", {{"when", json::array({str("ConfDB"), str("t"), str("BAD <&> \xC3\xB1")})},
                                  {"fault", json::array({-8, "no <such> & \"table\""})}}}});
    // The faulting call is at index 3, so batch is expected to return 3.
    std::vector<Call> calls = {call(Call::Exec, "UPDATE t SET n = 3 WHERE id = 3"), call(Call::Changes, ""),
                               call(Call::Table, "SELECT id, n, name FROM t WHERE id >= 1 ORDER BY id"),
                               call(Call::Exec, "BAD <&> \xC3\xB1"), call(Call::Changes, "")};
    {
        // Scoped so that log capture ends before the later assertions.
        LogLines log;
        EXPECT_EQ(3u, client->batch(calls, 5000));
        // The code is logged in hex as its 32-bit pattern: -8 is 0xfffffff8.
        EXPECT_TRUE(log.contains("DBtable : t, query : BAD <&> \xC3\xB1, error : no <such> & \"table\" (0xfffffff8)"));
    }
    EXPECT_TRUE(client->fault);
    EXPECT_EQ(-8, client->faultCode);
    // The UPDATE on id 3 changed one row.
    EXPECT_EQ(1, calls[1].value);
    ASSERT_NE(nullptr, calls[2].rows);
    // 4 rows: the header plus ids 1 to 3. Cell (1,1) is id 1's NULL n. Row 3 is id 3, with the
    // number 3 and the quoted UTF-8 name.
    ASSERT_EQ(4, calls[2].rows->nRows);
    EXPECT_EQ(nullptr, calls[2].rows->cell(1, 1));
    EXPECT_STREQ("3", calls[2].rows->cell(3, 0));
    EXPECT_STREQ("O'Brien \xC3\xB1", calls[2].rows->cell(3, 2));
    EXPECT_TRUE(calls[3].answered);
    EXPECT_EQ(-8, calls[3].code);
    EXPECT_FALSE(calls[4].answered);
    // The texts reached the agent as they were, markup and all (the agent
    // runs the call after the fault too).
    const std::vector<json> received = peer->received();
    ASSERT_LE(2u, received.size());
    EXPECT_EQ(json::array({str("ConfDB"), str("t"), str("BAD <&> \xC3\xB1")}), received[received.size() - 2]["params"]);

    // A reply of a form the agent does not write (a third value, a bare
    // string code): the library reads it.
    const std::string raw =
        "<?xml version=\"1.0\"?><methodResponse><params><param><value><array><data>"
        "<value><array><data><value><array><data><value><i4>0</i4></value><value><i4>12</i4></value>"
        "<value><string>more</string></value></data></array></value></data></array></value>"
        "<value><array><data><value><array><data><value><int>0</int></value><value><array><data>"
        "<value><array><data><value><base64>YQ==</base64></value><value><nil/></value></data></array></value>"
        "<value><array><data><value><base64></base64></value><value><base64>Yg==</base64></value></data></array></value>"
        "</data></array></value></data></array></value></data></array></value>"
        "</data></array></value></param></params></methodResponse>";
    peer->script({{"ExecQuery", {{"raw", raw}}}});
    calls = {call(Call::Exec, "UPDATE t SET n = 1"), call(Call::Table, "SELECT 1")};
    // The whole batch is expected to succeed, with both calls answered.
    ASSERT_EQ(calls.size(), client->batch(calls, 5000));
    EXPECT_FALSE(client->fault);
    EXPECT_EQ(12, calls[0].value);
    ASSERT_NE(nullptr, calls[1].rows);
    ASSERT_EQ(2, calls[1].rows->nRows);
    EXPECT_STREQ("a", calls[1].rows->cell(0, 0));
    EXPECT_EQ(nullptr, calls[1].rows->cell(0, 1));
    EXPECT_STREQ("", calls[1].rows->cell(1, 0));
    EXPECT_STREQ("b", calls[1].rows->cell(1, 1));
}

// ---------------------------------------------------------------- time-outs and faults

TEST_F(ClientTest, ADelayPastTheTimeOutEndsTheCallAtTheTimeOut)
{
    // The peer holds GetTable for 3 s while the client allows 300 ms.
    peer->script({{"GetTable", {{"delay_ms", 3000}}}});
    vornaldb::ResultSet rs;
    auto t0 = std::chrono::steady_clock::now();
    client->getTable("SELECT id FROM t", rs, 300);
    double took = secondsSince(t0);
    EXPECT_TRUE(client->fault);
    EXPECT_EQ(XmlrpcClient::FAULT_TIMEOUT, client->faultCode);
    // The lower bound leaves slack for timer granularity. The upper bound of 2 s is well under the
    // 3 s delay, so the call must have ended by its time-out and not by the reply.
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 2.0);

    // The timer is disarmed on the way out.
    struct itimerval left;
    // The client's time-out uses the process real-time interval timer (see ClientTimer). A zero
    // it_value means it is disarmed.
    getitimer(ITIMER_REAL, &left);
    EXPECT_EQ(0, left.it_value.tv_sec);
    EXPECT_EQ(0, left.it_value.tv_usec);

    // The interrupted transfer's connection is rebuilt before the next call,
    // which reaches the peer.
    peer->script(json::object());
    vornaldb::ResultSet ok;
    // 4 rows: the header plus ids 1 to 3.
    client->getTable("SELECT id FROM t", ok, 5000);
    EXPECT_FALSE(client->fault);
    EXPECT_EQ(4, ok.nRows);
}

TEST_F(ClientTest, SigintDuringACallEndsItAsATimeOut)
{
    // The delay keeps UpdateNTP in flight when the signal arrives.
    peer->script({{"UpdateNTP", {{"delay_ms", 3000}}}});
    // pthread_kill sends the signal to the test thread itself, the one blocked in the call, rather
    // than to whichever thread the process would pick.
    pthread_t self = pthread_self();
    std::thread sender([self] {
        // The pause lets the request go out before the signal arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pthread_kill(self, SIGINT);
    });
    auto t0 = std::chrono::steady_clock::now();
    client->updateNTP(5000);
    double took = secondsSince(t0);
    // The sender is joined before any check, so the thread has finished whatever the outcome.
    sender.join();
    // The call had 5000 ms left, yet it must report FAULT_TIMEOUT and end in under 2 s.
    EXPECT_EQ(XmlrpcClient::FAULT_TIMEOUT, client->faultCode);
    EXPECT_LT(took, 2.0);
}

TEST(ClientTimer, ALongTimeOutIsNotWrapped)
{
    // set_timer takes milliseconds: 70000 is 70 s. Cut to 16 bits it would wrap to 70000 - 65536 =
    // 4464 ms, about 4 s, which fails the lower bound of 65.
    XmlrpcClient::set_timer(70000);
    struct itimerval left;
    getitimer(ITIMER_REAL, &left);
    // set_timer(0) disarms the timer. The second getitimer confirms it.
    XmlrpcClient::set_timer(0);
    EXPECT_GT(left.it_value.tv_sec, 65);
    EXPECT_LE(left.it_value.tv_sec, 70);
    getitimer(ITIMER_REAL, &left);
    EXPECT_EQ(0, left.it_value.tv_sec);
}

TEST(ClientLifecycle, CallsOnAClientWithoutConnectionAreRefused)
{
    // Port 1 and no call to init leave this client without a connection.
    XmlrpcClient never("127.0.0.1", 1, "eth0", "test", "1");
    // Preset to 42 so the test can show a refused call leaves the out-parameter untouched.
    int code = 42;
    never.DlFicheroEsclavo("/tmp/x", code, 1000);
    EXPECT_TRUE(never.fault);
    EXPECT_EQ(XmlrpcClient::FAULT_NOT_CONNECTED, never.faultCode);
    EXPECT_EQ(42, code);
    // Calls are still refused after cleanup.
    never.cleanup();
    never.updateNTP(1000);
    EXPECT_TRUE(never.fault);
}

TEST_F(ClientTest, ALibraryFaultStaysUntilResetConn)
{
    // The scripted -506 fault counts as a library fault, which the test requires to persist across
    // calls.
    peer->script({{"UpdateNTP", {{"fault", json::array({-506, "no such method"})}}}});
    client->updateNTP(5000);
    EXPECT_EQ(-506, client->faultCode);
    peer->script(json::object());
    // The count of records proves the second call was never sent.
    size_t before = peer->received().size();
    client->updateNTP(5000);
    EXPECT_EQ(-506, client->faultCode);
    EXPECT_EQ(before, peer->received().size());  // nothing was sent
    // resetConn clears the persisting fault, so the next call goes out and succeeds.
    client->resetConn();
    client->updateNTP(5000);
    EXPECT_FALSE(client->fault);

    // A connection refused is a library fault too.
    client->updateHostInterfaz("127.0.0.1", "eth1");
    // After moving to another interface, the port is set to 1 and the connection rebuilt, so the
    // next call meets a refused connection. The test requires a fault other than the time-out.
    client->port = 1;
    client->resetConn();
    client->updateNTP(2000);
    EXPECT_TRUE(client->fault);
    EXPECT_NE(XmlrpcClient::FAULT_TIMEOUT, client->faultCode);
}

// ---------------------------------------------------------------- parameters on the wire

TEST_F(ClientTest, CallsSendTheirParametersInOrderWithTheirTypes)
{
    // frecuencia is set but does not appear in the expected SintonizarCanalSat params. Those start
    // with frecuenciaIntermedia and symbolRate, and end with the 99 and the boolean flag.
    vornal::tcanal sat;
    sat.frecuencia = 11000000;
    sat.frecuenciaIntermedia = 1200;
    sat.symbolRate = 27500;
    sat.entrada = 3;
    sat.polaridad = 1;
    sat.banda = 0;
    sat.posicion = 2;
    // The expected terrestrial params are the frequency, bandwidth, the second argument (1), the
    // input, and the flag as a boolean.
    vornal::tcanal terr;
    terr.frecuencia = 474000;
    terr.bandwidth = 8;
    terr.entrada = 2;
    terr.symbolRate = 1;  // not sent
    int code = 0;
    uint64_t t = 0;
    std::vector<char> bytes;

    // Each case pairs a call with the method name and the exact typed params list it must send.
    struct Case {
        std::function<void()> call;
        const char* method;
        json params;
    };
    // Builds an XML-RPC boolean typed pair.
    auto b = [](bool v) { return json::array({"boolean", v}); };
    std::vector<Case> cases = {
        {[&] { client->sintonizarCanalSat(sat, 0, code, false, 99, 16000); }, "SintonizarCanalSat",
         json::array({i4(1200), i4(27500), i4(0), i4(3), i4(1), i4(0), i4(2), i4(99), b(false)})},
        {[&] { client->sintonizarCanalTerr(terr, 1, code, true, 16000); }, "SintonizarCanalTerr",
         json::array({i4(474000), i4(8), i4(1), i4(2), b(true)})},
        {[&] { client->initInputScan(4, 0x102, code, 3, 4000); }, "InitInputScan",
         json::array({i4(4), i4(0x102), i4(3)})},
        {[&] { client->DlFicheroEsclavo("/tmp/a b", code, 5000); }, "BorrarArchivo",
         json::array({str("/tmp/a b")})},
        {[&] { client->RdFicheroEsclavo("/tmp/f", 1, bytes, 5000); }, "RecibirArchivo",
         json::array({str("/tmp/f"), i4(1)})},
        {[&] { client->wrFicheroTablasSI(1, 7, std::vector<char>{'\0', '\xff', 'A'}, 5000); },
         "wrFicheroTablasSI", json::array({i4(1), i4(7), json::array({"base64", b64(std::string("\0\xff" "A", 3))})})},
        {[&] { client->configureSAPServer(0, 0, std::vector<char>{}, 4000); }, "configureSAP",
         json::array({i4(0), i4(0), json::array({"base64", ""})})},
        {[&] { client->rdFicheroTablasSI(5, 66, 1000, 8916, 9, bytes, 5000); }, "RdFicheroTablasSI",
         json::array({i4(5), i4(66), i4(1000), i4(8916), i4(9)})},
        {[&] { client->getHoraModulo(65535, t, code, 4000); }, "RdHora", json::array({i4(65535)})},
        {[&] { client->changeFPGASOC(0x80000001u, code, 4000); }, "Change_FPGA_SOC",
         json::array({i4(static_cast<int>(0x80000001u))})},
        {[&] { client->resetModuleToFactorySettings(4000); }, "ResetFactoryEsclavo", json::array()},
        {[&] { client->sampleadd(4000); }, "sample.add", json::array({i4(10), i4(5)})},
        {[&] { client->dbName = "TempDB"; int n = 0; client->xmlrpc_changes(n, 4000); },
         "Changes", json::array({str("TempDB")})},
    };
    // Requests come from the fixture's client, whose dbName is "ConfDB" until the last case sets
    // "TempDB".
    for (auto& c : cases) {
        SCOPED_TRACE(c.method);
        // resetConn before each call clears any persisting library fault from an earlier case, so
        // every call is sent.
        client->resetConn();
        c.call();
        // Only the latest request is compared, so each case must send exactly the request it names
        // last.
        json req = peer->lastReceived();
        EXPECT_EQ(c.method, req["method"].get<std::string>());
        EXPECT_EQ(c.params, req["params"]);
    }
}

// ---------------------------------------------------------------- replies

namespace {

// Out-parameters preset to values a call must not invent.
struct Outs {
    // Each preset is distinct, so a check can tell that a call left an out-parameter untouched.
    std::string s[6] = {"h0", "l0", "m0", "n0", "w0", "f0"};
    int i1 = -1111;
    int i2 = -2222;
    uint64_t u64 = 777;
    uint32_t u32 = 888;
    std::vector<char> bytes{'k'};
};

// INT_MIN is only a marker in the case table. The loop turns it into "any code at or below -500
// other than the time-out".
const int LIBRARY_FAULT = INT_MIN;  // any XML-RPC library code other than the time-out

// Wraps typed values into the {"reply": [...]} action that scripts the peer's answer.
json reply(std::initializer_list<json> values) { return {{"reply", json(values)}}; }

}  // namespace

TEST_F(ClientTest, RepliesReachTheOutParametersAndTheFault)
{
    // The sample file holds 4 bytes with an embedded NUL. The "read a file" case expects all four
    // back.
    std::string sample = root.path() + "/sample.txt";
    root.write("/sample.txt", std::string("ab\0c", 4));
    // The 70000-byte case must succeed and log "longitud 70000". The 900000-byte case must fail as
    // a library fault.
    std::string big(70000, '\x47');
    std::string huge(900000, 'x');
    // Web status documents above every other reply's limit, and above their own.
    const std::string webLarge = "{\"x\": \"" + std::string(3u << 20, 'w') + "\"}";
    // WEB_JSON_SIZE_LIMIT characters of content, before any XML overhead, must give
    // XMLRPC_LIMIT_EXCEEDED_ERROR.
    const std::string webTooLarge(XmlrpcClient::WEB_JSON_SIZE_LIMIT, 'w');

    using Call = std::function<void(XmlrpcClient&, Outs&)>;
    using Check = std::function<void(const Outs&)>;
    // A case scripts one method, makes one call, and then checks the fault and, optionally, the
    // out-parameters.
    struct Case {
        const char* name;
        const char* method;
        json action;  // null: the peer answers as a module would
        Call call;
        int fault;    // 0: none; LIBRARY_FAULT; else the exact code
        Check check;
    };
    // Out-parameter order is s[0], s[1], s[2], i1, then s[3], s[4], s[5], as the "identity full"
    // case shows.
    auto ident = [](XmlrpcClient& c, Outs& o) {
        c.actualizaIdentificacion(o.s[0], o.s[1], o.s[2], o.i1, o.s[3], o.s[4], o.s[5], 4000);
    };
    auto unchangedStrings = [](const Outs& o) {
        EXPECT_EQ("h0", o.s[0]);
        EXPECT_EQ("f0", o.s[5]);
    };
    auto changes = [](XmlrpcClient& c, Outs& o) { c.xmlrpc_changes(o.i1, 4000); };
    auto soc = [](XmlrpcClient& c, Outs& o) { c.getFPGASOC(o.u32, o.i1, 4000); };
    auto hora = [](XmlrpcClient& c, Outs& o) { c.getHoraModulo(1, o.u64, o.i1, 4000); };
    auto web = [](XmlrpcClient& c, Outs& o) { c.generarJSONWeb(1, o.s[0], 6000); };
    // Megabytes through the Python peer: time enough on a loaded machine.
    auto webLargo = [](XmlrpcClient& c, Outs& o) { c.generarJSONWeb(1, o.s[0], 60000); };
    auto scan = [](XmlrpcClient& c, Outs& o) { c.getScanReport(1, 2, o.s[0], o.i1, 4000); };
    auto tables = [](XmlrpcClient& c, Outs& o) { c.rdFicheroTablasSI(1, 64, 1, 0, 0, o.bytes, 5000); };
    // Returns a call tuning with the given intermediate frequency and mant argument. The in-range
    // and out-of-range cases differ only in these two values.
    auto sat = [](int fi, int mant) {
        return [fi, mant](XmlrpcClient& c, Outs& o) {
            vornal::tcanal ch;
            ch.frecuenciaIntermedia = fi;
            ch.symbolRate = 27500;
            ch.entrada = 1;
            c.sintonizarCanalSat(ch, mant, o.i1, false, 99, 16000);
        };
    };

    // The expected behaviour is a full reply fills every out-parameter. A lone nonzero code
    // becomes the fault and leaves outputs as preset. Too few values or a malformed reply is a
    // library fault.
    std::vector<Case> cases = {
        {"identity -90 alone", "ActualizaIdentificacion", reply({i4(-90)}), ident, -90,
         [&](const Outs& o) { unchangedStrings(o); EXPECT_EQ(-1111, o.i1); }},
        {"identity full", "ActualizaIdentificacion",
         reply({i4(0), str("slot3"), str("Rack"), str("00:1A:2B:3C:4D:5E"), i4(4), str("SN9"),
                str("hw2"), str("fw3")}),
         ident, 0,
         [](const Outs& o) {
             EXPECT_EQ("slot3", o.s[0]); EXPECT_EQ("Rack", o.s[1]);
             EXPECT_EQ("00:1A:2B:3C:4D:5E", o.s[2]); EXPECT_EQ(4, o.i1);
             EXPECT_EQ("SN9", o.s[3]); EXPECT_EQ("hw2", o.s[4]); EXPECT_EQ("fw3", o.s[5]);
         }},
        {"identity from the module", "ActualizaIdentificacion", nullptr, ident, 0,
         [](const Outs& o) { EXPECT_EQ("Rack 2", o.s[1]); EXPECT_EQ(3, o.i1); }},
        {"identity too short", "ActualizaIdentificacion", reply({i4(0), str("x")}), ident,
         LIBRARY_FAULT, unchangedStrings},
        {"alarms 1 and empty", "GetAlarmasEstadoControlador", reply({i4(1), str("")}),
         [](XmlrpcClient& c, Outs& o) { c.getAlarmasEstadoControlador(o.s[0], o.i1, 6000); }, 1,
         [](const Outs& o) { EXPECT_EQ(1, o.i1); EXPECT_EQ("", o.s[0]); }},
        {"alarms code alone", "GetAlarmasEstadoControlador", reply({i4(2)}),
         [](XmlrpcClient& c, Outs& o) { c.getAlarmasEstadoControlador(o.s[0], o.i1, 6000); }, 2,
         [](const Outs& o) { EXPECT_EQ(2, o.i1); EXPECT_EQ("h0", o.s[0]); }},
        {"changes code alone", "Changes", reply({i4(3)}), changes, 3,
         [](const Outs& o) { EXPECT_EQ(-1111, o.i1); }},
        {"changes with an extra element", "Changes", reply({i4(0), i4(5), str("extra")}), changes,
         0, [](const Outs& o) { EXPECT_EQ(5, o.i1); }},
        {"changes of a real statement", "Changes", nullptr,
         [](XmlrpcClient& c, Outs& o) {
             // The UPDATE has no WHERE, so it touches all three rows of t and Changes must report
             // 3.
             int id = 0;
             c.execQuery("UPDATE t SET n = 1", id, "t", 5000);
             c.xmlrpc_changes(o.i1, 4000);
         },
         0, [](const Outs& o) { EXPECT_EQ(3, o.i1); }},
        {"changes of an unknown database", "Changes", nullptr,
         [](XmlrpcClient& c, Outs& o) { c.dbName = "Otra"; c.xmlrpc_changes(o.i1, 4000); },
         XmlrpcClient::FAULT_NOT_DONE, nullptr},
        {"soc 5,0", "get_FPGA_SOC", reply({i4(5), i4(0)}), soc, 0,
         [](const Outs& o) { EXPECT_EQ(5u, o.u32); EXPECT_EQ(0, o.i1); }},
        {"soc 5,3", "get_FPGA_SOC", reply({i4(5), i4(3)}), soc, 3,
         [](const Outs& o) { EXPECT_EQ(5u, o.u32); EXPECT_EQ(3, o.i1); }},
        {"soc alone", "get_FPGA_SOC", reply({i4(5)}), soc, LIBRARY_FAULT,
         [](const Outs& o) { EXPECT_EQ(888u, o.u32); }},
        {"factory reset 1", "ResetFactoryEsclavo", reply({i4(1)}),
         [](XmlrpcClient& c, Outs&) { c.resetModuleToFactorySettings(4000); }, 1, nullptr},
        {"factory reset 0", "ResetFactoryEsclavo", nullptr,
         [](XmlrpcClient& c, Outs&) { c.resetModuleToFactorySettings(4000); }, 0, nullptr},
        {"web refresh 7", "ActualizaRefrescoWeb", reply({i4(7)}),
         [](XmlrpcClient& c, Outs& o) { c.setRefrescoWeb(1, o.i1, 4000); }, 0,
         [](const Outs& o) { EXPECT_EQ(7, o.i1); }},
        {"web refresh on the module", "ActualizaRefrescoWeb", nullptr,
         [](XmlrpcClient& c, Outs& o) { c.setRefrescoWeb(1, o.i1, 4000); }, 0,
         [](const Outs& o) { EXPECT_EQ(0, o.i1); }},
        {"synchronised 1", "CheckSincronizado", reply({i4(1)}),
         [](XmlrpcClient& c, Outs& o) { c.checkSincronizado(2, o.i1, 4000); }, 0,
         [](const Outs& o) { EXPECT_EQ(1, o.i1); }},
        {"time -10001 alone", "RdHora", reply({i4(-10001)}), hora, -10001,
         [](const Outs& o) { EXPECT_EQ(777u, o.u64); EXPECT_EQ(-10001, o.i1); }},
        {"time 64-bit", "RdHora", reply({i4(0), json::array({"i8", 5000000000LL})}), hora, 0,
         [](const Outs& o) { EXPECT_EQ(5000000000ull, o.u64); EXPECT_EQ(0, o.i1); }},
        {"time with a code", "RdHora", reply({i4(4), json::array({"i8", 1})}), hora, 0,
         [](const Outs& o) { EXPECT_EQ(4, o.i1); }},
        {"web json 1 alone", "Generate_JSON_WEB", reply({i4(1)}), web, 1,
         [](const Outs& o) { EXPECT_EQ("h0", o.s[0]); }},
        {"web json", "Generate_JSON_WEB", nullptr, web, 0,
         [](const Outs& o) { EXPECT_EQ("{\"detail\": 1}", o.s[0]); }},
        {"web json above the general reply limit", "Generate_JSON_WEB", reply({i4(0), str(webLarge)}), webLargo, 0,
         [&](const Outs& o) { EXPECT_EQ(webLarge, o.s[0]); }},
        {"web json above its own limit", "Generate_JSON_WEB", reply({i4(0), str(webTooLarge)}), webLargo,
         XMLRPC_LIMIT_EXCEEDED_ERROR, [](const Outs& o) { EXPECT_EQ("h0", o.s[0]); }},
        {"other text above the general reply limit", "getScanReport", reply({i4(0), str(webLarge)}), scan,
         XMLRPC_LIMIT_EXCEEDED_ERROR, [](const Outs& o) { EXPECT_EQ("h0", o.s[0]); }},
        {"script 1", "EjecutarScript", reply({i4(1)}),
         [](XmlrpcClient& c, Outs&) { c.ejecutar_script("ls", 4000); }, 1, nullptr},
        {"ntp 0", "UpdateNTP", nullptr, [](XmlrpcClient& c, Outs&) { c.updateNTP(4000); }, 0,
         nullptr},
        {"change soc 2", "Change_FPGA_SOC", reply({i4(2)}),
         [](XmlrpcClient& c, Outs& o) { c.changeFPGASOC(3, o.i1, 4000); }, 2,
         [](const Outs& o) { EXPECT_EQ(2, o.i1); }},
        {"sample.add unserved", "sample.add", nullptr,
         [](XmlrpcClient& c, Outs&) { c.sampleadd(4000); }, -506, nullptr},
        {"sample.add 15", "sample.add", reply({i4(15)}),
         [](XmlrpcClient& c, Outs&) { c.sampleadd(4000); }, 0, nullptr},
        {"sat -3", "SintonizarCanalSat", reply({i4(-3)}), sat(1200, 0), -3,
         [](const Outs& o) { EXPECT_EQ(-3, o.i1); }},
        {"sat maintenance in range", "SintonizarCanalSat", nullptr, sat(1200, 1), 0,
         [](const Outs& o) { EXPECT_EQ(0, o.i1); }},
        {"sat maintenance out of range", "SintonizarCanalSat", nullptr, sat(900, 1),
         XmlrpcClient::FAULT_NOT_DONE, nullptr},
        {"sat leaving maintenance", "SintonizarCanalSat", nullptr, sat(0, 0), 0, nullptr},
        {"terr maintenance out of range", "SintonizarCanalTerr", nullptr,
         [](XmlrpcClient& c, Outs& o) {
             // With mant 1, frequency 900000 is expected to give FAULT_NOT_DONE.
             vornal::tcanal ch;
             ch.frecuencia = 900000;
             c.sintonizarCanalTerr(ch, 1, o.i1, false, 16000);
         },
         XmlrpcClient::FAULT_NOT_DONE, nullptr},
        {"scan tag 37", "InitInputScan", reply({i4(37)}),
         [](XmlrpcClient& c, Outs& o) { c.initInputScan(1, 1, o.i1, 0, 4000); }, 0,
         [](const Outs& o) { EXPECT_EQ(37, o.i1); }},
        {"scan pending", "InitInputScan", reply({i4(-1)}),
         [](XmlrpcClient& c, Outs& o) { c.initInputScan(1, 1, o.i1, 0, 4000); }, -1,
         [](const Outs& o) { EXPECT_EQ(-1, o.i1); }},
        {"scan status 0", "StatusInputScan", nullptr,
         [](XmlrpcClient& c, Outs& o) { c.statusInputScan(1, 3, o.i1, 4000); }, 0,
         [](const Outs& o) { EXPECT_EQ(0, o.i1); }},
        {"scan report", "getScanReport", reply({i4(0), str("{\"idScan\": 2}")}), scan, 0,
         [](const Outs& o) { EXPECT_EQ("{\"idScan\": 2}", o.s[0]); EXPECT_EQ(0, o.i1); }},
        {"scan report -1001 alone", "getScanReport", reply({i4(-1001)}), scan, -1001,
         [](const Outs& o) { EXPECT_EQ("h0", o.s[0]); EXPECT_EQ(-1001, o.i1); }},
        {"cancel -1001", "CancelInputScan", reply({i4(-1001)}),
         [](XmlrpcClient& c, Outs&) { c.cancelInputScan(1, 0); }, -1001, nullptr},
        {"tables -8050", "RdFicheroTablasSI", nullptr,
         [](XmlrpcClient& c, Outs& o) { c.rdFicheroTablasSI(1, 2, 0, 0, 0, o.bytes, 5000); },
         -8050, [](const Outs& o) { EXPECT_TRUE(o.bytes.empty()); }},
        {"tables 70000 bytes", "RdFicheroTablasSI",
         reply({i4(0), json::array({"base64", b64(big)})}), tables, 0,
         [&](const Outs& o) { EXPECT_EQ(std::vector<char>(big.begin(), big.end()), o.bytes); }},
        {"tables past the size limit", "RdFicheroTablasSI",
         reply({i4(0), json::array({"base64", b64(huge)})}), tables, LIBRARY_FAULT,
         [](const Outs& o) { EXPECT_TRUE(o.bytes.empty()); }},
        {"summary -9050", "RdFicheroResumen", nullptr,
         [](XmlrpcClient& c, Outs& o) { c.rdFicheroResumen(1, 3, o.bytes, 5000); }, -9050,
         [](const Outs& o) { EXPECT_EQ(std::vector<char>{'k'}, o.bytes); }},
        {"write table type 3", "wrFicheroTablasSI", nullptr,
         [](XmlrpcClient& c, Outs&) { c.wrFicheroTablasSI(3, 0, {'x'}, 5000); }, -2001, nullptr},
        {"delete a missing file", "BorrarArchivo", nullptr,
         [&](XmlrpcClient& c, Outs& o) { c.DlFicheroEsclavo(root.path() + "/none", o.i1, 5000); },
         1, [](const Outs& o) { EXPECT_EQ(1, o.i1); }},
        {"read a file", "RecibirArchivo", nullptr,
         [&](XmlrpcClient& c, Outs& o) { c.RdFicheroEsclavo(sample, 0, o.bytes, 5000); }, 0,
         [](const Outs& o) { EXPECT_EQ((std::vector<char>{'a', 'b', '\0', 'c'}), o.bytes); }},
        {"read a missing file", "RecibirArchivo", nullptr,
         [&](XmlrpcClient& c, Outs& o) { c.RdFicheroEsclavo(sample + ".no", 0, o.bytes, 5000); },
         1, [](const Outs& o) { EXPECT_TRUE(o.bytes.empty()); }},
        {"empty reply", "UpdateNTP", reply({}), [](XmlrpcClient& c, Outs&) { c.updateNTP(4000); },
         LIBRARY_FAULT, nullptr},
        {"reply that is no array", "UpdateNTP",
         {{"raw", "<?xml version=\"1.0\"?><methodResponse><params><param><value><i4>0</i4>"
                  "</value></param></params></methodResponse>"}},
         [](XmlrpcClient& c, Outs&) { c.updateNTP(4000); }, LIBRARY_FAULT, nullptr},
        {"garbage reply", "UpdateNTP", {{"raw", "<methodResponse><params>"}},
         [](XmlrpcClient& c, Outs&) { c.updateNTP(4000); }, LIBRARY_FAULT, nullptr},
    };

    // Logs are captured across all cases and checked at the end. "longitud 70000" comes from the
    // 70000-byte tables case, and "Resultado 15" from the sample.add 15 case.
    LogLines logs;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null action sends an empty script, so the peer answers as a module would. Otherwise
        // only this case's method is scripted.
        peer->script(c.action.is_null() ? json::object() : json{{c.method, c.action}});
        client->resetConn();
        // dbName is restored because the "unknown database" and Changes cases change it.
        client->dbName = "ConfDB";
        // Fresh Outs for each case, so presets are never carried over from an earlier call.
        Outs o;
        c.call(*client, o);
        if (c.fault == 0) {
            EXPECT_FALSE(client->fault) << client->faultCode;
            EXPECT_EQ(0, client->faultCode);
        } else if (c.fault == LIBRARY_FAULT) {
            EXPECT_TRUE(client->fault);
            // Library faults are accepted at any code up to -500, except the time-out code.
            EXPECT_LE(client->faultCode, -500);
            EXPECT_NE(XmlrpcClient::FAULT_TIMEOUT, client->faultCode);
        } else {
            EXPECT_TRUE(client->fault);
            EXPECT_EQ(c.fault, client->faultCode);
        }
        if (c.check)
            c.check(o);
        // The peer's latest request must name this case's method.
        EXPECT_EQ(c.method, peer->lastReceived()["method"].get<std::string>());
    }
    EXPECT_TRUE(logs.contains("longitud 70000"));
    EXPECT_TRUE(logs.contains("Resultado 15"));
}
