#pragma once
// Process clock ticks of the PSI/SI input task (times(), 100 per second) and its steady clock, both replaceable by tests.
#include <cstdint>

namespace vornal {
namespace sitask {

using tick_source = uint32_t (*)();

// The current tick count; compare two counts by unsigned 32-bit subtraction.
uint32_t ticks();

// Replaces the tick source (nullptr restores times()); returns the previous one.
tick_source set_tick_source(tick_source source);

using steady_source = int64_t (*)();

// Nanoseconds of the steady clock (the mux time's reference), with a replaceable source for tests.
int64_t steady_ns();

// Replaces the steady-clock source (nullptr restores the steady clock); returns the previous one.
steady_source set_steady_source(steady_source source);

}  // namespace sitask
}  // namespace vornal
