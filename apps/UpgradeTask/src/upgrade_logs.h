#pragma once
// The updater's files for service staff: the command log, the record of the
// current upgrade and the compressed history of every upgrade.
#include <string>
#include <vector>

#include "packages.h"
#include "slots.h"

namespace vornal {
namespace updater {

extern const char* const COMMAND_LOG;          // "/mnt/storage/UpgradeTask/log"
extern const char* const COMMAND_LOG_OLD;      // "/mnt/storage/UpgradeTask/log.old"
extern const char* const UPGRADE_LOG;          // "/mnt/storage/UpgradeTask/upgrade_log.txt"
extern const char* const UPGRADE_HISTORY_LOG;  // "/mnt/storage/UpgradeTask/upgrade_history_log.txt.gz"

enum HistoryRecord : int {
    HISTORY_START = 0,
    HISTORY_END = 1,
    HISTORY_AFTER_REBOOT = 2,
};

// What date(1) prints in the C locale for the current system time.
std::string date_text();

// Runs one program (argv[0] a board path, or a bare name from PATH; no
// shell) with a header and its standard output in the command log.  Throws
// std::runtime_error "Error running command: <command> (<status>)" when it
// does not exit with 0.
void runLogCmd(const std::vector<std::string>& argv);

// The lines of a history record.  A start record describes slots 0 to 9 of
// the module list and the selected package; a slot not in the list is
// written with empty values.  "Started at: " and "Ended ... at: " lines end
// with the date.
std::vector<std::string> history_lines(int kind, const std::string& text, const Slots& slots,
                                       const FirmwarePackage& selected, const std::string& date);

// Adds one record to the history and to upgrade_log.txt (a start record
// begins upgrade_log.txt anew).  Failures are only logged.
void upgrade_history_log(int kind, const std::string& text, const Slots& slots, const FirmwarePackage& selected);

}  // namespace updater
}  // namespace vornal
