// Port plan of the per-index loopback services.
#include <climits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <moduleipc/cicamtask_ports.h>
#include <moduleipc/nimrf_port.h>
#include <moduleipc/psimux_ports.h>
#include <moduleipc/sitask_ports.h>

#include "thrift_test_util.h"

namespace {

// Used to check that the largest unsigned index is refused and not wrapped into a valid port.
constexpr unsigned kAllOnes = UINT_MAX;  // what the shm index helpers give for an unknown input

// Returns the text of an out_of_range thrown by fn, or "(nothing thrown)" so a missing exception
// shows as a string mismatch; other exception types pass through to the test.
std::string thrownText(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Rows for the functions that return -1 and write a log line rather than throw.
struct SoftCase {
    unsigned index;
    inType type;
    int port;  // -1: refused with a log line
};

// RF indices 1 to 8 map to 9199 plus index (8 gives 9207), IP indices 1 to 32 to 9207 plus index
// (32 gives 9239); 0, out of range and UINT_MAX are refused, and an unknown type 7 is handled like
// RF (3 gives 9202).
TEST(SitaskPorts, ControlPortPerKindAndIndex) {
    const SoftCase cases[] = {
        {1, INPUT_RF, 9200},  {8, INPUT_RF, 9207},  {9, INPUT_RF, -1},  {0, INPUT_RF, -1},
        {kAllOnes, INPUT_RF, -1}, {1, INPUT_IP, 9208}, {2, INPUT_IP, 9209}, {32, INPUT_IP, 9239},
        {33, INPUT_IP, -1}, {0, INPUT_IP, -1},  {kAllOnes, INPUT_IP, -1}, {3, static_cast<inType>(7), 9202},
    };
    thrifttest::LogCapture log;
    for (const auto& c : cases) {
        log.clear();
        SCOPED_TRACE("index " + std::to_string(c.index) + " type " + std::to_string(c.type));
        EXPECT_EQ(c.port, sitaskControlServer::setThriftPort(c.index, c.type));
        if (c.port < 0) {
            ASSERT_EQ(1u, log.lines().size());
            // Level 3, the function name and the index, with a trailing space.
            EXPECT_EQ("3 setThriftPort: invalid sitask input index " + std::to_string(c.index) + " ",
                      log.lines()[0]);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

// RF UDP ports are 1247 plus index (1 gives 1248); refused indices log one line each.
TEST(SitaskPorts, UdpPorts) {
    thrifttest::LogCapture log;
    const SoftCase rf[] = {{1, INPUT_RF, 1248}, {8, INPUT_RF, 1255}, {9, INPUT_RF, -1}, {0, INPUT_RF, -1}};
    for (const auto& c : rf) {
        log.clear();
        EXPECT_EQ(c.port, sitaskControlServer::setUdpPort(c.index, c.type)) << c.index;
        EXPECT_EQ(c.port < 0 ? 1u : 0u, log.lines().size()) << c.index;
    }
    log.clear();
    // An IP input has no per-input UDP port, and that is no error.
    EXPECT_EQ(-1, sitaskControlServer::setUdpPort(1, INPUT_IP));
    EXPECT_EQ(-1, sitaskControlServer::setUdpPort(99, INPUT_IP));
    EXPECT_TRUE(log.lines().empty());
    // Only IP inputs share the one muxed UDP port.
    EXPECT_EQ(1256, sitaskControlServer::setUdpMuxedPort(INPUT_IP));
    EXPECT_EQ(-1, sitaskControlServer::setUdpMuxedPort(INPUT_RF));
}

// RF 1 to 8 map to 9249 plus index, IP 1 to 32 to 9257 plus index (22 gives 9279, 26 gives 9283);
// IP 23 to 25 would land on 9280, 9281 and 9282, the ports of the remuxer's own services, so they
// throw.
TEST(SitaskPorts, RemuxerInputPortRefusesOutOfRangeAndTheRemuxerOwnPorts) {
    struct Case {
        unsigned index;
        inType type;
        int port;  // -1: throws
    } cases[] = {
        {1, INPUT_RF, 9250},  {3, INPUT_RF, 9252},  {8, INPUT_RF, 9257},  {9, INPUT_RF, -1},
        {0, INPUT_RF, -1},    {kAllOnes, INPUT_RF, -1}, {1, INPUT_IP, 9258}, {22, INPUT_IP, 9279},
        {23, INPUT_IP, -1},   {24, INPUT_IP, -1},   {25, INPUT_IP, -1},   {26, INPUT_IP, 9283},
        {32, INPUT_IP, 9289}, {33, INPUT_IP, -1},   {0, INPUT_IP, -1},
    };
    thrifttest::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index) + " type " + std::to_string(c.type));
        if (c.port > 0) {
            EXPECT_EQ(c.port, remuxerInput::setThriftPort(c.index, c.type));
            // The client's constructor must compute the same port as the static function.
            EXPECT_EQ(c.port, remuxerInputClient(c.index, c.type).thriftPort);
        } else {
            const std::string want = "invalid sitask remuxer notify input index " + std::to_string(c.index);
            EXPECT_EQ(want, thrownText([&] { remuxerInput::setThriftPort(c.index, c.type); }));
            if (c.type == INPUT_IP && c.index >= 23 && c.index <= 25) {
                // The task's client of such an input exists, with no port to call.
                EXPECT_EQ(remuxerInputClient::NO_REMUXER_INPUT_PORT, remuxerInputClient(c.index, c.type).thriftPort);
            } else {
                EXPECT_EQ(want, thrownText([&] { remuxerInputClient client(c.index, c.type); }));
            }
        }
    }
    // This function throws instead of logging, so nothing reaches the log.
    EXPECT_TRUE(log.lines().empty());
}

// Concrete handlers over the abstract bases.
struct SitaskHandler : sitaskControlServer, vornal::thrift::sitask::sitaskControlInterfaceNull {
    SitaskHandler(unsigned i, inType t) : sitaskControlServer(i, t) {}
};
struct RemuxerInputHandler : remuxerInput, vornal::thrift::remuxer::RemuxerInputNull {
    RemuxerInputHandler(unsigned i, inType t) : remuxerInput(i, t) {}
};

TEST(SitaskPorts, ObjectsHoldTheirInputPorts) {
    RemuxerInputHandler rfIn(3, INPUT_RF);
    EXPECT_EQ(9252, rfIn.thriftPort);
    // An RF input's UDP port follows the sitask plan: 1247 plus 3.
    EXPECT_EQ(1250, rfIn.udpPort);
    EXPECT_EQ(-1, rfIn.udpMuxedPort);

    SitaskHandler ipTask(2, INPUT_IP);
    EXPECT_EQ(9209, ipTask.thriftPort);
    EXPECT_EQ(-1, ipTask.udpPort);
    EXPECT_EQ(1256, ipTask.udpMuxedPort);
    EXPECT_EQ(9209, sitaskControlClient(2, INPUT_IP).thriftPort);

    // Out of range: every port -1, one log line per failing function.
    thrifttest::LogCapture log;
    // Index 9 on RF fails setThriftPort and setUdpPort, one line each; setUdpMuxedPort gives -1
    // for RF without a line.
    SitaskHandler bad(9, INPUT_RF);
    EXPECT_EQ(-1, bad.thriftPort);
    EXPECT_EQ(-1, bad.udpPort);
    EXPECT_EQ(-1, bad.udpMuxedPort);
    ASSERT_EQ(2u, log.lines().size());
    EXPECT_EQ("3 setThriftPort: invalid sitask input index 9 ", log.lines()[0]);
    EXPECT_EQ("3 setUdpPort: invalid sitask input index 9 ", log.lines()[1]);

    // remuxerInput's constructor lets the out_of_range for IP 33 escape.
    EXPECT_THROW(RemuxerInputHandler(33, INPUT_IP), std::out_of_range);
}

// Ports are 8099 plus index; kAllOnes - 8098 would make that sum wrap to exactly 0, and UINT_MAX
// to 8098, so both check that wrapping never yields a port.
TEST(NimrfPort, PortPerInput) {
    const struct {
        unsigned index;
        int port;
    } cases[] = {{1, 8100}, {8, 8107}, {9, -1}, {0, -1}, {kAllOnes, -1}, {kAllOnes - 8098, -1}};
    thrifttest::LogCapture log;
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(c.port, nimrfControlServer::setThriftPort(c.index)) << c.index;
        EXPECT_EQ(c.port, nimrfControlClient(c.index).port) << c.index;
        if (c.port < 0) {
            // log was cleared at the start of the pass; setThriftPort and the client's constructor
            // each add one line.
            ASSERT_EQ(2u, log.lines().size()) << c.index;
            EXPECT_EQ("3 setThriftPort: invalid nimrf input index " + std::to_string(c.index) + " ",
                      log.lines()[0]);
        } else {
            EXPECT_TRUE(log.lines().empty()) << c.index;
        }
    }
}

// Type 0: control 9699 plus index (1 to 32), notify 32 higher; type 1: 9763 plus index, notify
// +32; type 2: 9827 plus index (1 to 128), notify +128; type 3: 10099 plus index (1 to 8), notify
// +8; types 4 and -1 fall back to type 0.
TEST(PsimuxPorts, ControlAndNotifyPortsPerKind) {
    const struct {
        int type;
        unsigned index;
        int control;  // -1: both throw
        int notify;
    } cases[] = {
        {0, 1, 9700, 9732},     {0, 32, 9731, 9763},     {0, 33, -1, -1},        {0, 0, -1, -1},
        {1, 1, 9764, 9796},     {1, 32, 9795, 9827},     {1, 33, -1, -1},        {1, 0, -1, -1},
        {2, 1, 9828, 9956},     {2, 128, 9955, 10083},   {2, 129, -1, -1},       {2, 0, -1, -1},
        {3, 1, 10100, 10108},   {3, 8, 10107, 10115},    {3, 9, -1, -1},         {3, kAllOnes, -1, -1},
        {4, 1, 9700, 9732},     {-1, 32, 9731, 9763},    {-1, 33, -1, -1},
    };
    for (const auto& c : cases) {
        const auto type = static_cast<psi_target_type_t>(c.type);
        SCOPED_TRACE("type " + std::to_string(c.type) + " index " + std::to_string(c.index));
        if (c.control > 0) {
            EXPECT_EQ(c.control, PSIMuxControlSrvClient::setPSIMuxControlThriftPort(c.index, type));
            EXPECT_EQ(c.control, PSIMuxControlSrvClient(c.index, type).port);
            EXPECT_EQ(c.notify, PSIMuxNotify::setPSIMuxNotifyThriftPort(c.index, type));
        } else {
            const std::string idx = std::to_string(c.index);
            EXPECT_EQ("invalid tablemuxtask server input index " + idx,
                      thrownText([&] { PSIMuxControlSrvClient client(c.index, type); }));
            EXPECT_EQ("invalid tablemuxtask notify input index " + idx,
                      thrownText([&] { PSIMuxNotify::setPSIMuxNotifyThriftPort(c.index, type); }));
        }
    }
}

// Only cams 1 and 2 have ports: control 9500 and 9510, notify 9520 and 9530; 0, 3 and UINT_MAX
// throw out_of_range from both the client and the notify function.
TEST(CicamtaskPorts, OnlyCamOneAndTwo) {
    EXPECT_EQ(9500, cicamtaskCamControlClient::setCamControlThriftPort(1));
    EXPECT_EQ(9510, cicamtaskCamControlClient::setCamControlThriftPort(2));
    EXPECT_EQ(9520, cicamtaskCamNotify::setCamNotifyThriftPort(1));
    EXPECT_EQ(9530, cicamtaskCamNotify::setCamNotifyThriftPort(2));
    EXPECT_EQ(9510, cicamtaskCamControlClient(2).port);
    for (unsigned index : {0u, 3u, kAllOnes}) {
        const std::string idx = std::to_string(index);
        EXPECT_EQ("invalid cicamtask control input index " + idx,
                  thrownText([&] { cicamtaskCamControlClient client(index); }));
        EXPECT_EQ("invalid cicamtask notify input index " + idx,
                  thrownText([&] { cicamtaskCamNotify::setCamNotifyThriftPort(index); }));
    }
}

}  // namespace
