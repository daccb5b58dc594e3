// The updater service on 127.0.0.1:9195 with python3-thrift playing the web
// back end and the test playing the upgrade core; the user-log service
// program keeping the journal; over-the-air downloads from python3's
// http.server, plain and over TLS with a scratch CA made by openssl.  Own
// network namespace (fixed ports); main() also names the master unit
// 127.0.0.1 in a private /etc/hosts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <constants/firmware_announcement.h>
#include <headendcommon/userlog.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/timefuncs.h>

#include "eventlog_fixture.h"
#include "packages.h"
#include "testsupport/testsupport.h"
#include "updater_api.h"
#include "updater_ota.h"

using vornal::test::runCommand;
using vornal::test::ScratchRoot;
using vornal::test::shellQuote;
using vornal::test::waitFor;
namespace u = vornal::updater;
namespace v2 = vornal::thrift::updater::v2;
using vornal::thrift::module::ModuleSlot;

namespace {

// Set once by main() before any test runs; when false, the journal test skips itself.
bool g_masterOnLoopback = false;

const char* const STATE_FOLDER = "/mnt/storage/UpgradeTask/";
// The folder text with its trailing slash joined to "/upgradeStatusFile.json", so it keeps the
// double slash; the logged path checked in AStateFolderThatTakesNoFileOnlyLogs has the same double
// slash.
const char* const STATE_FILE = "/mnt/storage/UpgradeTask//upgradeStatusFile.json";
// The Clock's start in Unix seconds; the decoded state file shows it as "started 1700000000".
const int64_t T0 = 1700000000;
const int PORT = 9195;

bool canConnect(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// What the web back end gets for a call of updater_web.py.
std::string web(const std::string& args) {
    std::string out;
    runCommand(shellQuote(vornal::test::python()) + " " +
                   shellQuote(vornal::test::sourceDir() + "/apps/UpgradeTask/tests/updater_web.py") + " " + args,
               &out);
    return out;
}

// Every line logged while it lives.
class Lines {
public:
    // Registers a capture callback for every log line and keeps them; the mutex is there because
    // the service's serving thread logs while the test thread calls has().
    Lines() {
        vornal::setLogCapture([this](int, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    // Unregisters the callback, so the logger does not call into this object after it is
    // destroyed.
    ~Lines() { vornal::setLogCapture(nullptr); }
    // Matches text anywhere within any captured line, so a caller may give only part of a message.
    bool has(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Lets a test drop lines from setup, so a later has() sees only what came after.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The test's clock while it lives, in Unix seconds.
class Clock {
public:
    // Installs a clock that reads now; now is atomic because the service's thread reads it while
    // the test moves it forward.
    Clock() {
        vornal::platformtime::setClock([this] { return now.load(); });
    }
    ~Clock() { vornal::platformtime::setClock(nullptr); }
    std::atomic<int64_t> now{T0};
};

// The updater service on its port, served by a thread of the test.
class Service {
public:
    // ota is declared before api, so it is built first and api receives a live object; thread_ is
    // started only in the body, after both exist.
    explicit Service(unsigned short headendType = 0)
        : ota(std::make_shared<u::UpdaterOta>(headendType)),
          api(std::make_shared<u::UpdaterApi>(ota, STATE_FOLDER, u::WEB_FOLDER, u::OTA_FOLDER, headendType)) {
        // listening records whether the port accepted a connection within waitFor's limit; tests
        // ASSERT on it before calling the service.
        thread_ = std::thread([this] { api->serveUpdaterSrv(PORT); });
        listening = waitFor([] { return canConnect(PORT); });
    }
    ~Service() {
        // Stopping comes before join, since join waits for serveUpdaterSrv on the thread to
        // return.
        api->stopUpdaterSrv();
        thread_.join();
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The core has started and found its packages.
    void coreReady() {
        // Any step but 0 counts as a started core: the first test shows that reportCoreStep(0)
        // sends calls back to waiting.
        api->reportCoreStep(1);
        api->reportCurrentFirmwares({{ModuleSlot::SLOT_01, "1.0"}, {ModuleSlot::SLOT_02, "1.0"}});
        api->reportAvailableFirmwares(firmwares);
    }

    // Index 0 is the package the tests usually begin with; its source 2 and priority 3, and the
    // USB package's source 1 and priority 1, show up verbatim in the status JSON.
    std::vector<u::CoreFirmware> firmwares = {
        {2, "2.0", "/mnt/storage/firmware_files/web/vornalxtq_upgrade_2.0.bin", 3},
        {1, "1.5", "/mnt/usb/vornalxtq_upgrade_1.5.bin", 1},
    };
    std::shared_ptr<u::UpdaterOta> ota;
    std::shared_ptr<u::UpdaterApi> api;
    bool listening = false;

private:
    std::thread thread_;
};

// One report of the core; the clock moves 10 s before each.
struct Report {
    // id, state and errors are read only by STEP; ERROR uses only errors; the FINISH kinds use
    // none of them.
    enum Kind { STEP, ERROR, FINISH_OK, FINISH_NOK } kind;
    int32_t id = 0;
    int32_t state = 0;
    std::map<ModuleSlot, v2::UpgradeStepErrorId> errors = {};
};

// The clock moves before each report, so the nth report lands at T0 + 10·n; that is where the 10,
// 20 and 30 started and finished times in the expected step lists come from.
void play(Service& s, Clock& clock, const std::vector<Report>& reports) {
    for (const Report& r : reports) {
        clock.now += 10;
        switch (r.kind) {
        case Report::STEP: s.api->reportUpgradeStep(u::CoreStepReport{r.id, r.state, r.errors}); break;
        case Report::ERROR: s.api->reportUpgradeStepError(r.errors); break;
        case Report::FINISH_OK: s.api->reportUpgradeFinish(true, false); break;
        case Report::FINISH_NOK: s.api->reportUpgradeFinish(false, true); break;
        }
    }
}

// "id state {errors} estimate started finished" lines of the pending steps
// from id on.
std::string pendingFrom(int id) {
    // Indexed by step id, 0 to 12. Each pending line has state 0, no errors and zero times; for
    // example pendingFrom(11) gives "11 0 {} 110 0 0\n12 0 {} 1 0 0\n".
    static const int ESTIMATES[] = {0, 15, 1, 2, 100, 1, 300, 5, 1, 300, 5, 110, 1};
    std::string lines;
    for (int i = id; i <= 12; ++i)
        lines += std::to_string(i) + " 0 {} " + std::to_string(ESTIMATES[i]) + " 0 0\n";
    return lines;
}

std::string md5Of(const std::string& path) {
    std::string out;
    runCommand("md5sum " + shellQuote(path), &out);
    // md5sum prints the digest, a space and the name; only the text before the first space is
    // kept.
    return out.substr(0, out.find(' '));
}

}  // namespace

// --- the web's calls and the core's hand-overs ---

TEST(UpdaterService, WaitsForTheCoreAndAnswersItsExceptions) {
    ScratchRoot root;
    Lines lines;
    Service s;
    ASSERT_TRUE(s.listening);
    std::string listening;
    // ss -ltnH lists listening TCP sockets without a header; the service must be bound to loopback
    // only, never to a wildcard address.
    runCommand("ss -ltnH", &listening);
    EXPECT_NE(listening.find(" 127.0.0.1:9195 "), std::string::npos) << listening;
    EXPECT_EQ(listening.find("*:9195 "), std::string::npos) << listening;
    EXPECT_EQ(listening.find("0.0.0.0:9195 "), std::string::npos) << listening;

    // The core has not reported a step yet: every call but the upload waits
    // and fails.
    EXPECT_EQ(web("status"), "InternalError\n");
    EXPECT_EQ(web("begin 2.0"), "InternalError\n");
    EXPECT_EQ(web("ota"), "InternalError\n");
    EXPECT_TRUE(lines.has("UpdaterCore take more than 5 seconds to initialized. Aborting."));

    s.coreReady();
    EXPECT_NE(web("status").find("\"upgrading\": false"), std::string::npos);
    EXPECT_EQ(web("begin 3.0"), "NotAvailableVersion\n");
    // A refused begin leaves no request behind for the core to find.
    EXPECT_EQ(s.api->requestedVersion(), "");
    EXPECT_EQ(web("ota"), "NotAvailableVersion\n");  // no offer

    // A core that never takes the request: InternalError, and the request is
    // withdrawn, so the core's next look finds none.
    EXPECT_EQ(web("begin 2.0"), "InternalError\n");
    EXPECT_TRUE(lines.has("UpdaterApi::beginUpgradeTo() Timeout waiting for updater-core to begin. Aborting"));
    // whatVersionToUpgradeTo returns firmwares.size() when there is no request to match.
    EXPECT_EQ(s.api->whatVersionToUpgradeTo(s.firmwares), s.firmwares.size());

    // A core that takes it: the call returns once the upgrade has begun.
    std::thread core([&] {
        // Plays the core: waits for the web's request, looks it up and reports the begin; if no
        // request appears it returns, so join() below cannot hang.
        if (!waitFor([&] { return !s.api->requestedVersion().empty(); })) return;
        const size_t chosen = s.api->whatVersionToUpgradeTo(s.firmwares);
        if (chosen < s.firmwares.size()) s.api->reportUpgradeBegin(s.firmwares[chosen]);
    });
    EXPECT_EQ(web("begin 2.0"), "ok\n");
    core.join();
    // Once the core has begun, the request is cleared.
    EXPECT_EQ(s.api->requestedVersion(), "");
    const std::string status = web("status");
    EXPECT_NE(status.find("\"upgrading\": true"), std::string::npos) << status;
    EXPECT_NE(status.find("\"filename\": \"/mnt/storage/firmware_files/web/vornalxtq_upgrade_2.0.bin\", "
                          "\"firmware\": {\"version\": \"2.0\"}, \"priority\": 0, \"source\": 2}"),
              std::string::npos)
        << status;
    // While an upgrade runs, every begin gets AlreadyUpgrading, even one for 9.9, which is not
    // offered; the in-upgrade check therefore answers before the version lookup.
    EXPECT_EQ(web("begin 2.0"), "AlreadyUpgrading\n");
    EXPECT_EQ(web("begin 9.9"), "AlreadyUpgrading\n");

    // A core starting again: the service waits again.
    s.api->reportCoreStep(0);
    EXPECT_EQ(web("status"), "InternalError\n");
    s.api->reportCoreStep(3);
    EXPECT_NE(web("status").find("\"upgrading\": true"), std::string::npos);
}

// --- the upgrade's steps, in the status and in the state file ---

TEST(UpdaterService, StepReportsGiveTheStepListInStatusAndStateFile) {
    struct Case {
        const char* name;
        std::vector<Report> reports;
        std::string steps;  // what "updater_web.py steps" prints
        const char* logged;
    };
    // Core states as reported; in the printed lists, 0 is pending, 1 in progress, 2 done and 3
    // error.
    const int32_t IN = 1, DONE = 2;
    // In the first case the begin is at T0, step 1 at +10 and step 4 at +20: step 1 runs from 10
    // to 20, steps 2 and 3 start and end at 20, and step 4 starts at 20 with no end.
    const std::vector<Case> cases = {
        {"steps 2 and 3 pass on the way to 4",
         {{Report::STEP, 1, IN}, {Report::STEP, 4, IN}},
         "upgrading True elapsed 20\n1 2 {} 15 10 20\n2 2 {} 1 20 20\n3 2 {} 2 20 20\n4 1 {} 100 20 0\n" +
             pendingFrom(5),
         nullptr},
        {"a step back changes no step, and the next move starts from it",
         {{Report::STEP, 4, IN}, {Report::STEP, 2, IN}, {Report::STEP, 5, IN}},
         "upgrading True elapsed 30\n1 2 {} 15 10 10\n2 2 {} 1 10 10\n3 2 {} 2 10 10\n4 2 {} 100 10 30\n"
         "5 1 {} 1 30 0\n" +
             pendingFrom(6),
         "changed to a past state \u00bf?: previousStepId:4, newStepId:2"},
        {"a rollback after a failed step 6 ends the list with a reboot",
         {{Report::STEP, 6, IN}, {Report::ERROR, 0, 0, {{ModuleSlot::SLOT_03, v2::UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMMAND}}},
          {Report::STEP, 13, IN}},
         "upgrading True elapsed 30\n1 2 {} 15 10 10\n2 2 {} 1 10 10\n3 2 {} 2 10 10\n4 2 {} 100 10 10\n"
         "5 2 {} 1 10 10\n6 3 {3:7} 300 10 20\n13 1 {} 5 30 0\n11 0 {} 120 0 0\n",
         "newStep does not exists! Adding it after previousStep: previousStepId:6, newStepId:13"},
        {"a failed finish marks the running step with an unknown error",
         {{Report::STEP, 6, IN}, {Report::ERROR, 0, 0, {{ModuleSlot::SLOT_03, v2::UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMMAND}}},
          {Report::STEP, 13, IN}, {Report::FINISH_NOK}},
         "upgrading False elapsed 40\n1 2 {} 15 10 10\n2 2 {} 1 10 10\n3 2 {} 2 10 10\n4 2 {} 100 10 10\n"
         "5 2 {} 1 10 10\n6 3 {3:7} 300 10 20\n13 3 {255:1} 5 30 40\n11 0 {} 120 0 0\n",
         nullptr},
        {"a failed finish after a step error adds no second error",
         {{Report::STEP, 3, IN}, {Report::ERROR, 0, 0, {{ModuleSlot::SLOT_ALL, v2::UPGRADE_STEP_ERROR_NO_UPGRADEABLE_MODULES}}},
          {Report::FINISH_NOK}},
         "upgrading False elapsed 30\n1 2 {} 15 10 10\n2 2 {} 1 10 10\n3 3 {255:9} 2 10 20\n" + pendingFrom(4),
         nullptr},
        {"a good finish passes every step to the last; later reports change nothing",
         {{Report::STEP, 9, IN}, {Report::FINISH_OK}, {Report::STEP, 10, DONE}, {Report::FINISH_NOK}},
         "upgrading False elapsed 20\n1 2 {} 15 10 10\n2 2 {} 1 10 10\n3 2 {} 2 10 10\n4 2 {} 100 10 10\n"
         "5 2 {} 1 10 10\n6 2 {} 300 10 10\n7 2 {} 5 10 10\n8 2 {} 1 10 10\n9 2 {} 300 10 20\n10 2 {} 5 20 20\n"
         "11 2 {} 110 20 20\n12 2 {} 1 20 20\n",
         "reported upgrade step when not in an upgrade. Ignoring it. newStepId:10, newStepState:2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchRoot root;
        Lines lines;
        Clock clock;
        Service s;
        ASSERT_TRUE(s.listening);
        s.coreReady();
        // The upgrade begins at T0, before any report; all the relative times in the expected
        // lists count from here.
        s.api->reportUpgradeBegin(s.firmwares[0]);
        play(s, clock, c.reports);

        EXPECT_EQ(web("steps"), c.steps);
        if (c.logged != nullptr) {
            EXPECT_TRUE(lines.has(c.logged));
        }
        const std::string stateFile = root.path() + STATE_FILE;
        // A starts-with test: while the upgrade runs, the file must decode to the same steps, with
        // "started T0" in place of the elapsed line, which substr from the first newline drops.
        if (c.steps.rfind("upgrading True", 0) == 0) {
            // The file holds what the web sees.
            const std::string decoded = web("decode " + shellQuote(stateFile));
            EXPECT_EQ(decoded, "upgrading True started 1700000000" + c.steps.substr(c.steps.find('\n'))) << decoded;
        } else {
            // After the upgrade has ended, the state file must be gone.
            EXPECT_NE(::access(stateFile.c_str(), F_OK), 0) << "the state file outlived the upgrade";
        }
    }
}

TEST(UpdaterService, StatusShowsTheFirmwaresAndTheRunningTime) {
    ScratchRoot root;
    Clock clock;
    Service s;
    ASSERT_TRUE(s.listening);
    s.coreReady();
    EXPECT_EQ(web("status"),
              "{\"availableFirmwares\": [{\"filename\": \"/mnt/storage/firmware_files/web/vornalxtq_upgrade_2.0.bin\", "
              "\"firmware\": {\"version\": \"2.0\"}, \"priority\": 3, \"source\": 2}, {\"filename\": "
              "\"/mnt/usb/vornalxtq_upgrade_1.5.bin\", \"firmware\": {\"version\": \"1.5\"}, \"priority\": 1, "
              "\"source\": 1}], \"currentFirmwares\": {\"1\": {\"version\": \"1.0\"}, \"2\": {\"version\": \"1.0\"}}, "
              "\"otaUpdate\": {\"downloadOtaStatus\": {\"downloadBytes\": 0, \"downloadpercent\": 0, \"status\": 1, "
              "\"totalBytes\": 0}, \"md5\": \"\", \"url\": \"\", \"version\": \"\"}, \"upgradeStatus\": "
              "{\"secondsElapsedFromUpgradeStart\": 0, \"steps\": [], \"upgradingToFirmware\": {\"filename\": \"\", "
              "\"firmware\": {\"version\": \"\"}, \"priority\": 0, \"source\": 0}}, \"upgrading\": false}\n");

    s.api->reportUpgradeBegin(s.firmwares[0]);
    clock.now += 7;
    // 26 characters cover "upgrading True elapsed 7\n" and the first step's id; elapsed follows
    // the Clock, 7 and then 12.
    EXPECT_EQ(web("steps").substr(0, 26), "upgrading True elapsed 7\n1");
    clock.now += 5;
    EXPECT_EQ(web("steps").substr(0, 27), "upgrading True elapsed 12\n1");
    s.api->reportUpgradeFinish(true, false);
    clock.now += 100;
    // After the finish, elapsed stays at 12 even though the clock moves 100 more seconds.
    EXPECT_EQ(web("steps").substr(0, 28), "upgrading False elapsed 12\n1");
}

// --- the user-log events of an upgrade ---

TEST(UpdaterService, UpgradeStartAndEndReachTheJournal) {
    if (!g_masterOnLoopback) GTEST_SKIP() << "no private mount namespace for /etc/hosts";
    eventlogtest::MigratedRoot db(false);
    const char* program = std::getenv("EVENTLOGTASK");
    ASSERT_NE(program, nullptr);
    // The child runs the EVENTLOGTASK program; if execl fails it leaves with _exit(127), so it
    // never returns into the test framework.
    const pid_t journal = ::fork();
    if (journal == 0) {
        ::execl(program, program, "-l", "3", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The test waits until the journal program accepts connections on port 11000 before any event
    // is sent.
    ASSERT_TRUE(waitFor([] { return canConnect(11000); }));
    {
        // The service lives in an inner block, so it is stopped before the journal program is
        // killed.
        Service s;
        ASSERT_TRUE(s.listening);
        s.coreReady();
        s.api->reportUpgradeBegin(s.firmwares[0]);
        s.api->reportUpgradeStepInProgress(v2::UPGRADE_STEP_UPGRADE_AUX_SCRIPTS);
        s.api->reportUpgradeFinish(true, false);
        s.api->reportCurrentFirmwares({{ModuleSlot::SLOT_01, "2.0"}});
        s.api->reportUpgradeBegin(s.firmwares[1]);
        s.api->reportUpgradeStepError({{ModuleSlot::SLOT_02, v2::UPGRADE_STEP_ERROR_UPGRADE_FAILED_TMO}});
        s.api->reportUpgradeFinish(false, true);
    }
    ::kill(journal, SIGKILL);
    ::waitpid(journal, nullptr, 0);
    // The second begin's versionFrom is "2.0" because the current firmwares reported just before
    // it were changed to 2.0.
    EXPECT_EQ(db.sql("SELECT userLogsID, parameters, model FROM userLogs ORDER BY id"),
              "302|{\"1\":{\"map\":[\"str\",\"str\",2,{\"versionFrom\":\"1.0\",\"versionTo\":\"2.0\"}]}}|HEADEND\n"
              "303|{\"1\":{\"map\":[\"str\",\"str\",0,{}]}}|HEADEND\n"
              "302|{\"1\":{\"map\":[\"str\",\"str\",2,{\"versionFrom\":\"2.0\",\"versionTo\":\"1.5\"}]}}|HEADEND\n"
              "1|{\"1\":{\"map\":[\"str\",\"str\",0,{}]}}|HEADEND\n");
}

// --- a restart in the middle of an upgrade ---

TEST(UpdaterService, ARestartShowsTheSameUpgrade) {
    ScratchRoot root;
    Lines lines;
    Clock clock;
    const std::string stateFile = root.path() + STATE_FILE;
    std::string before;
    {
        Service s;
        ASSERT_TRUE(s.listening);
        s.coreReady();
        s.api->reportUpgradeBegin(s.firmwares[0]);
        // With the clock at +10 and +20, this leaves step 4 in progress; the state file keeps it
        // for the restarts below.
        play(s, clock, {{Report::STEP, 1, 1}, {Report::STEP, 4, 1}});
        before = web("steps");
    }
    // Two restarts in a row: each must read back step 4 in progress and the same step list, and
    // leave the file for the next.
    for (int restart = 0; restart < 2; ++restart) {
        Service s;
        ASSERT_TRUE(s.listening);
        EXPECT_EQ(s.api->currentStep().id, 4);
        EXPECT_EQ(s.api->currentStep().state, 1);
        s.coreReady();
        EXPECT_EQ(web("steps"), before);
        // Kept, so that another restart still finds the upgrade.
        EXPECT_EQ(::access(stateFile.c_str(), F_OK), 0);
    }
    {
        Service s;
        s.coreReady();
        EXPECT_EQ(web("begin 2.0"), "AlreadyUpgrading\n");
        // The clock carries on from +20, so step 5 arrives at +30: step 4 ends at 30 and step 5
        // starts at 30.
        play(s, clock, {{Report::STEP, 5, 1}});
        EXPECT_EQ(web("steps"), "upgrading True elapsed 30\n1 2 {} 15 10 20\n2 2 {} 1 20 20\n3 2 {} 2 20 20\n"
                                "4 2 {} 100 20 30\n5 1 {} 1 30 0\n" +
                                    pendingFrom(6));
    }
}

TEST(UpdaterService, StateFilesOfEveryKindAreRestored) {
    // Builds a step with a one-second estimate, so restored lists show estimate 1 instead of the
    // defaults.
    auto step = [](int id, int state) {
        v2::UpgradeStep s;
        s.id = static_cast<v2::UpgradeStepId>(id);
        s.state = static_cast<v2::UpgradeStepState>(state);
        s.estimatedSeconds = 1;
        return s;
    };
    v2::UpdaterApiInternalState allDone;
    // Marked upgrading, but no step is pending, in progress or in error, so the service takes the
    // last step, 12, as current.
    allDone.firmwareStatus.upgrading = true;
    allDone.firmwareStatus.upgradeStatus.steps = {step(1, 2), step(11, 2), step(12, 2)};
    v2::UpdaterApiInternalState notUpgrading;
    // Not marked upgrading; the service still restores it, with no current step (0, 0).
    notUpgrading.firmwareStatus.upgradeStatus.steps = {step(1, 2), step(2, 3)};

    struct Case {
        const char* name;
        const v2::UpdaterApiInternalState* state;  // null: the text below
        const char* text;
        int currentId;
        int currentState;
        const char* logged;
        const char* steps;  // the start of "updater_web.py steps"
    };
    const std::vector<Case> cases = {
        {"every step done", &allDone, nullptr, 12, 2, "cannot find any step in PENDING, INPROGRESS nor ERROR state. "
                                                      "Selecting the last step.",
         "upgrading True"},
        {"no upgrade running", &notUpgrading, nullptr, 0, 0,
         "state of the file does not seems to be from an updater during upgrade. Restoreing anyway.",
         "upgrading False elapsed 0\n1 2 {} 1 0 0\n2 3 {} 1 0 0\n"},
        {"undecodable", nullptr, "{\"1\":{\"rec\":[", 1, 0,
         "state file found but cannot be restored. This should not happen. Trying to simulate an upgrade state",
         "upgrading True elapsed 0\n1 0 {} 15 0 0\n2 0 {} 1 0 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchRoot root;
        Lines lines;
        Clock clock;
        // Either way the file starts empty and then holds the encoded state or the raw text.
        root.write(STATE_FILE, "");
        if (c.state != nullptr) {
            ASSERT_EQ(u::writeInternalStateFile(STATE_FILE, *c.state), 0);
        } else {
            root.write(STATE_FILE, c.text);
        }
        Service s;
        ASSERT_TRUE(s.listening);
        EXPECT_EQ(s.api->currentStep().id, c.currentId);
        EXPECT_EQ(s.api->currentStep().state, c.currentState);
        EXPECT_TRUE(lines.has(c.logged));
        // A nonzero core step lets web calls be answered instead of waiting.
        s.api->reportCoreStep(1);
        const std::string steps = web("steps");
        EXPECT_EQ(steps.substr(0, std::strlen(c.steps)), c.steps) << steps;
    }

    // The "unknown" upgrade holds until the core reports the end.
    ScratchRoot root;
    Lines lines;
    // Text that cannot be decoded gives a simulated upgrade to version "unknown"; it refuses
    // begins from both the web and the core until the core reports a finish.
    root.write(STATE_FILE, "not json");
    Service s;
    s.coreReady();
    EXPECT_NE(web("status").find("\"firmware\": {\"version\": \"unknown\"}"), std::string::npos);
    EXPECT_EQ(web("begin 2.0"), "AlreadyUpgrading\n");
    s.api->reportUpgradeBegin(s.firmwares[0]);
    EXPECT_TRUE(lines.has("receiving order begin upgrade when already in an upgrade. Ignoring it."));
    s.api->reportUpgradeFinish(false, false);
    EXPECT_NE(web("status").find("\"upgrading\": false"), std::string::npos);
}

TEST(UpdaterService, AStateFolderThatTakesNoFileOnlyLogs) {
    ScratchRoot root;
    Lines lines;
    Clock clock;
    // A regular file sits where the state folder should be, so the write probe, named after the
    // state file plus a suffix, cannot be made. The service only logs this, and keeps its steps in
    // memory.
    root.write("/mnt/storage/UpgradeTask", "a file, not a folder");
    Service s;
    ASSERT_TRUE(s.listening);
    EXPECT_TRUE(lines.has(
        "Problems writing state file: '/mnt/storage/UpgradeTask//upgradeStatusFile.jsontestUpdaterApiCanWriteFileHere'"));
    s.coreReady();
    s.api->reportUpgradeBegin(s.firmwares[0]);
    EXPECT_EQ(web("steps").substr(0, 25), "upgrading True elapsed 0\n");
}

// --- a package handed over by the web ---

TEST(UpdaterService, AddFirmwareFileMovesOnlyAPackageIn) {
    ScratchRoot root;
    Service s;
    ASSERT_TRUE(s.listening);
    const std::string earlier = std::string(u::WEB_FOLDER) + "vornalxtq_upgrade_1.0.bin";
    const std::string pwned = root.path() + "/pwned";
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // A name carrying shell syntax would create its file relative to the working folder, so moving
    // into the root lets the check at the end of the loop catch it.
    ASSERT_EQ(::chdir(root.path().c_str()), 0);  // where a shell would have touched it
    struct Case {
        const char* name;
        std::string path;
        std::function<void()> make;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"missing", "/tmp/up/vornalxtq_upgrade_3.0.bin", [] {}, "InvalidFirmwareFile\n"},
        {"a shell in the name", "/tmp/up/vornalxtq_upgrade_3.0.bin'; touch pwned; echo '.bin",
         [&] { root.write("/tmp/up/vornalxtq_upgrade_3.0.bin'; touch pwned; echo '.bin", "x"); },
         "InvalidFirmwareFile\n"},
        {"a link", "/tmp/up/vornalxtq_upgrade_3.0.bin",
         [&] {
             root.write("/tmp/up/target", "x");
             (void)!::symlink("target", root.file("/tmp/up/vornalxtq_upgrade_3.0.bin").c_str());
         },
         "InvalidFirmwareFile\n"},
        {"a folder", "/tmp/up/vornalxtq_upgrade_3.0.bin",
         [&] { root.write("/tmp/up/vornalxtq_upgrade_3.0.bin/x", "x"); }, "InvalidFirmwareFile\n"},
        {"relative", "tmp/up/vornalxtq_upgrade_3.0.bin",
         [&] { root.write("/tmp/up/vornalxtq_upgrade_3.0.bin", "x"); }, "InvalidFirmwareFile\n"},
        {"another headend's package", "/tmp/up/wqy_upgrade_3.0.bin",
         [&] { root.write("/tmp/up/wqy_upgrade_3.0.bin", "x"); }, "InvalidFirmwareFile\n"},
        {"a package", "/tmp/up/vornalxtq_upgrade_3.0.bin",
         [&] { root.write("/tmp/up/vornalxtq_upgrade_3.0.bin", "new package"); }, "ok\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no upload folder and a fresh web folder that holds an earlier
        // package and a leftover subfolder.
        runCommand("rm -rf " + shellQuote(root.path() + "/tmp/up") + " " + shellQuote(root.path() + u::WEB_FOLDER));
        root.write(earlier, "earlier upload");
        root.write(std::string(u::WEB_FOLDER) + "leftover/x", "x");
        c.make();
        EXPECT_EQ(web("add " + shellQuote(c.path)), c.answer);
        // An accepted package empties the web folder before it moves in; a refused one leaves the
        // folder untouched.
        const bool accepted = c.answer == "ok\n";
        EXPECT_EQ(vornal::FileExists(earlier), !accepted);
        EXPECT_EQ(vornal::FileExists(std::string(u::WEB_FOLDER) + "leftover/x"), !accepted);
        EXPECT_EQ(vornal::FileExists(std::string(u::WEB_FOLDER) + "vornalxtq_upgrade_3.0.bin"), accepted);
        EXPECT_NE(::access(pwned.c_str(), F_OK), 0);
    }
    std::string moved;
    ASSERT_TRUE(vornal::readFILEtoString(std::string(u::WEB_FOLDER) + "vornalxtq_upgrade_3.0.bin", moved));
    EXPECT_EQ(moved, "new package");
    EXPECT_FALSE(vornal::FileExists("/tmp/up/vornalxtq_upgrade_3.0.bin"));
    EXPECT_EQ(::chdir(cwd), 0);

    // An upload on another file system (the web's temporary folder is in
    // memory) is copied in and removed.
    const std::string other = root.file("/tmp/other/x");
    // The folder of root.file("/tmp/other/x") becomes a tmpfs mount, so the upload sits on a
    // different file system from the web folder.
    const std::string mountPoint = other.substr(0, other.rfind('/'));
    if (::mount("none", mountPoint.c_str(), "tmpfs", 0, nullptr) != 0) {
        ADD_FAILURE() << "no tmpfs for the other file system";
        return;
    }
    root.write("/tmp/other/vornalxtq_upgrade_4.0.bin", "from memory");
    EXPECT_EQ(web("add /tmp/other/vornalxtq_upgrade_4.0.bin"), "ok\n");
    EXPECT_FALSE(vornal::FileExists("/tmp/other/vornalxtq_upgrade_4.0.bin"));
    ASSERT_TRUE(vornal::readFILEtoString(std::string(u::WEB_FOLDER) + "vornalxtq_upgrade_4.0.bin", moved));
    EXPECT_EQ(moved, "from memory");
    // The 4.0 package has replaced the 3.0 one, so the web folder again holds only the newest
    // upload.
    EXPECT_FALSE(vornal::FileExists(std::string(u::WEB_FOLDER) + "vornalxtq_upgrade_3.0.bin"));
    ::umount(mountPoint.c_str());
}

// --- the firmware offered over the air ---

namespace {

// A package on plain and TLS servers, a scratch CA that signed the TLS
// server's certificate (for localhost only), another CA, and the service
// with an earlier OTA package in place.
class Ota {
public:
    // root and lines are declared before service, so the scratch root and log capture exist before
    // the service starts.
    explicit Ota(unsigned short headendType = 0) : service(headendType) {
        const std::string pki = root.path() + "/pki";
        const std::string files = root.path() + "/served";
        ::mkdir(pki.c_str(), 0755);
        ::mkdir(files.c_str(), 0755);
        // Makes two self-signed CAs, "ca" and "other", and a localhost server certificate signed
        // by "ca" with a matching subjectAltName; certificates is true only if every openssl step
        // succeeded.
        certificates = runCommand(
                           "cd " + shellQuote(pki) +
                           " && for ca in ca other; do openssl req -x509 -newkey ec -pkeyopt "
                           "ec_paramgen_curve:prime256v1 -nodes -keyout $ca.key -out $ca.pem -days 2 -subj "
                           "/CN=$ca >/dev/null 2>&1 || exit 1; done"
                           " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key "
                           "-out srv.csr -subj /CN=localhost >/dev/null 2>&1"
                           " && printf 'subjectAltName=DNS:localhost\\n' > ext"
                           " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                           "-days 2 -extfile ext >/dev/null 2>&1") == 0;
        // 200000 random bytes are served by both servers; md5 is their digest, which a correct
        // offer carries.
        runCommand("head -c 200000 /dev/urandom > " + shellQuote(files + "/pkg.bin"));
        md5 = md5Of(files + "/pkg.bin");
        const std::string script = vornal::test::sourceDir() + "/apps/UpgradeTask/tests/ota_server.py";
        plain = vornal::test::startPortPeer({vornal::test::python(), script, root.path() + "/plain", files},
                                            root.path() + "/plain");
        tls = vornal::test::startPortPeer(
            {vornal::test::python(), script, root.path() + "/tls", files, pki + "/srv.pem", pki + "/srv.key"},
            root.path() + "/tls");
        root.write(EARLIER, "earlier OTA package");
        trust("ca");
        service.coreReady();
    }
    ~Ota() {
        vornal::test::stopPortPeer(plain.pid);
        vornal::test::stopPortPeer(tls.pid);
    }

    // The CA file the download trusts: "ca", "other" or "" (none).
    void trust(const std::string& ca) const {
        // The old CA file is always removed first, so "" leaves no OTA CA at all.
        vornal::DeleteFile(u::OTA_CA_FILE);
        if (!ca.empty())
            runCommand("cp " + shellQuote(root.path() + "/pki/" + ca + ".pem") + " " + shellQuote(root.file(u::OTA_CA_FILE)));
    }
    // An offer is "version_::_url_::_md5"; getClouFwData reads it from this file.
    void offer(const std::string& text) const { root.write(vornal::FILE_OTA_DOWNLOAD_FW, text); }
    std::string url(bool overTls, const std::string& host, const std::string& path) const {
        return std::string(overTls ? "https" : "http") + "://" + host + ":" +
               std::to_string(overTls ? tls.port : plain.port) + path;
    }
    v2::DownloadOtaStatus download() const {
        v2::DownloadOtaStatus status;
        service.ota->getDownloadStatus(status);
        return status;
    }

    static constexpr const char* EARLIER = "/mnt/storage/firmware_files/ota/vornalxtq_upgrade_1.0.bin";
    ScratchRoot root;
    Lines lines;
    Service service;
    bool certificates = false;
    std::string md5;
    vornal::test::PortPeer plain;
    vornal::test::PortPeer tls;
};

}  // namespace

TEST(UpdaterOta, DownloadsEndAsTheyShould) {
    struct Case {
        const char* name;
        unsigned short headendType;
        std::function<std::string(const Ota&)> offer;
        const char* ca;
        int status;
        std::string logged;
        bool temporaryBlocked = false;  // a folder where the temporary file goes
    };
    const std::vector<Case> cases = {
        {"over TLS from a server the OTA CA vouches for", 0,
         [](const Ota& o) { return "2.0_::_" + o.url(true, "localhost", "/pkg.bin") + "_::_" + o.md5; }, "ca",
         v2::DS_DOWNLOADED,
         "OTA firmware ready to install '/mnt/storage/firmware_files/ota//vornalxtq_upgrade_2.0.bin'"},
        {"plain, for the other headend type, blanks around version and URL", 1,
         [](const Ota& o) { return " 2.0 _::_ " + o.url(false, "127.0.0.1", "/pkg.bin") + "\t_::_" + o.md5; }, "",
         v2::DS_DOWNLOADED, "OTA firmware ready to install '/mnt/storage/firmware_files/ota//wqy_upgrade_2.0.bin'"},
        {"a wrong digest", 0,
         [](const Ota& o) { return "2.0_::_" + o.url(true, "localhost", "/pkg.bin") + "_::_" + std::string(32, '0'); },
         "ca", v2::DS_DOWNLOAD_MD5ERROR, "MD5 of the files do not match"},
        {"a digest with a line end", 0,
         [](const Ota& o) { return "2.0_::_" + o.url(false, "127.0.0.1", "/pkg.bin") + "_::_" + o.md5 + "\n"; }, "ca",
         v2::DS_DOWNLOAD_MD5ERROR, "MD5 of the files do not match"},
        {"not found", 0,
         [](const Ota& o) { return "2.0_::_" + o.url(true, "localhost", "/none.bin") + "_::_" + o.md5; }, "ca",
         v2::DS_DOWNLOAD_ERROR, "error downloading firmware vornalxtq_upgrade_2.0.bin error code 22"},
        {"a certificate another CA signed", 0,
         [](const Ota& o) { return "2.0_::_" + o.url(true, "localhost", "/pkg.bin") + "_::_" + o.md5; }, "other",
         v2::DS_DOWNLOAD_ERROR, "error downloading firmware vornalxtq_upgrade_2.0.bin error code 60"},
        {"a certificate the system's store does not know", 0,
         [](const Ota& o) { return "2.0_::_" + o.url(true, "localhost", "/pkg.bin") + "_::_" + o.md5; }, "",
         v2::DS_DOWNLOAD_ERROR, "error downloading firmware vornalxtq_upgrade_2.0.bin error code 60"},
        {"a certificate for another host name", 0,
         [](const Ota& o) { return "2.0_::_" + o.url(true, "127.0.0.1", "/pkg.bin") + "_::_" + o.md5; }, "ca",
         v2::DS_DOWNLOAD_ERROR, "error downloading firmware vornalxtq_upgrade_2.0.bin error code 60"},
        {"a body larger than the free space", 0,
         [](const Ota& o) { return "2.0_::_" + o.url(false, "127.0.0.1", "/huge") + "_::_" + o.md5; }, "ca",
         v2::DS_DOWNLOAD_ERROR, "Not enough free space ("},
        {"a local file", 0,
         [](const Ota& o) { return "2.0_::_file://" + o.root.path() + "/served/pkg.bin_::_" + o.md5; }, "ca",
         v2::DS_DOWNLOAD_ERROR, "error downloading firmware vornalxtq_upgrade_2.0.bin error code 1"},
        {"a temporary file that cannot be made", 0,
         [](const Ota& o) { return "2.0_::_" + o.url(false, "127.0.0.1", "/pkg.bin") + "_::_" + o.md5; }, "ca",
         v2::DS_DOWNLOAD_ERROR, "cannot open '/mnt/storage/vornalxtq_upgrade_2.0.bin' for the download", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ota o(c.headendType);
        ASSERT_TRUE(o.certificates);
        ASSERT_GT(o.plain.port, 0);
        ASSERT_GT(o.tls.port, 0);
        o.trust(c.ca);
        // A folder at the temporary file's path makes that file impossible to open, so the
        // download fails before any transfer.
        if (c.temporaryBlocked) o.root.write(std::string(u::STORAGE_FOLDER) + "vornalxtq_upgrade_2.0.bin/x", "");
        o.offer(c.offer(o));
        ASSERT_TRUE(o.service.ota->getClouFwData());
        EXPECT_NO_THROW(o.service.api->downloadOTA());
        // downloadOTA returns at once; the status is read only after the download thread reports
        // it has stopped.
        ASSERT_TRUE(waitFor([&] { return !o.service.ota->downloading(); }));
        // The error codes in the expected logs are libcurl's: 22 for an HTTP error status, 60 for
        // a failed peer verification, 1 for an unsupported protocol, 23 for a write callback that
        // stopped the transfer.
        EXPECT_EQ(o.download().status, c.status);
        EXPECT_TRUE(o.lines.has(c.logged));

        const std::string name = c.headendType == 1 ? "wqy_upgrade_2.0.bin" : "vornalxtq_upgrade_2.0.bin";
        const bool downloaded = c.status == v2::DS_DOWNLOADED;
        EXPECT_EQ(vornal::FileExists(std::string(u::OTA_FOLDER) + name), downloaded);
        // A finished download replaces the earlier OTA package; a failed one keeps it.
        EXPECT_EQ(vornal::FileExists(Ota::EARLIER), !downloaded);
        if (!c.temporaryBlocked) {
            EXPECT_FALSE(vornal::FileExists(std::string(u::STORAGE_FOLDER) + name));  // no temporary file left
        }
        if (downloaded) {
            EXPECT_EQ(md5Of(o.root.file(std::string(u::OTA_FOLDER) + name)), o.md5);
            EXPECT_EQ(o.download().downloadpercent, 100);
        }
    }
}

// A reply without a length into a small storage: the transfer ends once the
// bytes pass the free space, and nothing of it is left.
TEST(UpdaterOta, AReplyWithoutALengthStopsAtTheFreeSpace) {
    // The probe reports 6 MiB free while the server streams 30 MiB with no length, so only the
    // running byte count can stop the transfer.
    const uint64_t storage = 6 << 20;
    Ota o;
    ASSERT_GT(o.plain.port, 0);
    o.service.ota->setFreeSpaceProbe([&](const std::string&) { return storage; });
    o.offer("2.0_::_" + o.url(false, "127.0.0.1", "/stream/31457280") + "_::_" + o.md5);
    ASSERT_TRUE(o.service.ota->getClouFwData());
    EXPECT_NO_THROW(o.service.api->downloadOTA());
    ASSERT_TRUE(waitFor([&] { return !o.service.ota->downloading(); }));
    EXPECT_EQ(o.download().status, v2::DS_DOWNLOAD_ERROR);
    // The progress is curl's count of bytes received: it may take in the one
    // piece (curl's buffer, 16 KiB) the transfer was ended on, never more.
    EXPECT_LE(static_cast<uint64_t>(o.download().downloadBytes), storage + CURL_MAX_WRITE_SIZE);
    EXPECT_TRUE(o.lines.has("Not enough free space (6 Mbytes) for new firmware (6 Mbytes)"));
    EXPECT_TRUE(o.lines.has("error downloading firmware vornalxtq_upgrade_2.0.bin error code 23"));
    EXPECT_FALSE(vornal::FileExists(std::string(u::STORAGE_FOLDER) + "vornalxtq_upgrade_2.0.bin"));
    EXPECT_TRUE(vornal::FileExists(Ota::EARLIER));
}

TEST(UpdaterOta, OffersThatCannotBeTakenAreRefused) {
    Ota o;
    const std::vector<std::pair<const char*, std::string>> offers = {
        {"a version that climbs out of the folder", "../x_::_http://127.0.0.1/pkg.bin_::_" + o.md5},
        {"a version with a blank inside", "2 0_::_http://127.0.0.1/pkg.bin_::_" + o.md5},
        {"two fields", "2.0_::_http://127.0.0.1/pkg.bin"},
        {"one field", "2.0"},
        {"empty", ""},
    };
    for (const auto& offer : offers) {
        SCOPED_TRACE(offer.first);
        // A good offer first, which the bad one replaces.
        o.offer("1.9_::_http://127.0.0.1/a.bin_::_" + o.md5);
        ASSERT_TRUE(o.service.ota->getClouFwData());
        o.lines.clear();
        o.offer(offer.second);
        EXPECT_FALSE(o.service.ota->getClouFwData());
        EXPECT_TRUE(o.lines.has("cloud server data refused"));
        // Each string starts as "x", so a call that left them unwritten would not pass as empty.
        std::string version = "x", url = "x", md5 = "x";
        o.service.ota->getOtaFwData(version, url, md5);
        EXPECT_EQ(version + url + md5, "");
        EXPECT_EQ(web("ota"), "NotAvailableVersion\n");
    }
    // No offer file at all.
    vornal::DeleteFile(vornal::FILE_OTA_DOWNLOAD_FW);
    // With no offer file, no download starts and the earlier package stays.
    EXPECT_FALSE(o.service.ota->getClouFwData());
    EXPECT_EQ(o.download().status, v2::DS_WITHOUT_DOWNLOADING);
    EXPECT_TRUE(vornal::FileExists(Ota::EARLIER));
}

TEST(UpdaterOta, StatusShowsTheOfferAndTheProgress) {
    struct Case {
        const char* path;
        int total;
        int percent;
    };
    // 200000 bytes, held after the first half.
    for (const Case& c : {Case{"/held/pkg.bin", 200000, 50}, Case{"/heldopen/pkg.bin", 0, 0}}) {
        SCOPED_TRACE(c.path);
        Ota o;
        const std::string url = o.url(false, "127.0.0.1", c.path);
        o.offer("2.0_::_" + url + "_::_" + o.md5);
        ASSERT_TRUE(o.service.ota->getClouFwData());
        EXPECT_EQ(web("ota"), "ok\n");
        ASSERT_TRUE(waitFor([&] { return o.download().downloadBytes == 100000; }));
        const std::string status = web("status");
        EXPECT_NE(status.find("\"otaUpdate\": {\"downloadOtaStatus\": {\"downloadBytes\": 100000, "
                              "\"downloadpercent\": " +
                              std::to_string(c.percent) + ", \"status\": 2, \"totalBytes\": " +
                              std::to_string(c.total) + "}, \"md5\": \"" + o.md5 + "\", \"url\": \"" + url +
                              "\", \"version\": \"2.0\"}"),
                  std::string::npos)
            << status;
        // A second request while this one runs is refused.
        EXPECT_EQ(web("ota"), "ok\n");
        EXPECT_TRUE(o.lines.has("a download is running: the download of '2.0' is not started"));

        // The release file in the plain server's folder lets the held reply send its rest.
        o.root.write("/plain/release", "");
        ASSERT_TRUE(waitFor([&] { return !o.service.ota->downloading(); }));
        EXPECT_EQ(o.download().status, v2::DS_DOWNLOADED);
        EXPECT_EQ(o.download().downloadBytes, 200000);
    }
}

int main(int argc, char** argv) {
    g_masterOnLoopback = vornal::test::hostsOnLoopback(vornal::USER_LOG_MASTER_HOST);
    // libcurl's global init must run before any thread uses curl, since it is not thread-safe;
    // cleanup runs after every test has ended.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    curl_global_cleanup();
    return rc;
}
