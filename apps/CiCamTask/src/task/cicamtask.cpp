// The CI task process: command line, start-up in the fixed order, the main
// loop that follows the log configuration and feeds the watchdog, and the
// orderly shutdown with its exit status.
#include "cicamtask.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include <thrift/TOutput.h>

#include <platform/log.h>
#include <platform/paths.h>
#include <platform/service.h>
#include <platform/signals.h>
#include <platform/ticks.h>
#include <platform/watchdog.h>

#include "../libci/driver/ci_driver.h"
#include "../libci/driver/frame.h"
#include "../libci/libci.h"
#include "../profiles/cam_profiles.h"
#include "../service/control_service.h"
#include "../slots/cam_slot.h"
#include "libci_config.h"
#include "task_options.h"

// detect_hardware checks that this path is readable after vornal::rootedPath has mapped it.
const char* const SPI_MODALIAS_PATH = "/sys/bus/spi/devices/spi0.0/modalias";

namespace {

// The same name serves as the syslog identity at start-up and when the log configuration is
// reloaded.
const char* const SYSLOG_NAME = "cicamtask";
// How long a task whose stack did not start keeps answering before it exits.
constexpr uint32_t FAILED_PAUSE_MS = 30000;

// The operator-API flag is only ever set here, never cleared, so a true value already set stays
// true.
void copy_options(const task_options& options) {
    libci_config.unlimited = options.unlimited ? 1 : 0;
    libci_config.bitrate = options.bitrate;
    libci_config.rdelay = options.rdelay;
    libci_config.sdelay = options.sdelay;
    libci_config.idelay = options.idelay;
    if (options.operator_api) operator_api_allowed = true;
}

// Chooses the bridge; false when the board has no CI hardware.
bool detect_hardware() {
    // Without the SPI device, false is returned before any driver entry is written to
    // libci_config.
    if (access(vornal::rootedPath(SPI_MODALIAS_PATH).c_str(), R_OK) != 0) return false;
    vornal::logSys(LOG_NOTICE, "Detecting ECP5 Hardware");
    // Boards without the ECP5 are taken to have CIMAX+. Both branches hand the same LLDrv entries
    // to libci; the use_*_driver call chooses what those entries drive.
    if (ecp5_detect()) {
        set_hw_camif_lattice();
        use_camif_driver();
    } else {
        vornal::logSys(LOG_NOTICE, "ECP5 Hardware not found. Assuming CIMAX+ Hardware");
        set_hw_cimax_plus();
        use_cimax_driver();
    }
    libci_config.drv_open = &LLDrv_Open;
    libci_config.drv_close = &LLDrv_Close;
    libci_config.drv_write = &LLDrv_Write;
    libci_config.drv_reset = &LLDrv_ResetRequest;
    return true;
}

// Each turn waits at most one second, either on the inotify descriptor or in a bare poll, so the
// watchdog is kicked at least once a second until a signal arrives.
void main_loop(const debugSignals& signals, int inotify, int& watch) {
    const unsigned handle = watchdog_register_task();
    if (handle == 0) vornal::logSys(LOG_ERR, "Couldn't register CiCamTask for WD");
    while (!signals.signalReceived()) {
        if (inotify > 0) {
            struct pollfd p = {inotify, POLLIN, 0};
            // When the watched log configuration changes, the syslog setup is redone without a new
            // identity and the watch descriptor it returns replaces the old one.
            if (poll(&p, 1, 1000) > 0 && (p.revents & POLLIN) && wait_for_inotify_changes(inotify, watch) != 0)
                watch = configure_global_syslog(nullptr, SYSLOG_NAME, &libci_config.debug_mask, inotify);
        } else {
            poll(nullptr, 0, 1000);
        }
        watchdog_kick(handle);
    }
    if (watchdog_unregister_task(handle) != 0) vornal::logSys(LOG_WARNING, "Couldn't unregister CiCamTask for WD");
}

}  // namespace

void route_thrift_messages_to_log() {
    apache::thrift::GlobalOutput.setOutputFunction(
        [](const char* message) { vornal::logSys(LOG_DEBUG, "thrift: %s", message); });
}

int cicamtask_main(int argc, char** argv) {
    task_options options;
    std::string error;
    // Help returns 0 before any start-up. Errors return 1; for an unknown option the parser has
    // already printed the try-help text and error is empty, so nothing more is printed here.
    switch (parse_options(argc, argv, options, error, stdout, stderr)) {
    case parse_outcome::exit_ok: return 0;
    case parse_outcome::exit_error:
        if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    case parse_outcome::run: break;
    }
    if (options.version) {
        std::printf("\nVersion: %s\n", CICAMTASK_VERSION);
        std::fflush(stdout);
        // _exit ends the process without running destructors or atexit handlers, before any
        // logging or hardware is set up.
        _exit(0);
    }

    route_thrift_messages_to_log();
    // The mask is cleared before configure_global_syslog fills it in from the log configuration.
    libci_config.debug_mask = 0;
    const int inotify = inotify_init1(IN_NONBLOCK);
    int watch = configure_global_syslog(SYSLOG_NAME, SYSLOG_NAME, &libci_config.debug_mask, inotify);
    bool started = false;
    // status stays 1 unless the main loop runs and ends without the driver frame having asked to
    // exit.
    int status = 1;
    // Kept to the end: a termination signal during the failed state's pause
    // is noted and the pause goes on.
    debugSignals signals(false);
    try {
        if (options.pcap) capture_start();
        copy_options(options);
        const cam_match_table* profiles = load_cam_profiles();
        // Slot threads and the control servers start even when no hardware is found; a server
        // failure is only logged and start-up continues.
        start_slot_threads();
        const bool hardware = detect_hardware();
        if (start_control_servers() != 0) vornal::logSys(LOG_CRIT, "Thrift servers failed");
        if (hardware) {
            if (libci_init(profiles, 2, 1, &libci_config, &cam_slot_upcalls) == 0)
                started = true;
            else
                vornal::logSys(LOG_CRIT, "libci Init Failed");
        } else {
            vornal::logSys(LOG_CRIT, "No CI Hardware detected. libci init skipped");
        }
        // The service is reported as started in every branch, including after a failed or skipped
        // libci_init.
        SignalServiceIsStarted();
        if (started) {
            main_loop(signals, inotify, watch);
            // The driver frame's own SIGTERM asks for a restart, which the
            // service manager makes on status 1 only.
            status = frame_exit_requested() ? 1 : 0;
        }
        // libci_end and stop_slot_threads run on every path that reaches them without an
        // exception, whether or not libci_init ran or succeeded.
        libci_end();
        stop_slot_threads();
        signals.printSignalBreadcrumbs();
    } catch (const std::exception& e) {
        vornal::logSys(LOG_CRIT, "Exception %s", e.what());
        status = 1;
    } catch (...) {
        vornal::logSys(LOG_CRIT, "Unknown exception. Exiting");
        status = 1;
    }
    if (inotify > 0) close(inotify);
    // A task whose stack never started stays up for 30 s before returning 1. An exception thrown
    // after started was set skips this pause.
    if (!started) vornal::sleep_ms(FAILED_PAUSE_MS);
    return status;
}
