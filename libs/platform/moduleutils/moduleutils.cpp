// Stand-ins of the module utilities: first run after boot, MAC addresses,
// setting the clock.
#include "platform/moduleutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include <platform/files.h>
#include <platform/paths.h>
#include <platform/timefuncs.h>

namespace vornal {

// The name goes in unchecked and unrooted; first_running_after_boot builds the same
// "<name>.started" file under the rooted /run itself.
std::string firstRunMarker(const std::string& name) { return "/run/" + name + ".started"; }

}  // namespace vornal

bool first_running_after_boot(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    const std::string text(name);
    // A name that is a path rather than a single file name is refused, as are "." and "..".
    if (text.find('/') != std::string::npos || text == "." || text == "..") return false;
    const std::string folder = vornal::rootedPath("/run");
    // The open below needs the folder to exist; this result is not checked, so a failure here
    // shows only as a false answer.
    vornal::createDirectory("/run", 0755);
    // O_EXCL: of two processes asking at once, one only is first.
    const int fd = ::open((folder + "/" + text + ".started").c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Any failure answers false, an existing marker (EEXIST) included; the descriptor is only
    // needed to create the file.
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

int get_mac(int index, uint8_t bytes[6]) {
    if (index < 0 || bytes == nullptr) return -1;
    const std::string path = "/sys/class/net/eth" + std::to_string(index) + "/address";
    std::string text;
    if (!vornal::readFILEtoString(path, text)) return -1;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.size() != 17) return -1;
    uint8_t parsed[6];
    for (int i = 0; i < 6; i++) {
        // Pair i sits at 3*i and 3*i+1 with its colon at 3*i+2; the last pair has no colon after
        // it.
        const char hi = text[i * 3], lo = text[i * 3 + 1];
        if (!std::isxdigit(static_cast<unsigned char>(hi)) || !std::isxdigit(static_cast<unsigned char>(lo)))
            return -1;
        if (i < 5 && text[i * 3 + 2] != ':') return -1;
        // Maps a digit already checked by isxdigit to 0..15; 'f' or 'F' gives 15.
        auto nibble = [](char c) {
            return static_cast<uint8_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                     : std::tolower(c) - 'a' + 10);
        };
        // "ab" gives 0xa << 4 | 0xb, which is 0xAB.
        parsed[i] = static_cast<uint8_t>(nibble(hi) << 4 | nibble(lo));
    }
    // The bytes are copied only after all six parsed, so a malformed address leaves the caller's
    // bytes untouched.
    for (int i = 0; i < 6; i++) bytes[i] = parsed[i];
    return 0;
}

bool timeSet(time_t t) {
    // The kernel holds times up to KTIME_SEC_MAX (INT64_MAX nanoseconds).
    constexpr time_t kLast = 9223372035;
    // Out-of-range times are refused with EINVAL before the clock is touched.
    if (t < 0 || t > kLast) {
        errno = EINVAL;
        return false;
    }
    timeval tv{};
    tv.tv_sec = t;
    tv.tv_usec = 0;
    // Under a platform root this moves only the simulated clock's offset, never the host clock.
    return vornal::platformtime::setSystemTime(tv) == 0;
}
