// The command-line texts the module's programs share.
#include "platform/options.h"

namespace vornal {

// Returns an empty string when low <= value <= high; for example name "port", value 0 and low 1
// give "parameter range error: port must be >= 1".
std::string rangeError(const std::string& name, long value, long low, long high) {
    if (value < low) return "parameter range error: " + name + " must be >= " + std::to_string(low);
    if (value > high) return "parameter range error: " + name + " must be <= " + std::to_string(high);
    return {};
}

std::string tryHelpText(const std::string& program) {
    return "Try `" + program + " --help' for more information.\n";
}

}  // namespace vornal
