#pragma once
// What the upgrade orchestrator reports to the updater service, and the
// records it hands over.  The service implements UpdaterApiReporter; the core
// only calls it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "module_types.h"
#include "updater_v2_types.h"

namespace vornal {
namespace updater {

using ModuleSlot = thrift::module::ModuleSlot;
using UpgradeStepErrorId = thrift::updater::v2::UpgradeStepErrorId;
using UpgradeStepId = thrift::updater::v2::UpgradeStepId;

// One upgrade package as the web sees it.
struct CoreFirmware {
    int32_t source = 0;    // FirmwareSource
    std::string version;
    std::string filename;  // the package's full path
    int32_t priority = 0;  // FirmwarePriority
};

// One step of an upgrade as the core reports it.
struct CoreStepReport {
    int32_t id = 0;     // UpgradeStepId
    int32_t state = 0;  // UpgradeStepState
    std::map<ModuleSlot, UpgradeStepErrorId> errorIds;
};

class UpdaterApiReporter {
public:
    // The core's state number at each state change (0: initialising).
    virtual void reportCoreStep(int state) = 0;
    virtual void reportCurrentFirmwares(const std::map<ModuleSlot, std::string>& versions) = 0;
    virtual void reportAvailableFirmwares(const std::vector<CoreFirmware>& firmwares) = 0;
    // Reports the list and answers the web's request: the position of the
    // chosen entry in firmwares, or firmwares.size() when none was chosen.
    virtual size_t whatVersionToUpgradeTo(const std::vector<CoreFirmware>& firmwares) = 0;
    virtual void reportUpgradeBegin(const CoreFirmware& firmware) = 0;
    virtual void reportUpgradeStepInProgress(UpgradeStepId step) = 0;
    virtual void reportUpgradeStepError(const std::map<ModuleSlot, UpgradeStepErrorId>& errors) = 0;
    virtual void reportUpgradeStep(const CoreStepReport& step) = 0;
    virtual void reportUpgradeFinish(bool ok, bool rollbackSeen) = 0;
    virtual ~UpdaterApiReporter() = default;
};

}  // namespace updater
}  // namespace vornal
