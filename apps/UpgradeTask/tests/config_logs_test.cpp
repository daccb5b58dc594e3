// The updater's time-out file, its command log, its upgrade history and its
// service's state file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/files.h>

#include "testsupport/testsupport.h"
#include "updater_api.h"
#include "updater_config.h"
#include "upgrade_logs.h"

using vornal::test::ScratchRoot;
using vornal::updater::UpdaterConfig;

namespace {

std::string readFile(const std::string& path) {
    std::string text;
    vornal::readFILEtoString(path, text);
    return text;
}

// The file the config writes when it rewrites, with every value at its default and the keys in
// table order; the expectations below are derived from it.
const char* const DEFAULT_FILE =
    "file_version=1\n"
    "tmo_ms_command_runBackup=600000\n"
    "tmo_ms_command_runInstallation=600000\n"
    "tmo_ms_command_runIntegrityCheck=120000\n"
    "tmo_ms_command_runStopServices=60000\n"
    "tmo_ms_command_runPreInst=60000\n"
    "tmo_ms_command_runPostInst=60000\n"
    "tmo_ms_management_contact=60000\n";

// The default file with one line replaced.
std::string defaultsWith(const std::string& key, const std::string& value) {
    std::string text = DEFAULT_FILE;
    // key must be one of DEFAULT_FILE's keys, or the final substr throws std::out_of_range. For
    // example, key "tmo_ms_command_runBackup" with value "900000" changes only the second line, to
    // "tmo_ms_command_runBackup=900000".
    const size_t at = text.find(key + "=");
    const size_t end = text.find('\n', at);
    return text.substr(0, at) + key + "=" + value + text.substr(end);
}

}  // namespace

TEST(Config, FileCases) {
    struct Case {
        const char* name;
        const char* file;  // null: no file
        int index;
        int32_t expected;
        std::string fileAfter;
    };
    // Going by fileAfter, the file is rewritten from the defaults plus the values read when it is
    // missing, has no file_version, or has another version; with version 1 it is left byte for
    // byte. A value is read as a signed number up to its first non-digit ("-20ms" gives -20),
    // while "abc" and a value beyond 32 bits keep the default. Lines starting with # and keys in
    // another case never match.
    const std::vector<Case> cases = {
        {"no file", nullptr, UpdaterConfig::TMO_MS_COMMAND_RUN_BACKUP, 600000, DEFAULT_FILE},
        {"one value, no version", "tmo_ms_command_runBackup=900000\n", UpdaterConfig::TMO_MS_COMMAND_RUN_BACKUP, 900000,
         defaultsWith("tmo_ms_command_runBackup", "900000")},
        {"space ends the value", "file_version=1\ntmo_ms_command_runPreInst=120000 # longer for the big one\n",
         UpdaterConfig::TMO_MS_COMMAND_RUN_PRE_INST, 120000,
         "file_version=1\ntmo_ms_command_runPreInst=120000 # longer for the big one\n"},
        {"tab ends the line", "file_version=1\ntmo_ms_management_contact=5000\tslow base board\n",
         UpdaterConfig::TMO_MS_MANAGEMENT_CONTACT, 5000,
         "file_version=1\ntmo_ms_management_contact=5000\tslow base board\n"},
        {"comment and other case ignored",
         "file_version=1\n#tmo_ms_command_runBackup=1\nTMO_MS_COMMAND_RUNBACKUP=2\n",
         UpdaterConfig::TMO_MS_COMMAND_RUN_BACKUP, 600000,
         "file_version=1\n#tmo_ms_command_runBackup=1\nTMO_MS_COMMAND_RUNBACKUP=2\n"},
        {"other version rewritten", "file_version=2\ntmo_ms_command_runPostInst=70000\n",
         UpdaterConfig::TMO_MS_COMMAND_RUN_POST_INST, 70000, defaultsWith("tmo_ms_command_runPostInst", "70000")},
        {"value abc ignored", "file_version=1\ntmo_ms_command_runBackup=abc\ntmo_ms_command_runStopServices=30000\n",
         UpdaterConfig::TMO_MS_COMMAND_RUN_BACKUP, 600000,
         "file_version=1\ntmo_ms_command_runBackup=abc\ntmo_ms_command_runStopServices=30000\n"},
        {"value beyond 32 bits ignored", "file_version=1\ntmo_ms_command_runInstallation=99999999999\n",
         UpdaterConfig::TMO_MS_COMMAND_RUN_INSTALLATION, 600000,
         "file_version=1\ntmo_ms_command_runInstallation=99999999999\n"},
        {"digits then text", "file_version=1\ntmo_ms_command_runIntegrityCheck=-20ms\n",
         UpdaterConfig::TMO_MS_COMMAND_RUN_INTEGRITY_CHECK, -20,
         "file_version=1\ntmo_ms_command_runIntegrityCheck=-20ms\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root per case keeps one case's file from reaching the next.
        ScratchRoot root;
        if (c.file != nullptr) root.write(vornal::updater::UPDATER_CONFIG_FILE, c.file);
        UpdaterConfig config;
        // ReadConfig reports success in every case, even with no file, and fileVersion reads 1
        // afterwards, even for the version 2 file.
        EXPECT_TRUE(config.ReadConfig());
        EXPECT_EQ(c.expected, config.getParam(c.index));
        EXPECT_EQ(1, config.fileVersion());
        EXPECT_EQ(c.fileAfter, readFile(vornal::updater::UPDATER_CONFIG_FILE));
    }
}

// Values read earlier stay when a later file leaves their key out; indexes
// outside the table are refused.
TEST(Config, LaterReadsKeepEarlierValues) {
    ScratchRoot root;
    UpdaterConfig config;
    root.write(vornal::updater::UPDATER_CONFIG_FILE, "file_version=1\ntmo_ms_command_runBackup=1000\n");
    config.ReadConfig();
    root.write(vornal::updater::UPDATER_CONFIG_FILE, "file_version=1\ntmo_ms_command_runPostInst=2000\n");
    // The second file has no runBackup line, yet the 1000 from the first read remains.
    config.ReadConfig();
    EXPECT_EQ(1000, config.getParam(UpdaterConfig::TMO_MS_COMMAND_RUN_BACKUP));
    EXPECT_EQ(2000, config.getParam(UpdaterConfig::TMO_MS_COMMAND_RUN_POST_INST));
    // Valid indexes are 0 to 6, one per tmo key in DEFAULT_FILE; 7 and -1 are refused, and reading
    // index 7 gives 0.
    EXPECT_FALSE(config.setParam(7, 5));
    EXPECT_FALSE(config.setParam(-1, 5));
    EXPECT_EQ(0, config.getParam(7));
    EXPECT_TRUE(config.setParam(UpdaterConfig::TMO_MS_MANAGEMENT_CONTACT, 3000));
    EXPECT_TRUE(config.StoreConfig());
    std::string expected = defaultsWith("tmo_ms_command_runBackup", "1000");
    // StoreConfig writes every key in table order. runPostInst and management_contact are the last
    // two lines of DEFAULT_FILE, so cutting at runPostInst and appending both lines with 2000 and
    // 3000 yields the whole expected file, with runBackup at 1000 and the rest at their defaults.
    expected = expected.substr(0, expected.find("tmo_ms_command_runPostInst=")) +
               "tmo_ms_command_runPostInst=2000\ntmo_ms_management_contact=3000\n";
    EXPECT_EQ(expected, readFile(vornal::updater::UPDATER_CONFIG_FILE));
}

// A command's header and output reach the log even when it fails.
TEST(Logs, CommandLogKeepsEveryBlock) {
    ScratchRoot root;
    root.write("/usr/bin/purgeStorage", "#!/bin/sh\necho \"purged $1\"\n");
    root.write("/usr/bin/failing", "#!/bin/sh\necho partial output\necho to stderr >&2\nexit 3\n");
    ::chmod(root.file("/usr/bin/purgeStorage").c_str(), 0755);
    ::chmod(root.file("/usr/bin/failing").c_str(), 0755);

    // The second element reaches the script as a single argument, shell characters included. The
    // log shows it verbatim and /tmp/x is never created, because no shell interprets the command.
    vornal::updater::runLogCmd({"/usr/bin/purgeStorage", "all; touch /tmp/x"});
    try {
        // The exit status 3 appears in the message. The script's standard output stays in the log;
        // its standard error does not.
        vornal::updater::runLogCmd({"/usr/bin/failing", "now"});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Error running command: /usr/bin/failing now (3)", e.what());
    }
    // A program that cannot run still leaves its header block, with nothing after the dashed line.
    EXPECT_THROW(vornal::updater::runLogCmd({"/usr/bin/missing"}), std::runtime_error);

    const std::string log = readFile(vornal::updater::COMMAND_LOG);
    // Each block is a line of equals signs, the date as date(1) prints it (weekday, month,
    // space-padded day, time, zone, year), the CMD line with argv joined by spaces, a dashed line,
    // and then the standard output.
    const std::regex expected(
        "==================\n[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [A-Z]+ [0-9]{4}\n"
        "CMD: /usr/bin/purgeStorage all; touch /tmp/x\n------------------\npurged all; touch /tmp/x\n"
        "==================\n[^\n]+\nCMD: /usr/bin/failing now\n------------------\npartial output\n"
        "==================\n[^\n]+\nCMD: /usr/bin/missing\n------------------\n");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
    EXPECT_FALSE(vornal::FileExists("/tmp/x"));
}

TEST(Logs, HistoryRecordsAcrossUpgrades) {
    ScratchRoot root;
    vornal::updater::Slots slots;
    auto add = [&](uint32_t slot, const std::string& model, const std::string& serial, const std::string& sw,
                   bool upgradable) {
        auto& m = slots.modules()[slot];
        m.slot = slot;
        m.host = "10.77.0." + std::to_string(10 + slot);
        m.status.moduleId.model = model;
        m.status.moduleId.serialNumber = serial;
        m.status.moduleId.hwVersion = "1.0";
        m.status.moduleId.swVersion = sw;
        m.upgradable = upgradable;
    };
    // The model is nine bytes with a trailing newline and NUL; the record shows only "XTQ-230".
    add(0, std::string("XTQ-230\n\0", 9), "S0", "2.0.1", true);
    add(1, "WQY-230", "S1", "2.0.1", true);
    // Slot 3 has shell syntax in its model and an empty serial and software version. The record
    // shows the model as written and ERROR for both empty fields, and neither /tmp file gets
    // created.
    add(3, "$(touch /tmp/model)`touch /tmp/tick`", "", "", false);
    vornal::updater::FirmwarePackage selected;
    selected.path = "/mnt/usb/vornalxtq_upgrade_2.1.0.bin";
    // Source 1 is written as "USB"; source 2, used below, as "web".
    selected.source = 1;

    vornal::updater::upgrade_history_log(vornal::updater::HISTORY_START, "", slots, selected);
    // The end text sits between "Ended " and " at: ". Writing records only reads the slots, so the
    // list keeps its three entries.
    vornal::updater::upgrade_history_log(vornal::updater::HISTORY_END, "with ERROR on step PRE_INST", slots, selected);
    EXPECT_EQ(3u, slots.modules().size()) << "a slot missing from the list is never added";

    const std::string date = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [A-Z]+ [0-9]{4}";
    // Slots 0 to 9 are written in order. Slot 2, absent from the list, gets an empty model and
    // hwVersion and ERROR for serial and swVersion, and so do slots 4 to 9.
    const std::string first =
        "======== NEW UPGRADE PROCESS STARTED ==========\n"
        "Started at: " + date + "\n"
        "Upgrade file: /mnt/usb/vornalxtq_upgrade_2\\.1\\.0\\.bin\n"
        "Upgrade file source: USB\n"
        "HEADEND INFO:\n"
        "Slot: 0, model: XTQ-230, serial: S0, hwVersion: 1\\.0, swVersion: 2\\.0\\.1, will be upgraded: YES\n"
        "Slot: 1, model: WQY-230, serial: S1, hwVersion: 1\\.0, swVersion: 2\\.0\\.1, will be upgraded: YES\n"
        "Slot: 2, model: , serial: ERROR, hwVersion: , swVersion: ERROR, will be upgraded: NO\n"
        "Slot: 3, model: \\$\\(touch /tmp/model\\)`touch /tmp/tick`, serial: ERROR, hwVersion: 1\\.0, "
        "swVersion: ERROR, will be upgraded: NO\n"
        "(Slot: [4-9], model: , serial: ERROR, hwVersion: , swVersion: ERROR, will be upgraded: NO\n){6}"
        "----\n"
        "Ended with ERROR on step PRE_INST at: " + date + "\n";
    std::string history;
    // The history is gzip data, read back through zcat; after one upgrade its text equals
    // upgrade_log.txt.
    ASSERT_EQ(0, vornal::test::runCommand(
                     "zcat " + vornal::test::shellQuote(root.file(vornal::updater::UPGRADE_HISTORY_LOG)), &history));
    EXPECT_TRUE(std::regex_match(history, std::regex(first))) << history;
    EXPECT_EQ(history, readFile(vornal::updater::UPGRADE_LOG));
    EXPECT_FALSE(vornal::FileExists("/tmp/model"));
    EXPECT_FALSE(vornal::FileExists("/tmp/tick"));

    // After the reboot, and a second upgrade: the history keeps everything,
    // upgrade_log.txt only the upgrade that runs.
    vornal::updater::upgrade_history_log(vornal::updater::HISTORY_AFTER_REBOOT, "with ERROR: 'version mismatch'", slots,
                                         selected);
    selected.path = "/mnt/storage/firmware_files/web/vornalxtq_upgrade_2.2.0.bin";
    selected.source = 2;
    vornal::updater::upgrade_history_log(vornal::updater::HISTORY_START, "", slots, selected);
    vornal::updater::upgrade_history_log(vornal::updater::HISTORY_END, "successfuly", slots, selected);
    ASSERT_EQ(0, vornal::test::runCommand(
                     "zcat " + vornal::test::shellQuote(root.file(vornal::updater::UPGRADE_HISTORY_LOG)), &history));
    const std::string second =
        "======== NEW UPGRADE PROCESS STARTED ==========\n"
        "Started at: " + date + "\n"
        "Upgrade file: /mnt/storage/firmware_files/web/vornalxtq_upgrade_2\\.2\\.0\\.bin\n"
        "Upgrade file source: web\n"
        "HEADEND INFO:\n"
        "(Slot: [^\n]*\n){10}"
        "----\n"
        "Ended successfuly at: " + date + "\n";
    EXPECT_TRUE(std::regex_match(history, std::regex(first + "\\+\\+\\+\\+\nAfter reboot: Upgrade ended with ERROR: "
                                                              "'version mismatch'\\.\n" + second)))
        << history;
    EXPECT_TRUE(std::regex_match(readFile(vornal::updater::UPGRADE_LOG), std::regex(second)))
        << readFile(vornal::updater::UPGRADE_LOG);
    std::vector<std::string> left;
    vornal::readDirectory("/mnt/storage/UpgradeTask", left);
    EXPECT_EQ((std::vector<std::string>{"upgrade_history_log.txt.gz", "upgrade_log.txt"}), left)
        << "no work file stays behind";
}

// A writer of the service's state file killed (kill -9) at fifty moments,
// each after another count of finished writes: the file is always whole and
// decodes to the state written last or to the one being written.
TEST(StateFile, WholeAcrossKills) {
    ScratchRoot root;
    ASSERT_EQ(0, vornal::createDirectory("/mnt/storage/UpgradeTask", 0775));
    const std::string path = "/mnt/storage/UpgradeTask/upgradeStatusFile.json";
    for (int kill = 0; kill < 50; kill++) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        int fds[2];
        // One byte crosses the pipe per finished write, so the parent knows how many writes had at
        // least completed before it kills.
        ASSERT_EQ(0, ::pipe(fds));
        const pid_t writer = ::fork();
        if (writer == 0) {
            ::close(fds[0]);
            // Steps of growing size, so that every write changes the file.
            vornal::updater::v2::UpdaterApiInternalState state;
            state.firmwareStatus.__set_upgrading(true);
            // Each pass sets upgradeStartedAtTime to n and adds one step, so every whole file has
            // exactly as many steps as its time value; step ids cycle through 1 to 12.
            for (int32_t n = 1;; n++) {
                state.__set_upgradeStartedAtTime(n);
                vornal::updater::v2::UpgradeStep step;
                step.__set_id(static_cast<decltype(step.id)>(1 + n % 12));
                state.firmwareStatus.upgradeStatus.steps.push_back(step);
                // _exit ends the child without the test framework's exit handling. After a failed
                // write, the parent then reads end of file.
                if (vornal::updater::writeInternalStateFile(path, state) != 0) ::_exit(1);
                if (::write(fds[1], "w", 1) != 1) ::_exit(1);
            }
        }
        ::close(fds[1]);
        // Waits for between 1 and 7 acknowledged writes; for example, kill 10 waits for 4 bytes.
        // The child may have written more before SIGKILL lands, hence the >= check rather than
        // equality.
        const int writes = 1 + kill % 7;
        char c;
        // With the parent's write end closed, a child that died early makes read return 0, so the
        // assertion fails instead of blocking.
        for (int n = 0; n < writes; n++) ASSERT_EQ(1, ::read(fds[0], &c, 1));
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        ::close(fds[0]);
        vornal::updater::v2::UpdaterApiInternalState back;
        // The writer has been reaped, so no write is still running when the file is read.
        ASSERT_EQ(0, vornal::updater::readInternalStateFile(path, back));
        EXPECT_TRUE(back.firmwareStatus.upgrading);
        EXPECT_GE(back.upgradeStartedAtTime, writes);
        // The step count matching the time value shows that the decoded file is a single complete
        // write, not a mix of two.
        EXPECT_EQ(static_cast<size_t>(back.upgradeStartedAtTime), back.firmwareStatus.upgradeStatus.steps.size());
    }
}
