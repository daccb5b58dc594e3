#pragma once
// Logging of the RF output daemon: optional lines are gated by bits of the
// debug-flag word that the logging configuration fills.
#include <cstdint>

#include <platform/log.h>

namespace vornal {
namespace rfemit {

// Bits of the debug-flag word.
constexpr uint32_t DEBUG_GENERAL = 0x20;
constexpr uint32_t DEBUG_MODULATOR = 0x40;
constexpr uint32_t DEBUG_UPCONVERTER = 0x80;

// The debug-flag word (section "rfemit" of the logging configuration).
extern uint32_t debugFlags;

}  // namespace rfemit
}  // namespace vornal

// A line sent only while one of the bits is set in the debug-flag word.
#define RFEMIT_DEBUG_LOG(bits, priority, ...)                                                  \
    do {                                                                                       \
        if ((::vornal::rfemit::debugFlags & (bits)) != 0) ::vornal::logSys((priority), __VA_ARGS__); \
    } while (0)
