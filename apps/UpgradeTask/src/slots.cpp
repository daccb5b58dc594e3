/*
 * Builds the list of the headend's modules. A board script names a results file, each line of
 * which gives a slot number and a host, and each host's management service is then queried over
 * Thrift for its version and update state, with retries up to the contact timeout. update() clears
 * and rebuilds modules_ unless the last complete refresh can be kept, and complete_ records
 * whether every listed module answered. find never adds entries, unlike modules_[slot] in update.
 */
#include "slots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <moduleipc/thrift_utils.h>
#include <platform/boardtools.h>
#include <platform/log.h>
#include <platform/reloj.h>
#include <platform/files.h>
#include <platform/paths.h>

#include "ModuleAgentTaskSrv.h"
#include "module_constants.h"

namespace vornal {
namespace updater {

const char* const BASE_INFO_SCRIPT = "/usr/bin/nvx_BaseInfo.sh";

namespace {

const char* const TAG = "UpgradeTask";
// A results file of ten slots is well under a kilobyte.
const off_t MAX_RESULTS_BYTES = 64 * 1024;

const char* const BOOT_STATE_NAMES[] = {
    "MODULE_UPDATE_BOOT_NO_TAG",          "MODULE_UPDATE_BOOT_NORMAL",        "MODULE_UPDATE_BOOT_FROM_UPGRADE",
    "MODULE_UPDATE_BOOT_FROM_ROLLBACK",   "MODULE_UPDATE_BOOT_BACKUP_FAILED", "MODULE_UPDATE_BOOT_UNEXPECTED",
};
const char* const UPDATE_STATE_NAMES[] = {
    "MODULE_UPDATE_STATE_NOT_UPDATING",        "MODULE_UPDATE_STATE_STOPPING_SERVICES",
    "MODULE_UPDATE_STATE_SERVICES_STOPPED",    "MODULE_UPDATE_STATE_BACKUP_STARTED",
    "MODULE_UPDATE_STATE_BACKUP_FINISHED",     "MODULE_UPDATE_STATE_PRE_UPGRADE_STARTED",
    "MODULE_UPDATE_STATE_PRE_UPGRADE_FINISHED", "MODULE_UPDATE_STATE_UPGRADE_STARTED",
    "MODULE_UPDATE_STATE_UPGRADE_FINISHED",    "MODULE_UPDATE_STATE_POST_UPGRADE_STARTED",
    "MODULE_UPDATE_STATE_POST_UPGRADE_FINISHED", "MODULE_UPDATE_STATE_TAG_FINISH",
    "MODULE_UPDATE_STATE_REBOOTING",
};

// The results file's text when it is a regular file of sane size.
bool readResults(const std::string& path, std::string& text) {
    return readRegularFile(rootedPath(path), MAX_RESULTS_BYTES, text);
}

// The slot field: decimal digits only, within the range of an int.
bool parseSlot(const std::string& field, uint32_t& slot) {
    // At most nine digits, so the value stays below one billion and fits an int. Leading zeros are
    // allowed ("007" gives 7); a sign or a space fails.
    if (field.empty() || field.size() > 9) return false;
    uint32_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    slot = v;
    return true;
}

}  // namespace

// Out-of-range values, negative ones included, give an empty name instead of reading past the
// table.
const char* boot_state_name(int state) {
    if (state < 0 || state >= static_cast<int>(sizeof BOOT_STATE_NAMES / sizeof *BOOT_STATE_NAMES)) return "";
    return BOOT_STATE_NAMES[state];
}

const char* update_state_name(int state) {
    if (state < 0 || state >= static_cast<int>(sizeof UPDATE_STATE_NAMES / sizeof *UPDATE_STATE_NAMES)) return "";
    return UPDATE_STATE_NAMES[state];
}

// Looks up with find, never operator[], so an absent slot yields null without being inserted.
SlotModule* Slots::find(uint32_t slot) {
    const auto it = modules_.find(slot);
    return it == modules_.end() ? nullptr : &it->second;
}

const SlotModule* Slots::find(uint32_t slot) const {
    const auto it = modules_.find(slot);
    return it == modules_.end() ? nullptr : &it->second;
}

int Slots::query_module_status(SlotModule& module) {
    using Client = thrift::utils::SimpleClient<thrift::module::ModuleAgentTaskSrvClient>;
    try {
        thrift::module::ModuleUpdateStatus status;
        {
            // The client lives in its own block, so it is destroyed before the status is stored.
            Client client(module.host.c_str(), MODULE_AGENT_PORT, false, 1000, 10000, 0);
            client.updateGetStatus(status);
        }
        // status is replaced only after a full reply; on an exception the module keeps its
        // previous status.
        module.status = status;
    } catch (const apache::thrift::TException& e) {
        log_function(4, TAG, "Can't access to Management task (%s) server. EXCEPTION: %s", module.host.c_str(),
                     e.what());
        module.commandStatus = COMM_ERROR;
        module.upgradable = false;
        return -1;
    }
    module.commandStatus = OK;
    // A module that answered but reported no software version is kept, with upgradable false.
    module.upgradable = !module.status.moduleId.swVersion.empty();
    if (!module.upgradable)
        log_function(4, TAG, "Module %s without version, will not be upgraded", module.host.c_str());
    return 0;
}

int Slots::update() {
    const uint32_t controllerSlot = static_cast<uint32_t>(thrift::module::g_module_constants.CONTROLLER_MODULE_SLOT);
    const SlotModule* controller = find(controllerSlot);
    // The list is kept only when the last refresh was complete, the results file still exists and
    // the controller is present with a version longer than four characters; otherwise it is
    // rebuilt from the script.
    if (complete_ && !resultsPath_.empty() && ::access(rootedPath(resultsPath_).c_str(), F_OK) == 0 &&
        controller != nullptr && controller->status.moduleId.swVersion.size() > 4) {
        log_function(7, TAG, "Slots: Module list not updated (no change).");
        return 0;
    }
    log_function(6, TAG, "Slots: Module list updating...");
    // Cleared before the script runs, so a failed script leaves an empty list with complete_
    // false.
    modules_.clear();
    complete_ = false;

    std::string out;
    if (runBoardTool(BASE_INFO_SCRIPT, {}, &out) != 0) {
        log_function(3, TAG, "Slots: Error with BaseInfo script: %s", BASE_INFO_SCRIPT);
        return -2;
    }
    // The script's first output line, cut to 255 characters and stripped of trailing CR, is the
    // path of the results file.
    std::string first = out.substr(0, out.find('\n'));
    if (first.size() > 255) first.resize(255);
    while (!first.empty() && (first.back() == '\n' || first.back() == '\r')) first.pop_back();
    resultsPath_ = first;

    std::string text;
    if (resultsPath_.empty() || !readResults(resultsPath_, text)) {
        log_function(3, TAG, "Slots: Error parsing BaseInfo script results: %s", resultsPath_.c_str());
        return -2;
    }
    int result = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Blank lines are skipped; every other line is "slot host ...", and extra fields are
        // ignored.
        if (line.empty()) continue;
        const Instante readAt = ahora();
        const size_t space = line.find(' ');
        uint32_t slot = 0;
        // A bad slot field stops parsing: the modules already added stay in the list and the
        // result is -2.
        if (!parseSlot(line.substr(0, space), slot)) {
            log_function(3, TAG, "Slots: Error parsing (stoi) BaseInfo script results: %s", resultsPath_.c_str());
            result = -2;
            break;
        }
        std::string host = line;
        // With no space, the whole line is both the slot text and the host.
        if (space != std::string::npos) {
            const size_t second = line.find(' ', space + 1);
            host = line.substr(space + 1, second == std::string::npos ? std::string::npos : second - space - 1);
        }
        // operator[] creates the entry; resetting it lets a repeated slot line replace the earlier
        // module.
        SlotModule& module = modules_[slot];
        module = SlotModule{};
        module.slot = slot;
        module.host = host;
        // A negative timeout counts as 0, which still allows a single query.
        const auto limit = std::chrono::seconds(contactTimeoutS_ > 0 ? contactTimeoutS_ : 0);
        bool answered = false;
        // The deadline runs from when the line was read, so query time counts against it; the
        // check after the sleep keeps a new query from starting past the limit. With 60 s, queries
        // repeat about every 100 ms plus their own duration.
        for (;;) {
            if (query_module_status(module) == 0) {
                answered = true;
                break;
            }
            if (ahora() - readAt > limit) break;
            dormir(std::chrono::milliseconds(100));
            if (ahora() - readAt > limit) break;
        }
        // A module that never answers stays in the list with COMM_ERROR and upgradable false;
        // parsing goes on with the next line, but the refresh ends as -1.
        if (!answered) {
            log_function(4, TAG, "Slots: Module not accesible: '%s'", host.c_str());
            result = -1;
            continue;
        }
        const auto& info = module.status.updateInfo;
        log_function(6, TAG, "Slots: Adding to list: %s, version %s, upgradable: %s", host.c_str(),
                     module.status.moduleId.swVersion.c_str(), module.upgradable ? "true" : "false");
        log_function(6, TAG, "Slots:     Boot status: %s(%d), old update status: %s(%d)",
                     boot_state_name(info.initUpdateBootState), static_cast<int>(info.initUpdateBootState),
                     update_state_name(info.initUpdateState), static_cast<int>(info.initUpdateState));
    }
    // A -2 from a bad line also leaves complete_ false, so the next update() rebuilds the list.
    complete_ = result == 0;
    return result;
}

void Slots::forceResetByBaseBoard(int controller) const {
    if (controller != 0)
        log_function(7, TAG, "Norvex: You can not force Controller reset using base board.");
    else
        log_function(7, TAG, "Norvex: You can not force Modules reset using base board.");
}

}  // namespace updater
}  // namespace vornal
