// One-call client wrappers against Python and C++ peers on the ports of the
// plan.  Runs in a private network namespace.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include <moduleipc/cicamtask_ports.h>
#include <moduleipc/dbmanager_clients.h>
#include <moduleipc/nimrf_port.h>
#include <moduleipc/psimux_ports.h>
#include <moduleipc/remuxer_clients.h>
#include <moduleipc/sitask_ports.h>
#include <moduleipc/thrift_utils.h>

#include "thrift_test_util.h"

using apache::thrift::TApplicationException;
using apache::thrift::transport::TTransportException;
using namespace vornal::thrift;

namespace {

TEST(ServiceClients, SitaskQueriesPassArgumentsAndReturnRepliesOneConnectionEach) {
    thrifttest::PyPeer peer("sitask", 9200);  // RF input 1
    ASSERT_TRUE(peer.ready());
    const int before = thrifttest::openDescriptors();
    sitaskControlClient client(1, INPUT_RF);

    // The peer logs the arguments in decimal, so 0x42, 1, 2 show up below as "66 1 2" and 0x40, 7
    // as "64 7".
    const auto sdt = client.getbSDT(0x42, 1, 2);
    // The reply list is compared element by element, so the trailing empty string must come back
    // as a third entry and not be dropped.
    EXPECT_EQ((std::vector<std::string>{"\x42\x01", std::string("\x42\x02"), ""}), sdt);
    EXPECT_TRUE(client.getbNIT(0x40, 7).empty());
    const auto networks = client.getDvbNetworks();
    ASSERT_EQ(1u, networks.size());
    EXPECT_EQ(0x40, networks[0].tid);
    EXPECT_EQ(12, networks[0].networkID);
    EXPECT_EQ(1234567890123LL, client.getMuxTime());
    EXPECT_EQ(7, client.dumpSitask("dump", "mux"));
    // sitaskRestart returns nothing, so its arrival is checked only through the peer's log line
    // below, where STANDARD_DVB travels as 1.
    client.sitaskRestart(sitask::STANDARD_DVB);

    // Six calls above (getbSDT, getbNIT, getDvbNetworks, getMuxTime, dumpSitask, sitaskRestart)
    // give six connects: the client opens a fresh connection for each call instead of keeping one.
    EXPECT_EQ(6, peer.connects());
    EXPECT_TRUE(peer.waitFor("call getbSDT 66 1 2"));
    EXPECT_TRUE(peer.waitFor("call getbNIT 64 7"));
    EXPECT_TRUE(peer.waitFor("call sitaskRestart 1"));
    // The count taken before the client was built must match again, so no call may leave a socket
    // open.
    EXPECT_EQ(before, thrifttest::openDescriptors());
}

// Each case starts its peer with the extra true flag and expects the wrapper to throw
// TApplicationException of type MISSING_RESULT, whose text is the method name followed by "failed:
// unknown result".
TEST(ServiceClients, ReplyWithoutResultRaisesMissingResult) {
    struct Case {
        const char* service;
        int port;
        const char* text;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"sitask", 9208, "getMuxTime failed: unknown result", [] { sitaskControlClient(1, INPUT_IP).getMuxTime(); }},
        {"remuxercontrol", 9280, "getStatus failed: unknown result",
         [] {
             remuxer::remuxerStatus s;
             remuxerControlClient(9280).getStatus(s);
         }},
        {"dbcontrol", 8000, "getRemuxerStatus failed: unknown result",
         [] {
             remuxer::remuxerStatus s;
             dbmanagerControlClient().getRemuxerStatus(s);
         }},
        {"remuxercam", 9282, "mmiGetScreen failed: unknown result",
         [] {
             mmi::MMIScreen screen;
             remuxerCamClient(9282).mmiGetScreen(screen, 1, 2);
         }},
        {"nimrf", 8100, "getScanReport failed: unknown result",
         [] {
             nimrf::scanReport report;
             nimrfControlClient(1).getScanReport(report, 3);
         }},
    };
    // Measured before any peer exists; each peer is destroyed at the end of its loop pass, so the
    // final comparison sees only leaks from the clients.
    const int before = thrifttest::openDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        thrifttest::PyPeer peer(c.service, c.port, true);
        ASSERT_TRUE(peer.ready());
        try {
            c.call();
            // Reached only if the call returned normally, which this test treats as a failure.
            ADD_FAILURE() << "no exception";
        } catch (const TApplicationException& e) {
            EXPECT_EQ(TApplicationException::MISSING_RESULT, e.getType());
            EXPECT_STREQ(c.text, e.what());
        }
    }
    EXPECT_EQ(before, thrifttest::openDescriptors());
}

// Values from the peers must reach the caller unchanged, including negative ones such as -9; five
// cam calls and two control calls give five and two connects.
TEST(ServiceClients, RemuxerCamAndControlAnswersPassUnchanged) {
    thrifttest::PyPeer cam("remuxercam", 9282);
    thrifttest::PyPeer control("remuxercontrol", 9280);
    ASSERT_TRUE(cam.ready() && control.ready());
    remuxerCamClient camClient(9282);
    EXPECT_TRUE(camClient.RequestCAMReset(2, true));
    EXPECT_FALSE(camClient.RequestCAMReset(1, true));
    EXPECT_EQ(307, camClient.mmiStartSession(3));
    EXPECT_EQ(-9, camClient.mmiEndSession(1, 9));
    remuxer::CamStatus camStatus;
    camClient.getStatus(camStatus);
    EXPECT_EQ(5, cam.connects());

    remuxerControlClient controlClient(9280);
    remuxer::remuxerStatus status;
    controlClient.getStatus(status);
    EXPECT_TRUE(status.servicesReady);
    EXPECT_TRUE(controlClient.setRemuxerConfig(remuxer::remuxerConfig()));
    EXPECT_EQ(2, control.connects());
}

// Port 9258 is the remuxer input port of IP input 1; the calls without a result are checked
// through the peer's log with waitFor instead of return values, and four calls give four connects.
TEST(ServiceClients, RemuxerInputOnewayTablesReachThePeer) {
    thrifttest::PyPeer peer("remuxerinput", 9258);  // IP input 1
    ASSERT_TRUE(peer.ready());
    remuxerInputClient client(1, INPUT_IP);
    EXPECT_EQ(42, client.sitaskStarted());
    client.newPAT(dvb_tables::PAT());
    client.timedoutEITpf(1, 2, 3);
    client.removedCAT();
    EXPECT_TRUE(peer.waitFor("call newPAT"));
    EXPECT_TRUE(peer.waitFor("call timedoutEITpf 1 2 3"));
    EXPECT_TRUE(peer.waitFor("call removedCAT"));
    EXPECT_EQ(4, peer.connects());
}

TEST(ServiceClients, TunerPsimuxAndCiClients) {
    thrifttest::PyPeer tuner("nimrf", 8107);
    thrifttest::PyPeer psimux("psimux", 10100);
    thrifttest::PyPeer ci("ci", 9510);
    ASSERT_TRUE(tuner.ready() && psimux.ready() && ci.ready());

    nimrf::scanReport report;
    // Tuner index 8 maps to 8107; the peer echoes the requested scan id, so -5 must survive the
    // round trip as a negative number.
    nimrfControlClient(8).getScanReport(report, -5);
    EXPECT_EQ(-5, report.scanID);

    // A CAM target with index 1 maps to port 10100 in the psimux plan, where this peer listens.
    PSIMuxControlSrvClient mux(1, PSI_TARGET_CAM);
    EXPECT_TRUE(mux.areYouThere());
    EXPECT_EQ(0, mux.setConfig(module::PSIMuxConfig()));
    EXPECT_EQ(-1, mux.NewEITpf({}));
    mux.StopEITpf(12);
    EXPECT_TRUE(psimux.waitFor("call StopEITpf 12"));

    // Cam index 2 maps to 9510; five calls on this client give five connects.
    cicamtaskCamControlClient cam(2);
    EXPECT_EQ(2, cam.getCiHardware());
    EXPECT_TRUE(cam.RequestCAMReset(false));
    EXPECT_FALSE(cam.RequestCAMReset(true));
    EXPECT_EQ(77, cam.mmiStartSession());
    ci_module::CiCamTaskStatus status;
    cam.getCAMStatus(status);
    EXPECT_EQ(58, status.camBitrate);
    EXPECT_EQ(5, ci.connects());
}

// Tuner index 9 gets port -1, and the wrapper reports that as a TTransportException at call time
// rather than throwing from the constructor; the other clients point at ports where nothing
// listens.
TEST(ServiceClients, RefusedIndexOrNothingListeningFailsEveryCall) {
    const int before = thrifttest::openDescriptors();
    nimrf::scanReport report;
    EXPECT_THROW(nimrfControlClient(9).getScanReport(report, 1), TTransportException);  // port -1
    sitaskControlClient none(3, INPUT_RF);
    EXPECT_THROW(none.getDvbMuxes(), TTransportException);
    // A failed call must leave the same object able to try again and fail the same way.
    EXPECT_THROW(none.getDvbMuxes(), TTransportException);  // the object stays usable
    EXPECT_THROW(remuxerDbmanagerNotifyClient(9281).clearAllRemappings(), TTransportException);
    EXPECT_THROW(remuxerInputClient(2, INPUT_RF).newPAT(dvb_tables::PAT()), TTransportException);
    EXPECT_THROW(cicamtaskCamControlClient(1).mmiStartSession(), TTransportException);
    EXPECT_EQ(before, thrifttest::openDescriptors());
}

// The database manager's side against the collector's side, both in C++.
struct StatusSource : dbmanagerControlServer {
    // One input under key 257 lets the caller check that the map crosses the wire with its key
    // intact.
    void getRemuxerStatus(remuxer::remuxerStatus& s) override {
        s.servicesReady = true;
        s.Inputs[257] = remuxer::inputStatus();
    }
};
struct StatusSink : dbmanagerNotifyServer {
    // Each handler appends to calls under this lock.
    std::mutex m;
    std::vector<std::string> calls;
    void notifyDbmanagerStarted() override {
        std::lock_guard<std::mutex> l(m);
        calls.push_back("started");
    }
    void newRemuxerStatusForController(const remuxer::remuxerStatus& s) override {
        std::lock_guard<std::mutex> l(m);
        // Records the map's size, so StatusSource's single entry yields "status 1".
        calls.push_back("status " + std::to_string(s.Inputs.size()));
    }
    void newBitratesForController(const remuxer::remuxerBitrates&) override {
        std::lock_guard<std::mutex> l(m);
        calls.push_back("bitrates");
    }
};

// Both C++ servers listen on the fixed dbmanager ports, and the default-constructed clients must
// find them without being given a port.
TEST(ServiceClients, DatabaseManagerControlAndNotifications) {
    auto source = std::make_shared<StatusSource>();
    auto sink = std::make_shared<StatusSink>();
    auto control = std::make_shared<utils::SimpleServer>(
        std::make_shared<controller::dbmanagerControlInterfaceProcessor>(source), kDbmanagerControlPort);
    auto notify = std::make_shared<utils::SimpleServer>(
        std::make_shared<controller::dbmanagerEsclavoNotifyProcessor>(sink), kDbmanagerNotifyPort);
    control->start();
    notify->start();
    // Both servers must report started before any client connects, or the first calls could be
    // refused.
    ASSERT_TRUE(control->waitForStart(5000) && notify->waitForStart(5000));

    remuxer::remuxerStatus status;
    dbmanagerControlClient().getRemuxerStatus(status);
    EXPECT_TRUE(status.servicesReady);
    ASSERT_EQ(1u, status.Inputs.count(257));

    dbmanagerNotifyClient client;
    client.notifyDbmanagerStarted();
    client.newRemuxerStatusForController(status);
    client.newBitratesForController(remuxer::remuxerBitrates());
    // Checked right after the calls return, so each notification must already be handled, in send
    // order, by then.
    EXPECT_EQ((std::vector<std::string>{"started", "status 1", "bitrates"}), sink->calls);
}

}  // namespace
