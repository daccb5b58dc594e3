// XmlrpcServer on the fixed slave port, called by Python's xmlrpc.client, by
// raw sockets and by XmlrpcClient.  Runs in its own network namespace.
#include <zvknet/XmlrpcClient.h>
#include <zvknet/XmlrpcServer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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
    void SetUp() override
    {
        server.AddFunction("sample.add", &sampleAdd, nullptr);
        server.AddFunction("GetTable", &getTable2, &tableCalls);
        server.AddFunction("big", &bigReply, nullptr);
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

TEST(ServerLifecycle, ASecondServerOnTheSamePortDoesNotStart)
{
    XmlrpcServer first, second;
    ASSERT_TRUE(first.Start("a", PORT + 1));
    EXPECT_FALSE(second.Start("b", PORT + 1));
    EXPECT_FALSE(second.isStarted());
    EXPECT_EQ(-1, second.Run());
}
