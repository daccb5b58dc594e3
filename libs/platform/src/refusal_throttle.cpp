// Refusal lines at most once a period per key.
#include "platform/refusal_throttle.h"

#include <iterator>

namespace vornal {

RefusalThrottle::RefusalThrottle(std::chrono::steady_clock::duration period, size_t maxKeys, Clock clock)
    : period_(period), maxKeys_(maxKeys), clock_(clock ? std::move(clock) : Clock([] { return ahora(); })) {}

bool RefusalThrottle::shouldLog(const std::string& key, uint64_t* quiet) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Instante now = clock_();
    std::string entryKey = key;
    if (entries_.find(entryKey) == entries_.end() && entries_.size() >= maxKeys_) {
        // Looked through only once one may have gone quiet for a period: a
        // stream of new keys while all are recent costs no pass each.
        if (now >= firstQuiet_) {
            Instante oldest = now;
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (now - it->second.logged >= period_) {
                    it = entries_.erase(it);
                } else {
                    if (it->second.logged < oldest) oldest = it->second.logged;
                    ++it;
                }
            }
            firstQuiet_ = oldest + period_;
        }
        if (entries_.size() >= maxKeys_) entryKey = "*";  // every key beyond the bound
    }
    auto found = entries_.find(entryKey);
    if (found == entries_.end()) {
        entries_[entryKey] = Entry{now, 0};
        if (quiet) *quiet = 0;
        return true;
    }
    Entry& e = found->second;
    if (now - e.logged < period_) {
        ++e.quiet;
        return false;
    }
    if (quiet) *quiet = e.quiet;
    e.logged = now;
    e.quiet = 0;
    return true;
}

}  // namespace vornal
