// The updater service: the core's reports kept as the firmware status the web
// reads, and the web's orders handed to the core.
#include "updater_api.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <chrono>
#include <utility>

#include <headendcommon/userlog.h>
#include <moduleipc/thrift_utils.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>
#include <platform/timefuncs.h>
#include <platform/userlogs.h>

#include "general_types.h"
#include "module_constants.h"
#include "packages.h"
#include "programs.h"

namespace vornal {
namespace updater {

namespace {

using v2::UpgradeStepState;

const char* const TAG = "UpgradeTask";
// The real state file under the state folder. The constructor points stateFileName_ at it only
// after the write probe.
const char* const STATE_FILE_NAME = "upgradeStatusFile.json";
// Appended to the state file name for the constructor's probe, so the probe never overwrites an
// existing state file.
const char* const TEST_FILE_SUFFIX = "testUpdaterApiCanWriteFileHere";

// The steps of an upgrade, in the order they run, with their estimates.
const std::pair<int32_t, int32_t> UPGRADE_STEPS[] = {
    {1, 15}, {2, 1}, {3, 2}, {4, 100}, {5, 1}, {6, 300}, {7, 5}, {8, 1}, {9, 300}, {10, 5}, {11, 110}, {12, 1},
};
// Estimate given to a step that onUpgradeStepMove inserts because the core reported an id missing
// from the list.
const int32_t ADDED_STEP_SECONDS = 5;
// Estimate for the single reboot step that onRollback appends after cutting the list.
const int32_t REBOOT_AFTER_ROLLBACK_SECONDS = 120;

// Every field is set through __set_, so all of them are marked present. Start and finish are 0
// until onUpgradeStepChange stamps them.
v2::UpgradeStep pendingStep(int32_t id, int32_t estimatedSeconds) {
    v2::UpgradeStep step;
    step.__set_id(static_cast<UpgradeStepId>(id));
    step.__set_state(UpgradeStepState::UPGRADE_STEP_STATE_PENDING);
    step.__set_errorIds({});
    step.__set_estimatedSeconds(estimatedSeconds);
    step.__set_startedAtsecond(0);
    step.__set_finishedAtSecond(0);
    return step;
}

// DONE and ERROR both count as terminal. finishedAtSecond is stamped only on the transition from a
// non-terminal state into one of them.
bool finished(int32_t state) {
    return state == UpgradeStepState::UPGRADE_STEP_STATE_DONE || state == UpgradeStepState::UPGRADE_STEP_STATE_ERROR;
}

// With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole string is returned. "/a/b/"
// gives "".
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Joins the two parts with exactly one '/'. An empty folder gives "/name".
std::string inFolder(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

UpdaterApi::UpdaterApi(std::shared_ptr<UpdaterOta> ota, std::string stateFolder, std::string webFolder,
                       std::string otaFolder, unsigned short headendType)
    : ota_(std::move(ota)),
      stateFolder_(std::move(stateFolder)),
      webFolder_(std::move(webFolder)),
      otaFolder_(std::move(otaFolder)),
      headendType_(headendType) {
    createDirectory(stateFolder_, 0755);
    createDirectory(otaFolder_, 0755);

    // Whether the state folder takes a file.
    stateFileName_ = std::string(STATE_FILE_NAME) + TEST_FILE_SUFFIX;
    // saveUpgradeStatusToFile and removeStateFile both act on stateFileName_. Swapping the member
    // therefore sends this save-and-remove pair to the probe file.
    saveUpgradeStatusToFile();
    removeStateFile();
    // The member is restored before the existence check, so stateFileExists looks at the real
    // file.
    stateFileName_ = STATE_FILE_NAME;

    // A state file left behind means an upgrade was running when the service last stopped.
    // Reloading it lets the web keep seeing that upgrade.
    if (stateFileExists()) {
        try {
            restoreUpgradeStatusFromFile();
        } catch (const std::exception& e) {
            log_function(3, TAG,
                         "UpdaterApi::UpdaterApi() state file found but cannot be restored. This should not happen. "
                         "Trying to simulate an upgrade state: %s",
                         e.what());
            // Builds a fresh upgrade for an unknown firmware: all steps PENDING and upgrading
            // true. The state file is then rewritten, so the web sees an upgrade rather than none.
            beginUpgradeStatus(CoreFirmware{0, "unknown", "unknown", 0});
        }
    } else {
        // Without a file there is no upgrade: upgrading is false, with no current step and no
        // request.
        resetUpgradeStatus();
    }
}

// Stopping makes serve() return in the thread running serveUpdaterSrv, which then drops server_.
UpdaterApi::~UpdaterApi() { stopUpdaterSrv(); }

// Blocks in serve() on the caller's thread. The serverStopped_ check covers a stop that arrives
// before server_ is published; in that case the call returns without serving.
void UpdaterApi::serveUpdaterSrv(int port) {
    // The server never outlives the service: the handler is not owned.
    std::shared_ptr<v2::UpdaterSrvIf> handler(static_cast<v2::UpdaterSrvIf*>(this), [](v2::UpdaterSrvIf*) {});
    auto processor = std::make_shared<v2::UpdaterSrvProcessor>(handler);
    auto server = std::make_shared<thrift::utils::LoopbackServer>(processor, port);
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        if (serverStopped_) return;
        server_ = server;
    }
    log_function(6, TAG, "Starting UpdaterSrv thrift server on port %d", port);
    try {
        server->serve();
    } catch (const std::exception& e) {
        log_function(3, TAG, "Exception from UpdaterApi thrift server: %s", e.what());
    }
    // server_ is cleared after serve() returns, so a later stopUpdaterSrv does not call stop() on
    // a finished server.
    std::lock_guard<std::mutex> lock(serverMutex_);
    server_.reset();
}

void UpdaterApi::stopUpdaterSrv() {
    std::lock_guard<std::mutex> lock(serverMutex_);
    // Set before stop() so that a serveUpdaterSrv still building its server sees it and returns.
    serverStopped_ = true;
    if (server_) server_->stop();
}

CoreStepReport UpdaterApi::currentStep() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return currentStep_;
}

std::string UpdaterApi::requestedVersion() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return requestedVersion_;
}

// Wall-clock seconds since beginUpgradeStatus stamped the start. For example, a start at 1000 and
// now 1450 gives 450.
int32_t UpdaterApi::secondsFromStart() const {
    return static_cast<int32_t>(platformtime::unixNow() - upgradeStartedAtTime_);
}

// --- the core's side ---

void UpdaterApi::reportCoreStep(int state) {
    log_function(7, TAG, "UpdaterApi::reportCoreStep(): newStepId:%d", state);
    std::lock_guard<std::mutex> lock(coreMutex_);
    // Only the first nonzero state after 0 notifies. For the sequence 0, 3, 4, only 3 wakes the
    // waiting web calls. A later 0 clears the flag, so web calls wait again.
    if (coreStep_ == 0 && state != 0) onCoreInitialized();
    coreStep_ = state;
    if (state == 0) coreInitialized_ = false;
}

// Called with coreMutex_ held.
void UpdaterApi::onCoreInitialized() {
    log_function(7, TAG, "UpdaterApi::onCoreInitialized()");
    coreInitialized_ = true;
    // The caller holds coreMutex_, so the flag change and the notify cannot interleave with a
    // waiter's predicate check.
    coreChanged_.notify_all();
}

void UpdaterApi::waitUntilCoreInitialized() {
    std::unique_lock<std::mutex> lock(coreMutex_);
    // The predicate copes with a flag that was already set and with spurious wakeups. After 5
    // seconds without initialisation the web call fails with InternalError.
    if (!coreChanged_.wait_for(lock, std::chrono::seconds(coreWaitSeconds_), [this] { return coreInitialized_; })) {
        log_function(3, TAG,
                     "UpdaterApi::waitUntilCoreInitialized() UpdaterCore take more than %d seconds to initialized. "
                     "Aborting.",
                     coreWaitSeconds_);
        throw v2::InternalError();
    }
}

void UpdaterApi::reportCurrentFirmwares(const std::map<ModuleSlot, std::string>& versions) {
    log_function(7, TAG, "UpdaterApi::reportCurrentFirmwares()");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The map is replaced whole, so a slot missing from versions disappears. Only the version of
    // each firmware is filled.
    firmwareStatus_.currentFirmwares.clear();
    for (const auto& entry : versions) {
        v2::Firmware firmware;
        firmware.__set_version(entry.second);
        firmwareStatus_.currentFirmwares[entry.first] = firmware;
    }
    // The __isset flag is set by hand because the map was filled through the member, not through
    // __set_.
    firmwareStatus_.__isset.currentFirmwares = true;
}

void UpdaterApi::reportAvailableFirmwares(const std::vector<CoreFirmware>& firmwares) {
    log_function(7, TAG, "UpdaterApi::reportAvailableFirmwares()");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The list is replaced in the core's order. beginUpgradeTo accepts only versions found in this
    // list.
    firmwareStatus_.availableFirmwares.clear();
    for (const CoreFirmware& f : firmwares) {
        v2::AvailableFirmware available;
        available.__set_source(static_cast<v2::FirmwareSource>(f.source));
        v2::Firmware firmware;
        firmware.__set_version(f.version);
        available.__set_firmware(firmware);
        available.__set_filename(f.filename);
        available.__set_priority(static_cast<v2::FirmwarePriority>(f.priority));
        firmwareStatus_.availableFirmwares.push_back(available);
    }
    firmwareStatus_.__isset.availableFirmwares = true;
}

size_t UpdaterApi::whatVersionToUpgradeTo(const std::vector<CoreFirmware>& firmwares) {
    log_function(7, TAG, "UpdaterApi::whatVersionToUpgradeTo()");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The recursive mutex lets this call take mutex_ again while already holding it.
    reportAvailableFirmwares(firmwares);
    size_t chosen = firmwares.size();
    if (requestedVersion_.empty()) return chosen;
    // The first exact match wins. For versions {"2.0", "2.1"}, a request for "2.1" gives 1, and a
    // request for "3.0" gives 2 (the size) with a warning.
    for (size_t i = 0; i < firmwares.size(); ++i) {
        if (firmwares[i].version == requestedVersion_) {
            chosen = i;
            break;
        }
    }
    if (chosen == firmwares.size())
        log_function(4, TAG,
                     "UpdaterApi::whatVersionToUpgradeTo(): user tell to upgrade to version %s, that is not listed as "
                     "available. Aborting order",
                     requestedVersion_.c_str());
    // The request is consumed whatever the outcome, so one web order answers at most one query
    // from the core.
    requestedVersion_.clear();
    return chosen;
}

void UpdaterApi::reportUpgradeBegin(const CoreFirmware& firmware) {
    log_function(7, TAG, "UpdaterApi::reportUpgradeBegin()");
    std::map<std::string, std::string> parameters;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // A second begin during an upgrade is dropped: the count is not bumped, the status is not
        // rebuilt, and no user log is sent.
        if (firmwareStatus_.upgrading) {
            log_function(4, TAG,
                         "UpdaterApi::reportUpgradeBegin(): receiving order begin upgrade when already in an upgrade. "
                         "Ignoring it.");
            return;
        }
        {
            // Bumping the count wakes beginUpgradeTo. The lock order is mutex_ then beginMutex_,
            // the same order beginUpgradeTo uses.
            std::lock_guard<std::mutex> begin(beginMutex_);
            ++beginCount_;
            begun_.notify_all();
        }
        const auto controller = firmwareStatus_.currentFirmwares.find(
            static_cast<ModuleSlot>(thrift::module::g_module_constants.CONTROLLER_MODULE_SLOT));
        // An empty string when the core never reported the controller slot.
        parameters["versionFrom"] =
            controller == firmwareStatus_.currentFirmwares.end() ? "" : controller->second.version;
        parameters["versionTo"] = firmware.version;
        beginUpgradeStatus(firmware);
    }
    // Sent outside the lock: the web is not kept waiting on the master.
    sendUpgradeLog(thrift::userlogs::UserLogID::LOG_UPGRADE_STARTED, parameters);
}

// The event is stamped now, tagged with slot "HEADEND", and sent to the master's user-log port. A
// status other than OK is only logged as a warning.
void UpdaterApi::sendUpgradeLog(int32_t id, const std::map<std::string, std::string>& parameters) const {
    thrift::userlogs::UserLogEvent event;
    event.__set_userLogID(static_cast<thrift::userlogs::UserLogID>(id));
    event.__set_timestamp(platformtime::unixNow());
    thrift::userlogs::UserLogParameters p;
    p.__set_parameters(parameters);
    event.__set_userLogParameters(p);
    event.__set_slot("HEADEND");
    const int r = qzuserlogs::sendLog(event, USER_LOG_MASTER_HOST.c_str(),
                                      thrift::general::DefaultPorts::USER_LOGS_SEND_SRV_PORT, 1000, 1000, 1000);
    if (r != thrift::userlogs::UserLogStatus::USER_LOG_STATUS_OK)
        log_function(4, TAG, "UpdaterApi: user-log event %d not stored (%d)", static_cast<int>(id), r);
}

void UpdaterApi::beginUpgradeStatus(const CoreFirmware& firmware) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    v2::UpgradeStatus& status = firmwareStatus_.upgradeStatus;
    // Steps are rebuilt in UPGRADE_STEPS order, all PENDING, so nothing from an earlier upgrade
    // remains.
    status.steps.clear();
    for (const auto& step : UPGRADE_STEPS) status.steps.push_back(pendingStep(step.first, step.second));
    status.__isset.steps = true;
    v2::AvailableFirmware target;
    target.__set_source(static_cast<v2::FirmwareSource>(firmware.source));
    v2::Firmware version;
    version.__set_version(firmware.version);
    target.__set_firmware(version);
    target.__set_filename(firmware.filename);
    status.__set_upgradingToFirmware(target);
    // Starting on the first step in PENDING means the core's first report of that id goes through
    // onUpgradeStepChange and stamps its start.
    currentStep_ = CoreStepReport{status.steps.front().id, UpgradeStepState::UPGRADE_STEP_STATE_PENDING, {}};
    status.__set_secondsElapsedFromUpgradeStart(0);
    firmwareStatus_.__isset.upgradeStatus = true;
    upgradeStartedAtTime_ = static_cast<int32_t>(platformtime::unixNow());
    firmwareStatus_.__set_upgrading(true);
    // Saved so that a restart during the upgrade restores it.
    saveUpgradeStatusToFile();
}

// Clears only the flag, the elapsed seconds, the current step, and the request. The step list and
// upgradingToFirmware stay, and the state file is not touched.
void UpdaterApi::resetUpgradeStatus() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    currentStep_ = CoreStepReport();
    requestedVersion_.clear();
    firmwareStatus_.upgradeStatus.__set_secondsElapsedFromUpgradeStart(0);
    firmwareStatus_.__set_upgrading(false);
    upgradeStartedAtTime_ = 0;
}

void UpdaterApi::reportUpgradeStepInProgress(UpgradeStepId step) {
    reportUpgradeStep(CoreStepReport{step, UpgradeStepState::UPGRADE_STEP_STATE_INPROGRESS, {}});
}

void UpdaterApi::reportUpgradeStepError(const std::map<ModuleSlot, UpgradeStepErrorId>& errors) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The lock is held across reading currentStep_ and the report, so no other report can change
    // the step in between.
    reportUpgradeStep(CoreStepReport{currentStep_.id, UpgradeStepState::UPGRADE_STEP_STATE_ERROR, errors});
}

void UpdaterApi::reportUpgradeStep(const CoreStepReport& step) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // currentStep_ is replaced only after the handlers run, so they still see the previous step.
    const CoreStepReport prev = currentStep_;
    // Reports outside an upgrade change nothing and are only logged, their errors included.
    if (!firmwareStatus_.upgrading) {
        log_function(4, TAG,
                     "UpdaterApi::reportUpgradeStep() reported upgrade step when not in an upgrade. Ignoring it. "
                     "newStepId:%d, newStepState:%d",
                     step.id, step.state);
        for (const auto& error : step.errorIds)
            log_function(4, TAG, "UpdaterApi::reportUpgradeStepError() newStepErrorSlot:%d. newStepErrorId:%d",
                         static_cast<int>(error.first), static_cast<int>(error.second));
        return;
    }
    log_function(7, TAG,
                 "UpdaterApi::reportUpgradeStep() prevStepId:%d, prevStepState:%d, newStepId:%d, newStepState:%d",
                 prev.id, prev.state, step.id, step.state);
    // For example, with current {4, INPROGRESS}, a report {4, DONE} changes step 4 in place. A
    // report {6, INPROGRESS} marks steps 4 and 5 DONE and then step 6 INPROGRESS.
    if (step.id == prev.id) {
        onUpgradeStepChange(prev, step);
    } else {
        onUpgradeStepMove(prev, step);
    }
    currentStep_ = step;
    // Applied after the step's own state, so the rollback step keeps the state just reported.
    if (step.id == UpgradeStepId::UPGRADE_STEP_ROLLBACK) onRollback();
}

void UpdaterApi::onUpgradeStepChange(const CoreStepReport& before, const CoreStepReport& after) {
    log_function(7, TAG, "UpdaterApi::onUpgradeStepChange() stepId:%d, stateBefore:%d, stateAfter:%d", before.id,
                 before.state, after.state);
    for (const auto& error : after.errorIds)
        log_function(7, TAG, "UpdaterApi::onUpgradeStepChange() afterSlot:%d. afterErrorId:%d",
                     static_cast<int>(error.first), static_cast<int>(error.second));
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The first step with the id is the one changed.
    auto& steps = firmwareStatus_.upgradeStatus.steps;
    v2::UpgradeStep* step = nullptr;
    for (auto& s : steps) {
        if (s.id == before.id) {
            step = &s;
            break;
        }
    }
    // An unknown id changes nothing and does not rewrite the file.
    if (step == nullptr) {
        log_function(3, TAG, "UpdaterApi::onUpgradeStepChange(), thriftStep cannot be found \u00bf?: thrifStepId:%d",
                     before.id);
        return;
    }
    step->__set_state(static_cast<UpgradeStepState>(after.state));
    step->__set_errorIds(after.errorIds);
    const int32_t now = secondsFromStart();
    // Both times are seconds since the upgrade started. A direct jump from PENDING to DONE stamps
    // start and finish with the same second.
    if (before.state == UpgradeStepState::UPGRADE_STEP_STATE_PENDING &&
        after.state != UpgradeStepState::UPGRADE_STEP_STATE_PENDING)
        step->__set_startedAtsecond(now);
    if (!finished(before.state) && finished(after.state)) step->__set_finishedAtSecond(now);
    // Every change is saved at once, so a restart keeps the latest step states.
    saveUpgradeStatusToFile();
}

void UpdaterApi::onUpgradeStepMove(const CoreStepReport& prev, const CoreStepReport& next) {
    log_function(7, TAG, "UpdaterApi::onUpgradeStepMove() previousStepId:%d, newStepId:%d", prev.id, next.id);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto& steps = firmwareStatus_.upgradeStatus.steps;
    const size_t none = steps.size();
    size_t p = none;
    size_t n = none;
    // Each index keeps its first match only.
    for (size_t i = 0; i < steps.size(); ++i) {
        if (p == none && steps[i].id == prev.id) p = i;
        if (n == none && steps[i].id == next.id) n = i;
    }
    if (p == none) {
        log_function(3, TAG,
                     "UpdaterApi::onUpgradeStepMove(), previousStep does not exists! Ignoring it and considering last "
                     "known INPROGRESS or PENDING step: previousStepId:%d, newStepId:%d",
                     prev.id, next.id);
        // Only an INPROGRESS step is looked for. If none exists, the move is dropped.
        for (size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].state == UpgradeStepState::UPGRADE_STEP_STATE_INPROGRESS) {
                p = i;
                break;
            }
        }
        if (p == none) {
            log_function(3, TAG,
                         "UpdaterApi::onUpgradeStepMove(), cannot find INPROGRESS nor PENDING step. This should never "
                         "happeng. Ignoring step. previousStepId:%d, newStepId:%d, stepsSize:%d",
                         prev.id, next.id, static_cast<int>(steps.size()));
            return;
        }
    }
    if (n == none) {
        log_function(3, TAG,
                     "UpdaterApi::onUpgradeStepMove(), newStep does not exists! Adding it after previousStep: "
                     "previousStepId:%d, newStepId:%d",
                     steps[p].id, next.id);
        // Inserted right after the previous step, so the closing loop below finishes nothing
        // between them. On the second pass the id is found, so the recursion goes only one level
        // deep.
        steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(p) + 1, pendingStep(next.id, ADDED_STEP_SECONDS));
        onUpgradeStepMove(prev, next);
        return;
    }
    // A move backwards reopens nothing. reportUpgradeStep still records the new step as current.
    if (n < p) {
        log_function(3, TAG,
                     "UpdaterApi::onUpgradeStepMove(), changed to a past state \u00bf?: previousStepId:%d, "
                     "newStepId:%d",
                     prev.id, next.id);
        return;
    }
    // Closes every step from the previous one up to, but not including, the new one. It stops at
    // the first ERROR so that error and the steps after it stay as they were. Each step is copied
    // because onUpgradeStepChange rewrites the element.
    for (size_t i = p; i < n; ++i) {
        const v2::UpgradeStep s = steps[i];
        if (s.state == UpgradeStepState::UPGRADE_STEP_STATE_ERROR) break;
        onUpgradeStepChange(CoreStepReport{s.id, s.state, s.errorIds},
                            CoreStepReport{s.id, UpgradeStepState::UPGRADE_STEP_STATE_DONE, s.errorIds});
    }
    const v2::UpgradeStep target = steps[n];
    // The new step changes only if its state differs from the reported one.
    if (target.state != next.state)
        onUpgradeStepChange(CoreStepReport{target.id, target.state, target.errorIds}, next);
    saveUpgradeStatusToFile();
}

void UpdaterApi::onRollback() {
    log_function(7, TAG, "UpdaterApi::onRollback()");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto& steps = firmwareStatus_.upgradeStatus.steps;
    size_t i = 0;
    while (i < steps.size() && steps[i].id != UpgradeStepId::UPGRADE_STEP_ROLLBACK) ++i;
    if (i == steps.size()) {
        log_function(3, TAG, "UpdaterApi::onRollback() rollback step cannot be found in steps. Ignoring.");
        return;
    }
    // Keeps everything up to and including the rollback step, then adds one REBOOT step. For
    // example, a rollback at index 6 of 13 keeps 7 steps, giving 8 with the reboot.
    steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(i) + 1, steps.end());
    steps.push_back(pendingStep(UpgradeStepId::UPGRADE_STEP_REBOOT, REBOOT_AFTER_ROLLBACK_SECONDS));
    // A restart before the next report shows the shortened list.
    saveUpgradeStatusToFile();
}

void UpdaterApi::reportUpgradeFinish(bool ok, bool /*rollbackSeen*/) {
    log_function(7, TAG, "UpdaterApi::reportUpgradeFinish()");
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!firmwareStatus_.upgrading) {
            log_function(7, TAG, "UpdaterApi::reportUpgradeFinish() when not in an upgrade. Ignoring it");
            return;
        }
        // The finish log is sent after the lock is released, without parameters. rollbackSeen is
        // not used.
        onUpgradeFinish(ok);
    }
    sendUpgradeLog(ok ? thrift::userlogs::UserLogID::LOG_UPGRADE_FINISHED_OK
                      : thrift::userlogs::UserLogID::LOG_UPGRADE_FINISHED_NOK,
                   {});
}

void UpdaterApi::onUpgradeFinish(bool ok) {
    log_function(7, TAG, "UpdaterApi::onUpgradeFinish()");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The elapsed time is frozen here. getFirmwareStatus refreshes it only while upgrading is
    // true, so this value stays visible afterwards.
    firmwareStatus_.upgradeStatus.__set_secondsElapsedFromUpgradeStart(secondsFromStart());
    const auto& steps = firmwareStatus_.upgradeStatus.steps;
    if (ok) {
        // Reporting the last step as DONE goes through the move handler, which closes the earlier
        // steps up to the first ERROR. It must come before upgrading is cleared, because
        // reportUpgradeStep ignores reports outside an upgrade.
        if (!steps.empty())
            reportUpgradeStep(CoreStepReport{steps.back().id, UpgradeStepState::UPGRADE_STEP_STATE_DONE, {}});
    } else if (currentStep_.state != UpgradeStepState::UPGRADE_STEP_STATE_ERROR) {
        // A failure with no error reported yet marks the current step ERROR, with an unknown error
        // for every slot.
        reportUpgradeStep(CoreStepReport{currentStep_.id,
                                         UpgradeStepState::UPGRADE_STEP_STATE_ERROR,
                                         {{thrift::module::ModuleSlot::SLOT_ALL,
                                           thrift::updater::v2::UpgradeStepErrorId::UPGRADE_STEP_ERROR_UNKNOWN_ERROR}}});
    }
    firmwareStatus_.__set_upgrading(false);
    currentStep_ = CoreStepReport();
    upgradeStartedAtTime_ = 0;
    // The step list stays for the web to read. Removing the file means a restart begins with no
    // upgrade running.
    removeStateFile();
}

// --- the web's side ---

void UpdaterApi::getFirmwareStatus(v2::FirmwareStatus& status) {
    log_function(7, TAG, "UpdaterApi::getFirmwareStatus()");
    // Throws InternalError when the core has not initialised within 5 seconds.
    waitUntilCoreInitialized();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (firmwareStatus_.upgrading)
        firmwareStatus_.upgradeStatus.__set_secondsElapsedFromUpgradeStart(secondsFromStart());
    // The OTA offer is read again on each call and stored in firmwareStatus_ itself, so it stays
    // in the member between calls.
    if (ota_) {
        v2::AvailableFirmwareOta offer;
        std::string version;
        std::string url;
        std::string md5;
        ota_->getOtaFwData(version, url, md5);
        offer.__set_version(version);
        offer.__set_url(url);
        offer.__set_md5(md5);
        v2::DownloadOtaStatus download;
        ota_->getDownloadStatus(download);
        offer.__set_downloadOtaStatus(download);
        firmwareStatus_.__set_otaUpdate(offer);
    }
    status = firmwareStatus_;
}

void UpdaterApi::beginUpgradeTo(const std::string& version) {
    log_function(7, TAG, "UpdaterApi::beginUpgradeTo()");
    // The order starts nothing itself. It leaves requestedVersion_ for the core's next
    // whatVersionToUpgradeTo and waits for reportUpgradeBegin.
    waitUntilCoreInitialized();
    unsigned long seen = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (firmwareStatus_.upgrading) {
            log_function(4, TAG,
                         "UpdaterApi::beginUpgradeTo(): receiving order to upgrade to '%s' when already in an upgrade. "
                         "Ignoring it.",
                         version.c_str());
            throw v2::AlreadyUpgrading();
        }
        bool listed = false;
        // The version must equal an entry of the last reported list exactly.
        for (const auto& available : firmwareStatus_.availableFirmwares) listed |= available.firmware.version == version;
        if (!listed) {
            log_function(4, TAG,
                         "UpdaterApi::beginUpgradeTo(): receiving order to upgrade to '%s' when there is no firmware "
                         "available with that version. Ignoring it.",
                         version.c_str());
            throw v2::NotAvailableVersion();
        }
        requestedVersion_ = version;
        // Counted before the lock goes: a begin from now on is seen.
        std::lock_guard<std::mutex> begin(beginMutex_);
        seen = beginCount_;
    }
    bool begun = false;
    {
        std::unique_lock<std::mutex> lock(beginMutex_);
        // Any begin counts, including one the core started for another version. For example, with
        // seen at 3, a begin raises the count to 4 and the wait returns true.
        begun = begun_.wait_for(lock, std::chrono::seconds(beginWaitSeconds_), [&] { return beginCount_ != seen; });
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Cleared in both outcomes, so a core query that comes after a timeout does not act on the
        // dropped order.
        requestedVersion_.clear();
    }
    if (!begun) {
        log_function(4, TAG, "UpdaterApi::beginUpgradeTo() Timeout waiting for updater-core to begin. Aborting");
        throw v2::InternalError();
    }
}

void UpdaterApi::addFirmwareFile(const std::string& path) {
    const std::string name = baseName(path);
    std::string why;
    struct stat st {};
    // The checks run in order and the first failure wins. Every failure throws the same exception,
    // and the reason appears only in the log.
    if (path.empty() || path.front() != '/') {
        why = "not an absolute path";
    } else if (!safe_package_name(name) || ::fnmatch(package_pattern(headendType_), name.c_str(), FNM_PERIOD) != 0) {
        why = "not the name of a package of this headend";
    } else if (::lstat(rootedPath(path).c_str(), &st) != 0) {
        why = "no such file";
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (createDirectory(webFolder_, 0755) != 0) {
        why = "the web folder cannot be made";
    } else if (!moveBoardFile(path, inFolder(webFolder_, name))) {
        why = "it cannot be moved into the web folder";
    }
    if (!why.empty()) {
        log_function(4, TAG, "UpdaterApi::addFirmwareFile() '%s' refused: %s", path.c_str(), why.c_str());
        throw v2::InvalidFirmwareFile();
    }
    // The new package is in: the earlier upload goes.
    std::vector<std::string> entries;
    // Every other entry is removed, whether file or directory. lstat makes a link to a directory
    // count as a file. A failed removal is only logged, and the call still succeeds.
    readDirectory(webFolder_, entries);
    for (const std::string& entry : entries) {
        if (entry == name) continue;
        const std::string other = inFolder(webFolder_, entry);
        struct stat o {};
        const bool removed = ::lstat(rootedPath(other).c_str(), &o) == 0 && S_ISDIR(o.st_mode) ? removeDirectory(other)
                                                                                               : DeleteFile(other);
        if (!removed) log_function(4, TAG, "UpdaterApi::addFirmwareFile() cannot remove '%s'", other.c_str());
    }
}

void UpdaterApi::downloadOTA() {
    log_function(7, TAG, "UpdaterApi::downloadOTA()");
    waitUntilCoreInitialized();
    std::string version;
    std::string url;
    std::string md5;
    if (ota_) ota_->getOtaFwData(version, url, md5);
    // Without ota_ all three fields stay empty, so NotAvailableVersion is thrown before ota_ is
    // used below.
    if (version.empty() || url.empty() || md5.empty()) {
        log_function(3, TAG, "getOtaFwData without data ");
        throw v2::NotAvailableVersion();
    }
    log_function(5, TAG, "getOtaFwData data to process ");
    ota_->startDownload(version, url, md5);
}

}  // namespace updater
}  // namespace vornal
