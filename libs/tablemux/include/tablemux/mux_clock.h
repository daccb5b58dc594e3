#pragma once
// The clock the paced output muxer and its packet sources read: 64-bit
// nanoseconds of the steady clock, and the producer's timed sleep on it.
// Tests put in a clock they move by hand.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vornal {

class MuxClock {
public:
    virtual ~MuxClock() = default;
    // Now, in ns.
    virtual int64_t now() = 0;
    // Sleeps on `wakeUp` (its lock held by the caller) until it is notified,
    // a spurious wake-up, or the clock reaching `deadline`.  True when the
    // deadline has been reached.
    virtual bool waitUntil(std::condition_variable& wakeUp, std::unique_lock<std::mutex>& lock, int64_t deadline) = 0;

    // The monotonic clock of the system (waits with absolute deadlines on
    // CLOCK_MONOTONIC).
    static std::shared_ptr<MuxClock> steady();
};

}  // namespace vornal
