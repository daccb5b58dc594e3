// One C++ server per service of the PSI/SI task, remultiplexer, CI task and
// PSI-mux definitions answers a Python client on its port; oneway methods
// send nothing back; the PSI-mux control service answers every method in
// order.  Runs in a network namespace of its own.

#include "OTableMuxTaskControlSrv.h"
#include "OTableMuxTaskNotifySrv.h"
#include "PSIMuxControlSrv.h"
#include "PSIMuxNotifySrv.h"
#include "RemuxerInput.h"
#include "ci_common_constants.h"
#include "cm_CIControlSrv.h"
#include "cm_CINotifySrv.h"
#include "remuxerCamInterface.h"
#include "remuxerControlInterface.h"
#include "remuxerDbmanagerNotify.h"
#include "roundtrip_common.h"
#include "sitaskControlInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace t = vornal::thrift;
using apache::thrift::TApplicationException;
using namespace vornal::test::idl;

namespace {

// Calls seen by a handler, in order; oneway calls arrive after the client
// has moved on, so tests wait for them.
class CallLog {
public:
    // Appends under the lock and wakes every waiter, so a `waitFor` blocked in another thread
    // rechecks its count.
    void add(const std::string& s) {
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back(s);
        cv_.notify_all();
    }
    // Waits at most 5 seconds for at least `n` entries, then returns a copy of every entry so far.
    // On timeout it returns the shorter list, so the comparison fails instead of the test hanging.
    std::vector<std::string> waitFor(size_t n) {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait_for(l, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
        return calls_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
};

// Calls `method` from Python and returns its printed outcome ("result: ..."
// or "exception: ...").
std::string pyCall(const std::string& service, int port, const std::string& method,
                   const std::string& args = "") {
    // Service and arguments are shell-quoted; the method name is passed as given. A nonzero exit
    // status is reported, but the output is still parsed.
    PyRun r = runPeer("call --service " + vornal::test::shellQuote(service) + " --port " +
                      std::to_string(port) + " --method " + method +
                      (args.empty() ? "" : " --args " + vornal::test::shellQuote(args)));
    EXPECT_EQ(r.status, 0) << r.output;
    // The outcome is the last line the peer prints.
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // With trailing newlines removed, takes the text after the last newline, or the whole text if
    // there is none; for example "log\nresult: 1\n" gives "result: 1".
    return out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
}

// ---- PSI/SI task -------------------------------------------------------

class SitaskStub : public t::sitask::sitaskControlInterfaceNull {
public:
    // Appends one mux. `0x42` prints as 66, and `0x9000` cast to `int16_t` is -28672, which is
    // what Python prints.
    void getDvbMuxes(std::vector<t::sitask::dvbMux>& out) override {
        t::sitask::dvbMux m;
        m.tid = 0x42;
        m.transporID = static_cast<int16_t>(0x9000);
        m.originalNetworkID = 1;
        m.SDTversion = 7;
        out.push_back(m);
    }
    // Builds the first byte from `tid`, then a NUL byte, then `nid` in decimal. For arguments
    // `[0x40, -1]` that is '@', `\x00`, "-1", printed by Python as `b'@\x00-1'`.
    void getbNIT(std::vector<std::string>& out, const int8_t tid, const int16_t nid) override {
        out.push_back(std::string{static_cast<char>(tid), 0x00} + std::to_string(nid));
    }
    void gettPMT(t::dvb_tables::PMT& out, const int16_t) override { out.version = -1; }
    int64_t getMuxTime() override { return 1700000000; }
    // Throws a transport exception rather than a declared one, so the server turns it into an
    // application exception (see the test below).
    void getbPAT(std::vector<std::string>&) override {
        throw apache::thrift::transport::TTransportException("x");
    }
};

}  // namespace

TEST(SitaskControlService, AnswersPythonClient) {
    const int port = 9200;  // RF input 1
    LoopbackServer server(
        std::make_shared<t::sitask::sitaskControlInterfaceProcessor>(std::make_shared<SitaskStub>()),
        port);
    const std::string svc = "sitask.sitaskControlInterface";
    EXPECT_EQ(pyCall(svc, port, "getDvbMuxes"),
              "result: [dvbMux(tid=66, transporID=-28672, originalNetworkID=1, SDTversion=7)]");
    EXPECT_EQ(pyCall(svc, port, "getbNIT", "[0x40, -1]"), "result: [b'@\\x00-1']");
    EXPECT_EQ(pyCall(svc, port, "getMuxTime"), "result: 1700000000");
    EXPECT_EQ(pyCall(svc, port, "sitaskStop"), "result: None");
    EXPECT_NE(pyCall(svc, port, "gettPMT", "[1]").find("version=-1"), std::string::npos);
    // A handler failure comes back as an application exception of kind 0.
    EXPECT_EQ(pyCall(svc, port, "getbPAT"), "exception: TApplicationException: 0 x");

    // An unknown name (case counts) is answered with an exception under that
    // name and the call's sequence id; the connection stays usable.
    PyRun raw = runPeer("rawcall --port " + std::to_string(port) +
                        " --method getdvbnetworks --method getDvbNetworks");
    // Each printed line holds the name, message type, sequence id and outcome. Type 3 is an
    // exception and 2 a reply, and the sequence ids 0 and 1 follow the order of the calls.
    EXPECT_NE(raw.output.find("getdvbnetworks 3 0 exception 1 Invalid method name: 'getdvbnetworks'"
                              "\ngetDvbNetworks 2 1 reply"),
              std::string::npos)
        << raw.output;
}

// ---- Remultiplexer input (two-way and oneway) ---------------------------

namespace {

class RemuxerInputStub : public t::remuxer::RemuxerInputNull {
public:
    explicit RemuxerInputStub(CallLog& log) : log_(log) {}
    // Python prints this constant as 1.
    int32_t sitaskStarted() override { return t::sitask::STANDARD_DVB; }
    void newPAT(const t::dvb_tables::PAT& pat) override {
        log_.add("newPAT programs=" + std::to_string(pat.programs.size()));
    }
    // Logs before throwing, so the log shows the call arrived even though its handler fails.
    void timedoutPMT(const int16_t sid) override {
        log_.add("timedoutPMT " + std::to_string(sid));
        throw std::runtime_error("handler failure of a oneway call");
    }
    void timedoutEITpf(const int16_t sid, const int16_t tsid, const int16_t onid) override {
        log_.add("timedoutEITpf " + std::to_string(sid) + " " + std::to_string(tsid) + " " +
                 std::to_string(onid));
    }

private:
    CallLog& log_;
};

}  // namespace

TEST(RemuxerInputService, TwoWayAndOnewayCalls) {
    const int port = 9258;  // IP input 1
    CallLog log;
    LoopbackServer server(std::make_shared<t::remuxer::RemuxerInputProcessor>(
                              std::make_shared<RemuxerInputStub>(log)),
                          port);
    const std::string svc = "remuxerinput.RemuxerInput";
    EXPECT_EQ(pyCall(svc, port, "sitaskStarted"), "result: 1");
    // An empty program list, so the handler logs `programs=0`.
    EXPECT_EQ(pyCall(svc, port, "newPAT", "[dvb_tables.PAT(1, 2, True, [])]"), "result: None");
    EXPECT_EQ(log.waitFor(1).at(0), "newPAT programs=0");

    // On one connection: oneway calls (one whose handler throws) leave
    // nothing on the wire, so the two-way call that follows reads its own
    // reply.
    LoopbackConnection conn(port);
    t::remuxer::RemuxerInputClient client(conn.protocol);
    // `0x8001` as `int16_t` is -32767, as the log expects.
    client.timedoutPMT(static_cast<int16_t>(0x8001));
    client.timedoutEITpf(1, -2, 3);
    // Reading 1 here shows that no bytes for the two oneway calls came back ahead of this reply.
    EXPECT_EQ(client.sitaskStarted(), 1);
    // The log still holds the entry from the Python call, so three entries are awaited.
    EXPECT_EQ(log.waitFor(3), (std::vector<std::string>{"newPAT programs=0", "timedoutPMT -32767",
                                                       "timedoutEITpf 1 -2 3"}));
}

// ---- Remultiplexer control and notifications ----------------------------

namespace {

class RemuxerControlStub : public t::remuxer::remuxerControlInterfaceNull {
public:
    // Returns whether the `nit` field is set; the Python config below leaves it out, so the answer
    // is False.
    bool setRemuxerConfig(const t::remuxer::remuxerConfig& c) override { return c.__isset.nit; }
    void getStatus(t::remuxer::remuxerStatus& s) override {
        s.servicesReady = true;
        // `operator[]` creates input 5 and service `0x1234` on the way; Python shows that key as
        // 4660.
        s.Inputs[5].inputServices[0x1234].name = "One";
    }
};

class DbmanagerNotifyStub : public t::remuxer::remuxerDbmanagerNotifyNull {
public:
    explicit DbmanagerNotifyStub(CallLog& log) : log_(log) {}
    // `std::map` iterates in ascending key order, so -5 is logged before 3. `0x1FFF` prints as
    // 8191 and `0x20` as 32.
    void addPidRemappings(const std::map<int16_t, t::remuxer::remuxedPID>& m) override {
        std::string s = "addPidRemappings";
        for (const auto& p : m)
            s += " " + std::to_string(p.first) + ":" + std::to_string(p.second.inputPID);
        log_.add(s);
    }
    void clearServiceRemappings(const std::set<int16_t>& s) override {
        log_.add("clearServiceRemappings " + std::to_string(s.size()));
    }
    void clearAllRemappings() override { log_.add("clearAllRemappings"); }

private:
    CallLog& log_;
};

}  // namespace

TEST(RemuxerCoreServices, ControlAndNotificationAnswerPython) {
    LoopbackServer control(std::make_shared<t::remuxer::remuxerControlInterfaceProcessor>(
                               std::make_shared<RemuxerControlStub>()),
                           9280);
    // false is a result like any other.
    EXPECT_EQ(pyCall("remuxercore.remuxerControlInterface", 9280, "setRemuxerConfig",
                     "[remuxercore.remuxerConfig(inputMuxes={}, outputMuxes={}, camChains={}, "
                     "preferredlanguages=[], streamingInterface=remuxercore.IpInterface())]"),
              "result: False");
    const std::string status = pyCall("remuxercore.remuxerControlInterface", 9280, "getStatus");
    EXPECT_NE(status.find("servicesReady=True"), std::string::npos) << status;
    EXPECT_NE(status.find("4660: inputServiceStatus("), std::string::npos) << status;

    CallLog log;
    LoopbackServer notify(std::make_shared<t::remuxer::remuxerDbmanagerNotifyProcessor>(
                              std::make_shared<DbmanagerNotifyStub>(log)),
                          9281);
    const std::string svc = "remuxercore.remuxerDbmanagerNotify";
    EXPECT_EQ(pyCall(svc, 9281, "addPidRemappings",
                     "[{-5: remuxercore.remuxedPID(0x1FFF, 1), 3: remuxercore.remuxedPID(0x20, 2)}]"),
              "result: None");
    // `{*()}` is an empty Python set, so the handler logs a size of 0.
    EXPECT_EQ(pyCall(svc, 9281, "clearServiceRemappings", "[{*()}]"), "result: None");
    EXPECT_EQ(pyCall(svc, 9281, "clearAllRemappings"), "result: None");
    EXPECT_EQ(log.waitFor(3), (std::vector<std::string>{"addPidRemappings -5:8191 3:32",
                                                       "clearServiceRemappings 0",
                                                       "clearAllRemappings"}));
}

// ---- CAMs through the remultiplexer -------------------------------------

namespace {

class RemuxerCamStub : public t::remuxer::remuxerCamInterfaceNull {
public:
    void getStatus(t::remuxer::CamStatus&) override {}
    // Hands out handle 77 for CAM 1 only, and 0 otherwise.
    int32_t mmiStartSession(const int32_t cID) override { return cID == 1 ? 77 : 0; }
    // The handle is checked before the screen index. Handle 77 with screen 2 gives the
    // invalid-screen code (-4 below). Handle 0 gives the invalid-session code (-3) even though its
    // screen index 1 would pass.
    int32_t mmiSendResponse(const int32_t, const int32_t handle,
                            const t::mmi::MMIResponse& r) override {
        if (handle != 77) return t::ci_module::g_ci_common_constants.CI_ERROR_INVALID_SESSION;
        return r.ScreenIndex == 1 ? 0 : t::ci_module::g_ci_common_constants.CI_ERROR_INVALID_SCREEN;
    }
    // Only three fields are set; the rest keep their defaults, which the expected `MMIScreen` text
    // lists.
    void mmiGetScreen(t::mmi::MMIScreen& s, const int32_t, const int32_t) override {
        s.ScreenIndex = 1;
        s.type = t::mmi::MMI_MENU_OBJECT;
        s.title = "Main";
    }
};

}  // namespace

TEST(RemuxerCamService, StatusAndMenuSession) {
    LoopbackServer server(std::make_shared<t::remuxer::remuxerCamInterfaceProcessor>(
                              std::make_shared<RemuxerCamStub>()),
                          9282);
    const std::string svc = "remuxercam.remuxerCamInterface";
    EXPECT_EQ(pyCall(svc, 9282, "getStatus"), "result: CamStatus(camChainStatusMap={})");
    EXPECT_EQ(pyCall(svc, 9282, "mmiStartSession", "[1]"), "result: 77");
    EXPECT_EQ(pyCall(svc, 9282, "mmiSendResponse", "[1, 77, mmi.MMIResponse(2, False, '1')]"),
              "result: -4");
    EXPECT_EQ(pyCall(svc, 9282, "mmiSendResponse", "[1, 0, mmi.MMIResponse(1, True, '')]"),
              "result: -3");
    EXPECT_EQ(pyCall(svc, 9282, "mmiGetScreen", "[1, 77]"),
              "result: MMIScreen(ScreenIndex=1, type=1, responseSize=0, blindResponse=False, "
              "title='Main', subTitle='', bottomText='', mainBody=[])");
}

// ---- CI task ------------------------------------------------------------

namespace {

class CiControlStub : public t::ci_module::cm_CIControlSrvNull {
public:
    explicit CiControlStub(CallLog& log) : log_(log) {}
    // Python prints this enum value as 2.
    t::ci_module::ciHardware getCiHardware() override { return t::ci_module::HW_IS_CAMIF_LATTICE; }
    // Keys are logged in ascending map order, so keys 7, -2 and 5 give "-2 5 7". The result is
    // true only for `ssnb` 3.
    bool NewCAPMTList(const int16_t ssnb,
                      const std::map<int32_t, t::ci_module::CAPMT>& list) override {
        std::string s = "NewCAPMTList " + std::to_string(ssnb);
        for (const auto& p : list) s += " " + std::to_string(p.first);
        log_.add(s);
        return ssnb == 3;
    }
    // Python shows `CAM_Unknown` as `state=99`; the unset optional fields print as None.
    void getCAMStatus(t::ci_module::CiCamTaskStatus& s) override {
        s.camStatus.state = t::ci_module::CAM_Unknown;
        s.camBitrate = -1;
    }

private:
    CallLog& log_;
};

class CiNotifyStub : public t::ci_module::cm_CINotifySrvNull {
public:
    explicit CiNotifyStub(CallLog& log) : log_(log) {}
    // The argument is `int8_t`, so 200 sent from C++ arrives as -56.
    void notifyBitrateChange(const int8_t b) override {
        log_.add("notifyBitrateChange " + std::to_string(b));
    }
    // A default-constructed screen has `ScreenIndex` 0, so the log reads "0 0".
    void notifyNewMMIScreen(const int32_t h, const t::mmi::MMIScreen& s) override {
        log_.add("notifyNewMMIScreen " + std::to_string(h) + " " + std::to_string(s.ScreenIndex));
    }

private:
    CallLog& log_;
};

}  // namespace

TEST(CiTaskServices, ControlAnswersAndNotificationsAreOneway) {
    CallLog log;
    LoopbackServer control(std::make_shared<t::ci_module::cm_CIControlSrvProcessor>(
                               std::make_shared<CiControlStub>(log)),
                           9500);
    const std::string svc = "cm_ci.cm_CIControlSrv";
    EXPECT_EQ(pyCall(svc, 9500, "getCiHardware"), "result: 2");
    EXPECT_EQ(pyCall(svc, 9500, "NewCAPMTList",
                     "[3, {7: cm_ci.CAPMT(1, 2, b'\\x03'), -2: cm_ci.CAPMT(), 5: cm_ci.CAPMT()}]"),
              "result: True");
    EXPECT_EQ(log.waitFor(1).at(0), "NewCAPMTList 3 -2 5 7");
    EXPECT_EQ(pyCall(svc, 9500, "getCAMStatus"),
              "result: CiCamTaskStatus(alarms=set(), camStatus=CAMStatus(state=99, "
              "insertedCAM=None, CAInfo=None, vornalAPIData=None), camBitrate=-1)");

    CallLog notes;
    LoopbackServer notify(std::make_shared<t::ci_module::cm_CINotifySrvProcessor>(
                              std::make_shared<CiNotifyStub>(notes)),
                          9520);
    // This Python call is the first entry in `notes`, ahead of the two C++ calls.
    EXPECT_EQ(pyCall("cm_ci.cm_CINotifySrv", 9520, "notifyBitrateChange", "[-1]"), "result: None");
    // Oneway from C++: nothing comes back, so the connection carries only
    // our messages; both arrive in order.
    LoopbackConnection conn(9520);
    t::ci_module::cm_CINotifySrvClient client(conn.protocol);
    t::mmi::MMIScreen screen;
    client.notifyNewMMIScreen(0, screen);
    client.notifyBitrateChange(static_cast<int8_t>(200));
    EXPECT_EQ(notes.waitFor(3), (std::vector<std::string>{"notifyBitrateChange -1",
                                                         "notifyNewMMIScreen 0 0",
                                                         "notifyBitrateChange -56"}));
    // After the oneway calls, a read with a 200 ms timeout must time out, which shows the server
    // wrote nothing back.
    conn.socket->setRecvTimeout(200);
    uint8_t byte;
    EXPECT_THROW(conn.socket->read(&byte, 1), apache::thrift::transport::TTransportException);
}

// ---- Output PSI-mux task -------------------------------------------------

namespace {

class OTableMuxStub : public t::module::OTableMuxTaskControlSrvNull {
public:
    // Throws when key 99 is present; otherwise it returns the number of outer keys, so `{1: {...},
    // 3: {}}` gives 2.
    int32_t NewEITpf(const std::map<int32_t, std::map<int32_t, t::dvb_tables::EIT>>& e) override {
        if (e.count(99)) throw t::module::ServiceIDNotFound();
        return static_cast<int32_t>(e.size());
    }
    // Only service id 1 is accepted.
    void StopEITpf(const int32_t uniqueSID) override {
        if (uniqueSID != 1) throw t::module::ServiceIDNotFound();
    }
    bool areYouThere() override { return true; }
};

class OTableMuxNotifyStub : public t::module::OTableMuxTaskNotifySrvNull {
public:
    explicit OTableMuxNotifyStub(CallLog& log) : log_(log) {}
    void notifyOPSIMuxStatusChanged(const t::module::OTableMuxTaskStatus& s) override {
        log_.add("status " + std::to_string(s.state) + " alarms=" + std::to_string(s.alarms.size()));
    }

private:
    CallLog& log_;
};

}  // namespace

TEST(OutputPsiMuxServices, DeclaredExceptionTravelsInTheReply) {
    const int port = 9901;  // no entry in the port plan
    LoopbackServer server(std::make_shared<t::module::OTableMuxTaskControlSrvProcessor>(
                              std::make_shared<OTableMuxStub>()),
                          port);
    const std::string svc = "m_OPSIMux.OTableMuxTaskControlSrv";
    EXPECT_EQ(pyCall(svc, port, "NewEITpf", "[{1: {2: dvb_tables.EIT()}, 3: {}}]"), "result: 2");
    EXPECT_EQ(pyCall(svc, port, "StopEITpf", "[1]"), "result: None");
    // The stub throws a default-constructed exception, so its message prints as None.
    EXPECT_EQ(pyCall(svc, port, "StopEITpf", "[2]"), "exception: ServiceIDNotFound: ServiceIDNotFound(message=None)");
    EXPECT_EQ(pyCall(svc, port, "areYouThere"), "result: True");

    // C++ client: the exception is raised again from the reply's field 1.
    LoopbackConnection conn(port);
    t::module::OTableMuxTaskControlSrvClient client(conn.protocol);
    std::map<int32_t, std::map<int32_t, t::dvb_tables::EIT>> eit;
    // Creates key 99 with an empty inner map, which is enough to make the handler throw.
    eit[99];
    EXPECT_THROW(client.NewEITpf(eit), t::module::ServiceIDNotFound);
    // A declared exception is an ordinary reply, so the connection stays usable for the next call.
    EXPECT_TRUE(client.areYouThere());

    CallLog log;
    LoopbackServer notify(std::make_shared<t::module::OTableMuxTaskNotifySrvProcessor>(
                              std::make_shared<OTableMuxNotifyStub>(log)),
                          port + 1);
    EXPECT_EQ(pyCall("m_OPSIMux.OTableMuxTaskNotifySrv", port + 1, "notifyOPSIMuxStatusChanged",
                     "[m_OPSIMux.OTableMuxTaskStatus({4001, 4002}, 3)]"),
              "result: None");
    // The stub does not override this method, so it adds no log entry and one entry is awaited
    // below.
    EXPECT_EQ(pyCall("m_OPSIMux.OTableMuxTaskNotifySrv", port + 1, "notifyOTableMuxTaskStarted"),
              "result: None");
    // The set of two alarms gives `alarms=2` and the second argument gives state 3.
    EXPECT_EQ(log.waitFor(1).at(0), "status 3 alarms=2");
}

// ---- PSI multiplexer task -----------------------------------------------

namespace {

// Records every call and answers 0 (true for areYouThere).
class PsiMuxStub : public t::module::PSIMuxControlSrvIf {
public:
    // The port shows as "-" unless `outputPort` is marked set; the C++ config below sets it with
    // `__set_outputPort`.
    int32_t setConfig(const t::module::PSIMuxConfig& c) override {
        return note("setConfig tsid=" + std::to_string(c.tsid) +
                    " port=" + (c.__isset.outputPort ? std::to_string(c.outputPort) : "-"));
    }
    int32_t setEITWorkingMode(const t::module::EITWorkingMode m,
                              const std::vector<int32_t>& sids) override {
        return note("setEITWorkingMode " + std::to_string(m) + " " + std::to_string(sids.size()));
    }
    int32_t NewEITpf(const std::map<int32_t, std::map<int32_t, t::dvb_tables::EIT>>& e) override {
        return note("NewEITpf " + std::to_string(e.size()));
    }
    int32_t StopEITpf(const int16_t sid) override { return note("StopEITpf " + std::to_string(sid)); }
    int32_t NewEITsch(const std::map<int32_t, std::map<int32_t, t::dvb_tables::EIT>>& e) override {
        return note("NewEITsch " + std::to_string(e.size()));
    }
    int32_t StopEITsch(const int16_t sid) override { return note("StopEITsch " + std::to_string(sid)); }
    int32_t newEMM(const t::general::DRMType d, const t::general::simulCryptData& x) override {
        return note("newEMM " + std::to_string(d) + " " + std::to_string(x.data.size()));
    }
    int32_t StopEMM() override { return note("StopEMM"); }
    int32_t newECM(const t::general::DRMType d, const t::general::simulCryptData& x) override {
        return note("newECM " + std::to_string(d) + " " + std::to_string(x.data.size()));
    }
    int32_t StopECM() override { return note("StopECM"); }
    int32_t newLiveEMM(const t::simulcrypt::EMMItem& e) override {
        return note("newLiveEMM " + std::to_string(e.pid));
    }
    int32_t stopLiveEMMs() override { return note("stopLiveEMMs"); }
    int32_t newLiveECM(const t::simulcrypt::ECMItem& e) override {
        return note("newLiveECM " + std::to_string(e.pid));
    }
    int32_t stopLiveECMs() override { return note("stopLiveECMs"); }
    bool areYouThere() override {
        note("areYouThere");
        return true;
    }
    // Public so the test can read it through the `shared_ptr` it keeps after handing the stub to
    // the processor.
    CallLog log;

private:
    // Each logging method returns this 0, so every reply in the test is 0.
    int32_t note(const std::string& s) {
        log.add(s);
        return 0;
    }
};

class PsiMuxNotifyStub : public t::module::PSIMuxNotifySrvIf {
public:
    explicit PsiMuxNotifyStub(CallLog& log) : log_(log) {}
    void notifyPSIMuxStatusChanged(const t::module::PSIMuxStatus& s) override {
        log_.add("status " + std::to_string(s.state));
    }
    void notifyTableMuxTaskStarted() override { log_.add("started"); }

private:
    CallLog& log_;
};

}  // namespace

TEST(PsiMuxServices, ControlAnswersEveryMethodInOrder) {
    const int port = 9700;  // RF output 1
    auto stub = std::make_shared<PsiMuxStub>();
    LoopbackServer server(std::make_shared<t::module::PSIMuxControlSrvProcessor>(stub), port);
    {
        // The simple server takes one connection at a time: this one closes
        // before the Python client comes.
        LoopbackConnection conn(port);
        t::module::PSIMuxControlSrvClient c(conn.protocol);
        t::module::PSIMuxConfig cfg;
        cfg.tsid = 0x44;
        cfg.__set_outputPort(5004);
        std::map<int32_t, std::map<int32_t, t::dvb_tables::EIT>> eit;
        // Creates one outer entry holding one default EIT, so both EIT calls log size 1.
        eit[1][0x4E];
        t::general::simulCryptData data;
        // Only the length of this data is logged (188).
        data.data = std::string(188, '\x47');
        t::simulcrypt::EMMItem emm;
        emm.pid = 0x22;
        t::simulcrypt::ECMItem ecm;
        ecm.pid = 0x21;
        // Elements of a braced initializer list are evaluated left to right, so the calls go out
        // in the listed order that the log comparison expects.
        const std::vector<int32_t> results = {
            c.setConfig(cfg),
            c.setEITWorkingMode(t::module::EIT_WRKM_ACTUAL, {1, 2}),
            c.NewEITpf(eit),
            c.StopEITpf(static_cast<int16_t>(0x8000)),
            c.NewEITsch(eit),
            c.StopEITsch(1),
            c.newEMM(t::general::SAMSUNG_LYNK, data),
            c.StopEMM(),
            c.newECM(t::general::SIMULCRYPT, data),
            c.StopECM(),
            c.newLiveEMM(emm),
            c.stopLiveEMMs(),
            c.newLiveECM(ecm),
            c.stopLiveECMs(),
        };
        EXPECT_EQ(results, std::vector<int32_t>(14, 0));
        EXPECT_TRUE(c.areYouThere());
        // Fourteen calls plus `areYouThere` make 15 entries. Hex arguments appear in decimal
        // (`0x44` as 68, `0x22` as 34, `0x21` as 33), and enums appear as their numbers.
        EXPECT_EQ(stub->log.waitFor(15),
                  (std::vector<std::string>{"setConfig tsid=68 port=5004", "setEITWorkingMode 1 2",
                                            "NewEITpf 1", "StopEITpf -32768", "NewEITsch 1",
                                            "StopEITsch 1", "newEMM 0 188", "StopEMM", "newECM 3 188",
                                            "StopECM", "newLiveEMM 34", "stopLiveEMMs",
                                            "newLiveECM 33", "stopLiveECMs", "areYouThere"}));
    }

    // The same service from Python.
    EXPECT_EQ(pyCall("m_PSIMux.PSIMuxControlSrv", port, "setConfig",
                     "[m_PSIMux.PSIMuxConfig(enabled=True, tsid=9, pmts={}, scramblerConfigs={}, "
                     "pmtPids={})]"),
              "result: 0");
    EXPECT_EQ(pyCall("m_PSIMux.PSIMuxControlSrv", port, "areYouThere"), "result: True");

    CallLog notes;
    LoopbackServer notify(std::make_shared<t::module::PSIMuxNotifySrvProcessor>(
                              std::make_shared<PsiMuxNotifyStub>(notes)),
                          9732);
    EXPECT_EQ(pyCall("m_PSIMux.PSIMuxNotifySrv", 9732, "notifyTableMuxTaskStarted"), "result: None");
    EXPECT_EQ(pyCall("m_PSIMux.PSIMuxNotifySrv", 9732, "notifyPSIMuxStatusChanged",
                     "[m_PSIMux.PSIMuxStatus({}, 1)]"),
              "result: None");
    // Each Python call returns before the next starts, so the two entries arrive in call order.
    EXPECT_EQ(notes.waitFor(2), (std::vector<std::string>{"started", "status 1"}));
}
