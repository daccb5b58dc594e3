// The CI task's command line: one long-option parser, its range checks and
// its usage text.
#include "task_options.h"

#include <getopt.h>

#include <cstdlib>

#include <platform/options.h>

// Printed by -v through cicamtask_main.
const char* const CICAMTASK_VERSION = "1.2.7";

namespace {

// The long-only identifiers start at 1000, above every character value, so they cannot collide
// with a short option letter.
enum long_only { OPT_RDELAY = 1000, OPT_SDELAY, OPT_IDELAY };

// getopt_long requires the all-null entry that ends the table; --qrit maps to the short option
// 's'.
const struct option kLongOptions[] = {
    {"console", no_argument, nullptr, 'c'},     {"level", required_argument, nullptr, 'l'},
    {"pcap", no_argument, nullptr, 'p'},        {"unlimited", no_argument, nullptr, 'u'},
    {"bitrate", required_argument, nullptr, 'b'}, {"rdelay", required_argument, nullptr, OPT_RDELAY},
    {"sdelay", required_argument, nullptr, OPT_SDELAY}, {"idelay", required_argument, nullptr, OPT_IDELAY},
    {"qrit", no_argument, nullptr, 's'},        {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0}};

// Reads a decimal number as the task always did: no check for trailing
// characters, so a non-number reads as 0.
int32_t number(const char* text) { return static_cast<int32_t>(std::strtol(text, nullptr, 10)); }

// rangeError returns an empty string for a value inside [low, high]; otherwise its message is left
// in error. For example, bitrate 20 fails 27...108.
bool in_range(const char* name, int32_t value, int32_t low, int32_t high, std::string& error) {
    error = vornal::rangeError(name, value, low, high);
    return error.empty();
}

}  // namespace

// The short-option letters listed here match the getopt string in parse_options.
std::string usage_text(const std::string& program) {
    return "usage: " + program +
           " [ -clpubsvh ] \n"
           "Quazel Common Interface Application\n"
           "Options:\n" +
           std::string(vornal::USAGE_CONSOLE_LEVEL) +
           "   [ -p ] [ --pcap ] (type=FLAG)\n"
           "          Log CAM exchanges to .pcap file.\n"
           "   [ -u ] [ --unlimited ] (type=FLAG)\n"
           "          Unlimited programs and streams (ignore profile).\n"
           "   [ -b ] [ --bitrate ] (type=INTEGER, range=27...108, default=0)\n"
           "          Bitrate suggested to MainTask (ignore profile).\n"
           "   [ --rdelay ] (type=INTEGER, range=500...10000, default=0)\n"
           "          Delay between CAM reset/startup and CAPMT send in ms (ignore profile).\n"
           "   [ --sdelay ] (type=INTEGER, range=500...10000, default=0)\n"
           "          Delay between CA Support start and CAPMT send in ms (ignore profile).\n"
           "   [ --idelay ] (type=INTEGER, range=100...5000, default=0)\n"
           "          Delay between CAPMTs in ms (ignore profile).\n"
           "   [ -s ] [ --qrit ] (type=FLAG)\n"
           "          Allow QRIT private API\n" +
           vornal::USAGE_VERSION_HELP;
}

// Options are read in order and a later one overrides an earlier one. A non-number reads as 0,
// which is outside every checked range, so --idelay abc is rejected like --idelay 50.
parse_outcome parse_options(int argc, char** argv, task_options& o, std::string& error, FILE* out, FILE* err) {
    o = task_options{};
    // When argv[0] is missing, "CiCamTask" names the program in the help and try-help texts.
    o.program = argc > 0 && argv[0] ? argv[0] : "CiCamTask";
    opterr = 0;  // the try-help text is the only report
    // optind is reset so that parse_options can be called more than once in the same process.
    optind = 1;
    int c;
    // The colons mark l and b as taking a value. An unknown option or a missing value reaches the
    // default case, which prints the try-help text.
    while ((c = getopt_long(argc, argv, "cl:pub:svh", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'c': o.console = true; break;
        case 'l':
            o.level = number(optarg);
            if (!in_range("level", o.level, 3, 7, error)) return parse_outcome::exit_error;
            break;
        case 'p': o.pcap = true; break;
        case 'u': o.unlimited = true; break;
        case 'b':
            o.bitrate = number(optarg);
            if (!in_range("bitrate", o.bitrate, 27, 108, error)) return parse_outcome::exit_error;
            break;
        case OPT_RDELAY:
            o.rdelay = number(optarg);
            if (!in_range("rdelay", o.rdelay, 500, 10000, error)) return parse_outcome::exit_error;
            break;
        case OPT_SDELAY:
            o.sdelay = number(optarg);
            if (!in_range("sdelay", o.sdelay, 500, 10000, error)) return parse_outcome::exit_error;
            break;
        case OPT_IDELAY:
            o.idelay = number(optarg);
            if (!in_range("idelay", o.idelay, 100, 5000, error)) return parse_outcome::exit_error;
            break;
        case 's': o.operator_api = true; break;
        case 'v': o.version = true; break;
        case 'h':
            o.help = true;
            std::fputs(usage_text(o.program).c_str(), out);
            std::fflush(out);
            // Help ends parsing at once, so options after -h are neither read nor checked.
            return parse_outcome::exit_ok;
        default:
            std::fputs(vornal::tryHelpText(o.program).c_str(), err);
            return parse_outcome::exit_error;
        }
    }
    return parse_outcome::run;
}
