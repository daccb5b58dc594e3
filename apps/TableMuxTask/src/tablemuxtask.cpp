// The PSI multiplexer task process: options, instance, dump directory,
// control server, started notice and the watchdog loop.
#include "tablemuxtask.h"

#include <getopt.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>

#include <moduleipc/thrift_utils.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/options.h>
#include <platform/paths.h>
#include <platform/service.h>
#include <platform/watchdog.h>

#include "psimux_handler.h"
#include "psimux_notify.h"

namespace vornal {
namespace tablemuxtask {

// The dump directory of an instance is this root plus the kind's subdirectory and instance number.
// For example, RF output 1 gives "/tmp/vornal/outTables/rf1".
const std::string OUT_TABLES_DIR = "/tmp/vornal/outTables";

namespace {

// This text is printed after "usage: " and the program name when -h is given. The kind ranges it
// lists are the ones parseOptions enforces through kindOption.
const std::string USAGE =
    " [ -clObvh ] \n"
    "Norvex PSI/SI Muxing Application. \n"
    "Options:\n"
    "   [ --rf ] (type=INTEGER, range=1...32,)\n"
    "          RF output instance.\n"
    "   [ --mpts ] (type=INTEGER, range=1...32,)\n"
    "          IP MPTS output instance.\n"
    "   [ --spts ] (type=INTEGER, range=1...128,)\n"
    "          IP SPTS output instance.\n"
    "   [ --cam ] (type=INTEGER, range=1...4,)\n"
    "          CAM output instance.\n" +
    std::string(USAGE_CONSOLE_LEVEL) +
    "   [ -O ] [ --outip ] (type=STRING)\n"
    "          IP address/port for output. \n"
    "           Overrrides default FPGA PSI/SI IP/port.\n"
    "           Example: 226.0.0.10/1234\n"
    "   [ -b ] [ --bitrate ] (type=INTEGER, range=100...100000, default=1000)\n"
    "          Output Bitrate in Kbps. Set to test alternative bitrates\n" +
    USAGE_VERSION_HELP;

// Prints the range error and gives the exit code, or -1 when value is in range.
int checkRange(const char* what, long value, long low, long high) {
    // An empty message from rangeError means the value is in range. Anything else is reported once
    // on stderr and ends parsing with exit code 1.
    const std::string error = rangeError(what, value, low, high);
    if (error.empty()) return -1;
    std::cerr << error << std::endl;
    return 1;
}

// A kind option: its value must be attached (--rf=N); without one it is that
// option's range error.
int kindOption(const char* what, long high, bool& requested, int32_t& id) {
    // With optional_argument, getopt_long sets optarg only for the attached form "--rf=7". "--rf
    // 7" leaves it null, and non-digits parse to 0, so both fail the 1..high check and exit with
    // 1.
    const long value = optarg ? std::strtol(optarg, nullptr, 10) : 0;
    const int rc = checkRange(what, value, 1, high);
    if (rc >= 0) return rc;
    requested = true;
    id = static_cast<int32_t>(value);
    return -1;
}

}  // namespace

int parseOptions(int argc, char** argv, TableMuxTaskOptions& options) {
    // The fallback keeps the usage and try-help messages readable when argv[0] is absent.
    options.programName = argc > 0 && argv[0] ? argv[0] : "TableMuxTask";
    // Long-only options get codes from 1000 upward, so they can never collide with a short option
    // character in the switch.
    enum { OPT_RF = 1000, OPT_MPTS, OPT_SPTS, OPT_CAM };
    static const option longOptions[] = {
        {"rf", optional_argument, nullptr, OPT_RF},     {"mpts", optional_argument, nullptr, OPT_MPTS},
        {"spts", optional_argument, nullptr, OPT_SPTS}, {"cam", optional_argument, nullptr, OPT_CAM},
        {"console", no_argument, nullptr, 'c'},          {"level", required_argument, nullptr, 'l'},
        {"outip", required_argument, nullptr, 'O'},      {"bitrate", required_argument, nullptr, 'b'},
        {"version", no_argument, nullptr, 'v'},          {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    // Restarting at argv[1] lets parseOptions run more than once in one process. With opterr off,
    // an unknown option or a missing argument comes back as '?' and reaches the default case.
    optind = 1;
    opterr = 0;  // the one line below says what went wrong
    int c;
    while ((c = getopt_long(argc, argv, "cl:O:b:vh", longOptions, nullptr)) != -1) {
        int rc = -1;
        switch (c) {
        case OPT_RF:
            rc = kindOption("rf", 32, options.rfRequested, options.rfId);
            break;
        case OPT_MPTS:
            rc = kindOption("mpts", 32, options.mptsRequested, options.mptsId);
            break;
        case OPT_SPTS:
            rc = kindOption("spts", 128, options.sptsRequested, options.sptsId);
            break;
        case OPT_CAM:
            rc = kindOption("cam", 4, options.camRequested, options.camId);
            break;
        case 'c':
            options.console = true;
            break;
        case 'l': {
            const long value = std::strtol(optarg, nullptr, 10);
            // The value is stored before rc is acted on. An out-of-range level such as 9 still
            // ends parsing with exit 1 at the rc test below.
            rc = checkRange("level", value, 3, 7);
            options.level = static_cast<int32_t>(value);
            break;
        }
        case 'O':
            options.outip = optarg;
            break;
        case 'b': {
            const long value = std::strtol(optarg, nullptr, 10);
            rc = checkRange("bitrate", value, 100, 100000);
            options.bitrate = static_cast<int32_t>(value);
            break;
        }
        case 'v':
            options.version = true;
            break;
        case 'h':
            options.help = true;
            std::cout << "usage: " << options.programName << USAGE << std::flush;
            // Help exits at once with 0, so options after -h are neither parsed nor checked.
            return 0;
        default:
            std::cerr << tryHelpText(options.programName) << std::flush;
            return 1;
        }
        // Parsing stops at the first option that fails its range, keeping that option's exit code.
        if (rc >= 0) return rc;
    }
    // Version is handled only after every option has been checked, so "-v -b 5" exits with 1
    // instead of printing the version.
    if (options.version) {
        std::cout << "\nVersion: " << VERSION << "\n" << std::flush;
        return 0;
    }
    return -1;
}

// Kinds are tried in the order RF, MPTS, SPTS, CAM, and only the first requested one is used. Each
// port is the base plus the id; for example, MPTS 3 gets control 9766 and notify 9798. Up to each
// kind's maxId, the control and notify ranges follow one another without overlap: RF 9700..9763,
// MPTS 9764..9827, SPTS 9828..10083, CAM 10100..10115.
bool selectInstance(const TableMuxTaskOptions& o, OutputInstance& instance) {
    struct Kind {
        bool requested;
        int32_t id;
        const char* prefix;
        const char* subdir;
        int32_t maxId, controlBase, notifyBase;
        bool ip;
        const char* invalid;
    };
    const Kind kinds[] = {
        {o.rfRequested, o.rfId, "RF", "/rf", 32, 9699, 9731, false, "[TableMuxTask] Invalid RF output ID %u"},
        {o.mptsRequested, o.mptsId, "MP", "/mpts", 32, 9763, 9795, true, "[TableMuxTask] Invalid MPTS output ID %u"},
        {o.sptsRequested, o.sptsId, "SP", "/spts", 128, 9827, 9955, true, "[TableMuxTask] Invalid SPTS output ID %u"},
        {o.camRequested, o.camId, "CAM", "/cam", 8, 10099, 10107, false, "[TableMuxTask] Invalid CAM chain ID %u"},
    };
    for (const Kind& k : kinds) {
        if (!k.requested) continue;
        // Unrequested kinds keep their id of -1, so only a requested kind reaches this check.
        if (k.id < 1 || k.id > k.maxId) {
            log_function(3, 0, k.invalid, static_cast<unsigned>(k.id));
            return false;
        }
        instance.prefix = k.prefix;
        instance.subdir = k.subdir;
        instance.id = k.id;
        instance.controlPort = k.controlBase + k.id;
        instance.notifyPort = k.notifyBase + k.id;
        instance.ip = k.ip;
        return true;
    }
    // This is reached only when no kind was requested.
    log_function(3, 0, "[TableMuxTask] At least one output type must be selected");
    return false;
}

// The handler, processor and server are built inside the try, so a TException from any of them is
// logged and gives -1. The serve thread is detached and holds its own shared_ptr copies of the
// server and observer, so both outlive this call. The thread name, for example "PSIMuxSP128",
// stays within Linux's 16-byte limit including the terminator.
int startControlServer(const std::string& prefix, int32_t id, int32_t controlPort, int32_t notifyPort,
                       const std::string& dumpDirectory, int waitMs) {
    using namespace apache::thrift;
    namespace utils = vornal::thrift::utils;
    std::shared_ptr<utils::LoopbackServer> server;
    auto observer = std::make_shared<utils::TStartObserver>();
    try {
        auto handler = std::make_shared<vornal::thrift::PSIMuxControlSrvHandler>(prefix, id, notifyPort, dumpDirectory);
        auto processor = std::make_shared<vornal::thrift::module::PSIMuxControlSrvProcessor>(handler);
        // Its callers are on the module: loopback only.
        server = std::make_shared<utils::LoopbackServer>(processor, controlPort);
        server->setServerEventHandler(observer);
        const std::string threadName = "PSIMux" + prefix + std::to_string(id);
        std::thread([server, observer, threadName] {
            pthread_setname_np(pthread_self(), threadName.c_str());
            try {
                server->serve();
            } catch (const std::exception& e) {
                log_function(3, 0, "Can't launch PSIMux server. EXCEPTION: %s", e.what());
            }
            // The observer is told that serving ended whether serve() returned or threw.
            observer->serveEnded();
        }).detach();
    } catch (const TException& e) {
        log_function(3, 0, "Can't launch PSIMux server. EXCEPTION: %s", e.what());
        return -1;
    }
    // The result is 0 only when the observer reports a start within waitMs.
    return observer->waitForStart(waitMs) ? 0 : -1;
}

int run(int argc, char** argv) {
    TableMuxTaskOptions options;
    const int parsed = parseOptions(argc, argv, options);
    // A non-negative result is the exit code; -1 means start-up goes on.
    if (parsed >= 0) return parsed;

    // Logging is set up before selectInstance, so its errors appear at the chosen level.
    log_setup(options.level, options.console ? 3 : 1);

    OutputInstance instance;
    if (!selectInstance(options, instance)) return 1;
    // The handler depends on this global, and startControlServer creates that handler, so the
    // global is set first.
    vornal::thrift::ipOutput = instance.ip;
    std::string dumpDirectory = OUT_TABLES_DIR + instance.subdir + std::to_string(instance.id);
    // A failed directory is not fatal: the task goes on and passes an empty dump directory to the
    // handler.
    if (createDirectory(rootedPath(dumpDirectory), 0774) < 0) {
        log_function(3, 0, "[TableMuxTask] Failed to create table dump directory: %s", dumpDirectory.c_str());
        dumpDirectory.clear();
    }

    // A failed registration returns 0. It is only logged, and the loop still kicks with that
    // value.
    const unsigned int wd = watchdog_register_task();
    if (wd == 0) log_function(3, 0, "Couldn't register task for WD");

    // Started means ready: the control service listens before the notices.
    if (startControlServer(instance.prefix, instance.id, instance.controlPort, instance.notifyPort, dumpDirectory,
                           5000) != 0) {
        log_function(3, 0, "Cannot start TableMuxTaskSrv%d at port[%d] notifying at port [%d]", instance.id,
                     instance.controlPort, instance.notifyPort);
        return 1;
    }
    log_function(4, 0, "Started TableMuxTaskSrv%d at port[%d] notifying at port [%d]", instance.id,
                 instance.controlPort, instance.notifyPort);
    SignalServiceIsStarted();
    // The result is ignored: a failed notice is logged inside notifyStarted and the task keeps
    // running.
    vornal::thrift::notifyStarted(instance.notifyPort);

    // The loop never ends, which keeps the process alive for the detached server thread. It kicks
    // the watchdog about once a second and writes a level-7 line on loops 0, 10, 20 and so on.
    for (unsigned loop = 0;; ++loop) {
        ::sleep(1);
        watchdog_kick(wd);
        if (loop % 10 == 0) log_function(7, 0, "TableMuxTask%d loop[%d]", instance.id, static_cast<int>(loop));
    }
}

}  // namespace tablemuxtask
}  // namespace vornal
