// The generator's run: command line, logging, single instance, then the
// keys, the TVs and the key file, in this order.
#include <getopt.h>
#include <sys/inotify.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <constants/platform.h>
#include <platform/instance.h>
#include <platform/log.h>
#include <platform/opendb.h>
#include <remotecmd/tables/VSecure.h>

#include "vsecurekeys.h"

namespace vornal {
namespace vsecure {

namespace {

// Parses the command line, then configures logging, refuses to run beside another instance, and
// runs the three steps against the vsecure and global databases. The keys are checked first. The
// TVs are served only when that succeeds, and the key file is written unless the TVs' step failed
// outright. Any failing step, or any TV that had to be skipped, makes the exit status 1.
const char USAGE[] =
    " [ -vhr ] ruta\n"
    "   [ -v ] [ --version ] (type=FLAG)\n"
    "          Mostrar versión del programa y salir.\n"
    "   [ -h ] [ --help ] (type=FLAG)\n"
    "          Mostrar esta ayuda y salir.\n"
    "\n"
    "  <ruta fichero de claves> (type=STRING, obligatorio) \n"
    "\t \n"
    "\n"
    "   [ -r ] [ --regenerate ] (type=FLAG)\n"
    "          Regenerar la scrambling key.\n";

// getopt_long needs the all-null entry to find the end of the table.
const option LONG_OPTIONS[] = {
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"regenerate", no_argument, nullptr, 'r'},
    {nullptr, 0, nullptr, 0},
};

// Printed on stderr for an unknown option or a missing path; the 1 it returns becomes the exit
// status.
int tryHelp(const char* program) {
    std::fprintf(stderr, "Try `%s --help' for more information.\n", program);
    return 1;
}

// Closes whichever handles were opened when the run's inner scope ends, before the inotify
// descriptor is closed.
struct Databases {
    sqlite3* vsecure = nullptr;
    sqlite3* global = nullptr;
    ~Databases() {
        if (vsecure != nullptr) sqlite3_close(vsecure);
        if (global != nullptr) sqlite3_close(global);
    }
};

}  // namespace

int runVsecureKeys(int argc, char** argv) {
    const char* program = argv[0];
    bool version = false;
    bool regenerate = false;
    // Resetting optind makes getopt_long start again from the first argument, even if it was used
    // earlier in this process.
    optind = 1;
    int option = 0;
    while ((option = getopt_long(argc, argv, "vhr", LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
        case 'v':
            version = true;
            break;
        // Help ends the run at once and ignores whatever follows, while --version waits until
        // every option is read, so "-v -h" still prints help.
        case 'h':
            std::printf("usage: %s%s", program, USAGE);
            std::fflush(stdout);
            return 0;
        case 'r':
            regenerate = true;
            break;
        // By this point getopt_long has already described the unknown option on stderr.
        default:
            return tryHelp(program);
        }
    }
    if (version) {
        std::printf("\nVersion: %s\n", VERSION);
        std::fflush(stdout);
        return 0;
    }
    // Without the key file's path the run ends before anything of the unit
    // (its logging configuration included) is opened.
    if (optind >= argc) return tryHelp(program);
    const std::string keyFile = argv[optind];

    // logMask starts cleared and its address is handed to the logging setup, so nothing is logged
    // before that setup runs.
    logMask = 0;
    // A failed inotify_init1 leaves -1, which is still passed on but is not closed at the end.
    const int fd = inotify_init1(IN_NONBLOCK);
    configure_global_syslog(PROGRAM_IDENTITY, PROGRAM_IDENTITY, &logMask, fd);
    logKeys(LOG_INFO, " -------> Star processing Key VSecure ------->");
    logKeys(LOG_INFO, "VSecure Key file generator opened");

    InstanceGuardVoice voice;
    // The instance guard's lines go through logKeys, so they follow the same mask.
    voice.log = [](int priority, const char* line) { logKeys(priority, "%s", line); };
    ::EvitarMultiplesInstancias(std::string("/var/run/") + PROGRAM_IDENTITY + ".pid", PROGRAM_IDENTITY, voice);

    int status = 0;
    {
        Databases dbs;
        dbs.vsecure = openDb(vornaldb::sq3::VSECURE_DB);
        dbs.global = openDb(DB_CONFIG_GLOBAL);
        // The TVs' step fills this with the shared key; the keys step does not take it.
        RunState state;
        logKeys(LOG_INFO, "Checking scrambling keys");
        // A failure here skips both later steps, so neither the TVs nor the key file are touched.
        if (!generateScramblingKeys(dbs.global, dbs.vsecure, regenerate)) {
            logKeys(LOG_ERR, "Error checking/generating scrambling keys");
            status = 1;
        } else {
            const TvOutcome tvs = encryptSharedKeyForTVs(dbs.global, dbs.vsecure, state);
            // Failed means nothing was committed, and then the key file is not rewritten, so any
            // old file stays in place.
            if (tvs == TvOutcome::Failed) {
                logKeys(LOG_ERR, "Error reading cam_key table. Missing public keys?");
                status = 1;
            } else {
                // Skipped TVs still let the file be written, with every TV listed, but the run
                // exits 1.
                if (tvs == TvOutcome::SomeSkipped) {
                    logKeys(LOG_ERR, "Error reading cam_key table. Missing public keys?");
                    status = 1;
                }
                if (!writeKeyFile(dbs.global, dbs.vsecure, keyFile)) {
                    logKeys(LOG_ERR, "Error writing key file");
                    status = 1;
                }
            }
        }
    }
    if (fd >= 0) ::close(fd);
    return status;
}

}  // namespace vsecure
}  // namespace vornal
