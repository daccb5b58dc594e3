#pragma once
// Logging of the headend programs.
//
// Programs log through syslog.  Which optional messages a program emits is
// decided by a mask word that configure_global_syslog() fills from the
// logging configuration file, LOG_CONFIG_FILE, and that the program re-reads
// whenever wait_for_inotify_changes() reports that the file changed.
//
// The configuration file holds lines "name = mask" (mask in decimal or 0x
// hex); the line whose name is the section name given to
// configure_global_syslog() applies, else the line named "*"; '#' starts a
// comment.  Without a matching line the mask is left as it is.
//
// The module tasks use log_setup()/log_function() with syslog levels 3
// (error) to 7 (debug) and an optional console copy.
//
// Which priorities a process emits is its syslog priority mask: none of
// the information (6) and debug (7) lines until the configuration sets bit
// LOG_DETAIL_BIT of the program's mask, every level up to the task's own with
// log_setup().  A line whose priority is off is neither formatted nor sent;
// logOn() tells beforehand, so a caller can also skip working out the values
// of such a line.  The syslog connection is opened once: when no log daemon
// listens, lines are not offered to syslog again until the daemon is there
// (looked for again after a while and whenever the configuration is read).
//
// logSys() is syslog() with two additions: HEADEND_LOG_STDERR=1 in the
// environment copies every line that is on to standard error, and a process
// may install a capture function (tests use it to see the lines a component
// logs, whatever their priority).
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <syslog.h>

namespace vornal {

extern const std::string LOG_CONFIG_FILE;  // "/etc/vornal/logging.conf"

// The bit of a program's mask that turns its information and debug lines on.
constexpr unsigned long LOG_DETAIL_BIT = 0x10;

namespace logdetail {
extern std::atomic<int> priorities;  // the syslog priority mask in force
extern std::atomic<bool> everything; // a capture function is installed
}  // namespace logdetail

// True when a line of this priority is formatted and sent (or captured).
inline bool logOn(int priority) {
    return (logdetail::priorities.load(std::memory_order_relaxed) & LOG_MASK(LOG_PRI(priority))) != 0 ||
           logdetail::everything.load(std::memory_order_relaxed);
}

// logSys() behind logOn(): the values of a line that is off are not even
// worked out.
#define VORNAL_LOG(priority, ...)                                            \
    do {                                                                     \
        if (::vornal::logOn(priority)) ::vornal::logSys((priority), __VA_ARGS__); \
    } while (0)

// Sets the process's syslog priority mask (setlogmask(), LOG_UPTO(...));
// returns the one it replaces.  0 leaves it and only reads it.
int setLogPriorities(int mask);

// syslog(priority, format, ...) through the capture hook.
void logSys(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vlogSys(int priority, const char* format, va_list ap);

// Installs (or, with an empty function, removes) a function that receives
// every line logged by this process, after formatting, whatever its priority
// (syslog and standard error still get only the lines that are on).
void setLogCapture(std::function<void(int priority, const std::string& line)> capture);

}  // namespace vornal

// Opens syslog under ident (when not null), reads the logging configuration
// for the section name into *mask, sets the priority mask from it (up to
// debug with LOG_DETAIL_BIT, else up to notice) and watches the configuration with the
// inotify descriptor fd (non-blocking, from inotify_init1).  Returns the watch
// descriptor to hand to wait_for_inotify_changes(), or -1 when the
// configuration's folder cannot be watched.
int configure_global_syslog(const char* ident, const char* name, unsigned long* mask, int fd);
int configure_global_syslog(const char* ident, const char* name, uint32_t* mask, int fd);

// Non-zero when the logging configuration changed since the last call.  Never
// blocks: it drains the pending events of the non-blocking descriptor.
int wait_for_inotify_changes(int fd, int watch);

// Module task logging: messages of level <= level are emitted, by
// log_function() and by the libraries (the priority mask becomes
// LOG_UPTO(level)); destinations is a bit set, 1 = syslog, 2 = console
// (standard error).
void log_setup(int level, int destinations);
void log_function(int level, int module, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The same with a component tag: a tag that is neither null nor empty starts
// the line as "tag: "; null or "" writes the line alone.
void log_function(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
