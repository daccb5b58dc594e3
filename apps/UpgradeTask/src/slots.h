#pragma once
// The headend's modules as the updater knows them: slot and host from the
// base board's script, software and upgrade state from each module's
// management task.
#include <cstdint>
#include <future>
#include <map>
#include <string>

#include "module_types.h"

namespace vornal {
namespace updater {

extern const char* const BASE_INFO_SCRIPT;  // "/usr/bin/nvx_BaseInfo.sh"
// Port of the management service on every module host.
constexpr int MODULE_AGENT_PORT = 9390;

// Outcome of the last management command or status query of a module.
enum ModuleCommandStatus : int32_t {
    NOT_SENT = 0,
    PENDING = 1,
    OK = 2,
    COMM_ERROR = 3,
    COMMAND_FAILED = 4,
    TIMEOUT = 5,
    VERSION_MISMATCH = 6,
    FSCK_NEEDED = 7,
};

struct SlotModule {
    uint32_t slot = 0;
    std::string host;
    thrift::module::ModuleUpdateStatus status;
    bool upgradable = false;
    int32_t commandStatus = NOT_SENT;
    // Result of the running management command (an e_moduleagenttask_command_return_value).
    std::shared_future<int> pending;
};

// Names of the boot and update states for logs; "" for unknown values.
const char* boot_state_name(int state);
const char* update_state_name(int state);

class Slots {
public:
    // Refreshes the list: 0 complete, -1 some module did not answer, -2 the
    // board script or its results failed.  After a complete refresh whose
    // controller reported a version, the list is kept as it is while the
    // script's results file exists.
    int update();

    // Asks the module for its status: 0 answered, -1 not reachable.
    int query_module_status(SlotModule& module);

    // This base board cannot reset slots: only logged.
    void forceResetByBaseBoard(int controller) const;

    // How long update() keeps asking an unanswering module (whole seconds).
    void setContactTimeout(int seconds) { contactTimeoutS_ = seconds; }
    int contactTimeout() const { return contactTimeoutS_; }

    std::map<uint32_t, SlotModule>& modules() { return modules_; }
    const std::map<uint32_t, SlotModule>& modules() const { return modules_; }
    // The module in slot, or null: a lookup never adds a module.
    SlotModule* find(uint32_t slot);
    const SlotModule* find(uint32_t slot) const;

    const std::string& resultsPath() const { return resultsPath_; }

private:
    std::map<uint32_t, SlotModule> modules_;
    std::string resultsPath_;
    bool complete_ = false;  // the last refresh reached every module
    int contactTimeoutS_ = 60;
};

}  // namespace updater
}  // namespace vornal
