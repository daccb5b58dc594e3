#pragma once
// Refusals of the service's calls are logged once per peer and minute, so a
// peer that floods the service with calls it refuses does not fill the log.
#include <chrono>
#include <cstddef>
#include <utility>

#include <platform/refusal_throttle.h>

namespace vornal {
namespace EventLogTask {

// shouldLog(peer, &quiet) with the peer ("" when unknown): true when the
// refusal is to be logged, with the count of the peer's refusals not logged
// since its last line in *quiet.
class RefusalLog : public vornal::RefusalThrottle {
public:
    // How long a peer's refusals stay quiet after one was logged.
    static constexpr std::chrono::seconds kQuietPeriod{60};
    // Peers remembered at once; past it the ones quiet for a minute are
    // forgotten, and while all are recent the rest share one entry.
    static constexpr size_t kMaxPeers = 256;

    // The clock is the monotonic one unless a test gives its own.
    explicit RefusalLog(Clock clock = nullptr)
        : RefusalThrottle(kQuietPeriod, kMaxPeers,
                          clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}
};

}  // namespace EventLogTask
}  // namespace vornal
