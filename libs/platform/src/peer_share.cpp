// The rule by which a server shares its connections among peer addresses.
#include "platform/peer_share.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace vornal {
namespace peershare {

namespace {

using Address = PeerShare::Address;

// The served connection of an address that gives way: idle longest, else
// the one whose message began first.
size_t servedVictim(const Address& a) { return a.idle != kNone ? a.idle : a.busy; }

// Of two addresses holding connections that are served, whether a gives way
// before b: it holds more, more of them wait, or it came last.
bool givesWayBefore(const Address& a, const Address& b) {
    if (a.held != b.held) return a.held > b.held;
    if (a.waiting != b.waiting) return a.waiting > b.waiting;
    return a.first > b.first;
}

}  // namespace

PeerShare::PeerShare(Limits limits) : limits_(limits) {
    if (limits_.served == 0) limits_.served = 1;
    if (limits_.perPeer == 0) limits_.perPeer = 1;
    if (limits_.held < limits_.served) limits_.held = limits_.served;
}

size_t PeerShare::recent(std::string_view peer, Clock::time_point now) const {
    const auto found = closed_.find(peer);
    if (found == closed_.end() || now - found->second.last > limits_.memory) return 0;
    return found->second.count;
}

void PeerShare::dropped(const std::string& peer, Clock::time_point now) {
    auto found = closed_.find(peer);
    if (found == closed_.end()) {
        if (closed_.size() >= limits_.rememberedPeers) {
            for (auto it = closed_.begin(); it != closed_.end();)
                it = now - it->second.last > limits_.memory ? closed_.erase(it) : std::next(it);
        }
        if (closed_.size() >= limits_.rememberedPeers) return;
        found = closed_.emplace(peer, Closed{}).first;
    }
    Closed& c = found->second;
    if (now - c.last > limits_.memory) c.count = 0;
    ++c.count;
    c.last = now;
}

size_t PeerShare::count(const std::vector<Held>& held, Clock::time_point now) {
    order_.resize(held.size());
    for (size_t i = 0; i < held.size(); ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return *held[a].peer < *held[b].peer; });
    addresses_.clear();
    size_t served = 0;
    for (const size_t i : order_) {
        const Held& h = held[i];
        if (addresses_.empty() || addresses_.back().peer != *h.peer) {
            addresses_.emplace_back();
            addresses_.back().peer = *h.peer;
            addresses_.back().first = h.taken;
        }
        Address& a = addresses_.back();
        if (h.taken < a.first) a.first = h.taken;
        ++a.open;
        if (h.served) {
            ++served;
            ++a.served;
            size_t& first = h.busy ? a.busy : a.idle;
            if (first == kNone || h.since < held[first].since) first = i;
        } else {
            ++a.waiting;
            if (a.oldestWaiting == kNone || h.since < held[a.oldestWaiting].since) a.oldestWaiting = i;
        }
    }
    for (Address& a : addresses_) a.held = a.open + recent(a.peer, now);
    return served;
}

const PeerShare::Address* PeerShare::find(std::string_view peer) const {
    const auto at = std::lower_bound(addresses_.begin(), addresses_.end(), peer,
                                     [](const Address& a, std::string_view p) { return a.peer < p; });
    return at != addresses_.end() && at->peer == peer ? &*at : nullptr;
}

Arrival PeerShare::arrive(const std::vector<Held>& held, const std::string& peer, Clock::time_point now) {
    const size_t served = count(held, now);
    Address mine;
    if (const Address* found = find(peer)) {
        mine = *found;
    } else {
        mine.held = recent(peer, now);
    }
    Arrival r;

    if (mine.open >= limits_.perPeer) {
        r.reason = Reason::OverShare;
        r.peer = peer;
        r.peerHeld = mine.open;
        if (mine.oldestWaiting != kNone) {
            r.drop = mine.oldestWaiting;
            r.place = Place::Wait;
        } else {
            r.drop = servedVictim(mine);
            r.place = Place::Serve;
        }
        dropped(peer, now);
        return r;
    }
    const bool placeFree = served < limits_.served;
    if (!placeFree) {
        // Every place taken: the address holding the most, if it holds
        // more than the newcomer's (a peer's only connection never giving way
        // to one with more open).
        const Address* top = nullptr;
        for (const Address& a : addresses_) {
            if (a.served == 0 || a.held <= mine.held || (a.open == 1 && mine.open > 1)) continue;
            if (top == nullptr || givesWayBefore(a, *top)) top = &a;
        }
        if (top != nullptr) {
            r.reason = Reason::Full;
            r.drop = servedVictim(*top);
            r.place = Place::Serve;
            r.peer = std::string(top->peer);
            r.peerHeld = top->held;
            dropped(r.peer, now);
            return r;
        }
    }

    // Served at once, or waiting for a place, within the bound of
    // connections held.
    r.place = placeFree ? Place::Serve : Place::Wait;
    if (held.size() < limits_.held) return r;
    r.reason = Reason::TooMany;
    const Address* greedy = nullptr;
    for (const Address& a : addresses_) {
        if (a.waiting == 0) continue;
        if (greedy == nullptr || a.held > greedy->held || (a.held == greedy->held && a.waiting > greedy->waiting))
            greedy = &a;
    }
    if (greedy != nullptr && greedy->held > mine.held) {
        r.drop = greedy->oldestWaiting;
        r.peer = std::string(greedy->peer);
        r.peerHeld = greedy->held;
        dropped(r.peer, now);
        return r;
    }
    r.place = Place::Refuse;
    r.peer = peer;
    r.peerHeld = mine.held;
    dropped(peer, now);
    return r;
}

std::string dropLine(const Arrival& a, const std::string& newcomer, const Limits& limits) {
    const char* loser = a.peer.empty() ? "an unknown peer" : a.peer.c_str();
    const char* comer = newcomer.empty() ? "an unknown peer" : newcomer.c_str();
    char line[512];
    switch (a.reason) {
    case Reason::OverShare:
        std::snprintf(line, sizeof line, "%s holds %zu connections (at most %zu); its oldest dropped", loser,
                      a.peerHeld, limits.perPeer);
        break;
    case Reason::Full:
        std::snprintf(line, sizeof line, "all %zu places taken; %s holds the most (%zu connections), one dropped for %s",
                      limits.served, loser, a.peerHeld, comer);
        break;
    case Reason::TooMany:
    case Reason::None:
        if (a.place == Place::Refuse)
            std::snprintf(line, sizeof line, "holding its %zu connections; one more from %s refused", limits.held,
                          loser);
        else
            std::snprintf(line, sizeof line,
                          "holding its %zu connections; %s holds the most waiting (%zu connections), one dropped for %s",
                          limits.held, loser, a.peerHeld, comer);
        break;
    }
    return line;
}

size_t PeerShare::nextToServe(const std::vector<Held>& held, Clock::time_point now) {
    if (count(held, now) >= limits_.served) return kNone;
    size_t next = kNone;
    size_t nextHeld = 0;
    for (size_t i = 0; i < held.size(); ++i) {
        if (held[i].served) continue;
        const size_t h = find(*held[i].peer)->held;
        if (next == kNone || h < nextHeld || (h == nextHeld && held[i].since < held[next].since)) {
            next = i;
            nextHeld = h;
        }
    }
    return next;
}

}  // namespace peershare
}  // namespace vornal
