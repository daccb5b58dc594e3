#pragma once
// What every report shares: prefixed lines, alarm lines, identifiers,
// addresses, time in state and the bounded retry of a locked read.
#include <cstdint>
#include <functional>
#include <string>

#include <moduleipc/shared_memory_block.h>

#include "slotstatus.h"

namespace vornal {
namespace slotstatus {

// Prints the prefix, a space and the formatted text.
void line(const std::string& prefix, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints the formatted text as it is (a continuation or a line without prefix).
void text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The active alarm lines of a block's alarm part.
void alarmLines(const Context& c, const std::string& prefix, const shm_alarms& alarms);
// Loads the definitions of the view's tag into it.
void loadAlarms(const Context& c, shm_alarms& alarms);

// Time in state: four counters; the last two are named by the report kind.
void timeInState(const std::string& prefix, const uint32_t seconds[4], const char* third, const char* fourth);

// 16-bit identifiers ("0x%04x", decimal with -d), 8-bit ones ("0x%02x" / "%u")
// and PIDs of stream lists ("0x%04x" / "%04u").
std::string id16(const Settings& s, unsigned value);
std::string id8(const Settings& s, unsigned value);
std::string pid(const Settings& s, unsigned value);

// Dotted text of an IPv4 address held as a host-order number.
std::string dotted(uint32_t address);

// Calls read up to 31 times, 100 ms apart, until it gives a value >= 0; the
// last value.
int retried(const std::function<int()>& read);

// Reads four consecutive u32 counters of a block.
void counters(const shared_memory_block& b, std::size_t offset, uint32_t out[4]);

// The alarm words and tag of each block kind.
struct BlockKind {
    const char* tag;
    unsigned words;
};
extern const BlockKind kBlockKinds[8];

}  // namespace slotstatus
}  // namespace vornal
