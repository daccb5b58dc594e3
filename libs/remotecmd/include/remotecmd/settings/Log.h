#pragma once
// The log mask of the program that links the library, and the framework's
// log lines gated by it.
#include <cstdint>

#include <remotecmd/namespace.h>

// Defined by the program (the remote management daemon, each test program):
// bit 0x10 turns the framework's and the commands' log lines on.  The
// library reads it at every log call and never writes it.
extern uint32_t conf_log;

namespace vornal_remote_control {

constexpr uint32_t LOG_FRAMEWORK_BIT = 0x10;

inline bool frameworkLogOn() { return (conf_log & LOG_FRAMEWORK_BIT) != 0; }

// syslog through the platform's logger, only while the bit is set.
void logFramework(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vornal_remote_control
