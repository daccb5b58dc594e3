#pragma once
// The updater task process: command line, start-up and orderly end.
#include <string>

namespace vornal {
namespace updater {

extern const char* const UPGRADETASK_VERSION;  // "2.10.1"

struct TaskOptions {
    std::string programName;
    bool console = false;
    int level = 5;
};

// Parses the command line: -1 when the task is to run, otherwise the exit
// status (the texts already printed).
int parseTaskOptions(int argc, char** argv, TaskOptions& options);

// The whole process; its exit status.
int runUpgradeTask(int argc, char** argv);

}  // namespace updater
}  // namespace vornal
