/*
 * Reads the uptime and boot time from files under the platform root, with clock fallbacks, and
 * keeps past uptime records in a global singly linked list, longest uptime first. read_records
 * parses "utime:btime:sys" lines, skipping the current boot, and hands each to add_urec, which
 * allocates a node and inserts it in order; del_urec unlinks one node and frees it. Nodes are
 * heap-allocated and owned by urec_list.
 */
#include "platform/uptime.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/utsname.h>

#include "platform/paths.h"

namespace vornal {

const std::string PROC_UPTIME_FILE = "/proc/uptime";
const std::string PROC_STAT_FILE = "/proc/stat";
const std::string UPTIME_RECORDS_FILE = "/var/spool/uptimed/records";

urec* urec_list = nullptr;

namespace {

// A whole non-negative number of seconds, or false.
bool parseSeconds(const std::string& text, time_t& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Rejects no digits, trailing text, overflow and negatives: "12x" and "-1" both fail.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < 0) return false;
    out = static_cast<time_t>(v);
    return true;
}

}  // namespace

time_t read_uptime() {
    std::ifstream in(rootedPath(PROC_UPTIME_FILE));
    double seconds = 0;
    // Only the first number, seconds since boot, is read and its fraction dropped; the range check
    // keeps the cast in bounds. Then CLOCK_BOOTTIME, then 0.
    if (in && (in >> seconds) && seconds >= 0 && seconds < static_cast<double>(LLONG_MAX))
        return static_cast<time_t>(seconds);
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0) return ts.tv_sec;
    return 0;
}

time_t readbootid() {
    std::ifstream in(rootedPath(PROC_STAT_FILE));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "btime ") != 0) continue;
        time_t btime = 0;
        std::string value = line.substr(6);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
        if (parseSeconds(value, btime)) return btime;
        // A malformed btime line ends the search rather than looking for another.
        break;
    }
    // With no usable btime, the boot time is derived as now minus uptime.
    return time(nullptr) - read_uptime();
}

const char* read_sysinfo() {
    // One static buffer: each call overwrites the text the last call returned.
    static char text[URECORD_SYSMAX + 1];
    utsname u{};
    if (uname(&u) != 0) {
        std::snprintf(text, sizeof text, "unknown");
    } else {
        std::snprintf(text, sizeof text, "%s %s", u.sysname, u.release);
    }
    return text;
}

urec* add_urec(time_t utime, time_t btime, const char* sys) {
    urec* rec = new urec();
    rec->utime = utime;
    rec->btime = btime;
    std::snprintf(rec->sys, sizeof rec->sys, "%s", sys != nullptr ? sys : "");
    rec->next = nullptr;
    urec** at = &urec_list;
    while (*at != nullptr && (*at)->utime >= utime) at = &(*at)->next;
    rec->next = *at;
    *at = rec;
    return rec;
}

void read_records(time_t current) {
    std::ifstream in(rootedPath(UPTIME_RECORDS_FILE));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t a = line.find(':');
        if (a == std::string::npos) continue;
        const std::size_t b = line.find(':', a + 1);
        if (b == std::string::npos) continue;
        time_t utime = 0, btime = 0;
        if (!parseSeconds(line.substr(0, a), utime) || !parseSeconds(line.substr(a + 1, b - a - 1), btime))
            continue;
        // The running boot is left out; only past boots are listed.
        if (btime == current) continue;
        // sys takes all after the second colon, colons included.
        add_urec(utime, btime, line.substr(b + 1).c_str());
    }
}

void del_urec(urec* rec) {
    if (rec == nullptr) return;
    for (urec** at = &urec_list; *at != nullptr; at = &(*at)->next) {
        if (*at == rec) {
            *at = rec->next;
            break;
        }
    }
    // Freed even when it was not found in the list.
    delete rec;
}

}  // namespace vornal
