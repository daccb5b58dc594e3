#pragma once
// The management task process: command line, running-time counter,
// forced-reboot watcher and its threads.
#include <cstdint>
#include <string>

namespace vornal {
namespace module_agent_task {

extern const char* const VERSION;               // "2.4.8"
extern const char* const RUNNING_TIME_FILE;     // "/mnt/storage/ModuleAgentTask/time-running"
extern const char* const FORCE_REBOOT_MARKER;   // "/tmp/vornal/forceWdReboot"
constexpr uint32_t DEFAULT_PORT = 9390;

struct Options {
    bool console = false;
    int32_t level = 5;
    bool version = false;
    bool help = false;
    uint32_t port = DEFAULT_PORT;
    bool portGiven = false;
    std::string programName;
    int firstArgument = 0;
};

// Parses argv into options.  -1 to go on; otherwise the exit status (the
// usage, version and error texts printed).
int parseOptions(int argc, char** argv, Options& options);

// The module's accumulated running time in nanoseconds, and in whole hours.
int64_t getRunningTime();
int64_t getRunningHours();
// Forgets what the counter loaded (tests).
void resetRunningTime();

// Builds the upgrade process and runs the service, the running-time tracker
// and the forced-reboot watcher.  Returns 1 when the service cannot listen.
int runModuleAgentTask(uint32_t port);

// The whole program.
int run(int argc, char** argv);

}  // namespace module_agent_task
}  // namespace vornal
