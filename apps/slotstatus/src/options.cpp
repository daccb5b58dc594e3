// Command line of the status tool: options, usage text and the index filter.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "slotstatus.h"

namespace vornal {
namespace slotstatus {

const char* const SLOTSTATUS_VERSION = "1.5.13";

namespace {

// Long-only codes start at 1000 so they can never equal a character code that getopt_long returns
// for a short option.
enum LongOnly { OPT_MEASURE = 1000, OPT_RF, OPT_IP, OPT_DBUV, OPT_CODES, OPT_SET_ALARM, OPT_CLR_ALARM, OPT_VERSION };

// One entry of the usage text, in the order it is shown.
struct Entry {
    // When this is null, the usage text shows only the long form.
    const char* shortName;  // null for long-only options
    const char* longName;
    const char* type;
    const char* description;
};

// This table feeds only the usage text. The parser has its own longOptions table, so a new option
// must be added to both. The "=CODE" suffix is for display only, and --version is appended to the
// text separately.
const Entry kEntries[] = {
    {"m", "module", "FLAG", "Show module info."},
    {"o", "out", "FLAG", "Show output info."},
    {"i", "in", "FLAG", "Show input info."},
    {"c", "cam", "FLAG", "Show cam info."},
    {"r", "rmx", "FLAG", "Show remuxer info."},
    {"n", "numeric", "FLAG", "Show numeric alarm codes only."},
    {"v", "verbose", "FLAG", "Show detailed info."},
    {"p", "sitask", "FLAG", "Show sitask statistics."},
    {"s", "services", "FLAG", "Show service data on inputs and outputs."},
    {"t", "streams", "FLAG", "Show streams data on inputs and outputs."},
    {"b", "bitrate", "FLAG", "Show bitrate data on inputs and outputs."},
    {"a", "alarm", "FLAG", "Show alarm list."},
    {"d", "decimal", "FLAG", "Use decimal identifiers only."},
    {nullptr, "measure", "FLAG", "Show measurement data"},
    {nullptr, "rf", "FLAG", "Show only RF inputs/outpus."},
    {nullptr, "ip", "FLAG", "Show only IP inputs/outpus."},
    {nullptr, "dbuv", "FLAG", "Show power readings in dBuV."},
    {nullptr, "codes", "FLAG", "Show alarm codes and exit."},
    {nullptr, "setAlarm=CODE", "INTEGER, default=-1", "Set alarm with CODE value and exit."},
    {nullptr, "clrAlarm=CODE", "INTEGER, default=-1", "Clear alarm with CODE value and exit."},
    {"h", "help", "FLAG", "Show help."},
};

// A whole decimal number that fits a long; false otherwise.
bool decimal(const char* text, long& value) {
    char* end = nullptr;
    // strtol sets errno only on overflow, so errno is cleared first to make the check below mean
    // this call alone.
    errno = 0;
    value = std::strtol(text, &end, 10);
    // end != text rejects an empty or digitless string, and *end == '\0' rejects trailing
    // characters. So "12x" fails, while "-5" and " 7" (strtol skips leading spaces) succeed.
    return errno == 0 && end != text && *end == '\0';
}

}  // namespace

std::string usageText(const std::string& program) {
    // Starts with the flag synopsis: run prints "usage: " and the program name in front of it.
    std::string text = " [ -moicrnvpstbadh ] [ID1] [ID2] ...\n\n"
                       "Use the optional ID parameters (non-zero) to show info about specific indexes.\n"
                       "For example:\n " +
                       program + " 1 2 will show info about indexes 1 and 2 for all subsystems.\n\nFlags: \n";
    for (const Entry& e : kEntries) {
        text += "   ";
        if (e.shortName) text += std::string("[ -") + e.shortName + " ] ";
        text += std::string("[ --") + e.longName + " ] (type=" + e.type + ")\n          " + e.description + "\n";
    }
    text += "\n   [ --version ] (type=FLAG)\n          Output version information and exit.\n";
    return text;
}

int parseOptions(int argc, char** argv, Options& o) {
    // Every entry has a null flag pointer, so getopt_long returns the val field as the option
    // code. The all-zero entry at the end is the terminator getopt_long needs.
    static const struct option longOptions[] = {
        {"module", no_argument, nullptr, 'm'},   {"out", no_argument, nullptr, 'o'},
        {"in", no_argument, nullptr, 'i'},       {"cam", no_argument, nullptr, 'c'},
        {"rmx", no_argument, nullptr, 'r'},      {"numeric", no_argument, nullptr, 'n'},
        {"verbose", no_argument, nullptr, 'v'},  {"sitask", no_argument, nullptr, 'p'},
        {"services", no_argument, nullptr, 's'}, {"streams", no_argument, nullptr, 't'},
        {"bitrate", no_argument, nullptr, 'b'},  {"alarm", no_argument, nullptr, 'a'},
        {"decimal", no_argument, nullptr, 'd'},  {"measure", no_argument, nullptr, OPT_MEASURE},
        {"rf", no_argument, nullptr, OPT_RF},    {"ip", no_argument, nullptr, OPT_IP},
        {"dbuv", no_argument, nullptr, OPT_DBUV}, {"codes", no_argument, nullptr, OPT_CODES},
        {"setAlarm", required_argument, nullptr, OPT_SET_ALARM},
        {"clrAlarm", required_argument, nullptr, OPT_CLR_ALARM},
        {"help", no_argument, nullptr, 'h'},     {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    o.program = argc > 0 && argv[0] != nullptr ? argv[0] : "slotstatus";
    // With opterr at 0, getopt_long prints nothing itself. Unknown options and a missing
    // setAlarm/clrAlarm argument come back as '?' and reach the default case below.
    opterr = 0;
    // Restarts scanning at argv[1], so the parse does not depend on any earlier getopt state.
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "moicrnvpstbadh", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'm': o.module = true; break;
        case 'o': o.out = true; break;
        case 'i': o.in = true; break;
        case 'c': o.cam = true; break;
        case 'r': o.rmx = true; break;
        case 'n': o.numeric = true; break;
        case 'v': o.verbose = true; break;
        case 'p': o.sitask = true; break;
        case 's': o.services = true; break;
        case 't': o.streams = true; break;
        case 'b': o.bitrate = true; break;
        case 'a': o.alarm = true; break;
        case 'd': o.decimal = true; break;
        case 'h': o.help = true; break;
        case OPT_MEASURE: o.measure = true; break;
        case OPT_RF: o.rf = true; break;
        case OPT_IP: o.ip = true; break;
        case OPT_DBUV: o.dbuv = true; break;
        case OPT_CODES: o.codes = true; break;
        case OPT_VERSION: o.version = true; break;
        case OPT_SET_ALARM:
        case OPT_CLR_ALARM:
            // c chooses the target field. A value that is not a whole decimal number stops the
            // parse with an error and return -1.
            if (!decimal(optarg, c == OPT_SET_ALARM ? o.setAlarm : o.clrAlarm)) {
                std::fprintf(stderr, "%s: invalid numeric value: %s\n", o.program.c_str(), optarg);
                return -1;
            }
            break;
        default:
            std::fprintf(stderr, "Try `%s --help' for more information.\n", o.program.c_str());
            return -1;
        }
    }
    // GNU getopt_long moves non-option arguments behind the options, so every index argument lies
    // at or after optind.
    o.firstArgument = optind;
    return 0;
}

std::set<unsigned> indexFilter(int argc, char** argv, const Options& o) {
    std::set<unsigned> filter;
    for (int i = o.firstArgument; i < argc; ++i) {
        // With no end pointer checked, "3abc" reads as 3 and "abc" as 0. A zero value is dropped,
        // and the set merges duplicates. An empty result means no filter: every index is shown.
        const long value = std::strtol(argv[i], nullptr, 10);
        if (value != 0) filter.insert(static_cast<unsigned>(value));
    }
    return filter;
}

}  // namespace slotstatus
}  // namespace vornal
