// The RF output daemon process.
#include "rfemit.h"

#include <getopt.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <moduleipc/shm_layout.h>
#include <platform/alarms.h>
#include <platform/instance.h>
#include <platform/log.h>
#include <platform/options.h>
#include <platform/service.h>
#include <platform/signals.h>
#include <platform/watchdog.h>

#include "exceptions.h"
#include "fpga.h"
#include "rf_modulator.h"
#include "rfemit_log.h"
#include "upconverter.h"

namespace vornal {
namespace rfemit {

const char* const RFEMIT_VERSION = "1.3.1";
const char* const RFEMIT_PIDFILE = "/var/run/rfemit.pid";

// Bits of this word gate the RFEMIT_DEBUG_LOG lines; run clears it, and configure_global_syslog
// fills it from the logging configuration, again after each change the inotify watch reports.
uint32_t debugFlags = 0;

namespace {

const char kUsage[] =
    " [ -vadh ] \n"
    "   [ -v ] [ --version ] (type=FLAG)\n"
    "          Mostrar versi\xc3\xb3n del programa y salir.\n"
    "   [ -a ] [ --attenuation ] (type=INTEGER, range=0...63, default=-1)\n"
    "          Forzar atenuacion base.\n"
    "   [ -d ] [ --deamon ] (type=FLAG)\n"
    "          Ejecutar en modo demonio, no muestra nada por la salida estandar.\n"
    "   [ -h ] [ --help ] (type=FLAG)\n"
    "          Mostrar esta ayuda y salir.\n"
    "\n\n";

// The refusal of an attenuation that is not a whole number, with its range.
const char kAttenuationNotANumber[] = "parameter range error: attenuation must be a whole number in 0...63";

const char* const TYPE_NAMES[] = {"COFDM", "QAM"};

// The module block, one per process.
shm_module_rfemit g_module;

// Errno of a register access the service manager's restart may cure.
constexpr int32_t RECOVERABLE_FPGA_CODE = -ENETDOWN;

// The watch comes back in watch; run calls this once at start-up with the identity and again with
// a null identity when the watched configuration changes, so the debug-flag word and the
// priorities are refreshed without a restart.
void configureLogging(const char* ident, int fd, int& watch) {
    watch = configure_global_syslog(ident, "rfemit", &debugFlags, fd);
    // Every line that is not gated by the debug-flag word is sent.
    setLogPriorities(LOG_UPTO(LOG_DEBUG));
}

}  // namespace

const char* usageText() { return kUsage; }

int parseOptions(int argc, char** argv, Options& options) {
    static const struct option longOptions[] = {
        {"version", no_argument, nullptr, 'v'},
        {"attenuation", required_argument, nullptr, 'a'},
        {"deamon", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    options.program = argc > 0 && argv[0] != nullptr ? argv[0] : "rfemit";
    // With getopt's own messages off, an unknown option or an -a without its value comes back as
    // '?', so the only text on standard error is the try-help line, which the test compares
    // exactly.
    opterr = 0;
    // getopt_long keeps its place in globals; starting again at argv[1] lets parseOptions run more
    // than once in one process.
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "va:dh", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'v': options.version = true; break;
        case 'd': options.deamon = true; break;
        case 'h': options.help = true; break;
        case 'a': {
            // A whole decimal number, nothing after it: "abc" or "5x" is no
            // attenuation (strtol alone would read 0 and 5).
            char* end = nullptr;
            errno = 0;
            const long value = std::strtol(optarg, &end, 10);
            // errno catches values beyond long's range such as "99999999999999999999" (ERANGE),
            // end == optarg catches an empty or non-numeric text, and *end catches a tail such as
            // "5x" or "1.5".
            if (errno != 0 || end == optarg || *end != '\0') {
                std::fprintf(stderr, "%s\n", kAttenuationNotANumber);
                return -1;
            }
            // rangeError is empty inside 0...63 and otherwise holds the message, e.g. "parameter
            // range error: attenuation must be <= 63" for 64.
            if (const std::string error = vornal::rangeError("attenuation", value, 0, 63); !error.empty()) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return -1;
            }
            options.attenuation = value;
            break;
        }
        // Unknown options and a missing required value both land here; run turns the -1 into
        // status 1.
        default:
            std::fputs(vornal::tryHelpText(options.program).c_str(), stderr);
            return -1;
        }
    }
    options.firstArgument = optind;
    return 0;
}

int run(int argc, char** argv) {
    Options options;
    // Help is answered before the watchdog registration and version after it; neither goes past
    // these checks.
    if (parseOptions(argc, argv, options) != 0) return 1;
    if (options.help) {
        std::printf("usage: %s%s", options.program.c_str(), kUsage);
        std::fflush(stdout);
        return 0;
    }
    const unsigned int watchdog = watchdog_register_task();
    if (watchdog == 0) logSys(LOG_CRIT, "Couldn't register rfemit task for WD");
    if (options.version) {
        std::printf("\nVersion: %s\n", RFEMIT_VERSION);
        std::fflush(stdout);
        return 0;
    }

    debugFlags = 0;
    // If this fails, -1 is kept: poll ignores a negative descriptor, so the loop still waits for
    // its timeout, and the closing code skips it.
    const int inotifyFd = inotify_init1(IN_NONBLOCK);
    int watch = -1;
    configureLogging("rfemit", inotifyFd, watch);
    if (options.deamon) {
        logSys(LOG_INFO, "Entering deamon mode...");
        // daemon(1, 0) keeps the working directory and points the standard streams at /dev/null; a
        // failure is only logged, and the process goes on in the foreground.
        if (daemon(1, 0) != 0) logSys(LOG_ERR, "daemon: %s", std::strerror(errno));
    }

    // Destroyed when the process ends, after the devices are closed: the
    // modulators detach their blocks, the upconverter leaves the output at
    // maximum attenuation.
    vornalAlarm::zvkAlarm definitions;
    std::shared_ptr<upconverter_brenk> upconverter;
    std::vector<std::shared_ptr<rf_modulator>> modulators;
    try {
        EvitarMultiplesInstancias(RFEMIT_PIDFILE, "rfemit");
        debugSignals signals(false);
        definitions.loadAlarmsFromJSON("");
        g_module.loadAlarms(definitions);

        // Start-up failures up to this point end with status 1 and touch no device, which the test
        // of zero outputs or type none checks.
        if (g_module.link_to_shared_memory() != 0) return 1;
        const allowed_config_t allowed = g_module.allowed_config();
        if (allowed.rfOutputs == 0 || allowed.rfOutputType == RFEMIT_NONE) {
            logSys(LOG_CRIT, "RF mode disabled or no RF outputs created. Exiting...");
            return 1;
        }
        if (fpga_open() != 0) {
            logSys(LOG_CRIT, "Unable to open FPGA access. Exiting...");
            g_module.updateAlarm(ALARM_FPGA_OPEN, true);
            return 1;
        }
        const int ready = fpga_ready();
        if (ready == 0) {
            logSys(LOG_CRIT, "FPGA not ready. Retrying in 1 second...");
            sleep(1);
        } else if (ready < 0) {
            logSys(LOG_CRIT, "FPGA ready test error %d. Exiting...", ready);
            throw fpga_exception(ready, 0, "Ready Check Error");
        }
        // An unsupported SOC model closes the FPGA and ends with status 1 without an alarm; alarm
        // 302 is cleared only after this check.
        if (fpga_soc_model() >= 2) {
            logSys(LOG_CRIT, "SOC Model not supported. Exiting...");
            fpga_close();
            return 1;
        }
        g_module.updateAlarm(ALARM_FPGA_OPEN, false);

        upconverter = std::make_shared<upconverter_brenk>(g_module);
        upconverter->init(options.attenuation);

        const unsigned present = fpga_rf_outputs_present();
        // TYPE_NAMES has two entries, so any type code from 2 up is named "unknown" instead of
        // reading past the array.
        const char* typeName = allowed.rfOutputType < 2 ? TYPE_NAMES[allowed.rfOutputType] : "unknown";
        if (present != allowed.rfOutputs)
            logSys(LOG_NOTICE, "Mismatch between allowed (%u) and present (%u) RF outputs.",
                   static_cast<unsigned>(allowed.rfOutputs), present);
        else
            RFEMIT_DEBUG_LOG(DEBUG_GENERAL, LOG_DEBUG, "%u %s modulators available", present, typeName);

        for (unsigned i = 1; i <= allowed.rfOutputs; ++i) {
            auto modulator = std::make_shared<rf_modulator>(static_cast<uint8_t>(i), allowed.rfOutputType,
                                                            upconverter, definitions);
            // Outputs numbered above the present count are flagged as without hardware; e.g. 4
            // allowed and 2 present gives true for outputs 3 and 4 only.
            modulator->init(present < i);
            RFEMIT_DEBUG_LOG(DEBUG_GENERAL, LOG_DEBUG, "Created %s modulator %u", typeName, i);
            modulators.push_back(modulator);
        }
        SignalServiceIsStarted();

        // This starts false, so a first pass with a locked upconverter sets the locked bit on
        // every output, while a first unlocked pass changes no bit.
        bool previous = false;
        while (signals.signalReceived() == 0) {
            const bool ok = upconverter->supervise();
            uint32_t timeout = 1000;
            for (const auto& m : modulators) {
                // The bit is touched only when the lock result differs from the previous pass, and
                // previous is updated after all modulators, so every output sees the same change.
                if (ok != previous) {
                    if (ok)
                        m->set_status_bits(MOD_UPCONVERTER_LOCKED);
                    else
                        m->clear_status_bits(MOD_UPCONVERTER_LOCKED);
                }
                m->state_machine();
                // The poll timeout is the shortest period any modulator asks for, at most 1000 ms;
                // with every modulator at its initial 200 ms the loop runs about five times a
                // second.
                timeout = std::min(timeout, m->period());
            }
            previous = ok;
            pollfd p{inotifyFd, POLLIN, 0};
            // poll is the loop's sleep: it ends early on a signal or when the logging
            // configuration's watch fires, and in the latter case the logging is configured again.
            if (poll(&p, 1, static_cast<int>(timeout)) > 0 && (p.revents & POLLIN) &&
                wait_for_inotify_changes(inotifyFd, watch))
                configureLogging(nullptr, inotifyFd, watch);
            watchdog_kick(watchdog);
        }

        signals.printSignalBreadcrumbs();
        // This drops the daemon's reference; the upconverter's destructor, which sets maximum
        // attenuation, runs once the modulators holding it are gone too.
        upconverter.reset();
        if (inotifyFd >= 0) close(inotifyFd);
        fpga_close();
        if (watchdog_unregister_task(watchdog) != 0) logSys(LOG_CRIT, "Couldn't unregister task for WD");
        return 0;
    } catch (const modulator_exception& e) {
        logSys(LOG_CRIT, "Modulator %d threw exception %s. Exiting...", e.number, e.what());
    } catch (const upconverter_exception& e) {
        logSys(LOG_CRIT, "Upconverter threw exception %s. Exiting...", e.what());
    } catch (const fpga_exception& e) {
        // This code is only logged and alarm 305 stays down, so a restart by the service manager
        // can bring the device up again; every other FPGA failure raises 305.
        if (e.code == RECOVERABLE_FPGA_CODE) {
            logSys(LOG_CRIT, "FPGA recoverable %s. Retrying init...", e.what());
        } else {
            logSys(LOG_CRIT, "FPGA %s %d on access to %u. Exiting...", e.what(), e.code, e.reg);
            g_module.updateAlarm(ALARM_FPGA_ACCESS, true);
        }
    } catch (const std::exception& e) {
        logSys(LOG_CRIT, "Exception %s thrown. Exiting...", e.what());
    } catch (...) {
        logSys(LOG_CRIT, "Unknown exception. Exiting...");
    }
    // Every caught failure ends here with status 0, which the failure test expects; only the
    // start-up checks above return 1 themselves.
    if (inotifyFd >= 0) close(inotifyFd);
    fpga_close();
    watchdog_unregister_task(watchdog);
    return 0;
}

}  // namespace rfemit
}  // namespace vornal
