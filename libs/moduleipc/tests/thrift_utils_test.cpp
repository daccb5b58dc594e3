// Loopback client and server templates.  Runs in a private network
// namespace: the fixed ports are free.
#include <dirent.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include <moduleipc/dbmanager_clients.h>
#include <moduleipc/thrift_utils.h>

#include <testsupport/peerflood.h>

#include "thrift_test_util.h"

using apache::thrift::transport::TTransportException;
using vornal::thrift::utils::SimpleClient;
using vornal::thrift::utils::SimpleServer;
using namespace vornal::thrift;

namespace {

struct CountingNotify : dbmanagerNotifyServer {
    std::atomic<int> started{0};
    void notifyDbmanagerStarted() override { ++started; }
    void newRemuxerStatusForController(const remuxer::remuxerStatus&) override {}
    void newBitratesForController(const remuxer::remuxerBitrates&) override {}
};

std::shared_ptr<SimpleServer> notifyServer(const std::shared_ptr<CountingNotify>& handler,
                                           int deadlineMs = utils::kMessageDeadlineMs) {
    auto processor = std::make_shared<controller::dbmanagerEsclavoNotifyProcessor>(handler);
    return std::make_shared<SimpleServer>(processor, kDbmanagerNotifyPort, deadlineMs);
}

TEST(SimpleServer, StartsOneNamedThreadAndStopsItOnDestruction) {
    auto handler = std::make_shared<CountingNotify>();
    auto server = notifyServer(handler);
    EXPECT_EQ("Srv-8001", server->threadName());
    EXPECT_EQ(0, thrifttest::threadsNamed("Srv-8001"));
    server->start();
    server->start();  // no second thread
    ASSERT_TRUE(server->waitForStart(5000));
    EXPECT_EQ(1, thrifttest::threadsNamed("Srv-8001"));

    dbmanagerNotifyClient().notifyDbmanagerStarted();
    dbmanagerNotifyClient().notifyDbmanagerStarted();
    EXPECT_EQ(2, handler->started.load());

    server.reset();  // returns only once the serving thread has ended
    EXPECT_EQ(0, thrifttest::threadsNamedOnceEnded("Srv-8001"));
    EXPECT_FALSE(thrifttest::canConnect("127.0.0.1", kDbmanagerNotifyPort));
}

TEST(SimpleServer, StoppedRightAfterStart) {
    // Destruction may come before the thread listens; it must still end.
    for (int i = 0; i < 20; ++i) {
        auto server = notifyServer(std::make_shared<CountingNotify>());
        server->start();
    }
    EXPECT_EQ(0, thrifttest::threadsNamedOnceEnded("Srv-8001"));
}

TEST(SimpleServer, NeverStartedServerIsDestroyedQuietly) {
    auto server = notifyServer(std::make_shared<CountingNotify>());
    EXPECT_FALSE(server->isRunning());
    EXPECT_FALSE(server->waitForStart(0));
    server.reset();
    EXPECT_FALSE(thrifttest::canConnect("127.0.0.1", kDbmanagerNotifyPort));
}

TEST(SimpleServer, TakenPortIsReportedToTheOwner) {
    const int holder = thrifttest::listenOn("127.0.0.1", kDbmanagerNotifyPort);
    ASSERT_GE(holder, 0);
    thrifttest::LogCapture log;
    {
        auto server = notifyServer(std::make_shared<CountingNotify>());
        server->start();
        EXPECT_FALSE(server->waitForStart(5000));
    }
    close(holder);
    bool logged = false;
    for (const auto& line : log.lines())
        if (line.find("Srv-8001: cannot serve") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);
}

TEST(SimpleServer, ListensOnLoopbackAddressOnly) {
    auto server = notifyServer(std::make_shared<CountingNotify>());
    server->start();
    ASSERT_TRUE(server->waitForStart(5000));
    EXPECT_TRUE(thrifttest::canConnect("127.0.0.1", kDbmanagerNotifyPort));
    EXPECT_FALSE(thrifttest::canConnect("127.0.0.2", kDbmanagerNotifyPort));
}

int rawConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the server closes fd within waitMs.
bool closedByServer(int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Connections that say nothing cost nothing: they neither hold the service
// nor get dropped while no other client waits; once every place is taken the
// one idle longest gives way to a new client.
TEST(SimpleServer, SilentConnectionsNeitherHoldTheServiceNorExpire) {
    auto handler = std::make_shared<CountingNotify>();
    auto server = notifyServer(handler, 100);
    server->start();
    ASSERT_TRUE(server->waitForStart(5000));

    std::vector<int> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(rawConnect(kDbmanagerNotifyPort));
    dbmanagerNotifyClient().notifyDbmanagerStarted();
    EXPECT_EQ(1, handler->started.load());
    EXPECT_FALSE(closedByServer(silent[0], 400));  // well past the 100 ms message deadline

    while (static_cast<int>(silent.size()) < utils::kMaxServerConnections + 1)
        silent.push_back(rawConnect(kDbmanagerNotifyPort));
    dbmanagerNotifyClient().notifyDbmanagerStarted();
    EXPECT_EQ(2, handler->started.load());
    EXPECT_TRUE(closedByServer(silent[0], 2000));  // the oldest gave way
    for (int fd : silent) close(fd);
}

// Peers that send a message slowly, stop halfway or never read their reply
// are dropped once the message deadline passes; meanwhile other calls are
// answered at once.
TEST(SimpleServer, SlowPeersAreDroppedAndNeverHoldOthers) {
    auto handler = std::make_shared<CountingNotify>();
    auto server = notifyServer(handler, 3000);
    server->start();
    ASSERT_TRUE(server->waitForStart(5000));
    const std::string name = "notifyDbmanagerStarted";
    std::string call = std::string("\x80\x01\x00\x01", 4) + std::string("\x00\x00\x00", 3) +
                       static_cast<char>(name.size()) + name + std::string("\x00\x00\x00\x01\x00", 5);
    const uint32_t n = htonl(static_cast<uint32_t>(call.size()));
    const std::string frame = std::string(reinterpret_cast<const char*>(&n), 4) + call;

    struct Case {
        const char* what;
        size_t bytes;  // of the frame sent, then nothing more
    } cases[] = {{"one length byte", 1}, {"the length alone", 4}, {"half a request", frame.size() / 2}};
    std::vector<int> slow;
    for (const Case& c : cases)
        for (int i = 0; i < 7; ++i) {
            const int fd = rawConnect(kDbmanagerNotifyPort);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(static_cast<ssize_t>(c.bytes), send(fd, frame.data(), c.bytes, MSG_NOSIGNAL)) << c.what;
            slow.push_back(fd);
        }
    // A whole request is answered long before their deadline passes.
    const int whole = rawConnect(kDbmanagerNotifyPort);
    ASSERT_EQ(static_cast<ssize_t>(frame.size()), send(whole, frame.data(), frame.size(), MSG_NOSIGNAL));
    pollfd p{whole, POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, 2000));
    for (int i = 0; i < 3; ++i) dbmanagerNotifyClient().notifyDbmanagerStarted();
    EXPECT_EQ(4, handler->started.load());

    for (size_t i = 0; i < slow.size(); ++i)
        EXPECT_TRUE(closedByServer(slow[i], 10000)) << cases[i / 7].what;
    for (int fd : slow) close(fd);
    close(whole);
}

// The length of a frame, as it opens the frame.
std::string frameLength(uint32_t length) {
    const uint32_t n = htonl(length);
    return std::string(reinterpret_cast<const char*>(&n), 4);
}

// Starts a notify server sharing its places among peer addresses, keeps a
// connection to it from 127.0.0.1 and floods it as hostile says.  While the
// flood runs, five calls from 127.0.0.1 are answered within their 1 s
// time-outs (4 of 5 at least: a loaded machine may stretch one past its
// time-out, while a flood that took the places would leave none answered
// before its connections' 2 s deadline), the kept connection stays, the
// server drops some of the flood's connections, and then `during` runs.
// The server's log lines.
std::vector<std::string> expectServedThroughFlood(const vornal::test::PeerFlood::Options& hostile,
                                                  const std::function<void()>& during = {}) {
    using Client = SimpleClient<controller::dbmanagerEsclavoNotifyClient>;
    auto handler = std::make_shared<CountingNotify>();
    auto server = notifyServer(handler);
    server->limitConnectionsPerPeer();
    server->start();
    EXPECT_TRUE(server->waitForStart(5000));
    thrifttest::LogCapture log;
    Client kept("127.0.0.1", kDbmanagerNotifyPort, false, 1000, 1000, 1000);
    kept.notifyDbmanagerStarted();

    vornal::test::PeerFlood flood(hostile);
    // A flood that comes back is under way once the server dropped some.
    EXPECT_TRUE(vornal::test::waitFor([&] {
        return flood.connects() >= static_cast<unsigned long>(hostile.connections) &&
               (!hostile.returning || flood.closedByServer() > 0);
    }));
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
        try {
            Client("127.0.0.1", kDbmanagerNotifyPort, false, 1000, 1000, 1000).notifyDbmanagerStarted();
            ++answered;
        } catch (const apache::thrift::TException& e) {
            std::cout << "call " << i << ": " << e.what() << "\n";
        }
    }
    EXPECT_GE(answered, 4);
    EXPECT_NO_THROW(kept.notifyDbmanagerStarted());
    // Seen by the flood's own thread, which may not have run since.
    EXPECT_TRUE(vornal::test::waitFor([&] { return flood.closedByServer() > 0; }));
    if (during) during();
    flood.stop();
    // The kept connection's two calls and those answered; one given up may
    // have been handled too.
    EXPECT_GE(handler->started.load(), 2 + answered);
    EXPECT_LE(handler->started.load(), 7);
    return log.lines();
}

// One address cannot take the places every other peer needs, whatever its
// connections do, and the flood's lost connections are logged once.
TEST(SimpleServer, OnePeerAddressCannotTakeTheOthersPlaces) {
    struct Case {
        const char* what;
        int connections;
        std::string head;  // sent on each connection
        int trickleMs;     // then a byte this often (0: nothing)
        bool returning;    // back as soon as the server drops it
    } cases[] = {
        {"silent connections", 100, "", 0, false},
        {"requests stopped halfway", 70, frameLength(1000) + std::string(16, 'x'), 0, false},
        {"frames trickled a byte per 0.3 s, back as soon as dropped", 150, frameLength(1000), 300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vornal::test::PeerFlood::Options hostile;
        hostile.port = kDbmanagerNotifyPort;
        hostile.connections = c.connections;
        hostile.head = c.head;
        hostile.trickleMs = c.trickleMs;
        hostile.returning = c.returning;
        size_t lines = 0;
        for (const std::string& line : expectServedThroughFlood(hostile))
            lines += line.find("127.0.0.2 holds 8 connections (at most 8); its oldest dropped") != std::string::npos;
        EXPECT_EQ(1u, lines);
    }
}

// The drop lines a log holds for one peer address (the address whose
// connection went).
size_t dropLinesOf(const std::vector<std::string>& lines, const std::string& address) {
    size_t n = 0;
    for (const std::string& line : lines)
        n += line.find(": " + address + " holds ") != std::string::npos ||
             line.find("; " + address + " holds ") != std::string::npos ||
             line.find("from " + address + " took ") != std::string::npos ||
             line.find("from " + address + " refused") != std::string::npos;
    return n;
}

// Descriptors of this process connected on their side to port: the
// connections a server here has taken from its listen queue on it.
size_t takenConnections(int port) {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        const int fd = std::atoi(e->d_name);
        sockaddr_in local{};
        sockaddr_in remote{};
        socklen_t localLength = sizeof local;
        socklen_t remoteLength = sizeof remote;
        if (e->d_name[0] != '.' && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) == 0)
            ++n;
    }
    if (d != nullptr) closedir(d);
    return n;
}

// Hosts that spread a flood over many addresses, each address within its
// share, cannot take the places of a host holding fewer, nor, one
// connection an address, of a host holding as many: 64 or more connections
// trickle a frame a byte per 0.3 s and come back as soon as dropped.  The
// server holds no more connections than its bound, and each flooding
// address's lost connections are logged at most once a minute.
TEST(SimpleServer, ManyPeerAddressesCannotTakeTheOthersPlaces) {
    struct Case {
        int addresses;  // 127.0.0.2 and those after it
        int each;       // connections of each
    } cases[] = {{16, 8}, {20, 8}, {64, 2}, {48, 8}, {64, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.addresses) + " addresses of " + std::to_string(c.each));
        const auto start = std::chrono::steady_clock::now();
        vornal::test::PeerFlood::Options hostile;
        hostile.port = kDbmanagerNotifyPort;
        hostile.sources = c.addresses;
        hostile.connections = c.addresses * c.each;
        hostile.head = frameLength(1000);
        hostile.trickleMs = 300;
        hostile.returning = true;
        const std::vector<std::string> lines = expectServedThroughFlood(hostile, [] {
            // At most its bound, and the one it is taking.  Descriptors are
            // looked at while connections come and go, so a look may count
            // one twice: the fewest of a few looks.
            size_t taken = SIZE_MAX;
            for (int i = 0; i < 10; ++i) taken = std::min(taken, takenConnections(kDbmanagerNotifyPort));
            EXPECT_LE(taken, utils::kMaxHeldConnections + 1);
        });
        const auto minutes =
            std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
        size_t logged = 0;
        for (int a = 0; a < c.addresses; ++a) {
            const std::string address = "127.0.0." + std::to_string(2 + a);
            const size_t n = dropLinesOf(lines, address);
            EXPECT_LE(n, static_cast<size_t>(minutes.count()) + 1) << address;
            logged += n;
        }
        EXPECT_GE(logged, 1u);
        EXPECT_EQ(0u, dropLinesOf(lines, "127.0.0.1"));
    }
}

// A peer at its share is still served: its own connection idle longest
// gives way, the others stay.
TEST(SimpleServer, APeerAtItsShareLosesItsOldestConnection) {
    auto handler = std::make_shared<CountingNotify>();
    auto server = notifyServer(handler, 10000);
    server->limitConnectionsPerPeer(3);
    server->start();
    ASSERT_TRUE(server->waitForStart(5000));
    // Accepted in this order, before the call.
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) held.push_back(rawConnect(kDbmanagerNotifyPort));
    const int busy = held[0];
    ASSERT_EQ(20, send(busy, (frameLength(1000) + std::string(16, 'x')).data(), 20, MSG_NOSIGNAL));
    dbmanagerNotifyClient().notifyDbmanagerStarted();
    EXPECT_EQ(1, handler->started.load());
    EXPECT_TRUE(closedByServer(held[1], 2000));  // idle longest
    EXPECT_FALSE(closedByServer(held[2], 200));
    EXPECT_FALSE(closedByServer(busy, 200));     // busy, but within its deadline
    for (int fd : held) close(fd);
}

namespace {

// Resident memory of this process, in KiB: its peak (VmHWM) or what it is
// now (VmRSS).
long statusKiB(const char* format) {
    FILE* f = std::fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, format, &kib) == 1) break;
    if (f != nullptr) std::fclose(f);
    return kib;
}
long peakResidentKiB() { return statusKiB("VmHWM: %ld"); }
long residentKiB() { return statusKiB("VmRSS: %ld"); }

// Starts the peak resident memory again from what is resident now.
bool resetPeakResident() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool written = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && written;
}

// Sends all of data, waiting as the peer takes it; whether it went.
bool sendAll(int fd, const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// A call of notifyDbmanagerStarted in a frame of exactly `frame` bytes: its
// arguments carry a field the processor does not know (a binary, id 99),
// skipped, as long as the frame needs.
std::string callOfFrame(uint32_t frame) {
    const std::string name = "notifyDbmanagerStarted";
    const std::string head = std::string("\x80\x01\x00\x01", 4) + std::string("\x00\x00\x00", 3) +
                             static_cast<char>(name.size()) + name + std::string("\x00\x00\x00\x01", 4);
    const uint32_t pad = frame - static_cast<uint32_t>(head.size() + 3 + 4 + 1);
    return frameLength(frame) + head + std::string("\x0b\x00\x63", 3) + frameLength(pad) + std::string(pad, 'p') +
           std::string(1, '\0');
}

}  // namespace

// Frames and sizes that announce more than any real message are refused at
// once, before anything is allocated for them, and the service goes on.
TEST(SimpleServer, OversizedAnnouncementsAreRefusedWithoutAllocating) {
    auto handler = std::make_shared<CountingNotify>();
    auto server = notifyServer(handler);
    server->start();
    ASSERT_TRUE(server->waitForStart(5000));
    const std::string name = "newBitratesForController";
    const std::string call = std::string("\x80\x01\x00\x01", 4) + std::string("\x00\x00\x00", 3) +
                             static_cast<char>(name.size()) + name + std::string("\x00\x00\x00\x01", 4);
    auto framed = [](const std::string& body) {
        const uint32_t n = htonl(static_cast<uint32_t>(body.size()));
        return std::string(reinterpret_cast<const char*>(&n), 4) + body;
    };
    const std::string attacks[] = {
        // A frame of 2 GiB - 1.
        std::string("\x7f\xff\xff\xff\x80\x01\x00\x01\x00\x00\x00\x00", 12),
        // A 12-byte frame whose method name announces 2 GiB.
        framed(std::string("\x80\x01\x00\x01\x7f\xff\xff\xf0", 8)),
        // A call whose argument holds a map of 2^31 - 1 entries.
        framed(call + std::string("\x0c\x00\x01\x0d\x00\x01\x08\x0c\x7f\xff\xff\xff", 12)),
        framed(call + std::string("\x0c\x00\x01\x0f\x00\x01\x0b\x7f\xff\xff\xff", 11)),
    };
    const long before = peakResidentKiB();
    for (const std::string& attack : attacks) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kDbmanagerNotifyPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        ASSERT_EQ(static_cast<ssize_t>(attack.size()), send(fd, attack.data(), attack.size(), MSG_NOSIGNAL));
        // Closed by the server long before its idle limit would.
        timeval tv{1, 500000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        EXPECT_EQ(0, recv(fd, &c, 1, 0));
        close(fd);
        dbmanagerNotifyClient().notifyDbmanagerStarted();
    }
    EXPECT_EQ(4, handler->started.load());
    EXPECT_LT(peakResidentKiB() - before, 256 * 1024);
}

// Each server refuses a frame announced past its own limit before anything
// is allocated for it, and reads a frame at that limit whole: the largest a
// table transfer may take on a server with the default limit, a smaller one
// where a server sets it.  Once a request is answered its buffer holds no
// more than a small request's room.
TEST(SimpleServer, FramesPastTheServersLimitAreRefused) {
    struct Case {
        int32_t limit;   // set on the server (0: the default)
        uint32_t frame;  // announced
        bool answered;   // or refused at once
    } cases[] = {
        {0, static_cast<uint32_t>(utils::kMaxFrameBytes), true},
        {0, static_cast<uint32_t>(utils::kMaxFrameBytes) + 1, false},
        {4096, 4096, true},
        {4096, 4097, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("a frame of " + std::to_string(c.frame) + " bytes, limit " + std::to_string(c.limit));
        auto handler = std::make_shared<CountingNotify>();
        auto server = notifyServer(handler, 10000);
        if (c.limit > 0) server->limitFrames(c.limit);
        server->start();
        ASSERT_TRUE(server->waitForStart(5000));
        thrifttest::LogCapture log;
        const int fd = rawConnect(kDbmanagerNotifyPort);
        ASSERT_GE(fd, 0);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (c.answered) {
            ASSERT_TRUE(sendAll(fd, callOfFrame(c.frame)));
            char reply[64];
            EXPECT_GT(recv(fd, reply, sizeof reply, 0), 0);
            EXPECT_EQ(1, handler->started.load());
            EXPECT_LE(server->heldRequestBytes(), utils::kSmallRequestBytes);
        } else {
            ASSERT_TRUE(sendAll(fd, frameLength(c.frame) + std::string(64, 'x')));
            char reply;
            EXPECT_EQ(0, recv(fd, &reply, 1, 0));
            EXPECT_EQ(0, handler->started.load());
            const std::string line = "a frame of " + std::to_string(c.frame) + " bytes from 127.0.0.1 refused";
            const auto lines = log.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.find(line) != std::string::npos; }));
        }
        close(fd);
    }
}

// Many connections each announcing the largest frame and sending all of it
// but its last 4 KiB hold no more than the server's bound together, by the
// server's own count until each is dropped at its deadline and by this
// process's peak resident memory while they hold their frames, and small
// calls beside them are answered at once.
TEST(SimpleServer, UnfinishedLargeFramesHoldNoMoreThanTheBound) {
    auto handler = std::make_shared<CountingNotify>();
    auto server = notifyServer(handler);
    server->start();
    ASSERT_TRUE(server->waitForStart(5000));
    constexpr int kFlood = 48;  // places left for the calls beside
    vornal::test::PeerFlood::Options hostile;
    hostile.port = kDbmanagerNotifyPort;
    hostile.connections = kFlood;
    hostile.head = frameLength(utils::kMaxFrameBytes) + std::string(utils::kMaxFrameBytes - 4096, 'x');
    ASSERT_TRUE(resetPeakResident());
    const long before = residentKiB();
    vornal::test::PeerFlood flood(std::move(hostile));
    size_t most = 0;
    auto look = [&] {
        most = std::max(most, server->heldRequestBytes());
        return false;
    };
    // Under way once a frame has gone whole but for its end, or one has been
    // dropped at its deadline.  The peak is read then: the memory of those
    // let go later may stay resident for a while under the address
    // sanitizer, which does not reuse it at once.
    ASSERT_TRUE(vornal::test::waitFor([&] { return look() || flood.headsSent() + flood.closedByServer() > 0; }));
    const long grown = peakResidentKiB() - before;
    for (int i = 0; i < 5; ++i) {
        look();
        EXPECT_NO_THROW(SimpleClient<controller::dbmanagerEsclavoNotifyClient>("127.0.0.1", kDbmanagerNotifyPort,
                                                                              false, 1000, 1000, 1000)
                            .notifyDbmanagerStarted())
            << "call " << i;
    }
    EXPECT_EQ(5, handler->started.load());
    // Every one of them dropped at its deadline.
    EXPECT_TRUE(vornal::test::waitFor([&] { return look() || flood.closedByServer() >= kFlood; }));
    flood.stop();
    std::cout << "held at most " << most << " bytes; resident size " << grown
              << " KiB above the start at its peak while held\n";
    EXPECT_LE(most, utils::kMaxHeldRequestBytes);
    EXPECT_GE(most, static_cast<size_t>(utils::kMaxFrameBytes));  // the flood was held
    EXPECT_LT(grown, 64 * 1024);
}

TEST(SimpleServer, CallsFromManyThreadsAreServedOneAfterAnother) {
    auto handler = std::make_shared<CountingNotify>();
    auto server = notifyServer(handler);
    server->start();
    ASSERT_TRUE(server->waitForStart(5000));
    dbmanagerNotifyClient shared;  // one object, used by every thread
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                try {
                    shared.notifyDbmanagerStarted();
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(40, handler->started.load());
}

TEST(SimpleClient, NothingListeningThrowsAtOnceAndLeavesNoDescriptor) {
    const int before = thrifttest::openDescriptors();
    remuxer::remuxerStatus status;
    status.servicesReady = true;
    const auto t0 = std::chrono::steady_clock::now();
    try {
        dbmanagerControlClient().getRemuxerStatus(status);
        FAIL() << "no exception";
    } catch (const TTransportException& e) {
        EXPECT_EQ(TTransportException::NOT_OPEN, e.getType());
    }
    // No retries nor waits for a refused connection (bound loosely: a loaded
    // machine stretches every call).
    EXPECT_LT(thrifttest::millisSince(t0), 2000);
    EXPECT_TRUE(status.servicesReady);  // untouched
    EXPECT_EQ(before, thrifttest::openDescriptors());
}

TEST(SimpleClient, SilentPeerEndsInTheReceiveTimeout) {
    thrifttest::PyPeer peer("silent", kDbmanagerControlPort);
    ASSERT_TRUE(peer.ready());
    const int before = thrifttest::openDescriptors();
    const auto t0 = std::chrono::steady_clock::now();
    remuxer::remuxerStatus status;
    EXPECT_THROW(dbmanagerControlClient().getRemuxerStatus(status), TTransportException);
    const auto took = thrifttest::millisSince(t0);
    EXPECT_GE(took, 400);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(before, thrifttest::openDescriptors());
    EXPECT_EQ(1, peer.connects());
}

TEST(SimpleClient, ZeroTimeoutsWaitUntilThePeerCloses) {
    const int lfd = thrifttest::listenOn("127.0.0.1", 8700);
    ASSERT_GE(lfd, 0);
    std::thread peer([lfd] {
        int c = accept(lfd, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        close(c);
    });
    const auto t0 = std::chrono::steady_clock::now();
    try {
        SimpleClient<controller::dbmanagerControlInterfaceClient> c("127.0.0.1", 8700, false, 0, -1, 0);
        remuxer::remuxerStatus status;
        c.getRemuxerStatus(status);
        ADD_FAILURE() << "no exception";
    } catch (const TTransportException& e) {
        EXPECT_EQ(TTransportException::END_OF_FILE, e.getType()) << e.what();
    }
    EXPECT_GE(thrifttest::millisSince(t0), 800);
    peer.join();
    close(lfd);
}

TEST(SimpleClient, LocalSocketFlagUsesTheUnixSocketPath) {
    const std::string host = "modipc-" + std::to_string(getpid());
    const std::string path = "/tmp/sock-" + host + "-9280";
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(lfd, 1));
    {
        SimpleClient<controller::dbmanagerControlInterfaceClient> c(host.c_str(), 9280, true, 500, 500, 500);
        pollfd p{lfd, POLLIN, 0};
        EXPECT_EQ(1, poll(&p, 1, 2000));  // the connection is waiting to be accepted
    }
    close(lfd);
    unlink(path.c_str());
}

}  // namespace

// A server on every address with a peer filter: an allowed peer is served,
// a refused one is closed unanswered and the server goes on.
TEST(SimpleServer, PeerFilterOnEveryAddress) {
    auto handler = std::make_shared<CountingNotify>();
    auto processor = std::make_shared<controller::dbmanagerEsclavoNotifyProcessor>(handler);
    std::atomic<bool> allow{false};
    std::string seen;
    std::mutex seenLock;
    SimpleServer server(processor, kDbmanagerNotifyPort, [&](const std::string& peer) {
        std::lock_guard<std::mutex> g(seenLock);
        seen = peer;
        return allow.load();
    });
    server.start();
    ASSERT_TRUE(server.waitForStart(5000));
    thrifttest::LogCapture log;
    EXPECT_THROW(dbmanagerNotifyClient().notifyDbmanagerStarted(), apache::thrift::TException);
    EXPECT_THROW(dbmanagerNotifyClient().notifyDbmanagerStarted(), apache::thrift::TException);
    {
        std::lock_guard<std::mutex> g(seenLock);
        EXPECT_EQ("127.0.0.1", seen);  // an IPv4 peer in dotted form
    }
    bool logged = false;
    for (const std::string& line : log.lines()) logged |= line.find("connection from 127.0.0.1 refused") != std::string::npos;
    EXPECT_TRUE(logged);
    allow = true;
    dbmanagerNotifyClient().notifyDbmanagerStarted();
    EXPECT_EQ(1, handler->started.load());
}
