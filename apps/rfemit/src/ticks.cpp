// Process clock ticks of the RF output daemon: times() unless a test installed its own source.
#include "ticks.h"

#include <sys/times.h>

#include <atomic>

namespace vornal {
namespace rfemit {

namespace {

uint32_t process_times() {
    struct tms unused;
    return static_cast<uint32_t>(::times(&unused));
}

std::atomic<tick_source> g_source{&process_times};

}  // namespace

uint32_t ticks() { return g_source.load(std::memory_order_relaxed)(); }

tick_source set_tick_source(tick_source source) { return g_source.exchange(source ? source : &process_times); }

}  // namespace rfemit
}  // namespace vornal
