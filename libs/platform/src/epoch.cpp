// The earliest plausible time of this run: the build time of this software.
#include "platform/epoch.h"

#include <ctime>
#include <cstring>

namespace vornal {

int64_t getBestTimeEpoch() {
    struct tm built;
    std::memset(&built, 0, sizeof built);
    // __DATE__ is "Mmm dd yyyy" (day blank-padded), __TIME__ "hh:mm:ss".
    if (strptime(__DATE__ " " __TIME__, "%b %d %Y %H:%M:%S", &built) == nullptr) return 0;
    return static_cast<int64_t>(timegm(&built));
}

}  // namespace vornal
