#pragma once
// The command-line texts the module's programs share: their range errors,
// their try-help line and the usage lines of the options every task has.
#include <string>

namespace vornal {

// "parameter range error: NAME must be >= LOW" below the range, "... must be
// <= HIGH" above it; empty inside [low, high].
std::string rangeError(const std::string& name, long value, long low, long high);

// "Try `PROGRAM --help' for more information.\n"
std::string tryHelpText(const std::string& program);

// The usage lines of -c/--console and -l/--level.
inline constexpr char USAGE_CONSOLE_LEVEL[] =
    "   [ -c ] [ --console ] (type=FLAG)\n"
    "          Log to console. Default: not print to console.\n"
    "   [ -l ] [ --level ] (type=INTEGER, range=3...7, default=5)\n"
    "          Max log level value to print:\n"
    "           3 == ERROR\n"
    "           4 == WARNING\n"
    "           5 == NOTICE\n"
    "           6 == INFORMATION\n"
    "           7 == DEBUG\n";

// The usage lines of -v/--version and -h/--help.
inline constexpr char USAGE_VERSION_HELP[] =
    "   [ -v ] [ --version ] (type=FLAG)\n"
    "          Program version and exit.\n"
    "   [ -h ] [ --help ] (type=FLAG)\n"
    "          Display this help and exit.\n";

}  // namespace vornal
