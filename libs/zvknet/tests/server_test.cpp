// XmlrpcServer on the fixed slave port, called by Python's xmlrpc.client, by
// raw sockets and by XmlrpcClient.  Runs in its own network namespace.
#include <zvknet/XmlrpcClient.h>
#include <zvknet/XmlrpcResponse.h>
#include <zvknet/XmlrpcServer.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <platform/log.h>
#include <testsupport/peerflood.h>
#include <testsupport/testsupport.h>
#include <zvkdb/ResultSet.h>

using vornal::XmlrpcServer;

namespace {

const unsigned PORT = 8087;

xmlrpc_value* sampleAdd(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    xmlrpc_int32 a = 0, b = 0;
    xmlrpc_decompose_value(env, params, "(ii)", &a, &b);
    if (env->fault_occurred)
        return nullptr;
    return xmlrpc_build_value(env, "i", a + b);
}

// (0, rows) with a names row and one data row holding '' and NULL.
xmlrpc_value* getTable(xmlrpc_env* env, xmlrpc_value*, void* userData)
{
    ++*static_cast<int*>(userData);
    return xmlrpc_build_value(env, "(i((66)(6n)))", 0, "a", (size_t)1, "b", (size_t)1, "",
                              (size_t)0);
}

xmlrpc_value* getTable2(xmlrpc_env* env, xmlrpc_value* p, void* userData, void*)
{
    return getTable(env, p, userData);
}

xmlrpc_value* bigReply(xmlrpc_env* env, xmlrpc_value*, void*, void*)
{
    std::string text(4 * 1024 * 1024, 'x');
    return xmlrpc_build_value(env, "(s)", text.c_str());
}

// Raw "echo": the response written by hand (its single parameter, an
// integer, in a table of one cell); a negative number is answered with a
// fault.
void rawEcho(xmlrpc_env* env, xmlrpc_value* params, void* userData, std::string& response)
{
    ++*static_cast<int*>(userData);
    xmlrpc_int32 n = 0;
    xmlrpc_decompose_value(env, params, "(i)", &n);
    if (env->fault_occurred)
        return;
    if (n < 0) {
        xmlrpc_env_set_fault(env, 77, "negative");
        return;
    }
    const std::string text = "raw " + std::to_string(n);
    const char* cells[] = {text.c_str()};
    vornal::writeTableResponse(0, cells, 1, 1, response);
}

// The same "echo" as the library's method: (0, (("tree n"))).
xmlrpc_value* treeEcho(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    xmlrpc_int32 n = 0;
    xmlrpc_decompose_value(env, params, "(i)", &n);
    if (env->fault_occurred)
        return nullptr;
    const std::string text = "tree " + std::to_string(n);
    return xmlrpc_build_value(env, "(i((6)))", 0, text.c_str(), text.size());
}

// What the library writes for (code, rows) built as a tree of values.
std::string librarysTableResponse(int code, const std::vector<std::vector<const char*>>& rows)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* table = xmlrpc_array_new(&env);
    for (const auto& row : rows) {
        xmlrpc_value* r = xmlrpc_array_new(&env);
        for (const char* cell : row) {
            xmlrpc_value* v = cell != nullptr
                                  ? xmlrpc_base64_new(&env, std::strlen(cell),
                                                      reinterpret_cast<const unsigned char*>(cell))
                                  : xmlrpc_nil_new(&env);
            xmlrpc_array_append_item(&env, r, v);
            xmlrpc_DECREF(v);
        }
        xmlrpc_array_append_item(&env, table, r);
        xmlrpc_DECREF(r);
    }
    xmlrpc_value* answer = xmlrpc_build_value(&env, "(iA)", code, table);
    xmlrpc_mem_block* out = XMLRPC_MEMBLOCK_NEW(char, &env, 0);
    xmlrpc_serialize_response2(&env, out, answer, xmlrpc_dialect_i8);
    std::string text(XMLRPC_MEMBLOCK_CONTENTS(char, out), XMLRPC_MEMBLOCK_SIZE(char, out));
    XMLRPC_MEMBLOCK_FREE(char, out);
    xmlrpc_DECREF(answer);
    xmlrpc_DECREF(table);
    EXPECT_FALSE(env.fault_occurred) << env.fault_string;
    xmlrpc_env_clean(&env);
    return text;
}

int connectTo(unsigned port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class ServerTest : public ::testing::Test {
protected:
    // A connection kept alive waits for its next request as long as these
    // tests wait for anything (the flood tests wait for a flood to get under
    // way between two calls on one, which a loaded machine may stretch past
    // the 15 s of a real server), while a flood that took its place would
    // end it at once.  KeepAliveTest sets bounds of its own.
    ServerTest() { server.limits.idle = std::chrono::milliseconds(vornal::test::PATIENT_WAIT_MS); }

    void SetUp() override
    {
        server.AddFunction("sample.add", &sampleAdd, nullptr);
        server.AddFunction("GetTable", &getTable2, &tableCalls);
        server.AddFunction("big", &bigReply, nullptr);
        server.AddFunction("echo", &treeEcho, nullptr);
        server.AddRawFunction("echo", &rawEcho, &rawCalls);
        ASSERT_TRUE(server.Start("test", PORT));
        loop = std::thread([this] {
            while (!stop)
                server.Run();
        });
    }
    void TearDown() override
    {
        stop = true;
        int fd = connectTo(PORT);  // wakes the waiting Run
        if (fd >= 0)
            close(fd);
        if (loop.joinable())
            loop.join();
    }

    // Runs Python code with xmlrpc.client as x and proxy s on the server.
    int python(const std::string& code, std::string* out)
    {
        std::string prog = "import xmlrpc.client as x, socket, time\n"
                           "s = x.ServerProxy('http://127.0.0.1:8087/RPC2')\n" + code;
        return vornal::test::runCommand(
            vornal::test::python() + " -c " + vornal::test::shellQuote(prog), out);
    }

    XmlrpcServer server;
    std::thread loop;
    std::atomic<bool> stop{false};
    int tableCalls = 0;
    int rawCalls = 0;
};

}  // namespace

TEST_F(ServerTest, PythonClientGetsTheValueAndAFaultForAnUnknownMethod)
{
    std::string out;
    ASSERT_EQ(0, python("print(s.sample.add(10, 5))\n"
                        "try:\n  s.nothing(1)\nexcept x.Fault as f:\n  print('fault', f.faultCode)\n"
                        "try:\n  x.ServerProxy('http://127.0.0.1:8087/other').sample.add(1, 2)\n"
                        "except x.ProtocolError as e:\n  print('http', e.errcode)\n",
                        &out));
    EXPECT_EQ("15\nfault -506\nhttp 404\n", out);
}

TEST_F(ServerTest, ClientOfThisLibraryReadsTheServersTable)
{
    vornal::XmlrpcClient client("127.0.0.1", PORT, "lo", "test", "1");
    ASSERT_EQ(0, client.init());
    client.dbName = "ConfDB";
    vornaldb::ResultSet rs;
    client.getTable("SELECT a, b FROM t", rs, 5000);
    ASSERT_FALSE(client.fault) << client.faultCode;
    EXPECT_EQ(1, tableCalls);
    ASSERT_EQ(2, rs.nRows);
    ASSERT_EQ(2, rs.nCols);
    EXPECT_STREQ("a", rs.cell(0, 0));
    EXPECT_STREQ("", rs.cell(1, 0));
    EXPECT_EQ(nullptr, rs.cell(1, 1));
}

TEST_F(ServerTest, ASilentClientHoldsTheServerNoLongerThanTheReadTimeOut)
{
    int silent = connectTo(PORT);
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The call is timed by the client itself: the start of Python takes
    // seconds on a loaded machine.  Bound loosely for the same reason.
    std::string out;
    EXPECT_EQ(0, python("t0 = time.monotonic()\n"
                        "print(s.sample.add(1, 2))\n"
                        "print(time.monotonic() - t0)\n",
                        &out));
    close(silent);
    double took = 0;
    char answer[16] = "";
    ASSERT_EQ(2, std::sscanf(out.c_str(), "%15s %lf", answer, &took)) << out;
    EXPECT_STREQ("3", answer);
    EXPECT_LT(took, XmlrpcServer::CONNECTION_TIMEOUT_S + 5.0);
}

TEST_F(ServerTest, AClientThatLeavesBeforeTheReplyDoesNotEndTheProcess)
{
    std::string out;
    ASSERT_EQ(0, python("body = x.dumps((), 'big').encode()\n"
                        "for i in range(3):\n"
                        "  c = socket.create_connection(('127.0.0.1', 8087))\n"
                        "  c.sendall(b'POST /RPC2 HTTP/1.0\\r\\nContent-Type: text/xml\\r\\n'\n"
                        "            b'Content-Length: %d\\r\\n\\r\\n' % len(body) + body)\n"
                        "  c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\\1\\0\\0\\0\\0\\0\\0\\0')\n"
                        "  c.close()\n"
                        "  time.sleep(0.2)\n"
                        "print(s.sample.add(2, 2))\n",
                        &out));
    EXPECT_EQ("4\n", out);
}

// Log lines go to *lines until the capture is set to nothing; the flood
// tests read them once it is.
static void captureLog(std::vector<std::string>* lines)
{
    static std::mutex linesLock;
    vornal::setLogCapture([lines](int, const std::string& line) {
        std::lock_guard<std::mutex> lock(linesLock);
        lines->push_back(line);
    });
}

// One address cannot take the places every other peer needs: while 150
// connections from 127.0.0.2 trickle a request a byte per 0.3 s, each coming
// back as soon as the server drops it, this library's client on another
// address has every call answered within its 1 s time-out.  The flood's lost
// connections are logged once a minute.
TEST_F(ServerTest, OnePeerAddressCannotTakeTheOthersPlaces)
{
    std::vector<std::string> lines;
    captureLog(&lines);
    const auto start = std::chrono::steady_clock::now();
    vornal::XmlrpcClient client("127.0.0.1", PORT, "lo", "test", "1");
    ASSERT_EQ(0, client.init());
    client.dbName = "ConfDB";
    vornal::test::PeerFlood::Options hostile;
    hostile.port = PORT;
    hostile.connections = 150;
    hostile.head = "POST /RPC2 HTTP/1.1\r\nHost: a\r\nContent-Type: text/xml\r\n";
    hostile.trickleMs = 300;
    hostile.returning = true;
    vornal::test::PeerFlood flood(hostile);
    ASSERT_TRUE(vornal::test::waitFor([&] { return flood.connects() >= 150u; }));
    const int calls = 50;
    int answered = 0;
    for (int i = 0; i < calls; ++i) {
        vornaldb::ResultSet rows;
        client.getTable("SELECT a, b FROM t", rows, 1000);
        if (!client.fault && rows.nRows == 2)
            ++answered;
        else
            ADD_FAILURE() << "call " << i << ": fault " << client.faultCode;
        if (client.fault)
            client.resetConn();
    }
    EXPECT_EQ(calls, answered);
    EXPECT_GT(flood.closedByServer(), 0u);
    flood.stop();
    EXPECT_EQ(calls, tableCalls);
    vornal::setLogCapture(nullptr);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
    size_t logged = 0;
    for (const std::string& line : lines)
        logged += line.find("127.0.0.2 holds 8 connections (at most 8); its oldest dropped") != std::string::npos;
    EXPECT_GE(logged, 1u);
    EXPECT_LE(logged, static_cast<size_t>(minutes.count()) + 1);
}

namespace {

// Python's http.client holding one kept-alive connection to the server: each
// call(a) makes sample.add(a, 1) on it and gives back the line "sum
// Connection-header local-port", or "error" and the exception's name.  The
// process ends with its input.
class KeptAliveClient {
public:
    KeptAliveClient()
    {
        const std::string code = "import http.client, sys, xmlrpc.client as x\n"
                                 "c = http.client.HTTPConnection('127.0.0.1', 8087, timeout=5)\n"
                                 "for line in sys.stdin:\n"
                                 "  try:\n"
                                 "    c.request('POST', '/RPC2', x.dumps((int(line), 1), 'sample.add').encode(),\n"
                                 "              {'Content-Type': 'text/xml'})\n"
                                 "    r = c.getresponse()\n"
                                 "    v = x.loads(r.read())[0][0]\n"
                                 "    print(v, r.getheader('Connection'), c.sock.getsockname()[1], flush=True)\n"
                                 "  except Exception as e:\n"
                                 "    print('error', type(e).__name__, flush=True)\n";
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const std::string py = vornal::test::python();
            execl(py.c_str(), py.c_str(), "-c", code.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~KeptAliveClient()
    {
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    std::string call(int a)
    {
        const std::string line = std::to_string(a) + "\n";
        if (to_ < 0 || write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "no peer";
        std::string got;
        pollfd p{from_, POLLIN, 0};
        while (got.find('\n') == std::string::npos && poll(&p, 1, vornal::test::PATIENT_WAIT_MS) == 1) {
            char buffer[256];
            const ssize_t n = read(from_, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got.substr(0, got.find('\n'));
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

}  // namespace

// Hosts that spread a flood over 8 addresses, 8 connections each (within
// its share), each trickling a request a byte per 0.3 s and coming back as
// soon as dropped, cannot take the place of a host holding fewer: another
// host's kept-alive connection stays open through the flood and its calls
// are answered on it.  Each flooding address's lost connections are logged
// at most once a minute.
TEST_F(ServerTest, ManyPeerAddressesCannotTakeAKeptConnection)
{
    std::vector<std::string> lines;
    captureLog(&lines);
    const auto start = std::chrono::steady_clock::now();
    KeptAliveClient kept;
    const std::string first = kept.call(1);
    const size_t portAt = first.find("2 keep-alive ");
    ASSERT_EQ(0u, portAt) << first;
    const std::string port = first.substr(13);

    vornal::test::PeerFlood::Options hostile;
    hostile.port = PORT;
    hostile.sources = 8;
    hostile.connections = 64;
    hostile.head = "POST /RPC2 HTTP/1.1\r\nHost: a\r\nContent-Type: text/xml\r\n";
    hostile.trickleMs = 300;
    hostile.returning = true;
    vornal::test::PeerFlood flood(hostile);
    ASSERT_TRUE(vornal::test::waitFor([&] { return flood.connects() >= 64u && flood.closedByServer() > 0; }));
    EXPECT_EQ("3 keep-alive " + port, kept.call(2));
    // Until the flood has lost as many connections as it holds.
    ASSERT_TRUE(vornal::test::waitFor([&] { return flood.closedByServer() >= 64u; }));
    for (int a = 3; a < 8; ++a)
        EXPECT_EQ(std::to_string(a + 1) + " keep-alive " + port, kept.call(a));
    flood.stop();
    vornal::setLogCapture(nullptr);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
    size_t logged = 0;
    for (int a = 0; a < 8; ++a) {
        const std::string address = "127.0.0." + std::to_string(2 + a);
        size_t n = 0;
        for (const std::string& line : lines)
            n += line.find(": " + address + " holds ") != std::string::npos ||
                 line.find("; " + address + " holds ") != std::string::npos;
        EXPECT_LE(n, static_cast<size_t>(minutes.count()) + 1) << address;
        logged += n;
    }
    EXPECT_GE(logged, 1u);
}

// Connections kept alive and left idle give way to a host that calls: with
// every place taken by 32 addresses each holding a connection kept alive
// after one call, and a host keeping one, that host's calls on new
// connections with the controller's client and 3 s time-outs are answered.
TEST_F(ServerTest, IdleKeptAliveConnectionsGiveWayToAHostThatCalls)
{
    const std::string body = "<?xml version=\"1.0\"?><methodCall><methodName>sample.add</methodName><params>"
                             "<param><value><i4>1</i4></value></param><param><value><i4>2</i4></value></param>"
                             "</params></methodCall>";
    vornal::test::PeerFlood::Options idle;
    idle.port = PORT;
    idle.sources = static_cast<int>(XmlrpcServer::MAX_CONNECTIONS);
    idle.connections = idle.sources;
    idle.head = "POST /RPC2 HTTP/1.1\r\nHost: a\r\nContent-Type: text/xml\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
    vornal::test::PeerFlood flood(idle);
    ASSERT_TRUE(vornal::test::waitFor([&] {
        return flood.open() == idle.connections && flood.answered() == static_cast<unsigned long>(idle.connections);
    })) << flood.open() << " open, " << flood.answered() << " answered";
    KeptAliveClient kept;
    const std::string first = kept.call(1);
    ASSERT_EQ(0u, first.find("2 keep-alive ")) << first;

    vornal::XmlrpcClient client("127.0.0.1", PORT, "lo", "test", "1");
    ASSERT_EQ(0, client.init());
    client.dbName = "ConfDB";
    for (int i = 0; i < 5; ++i) {
        vornaldb::ResultSet rows;
        client.getTable("SELECT a, b FROM t", rows, 3000);
        EXPECT_FALSE(client.fault) << "call " << i << ": fault " << client.faultCode;
        EXPECT_EQ(2, rows.nRows) << "call " << i;
        client.resetConn();  // the next call on a new connection
    }
    flood.stop();
}

// A flood of connections each from an address of its own, each sending one
// byte and no more, leaves another host's kept-alive connection open: at
// 1,000 and 8,000 connections a second its calls are answered on it, and
// calls on new connections with this library's client and 1 s time-outs
// are answered too (16 of the 20 calls at least, the 10 on the kept-alive
// connection among them).
TEST_F(ServerTest, AFreshAddressFloodLeavesAKeptAliveConnection)
{
    struct Case {
        int perSecond;
        const char* source;  // the flood's first address
    } cases[] = {{1000, "127.1.0.1"}, {8000, "127.2.0.1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.perSecond) + " connections a second");
        KeptAliveClient kept;
        const std::string first = kept.call(1);
        ASSERT_EQ(0u, first.find("2 keep-alive ")) << first;
        const std::string port = first.substr(13);
        vornal::test::PeerFlood flood(vornal::test::PeerFlood::Options::freshAddresses(PORT, c.source, c.perSecond, "P"));
        // Under way: it has made four times the connections it holds (on a
        // loaded machine it closes most itself before the server takes them,
        // leaving the server few to close).
        ASSERT_TRUE(vornal::test::waitFor([&] { return flood.connects() >= 4u * 256u; }));
        vornal::XmlrpcClient client("127.0.0.1", PORT, "lo", "test", "1");
        ASSERT_EQ(0, client.init());
        client.dbName = "ConfDB";
        int answered = 0;
        for (int i = 0; i < 10; ++i) {
            vornaldb::ResultSet rows;
            client.getTable("SELECT a, b FROM t", rows, 1000);
            answered += !client.fault && rows.nRows == 2;
            client.resetConn();  // the next call on a new connection
            EXPECT_EQ(std::to_string(i + 3) + " keep-alive " + port, kept.call(i + 2)) << "call " << i;
        }
        EXPECT_GE(answered, 6);
        flood.stop();
    }
}

// A flood of connections each from an address of its own, each making one
// call that keeps its connection alive and then idle, or sending a byte of
// its next request every 200 ms, leaves another host's kept-alive
// connection: at 1,000 connections a second its calls are answered on it
// through the flood and after it, and 10 of 12 calls on new connections with
// this library's client and 1 s time-outs are answered.
TEST_F(ServerTest, AProvenFreshAddressFloodLeavesAKeptAliveConnection)
{
    const std::string body = "<?xml version=\"1.0\"?><methodCall><methodName>sample.add</methodName><params>"
                             "<param><value><i4>1</i4></value></param><param><value><i4>2</i4></value></param>"
                             "</params></methodCall>";
    const std::string call = "POST /RPC2 HTTP/1.1\r\nHost: a\r\nContent-Type: text/xml\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    struct Case {
        const char* what;
        int trickleMs;       // a byte of its next request this often (0: idle)
        const char* source;  // the flood's first address
    } cases[] = {{"then idle", 0, "127.3.0.1"}, {"then a byte of the next request every 200 ms", 200, "127.4.0.1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeptAliveClient kept;
        const std::string first = kept.call(1);
        ASSERT_EQ(0u, first.find("2 keep-alive ")) << first;
        const std::string port = first.substr(13);
        vornal::test::PeerFlood flood(
            vornal::test::PeerFlood::Options::provenFreshAddresses(PORT, c.source, 1000, call, c.trickleMs, call));
        // Under way: it has made four times the connections it holds, and 256
        // of its calls have been answered.
        ASSERT_TRUE(vornal::test::waitFor([&] { return flood.connects() >= 4u * 256u && flood.answered() >= 256u; }))
            << flood.connects() << " connections made, " << flood.answered() << " answered";
        vornal::XmlrpcClient client("127.0.0.1", PORT, "lo", "test", "1");
        ASSERT_EQ(0, client.init());
        client.dbName = "ConfDB";
        int answered = 0;
        for (int i = 0; i < 12; ++i) {
            vornaldb::ResultSet rows;
            client.getTable("SELECT a, b FROM t", rows, 1000);
            answered += !client.fault && rows.nRows == 2;
            client.resetConn();  // the next call on a new connection
            EXPECT_EQ(std::to_string(i + 3) + " keep-alive " + port, kept.call(i + 2)) << "call " << i;
        }
        EXPECT_GE(answered, 10);
        flood.stop();
        EXPECT_EQ("15 keep-alive " + port, kept.call(14));
    }
}

// A host's call whose bytes come in pieces, as when segments are sent
// again, is answered beside a flood of connections each from an address of
// its own sending one byte: a call of 60 KB sent on a new connection in 10
// pieces 100 ms apart, beside such a flood at 1,000 connections a second, is
// answered within 1 s of its last piece (4 of 5 at least).
TEST_F(ServerTest, ACallInPiecesIsAnsweredBesideAFlood)
{
    const std::string body = "<?xml version=\"1.0\"?><methodCall><methodName>GetTable</methodName><params>"
                             "<param><value><string>ConfDB</string></value></param><param><value><string>" +
                             std::string(60000, 's') + "</string></value></param></params></methodCall>";
    const std::string request = "POST /RPC2 HTTP/1.1\r\nHost: a\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    vornal::test::PeerFlood flood(vornal::test::PeerFlood::Options::freshAddresses(PORT, "127.5.0.1", 1000, "P"));
    ASSERT_TRUE(vornal::test::waitFor([&] { return flood.connects() >= 4u * 256u; }))
        << flood.connects() << " connections made";
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
        // Read until the server closes it, as the call asks.
        const std::string answer = vornal::test::callInPieces(PORT, request, 10, std::chrono::milliseconds(100),
                                                              std::chrono::milliseconds(1000),
                                                              [](const std::string&) { return false; });
        const bool ok = answer.rfind("HTTP/1.1 200 ", 0) == 0 && answer.find("</methodResponse>") != std::string::npos;
        answered += ok;
        if (!ok)
            std::cout << "call " << i << ": " << answer.size() << " bytes answered\n";
    }
    EXPECT_GE(answered, 4);
    flood.stop();
    EXPECT_GE(tableCalls, answered);
}

TEST(ServerLifecycle, ASecondServerOnTheSamePortDoesNotStart)
{
    XmlrpcServer first, second;
    ASSERT_TRUE(first.Start("a", PORT + 1));
    EXPECT_FALSE(second.Start("b", PORT + 1));
    EXPECT_FALSE(second.isStarted());
    EXPECT_EQ(-1, second.Run());
}

// A table reply written by hand is the library's own serialisation of the
// same value, byte for byte: cells of every length around the base64 line
// of 57 bytes, empty texts, NULLs, markup characters and UTF-8, no rows.
TEST(TableResponse, SameBytesAsTheLibrary)
{
    std::vector<std::string> texts = {"", "a", "ab", "abc", "<&>\"'", "a\r\nb\tc", "\xc3\xb1" "and\xc3\xba 1\xe2\x82\xac"};
    for (size_t n : {56, 57, 58, 113, 114, 115, 171, 300, 40000})
        texts.push_back(std::string(n, static_cast<char>('A' + n % 26)));
    std::string all;
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    texts.push_back(all);

    struct Caso {
        const char* nombre;
        int code;
        std::vector<std::vector<const char*>> rows;
    };
    std::vector<Caso> casos = {
        {"no rows", 0, {}},
        {"names only", 0, {{"id", "name"}}},
        {"fault code", 11, {}},
        {"nulls and empty texts", 0, {{"a", "b", "c"}, {nullptr, "", nullptr}, {"", nullptr, ""}}},
    };
    Caso todos{"every text", 0, {}};
    for (const std::string& t : texts)
        todos.rows.push_back({t.c_str(), nullptr, t.c_str()});
    casos.push_back(todos);

    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        const int nCols = c.rows.empty() ? 0 : static_cast<int>(c.rows.front().size());
        std::vector<const char*> cells;
        for (const auto& row : c.rows)
            cells.insert(cells.end(), row.begin(), row.end());
        std::string ours;
        vornal::writeTableResponse(c.code, cells.data(), static_cast<int>(c.rows.size()), nCols, ours);
        EXPECT_EQ(librarysTableResponse(c.code, c.rows), ours);
    }

    // Rows written and then dropped (a query failing midway) leave the
    // fault's code and no rows.
    std::string dropped;
    vornal::TableResponseWriter writer(dropped, 16);
    for (const std::string& t : texts) {
        const char* row[] = {t.c_str(), nullptr};
        writer.row(2, row);
    }
    writer.dropRows();
    writer.finish(-5);
    EXPECT_EQ(librarysTableResponse(-5, {}), dropped);
}

// A raw method answers a call naming it alone with its own document (a
// fault it sets as a fault response); inside system.multicall the
// library's method of the same name answers.
TEST_F(ServerTest, RawMethodAnswersAloneAndTheLibrarysInsideMulticall)
{
    std::string out;
    ASSERT_EQ(0, python("b = x.ServerProxy('http://127.0.0.1:8087/RPC2', use_builtin_types=True)\n"
                        "print(b.echo(5))\n"
                        "try:\n  b.echo(-1)\nexcept x.Fault as f:\n  print('fault', f.faultCode, f.faultString)\n"
                        "m = x.MultiCall(b)\nm.echo(6)\nm.sample.add(1, 1)\nprint(list(m()))\n",
                        &out));
    EXPECT_EQ("[0, [[b'raw 5']]]\nfault 77 negative\n[[0, [[b'tree 6']]], 2]\n", out);
    EXPECT_EQ(2, rawCalls);
}

namespace {

// The server with short bounds for its kept connections: a request within
// 3 s of its first byte, 6 s of idleness, three requests a connection.
class KeepAliveTest : public ServerTest {
protected:
    void SetUp() override
    {
        server.limits.request = std::chrono::seconds(3);
        server.limits.idle = std::chrono::seconds(6);
        server.limits.maxRequests = 3;
        ServerTest::SetUp();
    }

    // Python with http.client: call(c, a, b) makes sample.add on connection
    // c and gives (sum, Connection header, local port of the socket used);
    // request(a, b) is the bytes of that call; reply(f) reads one response
    // from the file f of a socket and gives (status, body).
    int peer(const std::string& code, std::string* out)
    {
        return python("import http.client, select\n"
                      "def request(a, b):\n"
                      "  body = x.dumps((a, b), 'sample.add').encode()\n"
                      "  return b'POST /RPC2 HTTP/1.1\\r\\nHost: a\\r\\nContent-Type: text/xml\\r\\n'"
                      " + b'Content-Length: %d\\r\\n\\r\\n' % len(body) + body\n"
                      "def call(c, a, b):\n"
                      "  body = x.dumps((a, b), 'sample.add').encode()\n"
                      "  c.request('POST', '/RPC2', body, {'Content-Type': 'text/xml'})\n"
                      "  port = c.sock.getsockname()[1]\n"
                      "  r = c.getresponse()\n"
                      "  return x.loads(r.read())[0][0], r.getheader('Connection'), port\n"
                      "def reply(f):\n"
                      "  status = int(f.readline().split()[1])\n"
                      "  n = 0\n"
                      "  while True:\n"
                      "    line = f.readline().strip()\n"
                      "    if not line: break\n"
                      "    k, v = line.split(b':', 1)\n"
                      "    if k.lower() == b'content-length': n = int(v)\n"
                      "  return status, f.read(n)\n"
                      "def open_now(s):\n"
                      "  return select.select([s], [], [], 0)[0] == []\n" +
                          code,
                      out);
    }
};

}  // namespace

// An HTTP/1.1 peer keeps its connection: calls one after the other, and two
// written at once, are answered in order on it.
TEST_F(KeepAliveTest, CallsOnOneConnectionAreAnsweredInOrder)
{
    std::string out;
    ASSERT_EQ(0, peer("c = http.client.HTTPConnection('127.0.0.1', 8087)\n"
                      "v1, h1, p1 = call(c, 1, 2)\n"
                      "v2, h2, p2 = call(c, 3, 4)\n"
                      "print(v1, v2, h1, p1 == p2)\n"
                      "s = socket.create_connection(('127.0.0.1', 8087))\n"
                      "s.sendall(request(5, 5) + request(6, 6))\n"
                      "f = s.makefile('rb')\n"
                      "print([(st, x.loads(b)[0][0]) for st, b in (reply(f), reply(f))])\n",
                      &out));
    EXPECT_EQ("3 7 keep-alive True\n[(200, 10), (200, 12)]\n", out);
}

// This library's client makes its calls on one connection.
TEST_F(KeepAliveTest, ClientOfThisLibraryReusesItsConnection)
{
    vornal::XmlrpcClient client("127.0.0.1", PORT, "lo", "test", "1");
    ASSERT_EQ(0, client.init());
    client.dbName = "ConfDB";
    const unsigned long before = server.accepted();
    for (int i = 0; i < 3; ++i) {
        vornaldb::ResultSet rs;
        client.getTable("SELECT a, b FROM t", rs, 5000);
        ASSERT_FALSE(client.fault) << client.faultCode;
        EXPECT_EQ(2, rs.nRows);
    }
    EXPECT_EQ(3, tableCalls);
    EXPECT_EQ(before + 1, server.accepted());
}

// A kept connection left idle is closed after its time-out (not before),
// and another peer is served meanwhile.
TEST_F(KeepAliveTest, AnIdleConnectionIsClosedAfterItsTimeOutAndHoldsNoOther)
{
    std::string out;
    ASSERT_EQ(0, peer("a = http.client.HTTPConnection('127.0.0.1', 8087)\n"
                      "va, _, _ = call(a, 1, 1)\n"
                      "t0 = time.monotonic()\n"
                      "b = http.client.HTTPConnection('127.0.0.1', 8087)\n"
                      "vb, _, _ = call(b, 2, 2)\n"
                      "print(va, vb, 'a open' if open_now(a.sock) else 'a closed')\n"
                      "a.sock.settimeout(60)\n"
                      "print(a.sock.recv(1) == b'', time.monotonic() - t0 > 4)\n",
                      &out));
    EXPECT_EQ("2 4 a open\nTrue True\n", out);
}

// A peer whose next request trickles in (no pause long enough to be cut for
// it) is cut at that request's deadline, unanswered, while another peer is
// served.
TEST_F(KeepAliveTest, ASlowRequestIsCutAtItsDeadlineWhileAnotherPeerIsServed)
{
    std::string out;
    ASSERT_EQ(0, peer("s = socket.create_connection(('127.0.0.1', 8087))\n"
                      "f = s.makefile('rb')\n"
                      "s.sendall(request(1, 1))\n"
                      "print(reply(f)[0])\n"
                      "slow = request(2, 2)\n"
                      "s.sendall(slow[:len(slow) // 2])\n"
                      "t0 = time.monotonic()\n"
                      "o = http.client.HTTPConnection('127.0.0.1', 8087)\n"
                      "print(call(o, 3, 3)[0], 'slow open' if open_now(s) else 'slow closed')\n"
                      "got = None\n"
                      "for b in slow[len(slow) // 2:]:\n"
                      "  try:\n"
                      "    if select.select([s], [], [], 0.5)[0]:\n"
                      "      got = s.recv(1); break\n"
                      "    s.send(bytes([b]))\n"
                      "  except OSError:\n"
                      "    got = b''; break\n"
                      "print(got == b'', time.monotonic() - t0 > 2)\n",
                      &out));
    EXPECT_EQ("200\n6 slow open\nTrue True\n", out);
}

// After its cap of requests the connection is closed with the last reply;
// the peer's next call comes on a new one.
TEST_F(KeepAliveTest, TheCapOfRequestsClosesTheConnection)
{
    std::string out;
    ASSERT_EQ(0, peer("c = http.client.HTTPConnection('127.0.0.1', 8087)\n"
                      "r = [call(c, i, i) for i in range(4)]\n"
                      "print([h for _, h, _ in r], r[0][2] == r[1][2] == r[2][2], r[2][2] != r[3][2])\n",
                      &out));
    EXPECT_EQ("['keep-alive', 'keep-alive', 'close', 'keep-alive'] True True\n", out);
}

namespace vornal {

// The server's switch between reading system.multicall itself and leaving
// it to the library, and the count of the requests it read.
struct XmlrpcServerProbe {
    static void libraryOnly(XmlrpcServer& s) { s.readMulticall = false; }
    static unsigned long read(const XmlrpcServer& s) { return s.multicallsRead.load(); }
};

}  // namespace vornal

namespace {

struct Calls {
    std::atomic<int> texts{0}, fails{0}, rows{0}, raw{0};
};

// Its parameters, given back as they came.
xmlrpc_value* textsBack(xmlrpc_env*, xmlrpc_value* params, void* calls, void*)
{
    ++static_cast<Calls*>(calls)->texts;
    xmlrpc_INCREF(params);
    return params;
}

xmlrpc_value* alwaysFails(xmlrpc_env* env, xmlrpc_value*, void* calls, void*)
{
    ++static_cast<Calls*>(calls)->fails;
    xmlrpc_env_set_fault(env, 42, "no <row> & \"such\"\r\n'here' \xc3\xb1");
    return nullptr;
}

// (0, rows): a names row and a data row holding '' and NULL.
xmlrpc_value* someRows(xmlrpc_env* env, xmlrpc_value*, void* calls, void*)
{
    ++static_cast<Calls*>(calls)->rows;
    return xmlrpc_build_value(env, "(i((66)(6n)))", 0, "a", (size_t)1, "b", (size_t)1, "", (size_t)0);
}

// The raw method of the same name: never used inside system.multicall.
void rawRows(xmlrpc_env*, xmlrpc_value*, void* calls, std::string& response)
{
    ++static_cast<Calls*>(calls)->raw;
    const char* cells[] = {"raw"};
    vornal::writeTableResponse(0, cells, 1, 1, response);
}

// The whole HTTP response to body posted on its own connection.
std::string post(unsigned port, const std::string& body)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return "no connection";
    timeval wait{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const std::string request = "POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    std::string response;
    char buffer[65536];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
        response.append(buffer, static_cast<size_t>(n));
    close(fd);
    return response;
}

// The document the library's client writes for system.multicall of the
// calls given as (method, texts).
std::string librarysMulticall(const std::vector<std::pair<const char*, std::vector<const char*>>>& calls)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* list = xmlrpc_array_new(&env);
    for (const auto& call : calls) {
        xmlrpc_value* params = xmlrpc_array_new(&env);
        for (const char* text : call.second) {
            xmlrpc_value* v = xmlrpc_string_new(&env, text);
            xmlrpc_array_append_item(&env, params, v);
            xmlrpc_DECREF(v);
        }
        xmlrpc_value* one = xmlrpc_build_value(&env, "{s:s,s:A}", "methodName", call.first, "params", params);
        xmlrpc_array_append_item(&env, list, one);
        xmlrpc_DECREF(one);
        xmlrpc_DECREF(params);
    }
    xmlrpc_value* params = xmlrpc_build_value(&env, "(A)", list);
    xmlrpc_mem_block* out = XMLRPC_MEMBLOCK_NEW(char, &env, 0);
    xmlrpc_serialize_call(&env, out, "system.multicall", params);
    std::string text(XMLRPC_MEMBLOCK_CONTENTS(char, out), XMLRPC_MEMBLOCK_SIZE(char, out));
    XMLRPC_MEMBLOCK_FREE(char, out);
    xmlrpc_DECREF(params);
    xmlrpc_DECREF(list);
    EXPECT_FALSE(env.fault_occurred) << env.fault_string;
    xmlrpc_env_clean(&env);
    return text;
}

const std::string DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// A multicall document around the calls' XML (each a <value><struct>).
std::string multicall(const std::string& calls, const std::string& declaration = DECLARATION)
{
    return declaration + "<methodCall>\r\n<methodName>system.multicall</methodName>\r\n"
           "<params>\r\n<param><value><array><data>\r\n" +
           calls + "</data></array></value></param>\r\n</params>\r\n</methodCall>\r\n";
}

// One call: method and the params' <value> elements as written.
std::string call(const std::string& method, const std::string& values)
{
    return "<value><struct>\r\n<member><name>methodName</name>\r\n<value><string>" + method +
           "</string></value></member>\r\n<member><name>params</name>\r\n<value><array><data>\r\n" + values +
           "</data></array></value></member>\r\n</struct></value>\r\n";
}

// Two servers with the same methods: one reads system.multicall itself,
// the other leaves it to the library.
class MulticallTest : public ::testing::Test {
protected:
    static const unsigned FAST = PORT + 2;
    static const unsigned LIBRARY = PORT + 3;

    void SetUp() override
    {
        vornal::XmlrpcServerProbe::libraryOnly(library);
        for (auto* s : {&fast, &library}) {
            Calls* calls = s == &fast ? &fastCalls : &libraryCalls;
            s->AddFunction("texts", &textsBack, calls);
            s->AddFunction("fails", &alwaysFails, calls);
            s->AddFunction("rows", &someRows, calls);
            s->AddRawFunction("rows", &rawRows, calls);
            s->AddRawFunction("Raw", &rawRows, calls);
        }
        ASSERT_TRUE(fast.Start("fast", FAST));
        ASSERT_TRUE(library.Start("library", LIBRARY));
        for (auto* s : {&fast, &library})
            loops.emplace_back([this, s] {
                while (!stop)
                    s->Run();
            });
    }
    void TearDown() override
    {
        stop = true;
        for (unsigned port : {FAST, LIBRARY}) {
            int fd = connectTo(port);
            if (fd >= 0)
                close(fd);
        }
        for (std::thread& t : loops)
            t.join();
    }

    XmlrpcServer fast, library;
    Calls fastCalls, libraryCalls;
    std::vector<std::thread> loops;
    std::atomic<bool> stop{false};
};

}  // namespace

// Every request answered with the library's bytes: read here when all its
// calls name added methods with string parameters, by the library
// otherwise (no method run twice, none run before the library takes over).
TEST_F(MulticallTest, RepliesAreTheLibrarysBytes)
{
    // Python's xmlrpc.client writes "\r" as it is, escapes only & < >, and
    // declares no encoding.
    std::string out;
    ASSERT_EQ(0, vornal::test::runCommand(
                     vornal::test::python() + " -c " +
                         vornal::test::shellQuote(
                             "import xmlrpc.client as x\n"
                             "def mc(*calls):\n"
                             "  return x.dumps(([{'methodName': m, 'params': list(p)} for m, p in calls],),"
                             " 'system.multicall').encode().hex()\n"
                             "print(mc(('texts', ['a&b<c>d]]', '\"q\" \\'a\\'', '', 'l1\\r\\nl2\\rl3\\n\\r\\r\\n',"
                             " '\\u00f1and\\u00fa \\u20ac', ' \\t ', 'x' * 3000])))\n"
                             "print(mc(('texts', ['1']), ('fails', ['2']), ('rows', ['ConfDB', 'SELECT 1']),"
                             " ('fails', []), ('texts', [])))\n"
                             "print(mc(('texts', ['1']), ('nothing', ['2'])))\n"
                             "print(mc(('texts', ['1']), ('texts', [1])))\n"),
                     &out));
    std::vector<std::string> pythons;
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        std::string bytes;
        for (size_t i = at; i + 1 < std::min(end, out.size()); i += 2)
            bytes += static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16));
        pythons.push_back(bytes);
        at = end == std::string::npos ? out.size() : end + 1;
    }
    ASSERT_EQ(4u, pythons.size()) << out;

    struct Case {
        const char* name;
        std::string body;
        bool read;  // here, not by the library
    };
    const std::string twoTexts = "<value><string>a</string></value>\r\n<value>b</value>\r\n";
    const std::vector<Case> cases = {
        {"python: markup, quotes, empty, line ends, UTF-8, spaces, a long text", pythons[0], true},
        {"python: a fault mid-batch, rows, no parameters", pythons[1], true},
        {"python: unknown method", pythons[2], false},
        {"python: an integer parameter", pythons[3], false},
        {"library's client: texts, rows, fault",
         librarysMulticall({{"texts", {"SELECT '<a>' & \"b\"", "", "\xc3\xb1\r\n"}},
                            {"rows", {"ConfDB", "SELECT a, b FROM t"}},
                            {"fails", {"x"}}}),
         true},
        {"references and entities",
         multicall(call("texts", "<value>&#13;a&#x0D;&#10;b&#233;&#x20ac;&#65;&#x7F;&quot;&apos;&lt;&gt;&amp;</value>\r\n"
                                 "<value><string>&#x9;&#xd7ff;&#xE000;&#xfffd;&#0032;</string></value>\r\n")),
         true},
        {"untyped values: text, spaces, empty; typed among spaces",
         multicall(call("texts", "<value>plain text</value><value> \r\n\t</value><value></value>"
                                 "<value> \r\n <string>typed</string>\n\t</value>\r\n")),
         true},
        {"method named through references; Python's declaration", 
         multicall(call("te&#120;ts", twoTexts), "<?xml version='1.0'?>\n"), true},
        {"no declaration, no whitespace", multicall(call("texts", twoTexts), ""), true},
        {"an empty list", multicall(""), true},
        {"a list of one call without parameters", multicall(call("rows", "")), true},
        {"nested system.multicall", multicall(call("texts", twoTexts) + call("system.multicall", "")), false},
        {"a method of the library", multicall(call("system.listMethods", "")), false},
        {"a raw method only", multicall(call("texts", twoTexts) + call("Raw", "")), false},
        {"a struct parameter",
         multicall(call("texts", "<value><struct><member><name>a</name><value>b</value></member></struct></value>")), false},
        {"CDATA", multicall(call("texts", "<value><string><![CDATA[a<b]]></string></value>")), false},
        {"a comment", multicall(call("texts", "<!-- c --><value>a</value>")), false},
        {"a four-byte character", multicall(call("texts", "<value>\xf0\x9f\x98\x80</value>")), false},
        {"a character reference beyond the first plane", multicall(call("texts", "<value>&#x1F600;</value>")), false},
        {"a forbidden character reference", multicall(call("texts", "<value>&#1;</value>")), false},
        {"a control character", multicall(call("texts", "<value>a\x01</value>")), false},
        {"broken UTF-8", multicall(call("texts", "<value>\xc3(</value>")), false},
        {"an unknown entity", multicall(call("texts", "<value>&nbsp;</value>")), false},
        {"]]> in text", multicall(call("texts", "<value>a]]>b</value>")), false},
        {"an extra member",
         multicall("<value><struct><member><name>methodName</name><value>texts</value></member>"
                   "<member><name>params</name><value><array><data></data></array></value></member>"
                   "<member><name>x</name><value>y</value></member></struct></value>"),
         false},
        {"a member name with spaces",
         multicall("<value><struct><member><name> methodName</name><value>texts</value></member>"
                   "<member><name>params</name><value><array><data></data></array></value></member></struct></value>"),
         false},
        {"no params member", multicall("<value><struct><member><name>methodName</name><value>texts</value></member></struct></value>"), false},
        {"an encoding other than UTF-8",
         multicall(call("texts", "<value>\xf1</value>"), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"), false},
        {"whitespace before the declaration", " " + multicall(call("texts", twoTexts)), false},
        {"the document cut short", multicall(call("texts", twoTexts)).substr(0, 200), false},
        {"text after the document", multicall(call("texts", twoTexts)) + "x", false},
        {"a second param", [&] {
             std::string b = multicall(call("texts", twoTexts));
             b.insert(b.find("</params>"), "<param><value>x</value></param>");
             return b;
         }(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned long before = vornal::XmlrpcServerProbe::read(fast);
        const std::string ours = post(FAST, c.body);
        const std::string theirs = post(LIBRARY, c.body);
        EXPECT_EQ(theirs, ours);
        EXPECT_EQ(0u, theirs.find("HTTP/1.1 200 OK\r\n")) << theirs;
        EXPECT_EQ(c.read ? 1u : 0u, vornal::XmlrpcServerProbe::read(fast) - before);
        EXPECT_EQ(libraryCalls.texts.load(), fastCalls.texts.load());
        EXPECT_EQ(libraryCalls.fails.load(), fastCalls.fails.load());
        EXPECT_EQ(libraryCalls.rows.load(), fastCalls.rows.load());
    }
    EXPECT_EQ(0, fastCalls.raw.load());
    EXPECT_GT(fastCalls.rows.load(), 0);
    EXPECT_GT(fastCalls.fails.load(), 1);
}
