// The user-log service process: options, schema migration, the service core,
// the configuration and send servers, the started notice and the watchdog
// loop.
#include "eventlogtask.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <moduleipc/thrift_utils.h>
#include <platform/boardtools.h>
#include <platform/log.h>
#include <platform/options.h>
#include <platform/paths.h>
#include <platform/service.h>
#include <platform/watchdog.h>

#include "UserLogConfigSrv.h"
#include "UserLogSendSrv.h"
#include "config_handler.h"
#include "general_types.h"
#include "send_handler.h"
#include "userlog_manager.h"

namespace vornal {
namespace EventLogTask {

const char* const VERSION = "2.10.1";
const std::string MIGRATE_TOOL = "/usr/bin/qz-migrate";
const std::string MIGRATIONS_DIR = "/usr/share/vornal/migrations/eventlogtask";

namespace {

const std::string USAGE = std::string(
                              " [ -clvh ] \n"
                              "Example project description\n"
                              "Options:\n") +
                          USAGE_CONSOLE_LEVEL + USAGE_VERSION_HELP;

// How long start-up waits for a server to listen.
constexpr int kListenWaitMs = 5000;

// Every request of these ports is a small one for the server: none waits for
// room beside larger ones.
static_assert(static_cast<uint32_t>(kMaxUserLogFrameBytes) <= thrift::utils::kSmallRequestBytes,
              "a user-log frame is a small request");

}  // namespace

int parseOptions(int argc, char** argv, Options& options) {
    options.programName = argc > 0 && argv[0] ? argv[0] : "EventLogTask";
    static const option longOptions[] = {{"console", no_argument, nullptr, 'c'},
                                         {"level", required_argument, nullptr, 'l'},
                                         {"version", no_argument, nullptr, 'v'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {nullptr, 0, nullptr, 0}};
    optind = 0;  // a full reset of the parser
    opterr = 0;  // the one line below says what went wrong
    int c;
    while ((c = getopt_long(argc, argv, "cl:vh", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'c':
            options.console = true;
            break;
        case 'l': {
            const long value = std::strtol(optarg, nullptr, 10);
            if (const std::string error = rangeError("level", value, 3, 7); !error.empty()) {
                std::cerr << error << std::endl;
                return 1;
            }
            options.level = static_cast<int32_t>(value);
            break;
        }
        case 'v':
            options.version = true;
            break;
        case 'h':
            options.help = true;
            std::cout << "usage: " << options.programName << USAGE << std::flush;
            return 0;
        default:
            std::cerr << tryHelpText(options.programName) << std::flush;
            return 1;
        }
    }
    options.firstArgument = optind;
    return -1;
}

int runMigrations() {
    // Run by its full path without a shell; the status is given as a
    // shell call gives it (the exit status in the high byte).
    std::string out;
    int exitStatus = -1;
    int status;
    if (runBoardTool(MIGRATE_TOOL, {MIGRATIONS_DIR}, &out, &exitStatus) != 0) {
        status = 127 << 8;
    } else if (exitStatus < 0) {
        status = -1;
    } else {
        status = exitStatus << 8;
    }
    if (status != 0) {
        log_function(3, nullptr, "Error running qz-migrate migrations script: %d", status);
    } else {
        log_function(5, nullptr, "Success running qz-migrate migrations script");
    }
    return status;
}

ThreadedSimpleServer::ThreadedSimpleServer() = default;

ThreadedSimpleServer::~ThreadedSimpleServer() { stop(); }

bool ThreadedSimpleServer::start(std::shared_ptr<apache::thrift::TProcessor> processor, int port,
                                 const std::string& host) {
    server_ = std::make_unique<thrift::utils::SimpleServer>(
        std::move(processor), static_cast<uint32_t>(port), thrift::utils::kMessageDeadlineMs, host);
    // Every module of the headend reports here: no one address, nor many
    // together, may take the connections another needs.
    server_->limitConnectionsPerPeer(thrift::utils::kMaxConnectionsPerPeer);
    server_->limitFrames(kMaxUserLogFrameBytes);
    server_->start();
    if (!server_->waitForStart(kListenWaitMs)) {
        log_function(3, nullptr, "Couldn't start threaded simple server on port: %d", port);
        return false;
    }
    log_function(6, nullptr, "Started threaded simple server, on port: %d", port);
    return true;
}

void ThreadedSimpleServer::stop() {
    if (!server_) return;
    server_.reset();  // stops the server and waits for its thread
    log_function(6, nullptr, "Ended threaded simple server");
}

int run(int argc, char** argv) {
    Options options;
    const int rc = parseOptions(argc, argv, options);
    if (rc >= 0) return rc;
    if (options.version) {
        std::cout << "\nVersion: " << VERSION << "\n" << std::flush;
        ::_exit(0);
    }
    log_setup(options.level, options.console ? 3 : 1);
    runMigrations();

    UserLogManagerHolder core(new UserLogManager());
    ThreadedSimpleServer configServer;
    if (!configServer.start(std::make_shared<thrift::userlogs::UserLogConfigSrvProcessor>(
                                std::make_shared<UserLogConfigSrvHandler>(&core)),
                            thrift::general::USER_LOGS_CONFIG_SRV_PORT, thrift::utils::kLoopbackHost)) {
        return 1;
    }
    ThreadedSimpleServer sendServer;
    if (!sendServer.start(std::make_shared<thrift::userlogs::UserLogSendSrvProcessor>(
                              std::make_shared<UserLogSendSrvHandler>(&core)),
                          thrift::general::USER_LOGS_SEND_SRV_PORT, "")) {
        return 1;
    }
    SignalServiceIsStarted();
    log_function(4, nullptr, "Entering main loop...");
    for (;;) {
        watchdog_kick(core->watchdogHandle());
        ::sleep(1);
    }
}

}  // namespace EventLogTask
}  // namespace vornal
