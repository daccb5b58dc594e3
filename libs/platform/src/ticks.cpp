// The module tasks' clock: times(), the steady clock and nanosleep unless a test installed its own sources.
#include "platform/ticks.h"

#include <sys/times.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace vornal {

namespace {

uint32_t process_times() {
    struct tms unused;
    return static_cast<uint32_t>(::times(&unused));
}

// Atomic function pointers let a test swap a source while other threads call through it; only the
// pointer is shared, so relaxed loads suffice.
std::atomic<tick_source> g_source{&process_times};

int64_t steady_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<steady_source> g_steady{&steady_clock_ns};

void real_sleep(uint32_t ms) {
    struct timespec left;
    left.tv_sec = ms / 1000;
    // 1500 ms becomes 1 s and 500000000 ns.
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep writes the time left back into left, so a sleep cut short by a signal resumes with
    // only the remainder.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::atomic<sleep_source> g_sleep{&real_sleep};

}  // namespace

uint32_t ticks() { return g_source.load(std::memory_order_relaxed)(); }

tick_source set_tick_source(tick_source source) {
    // A null source restores the real one; the previous is returned so a test can put it back.
    return g_source.exchange(source ? source : &process_times);
}

int64_t steady_ns() { return g_steady.load(std::memory_order_relaxed)(); }

steady_source set_steady_source(steady_source source) {
    return g_steady.exchange(source ? source : &steady_clock_ns);
}

void sleep_ms(uint32_t ms) { g_sleep.load(std::memory_order_relaxed)(ms); }

sleep_source set_sleep_source(sleep_source source) { return g_sleep.exchange(source ? source : &real_sleep); }

}  // namespace vornal
