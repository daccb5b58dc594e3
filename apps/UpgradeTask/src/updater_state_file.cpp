// The updater service's state file: the firmware status of a running upgrade
// in the Thrift JSON protocol, so that a restart shows the same upgrade.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <moduleipc/thrift_json_file.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>

#include "updater_api.h"

namespace vornal {
namespace updater {

namespace {

const char* const TAG = "UpgradeTask";
// A status with every package and step is a few kilobytes.
const off_t MAX_STATE_BYTES = 1024 * 1024;

}  // namespace

int writeInternalStateFile(const std::string& path, const v2::UpdaterApiInternalState& state) {
    // The code of writeThriftJsonFile is returned as it is; saveUpgradeStatusToFile turns -1 and
    // -2 into exceptions.
    return writeThriftJsonFile(path, state);
}

int readInternalStateFile(const std::string& path, v2::UpdaterApiInternalState& state) {
    v2::UpdaterApiInternalState read;
    // Read into a local so the caller's state is untouched when the read fails; the file may not
    // exceed MAX_STATE_BYTES.
    const int r = readThriftJsonFile(path, read, MAX_STATE_BYTES);
    if (r == 0) state = read;
    // A -3 from the reader is reported as -2; 0, -1 and any other code pass through unchanged.
    return r == -3 ? -2 : r;
}

std::string UpdaterApi::stateFilePath() const { return stateFolder_ + "/" + stateFileName_; }

bool UpdaterApi::stateFileExists() const {
    // Counts the file as present only when it opens for reading; O_NOFOLLOW makes a symbolic link
    // at the path count as absent.
    const int fd = ::open(rootedPath(stateFilePath()).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void UpdaterApi::removeStateFile() const {
    // Checked first so DeleteFile is called only when something is at the path.
    if (::access(rootedPath(stateFilePath()).c_str(), F_OK) == 0) DeleteFile(stateFilePath());
}

void UpdaterApi::saveUpgradeStatusToFile() {
    log_function(7, TAG, "UpdaterApi::saveUpgradeStatusToFile()");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    v2::UpdaterApiInternalState state;
    state.__set_firmwareStatus(firmwareStatus_);
    state.__set_upgradeStartedAtTime(upgradeStartedAtTime_);
    try {
        const int r = writeInternalStateFile(stateFilePath(), state);
        // Only -1 and -2 are turned into exceptions, and those are caught at once, so a failed
        // save only logs and never reaches the caller.
        if (r == -1) throw UpdaterApiStateFileCannotBeOpened();
        if (r == -2) throw UpdaterApiStateFileUnkownException();
    } catch (const UpdaterApiStateFileException&) {
        log_function(3, TAG, "Problems writing state file: '%s'", stateFilePath().c_str());
    }
}

void UpdaterApi::restoreUpgradeStatusFromFile() {
    log_function(7, TAG, "UpdaterApi::restoreUpgradeStatusFromFile()");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Without a file the status goes back to its defaults and the caller still learns of it
    // through the exception.
    if (!stateFileExists()) {
        log_function(4, TAG,
                     "UpdaterApi::restoreUpgradeStatusFromFile() telling me to restore state when no state file "
                     "present. Restoring defaults.");
        resetUpgradeStatus();
        throw UpdaterApiStateFileDoNotExist();
    }
    v2::UpdaterApiInternalState state;
    const int r = readInternalStateFile(stateFilePath(), state);
    if (r == -1) throw UpdaterApiStateFileCannotBeOpened();
    // Any failure other than a failed open counts as invalid content.
    if (r != 0) throw UpdaterApiStateFileInvalidContent();
    firmwareStatus_ = state.firmwareStatus;
    upgradeStartedAtTime_ = state.upgradeStartedAtTime;
    const auto& steps = firmwareStatus_.upgradeStatus.steps;
    // The current step is the first one not DONE; when all are DONE the last step is taken.
    if (firmwareStatus_.upgrading && !steps.empty()) {
        const v2::UpgradeStep* current = nullptr;
        for (const auto& step : steps) {
            if (step.state != v2::UpgradeStepState::UPGRADE_STEP_STATE_DONE) {
                current = &step;
                break;
            }
        }
        if (current == nullptr) {
            log_function(4, TAG,
                         "UpdaterApi::restoreUpgradeStatusFromFile() cannot find any step in PENDING, INPROGRESS nor "
                         "ERROR state. Selecting the last step.");
            current = &steps.back();
        }
        currentStep_ = CoreStepReport{current->id, current->state, current->errorIds};
    } else {
        log_function(4, TAG,
                     "UpdaterApi::restoreUpgradeStatusFromFile() state of the file does not seems to be from an "
                     "updater during upgrade. Restoreing anyway.");
    }
    // The file stays until the next save replaces it or the upgrade ends, so
    // a second restart still finds the upgrade.
}

}  // namespace updater
}  // namespace vornal
