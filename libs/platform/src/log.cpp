/*
 * Logging over syslog. Each message is formatted into one string and checked against the priority
 * mask in logdetail::priorities. It then goes to syslog only while the daemon socket answers, to
 * standard error when asked or when HEADEND_LOG_STDERR starts with '1', and to an optional capture
 * function. configure_global_syslog opens syslog, reads a mask from the configuration file, picks
 * debug or notice as the highest level shown, and can add an inotify watch that
 * wait_for_inotify_changes later drains. log_setup and log_function form a second path with their
 * own level and destination bits that ends in the same emit.
 */
#include "platform/log.h"

#include <paths.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/paths.h"

namespace vornal {

const std::string LOG_CONFIG_FILE = "/etc/vornal/logging.conf";

namespace logdetail {
// Default mask: notice and more urgent priorities only.
std::atomic<int> priorities{LOG_UPTO(LOG_NOTICE)};
std::atomic<bool> everything{false};
}  // namespace logdetail

namespace {

// A process starts with its information and debug lines off.
[[maybe_unused]] const int g_initialPriorities = ::setlogmask(LOG_UPTO(LOG_NOTICE));

std::mutex g_captureMutex;
std::function<void(int, const std::string&)> g_capture;

int g_taskLevel = LOG_NOTICE;
// Destination bits used by taskLine: 1 sends lines through emit, 2 copies them to standard error.
int g_taskDestinations = 1;

bool stderrCopy() {
    const char* v = std::getenv("HEADEND_LOG_STDERR");
    return v != nullptr && v[0] == '1';
}

// Whether a log daemon listens on the syslog socket.  Without one, every
// syslog() call would try to connect again (three failing system calls a
// line); the socket is looked for once, then again only after kProbeAgain or
// when the configuration is read.
constexpr std::chrono::seconds kProbeAgain{30};
std::mutex g_daemonMutex;
bool g_daemonKnown = false;
bool g_daemonUp = false;
std::chrono::steady_clock::time_point g_nextProbe;

bool daemonListens() {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, _PATH_LOG, sizeof addr.sun_path - 1);
    // Datagram comes first; EPROTOTYPE means the socket exists but is of the other type, so a
    // stream connect is tried. Any other error, such as a missing socket, means no daemon.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
        int err = errno;
        ::close(fd);
        if (rc == 0) return true;
        if (err != EPROTOTYPE) return false;
    }
    return false;
}

bool syslogReachable() {
    std::lock_guard<std::mutex> lock(g_daemonMutex);
    const auto now = std::chrono::steady_clock::now();
    // A daemon found listening is not checked again; a missing one is probed again at most every
    // kProbeAgain.
    if (!g_daemonKnown || (!g_daemonUp && now >= g_nextProbe)) {
        g_daemonUp = daemonListens();
        g_daemonKnown = true;
        g_nextProbe = now + kProbeAgain;
    }
    return g_daemonUp;
}

void forgetDaemon() {
    std::lock_guard<std::mutex> lock(g_daemonMutex);
    g_daemonKnown = false;
}

// Formats into a 512-byte stack buffer using a copy of ap, because a consumed va_list cannot be
// reused. Longer output is formatted again from the untouched ap into a buffer of the exact size:
// 600 characters give n = 600 and a 601-byte vector.
std::string formatLine(const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, ap);
    return std::string(big.data(), static_cast<size_t>(n));
}

void emit(int priority, const std::string& line, bool console) {
    // A capture function sees lines that are off too; nothing else does.
    const bool on = (logdetail::priorities.load(std::memory_order_relaxed) & LOG_MASK(LOG_PRI(priority))) != 0;
    if (on && syslogReachable()) ::syslog(priority, "%s", line.c_str());
    if (on && (console || stderrCopy())) {
        std::string out = line;
        if (out.empty() || out.back() != '\n') out += '\n';
        std::fputs(out.c_str(), stderr);
    }
    std::function<void(int, const std::string&)> capture;
    {
        std::lock_guard<std::mutex> lock(g_captureMutex);
        // The capture is copied under the lock and called outside it, so it may log or call
        // setLogCapture without deadlocking on g_captureMutex.
        capture = g_capture;
    }
    if (capture) capture(priority, line);
}

std::string dirOf(const std::string& path) {
    auto pos = path.rfind('/');
    // "/etc/vornal/logging.conf" gives "/etc/vornal", "/x" gives "/", and a name without a slash
    // gives ".".
    return pos == std::string::npos ? std::string(".") : path.substr(0, pos == 0 ? 1 : pos);
}

std::string baseOf(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Reads the mask of section name (or "*") from the configuration file.
bool readMask(const char* name, unsigned long& mask) {
    std::ifstream in(rootedPath(LOG_CONFIG_FILE));
    if (!in) return false;
    bool haveDefault = false, haveNamed = false;
    unsigned long def = 0, named = 0;
    std::string line;
    while (std::getline(in, line)) {
        auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto strip = [](std::string s) {
            const char* ws = " \t\r\n";
            s.erase(0, s.find_first_not_of(ws));
            auto e = s.find_last_not_of(ws);
            s.erase(e == std::string::npos ? 0 : e + 1);
            return s;
        };
        std::string key = strip(line.substr(0, eq));
        std::string value = strip(line.substr(eq + 1));
        if (value.empty()) continue;
        errno = 0;
        char* end = nullptr;
        unsigned long v = std::strtoul(value.c_str(), &end, 0);
        if (errno != 0 || end == value.c_str() || *end != '\0') continue;
        if (name != nullptr && key == name) {
            named = v;
            haveNamed = true;
        } else if (key == "*") {
            def = v;
            haveDefault = true;
        }
    }
    if (haveNamed) {
        mask = named;
        return true;
    }
    if (haveDefault) {
        mask = def;
        return true;
    }
    return false;
}

}  // namespace

int setLogPriorities(int mask) {
    // setlogmask with 0 only queries, so a zero mask leaves the stored priorities as they were.
    const int old = ::setlogmask(mask);
    if (mask != 0) logdetail::priorities.store(mask, std::memory_order_relaxed);
    return old;
}

void vlogSys(int priority, const char* format, va_list ap) {
    if (!logOn(priority)) return;
    emit(priority, formatLine(format, ap), false);
}

void logSys(int priority, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vlogSys(priority, format, ap);
    va_end(ap);
}

void setLogCapture(std::function<void(int, const std::string&)> capture) {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    // everything is true exactly while a capture function is set.
    logdetail::everything.store(static_cast<bool>(capture), std::memory_order_relaxed);
    g_capture = std::move(capture);
}

}  // namespace vornal

int configure_global_syslog(const char* ident, const char* name, unsigned long* mask, int fd) {
    if (ident != nullptr) {
        static std::string keptIdent;  // openlog keeps the pointer
        keptIdent = ident;
        ::openlog(keptIdent.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    }
    // mask is both input and output: the caller's value stands when the file gives none.
    unsigned long m = mask != nullptr ? *mask : 0;
    if (vornal::readMask(name, m) && mask != nullptr) *mask = m;
    // LOG_DETAIL_BIT in the mask turns debug lines on; without it, notice is the highest level
    // shown.
    vornal::setLogPriorities((m & vornal::LOG_DETAIL_BIT) != 0 ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(LOG_NOTICE));
    // A reconfiguration forces the next line to probe for the daemon again.
    vornal::forgetDaemon();
    if (fd < 0) return -1;
    const std::string dir = vornal::dirOf(vornal::rootedPath(vornal::LOG_CONFIG_FILE));
    // The directory is watched rather than the file, so a file replaced by rename, or deleted and
    // recreated, is still noticed. Returns the watch descriptor, or -1 when fd is negative or
    // inotify fails.
    return inotify_add_watch(fd, dir.c_str(),
                             IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE);
}

int configure_global_syslog(const char* ident, const char* name, uint32_t* mask, int fd) {
    unsigned long m = mask != nullptr ? *mask : 0;
    int watch = configure_global_syslog(ident, name, mask != nullptr ? &m : nullptr, fd);
    // The upper bits of an unsigned long mask are cut off on return.
    if (mask != nullptr) *mask = static_cast<uint32_t>(m);
    return watch;
}

int wait_for_inotify_changes(int fd, int watch) {
    if (fd < 0) return 0;
    const std::string file = vornal::baseOf(vornal::LOG_CONFIG_FILE);
    bool changed = false;
    alignas(struct inotify_event) char buf[4096];
    // The loop ends only when read returns 0 or fails; the result is 1 if any event on watch names
    // the configuration file.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            if (ev->wd == watch && ev->len > 0 && file == ev->name) changed = true;
            // Each record is the fixed header followed by len bytes of padded name.
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
    return changed ? 1 : 0;
}

void log_setup(int level, int destinations) {
    vornal::g_taskLevel = level;
    // Only the mask is clamped to LOG_EMERG..LOG_DEBUG, so level 9 gives LOG_UPTO(LOG_DEBUG) while
    // g_taskLevel keeps 9.
    vornal::setLogPriorities(LOG_UPTO(level < LOG_EMERG ? LOG_EMERG : level > LOG_DEBUG ? LOG_DEBUG : level));
    vornal::g_taskDestinations = destinations;
}

namespace {

void taskLine(int level, const char* tag, const char* format, va_list ap) {
    // The task level filters first; emit then applies the global mask as well.
    if (level > vornal::g_taskLevel) return;
    std::string line = vornal::formatLine(format, ap);
    if (tag != nullptr && *tag != '\0') line = std::string(tag) + ": " + line;
    if (vornal::g_taskDestinations & 1) {
        // With bit 1 set, emit writes the standard error copy itself, so the line is not printed
        // twice.
        vornal::emit(level, line, (vornal::g_taskDestinations & 2) != 0);
    } else if (vornal::g_taskDestinations & 2) {
        if (line.empty() || line.back() != '\n') line += '\n';
        std::fputs(line.c_str(), stderr);
    }
}

}  // namespace

// The module number is ignored.
void log_function(int level, int /*module*/, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    taskLine(level, nullptr, format, ap);
    va_end(ap);
}

void log_function(int level, const char* tag, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    taskLine(level, tag, format, ap);
    va_end(ap);
}
