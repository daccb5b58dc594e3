#pragma once
// Process clock ticks of the RF output daemon: the module tasks' clock
// (times(), 100 per second), replaceable by tests.
#include <cstdint>

#include "platform/ticks.h"

namespace vornal {
namespace rfemit {

using vornal::set_tick_source;
using vornal::tick_source;
using vornal::ticks;

constexpr uint32_t TICKS_PER_SECOND = 100;

}  // namespace rfemit
}  // namespace vornal
