// The CAM slot manager: its state machine from every state, what reaches the
// module's main task and the master's user-log service, and slots kept apart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include <moduleipc/thrift_utils.h>
#include <platform/files.h>
#include <testsupport/testsupport.h>

#include "cm_CINotifySrv.h"
#include "slot_test_support.h"
#include "slots/cam_slot.h"

// Set by the test entry to the result of making the user-log master's host name resolve to the
// loopback; the user-log test needs it to reach the local server on port 11000.
extern bool g_masterResolvesToLoopback;

using namespace vornal::thrift::ci_module;
using namespace citest;
using nlohmann::json;
using vornal::test::waitFor;

namespace {

// Sentinels used in Row::to beside real CAMState targets: UNCHANGED means the state and the queue
// stay as they were, UNEXPECTED means the upcall is refused.
constexpr int UNCHANGED = -1;
constexpr int UNEXPECTED = -2;
// Column order of Row::to: column i holds the result when slot 0 starts in kStates[i].
const CAMState kStates[] = {CAM_Extracted, CAM_Inserted, CAM_Started, CAM_Ready, CAM_Invalid, CAM_Unknown};

// The slots' records with stopped workers: what is published stays queued.
class SlotManager : public testing::Test {
protected:
    // Starting and then stopping the slot threads leaves the slot records set up with no worker
    // draining a notifier, so queued() counts every publication a test causes.
    void SetUp() override {
        start_slot_threads();
        stop_slot_threads();
    }
    void TearDown() override { stop_slot_threads(); }  // drops what was published
    // Installed for each test, so steady time and sleeps inside the slot code follow the virtual
    // clock.
    VirtualClock clock_;
};

struct Row {
    const char* event;
    const char* upcall;  // the name in the unexpected-state line
    std::function<void()> setup;  // sessions of slot 0 (connection 5) before the event
    std::function<void()> act;
    // Each entry is a target CAMState, UNCHANGED or UNEXPECTED.
    int to[6];  // per starting state, in kStates order
};

TEST_F(SlotManager, TransitionsFromEveryState) {
    const auto none = [] {};
    // Session 9 is slot 0's CA-support session and 8 its application-information session, the same
    // ids the act lambdas close or open.
    const auto caOpen = [] { cam_slots[0].caSupportSession = 9; };
    const auto appOpen = [] { cam_slots[0].appInfoSession = 8; };
    const auto bothOpen = [] {
        cam_slots[0].appInfoSession = 8;
        cam_slots[0].caSupportSession = 9;
    };
    // Short names so each row's six results fit on one line.
    const int X = UNEXPECTED, U = UNCHANGED;
    const Row rows[] = {
        {"set_cam_to_inserted", "set_cam_to_inserted", none, [] { set_cam_to_inserted(0); },
         {CAM_Inserted, U, X, X, U, CAM_Inserted}},
        {"cam_init_has_failed", "cam_init_has_failed", none, [] { cam_init_has_failed(0); },
         {CAM_Invalid, CAM_Invalid, X, X, U, CAM_Invalid}},
        {"signal_cam_extracted", "", none, [] { signal_cam_extracted(0); },
         {U, CAM_Extracted, CAM_Extracted, CAM_Extracted, CAM_Extracted, CAM_Extracted}},
        {"signal_cam_reset", "", none, [] { signal_cam_reset(0); }, {U, U, CAM_Inserted, CAM_Inserted, U, CAM_Inserted}},
        {"invalidate_cam", "", none, [] { invalidate_cam(0); },
         {U, CAM_Invalid, CAM_Invalid, CAM_Invalid, U, CAM_Invalid}},
        {"application information opened", "signal_open_application_info", none,
         [] { signal_open_application_info(5, 8); }, {X, CAM_Started, X, X, CAM_Started, X}},
        {"application information opened with CA support", "signal_open_application_info", caOpen,
         [] { signal_open_application_info(5, 8); }, {X, CAM_Ready, X, X, CAM_Ready, X}},
        {"CA support ready", "signal_ca_support_ready", none, [] { signal_ca_support_ready(5, 9, {0x100}); },
         {X, U, CAM_Ready, X, U, X}},
        {"CA support ready with application information", "signal_ca_support_ready", appOpen,
         [] { signal_ca_support_ready(5, 9, {0x100}); }, {X, CAM_Ready, CAM_Ready, X, U, X}},
        {"CA-support session closed", "signal_closed_session", caOpen, [] { signal_closed_session(9, 1); },
         {U, U, U, CAM_Started, U, X}},
        {"application-information session closed", "signal_closed_session", appOpen,
         [] { signal_closed_session(8, 0); }, {U, U, CAM_Inserted, CAM_Inserted, U, X}},
        {"connection closed", "signal_closed_connection", bothOpen, [] { signal_closed_connection(5); },
         {U, U, CAM_Inserted, CAM_Inserted, U, X}},
        {"CA support timed out", "signal_timed_out_session", appOpen, [] { signal_timed_out_session(5, 1); },
         {X, U, U, X, U, X}},
        {"early CAM id without module information", "", none, [] { signal_early_cam_id(0); }, {U, U, U, U, U, U}},
        {"an upcall for a connection no slot holds", "", bothOpen, [] {
             // Connection 6 belongs to neither slot (slot 0 holds 5, slot 1 holds 7), so all three
             // upcalls must be ignored from every state.
             signal_closed_connection(6);
             signal_open_application_info(6, 3);
             signal_timed_out_session(6, 1);
         },
         {U, U, U, U, U, U}},
    };
    // Each row is run from each of the six starting states, 15 × 6 cases, each rebuilt from
    // scratch.
    for (const Row& row : rows) {
        for (size_t i = 0; i < 6; ++i) {
            const CAMState from = kStates[i];
            SCOPED_TRACE(std::string(row.event) + " from state " + std::to_string(from));
            // Resets slot 0 to the starting state on connection 5, with the default session
            // arguments and no pending reset, so one case never leaks into the next.
            setSlot(0, from, 5);
            // Slot 1 is a Ready bystander on connection 7 with sessions 3 and 4; the checks at the
            // end prove no upcall for slot 0 touches it.
            setSlot(1, CAM_Ready, 7, 3, 4);
            row.setup();
            // Queue lengths taken after setup and before the act, so only the act's publications
            // are counted.
            const size_t queued0 = cam_slots[0].notifier.queued(), queued1 = cam_slots[1].notifier.queued();
            // Created just before the act, so only its log lines are searched.
            LogCapture log;
            row.act();
            const int expected = row.to[i];
            // A refused upcall moves the slot to CAM_Unknown, asks for a soft reset and logs e.g.
            // "set_cam_to_inserted: unexpected state " followed by the starting state's number,
            // without publishing.
            if (expected == UNEXPECTED) {
                EXPECT_EQ(stateOf(0), CAM_Unknown);
                EXPECT_EQ(take_reset_request(0), 1);  // soft reset requested
                EXPECT_TRUE(log.contains(std::string(row.upcall) + ": unexpected state " + std::to_string(from)));
                EXPECT_EQ(cam_slots[0].notifier.queued(), queued0);
            } else if (expected == UNCHANGED) {
                EXPECT_EQ(stateOf(0), from);
                EXPECT_EQ(cam_slots[0].notifier.queued(), queued0);
                EXPECT_FALSE(log.contains("unexpected state"));
            } else {
                EXPECT_EQ(stateOf(0), expected);
                EXPECT_EQ(cam_slots[0].notifier.queued(), queued0 + 1);  // published once
                EXPECT_FALSE(log.contains("unexpected state"));
            }
            // The other slot is never touched.
            EXPECT_EQ(stateOf(1), CAM_Ready);
            EXPECT_EQ(cam_slots[1].notifier.queued(), queued1);
            EXPECT_EQ(take_reset_request(1), 0);
        }
    }
}

TEST_F(SlotManager, SessionsConnectionsAndQueries) {
    setSlot(0, CAM_Inserted);
    signal_open_connection(0, 5);
    signal_open_connection(0, 6);  // a second connection keeps the first
    EXPECT_EQ(cam_slots[0].connectionId, 5);
    // A session is accepted (0) or refused (0xF1) by connection and second argument: before
    // application information opens, 0 is accepted, 2 refused, and connection 6, not the slot's,
    // is refused.
    EXPECT_EQ(can_open_session(5, 0), 0);
    EXPECT_EQ(can_open_session(5, 2), 0xF1);
    EXPECT_EQ(can_open_session(6, 0), 0xF1);
    signal_open_application_info(5, 8);
    // Once application information is open on session 8, the second argument 0 is refused and 1
    // accepted.
    EXPECT_EQ(can_open_session(5, 0), 0xF1);
    EXPECT_EQ(can_open_session(5, 1), 0);

    // Bitrate: one event per change, values above 127 as negative bytes.
    const size_t before = cam_slots[0].notifier.queued();
    signal_ts_bitrate(0, 96);
    // A repeated 96 is no change and queues nothing; 200 stored as an int8 becomes 200 − 256 =
    // −56.
    signal_ts_bitrate(0, 96);
    signal_ts_bitrate(0, 200);
    EXPECT_EQ(cam_slots[0].notifier.queued(), before + 2);
    CiCamTaskStatus status;
    get_cam_task_status(0, status);
    EXPECT_EQ(status.camBitrate, -56);

    // Returns true only when the failure flag changes, so a repeated true gives false.
    EXPECT_TRUE(signal_ci_failure(0, true));
    EXPECT_FALSE(signal_ci_failure(0, true));
    EXPECT_TRUE(signal_ci_failure(0, false));

    EXPECT_EQ(get_cam_max_bitrate(0), 72);  // Started with the default profile
    setSlot(0, CAM_Extracted);
    // The maximum stays 72 even with the slot Extracted and for slot index 2.
    EXPECT_EQ(get_cam_max_bitrate(0), 72);
    EXPECT_EQ(get_cam_max_bitrate(2), 72);
    EXPECT_FALSE(cam_has_no_resources(0));

    // Reset requests: straight to the driver on an empty slot, to the resource
    // manager otherwise, the last one winning until taken.
    request_cam_reset(0, true);
    // The slot is Extracted here, so the request went to the driver and nothing is pending.
    EXPECT_EQ(take_reset_request(0), 0);
    setSlot(0, CAM_Ready, 5, 8, 9);
    request_cam_reset(0, true);
    request_cam_reset(0, false);
    // The later request decides the pending value, and taking it clears it, so the next take gives
    // 0.
    EXPECT_EQ(take_reset_request(0), 1);
    EXPECT_EQ(take_reset_request(0), 0);

    // True only on a change; a repeat, and slot index 2, give false.
    EXPECT_TRUE(set_descrambling_alarm(0, true));
    EXPECT_FALSE(set_descrambling_alarm(0, true));
    EXPECT_TRUE(get_descrambling_alarm(0));
    EXPECT_FALSE(get_descrambling_alarm(1));
    EXPECT_FALSE(set_descrambling_alarm(2, true));

    // Slot index 2 gets these fixed return values from the MMI calls.
    EXPECT_EQ(mmi_start_session(2), 0);
    EXPECT_EQ(mmi_end_session(2, 1), -2);
    EXPECT_EQ(post_mmi_screen(2, 1, {}), -1);
}

// A simulated module whose main task journals the CI notifications.
class ModuleSim {
public:
    // Writes a two-CAM configuration under a scratch root, forks and execs the simulator named by
    // MODULESIM, then waits until it reports ready or exits.
    ModuleSim() {
        root_.write("/etc/vornal/modulesim.json", R"({"cams": 2})");
        const std::string file = root_.file("/etc/vornal/modulesim.json");
        const char* sim = std::getenv("MODULESIM");
        pid_ = fork();
        if (pid_ == 0) {
            execl(sim, "modulesim", "-d", file.c_str(), "-p", "20", static_cast<char*>(nullptr));
            // Reached only if exec fails; _exit keeps the child from running the parent's test
            // code or exit handlers.
            _exit(127);
        }
        // ready_ is true only if the child is still running when waitFor returns, since ended()
        // sets pid_ to −1 once it exits.
        ready_ = waitFor([this] { return vornal::FileExists("/tmp/vornal/modulesim/ready") || ended(); }) && pid_ > 0;
    }
    // Only a child still running is signalled and reaped.
    ~ModuleSim() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    // Rereads the whole journal on each call, one JSON object per line, so callers can poll it.
    std::vector<json> journal() const {
        std::vector<json> out;
        std::ifstream in(root_.file("/tmp/vornal/modulesim/ci-notify.journal"));
        for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
        return out;
    }

private:
    // Reaps the child without blocking and marks it gone.
    bool ended() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0;
    }
    vornal::test::ScratchRoot root_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST(SlotNotifications, EachChangeReachesTheMainTaskInOrderWithTheStatusOfItsMoment) {
    ModuleSim module;
    ASSERT_TRUE(module.ready());
    VirtualClock clock;
    start_slot_threads();
    // Slot 0 on connection 1 with CA-support session 4 and CA ids 0x0100 and 0x0500, which the
    // journal shows as 256 and 1280.
    makeReady(0, 1, 4);                       // Inserted, Started, Ready
    signal_ts_bitrate(0, 96);
    signal_ci_failure(0, true);               // Ready with the alarm
    signal_closed_session(4, 1);              // Started, CA information gone
    signal_cam_extracted(0);                  // Extracted
    set_cam_to_inserted(1);                   // slot 1: Inserted
    signal_ts_bitrate(1, 200);

    // Nine calls: seven for slot 0 and two for slot 1.
    ASSERT_TRUE(waitFor([&] { return module.journal().size() >= 9; }));
    std::string names;
    vornal::test::runCommand("cat /proc/" + std::to_string(getpid()) + "/task/*/comm", &names);
    for (const char* name : {"capmt_0", "capmt_1", "notify_0", "notify_1"})
        EXPECT_NE(names.find(std::string(name) + "\n"), std::string::npos) << name;
    // The workers are stopped before the journal is read, so no later call joins it.
    stop_slot_threads();
    std::vector<std::string> slot0, slot1;
    for (const json& line : module.journal()) {
        std::string summary = line["call"].get<std::string>();
        const json& a = line["arguments"];
        if (a.contains("statusCAM")) {
            const json& s = a["statusCAM"];
            summary += " state=" + std::to_string(s["camStatus"]["state"].get<int>()) +
                       " alarms=" + s["alarms"].dump() + " bitrate=" + std::to_string(s["camBitrate"].get<int>());
            if (s["camStatus"].contains("CAInfo")) summary += " caids=" + s["camStatus"]["CAInfo"]["caids"].dump();
        }
        if (a.contains("newBitrate")) summary += " " + std::to_string(a["newBitrate"].get<int>());
        (line["port"] == 9520 ? slot0 : slot1).push_back(summary);
    }
    // The bitrate stays −1 until a bitrate change, the alarm set by the CI failure stays in later
    // statuses, and CA ids appear only while the slot is Ready.
    EXPECT_EQ(slot0, (std::vector<std::string>{
                         "notifyCAMStatusChanged state=1 alarms=[] bitrate=-1",
                         "notifyCAMStatusChanged state=2 alarms=[] bitrate=-1",
                         "notifyCAMStatusChanged state=3 alarms=[] bitrate=-1 caids=[256,1280]",
                         "notifyBitrateChange 96",
                         "notifyCAMStatusChanged state=3 alarms=[4001] bitrate=96 caids=[256,1280]",
                         "notifyCAMStatusChanged state=2 alarms=[4001] bitrate=96",
                         "notifyCAMStatusChanged state=0 alarms=[4001] bitrate=96",
                     }));
    EXPECT_EQ(slot1, (std::vector<std::string>{"notifyCAMStatusChanged state=1 alarms=[] bitrate=-1",
                                               "notifyBitrateChange -56"}));
    std::string counts;
    vornal::test::runCommand(vornal::test::requiredEnv("MODULESIM") + " ctl cinotify", &counts);
    // The simulator's own per-port counts must match the journal: 7 calls for slot 0, 2 for slot
    // 1.
    EXPECT_EQ(counts, "ok\nCAM1 9520 calls=7\nCAM2 9530 calls=2\n");
}

TEST(SlotUserLog, ResetOfAReadyCamReachesTheMastersUserLogService) {
    ASSERT_TRUE(g_masterResolvesToLoopback);
    vornal::test::ScratchRoot scratch;
    const std::string events = scratch.path() + "/events";
    const std::string server = vornal::test::sourceDir() + "/apps/controlador/tests/userlog_server.py";
    // The child runs the user-log server, which writes each received event as a line to the events
    // file.
    const pid_t pid = fork();
    if (pid == 0) {
        execl(vornal::test::python().c_str(), "python3", server.c_str(), "--events", events.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Polls until the server accepts a TCP connection on loopback port 11000.
    ASSERT_TRUE(waitFor([] {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(11000);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }));
    VirtualClock clock;
    start_slot_threads();
    makeReady(0, 1, 4);
    // True because a Ready CAM was reset; the slot falls back to Inserted.
    EXPECT_TRUE(signal_cam_reset(0));
    EXPECT_EQ(stateOf(0), CAM_Inserted);
    EXPECT_FALSE(signal_cam_reset(0));  // nothing to reset any more
    // A slot in CAM_Unknown also counts as something to reset.
    setSlot(1, CAM_Unknown);
    EXPECT_TRUE(signal_cam_reset(1));
    stop_slot_threads();
    std::vector<json> received;
    // Rereads the events file until two events have arrived.
    ASSERT_TRUE(waitFor([&] {
        received.clear();
        std::ifstream in(events);
        for (std::string l; std::getline(in, l);) received.push_back(json::parse(l));
        return received.size() >= 2;
    }));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]["id"], 5301);
    EXPECT_EQ(received[0]["parameters"], json({{"camNumber", "1"}, {"camModel", "Generic CAM"}}));
    EXPECT_EQ(received[1]["parameters"], json({{"camNumber", "2"}, {"camModel", "???"}}));
}

// Counts the status notices of one slot.
class NotifyCounter : public cm_CINotifySrvIf {
public:
    void notifyCAMStatusChanged(const CiCamTaskStatus&) override { ++statuses; }
    void notifyNewMMIScreen(const int32_t, const vornal::thrift::mmi::MMIScreen&) override {}
    void notifyMMISessionClosedByCAM(const int32_t) override {}
    void notifyCloseAllMMISessions() override {}
    void notifyBitrateChange(const int8_t) override {}
    // Atomic because the server's thread increments it while the test thread polls it.
    std::atomic<int> statuses{0};
};

// A listener whose queue is full: connecting to it waits until the client's
// time-out.
class StuckListener {
public:
    explicit StuckListener(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A backlog of 0 and no accept call: the accept queue is never drained.
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 0) == 0;
        // Three non-blocking connections are left pending to fill the queue, so a later client's
        // connect hangs until its time-out.
        for (int i = 0; i < 3; ++i) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
    }
    ~StuckListener() {
        for (int c : fillers_) close(c);
        close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::vector<int> fillers_;
};

TEST(SlotNotifications, AMainTaskThatDoesNotAnswerLosesItsEventsWithoutDelayingTheOtherSlot) {
    // Port 9520 is slot 0's main-task port; slot 1's, 9530, is served below.
    StuckListener stuck(9520);
    ASSERT_TRUE(stuck.ok());
    auto counter = std::make_shared<NotifyCounter>();
    vornal::thrift::utils::SimpleServer server(std::make_shared<cm_CINotifySrvProcessor>(counter), 9530);
    server.start();
    ASSERT_TRUE(server.waitForStart(60000));
    LogCapture log;
    VirtualClock clock;
    start_slot_threads();
    // The flag alternates true, false, … so each of the ten calls is a change and queues a
    // notification for slot 0.
    for (int i = 0; i < 10; ++i) signal_ci_failure(0, i % 2 == 0);
    set_cam_to_inserted(1);
    // Slot 1's single status arrives while slot 0's queue is still stalled.
    ASSERT_TRUE(waitFor([&] { return counter->statuses == 1; }));
    // Slot 0 is still working through its queue, one connection time-out each.
    EXPECT_GT(cam_slots[0].notifier.queued(), 0u);
    ASSERT_TRUE(waitFor([&] { return log.contains("CINotify client EXCEPTION: "); }));
    // The failed send is logged with the type being sent.
    EXPECT_TRUE(log.contains(" sending type 1"));
    stop_slot_threads();  // drops what is still queued
    EXPECT_EQ(cam_slots[0].notifier.queued(), 0u);
}

}  // namespace
