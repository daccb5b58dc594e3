/*
 * Turns the command line into a run of the updater. parseTaskOptions either ends the process with
 * a status or lets it continue. runUpgradeTask then sets up logging, derives the headend type from
 * the board model, and builds the OTA helper, the API and the core around it. The API serves on a
 * second thread while the core's run() holds the calling thread and yields the exit status; an
 * exception leaves that status at 0. Teardown stops and joins the server and drops the API before
 * curl's global state, opened ahead of all of them, is released.
 */
#include "upgradetask.h"

#include <curl/curl.h>
#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include <constants/platform.h>
#include <headendcommon/identity.h>
#include <platform/log.h>
#include <platform/options.h>

#include "updater_api.h"
#include "updater_core.h"
#include "updater_ota.h"

namespace vornal {
namespace updater {

const char* const UPGRADETASK_VERSION = "2.10.1";

namespace {

const char* const TAG = "UpgradeTask";
const char* const STATE_FOLDER = "/mnt/storage/UpgradeTask/";
const char* const WEB_FIRMWARE_FOLDER = "/mnt/storage/firmware_files/web/";
const char* const OTA_FIRMWARE_FOLDER = "/mnt/storage/firmware_files/ota/";

const std::string USAGE = std::string(
                              " [ -clvh ] \n"
                              "Update server: Main process in Quazel headend software updating\n"
                              "Options:\n") +
                          USAGE_CONSOLE_LEVEL + USAGE_VERSION_HELP;

}  // namespace

int parseTaskOptions(int argc, char** argv, TaskOptions& options) {
    options.programName = argc > 0 && argv[0] ? argv[0] : "UpgradeTask";
    static const option longOptions[] = {{"console", no_argument, nullptr, 'c'},
                                         {"level", required_argument, nullptr, 'l'},
                                         {"version", no_argument, nullptr, 'v'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {nullptr, 0, nullptr, 0}};
    // Resetting optind lets the parse run again in the same process. opterr = 0 keeps getopt
    // silent, so an unknown option and an -l without a value both come back as '?' and print only
    // the try-help text.
    optind = 1;
    opterr = 0;
    bool version = false;
    bool help = false;
    // Starts from the caller's level, so without -l it keeps the TaskOptions default of 5. Text
    // with no digits makes strtol give 0, and only rangeError decides what is refused.
    long level = options.level;
    int c;
    while ((c = getopt_long(argc, argv, "cl:vh", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'c': options.console = true; break;
        case 'l':
            level = std::strtol(optarg, nullptr, 10);
            if (const std::string error = rangeError("level", level, 3, 7); !error.empty()) {
                std::cerr << error << std::endl;
                return 1;
            }
            break;
        case 'v': version = true; break;
        case 'h': help = true; break;
        default: std::cerr << tryHelpText(options.programName) << std::flush; return 1;
        }
    }
    // All options are read before any is acted on, so a bad option anywhere returns 1 even with
    // -v, and -v wins over -h when both are given.
    options.level = static_cast<int>(level);
    if (version) {
        std::cout << "\nVersion: " << UPGRADETASK_VERSION << "\n" << std::flush;
        return 0;
    }
    if (help) {
        std::cout << "usage: " << options.programName << USAGE << std::flush;
        return 0;
    }
    // -1 is never an exit status, which is how runUpgradeTask tells "go on" apart from "exit with
    // 0".
    return -1;
}

int runUpgradeTask(int argc, char** argv) {
    TaskOptions options;
    const int rc = parseTaskOptions(argc, argv, options);
    if (rc >= 0) return rc;
    log_setup(options.level, options.console ? 3 : 1);

    const std::string model = getSysfsSingleString(DT_MODELO);
    if (model.empty()) {
        std::cout << "Unable to open model file." << std::endl;
        log_function(3, TAG, "Unable to open model file.");
        return 1;
    }
    // The model string becomes a model number and then the headend type that the OTA helper, the
    // API and the core each receive.
    const unsigned short headendType =
        static_cast<unsigned short>(getTipoCabecera(static_cast<unsigned short>(getNumModeloModulo(model))));

    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = 0;
    std::shared_ptr<UpdaterApi> api;
    std::thread server;
    try {
        auto ota = std::make_shared<UpdaterOta>(headendType);
        api = std::make_shared<UpdaterApi>(ota, STATE_FOLDER, WEB_FIRMWARE_FOLDER, OTA_FIRMWARE_FOLDER, headendType);
        // The lambda holds its own copy of the shared pointer, so the API cannot be destroyed
        // while the serving thread still uses it.
        server = std::thread([api] { api->serveUpdaterSrv(); });
        UpdaterCore core(api, ota, headendType);
        status = core.run();
    } catch (const std::exception& e) {
        log_function(3, TAG, "Exception %s. Exiting....", e.what());
    } catch (...) {
        log_function(3, TAG, "Unknown exception. Exiting....");
    }
    // The server ends before the objects it serves.
    if (api) api->stopUpdaterSrv();
    // A std::thread destroyed while still joinable calls std::terminate. Both checks also cover a
    // throw before the API or the thread existed.
    if (server.joinable()) server.join();
    api.reset();
    curl_global_cleanup();
    return status;
}

}  // namespace updater
}  // namespace vornal
