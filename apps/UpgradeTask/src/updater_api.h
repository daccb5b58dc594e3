#pragma once
// The updater service: what the web back end sees of the headend's firmware
// and of a running upgrade (Thrift service UpdaterSrv on port 9195), built
// from the upgrade core's reports; the running upgrade is kept in a state
// file across restarts.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "UpdaterSrv.h"
#include "general_types.h"
#include "updater_api_reporter.h"
#include "updater_ota.h"

namespace apache {
namespace thrift {
namespace server {
class TServer;
}
}  // namespace thrift
}  // namespace apache

namespace vornal {
namespace updater {

namespace v2 = thrift::updater::v2;

// Failures of the state file.
class UpdaterApiStateFileException : public std::runtime_error {
public:
    UpdaterApiStateFileException() : std::runtime_error("") {}
};
class UpdaterApiStateFileDoNotExist : public UpdaterApiStateFileException {};
class UpdaterApiStateFileCannotBeOpened : public UpdaterApiStateFileException {};
class UpdaterApiStateFileInvalidContent : public UpdaterApiStateFileException {};
class UpdaterApiStateFileUnkownException : public UpdaterApiStateFileException {};

// The state file's content in the Thrift JSON protocol, replaced whole (a
// kill leaves the old content or the new): 0, -1 when the file cannot be
// opened (created), -2 when it cannot be written or decoded (an empty file
// included).  Paths are board paths.
int writeInternalStateFile(const std::string& path, const v2::UpdaterApiInternalState& state);
int readInternalStateFile(const std::string& path, v2::UpdaterApiInternalState& state);

class UpdaterApi : public UpdaterApiReporter, virtual public v2::UpdaterSrvIf {
public:
    // The folders are board paths; headendType picks the package names that
    // addFirmwareFile accepts.
    UpdaterApi(std::shared_ptr<UpdaterOta> ota, std::string stateFolder, std::string webFolder,
               std::string otaFolder, unsigned short headendType);
    // Stops the server.
    ~UpdaterApi() override;
    UpdaterApi(const UpdaterApi&) = delete;
    UpdaterApi& operator=(const UpdaterApi&) = delete;

    // Serves UpdaterSrv on 127.0.0.1:port until stopUpdaterSrv (run by the
    // server thread; returns after logging when the server fails).
    void serveUpdaterSrv(int port = thrift::general::DefaultPorts::HM_UPDATER_SRV_PORT);
    void stopUpdaterSrv();

    // UpdaterApiReporter
    void reportCoreStep(int state) override;
    void reportCurrentFirmwares(const std::map<ModuleSlot, std::string>& versions) override;
    void reportAvailableFirmwares(const std::vector<CoreFirmware>& firmwares) override;
    size_t whatVersionToUpgradeTo(const std::vector<CoreFirmware>& firmwares) override;
    void reportUpgradeBegin(const CoreFirmware& firmware) override;
    void reportUpgradeStepInProgress(UpgradeStepId step) override;
    void reportUpgradeStepError(const std::map<ModuleSlot, UpgradeStepErrorId>& errors) override;
    void reportUpgradeStep(const CoreStepReport& step) override;
    void reportUpgradeFinish(bool ok, bool rollbackSeen) override;

    // UpdaterSrvIf
    void getFirmwareStatus(v2::FirmwareStatus& status) override;
    void beginUpgradeTo(const std::string& version) override;
    void addFirmwareFile(const std::string& path) override;
    void downloadOTA() override;

    // The state file's board path.
    std::string stateFilePath() const;
    bool stateFileExists() const;
    void removeStateFile() const;
    void saveUpgradeStatusToFile();
    void restoreUpgradeStatusFromFile();

    // The last step the core reported, and the web's pending request.
    CoreStepReport currentStep() const;
    std::string requestedVersion() const;

private:
    void waitUntilCoreInitialized();
    void onCoreInitialized();
    void beginUpgradeStatus(const CoreFirmware& firmware);
    void resetUpgradeStatus();
    void onUpgradeStepChange(const CoreStepReport& before, const CoreStepReport& after);
    void onUpgradeStepMove(const CoreStepReport& prev, const CoreStepReport& next);
    void onRollback();
    void onUpgradeFinish(bool ok);
    int32_t secondsFromStart() const;
    // The user-log event of an upgrade's start or end, to the master.
    void sendUpgradeLog(int32_t id, const std::map<std::string, std::string>& parameters) const;

    std::shared_ptr<UpdaterOta> ota_;
    const std::string stateFolder_;
    const std::string webFolder_;
    const std::string otaFolder_;
    const unsigned short headendType_;
    std::string stateFileName_;

    mutable std::recursive_mutex mutex_;  // everything below unless said otherwise
    CoreStepReport currentStep_;
    std::string requestedVersion_;
    v2::FirmwareStatus firmwareStatus_;
    int32_t upgradeStartedAtTime_ = 0;

    // The core-initialised flag and the core's last state number.
    std::mutex coreMutex_;
    std::condition_variable coreChanged_;
    bool coreInitialized_ = false;
    int coreStep_ = 0;
    static constexpr int coreWaitSeconds_ = 5;

    // Upgrades begun so far: beginUpgradeTo waits for the count to move.
    std::mutex beginMutex_;
    std::condition_variable begun_;
    unsigned long beginCount_ = 0;
    static constexpr int beginWaitSeconds_ = 5;

    std::mutex serverMutex_;
    std::shared_ptr<apache::thrift::server::TServer> server_;
    bool serverStopped_ = false;
};

}  // namespace updater
}  // namespace vornal
