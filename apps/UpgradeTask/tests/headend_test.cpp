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
