// A whole-headend upgrade on the simulated chassis: the updater on the master
// drives the management tasks of the master and of two module slots, the web
// (python3-thrift) follows it, the journal (sqlite3 CLI) records it, and the
// test plays the service manager across the reboots.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headend_fixture.h"

using upgradetest::Headend;
using upgradetest::Package;
using vornal::test::waitFor;

namespace {

const std::string::size_type npos = std::string::npos;
const int UPGRADE_WAIT_MS = 300000;

bool has(const std::string& text, const std::string& part) { return text.find(part) != npos; }

// What the updater's log tells of the upgrade's order: its state changes
// ("STATE/SUBSTATE"), the modules that answered a command (sorted within a
// burst, as they answer in parallel), and the base board's reset lines
// ("reset modules", "reset controller") between the two reboot commands.
std::string transcript(const std::string& log) {
    std::vector<std::string> out;
    std::vector<std::string> burst;
    auto flush = [&] {
        std::sort(burst.begin(), burst.end());
        std::string joined;
        for (const std::string& h : burst) joined += (joined.empty() ? "" : " ") + h;
        if (!joined.empty()) out.push_back("[" + joined + "]");
        burst.clear();
    };
    for (const std::string& l : upgradetest::lines(log)) {
        const std::string changed = "change_state: STATE: ";
        size_t at = l.find(changed);
        if (at != npos) {
            flush();
            const std::string rest = l.substr(at + changed.size());
            const std::string state = rest.substr(0, rest.find('('));
            const size_t sub = rest.find("SUBSTATE: ");
            out.push_back(state + "/" + rest.substr(sub + 10, rest.find('(', sub) - sub - 10));
            continue;
        }
        const std::string answered = "management_send_command: Module ";
        at = l.find(answered);
        if (at != npos && has(l, ", status: ")) {
            const std::string rest = l.substr(at + answered.size());
            burst.push_back(rest.substr(0, rest.find(',')) + (has(l, "status: OK") ? "" : "!"));
            continue;
        }
        if (has(l, "You can not force Modules reset")) {
            flush();
            out.push_back("reset modules");
        } else if (has(l, "You can not force Controller reset")) {
            flush();
            out.push_back("reset controller");
        }
    }
    flush();
    std::string text;
    for (const std::string& s : out) text += s + "\n";
    return text;
}

// The web's step lines: "id state", a line each, after the status line.
std::string stepStates(const std::string& steps) {
    std::string out;
    const auto all = upgradetest::lines(steps);
    for (size_t i = 1; i < all.size(); i++) {
        const std::string& l = all[i];
        const size_t first = l.find(' ');
        const size_t second = l.find(' ', first + 1);
        out += l.substr(0, second) + (has(l, "{}") ? "" : " " + l.substr(second + 1, l.find('}') - second)) + "\n";
    }
    return out;
}

}  // namespace

class HeadendUpgrade : public ::testing::Test {
protected:
    static void SetUpTestSuite() { package_ = new Package(); }
    static void TearDownTestSuite() {
        delete package_;
        package_ = nullptr;
    }
    static Package* package_;

    // Starts the updater and has the web choose the package once it is
    // listed as the preferred one.
    static void chooseThePackage(Headend& h) {
        h.startUpdater();
        std::string status;
        ASSERT_TRUE(waitFor([&] {
            status = h.web("status");
            return has(status, "\"priority\": 3");
        }, UPGRADE_WAIT_MS)) << status << h.updaterLog();
        EXPECT_TRUE(has(status, "{\"filename\": \"/mnt/storage/firmware_files/web/" + Package::name() +
                                    "\", \"firmware\": {\"version\": \"3.6.0\"}, \"priority\": 3, \"source\": 2}"))
            << status;
        EXPECT_EQ("ok\n", h.web("begin 3.6.0"));
    }

    // Waits until every unit's management task was started again by its
    // reboot, and lets the chassis end the new ones.
    static void waitForTheReboots(Headend& h, const std::vector<pid_t>& before) {
        for (int k : Headend::units()) {
            EXPECT_TRUE(waitFor([&] {
                return h.agentPid(k) != before[static_cast<size_t>(k)] &&
                       upgradetest::canConnect(h.address(k), 9390);
            })) << h.unit(k);
        }
        h.adoptRestartedAgents();
    }
    static std::vector<pid_t> agentPids(const Headend& h) {
        return {h.agentPid(0), h.agentPid(1), h.agentPid(2)};
    }
};

Package* HeadendUpgrade::package_ = nullptr;

TEST_F(HeadendUpgrade, ModulesFirstControllerLastThenCheckedAfterTheReboot) {
    ASSERT_TRUE(package_->ready());
    Headend h(*package_);
    chooseThePackage(h);
    const std::vector<pid_t> before = agentPids(h);
    ASSERT_EQ(0, h.waitUpdater(UPGRADE_WAIT_MS)) << h.updaterLog();

    // The states in order, each command to the modules it belongs to; the
    // controller's steps after the modules', its reboot after theirs.
    EXPECT_EQ("INIT/IDLE\nSTOPPED/IDLE\nREADY/IDLE\nUPGRADING/AUX_SCRIPTS\nUPGRADING/STOP_SERVICES\n"
              "[zvnslot0 zvnslot1 zvnslot2]\nUPGRADING/BACKUP\n[zvnslot0 zvnslot1 zvnslot2]\nUPGRADING/PRE_INST\n"
              "[zvnslot0 zvnslot2]\nUPGRADING/INSTALL\n[zvnslot0 zvnslot2]\nUPGRADING/POST_INST\n"
              "[zvnslot0 zvnslot2]\nUPGRADING/CTRLR_PRE_INST\n[zvnslot1]\nUPGRADING/CTRLR_INSTALL\n[zvnslot1]\n"
              "UPGRADING/CTRLR_POST_INST\n[zvnslot1]\nUPGRADING/UPGRADE_FINISHED\n[zvnslot0 zvnslot1 zvnslot2]\n"
              "UPGRADING/IDLE\nREBOOTING/IDLE\n[zvnslot0 zvnslot2]\nreset modules\nreset controller\n[zvnslot1]\n",
              transcript(h.updaterLog()));
    EXPECT_EQ("4 0", h.updaterFile("state"));
    EXPECT_EQ("0 3.6.0\n1 3.6.0\n2 3.6.0\n", h.updaterFile("expected"));
    const std::string history = h.updaterFile("upgrade_log.txt");
    EXPECT_TRUE(has(history, "Upgrade file: /mnt/storage/firmware_files/web/" + Package::name() + "\n")) << history;
    EXPECT_TRUE(has(history, "Slot: 2, model: XTQ-230, serial: 123452, hwVersion: HW1, swVersion: 3.5.0, "
                             "will be upgraded: YES\n"))
        << history;
    EXPECT_TRUE(has(history, "----\nEnded successfuly at: ")) << history;

    // Each unit ran its steps in order and the package's scripts.
    for (int k : Headend::units()) {
        SCOPED_TRACE(h.unit(k));
        const std::string log = upgradetest::readText(h.root(k) + "/mnt/storage/ModuleAgentTask/zv-upgrade-log");
        const size_t pre = log.find("PRE_INST ran");
        const size_t install = log.find("INSTALLATION ran");
        const size_t post = log.find("POST_INST ran");
        EXPECT_TRUE(pre != npos && install != npos && post != npos && pre < install && install < post) << log;
        EXPECT_EQ("3.6.0\n", upgradetest::readText(h.root(k) + "/etc/vornal/version/current_version"));
    }
    waitForTheReboots(h, before);
    for (int k : Headend::units()) {
        SCOPED_TRACE(h.unit(k));
        std::vector<std::string> expected{"stopModuleAppForUpgrade.sh", "purgeStorage", "checkFixActivePartition",
                                          "doActivePartitionBackup",   "journalctl -x", "systemctl stop ntpd",
                                          "hwclock --systohc",          "checkFixActivePartition", "rebootFromUpdate"};
        // The master's updater purges the storage once the package is ready.
        if (k == Headend::MASTER) expected.insert(expected.begin(), "purgeStorage");
        EXPECT_EQ(expected, h.calls(k));
        EXPECT_EQ("UPGRADE COUNT 1\n", h.tag(k));
    }

    // After the reboots the service manager starts the updater again: the
    // versions are checked and the upgrade confirmed on every unit.
    h.startUpdater();
    ASSERT_TRUE(waitFor([&] { return h.updaterFile("state") == "1 0"; }, UPGRADE_WAIT_MS)) << h.updaterLog();
    EXPECT_FALSE(h.updaterHas("expected"));
    EXPECT_EQ("0 3.6.0\n1 3.6.0\n2 3.6.0\n", h.updaterFile("expected.old"));
    for (int k : Headend::units()) {
        SCOPED_TRACE(h.unit(k));
        const auto calls = h.calls(k);
        ASSERT_GE(calls.size(), 1u);
        EXPECT_EQ("checkIPKsIntegrity", calls.back());
        EXPECT_EQ("ACTIVE OK\n", h.tag(k));
    }
    EXPECT_TRUE(has(h.updaterLog(), "Last upgrade proccess goes fine!"));
    EXPECT_TRUE(has(h.updaterFile("upgrade_log.txt"), "++++\nAfter reboot: Upgrade ended successfuly.\n"));
    std::string status;
    EXPECT_TRUE(waitFor([&] {
        status = h.web("status");
        return has(status, "\"upgrading\": false");
    })) << status;
    EXPECT_TRUE(has(status, "\"currentFirmwares\": {\"0\": {\"version\": \"3.6.0\"}, \"1\": {\"version\": "
                            "\"3.6.0\"}, \"2\": {\"version\": \"3.6.0\"}}"))
        << status;
    const std::string steps = h.web("steps");
    EXPECT_EQ("1 2\n2 2\n3 2\n4 2\n5 2\n6 2\n7 2\n8 2\n9 2\n10 2\n11 2\n12 2\n", stepStates(steps)) << steps;
    EXPECT_TRUE(waitFor([&] { return h.db.sql("SELECT userLogsID FROM userLogs ORDER BY id") == "302\n303\n"; }))
        << h.db.sql("SELECT userLogsID FROM userLogs ORDER BY id");
}

// A package changed after it was signed is refused before any module hears
// of the upgrade.
TEST_F(HeadendUpgrade, TamperedPackageIsRefusedBeforeAnyModuleCommand) {
    ASSERT_TRUE(package_->ready());
    Headend h(*package_);
    h.placePackage("tampered.bin");
    chooseThePackage(h);
    ASSERT_TRUE(waitFor([&] { return has(h.updaterLog(), "*** Update process: aborted"); }, UPGRADE_WAIT_MS))
        << h.updaterLog();
    EXPECT_TRUE(waitFor([&] { return has(h.web("steps"), "\n1 3 {255:3} "); })) << h.web("steps");
    EXPECT_TRUE(waitFor([&] { return has(transcript(h.updaterLog()), "READY/IDLE\nSTOPPED/IDLE\n"); }));
    EXPECT_EQ("INIT/IDLE\nSTOPPED/IDLE\nREADY/IDLE\nSTOPPED/IDLE\n", transcript(h.updaterLog()));
    EXPECT_EQ("1 0", h.updaterFile("state"));
    EXPECT_TRUE(has(h.updaterLog(), "Signature file not valid for /mnt/storage/firmware_files/last/" +
                                        Package::name()));
    EXPECT_FALSE(upgradetest::exists(h.root(Headend::MASTER) + "/mnt/storage/firmware_files/last"));
    EXPECT_FALSE(upgradetest::exists(h.root(Headend::MASTER) + "/mnt/storage/ipk_repo"));
    EXPECT_TRUE(has(h.updaterFile("upgrade_log.txt"), "----\nEnded aborting: 'upgrade package problem' at: "));
    for (int k : Headend::units()) {
        SCOPED_TRACE(h.unit(k));
        const auto calls = h.calls(k);
        EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), "stopModuleAppForUpgrade.sh"));
        EXPECT_FALSE(upgradetest::exists(h.root(k) + "/mnt/storage/ModuleAgentTask/zv-upgrade-log"));
    }
    EXPECT_TRUE(waitFor([&] { return h.db.sql("SELECT userLogsID FROM userLogs ORDER BY id") == "302\n1\n"; }))
        << h.db.sql("SELECT userLogsID FROM userLogs ORDER BY id");
}

// The skip-backup request is honoured once; an install that fails on one
// module rolls the headend back through a reboot.
TEST_F(HeadendUpgrade, InstallFailingOnOneModuleRollsBackThroughTheReboot) {
    ASSERT_TRUE(package_->ready());
    Headend h(*package_);
    upgradetest::put(h.root(2) + "/tmp/boardtools/INSTALLATION.fail", "");
    upgradetest::put(h.root(Headend::MASTER) + "/mnt/storage/UpgradeTask/skipBackup", "");
    chooseThePackage(h);
    const std::vector<pid_t> before = agentPids(h);
    // The web sees the failed step and the rollback while the headend is
    // made to reboot.
    std::string steps;
    EXPECT_TRUE(waitFor([&] {
        steps = h.web("steps");
        return has(steps, "\n11 1 ");
    }, UPGRADE_WAIT_MS)) << steps;
    // The steps after the failed one give way to the rollback and the reboot.
    EXPECT_EQ("1 2\n2 2\n3 2\n4 2\n5 2\n6 3 {2:7}\n13 2\n11 1\n", stepStates(steps)) << steps;
    ASSERT_EQ(0, h.waitUpdater(UPGRADE_WAIT_MS)) << h.updaterLog();

    EXPECT_EQ("INIT/IDLE\nSTOPPED/IDLE\nREADY/IDLE\nUPGRADING/AUX_SCRIPTS\nUPGRADING/STOP_SERVICES\n"
              "[zvnslot0 zvnslot1 zvnslot2]\nUPGRADING/BACKUP\nUPGRADING/PRE_INST\n[zvnslot0 zvnslot2]\n"
              "UPGRADING/INSTALL\n[zvnslot0 zvnslot2!]\nREBOOTING/IDLE\n[zvnslot0 zvnslot2]\nreset modules\n"
              "reset controller\n[zvnslot1]\n",
              transcript(h.updaterLog()));
    EXPECT_TRUE(has(h.updaterLog(), "Skipping backup step!!"));
    EXPECT_FALSE(h.updaterHas("skipBackup"));
    EXPECT_EQ("4 0", h.updaterFile("state"));
    EXPECT_FALSE(h.updaterHas("expected"));
    EXPECT_TRUE(has(h.updaterFile("upgrade_log.txt"), "----\nEnded with ERROR on step INSTALL at: "))
        << h.updaterFile("upgrade_log.txt");
    for (int k : Headend::units()) {
        SCOPED_TRACE(h.unit(k));
        const auto calls = h.calls(k);
        EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), "doActivePartitionBackup"));
    }

    waitForTheReboots(h, before);
    h.startUpdater();
    ASSERT_TRUE(waitFor([&] { return h.updaterFile("state") == "1 0"; }, UPGRADE_WAIT_MS)) << h.updaterLog();
    EXPECT_TRUE(waitFor([&] { return h.db.sql("SELECT userLogsID FROM userLogs ORDER BY id") == "302\n1\n"; }))
        << h.db.sql("SELECT userLogsID FROM userLogs ORDER BY id");
    EXPECT_TRUE(waitFor([&] { return has(h.web("status"), "\"upgrading\": false"); }));
}

// A module whose boot falls back to the old partition: the check after the
// reboot fails, the backups are confirmed and the headend reboots again.
TEST_F(HeadendUpgrade, ModuleBootingTheOldPartitionRebootsTheHeadendAgain) {
    ASSERT_TRUE(package_->ready());
    Headend h(*package_);
    upgradetest::put(h.root(2) + "/tmp/boardtools/rollback", "3.5.0\n");
    chooseThePackage(h);
    const std::vector<pid_t> before = agentPids(h);
    ASSERT_EQ(0, h.waitUpdater(UPGRADE_WAIT_MS)) << h.updaterLog();
    EXPECT_EQ("0 3.6.0\n1 3.6.0\n2 3.6.0\n", h.updaterFile("expected"));
    waitForTheReboots(h, before);
    EXPECT_EQ("ACTIVE OK\n", h.tag(2));  // the task's start confirms the old partition
    EXPECT_EQ("3.5.0\n", upgradetest::readText(h.root(2) + "/etc/vornal/version/current_version"));

    const size_t firstRun = h.updaterLog().size();
    h.startUpdater();
    std::string steps;
    EXPECT_TRUE(waitFor([&] {
        const std::string now = h.web("steps");
        if (has(now, "upgrading ")) steps = now;
        return (has(steps, "{255:1}") && has(steps, "\n13 ")) || !has(now, "upgrading ");
    }, UPGRADE_WAIT_MS)) << steps;
    // The restored upgrade: its reboot step failed, the rollback follows.
    EXPECT_EQ(0u, stepStates(steps).find("1 2\n2 2\n3 2\n4 2\n5 2\n6 2\n7 2\n8 2\n9 2\n10 2\n11 3 {255:1}\n13 "))
        << steps;
    ASSERT_EQ(0, h.waitUpdater(UPGRADE_WAIT_MS)) << h.updaterLog();
    const std::string log = h.updaterLog().substr(firstRun);
    EXPECT_TRUE(has(log, "Last upgrade proccess failed!")) << log;
    EXPECT_TRUE(has(log, "Comparing versions(2): 3.6.0 vs 3.5.0")) << log;
    EXPECT_EQ("INIT/IDLE\n[zvnslot0 zvnslot1 zvnslot2]\nREBOOTING/IDLE\n[zvnslot0 zvnslot2]\nreset modules\n"
              "reset controller\n[zvnslot1]\n",
              transcript(log));
    EXPECT_EQ("4 0", h.updaterFile("state"));
    EXPECT_FALSE(h.updaterHas("expected"));
    EXPECT_TRUE(h.updaterHas("expected.old"));
    EXPECT_TRUE(has(h.updaterFile("upgrade_log.txt"),
                    "++++\nAfter reboot: Upgrade ended with ERROR: 'version mismatch'.\n"));
    for (int k : Headend::units()) EXPECT_EQ("BACKUP OK\n", h.tag(k)) << h.unit(k);
}

// A module that does not answer, or a failing base-board script, at
// start-up: logged on every pass, never reported while the restart's grace
// lasts (after an upgrade) nor after an ordinary restart; the LED and the
// database manager's marker show an upgrade being finished only in the
// first case.
TEST_F(HeadendUpgrade, ModuleListFailingAtStartAfterAnUpgradeAndAfterAnOrdinaryRestart) {
    ASSERT_TRUE(package_->ready());
    Headend h(*package_);
    const std::string master = h.root(Headend::MASTER);
    // One module contact attempt per pass: each pass is the status call's
    // own wait for the silent module.
    upgradetest::put(master + "/etc/vornal/UpgradeTask/UpgradeTask.conf",
                     "file_version=1\ntmo_ms_command_runBackup=600000\ntmo_ms_command_runInstallation=600000\n"
                     "tmo_ms_command_runIntegrityCheck=120000\ntmo_ms_command_runStopServices=60000\n"
                     "tmo_ms_command_runPreInst=60000\ntmo_ms_command_runPostInst=60000\n"
                     "tmo_ms_management_contact=1000\n");
    const std::string led = master + "/sys/devices/soc0/leds/leds/blue/trigger";
    const std::string marker = master + "/tmp/vornal/BBDDTablas/stopDBManagerLeds";
    const std::string boardStatus = master + "/tmp/boardtools/nvx_BaseInfo.sh.status";
    auto count = [&](const std::string& text) {
        const std::string log = h.updaterLog();
        size_t n = 0;
        for (size_t at = log.find(text); at != npos; at = log.find(text, at + 1)) n++;
        return n;
    };
    struct Case {
        const char* name;
        const char* oldState;
        bool boardFails;        // the base board's script fails; else slot 2's agent is stopped
        const char* ledDuring;  // the LED trigger meanwhile
        bool markerDuring;
    } cases[] = {
        {"power lost during INSTALL, a module silent", "3 5", false, "heartbeat\n", true},
        {"ordinary restart, a module silent", "1 0", false, "untouched\n", false},
        {"ordinary restart, the base board's script failing", "1 0", true, "untouched\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upgradetest::put(master + "/mnt/storage/UpgradeTask/state", c.oldState);
        upgradetest::put(led, "untouched\n");
        const std::string logged =
            c.boardFails ? "Can't upgrade, BaseManager fail" : "Slots: Module not accesible: 'zvnslot2'";
        if (c.boardFails)
            upgradetest::put(boardStatus, "1");
        else
            ASSERT_EQ(0, ::kill(h.agentPid(2), SIGSTOP));
        const size_t before = count(logged);
        const size_t logStart = h.updaterLog().size();
        h.startUpdater();
        ASSERT_TRUE(waitFor([&] { return count(logged) >= before + 2; }, UPGRADE_WAIT_MS)) << h.updaterLog();
        EXPECT_EQ("0 0", h.updaterFile("state"));
        EXPECT_EQ(c.ledDuring, upgradetest::readText(led));
        EXPECT_EQ(c.markerDuring, upgradetest::exists(marker));
        // While the core is in INIT the web gets no status at all ...
        EXPECT_EQ("InternalError\n", h.web("steps"));
        if (c.boardFails)
            ::unlink(boardStatus.c_str());
        else
            ASSERT_EQ(0, ::kill(h.agentPid(2), SIGCONT));
        ASSERT_TRUE(waitFor([&] { return h.updaterFile("state") == "1 0"; }, UPGRADE_WAIT_MS)) << h.updaterLog();
        // ... and once STOPPED it shows no upgrade and no step error, as no
        // error of the failing passes was reported.
        const std::string steps = h.web("steps");
        EXPECT_EQ(0u, steps.find("upgrading False ")) << steps;
        EXPECT_FALSE(has(steps, ":")) << steps;
        const std::string log = h.updaterLog().substr(logStart);
        EXPECT_FALSE(has(log, "reportUpgradeStepError()")) << log;
        EXPECT_FALSE(has(log, "reportUpgradeStep() reported upgrade step when not in an upgrade")) << log;
        // The LED is set once the state is written.
        EXPECT_TRUE(waitFor([&] { return upgradetest::readText(led) == "none\n"; })) << upgradetest::readText(led);
        EXPECT_FALSE(upgradetest::exists(marker));
        h.stopUpdater();
    }
    EXPECT_TRUE(has(h.updaterLog(), "Comming from an upgrade"));
    EXPECT_EQ("", h.db.sql("SELECT userLogsID FROM userLogs"));
}

// A backup that fails on every module leaves nothing to roll back: the
// headend reboots without a rollback step.
TEST_F(HeadendUpgrade, BackupFailingEverywhereRebootsWithoutRollback) {
    ASSERT_TRUE(package_->ready());
    Headend h(*package_);
    for (int k : Headend::units()) upgradetest::put(h.root(k) + "/tmp/boardtools/doActivePartitionBackup.status", "2");
    chooseThePackage(h);
    std::string steps;
    EXPECT_TRUE(waitFor([&] {
        steps = h.web("steps");
        return has(steps, "\n11 1 ");
    }, UPGRADE_WAIT_MS)) << steps;
    EXPECT_EQ("1 2\n2 2\n3 2\n4 3 {0:7,1:7,2:7}\n5 0\n6 0\n7 0\n8 0\n9 0\n10 0\n11 1\n12 0\n", stepStates(steps))
        << steps;
    ASSERT_EQ(0, h.waitUpdater(UPGRADE_WAIT_MS)) << h.updaterLog();
    EXPECT_EQ("INIT/IDLE\nSTOPPED/IDLE\nREADY/IDLE\nUPGRADING/AUX_SCRIPTS\nUPGRADING/STOP_SERVICES\n"
              "[zvnslot0 zvnslot1 zvnslot2]\nUPGRADING/BACKUP\n[zvnslot0! zvnslot1! zvnslot2!]\nREBOOTING/IDLE\n"
              "[zvnslot0 zvnslot2]\nreset modules\nreset controller\n[zvnslot1]\n",
              transcript(h.updaterLog()));
    EXPECT_TRUE(has(h.updaterFile("upgrade_log.txt"), "----\nEnded with ERROR on step BACKUP at: "));
    EXPECT_FALSE(h.updaterHas("expected"));
}
