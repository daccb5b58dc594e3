// Process clock ticks of the PSI/SI input task: times() unless a test installed its own source.
#include "ticks.h"

#include <sys/times.h>

#include <atomic>

namespace vornal {
namespace sitask {

namespace {

uint32_t process_times() {
    struct tms unused;
    return static_cast<uint32_t>(::times(&unused));
}

std::atomic<tick_source> g_source{&process_times};

}  // namespace

uint32_t ticks() { return g_source.load(std::memory_order_relaxed)(); }

tick_source set_tick_source(tick_source source) {
    return g_source.exchange(source ? source : &process_times);
}

}  // namespace sitask
}  // namespace vornal
