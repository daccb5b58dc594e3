// The updater service's state file: the firmware status of a running upgrade
// in the Thrift JSON protocol, so that a restart shows the same upgrade.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TFDTransport.h>

#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>

#include "updater_api.h"

namespace vornal {
namespace updater {

namespace {

using apache::thrift::protocol::TJSONProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TFDTransport;
using apache::thrift::transport::TMemoryBuffer;

const char* const TAG = "UpgradeTask";
// A status with every package and step is a few kilobytes.
const off_t MAX_STATE_BYTES = 1024 * 1024;

}  // namespace

int writeInternalStateFile(const std::string& path, const v2::UpdaterApiInternalState& state) {
    const int fd = ::open(rootedPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    try {
        auto fdTransport = std::make_shared<TFDTransport>(fd, TFDTransport::CLOSE_ON_DESTROY);
        auto buffered = std::make_shared<TBufferedTransport>(fdTransport, 512, 512);
        TJSONProtocol protocol(buffered);
        buffered->open();
        state.write(&protocol);
        buffered->flush();
        ::syncfs(fd);
        buffered->close();
    } catch (const std::exception&) {
        return -2;
    }
    ::sync();
    return 0;
}

int readInternalStateFile(const std::string& path, v2::UpdaterApiInternalState& state) {
    const int fd = ::open(rootedPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    ::close(fd);
    // Decoded from memory, so that no count in the file reaches past it.
    std::string text;
    if (!readRegularFile(rootedPath(path), MAX_STATE_BYTES, text) || text.size() > static_cast<size_t>(MAX_STATE_BYTES))
        return -2;
    try {
        auto config = std::make_shared<apache::thrift::TConfiguration>(static_cast<int>(text.size()) + 1,
                                                                        static_cast<int>(text.size()) + 1);
        auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&text[0]),
                                                      static_cast<uint32_t>(text.size()), TMemoryBuffer::OBSERVE,
                                                      config);
        TJSONProtocol protocol(buffer);
        v2::UpdaterApiInternalState read;
        read.read(&protocol);
        state = read;
    } catch (const std::exception&) {
        return -2;
    }
    return 0;
}

std::string UpdaterApi::stateFilePath() const { return stateFolder_ + "/" + stateFileName_; }

bool UpdaterApi::stateFileExists() const {
    const int fd = ::open(rootedPath(stateFilePath()).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void UpdaterApi::removeStateFile() const {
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
        if (r == -1) throw UpdaterApiStateFileCannotBeOpened();
        if (r == -2) throw UpdaterApiStateFileUnkownException();
    } catch (const UpdaterApiStateFileException&) {
        log_function(3, TAG, "Problems writing state file: '%s'", stateFilePath().c_str());
    }
}

void UpdaterApi::restoreUpgradeStatusFromFile() {
    log_function(7, TAG, "UpdaterApi::restoreUpgradeStatusFromFile()");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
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
    if (r != 0) throw UpdaterApiStateFileInvalidContent();
    firmwareStatus_ = state.firmwareStatus;
    upgradeStartedAtTime_ = state.upgradeStartedAtTime;
    const auto& steps = firmwareStatus_.upgradeStatus.steps;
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
