/*
 * Fans one upgrade command out to each selected module on its own detached thread and collects the
 * answers within the command's time-out. management_send_command first resets every module's
 * commandStatus. It then marks each chosen module PENDING with a shared future and starts a worker
 * that runs send_module_command and bumps a shared Completion counter. The calling thread wakes on
 * that counter, on the deadline or once a second, turns ready futures into statuses, and folds
 * them into one return code; modules still unanswered at the deadline become TIMEOUT.
 * report_module_errors reads those statuses afterwards, so it reflects the most recent send.
 */
#include "management.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <moduleipc/thrift_utils.h>
#include <platform/log.h>

#include "ModuleAgentTaskSrv.h"
#include "module_constants.h"

namespace vornal {
namespace updater {

namespace {

const char* const TAG = "UpgradeTask";
// 59990 ms, which command_timeout_ms returns for each command that has no configured time-out of
// its own.
const int32_t FIXED_TIMEOUT_MS = 5999 * 10;
// A hung call is given up this long after the command's own time-out.
const int32_t CALL_GRACE_MS = 10000;

// Workers tell the waiting thread that a result is there.
struct Completion {
    std::mutex mutex;
    std::condition_variable changed;
    // A counter rather than a flag: the waiter snapshots it before scanning the modules, so an
    // answer that lands during the scan makes it differ and the wait returns at once instead of
    // missing that wake-up.
    unsigned long done = 0;

    // Counting and notifying under the mutex means a waiter between its predicate check and its
    // sleep cannot miss the notification.
    void signal() {
        std::lock_guard<std::mutex> lock(mutex);
        done++;
        changed.notify_all();
    }
};

bool isController(const SlotModule& module) {
    return module.slot == static_cast<uint32_t>(thrift::module::g_module_constants.CONTROLLER_MODULE_SLOT);
}

}  // namespace

// Only the six step commands have configurable values; for example CMD_BACKUP reads
// TMO_MS_COMMAND_RUN_BACKUP, while CMD_FINISH, CMD_REBOOT and the two set-OK commands fall to the
// default.
int32_t command_timeout_ms(int command, const UpdaterConfig& config) {
    switch (command) {
    case CMD_STOP_SERVICES: return config.getParam(UpdaterConfig::TMO_MS_COMMAND_RUN_STOP_SERVICES);
    case CMD_BACKUP: return config.getParam(UpdaterConfig::TMO_MS_COMMAND_RUN_BACKUP);
    case CMD_PRE_UPGRADE: return config.getParam(UpdaterConfig::TMO_MS_COMMAND_RUN_PRE_INST);
    case CMD_UPGRADE: return config.getParam(UpdaterConfig::TMO_MS_COMMAND_RUN_INSTALLATION);
    case CMD_POST_UPGRADE: return config.getParam(UpdaterConfig::TMO_MS_COMMAND_RUN_POST_INST);
    case CMD_INTEGRITY_CHECK: return config.getParam(UpdaterConfig::TMO_MS_COMMAND_RUN_INTEGRITY_CHECK);
    default: return FIXED_TIMEOUT_MS;
    }
}

int send_module_command(int command, const std::string& host, int32_t recvTimeoutMs) {
    using Client = thrift::utils::SimpleClient<thrift::module::ModuleAgentTaskSrvClient>;
    // Numbers outside 0..9 send nothing and report success.
    if (command < 0 || command >= 10) return COMMAND_RETURN_OK;
    // remaining starts at 1. A first communication failure logs "remaining tries: 1", sleeps a
    // second and retries with remaining 0, and a second failure returns COMM_ERROR. An answer or
    // FsckNeeded ends the loop without sleeping.
    for (int remaining = 1;; remaining--) {
        try {
            // Built inside the loop, so each attempt uses a new client.
            Client client(host.c_str(), MODULE_AGENT_PORT, false, 1000, recvTimeoutMs, 0);
            bool ok = false;
            switch (command) {
            case CMD_STOP_SERVICES: ok = client.updateStopServices(); break;
            case CMD_BACKUP: ok = client.updateRunBackup(); break;
            case CMD_PRE_UPGRADE: ok = client.updateRunPreUpgrade(); break;
            case CMD_UPGRADE: ok = client.updateRunUpgrade(); break;
            case CMD_POST_UPGRADE: ok = client.updateRunPostUpgrade(); break;
            case CMD_FINISH: ok = client.updateFinish(); break;
            case CMD_REBOOT: ok = client.updateReboot(); break;
            case CMD_INTEGRITY_CHECK: ok = client.updateRunIntegrityCheck(); break;
            case CMD_SET_ACTIVE_OK: ok = client.updateSetActiveOK(); break;
            // Reached only by CMD_SET_BACKUP_OK, given the range check above.
            default: ok = client.updateSetBackupOK(); break;
            }
            return ok ? COMMAND_RETURN_OK : COMMAND_RETURN_FALSE;
        } catch (const thrift::module::FsckNeeded& e) {
            log_function(3, TAG, "Management task error on server %s. EXCEPTION: %s", host.c_str(), e.what());
            return COMMAND_RETURN_FSCK_NEEDED;
        } catch (const apache::thrift::TException& e) {
            log_function(3, TAG, "Can't access to Management task (%s) server. EXCEPTION: %s (remaining tries: %d)",
                         host.c_str(), e.what(), remaining);
            if (remaining == 0) return COMMAND_RETURN_COMM_ERROR;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

int management_send_command(Slots& slots, const UpdaterConfig& config, int command, int includeController,
                            int controllerOnly, const std::function<void()>& onWait) {
    const int32_t timeoutMs = command_timeout_ms(command, config);
    // The time-out counts in 10 ms units. For example, 12345 ms gives 1234 passes, a wait of 12340
    // ms and a receive time-out of 22340 ms, while anything under 10 ms, zero or negative gives 0
    // passes.
    const int32_t passes = timeoutMs / 10;
    // Reset for every module, chosen or not, before the time-out check, so after a -3 here
    // report_module_errors finds nothing to report.
    for (auto& entry : slots.modules()) entry.second.commandStatus = NOT_SENT;
    if (passes <= 0) {
        // No step can be done without waiting for the modules.
        log_function(3, TAG, "management_send_command: time-out of %d ms for command %d is not valid", timeoutMs,
                     command);
        return -3;
    }
    const int32_t waitMs = passes * 10;
    // Clamped so that adding the grace cannot overflow int32.
    const int32_t recvTimeoutMs = waitMs > INT32_MAX - CALL_GRACE_MS ? INT32_MAX : waitMs + CALL_GRACE_MS;
    // Shared with the workers, so it outlives this call when a worker is still hung.
    auto completion = std::make_shared<Completion>();

    for (auto& entry : slots.modules()) {
        SlotModule& module = entry.second;
        if (isController(module) && includeController == 0) {
            log_function(7, TAG, "management_send_command: Ctrlr module, not sending command");
            continue;
        }
        if (!isController(module) && controllerOnly != 0) {
            log_function(7, TAG, "management_send_command: Not Ctrlr module, not sending command");
            continue;
        }
        // Modules that are not upgradable still get STOP_SERVICES and REBOOT; every other command
        // skips them.
        if (!module.upgradable) {
            if (command != CMD_STOP_SERVICES && command != CMD_REBOOT) {
                log_function(7, TAG, "management_send_command: Module not upgradable (%s)", module.host.c_str());
                continue;
            }
            log_function(7, TAG, "management_send_command: Module not upgradeable (%s), BUT sending forced command.",
                         module.host.c_str());
        }
        module.commandStatus = PENDING;
        auto promise = std::make_shared<std::promise<int>>();
        // Replaces any future left from an earlier command; a worker still running for that one
        // keeps its own promise.
        module.pending = promise->get_future().share();
        // The worker owns what it uses: a hung call holds neither the list nor
        // the next command.
        std::thread([promise, completion, command, host = module.host, recvTimeoutMs]() {
            try {
                // Any exception from the call is stored in the promise and rethrown by get() on
                // the waiting thread.
                promise->set_value(send_module_command(command, host, recvTimeoutMs));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
            // Signalled only after the promise is set, so a woken waiter finds that future ready.
            completion->signal();
        }).detach();
    }

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(waitMs);
    int r = 0;
    for (;;) {
        unsigned long seen;
        {
            std::lock_guard<std::mutex> lock(completion->mutex);
            // Snapshot taken before the scan, so completions during the scan show up in the wait
            // predicate below.
            seen = completion->done;
        }
        // Decided once per pass before the scan: on the first pass past the deadline, every module
        // still pending becomes TIMEOUT and no further wait follows.
        const bool last = std::chrono::steady_clock::now() >= deadline;
        const int elapsed = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        bool anyPending = false;
        for (auto& entry : slots.modules()) {
            SlotModule& module = entry.second;
            if (module.commandStatus != PENDING) continue;
            // A zero wait only checks readiness, so the scan never blocks on a slow module.
            if (module.pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                if (last) {
                    module.commandStatus = TIMEOUT;
                    log_function(3, TAG, "management_send_command: Module %s, Thread not destroyed!!! in %dms.",
                                 module.host.c_str(), elapsed);
                } else {
                    anyPending = true;
                }
                continue;
            }
            const int result = module.pending.get();  // other exceptions leave here
            if (result == COMMAND_RETURN_OK) {
                module.commandStatus = OK;
            } else if (result == COMMAND_RETURN_FALSE || result == COMMAND_RETURN_FSCK_NEEDED) {
                module.commandStatus = result == COMMAND_RETURN_FALSE ? COMMAND_FAILED : FSCK_NEEDED;
                // r folds the outcome kinds: -2 for false or FsckNeeded and -1 for communication
                // errors, and a second kind makes -4. For example, COMM_ERROR then COMMAND_FAILED
                // gives -1, then -4.
                r = (r == 0 || r == -2) ? -2 : -4;
            } else {
                module.commandStatus = COMM_ERROR;
                r = (r == 0 || r == -1) ? -1 : -4;
            }
            log_function(7, TAG, "management_send_command: Module %s, status: %s(%d) in %dms.", module.host.c_str(),
                         result == COMMAND_RETURN_OK ? "OK" : "ERROR", module.commandStatus, elapsed);
        }
        if (last) {
            bool timedOut = false;
            for (const auto& entry : slots.modules()) timedOut = timedOut || entry.second.commandStatus == TIMEOUT;
            // Time-outs alone give -3; together with any other error they give -4.
            if (timedOut) return r != 0 ? -4 : -3;
            return r;
        }
        // Every chosen module answered before the deadline, or none was chosen, so there is
        // nothing to wait for.
        if (!anyPending) return r;
        if (onWait) onWait();
        // Woken by an answer, the deadline, or after a second for onWait.
        const auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        std::unique_lock<std::mutex> lock(completion->mutex);
        // The predicate returns at once if an answer arrived after the snapshot; otherwise the
        // wait sleeps until a signal or until the bound.
        completion->changed.wait_until(lock, until, [&] { return completion->done != seen; });
    }
}

// NOT_SENT modules are neither counted nor reported; every other status except OK becomes one
// error entry.
int report_module_errors(const Slots& slots, UpdaterApiReporter* reporter) {
    using thrift::updater::v2::UpgradeStepErrorId;
    std::map<ModuleSlot, UpgradeStepErrorId> errors;
    int ok = 0;
    for (const auto& entry : slots.modules()) {
        const SlotModule& module = entry.second;
        UpgradeStepErrorId id;
        const char* line;
        switch (module.commandStatus) {
        case NOT_SENT: continue;
        case OK: ok++; continue;
        case COMM_ERROR:
            id = UpgradeStepErrorId::UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMUNICATION;
            line = "COMUNICATION error on %s";
            break;
        case COMMAND_FAILED:
            id = UpgradeStepErrorId::UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMMAND;
            line = "Remote COMMAND execution error on %s";
            break;
        case TIMEOUT:
            id = UpgradeStepErrorId::UPGRADE_STEP_ERROR_UPGRADE_FAILED_TMO;
            line = "TMO error on %s";
            break;
        case VERSION_MISMATCH:
            id = UpgradeStepErrorId::UPGRADE_STEP_ERROR_UPGRADE_VERSION_MISMATCH;
            line = "Module updated version MISMATCH on %s";
            break;
        case FSCK_NEEDED:
            // Shares its log line with COMMAND_FAILED but carries its own error id.
            id = UpgradeStepErrorId::UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMMAND_FSCK;
            line = "Remote COMMAND execution error on %s";
            break;
        default:
            id = UpgradeStepErrorId::UPGRADE_STEP_ERROR_UNKNOWN_ERROR;
            line = "UNKNOWN error on %s";
            break;
        }
        // Keyed by slot, so the map holds one entry per failing module.
        errors[static_cast<ModuleSlot>(module.slot)] = id;
        log_function(3, TAG, line, module.host.c_str());
    }
    // The reporter is called once with all the errors, and not at all when every sent command
    // succeeded.
    if (reporter != nullptr && !errors.empty()) reporter->reportUpgradeStepError(errors);
    return ok;
}

}  // namespace updater
}  // namespace vornal
