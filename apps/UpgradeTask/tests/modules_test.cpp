// The module list and the management commands against python3-thrift
// modules on 127.0.0.2-5 (port 9390) and the base board's script stand-in,
// in a network namespace of the test's own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/files.h>
#include <platform/moduleutils.h>
#include <platform/reloj.h>

#include <platform/watchdog.h>

#include "management.h"
#include "slots.h"
#include "updater_core.h"
#include "testsupport/testsupport.h"

using vornal::test::runCommand;
using vornal::test::ScratchRoot;
using vornal::test::shellQuote;
using vornal::updater::Slots;
using vornal::updater::UpdaterConfig;
namespace u = vornal::updater;

namespace {

// Results file of the module list. Deleting it makes the next Slots::update run the base board's
// script again; while it stays, ListKeptUntilResultsFileGoes shows update reusing the list without
// a new run.
const char* const BASE_INFO_RESULTS = "/tmp/vornal/UpgradeTask/base.info";

// One module's management service, played by module_fake.py.
class Fake {
public:
    // Only derives the fake's behaviour and call-log paths under /fakes, one pair per address; no
    // process runs until start().
    Fake(const ScratchRoot& root, std::string address) : address_(std::move(address)) {
        behaviour_ = root.file("/fakes/" + address_ + ".json");
        log_ = root.file("/fakes/" + address_ + ".log");
    }
    // pid_ stays -1 unless fork ran, so only a started fake is killed. It is also reaped, so
    // erasing a Fake really ends the service; HungModuleHoldsNothing relies on this to turn a hung
    // call into a communication error.
    ~Fake() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The object owns its child process, so copies are refused; two owners would kill and reap the
    // same pid twice.
    Fake(const Fake&) = delete;
    Fake& operator=(const Fake&) = delete;

    // Can be called while the fake runs: CommandOutcomes rewrites it between cases and expects
    // each new answer to take effect on the next call.
    void behave(const std::string& json) const { vornal::writeBufferToFile(behaviour_, json.data(), json.size()); }

    // Starts the service and waits until it listens.
    bool start() {
        // The child's stdout goes into this pipe, so the parent can wait for the fake's "ready"
        // word instead of sleeping.
        int fds[2];
        if (::pipe(fds) != 0) return false;
        // In the child, stdout is redirected to the pipe's write end before exec; the read end is
        // closed there because the child never reads.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            // The script's path comes from MODULE_FAKE; arguments are address, port 9390,
            // behaviour file and call log.
            const std::string python = vornal::test::python();
            const char* fake = std::getenv("MODULE_FAKE");
            ::execl(python.c_str(), python.c_str(), fake, address_.c_str(), "9390", behaviour_.c_str(), log_.c_str(),
                    static_cast<char*>(nullptr));
            // Reached only if exec fails. _exit keeps the forked copy from running the test's
            // code; the parent then sees the pipe close without "ready".
            _exit(127);
        }
        ::close(fds[1]);
        // Ready means poll reported data within PATIENT_WAIT_MS and the first five bytes read were
        // exactly "ready". A timeout or short read returns false, but pid_ is already set, so the
        // destructor still kills the child.
        pollfd p{fds[0], POLLIN, 0};
        char buf[16] = {};
        const bool ready = ::poll(&p, 1, vornal::test::PATIENT_WAIT_MS) == 1 && ::read(fds[0], buf, 5) == 5 &&
                           std::string(buf, 5) == "ready";
        ::close(fds[0]);
        return ready;
    }

    // Calls of method so far.
    int count(const std::string& method) const {
        // The fake logs one line per call, holding only the method name, so a call is counted by
        // exact match; a missing log counts zero.
        std::vector<std::string> lines;
        vornal::readTXTFileToStringVector(log_, lines);
        int n = 0;
        for (const auto& l : lines) n += l == method ? 1 : 0;
        return n;
    }
    // Every call in arrival order, used where the order or the last call matters.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        vornal::readTXTFileToStringVector(log_, lines);
        return lines;
    }

private:
    std::string address_;
    std::string behaviour_;
    std::string log_;
    // -1 marks "never forked"; the destructor acts only on a positive pid.
    pid_t pid_ = -1;
};

// The "id" object the fakes return from their status call. An empty version gives a module without
// version, which ResultsFileCases shows is listed but not upgradable.
std::string identity(const std::string& model, const std::string& version) {
    return "\"id\": {\"model\": \"" + model + "\", \"serialNumber\": \"SN-" + model + "\", \"hwVersion\": \"1.0\", "
           "\"swVersion\": \"" + version + "\"}";
}

// Keeps only what the tests check: each step-error map in order, the steps reported in progress,
// and how many finishes were reported; every other report is ignored.
struct Reporter : u::UpdaterApiReporter {
    void reportCoreStep(int) override {}
    void reportCurrentFirmwares(const std::map<u::ModuleSlot, std::string>&) override {}
    void reportAvailableFirmwares(const std::vector<u::CoreFirmware>&) override {}
    // Answers with the list's size, which is past every index of f.
    size_t whatVersionToUpgradeTo(const std::vector<u::CoreFirmware>& f) override { return f.size(); }
    void reportUpgradeBegin(const u::CoreFirmware&) override {}
    void reportUpgradeStepInProgress(u::UpgradeStepId id) override { inProgress.push_back(id); }
    void reportUpgradeStepError(const std::map<u::ModuleSlot, u::UpgradeStepErrorId>& e) override {
        errors.push_back(e);
    }
    void reportUpgradeStep(const u::CoreStepReport&) override {}
    void reportUpgradeFinish(bool, bool) override { finishes++; }
    std::vector<std::map<u::ModuleSlot, u::UpgradeStepErrorId>> errors;
    std::vector<u::UpgradeStepId> inProgress;
    int finishes = 0;
};

// Three modules with versions (slot 0 on .2, the controller in slot 1 on .3,
// slot 2 on .4) and one without (.5); the base board's script installed.
class Modules : public ::testing::Test {
protected:
    void SetUp() override {
        const char* boardtool = std::getenv("BOARDTOOL");
        ASSERT_NE(nullptr, boardtool);
        ASSERT_EQ(0, runCommand(shellQuote(boardtool) + " install " + shellQuote(root.path()) + " " +
                                shellQuote(root.file("/bin/tools"))));
        ::mkdir(root.file("/fakes").c_str(), 0755);
        fakes.emplace(2, std::make_unique<Fake>(root, "127.0.0.2"));
        fakes.emplace(3, std::make_unique<Fake>(root, "127.0.0.3"));
        fakes.emplace(4, std::make_unique<Fake>(root, "127.0.0.4"));
        fakes.emplace(5, std::make_unique<Fake>(root, "127.0.0.5"));
        fakes[2]->behave("{" + identity("XTQ-230", "2.0.1") + "}");
        fakes[3]->behave("{" + identity("WQY-230", "2.10.1") + ", \"boot\": 3, \"init\": 12}");
        fakes[4]->behave("{" + identity("XTQ-330", "2.0.1") + "}");
        fakes[5]->behave("{" + identity("XTQ-210", "") + "}");
        for (auto& f : fakes) ASSERT_TRUE(f.second->start());
        // A contact time-out of 0 keeps update from re-asking a silent module;
        // UnansweredModuleIsAskedAgain sets 1 to see the retries.
        slots.setContactTimeout(0);
    }

    // Each line is "slot host", with further words ignored, as the first ResultsFileCases case
    // shows.
    void list(const std::string& text) const { root.write("/tmp/boardtools/base.list", text); }
    int scriptRuns() const {
        std::vector<std::string> lines;
        vornal::readTXTFileToStringVector("/tmp/boardtools/calls", lines);
        return static_cast<int>(lines.size());
    }
    // The three versioned modules, without asking them; slot 3 unreachable
    // when asked.
    void direct(bool withUnreachable) {
        slots.modules().clear();
        const std::vector<std::pair<uint32_t, std::string>> hosts = {
            {0, "127.0.0.2"}, {1, "127.0.0.3"}, {2, "127.0.0.4"}, {3, "127.0.0.9"}};
        for (const auto& h : hosts) {
            if (h.first == 3 && !withUnreachable) continue;
            auto& m = slots.modules()[h.first];
            m.slot = h.first;
            m.host = h.second;
            m.upgradable = true;
        }
    }
    // Slot to commandStatus, in the shape the case tables compare against.
    std::map<uint32_t, int> statuses() const {
        std::map<uint32_t, int> s;
        for (const auto& e : slots.modules()) s[e.first] = e.second.commandStatus;
        return s;
    }

    // Declared before the fakes, so it is destroyed after them: each fake is killed before its
    // behaviour and log files' tree goes away.
    ScratchRoot root;
    std::map<int, std::unique_ptr<Fake>> fakes;
    Slots slots;
    UpdaterConfig config;
};

}  // namespace

// Codes traced through the cases: a full parse gives 0. "7" alone becomes slot 7 with host "7",
// which cannot be reached, so -1. A non-numeric slot, or 99999999999 (above the uint32_t maximum
// 4294967295), stops parsing with -2 and keeps the entries before it. A failing script gives -2
// and an empty table.
TEST_F(Modules, ResultsFileCases) {
    struct Case {
        const char* name;
        const char* list;  // null: the script fails before writing
        int expected;
        std::map<uint32_t, std::string> hosts;
    };
    const std::vector<Case> cases = {
        {"slot order, blank line, further words", "3 127.0.0.4 slot3 zvn3\n\n0 127.0.0.2\n1 127.0.0.3 x y\n", 0,
         {{0, "127.0.0.2"}, {1, "127.0.0.3"}, {3, "127.0.0.4"}}},
        {"a lone number is slot and host", "7\n", -1, {{7, "7"}}},
        {"a slot that is no number stops", "0 127.0.0.2\nx 127.0.0.3\n1 127.0.0.3\n", -2, {{0, "127.0.0.2"}}},
        {"a slot out of range stops", "0 127.0.0.2\n99999999999 127.0.0.3\n", -2, {{0, "127.0.0.2"}}},
        {"the script fails", nullptr, -2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed so each case runs the script anew and starts from an unfailed
        // status.
        vornal::DeleteFile("/tmp/boardtools/nvx_BaseInfo.sh.status");
        vornal::DeleteFile(BASE_INFO_RESULTS);
        if (c.list != nullptr) {
            list(c.list);
        } else {
            root.write("/tmp/boardtools/nvx_BaseInfo.sh.status", "1\n");
        }
        // A new Slots per case, so no earlier table or cached list carries into the next case.
        Slots fresh;
        fresh.setContactTimeout(0);
        EXPECT_EQ(c.expected, fresh.update());
        std::map<uint32_t, std::string> hosts;
        for (const auto& e : fresh.modules()) hosts[e.first] = e.second.host;
        EXPECT_EQ(c.hosts, hosts);
    }
    // The first case's modules as they answered.
    list("3 127.0.0.4\n1 127.0.0.3\n4 127.0.0.5\n");
    vornal::DeleteFile("/tmp/boardtools/nvx_BaseInfo.sh.status");
    ASSERT_EQ(0, slots.update());
    const auto& controller = *slots.find(1);
    EXPECT_EQ("WQY-230", controller.status.moduleId.model);
    EXPECT_EQ("2.10.1", controller.status.moduleId.swVersion);
    EXPECT_EQ(3, controller.status.updateInfo.initUpdateBootState);
    EXPECT_EQ(12, controller.status.updateInfo.initUpdateState);
    EXPECT_TRUE(controller.upgradable);
    EXPECT_EQ(u::OK, controller.commandStatus);
    EXPECT_FALSE(slots.find(4)->upgradable) << "a module without version takes no part";
    EXPECT_EQ(u::OK, slots.find(4)->commandStatus);
    EXPECT_EQ(nullptr, slots.find(2));
    // find returns null for the unlisted slot 2 and does not insert it, so the table keeps exactly
    // the three listed slots.
    EXPECT_EQ(3u, slots.modules().size()) << "a lookup adds nothing";

    // The script missing altogether.
    vornal::DeleteFile("/usr/bin/nvx_BaseInfo.sh");
    vornal::DeleteFile(BASE_INFO_RESULTS);
    EXPECT_EQ(-2, slots.update());
}

// A complete list, whose controller version is longer than four characters, is kept: repeated
// updates neither rerun the script nor ask the controller again. Only deleting the results file
// forces both.
TEST_F(Modules, ListKeptUntilResultsFileGoes) {
    list("1 127.0.0.3\n0 127.0.0.2\n");
    ASSERT_EQ(0, slots.update());
    ASSERT_EQ(1, scriptRuns());
    EXPECT_EQ(0, slots.update());
    EXPECT_EQ(0, slots.update());
    EXPECT_EQ(1, scriptRuns()) << "a complete list with a controller version stays";
    EXPECT_EQ(1, fakes[3]->count("updateGetStatus"));

    vornal::DeleteFile(BASE_INFO_RESULTS);  // the headend changed
    EXPECT_EQ(0, slots.update());
    EXPECT_EQ(2, scriptRuns());
    EXPECT_EQ(2, fakes[3]->count("updateGetStatus"));

    // A controller version of four characters or fewer: every call refreshes.
    fakes[3]->behave("{" + identity("WQY-230", "2.10") + "}");
    vornal::DeleteFile(BASE_INFO_RESULTS);
    EXPECT_EQ(0, slots.update());
    EXPECT_EQ(0, slots.update());
    EXPECT_EQ(0, slots.update());
    EXPECT_EQ(5, scriptRuns());
    EXPECT_EQ(5, fakes[2]->count("updateGetStatus"));
}

// Slot 6 has no fake yet, so update keeps asking it until the contact time-out.
TEST_F(Modules, UnansweredModuleIsAskedAgain) {
    list("1 127.0.0.3\n6 127.0.0.6\n");
    slots.setContactTimeout(1);
    // On a clock of the test's: each pause between two attempts moves it.
    vornal::Instante now{};
    int pauses = 0;
    vornal::setReloj([&] { return now; }, [&](std::chrono::milliseconds d) {
        now += d;
        pauses++;
    });
    EXPECT_EQ(-1, slots.update());
    // Empty functions restore the real clock before anything else runs.
    vornal::setReloj({}, {});
    EXPECT_GT(now - vornal::Instante{}, std::chrono::seconds(1)) << "asked for the contact time-out";
    EXPECT_GE(pauses, 10) << "asked again every 100 ms";
    EXPECT_EQ(u::COMM_ERROR, slots.find(6)->commandStatus);
    EXPECT_FALSE(slots.find(6)->upgradable);
    Reporter reporter;
    // Returns the number of modules with status OK, here the controller, and reports the
    // unreachable slot as a communication failure.
    EXPECT_EQ(1, u::report_module_errors(slots, &reporter));
    ASSERT_EQ(1u, reporter.errors.size());
    EXPECT_EQ((std::map<u::ModuleSlot, u::UpgradeStepErrorId>{
                  {u::ModuleSlot::SLOT_06, u::UpgradeStepErrorId::UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMUNICATION}}),
              reporter.errors[0]);

    // The module comes up: although the controller answered with its version,
    // the list is made again.
    Fake late(root, "127.0.0.6");
    late.behave("{" + identity("XTQ-230", "2.0.1") + "}");
    ASSERT_TRUE(late.start());
    EXPECT_EQ(0, slots.update());
    EXPECT_EQ(2, scriptRuns());
    EXPECT_EQ(u::OK, slots.find(6)->commandStatus);
    EXPECT_TRUE(slots.find(6)->upgradable);
}

// Return codes in the table: 0 for all OK or not sent, -1 for a communication error, -2 for a
// refused command or fsck, -3 for a time-out, and -4 for refusals mixed with unreachable modules.
// includeController 0 leaves slot 1 unsent, so its false answer is harmless; controllerOnly 1
// sends to slot 1 alone. An "error" answer counts as a communication error.
TEST_F(Modules, CommandOutcomes) {
    using E = u::UpgradeStepErrorId;
    struct Case {
        const char* name;
        int command;
        const char* method;
        std::map<int, std::string> answers;  // fake -> answer of method
        bool unreachable;
        int includeController, controllerOnly;
        int expected;
        std::map<uint32_t, int> statuses;
        std::map<u::ModuleSlot, E> errors;
    };
    const int OK = u::OK, NS = u::NOT_SENT;
    const std::vector<Case> cases = {
        {"all succeed", u::CMD_BACKUP, "updateRunBackup", {}, false, 1, 0, 0, {{0, OK}, {1, OK}, {2, OK}}, {}},
        {"one answers false", u::CMD_BACKUP, "updateRunBackup", {{4, "false"}}, false, 1, 0, -2,
         {{0, OK}, {1, OK}, {2, u::COMMAND_FAILED}}, {{u::ModuleSlot::SLOT_02, E::UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMMAND}}},
        {"false and unreachable", u::CMD_UPGRADE, "updateRunUpgrade", {{4, "false"}}, true, 1, 0, -4,
         {{0, OK}, {1, OK}, {2, u::COMMAND_FAILED}, {3, u::COMM_ERROR}},
         {{u::ModuleSlot::SLOT_02, E::UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMMAND},
          {u::ModuleSlot::SLOT_03, E::UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMUNICATION}}},
        {"only unreachable", u::CMD_POST_UPGRADE, "updateRunPostUpgrade", {}, true, 1, 0, -1,
         {{0, OK}, {1, OK}, {2, OK}, {3, u::COMM_ERROR}},
         {{u::ModuleSlot::SLOT_03, E::UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMUNICATION}}},
        {"FsckNeeded", u::CMD_STOP_SERVICES, "updateStopServices", {{2, "fsck"}}, false, 1, 0, -2,
         {{0, u::FSCK_NEEDED}, {1, OK}, {2, OK}},
         {{u::ModuleSlot::SLOT_00, E::UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMMAND_FSCK}}},
        {"an undeclared error", u::CMD_INTEGRITY_CHECK, "updateRunIntegrityCheck", {{2, "error"}}, false, 1, 0, -1,
         {{0, u::COMM_ERROR}, {1, OK}, {2, OK}},
         {{u::ModuleSlot::SLOT_00, E::UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMUNICATION}}},
        {"controller only", u::CMD_SET_ACTIVE_OK, "updateSetActiveOK", {}, false, 1, 1, 0, {{0, NS}, {1, OK}, {2, NS}}, {}},
        {"modules only", u::CMD_FINISH, "updateFinish", {{3, "false"}}, false, 0, 0, 0, {{0, OK}, {1, NS}, {2, OK}}, {}},
        {"slow past the time-out", u::CMD_STOP_SERVICES, "updateStopServices", {{4, "slow"}}, false, 1, 0, -3,
         {{0, OK}, {1, OK}, {2, u::TIMEOUT}}, {{u::ModuleSlot::SLOT_02, E::UPGRADE_STEP_ERROR_UPGRADE_FAILED_TMO}}},
        {"slow within the time-out", u::CMD_PRE_UPGRADE, "updateRunPreUpgrade", {{4, "slow"}}, false, 0, 0, 0,
         {{0, OK}, {1, NS}, {2, OK}}, {}},
    };
    // Only the stop-services time-out is lowered to 300 ms, so the 1 s delay times out there. The
    // same delay on pre-upgrade, under its own time-out, still succeeds.
    config.setParam(UpdaterConfig::TMO_MS_COMMAND_RUN_STOP_SERVICES, 300);
    const std::map<int, std::string> models = {{2, "XTQ-230"}, {3, "WQY-230"}, {4, "XTQ-330"}};
    const std::map<int, int> slotOf = {{2, 0}, {3, 1}, {4, 2}};
    // Futures of the timed-out calls, waited for at the end so no late answer is still running
    // when the fixture is torn down.
    std::vector<std::shared_future<int>> slow;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<int, int> before;
        for (const auto& m : models) {
            auto it = c.answers.find(m.first);
            // The fakes are shared across cases, so every one is rewritten each time: "true"
            // unless the case names another answer. "slow" becomes "true" plus a one-second delay
            // on this method.
            std::string answer = it == c.answers.end() ? "true" : it->second;
            std::string delay;
            if (answer == "slow") {
                answer = "true";
                delay = ", \"delay\": {\"" + std::string(c.method) + "\": 1.0}";
            }
            fakes[m.first]->behave("{" + identity(m.second, "2.0.1") + ", \"calls\": {\"" + c.method + "\": \"" +
                                   answer + "\"}" + delay + "}");
            // Calls made before this case, so the later check counts only this case's calls.
            before[m.first] = fakes[m.first]->count(c.method);
        }
        direct(c.unreachable);
        EXPECT_EQ(c.expected, u::management_send_command(slots, config, c.command, c.includeController, c.controllerOnly));
        EXPECT_EQ(c.statuses, statuses());
        Reporter reporter;
        int ok = 0;
        // report_module_errors must return the number of slots left OK.
        for (const auto& s : c.statuses) ok += s.second == OK ? 1 : 0;
        EXPECT_EQ(ok, u::report_module_errors(slots, &reporter));
        if (c.errors.empty()) {
            EXPECT_TRUE(reporter.errors.empty());
        } else {
            ASSERT_EQ(1u, reporter.errors.size());
            EXPECT_EQ(c.errors, reporter.errors[0]);
        }
        for (const auto& m : models) {
            // A NOT_SENT module received no call. An "error" answer was tried twice, one retry.
            // Slow modules are skipped, since their timed-out call may not be logged yet.
            const int sent = c.statuses.at(static_cast<uint32_t>(slotOf.at(m.first))) == NS ? 0 : 1;
            const auto it = c.answers.find(m.first);
            const int attempts = it != c.answers.end() && it->second == "error" ? 2 : 1;
            if (it == c.answers.end() || it->second != "slow") {
                EXPECT_EQ(before[m.first] + sent * attempts, fakes[m.first]->count(c.method)) << m.first;
            }
        }
        for (const auto& e : slots.modules())
            if (e.second.commandStatus == u::TIMEOUT) slow.push_back(e.second.pending);
    }
    for (auto& f : slow) f.wait();
}

// A time-out under 10 ms, including zero and negatives, makes the command return -3 before
// anything is sent; every slot stays NOT_SENT.
TEST_F(Modules, TimeOutsUnderTenMillisecondsAreRefused) {
    direct(false);
    for (const int32_t timeout : {9, 5, 0, -10, -100000}) {
        SCOPED_TRACE(timeout);
        config.setParam(UpdaterConfig::TMO_MS_COMMAND_RUN_BACKUP, timeout);
        EXPECT_EQ(-3, u::management_send_command(slots, config, u::CMD_BACKUP, 1, 0));
        EXPECT_EQ((std::map<uint32_t, int>{{0, u::NOT_SENT}, {1, u::NOT_SENT}, {2, u::NOT_SENT}}), statuses());
    }
    config.setParam(UpdaterConfig::TMO_MS_COMMAND_RUN_BACKUP, 2000);
    // Slot 2's fake saw exactly one backup call, the one with the valid 2000 ms time-out.
    EXPECT_EQ(0, u::management_send_command(slots, config, u::CMD_BACKUP, 1, 0));
    EXPECT_EQ(1, fakes[2]->count("updateRunBackup")) << "only the valid time-out sent anything";
}

// For a module without version, the whole command range from STOP_SERVICES to SET_BACKUP_OK
// reports success. Yet the fake logs only the status call from update, the stop and the reboot.
TEST_F(Modules, ModuleWithoutVersionGetsOnlyStopAndReboot) {
    list("4 127.0.0.5\n");
    ASSERT_EQ(0, slots.update());
    ASSERT_FALSE(slots.find(4)->upgradable);
    for (int command = u::CMD_STOP_SERVICES; command <= u::CMD_SET_BACKUP_OK; command++)
        EXPECT_EQ(0, u::management_send_command(slots, config, command, 1, 0)) << command;
    EXPECT_EQ((std::vector<std::string>{"updateGetStatus", "updateStopServices", "updateReboot"}), fakes[5]->calls());
    // No controller in the list: the controller's steps are done at once.
    EXPECT_EQ(0, u::management_send_command(slots, config, u::CMD_REBOOT, 1, 1));
    EXPECT_EQ(u::NOT_SENT, slots.find(4)->commandStatus);
}

// A module that never answers ends TIMEOUT, and neither the next command to
// it nor a new module list waits for its hung call.
TEST_F(Modules, HungModuleHoldsNothing) {
    // "hang" makes the fake never answer this one method, while other methods stay answerable.
    fakes[4]->behave("{" + identity("XTQ-330", "2.0.1") + ", \"calls\": {\"updateStopServices\": \"hang\"}}");
    direct(false);
    config.setParam(UpdaterConfig::TMO_MS_COMMAND_RUN_STOP_SERVICES, 500);
    EXPECT_EQ(-3, u::management_send_command(slots, config, u::CMD_STOP_SERVICES, 1, 0));
    EXPECT_EQ(u::TIMEOUT, slots.find(2)->commandStatus);
    // The future is copied out because the next command replaces the slot's status and pending
    // call.
    const std::shared_future<int> hung = slots.find(2)->pending;
    ASSERT_EQ(1, fakes[4]->count("updateStopServices"));

    // The hung call may take its command's time-out and 10 s more; the next
    // command and the new list are done while it still hangs.
    EXPECT_EQ(0, u::management_send_command(slots, config, u::CMD_BACKUP, 1, 0));
    EXPECT_EQ(u::OK, slots.find(2)->commandStatus);
    list("0 127.0.0.2\n1 127.0.0.3\n2 127.0.0.4\n");
    EXPECT_EQ(0, slots.update());
    // Still not ready after the next command and the new list, so neither of them waited for it.
    EXPECT_NE(std::future_status::ready, hung.wait_for(std::chrono::seconds(0)));

    // The module goes away: its hung call ends as a communication error.
    fakes.erase(4);
    // Erasing the Fake kills its process, and the abandoned call then resolves to
    // COMMAND_RETURN_COMM_ERROR.
    EXPECT_EQ(u::COMMAND_RETURN_COMM_ERROR, hung.get());
}

// A long wait for the modules is no silence towards the unit's watchdog:
// the waiting thread is called back at least once a second.
TEST_F(Modules, WaitingForSlowModulesCallsBackEverySecond) {
    fakes[4]->behave("{" + identity("XTQ-330", "2.0.1") + ", \"delay\": {\"updateRunBackup\": 3.5}}");
    direct(false);
    int calls = 0;
    // The module takes 3.5 s: at least three calls back, however long a
    // loaded machine makes the wait.
    EXPECT_EQ(0, u::management_send_command(slots, config, u::CMD_BACKUP, 1, 0, [&] { calls++; }));
    EXPECT_GE(calls, 3);
    EXPECT_EQ(u::OK, slots.find(2)->commandStatus);
}

// The core registers with the watchdog once and kicks it on every pass.
TEST_F(Modules, CoreKicksTheWatchdogOnEveryPass) {
    list("0 127.0.0.2\n1 127.0.0.3\n2 127.0.0.4\n");
    auto reporter = std::make_shared<Reporter>();
    // Without a state file from an upgrade, the core starts in INIT with grace -1.
    // RestartDuringTheUpgradeRebootsTheHeadend shows 300 when coming from an upgrade.
    u::UpdaterCore core(reporter, nullptr, 0);
    const size_t registered = vornal::watchdog::registrations().size();
    core.start();
    // start registers exactly one watchdog entry, and the newest registration is taken as the
    // core's.
    ASSERT_EQ(registered + 1, vornal::watchdog::registrations().size());
    const unsigned int handle = vornal::watchdog::registrations().back().handle;
    EXPECT_EQ(u::STATE_INIT, core.state());
    EXPECT_EQ(-1, core.grace());
    for (int pass = 1; pass <= 3; pass++) {
        EXPECT_TRUE(core.pass());
        // One kick per pass, so after pass n the count is n.
        EXPECT_EQ(static_cast<uint64_t>(pass), vornal::watchdog::find(handle)->kickCount);
    }
    EXPECT_EQ(u::STATE_STOPPED, core.state());
    // The state file holds "state substate": after the passes the core is STOPPED, written as "1
    // 0".
    EXPECT_EQ(std::string("1 0"), [&] {
        std::string text;
        vornal::readFILEtoString("/mnt/storage/UpgradeTask/state", text);
        return text;
    }());
    // Unregistered so the next test's count of registrations starts from the same base.
    watchdog_unregister_task(handle);
}

// The updater restarted (not booted) while an upgrade ran: past the services'
// stop the headend reboots with the rollback reported once; after a boot,
// or before the services stopped, the start is the ordinary one after an
// upgrade, as it is for a damaged state file.
TEST_F(Modules, RestartDuringTheUpgradeRebootsTheHeadend) {
    list("0 127.0.0.2\n1 127.0.0.3\n2 127.0.0.4\n");
    const auto SLOT_ALL = u::ModuleSlot::SLOT_ALL;
    const auto UNKNOWN = u::UpgradeStepErrorId::UPGRADE_STEP_ERROR_UNKNOWN_ERROR;
    // oldState follows the "state substate" form, for example "3 5" for UPGRADING at install. The
    // first-run marker tells a restart (marker present) from a boot (marker deleted). A restart
    // past the services' stop goes to REBOOTING; the rollback is reported only from backup on, so
    // "3 2" has the error but no rollback step.
    struct Case {
        const char* name;
        const char* oldState;
        bool booted;
        int32_t next;       // after the first INIT pass
        bool failure;       // the step error and the history's end
        bool rollback;      // the rollback step
    } cases[] = {
        {"killed at stop", "3 2", false, u::STATE_REBOOTING, true, false},
        {"killed at backup", "3 3", false, u::STATE_REBOOTING, true, true},
        {"killed at pre-install", "3 4", false, u::STATE_REBOOTING, true, true},
        {"killed at install", "3 5", false, u::STATE_REBOOTING, true, true},
        {"killed at post-install", "3 6", false, u::STATE_REBOOTING, true, true},
        {"killed at the controller's install", "3 8", false, u::STATE_REBOOTING, true, true},
        {"killed at finish", "3 10", false, u::STATE_REBOOTING, true, true},
        {"killed with the upgrade finished", "3 0", false, u::STATE_REBOOTING, false, false},
        {"killed at the aux scripts", "3 1", false, u::STATE_STOPPED, false, false},
        {"power lost at install", "3 5", true, u::STATE_STOPPED, false, false},
        {"killed while rebooting", "4 0", false, u::STATE_STOPPED, false, false},
        {"an empty state file: damaged, not idle", "", false, u::STATE_STOPPED, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own state and an empty history, so the "Ended with ERROR"
        // check sees only this case's line.
        root.write("/mnt/storage/UpgradeTask/state", c.oldState);
        vornal::DeleteFile("/mnt/storage/UpgradeTask/upgrade_log.txt");
        if (c.booted)
            vornal::DeleteFile(vornal::firstRunMarker("UpgradeTask_core"));
        else
            root.write(vornal::firstRunMarker("UpgradeTask_core"), "");
        auto reporter = std::make_shared<Reporter>();
        u::UpdaterCore core(reporter, nullptr, 0);
        core.start();
        ASSERT_EQ(u::STATE_INIT, core.state());
        // The grace of 300 holds in every case, including the empty, damaged state file.
        EXPECT_EQ(300, core.grace()) << "coming from an upgrade";
        EXPECT_TRUE(core.pass());
        EXPECT_EQ(c.next, core.state());
        std::string state;
        vornal::readFILEtoString("/mnt/storage/UpgradeTask/state", state);
        // Whatever the next state, the core writes it with substate 0 after the first pass.
        EXPECT_EQ(std::to_string(c.next) + " 0", state);
        EXPECT_EQ(c.failure ? 1u : 0u, reporter->errors.size());
        if (c.failure && !reporter->errors.empty()) {
            EXPECT_EQ((std::map<u::ModuleSlot, u::UpgradeStepErrorId>{{SLOT_ALL, UNKNOWN}}), reporter->errors[0]);
        }
        EXPECT_EQ(c.rollback ? 1 : 0, std::count(reporter->inProgress.begin(), reporter->inProgress.end(),
                                                 u::UpgradeStepId::UPGRADE_STEP_ROLLBACK));
        std::string history;
        vornal::readFILEtoString("/mnt/storage/UpgradeTask/upgrade_log.txt", history);
        EXPECT_EQ(c.failure, history.find("Ended with ERROR on step ") != std::string::npos) << history;
        EXPECT_EQ(0, reporter->finishes) << "the upgrade's end is told once, after the reboot";
    }
}

// The reboot that follows reaches every module, the controller last.
TEST_F(Modules, RestartDuringTheUpgradeRebootsEveryModule) {
    // A restart during install with the marker present, the "killed at install" case above, driven
    // one pass further.
    list("0 127.0.0.2\n1 127.0.0.3\n2 127.0.0.4\n");
    root.write("/mnt/storage/UpgradeTask/state", "3 5");
    root.write(vornal::firstRunMarker("UpgradeTask_core"), "");
    auto reporter = std::make_shared<Reporter>();
    u::UpdaterCore core(reporter, nullptr, 0);
    core.start();
    EXPECT_TRUE(core.pass());
    ASSERT_EQ(u::STATE_REBOOTING, core.state());
    // This pass reboots every module and returns false; each fake must end with exactly one
    // updateReboot.
    EXPECT_FALSE(core.pass());
    for (int fake : {2, 3, 4}) {
        SCOPED_TRACE(fake);
        const std::vector<std::string> calls = fakes[fake]->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ("updateReboot", calls.back());
        EXPECT_EQ(1, fakes[fake]->count("updateReboot"));
    }
}
