#pragma once
// Process clock ticks of the PSI/SI input task (times(), 100 per second), with a replaceable source for tests.
#include <cstdint>

namespace vornal {
namespace sitask {

using tick_source = uint32_t (*)();

// The current tick count; compare two counts by unsigned 32-bit subtraction.
uint32_t ticks();

// Replaces the tick source (nullptr restores times()); returns the previous one.
tick_source set_tick_source(tick_source source);

}  // namespace sitask
}  // namespace vornal
