#pragma once
// The PSI/SI input task's log mask: which optional lines it writes (set from the logging configuration).
#include <atomic>
#include <cstdint>

namespace vornal {
namespace sitask {

constexpr uint32_t LOG_DEMUX_ALARMS = 0x10;  // the demultiplexer's alarm lines
constexpr uint32_t LOG_TABLES = 0x20;        // the table processor's and query service's lines

extern std::atomic<uint32_t> logMask;

inline bool logging(uint32_t bits) { return (logMask.load(std::memory_order_relaxed) & bits) != 0; }

// A table processor line, written only while LOG_TABLES is set.
#define TABLE_LOG(priority, ...)                                        \
    do {                                                                \
        if (::vornal::sitask::logging(::vornal::sitask::LOG_TABLES))    \
            ::vornal::logSys(priority, __VA_ARGS__);                    \
    } while (0)

}  // namespace sitask
}  // namespace vornal
