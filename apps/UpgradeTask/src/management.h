#pragma once
// One upgrade command sent to the management task of every chosen module at
// once, with a time-out, and the per-module outcomes turned into step errors.
#include <functional>

#include "slots.h"
#include "updater_api_reporter.h"
#include "updater_config.h"

namespace vornal {
namespace updater {

enum e_management_commands : int {
    CMD_STOP_SERVICES = 0,
    CMD_BACKUP = 1,
    CMD_PRE_UPGRADE = 2,
    CMD_UPGRADE = 3,
    CMD_POST_UPGRADE = 4,
    CMD_FINISH = 5,
    CMD_REBOOT = 6,
    CMD_INTEGRITY_CHECK = 7,
    CMD_SET_ACTIVE_OK = 8,
    CMD_SET_BACKUP_OK = 9,
};

// Result of one command on one module.
enum e_moduleagenttask_command_return_value : int {
    COMMAND_RETURN_OK = 0,
    COMMAND_RETURN_COMM_ERROR = 1,
    COMMAND_RETURN_FALSE = 2,
    COMMAND_RETURN_FSCK_NEEDED = 3,
};

// The time-out of a command in ms: its configured value, or 59990 for the
// commands without one.
int32_t command_timeout_ms(int command, const UpdaterConfig& config);

// Sends command to the chosen modules in parallel and waits for them within
// the command's time-out: 0 all succeeded, -1 only communication errors, -2
// only commands that answered false or FsckNeeded, -3 time-out with no other
// error (also a configured time-out under 10 ms, before anything is sent),
// -4 several kinds of error.  Selections: all (1, 0), every module but the
// controller (0, 0), the controller only (1, 1).  A module still busy with an
// earlier command is sent the new one all the same.  onWait, when given, is
// called at least once a second while the answers are awaited.
int management_send_command(Slots& slots, const UpdaterConfig& config, int command, int includeController,
                            int controllerOnly, const std::function<void()>& onWait = nullptr);

// One command on one module, at most two attempts; recvTimeoutMs bounds the
// wait for the answer.
int send_module_command(int command, const std::string& host, int32_t recvTimeoutMs);

// Logs every module that did not succeed and reports them to the reporter
// (when given); the number of modules with status OK.
int report_module_errors(const Slots& slots, UpdaterApiReporter* reporter);

}  // namespace updater
}  // namespace vornal
