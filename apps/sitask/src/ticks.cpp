// Process clock ticks of the PSI/SI input task: times() unless a test installed its own source.
#include "ticks.h"

#include <sys/times.h>

#include <atomic>
#include <chrono>

namespace vornal {
namespace sitask {

namespace {

uint32_t process_times() {
    struct tms unused;
    return static_cast<uint32_t>(::times(&unused));
}

std::atomic<tick_source> g_source{&process_times};

int64_t steady_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<steady_source> g_steady{&steady_clock_ns};

}  // namespace

uint32_t ticks() { return g_source.load(std::memory_order_relaxed)(); }

tick_source set_tick_source(tick_source source) {
    return g_source.exchange(source ? source : &process_times);
}

int64_t steady_ns() { return g_steady.load(std::memory_order_relaxed)(); }

steady_source set_steady_source(steady_source source) {
    return g_steady.exchange(source ? source : &steady_clock_ns);
}

}  // namespace sitask
}  // namespace vornal
