#pragma once
// Process clock ticks of the RF output daemon (times(), 100 per second), replaceable by tests.
#include <cstdint>

namespace vornal {
namespace rfemit {

using tick_source = uint32_t (*)();

constexpr uint32_t TICKS_PER_SECOND = 100;

// The current tick count; compare two counts by unsigned 32-bit subtraction.
uint32_t ticks();

// Replaces the tick source (nullptr restores times()); returns the previous one.
tick_source set_tick_source(tick_source source);

}  // namespace rfemit
}  // namespace vornal
