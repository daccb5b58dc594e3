// Runs in its own network namespace (fixed ports).  main() also gives the
// process a private mount namespace in which /etc/hosts names the master
// unit 127.0.0.1, so events sent to the master reach a server of the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include <constants/platform.h>
#include <platform/userlogs.h>
#include <testsupport/scratch.h>
#include <testsupport/testsupport.h>

#include "UserLogSendSrv.h"
#include "headendcommon/userlog.h"

using namespace vornal;
using namespace vornal::thrift::userlogs;
using vornal::test::ScratchRoot;

namespace {

// Set once in main before any test runs; the master delivery test skips when it is false.
bool g_masterResolvesToLoopback = false;

// Private mount namespace with an /etc/hosts that names the master unit.
// Must run while the process has a single thread.
bool pointMasterAtLoopback() {
    // Creating a mount namespace needs privilege; without it the function reports false and the
    // process keeps the host's /etc/hosts.
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Marking every mount private recursively stops the later bind mount from propagating back to
    // the parent namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    std::string path;
    const int fd = vornal::test::makeScratchFile("headendcommon-hosts-", &path);
    if (fd < 0) return false;
    const std::string hosts = "127.0.0.1 localhost " + USER_LOG_MASTER_HOST + "\n";
    // A short write counts as failure, so a partial hosts file is never bound over /etc/hosts.
    const bool written = write(fd, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
    close(fd);
    const bool mounted = written && mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    unlink(path.c_str());  // the bind mount keeps the file's content
    return mounted;
}

// Stores each received event under the mutex before deciding the reply, so calls that end in a
// DBError are recorded too; answer and raiseDbError are set by the test between calls.
class RecordingHandler : public UserLogSendSrvIf {
public:
    UserLogStatus answer = UserLogStatus::USER_LOG_STATUS_OK;
    bool raiseDbError = false;

    UserLogStatus setUserLog(const UserLogEvent& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        if (raiseDbError) {
            DBError e;
            e.msg = "disk full";
            throw e;
        }
        return answer;
    }
    // Returns a copy taken under the lock, so the test can inspect it while the server thread
    // keeps running.
    std::vector<UserLogEvent> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<UserLogEvent> events_;
};

// Readiness probe: a completed TCP connect to the loopback port means the server is accepting.
bool canConnect(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A user-log send service on 127.0.0.1:port in a thread of the test.
class UserLogServer {
public:
    // Serves framed binary Thrift on a background thread and only returns once the port accepts
    // connections, so tests never race the server's start-up.
    explicit UserLogServer(int port) : handler(std::make_shared<RecordingHandler>()) {
        using namespace apache::thrift;
        server_ = std::make_shared<server::TSimpleServer>(
            std::make_shared<UserLogSendSrvProcessor>(handler),
            std::make_shared<transport::TServerSocket>("127.0.0.1", port),
            std::make_shared<transport::TFramedTransportFactory>(),
            std::make_shared<protocol::TBinaryProtocolFactory>());
        // The lambda uses this, so server_ must already be built; serve() blocks until stop().
        thread_ = std::thread([this] { server_->serve(); });
        vornal::test::waitFor([port] { return canConnect(port); });
    }
    ~UserLogServer() {
        // stop() must come first, since serve() would otherwise never return and join() would
        // block forever.
        server_->stop();
        thread_.join();
    }

    // Shared with the processor, so changes made by the test reach the server thread and recorded
    // events can be read back.
    std::shared_ptr<RecordingHandler> handler;

private:
    std::shared_ptr<apache::thrift::server::TSimpleServer> server_;
    std::thread thread_;
};

UserLogParameters params(std::map<std::string, std::string> values) {
    UserLogParameters p;
    p.parameters = std::move(values);
    return p;
}

// Base port for direct sends; kOtherPort + 1 stays unused to get a refused connection and
// kOtherPort + 2 hosts the silent peer.
constexpr int kOtherPort = 11500;

}  // namespace

TEST(SendLog, ReturnsTheServiceAnswer) {
    UserLogServer server(kOtherPort);
    UserLogEvent event;
    event.userLogID = UserLogID::LOG_MODULE_CAM_RESET;
    event.timestamp = 1700000000;
    event.slot = "XTQ-210-aabbcc";
    event.userLogParameters = params({{"slot", "1"}});

    // The service's status is returned as an int: OK gives 1, NOT_MUCH_PARAMETERS 3 and
    // SERVER_ERROR 0, while a DBError thrown by the handler turns into SEND_LOG_DB_ERROR.
    EXPECT_EQ(1, qzuserlogs::sendLog(event, "127.0.0.1", kOtherPort, 1000, 1000, 1000));
    server.handler->answer = UserLogStatus::USER_LOG_STATUS_NOT_MUCH_PARAMETERS;
    EXPECT_EQ(3, qzuserlogs::sendLog(event, "127.0.0.1", kOtherPort, 1000, 1000, 1000));
    server.handler->answer = UserLogStatus::USER_LOG_STATUS_SERVER_ERROR;
    EXPECT_EQ(0, qzuserlogs::sendLog(event, "127.0.0.1", kOtherPort, 1000, 1000, 1000));
    server.handler->raiseDbError = true;
    EXPECT_EQ(qzuserlogs::SEND_LOG_DB_ERROR,
              qzuserlogs::sendLog(event, "127.0.0.1", kOtherPort, 1000, 1000, 1000));

    const auto received = server.handler->events();
    // Four calls give four events, because the handler records before it throws.
    ASSERT_EQ(4U, received.size());
    // The first event arrives field for field equal to the one sent.
    EXPECT_EQ(event, received[0]);
}

// Every failure here, whether refused, null host, port 0 or an unresolvable name, comes back as
// SEND_LOG_CONNECTION_ERROR instead of an exception.
TEST(SendLog, FailuresComeBackAsResults) {
    UserLogEvent event;
    // Nothing listening.
    EXPECT_EQ(qzuserlogs::SEND_LOG_CONNECTION_ERROR,
              qzuserlogs::sendLog(event, "127.0.0.1", kOtherPort + 1, 500, 500, 500));
    // Bad arguments.
    EXPECT_EQ(qzuserlogs::SEND_LOG_CONNECTION_ERROR,
              qzuserlogs::sendLog(event, nullptr, kOtherPort, 500, 500, 500));
    EXPECT_EQ(qzuserlogs::SEND_LOG_CONNECTION_ERROR,
              qzuserlogs::sendLog(event, "127.0.0.1", 0, 500, 500, 500));
    EXPECT_EQ(qzuserlogs::SEND_LOG_CONNECTION_ERROR,
              qzuserlogs::sendLog(event, "no-such-host.invalid", kOtherPort, 500, 500, 500));

    // A peer that accepts the connection and never answers: the receive
    // time-out ends the call.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // SO_REUSEADDR lets the port be bound again at once after an earlier run left it in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kOtherPort + 2);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // The kernel completes the handshake from the backlog without accept(), so the client connects
    // but never gets a reply.
    ASSERT_EQ(0, listen(s, 4));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qzuserlogs::SEND_LOG_CONNECTION_ERROR,
              qzuserlogs::sendLog(event, "127.0.0.1", kOtherPort + 2, 500, 500, 300));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // 250 ms leaves slack under the 300 ms last argument; the 5 s bound shows the call does not
    // hang.
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    close(s);
}

// No server listens in this test, so the send to the master fails.
TEST(SendUserLogToMaster, NoServiceGivesAFailureAndThrowsNothing) {
    ScratchRoot root;
    auto p = params({{"inputNumber", "2"}});
    int r = 0;
    EXPECT_NO_THROW(r = sendUserLogToMaster(UserLogID::LOG_MODULE_NO_SIGNAL_ON_INPUT, p, "",
                                            300, 300, 300));
    EXPECT_LT(r, 0);
    // Transport failures come back as -10 minus the sendLog result.
    EXPECT_EQ(-10 - qzuserlogs::SEND_LOG_CONNECTION_ERROR, r);
    // The parameters are moved out even when delivery fails.
    EXPECT_TRUE(p.parameters.empty());  // moved into the event all the same
}

TEST(SendUserLogToMaster, DeliversTheEventToTheMaster) {
    // Without the hosts override the master name would not lead to this test's server.
    if (!g_masterResolvesToLoopback) GTEST_SKIP() << "no private mount namespace for /etc/hosts";
    ScratchRoot root;
    // The MAC is written with its trailing NUL byte, 18 bytes in all, and the model with a
    // newline; the expected slot below is the model, a dash and the last three octets without
    // colons.
    root.write(DT_MAC, std::string("00:11:22:aa:bb:cc\0", 18));
    root.write(DT_MODELO, "XTQ-210\n");

    // Port 11000 is where sendUserLogToMaster reaches the master, as the events received here
    // show.
    UserLogServer server(11000);

    auto p = params({{"inputNumber", "3"}});
    // Timestamps are whole seconds from time(), so the event's stamp must lie between before and
    // after.
    const int64_t before = time(nullptr);
    EXPECT_EQ(0, sendUserLogToMaster(UserLogID::LOG_MODULE_INPUT_LOCKED, p, "", 1000, 1000, 1000));
    EXPECT_TRUE(p.parameters.empty());
    UserLogParameters none;
    EXPECT_EQ(0, sendUserLogToMaster(UserLogID::LOG_HEADEND_CONTROLLER_STARTED, none, "HEADEND",
                                     10000, 1000, 1000));
    const int64_t after = time(nullptr);

    server.handler->answer = UserLogStatus::USER_LOG_STATUS_PARAMETERS_DONT_MATCH;
    UserLogParameters again;
    // A non-OK service status is returned as -14 here rather than through the -10 offset.
    EXPECT_EQ(-14, sendUserLogToMaster(UserLogID::LOG_HEADEND_TIME_CHANGED, again, "HEADEND",
                                       1000, 1000, 1000));
    server.handler->raiseDbError = true;
    EXPECT_EQ(-10 - qzuserlogs::SEND_LOG_DB_ERROR,
              sendUserLogToMaster(UserLogID::LOG_HEADEND_TIME_CHANGED, again, "HEADEND", 1000,
                                  1000, 1000));

    const auto received = server.handler->events();
    // Both failing calls are still recorded, giving four events.
    ASSERT_EQ(4U, received.size());
    EXPECT_EQ(UserLogID::LOG_MODULE_INPUT_LOCKED, received[0].userLogID);
    EXPECT_EQ("XTQ-210-aabbcc", received[0].slot);  // empty slot: the module's host name
    EXPECT_EQ((std::map<std::string, std::string>{{"inputNumber", "3"}}),
              received[0].userLogParameters.parameters);
    EXPECT_GE(received[0].timestamp, before);
    EXPECT_LE(received[0].timestamp, after);
    EXPECT_EQ(UserLogID::LOG_HEADEND_CONTROLLER_STARTED, received[1].userLogID);
    EXPECT_EQ("HEADEND", received[1].slot);
    // An explicit slot is passed through and empty parameters stay empty.
    EXPECT_TRUE(received[1].userLogParameters.parameters.empty());
}

int main(int argc, char** argv) {
    // Runs first, while the process is still single-threaded, and before gtest parses its
    // arguments.
    g_masterResolvesToLoopback = pointMasterAtLoopback();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
