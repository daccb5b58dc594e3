// The sitask program: one RF input (-s N) or every IP input (--ip), each with its table processor, until a signal.
#include "dvb_si_input.h"
#include "muxedReceiver.h"
#include "sitask_log.h"

#include <moduleipc/shm_module.h>
#include <moduleipc/shm_nim.h>
#include <platform/alarms.h>
#include <platform/epoch.h>
#include <platform/log.h>
#include <platform/options.h>
#include <platform/service.h>
#include <platform/signals.h>
#include <platform/watchdog.h>

#include <getopt.h>
#include <libgen.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vornal::sitask::dvb_si_input;

const char* const VERSION_TEXT = "1.2.6";
const char* const LOG_SECTION = "sitask";

// HELP_TEXT is printed straight after "usage: <program>" by the -h branch, so it starts with the
// option summary rather than a newline.
const char* const HELP_TEXT =
    " [ -dsvh ]\n"
    "\n"
    "Banderas: \n"
    "   [ -d ] [ --deamon ] (type=FLAG)\n"
    "          Ejecutar en modo demonio, no muestra nada por la salida estandar.\n"
    "   [ --ip ] (type=FLAG)\n"
    "          process works in muxed input mode for IPTV inputs.\n"
    "   [ -s ] [ --set ] (type=INTEGER, range=1...8, default=0)\n"
    "          instance number. Ignored in ip mode.\n"
    "   [ -v ] [ --version ] (type=FLAG)\n"
    "          Mostrar versión del programa y salir.\n"
    "   [ -h ] [ --help ] (type=FLAG)\n"
    "          Mostrar esta ayuda y salir.\n"
    "\n"
    "\n";

// Filled only by parseOptions. set stays 0 unless -s is given, and it is range-checked only when
// -s is given.
struct options {
    bool daemon = false;
    bool ip = false;
    int32_t set = 0;
    bool version = false;
    bool help = false;
    std::string program;
};

// The task's view of the module block, held only while the IP inputs are made.
class shm_module_sitask : public shm_module_base {
public:
    shm_module_sitask() : shm_module_base(LINK_TIMEOUT_10S) {}
};

// Parses the command line; help and bad options end the process here.  A range error is thrown as its text.
options parseOptions(int argc, char** argv) {
    options o;
    // With argc 0, argv[0] is null, so a fixed name is used for the usage and try-help texts.
    o.program = argv[0] != nullptr ? argv[0] : "sitask";
    static const struct option longOptions[] = {{"deamon", no_argument, nullptr, 'd'},
                                                {"ip", no_argument, nullptr, 'i'},
                                                {"set", required_argument, nullptr, 's'},
                                                {"version", no_argument, nullptr, 'v'},
                                                {"help", no_argument, nullptr, 'h'},
                                                {nullptr, 0, nullptr, 0}};
    // getopt_long prints nothing itself, so an unknown option or a missing -s argument returns '?'
    // and reaches the default branch, which prints the try-help text and exits with 1.
    opterr = 0;
    int c;
    // --ip has no short letter in "ds:vh", so it is reachable only as a long option. Only -s takes
    // an argument.
    while ((c = getopt_long(argc, argv, "ds:vh", longOptions, nullptr)) != -1) {
        switch (c) {
            case 'd':
                o.daemon = true;
                break;
            case 'i':
                o.ip = true;
                break;
            case 's':
                // atoi returns 0 for text that is not a number, so "-s abc" becomes 0, fails the
                // 1..8 check and is thrown. "-s 3x" reads as 3 and is accepted.
                o.set = std::atoi(optarg);
                if (const std::string error = vornal::rangeError("set", o.set, 1, 8); !error.empty())
                    throw std::runtime_error(error);
                break;
            case 'v':
                o.version = true;
                break;
            // Help exits at once, while -v only sets a flag that main acts on after parsing. So
            // "-v -h" prints the help, not the version.
            case 'h':
                std::printf("usage: %s%s", o.program.c_str(), HELP_TEXT);
                std::fflush(stdout);
                std::exit(0);
            default:
                std::fputs(vornal::tryHelpText(o.program).c_str(), stderr);
                std::exit(1);
        }
    }
    return o;
}

// A failed start: logged at critical priority; the service manager starts the task again.
struct setup_failure {
    std::string text;
};

// Makes one input, gives it the shared alarm definitions, then links it to its shared memory. A
// non-zero link result throws, for example "Unable to link to IP input 3 shm. Exiting".
std::shared_ptr<dvb_si_input> makeInput(unsigned index, unsigned logicalId, inType type,
                                        const vornalAlarm::zvkAlarm& definitions) {
    auto input = std::make_shared<dvb_si_input>(index, logicalId, type);
    input->loadAlarms(definitions);
    if (input->link_to_shared_memory() != 0) {
        throw setup_failure{std::string("Unable to link to ") + (type == INPUT_IP ? "IP" : "RF") + " input " +
                            std::to_string(logicalId) + " shm. Exiting"};
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    options opts;
    try {
        opts = parseOptions(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (opts.version) {
        std::printf("\nVersion: %s\n", VERSION_TEXT);
        std::fflush(stdout);
        // The version check comes before watchdog registration and log set-up, so there is nothing
        // to undo. _Exit skips atexit handlers and static destructors, hence the explicit flush.
        std::_Exit(0);
    }

    const unsigned watchdog = watchdog_register_task();
    // A failed registration is only logged; the handle 0 is still kicked in the loop and passed to
    // unregister at the end.
    if (watchdog == 0) vornal::logSys(LOG_CRIT, "Couldn't register sitask task for WD");

    uint32_t maskWord = 0;
    // basename may modify its argument, so it is given a writable, NUL-terminated copy of the
    // program name instead of program.c_str().
    std::vector<char> name(opts.program.begin(), opts.program.end());
    name.push_back('\0');
    const std::string base = basename(name.data());
    // The descriptor may be -1 on failure; poll ignores a negative descriptor, and it is closed at
    // the end only when it is non-negative.
    const int inotifyFd = inotify_init1(IN_NONBLOCK);
    // The returned watch is what wait_for_inotify_changes checks. The mask word is copied into
    // logMask, which TABLE_LOG and logging() read.
    int watch = configure_global_syslog(base.c_str(), LOG_SECTION, &maskWord, inotifyFd);
    vornal::sitask::logMask.store(maskWord);

    int status = 0;
    {
        std::vector<std::shared_ptr<dvb_si_input>> inputs;
        std::shared_ptr<vornal::sitask::muxedReceiver> receiver;
        try {
            // One set of alarm definitions is loaded for all inputs and released at 188, once
            // every input has loaded its copy.
            auto definitions = std::make_unique<vornalAlarm::zvkAlarm>();
            definitions->loadAlarmsFromJSON("");
            if (!opts.ip) {
                const int id = getRFInputLogicalID(static_cast<unsigned>(opts.set));
                // A non-positive logical ID for the -s instance ends the start-up through the
                // setup_failure handler.
                if (id <= 0)
                    throw setup_failure{"Unable to detect logical ID for RF input " + std::to_string(opts.set) +
                                        ". Exiting"};
                inputs.push_back(makeInput(static_cast<unsigned>(opts.set), static_cast<unsigned>(id), INPUT_RF,
                                           *definitions));
            } else {
                // The module block is linked only in IP mode, to read how many IP inputs are
                // allowed, and it is released once the inputs exist.
                auto module = std::make_unique<shm_module_sitask>();
                if (module->link_to_shared_memory() != 0) throw setup_failure{"Unable to link to module shm. Exiting"};
                const unsigned count = module->allowed_config().ipInputs;
                int32_t muxedPort = -1;
                // IP inputs are numbered from 1, but input i is pushed at vector index i-1. That
                // index is the tag the receiver's deliver uses, so tag 0 reaches input 1.
                for (unsigned i = 1; i <= count; ++i) {
                    const int id = getIPInputLogicalID(i);
                    if (id <= 0)
                        throw setup_failure{"Unable to detect logical ID for IP input " + std::to_string(i) +
                                            ". Exiting"};
                    inputs.push_back(makeInput(i, static_cast<unsigned>(id), INPUT_IP, *definitions));
                    // Only the first input's udpMuxedPort is used for the shared socket. With a
                    // count of 0 the port stays -1, but no receiver is made.
                    if (muxedPort == -1) muxedPort = inputs.back()->udpMuxedPort;
                }
                // With no IP input there is nothing to receive for: the task idles until it is ended.
                if (!inputs.empty()) {
                    receiver = std::make_shared<vornal::sitask::muxedReceiver>(
                        static_cast<uint32_t>(muxedPort),
                        std::vector<std::shared_ptr<vornal::sitask::PIDprocessor>>(inputs.begin(), inputs.end()));
                    // The receiver thread starts before the inputs' own start at 191.
                    receiver->start();
                }
                module.reset();
            }
            definitions.reset();

            // One start epoch is set for all inputs before any of them starts.
            vornal::sitask::dvb_si_input::set_start_epoch(vornal::getBestTimeEpoch());
            for (auto& input : inputs) input->start();
            SignalServiceIsStarted();
            // The service manager is told the task has started only after every input has started;
            // each input is then notified.
            for (auto& input : inputs) input->notify_started();

            debugSignals signals(false);
            // poll wakes at least once a second, so the signal check and the watchdog kick happen
            // on every pass. A poll error, such as an interrupting signal, also ends the loop.
            while (signals.signalReceived() == 0) {
                struct pollfd pfd = {inotifyFd, POLLIN, 0};
                const int ready = poll(&pfd, 1, 1000);
                if (ready < 0) break;
                if (ready > 0 && (pfd.revents & POLLIN) != 0 && wait_for_inotify_changes(inotifyFd, watch)) {
                    // On a logging-configuration change the name is passed as null and the section
                    // and descriptor are reused. The watch and mask are both refreshed.
                    watch = configure_global_syslog(nullptr, LOG_SECTION, &maskWord, inotifyFd);
                    vornal::sitask::logMask.store(maskWord);
                }
                watchdog_kick(watchdog);
            }
            // The receiver is closed first so its thread stops pushing packets before the inputs'
            // references are dropped.
            if (receiver) receiver->close();
            receiver.reset();
            for (auto& input : inputs) input.reset();
            signals.printSignalBreadcrumbs();
        } catch (const setup_failure& f) {
            vornal::logSys(LOG_CRIT, "%s", f.text.c_str());
            status = 1;
        } catch (const std::exception& e) {
            vornal::logSys(LOG_CRIT, "Exception %s. Exiting....", e.what());
            status = 1;
        } catch (...) {
            vornal::logSys(LOG_CRIT, "Unknown exception. Exiting....");
            status = 1;
        }
        // After an exception the receiver may still be running. close returns at once on a second
        // call, so this is harmless after a normal stop.
        if (receiver) receiver->close();
    }
    // Called even when registration failed, with handle 0.
    if (watchdog_unregister_task(watchdog) != 0) vornal::logSys(LOG_CRIT, "Couldn't unregister task for WD");
    if (inotifyFd >= 0) close(inotifyFd);
    return status;
}
