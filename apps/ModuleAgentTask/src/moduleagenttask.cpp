// The management task process.
#include "moduleagenttask.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <platform/log.h>
#include <platform/options.h>
#include <platform/paths.h>

#include "handler.h"
#include "update_process.h"

namespace vornal {
namespace module_agent_task {

const char* const VERSION = "2.4.8";
const char* const RUNNING_TIME_FILE = "/mnt/storage/ModuleAgentTask/time-running";
const char* const FORCE_REBOOT_MARKER = "/tmp/vornal/forceWdReboot";

namespace {

const char* const TAG = "UpdateProcess";

// The help text prints this after "usage: " and the program name.
const std::string USAGE = std::string(
                              " [ -clvhp ] \n"
                              "Module info and update manager\n"
                              "Options:\n") +
                          USAGE_CONSOLE_LEVEL + USAGE_VERSION_HELP +
                          "   [ -p ] [ --port ] (type=INTEGER)\n"
                          "          ModuleAgentTask listen port\n";

// Shared by the tracker thread and getId, and guarded by lock. start is set on the first call;
// base holds the nanoseconds loaded once from RUNNING_TIME_FILE.
struct RunningTime {
    std::mutex lock;
    bool started = false;
    std::chrono::steady_clock::time_point start;
    int64_t base = 0;
    bool loaded = false;
};
RunningTime g_running;

// Ends the whole process at once with status, the other threads still
// running: what was written is flushed, nothing is torn down under them.
[[noreturn]] void endProcess(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

// Sleeps the whole time, also when a signal interrupts it.
void sleepFully(unsigned seconds) {
    timespec left{static_cast<time_t>(seconds), 0};
    // nanosleep writes the time left into left, so a retry after a signal sleeps only the rest.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Writes the total in whole seconds now and then every 900 seconds, so 7,200,500,000,000 ns is
// written as "7200". getRunningTime loads the old total before this first write, so earlier runs
// carry over. sync pushes the file to storage.
void runningTimeTracker() {
    for (;;) {
        const int64_t t = getRunningTime();
        std::ofstream out(rootedPath(RUNNING_TIME_FILE), std::ios::trunc);
        if (out) {
            out << t / 1000000000LL << "\n";
            out.flush();
            out.close();
            ::sync();
        }
        sleepFully(900);
    }
}

// Polls every 2 seconds. The marker only has to exist, and it ends the process with status 1.
void forcedRebootWatcher() {
    for (;;) {
        struct stat st {};
        if (::stat(rootedPath(FORCE_REBOOT_MARKER).c_str(), &st) == 0) {
            log_function(3, TAG, "Forcing WD Reboot by exiting.");
            endProcess(1);
        }
        sleepFully(2);
    }
}

}  // namespace

// Returns 0 after help or version, 1 on a bad option, level or port, and -1 to go on. Resetting
// optind lets parsing run again, and opterr = 0 silences getopt's own messages.
int parseOptions(int argc, char** argv, Options& options) {
    options.programName = argc > 0 && argv[0] ? argv[0] : "ModuleAgentTask";
    static const option longOptions[] = {{"console", no_argument, nullptr, 'c'},
                                         {"level", required_argument, nullptr, 'l'},
                                         {"version", no_argument, nullptr, 'v'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"port", optional_argument, nullptr, 'p'},
                                         {nullptr, 0, nullptr, 0}};
    optind = 1;
    opterr = 0;
    int c;
    long level = options.level;
    while ((c = getopt_long(argc, argv, "cl:vhp:", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'c':
            options.console = true;
            break;
        case 'l':
            // The level text is not checked for garbage, so "-l abc" gives 0, which the range
            // check below rejects for being outside 3 to 7.
            level = std::strtol(optarg, nullptr, 10);
            break;
        case 'v':
            options.version = true;
            break;
        case 'h':
            options.help = true;
            std::cout << "usage: " << options.programName << USAGE << std::flush;
            return 0;
        case 'p':
            // --port without "=value" gives a null optarg and keeps the default. "12x" fails
            // because end stops at 'x', and 70000 fails the range check.
            if (optarg != nullptr) {
                char* end = nullptr;
                errno = 0;
                const unsigned long port = std::strtoul(optarg, &end, 10);
                if (errno != 0 || end == optarg || *end != '\0' || port > 65535) {
                    std::cerr << "parameter range error: port must be <= 65535" << std::endl;
                    return 1;
                }
                options.port = static_cast<uint32_t>(port);
                options.portGiven = true;
            }
            break;
        default:
            std::cerr << tryHelpText(options.programName) << std::flush;
            return 1;
        }
    }
    options.firstArgument = optind;
    if (const std::string error = rangeError("level", level, 3, 7); !error.empty()) {
        std::cerr << error << std::endl;
        return 1;
    }
    options.level = static_cast<int32_t>(level);
    if (options.version) {
        std::cout << "\nVersion: " << VERSION << "\n" << std::flush;
        return 0;
    }
    return -1;
}

// The first call starts the clock and loads base. An unreadable, unparsable or zero file leaves
// base at 0. With 3600 in the file and 90 s elapsed, the result is 3,690,000,000,000 ns, which
// getRunningHours divides by 3,600,000,000,000 ns (one hour) to give 1.
int64_t getRunningTime() {
    std::lock_guard<std::mutex> g(g_running.lock);
    const auto now = std::chrono::steady_clock::now();
    if (!g_running.started) {
        g_running.start = now;
        g_running.started = true;
    }
    if (!g_running.loaded) {
        std::ifstream in(rootedPath(RUNNING_TIME_FILE));
        long long seconds = 0;
        if (in && (in >> seconds) && seconds != 0) g_running.base = static_cast<int64_t>(seconds) * 1000000000LL;
        g_running.loaded = true;
    }
    return g_running.base +
           std::chrono::duration_cast<std::chrono::nanoseconds>(now - g_running.start).count();
}

int64_t getRunningHours() { return getRunningTime() / 3600000000000LL; }

// The next getRunningTime call restarts the clock and reads the file again.
void resetRunningTime() {
    std::lock_guard<std::mutex> g(g_running.lock);
    g_running.started = false;
    g_running.base = 0;
    g_running.loaded = false;
}

// The server thread captures process by reference. The function never returns; it ends through
// endProcess, so process outlives every thread and the unjoined tracker and watcher end with the
// process.
int runModuleAgentTask(uint32_t port) {
    UpdateProcess process;
    log_function(6, TAG, "Starting ModuleAgentTask NVX variant");
    std::thread server([&] { serveModuleAgentTaskSrv(port, process); });
    std::thread tracker(runningTimeTracker);
    std::thread watcher(forcedRebootWatcher);
    server.join();
    // Only a server that could not listen comes back.
    log_function(3, TAG, "ModuleAgentTaskSrv could not listen on port %u", port);
    endProcess(1);
}

int run(int argc, char** argv) {
    // Exactly one argument after BACKGROUND_OPTION runs the background sequence before any option
    // parsing.
    if (argc == 3 && std::strcmp(argv[1], BACKGROUND_OPTION) == 0) return runBackgroundSequence(argv[2]);
    Options options;
    const int rc = parseOptions(argc, argv, options);
    if (rc >= 0) return rc;
    // The console option only chooses the second argument passed to log_setup.
    log_setup(options.level, options.console ? 3 : 1);
    return runModuleAgentTask(options.portGiven ? options.port : DEFAULT_PORT);
}

}  // namespace module_agent_task
}  // namespace vornal
