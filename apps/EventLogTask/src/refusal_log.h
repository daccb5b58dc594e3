#pragma once
// Refusals of the service's calls are logged once per peer and minute, so a
// peer that floods the service with calls it refuses does not fill the log.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace vornal {
namespace EventLogTask {

class RefusalLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // How long a peer's refusals stay quiet after one was logged.
    static constexpr std::chrono::seconds kQuietPeriod{60};
    // Peers remembered at once; past it the ones quiet for a minute are
    // forgotten, and while all are recent the rest share one entry.
    static constexpr size_t kMaxPeers = 256;

    // The clock is the monotonic one unless a test gives its own.
    explicit RefusalLog(Clock clock = nullptr);

    // One refusal of a call from the peer ("" when unknown): true when it is
    // to be logged, with the count of the peer's refusals not logged since
    // its last line in *quiet.
    bool shouldLog(const std::string& peer, uint64_t* quiet);

private:
    struct Peer {
        std::chrono::steady_clock::time_point logged;
        uint64_t quiet = 0;
    };
    std::mutex mutex_;
    Clock clock_;
    std::map<std::string, Peer> peers_;
};

}  // namespace EventLogTask
}  // namespace vornal
