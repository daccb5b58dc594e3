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
// logSys() is syslog() with two additions: HEADEND_LOG_STDERR=1 in the
// environment copies every line to standard error, and a process may install
// a capture function (tests use it to see the lines a component logs).
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <syslog.h>

namespace vornal {

extern const std::string LOG_CONFIG_FILE;  // "/etc/vornal/logging.conf"

// syslog(priority, format, ...) through the capture hook.
void logSys(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vlogSys(int priority, const char* format, va_list ap);

// Installs (or, with an empty function, removes) a function that receives
// every line logged by this process, after formatting.
void setLogCapture(std::function<void(int priority, const std::string& line)> capture);

}  // namespace vornal

// Opens syslog under ident (when not null), reads the logging configuration
// for the section name into *mask and watches the configuration with the
// inotify descriptor fd (non-blocking, from inotify_init1).  Returns the watch
// descriptor to hand to wait_for_inotify_changes(), or -1 when the
// configuration's folder cannot be watched.
int configure_global_syslog(const char* ident, const char* name, unsigned long* mask, int fd);
int configure_global_syslog(const char* ident, const char* name, uint32_t* mask, int fd);

// Non-zero when the logging configuration changed since the last call.  Never
// blocks: it drains the pending events of the non-blocking descriptor.
int wait_for_inotify_changes(int fd, int watch);

// Module task logging: messages of level <= level are emitted; destinations
// is a bit set, 1 = syslog, 2 = console (standard error).
void log_setup(int level, int destinations);
void log_function(int level, int module, const char* format, ...) __attribute__((format(printf, 3, 4)));
