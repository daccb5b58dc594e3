// Services of the controller, module and e-mail definitions between C++
// and a Python peer: C++ servers answer Python clients on the ports of the
// port plan, and C++ clients meet a Python server whose reply lacks the
// result.  Runs in a network namespace of its own.

#include "EmailSrv.h"
#include "ModuleAgentTaskNotifySrv.h"
#include "ModuleAgentTaskSrv.h"
#include "dbmanagerControlInterface.h"
#include "dbmanagerEsclavoNotify.h"
#include "general_types.h"
#include "roundtrip_common.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace c = vornal::thrift::controller;
namespace g = vornal::thrift::general;
namespace m = vornal::thrift::module;
namespace r = vornal::thrift::remuxer;
using apache::thrift::TApplicationException;
using namespace vornal::test::idl;

namespace {

// Handler for the notify service that records one text line per call, so the test can compare the
// whole sequence afterwards.
class NotifyRecorder : public c::dbmanagerEsclavoNotifyIf {
public:
    void notifyDbmanagerStarted() override { add("started"); }
    void newRemuxerStatusForController(const r::remuxerStatus& status) override {
        // Only the ready flag and the number of inputs are recorded, which is enough to tell the
        // sent values apart.
        add(std::string("status ready=") + (status.servicesReady ? "1" : "0") +
            " inputs=" + std::to_string(status.Inputs.size()));
    }
    void newBitratesForController(const r::remuxerBitrates& bitrates) override {
        // at() requires input 2 and service 10. The Python call below sends exactly that, and the
        // line records its peak, 3500.
        add("bitrates inputs=" + std::to_string(bitrates.InputBitrates.size()) + " peak=" +
            std::to_string(bitrates.InputBitrates.at(2).Services.at(10).peakBitrateKbps));
    }
    // Returns a copy taken under the lock that add uses, so a reader never sees the vector in the
    // middle of a push.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> l(mu_);
        return calls_;
    }

private:
    void add(const std::string& s) {
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back(s);
    }
    std::mutex mu_;
    std::vector<std::string> calls_;
};

// Query handler whose status always has servicesReady true and one default output under key 7.
class StatusSource : public c::dbmanagerControlInterfaceIf {
public:
    void getRemuxerStatus(r::remuxerStatus& out) override {
        out.__set_servicesReady(true);
        // operator[] inserts a default entry for key 7, so Outputs is not empty on the wire.
        out.Outputs[7];
    }
};

// Management handler with fixed answers: most steps return true, updateRunBackup returns false,
// and three methods throw so the test can see each error path.
class ModuleAgent : public m::ModuleAgentTaskSrvIf {
public:
    void getId(m::ModuleId& id) override {
        id.__set_model("MODEL-X");
        id.__set_serialNumber("0042");
        id.__set_hwVersion("1.2");
        id.__set_swVersion("5.0.1");
        id.__set_lifetimeHours(321);
    }
    bool resetFactoryDefaults() override { return true; }
    void updateGetStatus(m::ModuleUpdateStatus& st) override {
        // Reuses getId so the status carries the same identity that getId returns.
        getId(st.moduleId);
        st.updateInfo.__set_updateState(m::MODULE_UPDATE_STATE_BACKUP_STARTED);
    }
    // FsckNeeded is thrown from a bool method; the test shows it reaching Python as a declared
    // exception.
    bool updateStopServices() override { throw m::FsckNeeded(); }
    bool updateRunBackup() override { return false; }
    bool updateRunPreUpgrade() override { return true; }
    bool updateRunUpgrade() override { return true; }
    bool updateRunPostUpgrade() override { return true; }
    bool updateReboot() override { return true; }
    bool updateFinish() override { return true; }
    bool updateRunIntegrityCheck() override { return true; }
    bool updateSetActiveOK() override { return true; }
    bool updateSetBackupOK() override { return true; }
    bool setTime(const int64_t timestamp) override {
        lastTime = timestamp;
        return true;
    }
    // Unlike FsckNeeded, this exception reaches the client only as an application exception
    // carrying its text, as the test below shows.
    void getLogFiles(std::string&) override { throw m::ErrorGettingLogFiles(); }
    void getModuleMACs(std::vector<std::string>&) override { throw m::NoInfoAvailable(); }

    // Stays -1 until setTime runs, so the test can tell that the call reached the handler.
    int64_t lastTime = -1;
};

// Runs the Python client; returns its output, failing the test on a
// non-zero status.
std::string pyCall(const std::string& service, int port, const std::string& method,
                   const std::string& args = "", const std::string& expect = "") {
    // Builds the peer command. The service, args and expect values are shell-quoted because they
    // hold spaces, quotes and brackets.
    std::string cmd = "call --service " + vornal::test::shellQuote(service) + " --port " +
                      std::to_string(port) + " --method " + method;
    if (!args.empty()) cmd += " --args " + vornal::test::shellQuote(args);
    if (!expect.empty()) cmd += " --expect " + vornal::test::shellQuote(expect);
    PyRun r = runPeer(cmd);
    // EXPECT rather than ASSERT, so a failing call is reported and its output is still returned
    // for the caller's own check.
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

}  // namespace

TEST(ControllerServices, NotificationsFromPythonReachTheHandler) {
    auto handler = std::make_shared<NotifyRecorder>();
    LoopbackServer server(std::make_shared<c::dbmanagerEsclavoNotifyProcessor>(handler),
                          g::DBMANAGER_NOTIFY_PORT);
    const std::string svc = "controller.dbmanagerEsclavoNotify";
    // A void method answers with no value, which the Python client prints as None.
    EXPECT_EQ(pyCall(svc, g::DBMANAGER_NOTIFY_PORT, "notifyDbmanagerStarted"), "result: None\n");
    EXPECT_EQ(pyCall(svc, g::DBMANAGER_NOTIFY_PORT, "newRemuxerStatusForController",
                     "[remuxercore.remuxerStatus(servicesReady=False, Inputs={}, Outputs={})]"),
              "result: None\n");
    EXPECT_EQ(pyCall(svc, g::DBMANAGER_NOTIFY_PORT, "newBitratesForController",
                     "[remuxercore.remuxerBitrates(InputBitrates={2: remuxercore.ioBitrateReport("
                     "Services={10: remuxercore.ServiceBitrates(peakBitrateKbps=3500,"
                     " minBitrateKbps=0, meanBitrateKbps=0)})})]"),
              "result: None\n");
    // The recorded order matches the order of the three calls, because each call waits for its
    // reply before the next one starts.
    EXPECT_EQ(handler->calls(), (std::vector<std::string>{"started", "status ready=0 inputs=0",
                                                          "bitrates inputs=1 peak=3500"}));
}

TEST(ControllerServices, StatusQueryAndUnknownMethod) {
    LoopbackServer server(
        std::make_shared<c::dbmanagerControlInterfaceProcessor>(std::make_shared<StatusSource>()),
        g::DBMANAGER_SRV_PORT);
    PyRun check = runPeer(
        "call --service controller.dbmanagerControlInterface --port " +
        std::to_string(g::DBMANAGER_SRV_PORT) + " --method getRemuxerStatus");
    ASSERT_EQ(check.status, 0) << check.output;
    // rfind with start 0 can only match at the beginning, so this is a prefix test; the text of
    // the default output entry that follows is not pinned.
    EXPECT_EQ(check.output.rfind("result: remuxerStatus(servicesReady=True, Inputs={}, Outputs={7: ", 0),
              0u)
        << check.output;

    // An unknown name gets an application exception of type 1; the
    // connection stays usable for the next call.
    PyRun raw = runPeer("rawcall --port " + std::to_string(g::DBMANAGER_SRV_PORT) +
                        " --method updateStatus --method getRemuxerStatus");
    ASSERT_EQ(raw.status, 0) << raw.output;
    // rawcall sends both names on one connection. In the expected lines, 3 and 2 are Thrift's
    // exception and reply message types, and exception type 1 is UNKNOWN_METHOD.
    EXPECT_EQ(raw.output,
              "updateStatus 3 0 exception 1 Invalid method name: 'updateStatus'\n"
              "getRemuxerStatus 2 1 reply\n");
}

TEST(ModuleServices, ManagementServiceAnswersPython) {
    auto handler = std::make_shared<ModuleAgent>();
    LoopbackServer server(std::make_shared<m::ModuleAgentTaskSrvProcessor>(handler), g::MT_SRV_PORT);
    const std::string svc = "module.ModuleAgentTaskSrv";
    const int port = g::MT_SRV_PORT;

    // The expected text goes to the peer with --expect; the return value is unused, and pyCall
    // fails the test on any non-zero peer status.
    pyCall(svc, port, "getId", "",
           "module.ModuleId(model='MODEL-X', serialNumber='0042', hwVersion='1.2',"
           " swVersion='5.0.1', lifetimeHours=321)");
    // updateState 3 in the expected text is MODULE_UPDATE_STATE_BACKUP_STARTED, the value that
    // updateGetStatus sets.
    pyCall(svc, port, "updateGetStatus", "",
           "module.ModuleUpdateStatus(moduleId=module.ModuleId(model='MODEL-X', serialNumber='0042',"
           " hwVersion='1.2', swVersion='5.0.1', lifetimeHours=321),"
           " updateInfo=module.ModuleUpdateInfo(initUpdateState=0, initUpdateBootState=0,"
           " updateState=3))");
    // A false step result is an ordinary reply.
    EXPECT_EQ(pyCall(svc, port, "updateRunBackup"), "result: False\n");
    // A declared exception travels in the reply and is raised by the client.
    EXPECT_EQ(pyCall(svc, port, "updateStopServices"), "exception: FsckNeeded: FsckNeeded(message=None)\n");
    EXPECT_EQ(pyCall(svc, port, "getModuleMACs"),
              "exception: NoInfoAvailable: NoInfoAvailable(message=None)\n");
    // An undeclared one becomes an application exception with its text.
    EXPECT_EQ(pyCall(svc, port, "getLogFiles"),
              "exception: TApplicationException: 0 TException - service has thrown: "
              "ErrorGettingLogFiles()\n");
    // 2**40 + 5 = 1099511627781 is larger than any 32-bit integer, so the check below shows that
    // the parameter crosses as a 64-bit value.
    EXPECT_EQ(pyCall(svc, port, "setTime", "[2**40 + 5]"), "result: True\n");
    EXPECT_EQ(handler->lastTime, (int64_t{1} << 40) + 5);

    PyRun raw = runPeer("rawcall --port " + std::to_string(port) +
                        " --method updateStatus --method updateFinish");
    ASSERT_EQ(raw.status, 0) << raw.output;
    // As on the controller service, an unknown name gets exception type 1, and the next call on
    // the same connection still gets its reply.
    EXPECT_EQ(raw.output,
              "updateStatus 3 0 exception 1 Invalid method name: 'updateStatus'\n"
              "updateFinish 2 1 reply\n");
}

// A reply that carries neither the result nor a declared exception.
TEST(ServiceClients, ReplyWithoutResult) {
    TempDir dir;
    // One client call. throws says whether a reply without a result must raise an exception.
    struct Case {
        const char* method;
        std::function<void(LoopbackConnection&)> call;
        bool throws;
    };
    // The first four methods return a value, so their clients must fail when the reply carries
    // neither the value nor a declared exception; the two void methods accept the empty reply.
    const std::vector<Case> cases = {
        {"getRemuxerStatus",
         [](LoopbackConnection& k) {
             r::remuxerStatus st;
             c::dbmanagerControlInterfaceClient(k.protocol).getRemuxerStatus(st);
         },
         true},
        {"getId",
         [](LoopbackConnection& k) {
             m::ModuleId id;
             m::ModuleAgentTaskSrvClient(k.protocol).getId(id);
         },
         true},
        {"updateStopServices",
         [](LoopbackConnection& k) { m::ModuleAgentTaskSrvClient(k.protocol).updateStopServices(); },
         true},
        {"sendEmail",
         [](LoopbackConnection& k) {
             vornal::thrift::zvkserver::email::EmailSrvClient(k.protocol)
                 .sendEmail("SN", vornal::thrift::zvkserver::email::Email());
         },
         true},
        // void methods have nothing to miss
        {"moduleInitialized",
         [](LoopbackConnection& k) {
             m::ModuleAgentTaskNotifySrvClient(k.protocol).moduleInitialized(m::SLOT_ALL);
         },
         false},
        {"newBitratesForController",
         [](LoopbackConnection& k) {
             c::dbmanagerEsclavoNotifyClient(k.protocol).newBitratesForController(r::remuxerBitrates());
         },
         false},
    };
    int port = 20000;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.method);
        // Each case gets a fresh peer on its own port; ++port runs before use, so the ports count
        // up from 20001, outside the port plan.
        EmptyReplyPeer peer(dir, ++port);
        // ASSERT stops the test if a peer is not listening, rather than letting the client try to
        // connect to nothing.
        ASSERT_TRUE(peer.listening());
        LoopbackConnection conn(port);
        if (!tc.throws) {
            EXPECT_NO_THROW(tc.call(conn));
            // Void cases end here; the try block below is only for methods with a result.
            continue;
        }
        try {
            tc.call(conn);
            // Reached only if the call returned normally. An exception of another type escapes the
            // catch, and gtest records it as a failure.
            ADD_FAILURE() << "no exception";
        } catch (const TApplicationException& e) {
            EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
            // The text joins the method name with " failed: unknown result", as in "getId failed:
            // unknown result".
            EXPECT_EQ(std::string(e.what()), std::string(tc.method) + " failed: unknown result");
        }
    }
}
