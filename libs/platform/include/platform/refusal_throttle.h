#pragma once
// Refusals of outside input logged at most once a period per key (a peer, a
// slot), each line able to carry the count of the key's refusals left
// unlogged since its last one, so that a flood of refused calls does not
// flood the log.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/reloj.h"

namespace vornal {

class RefusalThrottle {
public:
    using Clock = FuncionAhora;

    // Keys remembered at once are at most maxKeys: past it the ones quiet for
    // a period are forgotten, and while all are recent the newcomers share
    // one entry ("*").  The clock is the programs' one (ahora()) unless a
    // caller gives its own.
    RefusalThrottle(std::chrono::steady_clock::duration period, size_t maxKeys, Clock clock = nullptr);

    // One refusal under key: true when it is to be logged, with the count of
    // the key's refusals not logged since its last line in *quiet (when not
    // null).
    bool shouldLog(const std::string& key, uint64_t* quiet);

private:
    struct Entry {
        Instante logged;
        uint64_t quiet = 0;
    };
    const std::chrono::steady_clock::duration period_;
    const size_t maxKeys_;
    const Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    // No entry can have been quiet for a period before this.
    Instante firstQuiet_{};
};

}  // namespace vornal
