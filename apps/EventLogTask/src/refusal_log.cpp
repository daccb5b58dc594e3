// Refusals logged once per peer and minute.
#include "refusal_log.h"

namespace vornal {
namespace EventLogTask {

// Without a clock from the caller, the monotonic steady_clock is used, so a change of the
// wall-clock time does not shorten or stretch a quiet period.
RefusalLog::RefusalLog(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// A new key is logged at once with *quiet set to 0. A known key stays quiet for kQuietPeriod after
// its last logged refusal and counts what it silences. For example, refusals at 0 s, 10 s and 20
// s, then one at 61 s: the first and last are logged, and the last reports 2. *quiet is left
// untouched when false is returned.
bool RefusalLog::shouldLog(const std::string& peer, uint64_t* quiet) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = clock_();
    std::string key = peer;
    // Only a peer not yet remembered, arriving while the map is full, drops the entries whose last
    // line is at least a period old.
    if (peers_.find(key) == peers_.end() && peers_.size() >= kMaxPeers) {
        for (auto it = peers_.begin(); it != peers_.end();) {
            it = now - it->second.logged >= kQuietPeriod ? peers_.erase(it) : std::next(it);
        }
        if (peers_.size() >= kMaxPeers) key = "*";  // every peer beyond the bound
    }
    auto found = peers_.find(key);
    if (found == peers_.end()) {
        peers_[key] = Peer{now, 0};
        if (quiet) *quiet = 0;
        return true;
    }
    Peer& p = found->second;
    if (now - p.logged < kQuietPeriod) {
        ++p.quiet;
        return false;
    }
    if (quiet) *quiet = p.quiet;
    p.logged = now;
    p.quiet = 0;
    return true;
}

}  // namespace EventLogTask
}  // namespace vornal
