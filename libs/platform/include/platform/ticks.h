#pragma once
// The module tasks' clock: process clock ticks (times(), 100 per second), the
// steady clock in nanoseconds and the sleep of paced loops, each replaceable
// by tests so that waits run in simulated time.
#include <cstdint>

namespace vornal {

using tick_source = uint32_t (*)();

// The current tick count; compare two counts by unsigned 32-bit subtraction.
uint32_t ticks();

// Replaces the tick source (nullptr restores times()); returns the previous one.
tick_source set_tick_source(tick_source source);

using steady_source = int64_t (*)();

// Nanoseconds of the steady clock, with a replaceable source for tests.
int64_t steady_ns();

// Replaces the steady-clock source (nullptr restores the steady clock); returns the previous one.
steady_source set_steady_source(steady_source source);

using sleep_source = void (*)(uint32_t ms);

// Sleeps ms milliseconds of the steady clock; a sleep cut short by a signal goes on for the time left.
void sleep_ms(uint32_t ms);

// Replaces the sleep (nullptr restores the real one); returns the previous one.  A test's sleep usually moves
// its steady source forward by ms.
sleep_source set_sleep_source(sleep_source source);

}  // namespace vornal
