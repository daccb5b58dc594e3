/*
 * Runs the headend upgrade as a polling state machine. run() calls pass() in a loop; each pass
 * kicks the watchdog and dispatches on state_ to one handler. state_ changes only through
 * change_state, so every transition is written to the state file and reported. INIT waits for the
 * module list, then either checks a finished upgrade against the expected-versions file or goes to
 * STOPPED; STOPPED lists packages and waits for a choice; READY validates the chosen package;
 * UPGRADING sends one command per pass, the modules' install steps before the controller's;
 * REBOOTING sends the reboot commands and ends the loop. start() must run first: it reads the
 * saved state to set the grace count and to note an interrupted upgrade, which the first
 * successful INIT pass then acts on.
 */
#include "updater_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include <platform/files.h>
#include <platform/log.h>
#include <platform/moduleutils.h>
#include <platform/paths.h>
#include <platform/version.h>
#include <platform/watchdog.h>

#include "management.h"
#include "module_types.h"
#include "upgrade_logs.h"

namespace vornal {
namespace updater {

// The state file holds the state and the substate as two decimal integers; the expected file holds
// one "slot version" line per module and is renamed to expected.old once read.
const char* const CORE_STATE_FILE = "/mnt/storage/UpgradeTask/state";
const char* const EXPECTED_FILE = "/mnt/storage/UpgradeTask/expected";
const char* const EXPECTED_OLD_FILE = "/mnt/storage/UpgradeTask/expected.old";
const char* const SKIP_BACKUP_FILE = "/mnt/storage/UpgradeTask/skipBackup";
const char* const BLUE_LED_TRIGGER = "/sys/devices/soc0/leds/leds/blue/trigger";
const char* const STOP_DB_LEDS_MARKER = "/tmp/vornal/BBDDTablas/stopDBManagerLeds";
const char* const AUX_SCRIPT = "/mnt/storage/ipk_repo/ipk_repo/upgrade_aux_script.sh";

namespace {

const char* const TAG = "UpgradeTask";
const char* const STATE_FOLDER = "/mnt/storage/UpgradeTask";
const char* const STOP_DB_LEDS_FOLDER = "/tmp/vornal/BBDDTablas";
// The state and expected files are a few hundred bytes at most.
const off_t MAX_SMALL_FILE_BYTES = 64 * 1024;
// Counted in failed INIT passes, which sleep about 1 s each, so a boot after an upgrade waits
// roughly 300 s for the modules before their errors are reported.
const int32_t GRACE_AFTER_UPGRADE = 300;

// Indexed by the enum values, so the order must match UpdaterState and UpgradeSubstate; state_name
// and substate_name check the bounds before indexing.
const char* const STATE_NAMES[] = {"INIT", "STOPPED", "READY", "UPGRADING", "REBOOTING"};
const char* const SUBSTATE_NAMES[] = {"IDLE",      "AUX_SCRIPTS",    "STOP_SERVICES", "BACKUP",
                                      "PRE_INST",  "INSTALL",        "POST_INST",     "CTRLR_PRE_INST",
                                      "CTRLR_INSTALL", "CTRLR_POST_INST", "UPGRADE_FINISHED"};

// A board file opened for writing, created when missing, never through a
// link; -1 on failure.
int openForWriting(const std::string& path, mode_t mode) {
    // O_TRUNC empties an existing file, and O_NOFOLLOW makes the open fail when the last path
    // component is a symbolic link.
    return ::open(rootedPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Loops because write may take only part of the text. An interrupted call is retried, while an
// error or a zero-byte write gives false; empty text writes nothing and returns true.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The LED trigger is written only when the board has it.
void setBlueLed(const char* trigger) {
    // There is no O_CREAT, so on a board without the trigger file the open fails and the LED is
    // left alone.
    const int fd = ::open(rootedPath(BLUE_LED_TRIGGER).c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (!writeAll(fd, std::string(trigger) + "\n")) log_function(4, TAG, "Can't write blue LED trigger");
    ::close(fd);
}

bool renameBoardFile(const std::string& from, const std::string& to) {
    return ::rename(rootedPath(from).c_str(), rootedPath(to).c_str()) == 0;
}

}  // namespace

// STATE_REBOOTING is the last entry, so only 0 to 4 index STATE_NAMES; 7, for example, gives
// "UNKNOWN".
const char* state_name(int state) {
    if (state < 0 || state > STATE_REBOOTING) return "UNKNOWN";
    return STATE_NAMES[state];
}

const char* substate_name(int substate) {
    if (substate < 0 || substate > SUB_UPGRADE_FINISHED) return "UNKNOWN";
    return SUBSTATE_NAMES[substate];
}

UpdaterCore::UpdaterCore(std::shared_ptr<UpdaterApiReporter> reporter, std::shared_ptr<UpdaterOta> ota,
                         unsigned short headendType)
    : reporter_(std::move(reporter)), ota_(std::move(ota)), headendType_(headendType) {}

// The sleep depends on the state left by the pass: 1 s while waiting in INIT or STOPPED, 10 ms
// while an upgrade runs, so its steps follow each other quickly. The loop ends only after the
// REBOOTING pass.
int UpdaterCore::run() {
    start();
    for (;;) {
        if (!pass()) return 0;
        if (state_ == STATE_INIT || state_ == STATE_STOPPED)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// watchdog_ stays 0 when registration failed in start(), and kicking is then skipped.
void UpdaterCore::kick() {
    if (watchdog_ != 0) watchdog_kick(watchdog_);
}

void UpdaterCore::start() {
    // Tells a run after boot from a respawn. It decides whether the command log is rotated and
    // whether an upgrade can count as interrupted.
    first_ = first_running_after_boot("UpgradeTask_core");
    watchdog_ = watchdog_register_task();
    if (watchdog_ == 0) log_function(3, TAG, "Couldn't register task for WD");

    int oldState = 0;
    int oldSubstate = 0;
    std::string text;
    bool recovered = false;
    bool damaged = false;
    // Three outcomes: no readable file (handled as a first run), a file that does not hold two
    // integers (damaged), or a recovered state and substate.
    if (!readRegularFile(rootedPath(CORE_STATE_FILE), MAX_SMALL_FILE_BYTES, text)) {
        log_function(3, TAG, "Can't open state file");
    } else if (std::sscanf(text.c_str(), "%d %d", &oldState, &oldSubstate) != 2) {
        log_function(3, TAG, "Can't parse state file");
        damaged = true;
    } else {
        recovered = true;
    }
    if (!recovered) {
        log_function(4, TAG, "Can't recover old updater state. First UpgradeTask execution?");
        oldState = STATE_INIT;
        oldSubstate = SUB_IDLE;
    }

    // The file is only ever replaced whole: one that is there but does not
    // parse was damaged, and may have held an upgrade under way.
    if (oldState == STATE_READY || oldState == STATE_UPGRADING || oldState == STATE_REBOOTING || damaged) {
        if (damaged) log_function(3, TAG, "State file damaged: handled as coming from an upgrade");
        log_function(5, TAG, "Comming from an upgrade");
        // Sets the heartbeat LED and the marker, which stay until initPass gets a full module
        // list. grace_ then holds back error reports for GRACE_AFTER_UPGRADE failed INIT passes.
        signalStillWorking(true);
        grace_ = GRACE_AFTER_UPGRADE;
    } else {
        // With -1 the count never reaches 0, so initPass logs module errors but reports neither
        // them nor a finish.
        grace_ = -1;
    }

    // Restarted (not booted) in the middle of the upgrade's steps: the
    // modules wait with their services stopped, some half installed, for
    // commands this process will never send.  As for any failure once the
    // services were stopped, the headend reboots, each module into the
    // partition its tag names.  UPGRADING/IDLE is the finished upgrade about
    // to reboot: that reboot goes on without a rollback.
    // The reboot goes to the modules of the list the first INIT pass makes.
    const bool interrupted = !first_ && oldState == STATE_UPGRADING &&
                             (oldSubstate >= SUB_STOP_SERVICES || oldSubstate == SUB_IDLE);
    // Kept aside because the change_state below overwrites the file with INIT/IDLE. Example: a
    // respawn reading "3 5" stores 5 here; "3 1" (aux scripts, services still running) stores -1
    // and no reboot is forced.
    interruptedSubstate_ = interrupted ? oldSubstate : -1;

    change_state(STATE_INIT, SUB_IDLE);
    // Loads the time-outs the file holds, including any that a package wrote before the restart.
    config_.ReadConfig();

    if (first_) {
        // Only a boot rotates the command log; a respawn leaves it in place.
        if (FileExists(COMMAND_LOG) && !renameBoardFile(COMMAND_LOG, COMMAND_LOG_OLD))
            log_function(3, TAG, "logRotate: rename failed");
    } else {
        log_function(5, TAG, "UpgradeTask has been respawmned!");
    }
    log_function(oldState == STATE_INIT ? 7 : 5, TAG,
                 "UpgradeTask state before reboot/respawn: %s(%d) and substate %s(%d)", state_name(oldState),
                 oldState, substate_name(oldSubstate), oldSubstate);
    // 10 makes the first STOPPED pass query the OTA source at once, since otaPass_ % 10 is then 0.
    otaPass_ = 10;
    lastCheckPassed_ = false;
}

void UpdaterCore::interruptedUpgrade(int32_t substate) {
    // UPGRADING/IDLE is written only after the expected file was saved, so just the reboot is
    // missing.
    if (substate == SUB_IDLE) {
        log_function(4, TAG, "Restarted with the upgrade finished: rebooting the headend");
        change_state(STATE_REBOOTING, SUB_IDLE);
        return;
    }
    log_function(3, TAG, "Restarted during the upgrade");
    log_function(3, TAG, "*** Update process: fail in step: %d", substate);
    reportCoreError(UpgradeStepErrorId::UPGRADE_STEP_ERROR_UNKNOWN_ERROR);
    // Which modules got through the step is not known: past the services'
    // stop a backup may have been taken, so there is something to go back to.
    if (substate >= SUB_BACKUP)
        reporter_->reportUpgradeStepInProgress(UpgradeStepId::UPGRADE_STEP_ROLLBACK);
    // The history entry names the substate; for example, 5 gives "with ERROR on step INSTALL".
    upgrade_history_log(HISTORY_END, std::string("with ERROR on step ") + substate_name(substate), slots_,
                        selected_);
    change_state(STATE_REBOOTING, SUB_IDLE);
}

bool UpdaterCore::pass() {
    kick();
    // Each handler does one piece of work and returns, so the watchdog is kicked again before the
    // next step.
    switch (state_) {
    case STATE_INIT: initPass(); break;
    case STATE_STOPPED: stoppedPass(); break;
    case STATE_READY: readyPass(); break;
    case STATE_UPGRADING: upgradingPass(); break;
    // Ends the loop whatever the reboot commands returned.
    case STATE_REBOOTING: rebootingPass(); return false;
    default: break;
    }
    return true;
}

// state_ and substate_ are set before the file is written, so a failed write is only logged and
// the machine goes on with the new state in memory.
void UpdaterCore::change_state(int32_t state, int32_t substate) {
    state_ = state;
    substate_ = substate;
    reporter_->reportCoreStep(state);
    createDirectory(STATE_FOLDER, 0775);
    char text[32];
    std::snprintf(text, sizeof text, "%d %d", state, substate);
    // Replaced whole: a kill or a power cut leaves the old state or the new.
    const int r = replaceFile(CORE_STATE_FILE, text, 0644);
    if (r != 0) {
        // replaceFile's -1 is logged as an open failure and any other nonzero result as a write
        // failure.
        log_function(3, TAG, r == -1 ? "Can't open state file" : "Can't write state file");
        log_function(3, TAG, "Can't save state file for state.");
    }
    log_function(5, TAG, "change_state: STATE: %s(%d), SUBSTATE: %s(%d)", state_name(state), state,
                 substate_name(substate), substate);
}

// true shows the headend as busy with the heartbeat trigger and an empty marker file; false
// deletes the marker and sets the trigger to none.
void UpdaterCore::signalStillWorking(bool working) {
    if (working) {
        log_function(7, TAG, "signal_updater_still_working");
        setBlueLed("heartbeat");
        createDirectory(STOP_DB_LEDS_FOLDER, 0775);
        const int fd = openForWriting(STOP_DB_LEDS_MARKER, 0644);
        if (fd >= 0) ::close(fd);
    } else {
        log_function(7, TAG, "signal_updater_still_working, work finished");
        DeleteFile(STOP_DB_LEDS_MARKER);
        setBlueLed("none");
    }
}

// The kick callback is passed along with the config, whose default time-outs reach 600000 ms, so
// the watchdog can be fed during a long command.
int UpdaterCore::sendCommand(int command, int includeController, int controllerOnly) {
    return management_send_command(slots_, config_, command, includeController, controllerOnly,
                                   [this] { kick(); });
}

void UpdaterCore::reportCoreError(UpgradeStepErrorId id) {
    // A single error entry for SLOT_ALL: the failure belongs to the headend, not to one module.
    reporter_->reportUpgradeStepError({{thrift::module::ModuleSlot::SLOT_ALL, id}});
}

void UpdaterCore::initPass() {
    // No firmware is offered while the modules are not yet known.
    reporter_->reportAvailableFirmwares({});
    // The config holds milliseconds; the default of 60000 gives a contact time-out of 60 s.
    slots_.setContactTimeout(config_.getParam(UpdaterConfig::TMO_MS_MANAGEMENT_CONTACT) / 1000);
    // 0 means the module list is complete and -1 that modules reported errors; any other value is
    // logged as a BaseManager failure.
    const int r = slots_.update();
    if (r == 0 && interruptedSubstate_ >= 0) {
        const int32_t substate = interruptedSubstate_;
        // Cleared before the call, so the interrupted upgrade is handled only once.
        interruptedSubstate_ = -1;
        interruptedUpgrade(substate);
        return;
    }
    if (r == 0) {
        // An expected file means an upgrade rebooted the headend. post_reboot_check returns
        // STOPPED when the result is good and REBOOTING otherwise.
        const int32_t next = FileExists(EXPECTED_FILE) ? post_reboot_check() : STATE_STOPPED;
        change_state(next, SUB_IDLE);
        // The modules answered, so the LED and the marker set in start() are cleared.
        signalStillWorking(false);
        return;
    }
    if (r == -1) {
        // Called with nullptr while the grace lasts, so errors are logged but not sent to the
        // reporter; for example, grace_ 300 gives 300 such passes before the report below.
        report_module_errors(slots_, nullptr);
        if (grace_ != 0) {
            if (grace_ > 0) grace_--;
            return;
        }
        report_module_errors(slots_, reporter_.get());
    } else {
        log_function(3, TAG, "Can't upgrade, BaseManager fail");
        if (grace_ != 0) {
            if (grace_ > 0) grace_--;
            return;
        }
        reportCoreError(UpgradeStepErrorId::UPGRADE_STEP_ERROR_BASETASK_COMUNICATION);
    }
    // Reported once: with -1, later failing passes stay silent.
    grace_ = -1;
    reporter_->reportUpgradeFinish(false, rollback_module_found());
}

void UpdaterCore::stoppedPass() {
    // The OTA source is asked only when otaPass_ is a multiple of 10, about every tenth STOPPED
    // pass at 1 s each. A true answer resets the count to 0, which the next line makes 1.
    if (otaPass_ % 10 == 0 && ota_ && ota_->getClouFwData()) otaPass_ = 0;
    otaPass_++;
    // Repeated on every pass. It carries the result of the last post-reboot check and whether a
    // module booted from rollback.
    reporter_->reportUpgradeFinish(lastCheckPassed_, rollback_module_found());

    // Any negative result, not only -1, sends the machine back to INIT to wait for the modules.
    if (slots_.update() < 0) {
        log_function(3, TAG, "Can't make module list!");
        report_module_errors(slots_, reporter_.get());
        change_state(STATE_INIT, SUB_IDLE);
        return;
    }
    // false records each upgradable module's own version for the current-firmware report.
    fill_version_module_list(false);
    reporter_->reportCurrentFirmwares(reportedFirmwares_);

    const PackageDiscovery found = discover_packages(slots_, headendType_);
    // With no package found, the offered list is cleared and the pass ends.
    if (!found.found) {
        reporter_->reportAvailableFirmwares({});
        return;
    }
    reporter_->reportAvailableFirmwares(found.firmwares);

    // An index past the list means no choice was made yet, and the pass repeats until one is.
    const size_t chosen = reporter_->whatVersionToUpgradeTo(found.firmwares);
    if (chosen >= found.firmwares.size()) {
        log_function(7, TAG, "---->> Waiting for user action!... <<----");
        return;
    }
    const std::string& file = found.firmwares[chosen].filename;
    log_function(7, TAG, "Selected firmware by user: %s", file.c_str());
    // Only the path is set in the key. A miss reports a changed package and leaves the machine in
    // STOPPED to offer the list again.
    FirmwarePackage key;
    key.path = file;
    const auto it = found.packages.find(key);
    if (it == found.packages.end()) {
        log_function(3, TAG, "Selected firmware don't found!");
        reportCoreError(UpgradeStepErrorId::UPGRADE_STEP_ERROR_UPGRADE_PACKAGE_CHANGED);
        return;
    }
    selected_ = *it;
    reporter_->reportUpgradeBegin(CoreFirmware{selected_.source, selected_.version, selected_.path,
                                               selected_.priority});

    // Only a compare result of 0 keeps a module upgradable; compare_versions logs 0 as the
    // package's version being greater. Any other result, logged there as equal or lower, clears
    // the flag.
    bool anyOlder = false;
    for (auto& entry : slots_.modules()) {
        SlotModule& module = entry.second;
        const int c = QuazelVersionCompare(selected_.version, module.status.moduleId.swVersion);
        if (c == 0) {
            anyOlder = true;
        } else {
            module.upgradable = false;
            log_function(5, TAG, "Module %d removed from upgradable list.", static_cast<int>(module.slot));
        }
    }
    // At least one module is to be upgraded; the others keep upgradable false, so
    // fill_version_module_list skips them.
    if (anyOlder) {
        change_state(STATE_READY, SUB_IDLE);
        return;
    }
    // No state change: the next STOPPED pass lists the packages and asks again.
    log_function(4, TAG, "No upgradeable modules. Cancelling upgrade process.");
    reportCoreError(UpgradeStepErrorId::UPGRADE_STEP_ERROR_NO_UPGRADEABLE_MODULES);
    reporter_->reportUpgradeFinish(false, false);
}

void UpdaterCore::readyPass() {
    reporter_->reportUpgradeStepInProgress(UpgradeStepId::UPGRADE_STEP_UPGRADE_PACKAGE_PREPARE);
    log_function(5, TAG, "*** Update process: started, file: %s", selected_.path.c_str());
    upgrade_history_log(HISTORY_START, "", slots_, selected_);

    // A package that fails to prepare is not checked for compatibility; either problem becomes the
    // text that ends the history entry.
    const char* problem = nullptr;
    if (prepare_upgrade_package(selected_.path) != 0)
        problem = "aborting: 'upgrade package problem'";
    else if (!family_compatible())
        problem = "aborting: 'upgrade package incompatible'";
    if (problem != nullptr) {
        reportCoreError(UpgradeStepErrorId::UPGRADE_STEP_ERROR_UPGRADE_PACKAGE_NOTVALID);
        reporter_->reportUpgradeFinish(false, false);
        log_function(3, TAG, "*** Update process: aborted");
        upgrade_history_log(HISTORY_END, problem, slots_, selected_);
        // Back to STOPPED before any command reached the modules.
        change_state(STATE_STOPPED, SUB_IDLE);
    } else {
        change_state(STATE_UPGRADING, SUB_AUX_SCRIPTS);
    }
    // purgeStorage runs on both outcomes. An exception is logged and caught, so it cannot leave
    // run().
    try {
        runLogCmd({"purgeStorage"});
    } catch (const std::exception& e) {
        log_function(3, TAG, "Error purging storage: EXCEPTION %s", e.what());
    }
}

// The substate moves to next only after the command succeeded, so a state file read after a
// restart names the step that may be half done. On failure, commandFailed moves to REBOOTING.
bool UpdaterCore::step(UpgradeStepId id, int command, int includeController, int controllerOnly, int32_t next) {
    reporter_->reportUpgradeStepInProgress(id);
    if (sendCommand(command, includeController, controllerOnly) != 0) {
        commandFailed();
        return false;
    }
    change_state(STATE_UPGRADING, next);
    return true;
}

void UpdaterCore::upgradingPass() {
    switch (substate_) {
    case SUB_AUX_SCRIPTS:
        reporter_->reportUpgradeStepInProgress(UpgradeStepId::UPGRADE_STEP_UPGRADE_AUX_SCRIPTS);
        // The script is optional and its failure is only logged. The config is read again
        // afterwards, since the script may have rewritten it.
        if (FileExists(AUX_SCRIPT)) {
            log_function(4, TAG, "Aux script (%s) found!", AUX_SCRIPT);
            try {
                runLogCmd({AUX_SCRIPT});
            } catch (const std::exception& e) {
                log_function(3, TAG, "Error with aux script: EXCEPTION %s", e.what());
            }
        }
        config_.ReadConfig();
        change_state(STATE_UPGRADING, SUB_STOP_SERVICES);
        break;
    case SUB_STOP_SERVICES:
        // Services stop on the controller too (includeController 1). After a failure the state is
        // already REBOOTING, and the skip check is passed by.
        if (!step(UpgradeStepId::UPGRADE_STEP_UPGRADE_STOP_SERVICES, CMD_STOP_SERVICES, 1, 0, SUB_BACKUP)) break;
        // The skip file is used up: BACKUP is skipped only when the deletion succeeds, so it
        // affects one upgrade; otherwise the backup runs.
        if (FileExists(SKIP_BACKUP_FILE)) {
            if (DeleteFile(SKIP_BACKUP_FILE)) {
                log_function(5, TAG, "%s file removed", SKIP_BACKUP_FILE);
                change_state(STATE_UPGRADING, SUB_PRE_INST);
                log_function(4, TAG, "Skipping backup step!!");
            } else {
                log_function(3, TAG, "Couldn't remove %s file", SKIP_BACKUP_FILE);
            }
        }
        break;
    case SUB_BACKUP:
        step(UpgradeStepId::UPGRADE_STEP_UPGRADE_PARTITION_BKP, CMD_BACKUP, 1, 0, SUB_PRE_INST);
        break;
    case SUB_PRE_INST: {
        reporter_->reportUpgradeStepInProgress(UpgradeStepId::UPGRADE_STEP_UPGRADE_MODULES_PREINSTALL);
        // Sent to the modules only (0, 0); the config is read again whether or not the command
        // succeeded.
        const int r = sendCommand(CMD_PRE_UPGRADE, 0, 0);
        // The package may lengthen the steps that follow.
        config_.ReadConfig();
        if (r != 0)
            commandFailed();
        else
            change_state(STATE_UPGRADING, SUB_INSTALL);
        break;
    }
    case SUB_INSTALL:
        step(UpgradeStepId::UPGRADE_STEP_UPGRADE_MODULES_INSTALL, CMD_UPGRADE, 0, 0, SUB_POST_INST);
        break;
    case SUB_POST_INST:
        step(UpgradeStepId::UPGRADE_STEP_UPGRADE_MODULES_POSTINSTALL, CMD_POST_UPGRADE, 0, 0, SUB_CTRLR_PRE_INST);
        break;
    case SUB_CTRLR_PRE_INST:
        // The controller's three steps repeat the modules' commands with controllerOnly set, after
        // the modules' post-install step.
        step(UpgradeStepId::UPGRADE_STEP_UPGRADE_CTRLR_PREINSTALL, CMD_PRE_UPGRADE, 1, 1, SUB_CTRLR_INSTALL);
        break;
    case SUB_CTRLR_INSTALL:
        step(UpgradeStepId::UPGRADE_STEP_UPGRADE_CTRLR_INSTALL, CMD_UPGRADE, 1, 1, SUB_CTRLR_POST_INST);
        break;
    case SUB_CTRLR_POST_INST:
        step(UpgradeStepId::UPGRADE_STEP_UPGRADE_CTRLR_POSTINSTALL, CMD_POST_UPGRADE, 1, 1, SUB_UPGRADE_FINISHED);
        break;
    case SUB_UPGRADE_FINISHED:
        // Finish goes out with the controller included. On success, the selected version is
        // recorded as the expected one for every upgradable module.
        if (sendCommand(CMD_FINISH, 1, 0) != 0) {
            commandFailed();
            break;
        }
        fill_version_module_list(true);
        if (save_expected()) {
            log_function(7, TAG, "save_expected: file saved");
            // Marks a complete upgrade waiting for its reboot; start() treats a respawn in this
            // state as a reboot with no rollback.
            change_state(STATE_UPGRADING, SUB_IDLE);
            log_function(5, TAG, "*** Update process: finished");
            upgrade_history_log(HISTORY_END, "successfuly", slots_, selected_);
        } else {
            log_function(3, TAG, "*** Update process: failed, error writing expected versions file");
            log_function(3, TAG, "*** Update process: fail in step: %d", substate_);
            // Without the expected file, the next INIT pass skips post_reboot_check and goes to
            // STOPPED.
            reportCoreError(UpgradeStepErrorId::UPGRADE_STEP_ERROR_UPGRADE_WRITING_STATE);
            reporter_->reportUpgradeStepInProgress(UpgradeStepId::UPGRADE_STEP_ROLLBACK);
            upgrade_history_log(HISTORY_END,
                                std::string("with ERROR: 'writing expected versions file', on step ") +
                                    substate_name(substate_),
                                slots_, selected_);
        }
        // Both outcomes end in REBOOTING.
        change_state(STATE_REBOOTING, SUB_IDLE);
        break;
    default:
        break;
    }
}

void UpdaterCore::commandFailed() {
    log_function(3, TAG, "*** Update process: fail in step: %d", substate_);
    const int succeeded = report_module_errors(slots_, reporter_.get());
    // Rollback is reported from PRE_INST on, and for a failed backup only when
    // report_module_errors returned more than 0; a failure while stopping services never reports
    // it.
    if (substate_ >= SUB_PRE_INST || (substate_ == SUB_BACKUP && succeeded > 0))
        reporter_->reportUpgradeStepInProgress(UpgradeStepId::UPGRADE_STEP_ROLLBACK);
    upgrade_history_log(HISTORY_END, std::string("with ERROR on step ") + substate_name(substate_), slots_,
                        selected_);
    change_state(STATE_REBOOTING, SUB_IDLE);
}

// Example: modules in slots 3 and 5 expected at 2.1.0 give "3 2.1.0\n5 2.1.0\n". snprintf cuts a
// line at 299 characters, and an empty version map writes an empty file.
bool UpdaterCore::save_expected() {
    createDirectory(STATE_FOLDER, 0775);
    std::string text;
    for (const auto& entry : currentVersions_) {
        char line[300];
        std::snprintf(line, sizeof line, "%d %s\n", static_cast<int>(entry.first), entry.second.c_str());
        text += line;
    }
    const int r = replaceFile(EXPECTED_FILE, text, 0644);
    if (r == -1) log_function(3, TAG, "Can't open expected file");
    if (r == -2) log_function(3, TAG, "Can't write expected file");
    // replaceFile's 0 is success; -1 and -2 were logged above as open and write failures.
    return r == 0;
}

void UpdaterCore::rebootingPass() {
    // Waits in 1 s slices and kicks the watchdog before each one, over 22 s in all.
    auto pause = [this](int seconds) {
        for (int i = 0; i < seconds; i++) {
            kick();
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    };
    reporter_->reportUpgradeStepInProgress(UpgradeStepId::UPGRADE_STEP_REBOOT);
    pause(2);
    // Modules first (includeController 0). A failure is only logged, and the reboot sequence goes
    // on.
    if (sendCommand(CMD_REBOOT, 0, 0) != 0) log_function(3, TAG, "Sending HALT to others. ModuleAgentTask.");
    pause(10);
    // Both forced resets come between the modules' reboot and the controller's, which is commanded
    // last with controllerOnly set.
    slots_.forceResetByBaseBoard(0);
    slots_.forceResetByBaseBoard(1);
    if (sendCommand(CMD_REBOOT, 1, 1) != 0) log_function(3, TAG, "Sending HALT to ctrl-module. ModuleAgentTask.");
    log_function(4, TAG, "UpgradeTask terminated. Waitting for reboot.");
    // pass() returns false after this, so run() returns 0.
    pause(10);
}

void UpdaterCore::fill_version_module_list(bool expected) {
    // Both maps are rebuilt from scratch, so a module that stopped being upgradable drops out of
    // both.
    currentVersions_.clear();
    reportedFirmwares_.clear();
    for (const auto& entry : slots_.modules()) {
        const SlotModule& module = entry.second;
        if (!module.upgradable) continue;
        // true takes the version the modules should report after the reboot; false takes what each
        // module reports now.
        const std::string& text = expected ? selected_.version : module.status.moduleId.swVersion;
        currentVersions_[module.slot] = text;
        reportedFirmwares_[static_cast<ModuleSlot>(module.slot)] = text;
        // %.2d pads the slot to two digits, for example (03).
        log_function(7, TAG, "Fill version module list: (%.2d)%s", static_cast<int>(module.slot), text.c_str());
    }
}

bool UpdaterCore::read_expected(std::map<uint32_t, std::string>& expected) {
    std::string text;
    if (!readRegularFile(rootedPath(EXPECTED_FILE), MAX_SMALL_FILE_BYTES, text)) {
        log_function(4, TAG, "read_expected: Can't open expected file");
        return false;
    }
    const char* p = text.c_str();
    for (;;) {
        int slot = 0;
        char version[256];
        int used = 0;
        // %n gives the number of characters consumed, so p steps past each pair. Parsing stops at
        // the first pair that does not match, %255s cuts a version at 255 characters, and a
        // repeated slot keeps its last version.
        if (std::sscanf(p, "%d %255s%n", &slot, version, &used) != 2) break;
        p += used;
        log_function(7, TAG, "read_expected: (%d)%s", slot, version);
        expected[static_cast<uint32_t>(slot)] = version;
    }
    // Renamed even when no pair was parsed, so the post-reboot check runs once per upgrade; a
    // later INIT finds no expected file and goes to STOPPED.
    if (renameBoardFile(EXPECTED_FILE, EXPECTED_OLD_FILE))
        log_function(5, TAG, "read_expected: %s file moved to %s.old", EXPECTED_FILE, EXPECTED_FILE);
    else
        log_function(3, TAG, "read_expected: Couldn't rename %s file to %s.old", EXPECTED_FILE, EXPECTED_FILE);
    // true whenever the file was read, even when it held no entries.
    return true;
}

int UpdaterCore::compare_versions(const std::map<uint32_t, std::string>& expected) {
    // Fewer current modules than expected means one did not answer: -2 at once, with no module
    // marked. More current modules is accepted, and the extra ones are not compared.
    if (currentVersions_.size() != expected.size()) {
        log_function(5, TAG, "Comparing versions: different number of modules");
        if (currentVersions_.size() < expected.size()) {
            log_function(3, TAG, "Comparing versions: an expected module not responding");
            return -2;
        }
        log_function(5, TAG,
                     "Comparing versions: more modules than checking versions.Not updated modules or new modules "
                     "will be ignored at this check!");
    }
    bool mismatch = false;
    for (const auto& entry : expected) {
        const auto it = currentVersions_.find(entry.first);
        // An expected slot with no current entry is compared against an empty string.
        const std::string current = it != currentVersions_.end() ? it->second : std::string();
        log_function(7, TAG, "Comparing versions(%d): %s vs %s", static_cast<int>(entry.first),
                     entry.second.c_str(), current.c_str());
        const int c = QuazelVersionCompare(entry.second, current);
        // 1 counts as equal. Any other result marks the module VERSION_MISMATCH and makes the
        // return -1.
        if (c == 1) {
            log_function(7, TAG, "Comparing versions: expected version equal to module's version");
            continue;
        }
        log_function(7, TAG, c == 0 ? "Comparing versions: expected version major than module's version"
                                    : "Comparing versions: expected version minor than module's version");
        mismatch = true;
        if (SlotModule* module = slots_.find(entry.first)) module->commandStatus = VERSION_MISMATCH;
    }
    return mismatch ? -1 : 0;
}

int32_t UpdaterCore::post_reboot_check() {
    // Takes the versions the modules report now, not the selected one, so the check compares
    // against what actually booted.
    fill_version_module_list(false);
    std::map<uint32_t, std::string> expected;
    // Its result is not checked: a missing file leaves expected empty.
    read_expected(expected);
    std::string failure;
    bool passed = false;
    // The versions, the integrity check and set-active-OK must all succeed for STOPPED; the first
    // failure sets the history text.
    if (compare_versions(expected) == 0) {
        if (sendCommand(CMD_INTEGRITY_CHECK, 1, 0) != 0) {
            log_function(3, TAG, "Integrity check failed");
            failure = "with ERROR: 'integrity check failed'";
        } else if (sendCommand(CMD_SET_ACTIVE_OK, 1, 0) != 0) {
            log_function(3, TAG, "SetActiveOK step failed");
            failure = "with ERROR: 'could not set active OK'";
        } else {
            log_function(5, TAG, "Last upgrade proccess goes fine!");
            upgrade_history_log(HISTORY_AFTER_REBOOT, "successfuly", slots_, selected_);
            lastCheckPassed_ = true;
            passed = true;
        }
    } else {
        log_function(3, TAG, "Last upgrade proccess failed!");
        failure = "with ERROR: 'version mismatch'";
        // After a mismatch, modules missing from the expected list lose their upgradable flag.
        for (auto& entry : slots_.modules()) {
            if (expected.count(entry.first) != 0) continue;
            entry.second.upgradable = false;
            log_function(7, TAG, "upgradable_flag_from_expected_list: %d module not upgradable on last attempt",
                         static_cast<int>(entry.first));
        }
    }
    int32_t result = STATE_STOPPED;
    if (!passed) {
        upgrade_history_log(HISTORY_AFTER_REBOOT, failure, slots_, selected_);
        // On any failure, SET_BACKUP_OK goes out with the controller included and the result
        // becomes REBOOTING; a failure of this command is only logged.
        if (sendCommand(CMD_SET_BACKUP_OK, 1, 0) != 0) log_function(3, TAG, "SetBackupOK step failed");
        result = STATE_REBOOTING;
    }
    // Reported in both cases, from the list filled at the top of this method.
    reporter_->reportCurrentFirmwares(reportedFirmwares_);
    if (!passed) {
        reportCoreError(UpgradeStepErrorId::UPGRADE_STEP_ERROR_UNKNOWN_ERROR);
        reporter_->reportUpgradeStepInProgress(UpgradeStepId::UPGRADE_STEP_ROLLBACK);
    }
    return result;
}

// True when any module answered OK and reports having booted from rollback. initPass and
// stoppedPass pass this to reportUpgradeFinish.
bool UpdaterCore::rollback_module_found() const {
    for (const auto& entry : slots_.modules()) {
        const SlotModule& module = entry.second;
        if (module.commandStatus == OK &&
            module.status.updateInfo.initUpdateBootState ==
                thrift::module::ModuleUpdateBootState::MODULE_UPDATE_BOOT_FROM_ROLLBACK) {
            log_function(7, TAG, "Found a module comming from ROLLBACK");
            return true;
        }
    }
    return false;
}

}  // namespace updater
}  // namespace vornal
