// The rule by which a server shares its connections among peer addresses.
#include "platform/peer_share.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace vornal {
namespace peershare {

namespace {

using Address = PeerShare::Address;

// The served connection of an address that gives way: silent longest, else
// stalled longest, else idle longest, else the one whose message began
// first.
size_t servedVictim(const Address& a) {
    if (a.silent != kNone) return a.silent;
    if (a.stalled != kNone) return a.stalled;
    return a.idle != kNone ? a.idle : a.busy;
}

// What an address holds where its proven connections are weighed: its calls
// in progress (see Address::calls) left out, so that a host calling beside
// the connection it keeps does not pass for the address holding the most.
size_t standing(const Address& a) { return a.held - a.calls; }

// Of two addresses holding proven connections, whether a gives way before
// b: it stands higher, or it came last.
bool givesWayBefore(const Address& a, const Address& b) {
    if (standing(a) != standing(b)) return standing(a) > standing(b);
    return a.first > b.first;
}

// Whether a served connection's message has stalled.
bool stalled(const Held& h, Clock::time_point now) { return h.busy && now - h.moved >= kStalledAfter; }

// Of two unproven connections, whether a gives way before b: its message
// has moved fewer bytes, or as many and its last byte came first.
bool lessProgress(const Held& a, const Held& b) {
    if (a.bytes != b.bytes) return a.bytes < b.bytes;
    return a.moved < b.moved;
}

}  // namespace

PeerShare::PeerShare(Limits limits) : limits_(limits) {
    if (limits_.served == 0) limits_.served = 1;
    if (limits_.perPeer == 0) limits_.perPeer = 1;
    if (limits_.held < limits_.served) limits_.held = limits_.served;
}

size_t PeerShare::recent(std::string_view peer, Clock::time_point now) const {
    if (closed_.empty()) return 0;
    const auto found = closed_.find(std::string(peer));
    if (found == closed_.end() || now - found->second.last > limits_.memory) return 0;
    return found->second.count;
}

void PeerShare::dropped(const std::string& peer, Clock::time_point now) {
    auto found = closed_.find(peer);
    if (found == closed_.end()) {
        // Looked through only once one may have outlived the memory: a
        // stream of new addresses while all are recent costs no pass each.
        if (closed_.size() >= limits_.rememberedPeers && now > firstForgotten_) {
            Clock::time_point oldest = now;
            for (auto it = closed_.begin(); it != closed_.end();) {
                if (now - it->second.last > limits_.memory) {
                    it = closed_.erase(it);
                } else {
                    if (it->second.last < oldest) oldest = it->second.last;
                    ++it;
                }
            }
            firstForgotten_ = oldest + limits_.memory;
        }
        if (closed_.size() >= limits_.rememberedPeers) return;
        found = closed_.emplace(peer, Closed{}).first;
    }
    Closed& c = found->second;
    if (now - c.last > limits_.memory) c.count = 0;
    ++c.count;
    c.last = now;
}

size_t PeerShare::slotOf(std::string_view peer) const {
    // FNV-1a over the address text.
    size_t h = 1469598103934665603ull;
    const char* p = peer.data();
    for (size_t i = 0, n = peer.size(); i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    const size_t mask = table_.size() - 1;
    const uint32_t* t = table_.data();
    const Address* a = addresses_.data();
    for (size_t at = h & mask;; at = (at + 1) & mask) {
        if (t[at] == 0) return at;
        const std::string_view x = a[t[at] - 1].peer;
        if (x.size() == peer.size() && std::memcmp(x.data(), p, peer.size()) == 0) return at;
    }
}

size_t PeerShare::count(const std::vector<Held>& held, Clock::time_point now) {
    addresses_.clear();
    size_t slots = 16;
    while (slots < 2 * held.size() + 2) slots *= 2;
    table_.assign(slots, 0);
    size_t served = 0;
    const Held* hs = held.data();
    for (size_t i = 0, n = held.size(); i < n; ++i) {
        const Held& h = hs[i];
        const size_t slot = slotOf(*h.peer);
        if (table_[slot] == 0) {
            addresses_.emplace_back();
            addresses_.back().peer = *h.peer;
            addresses_.back().first = h.taken;
            table_[slot] = static_cast<uint32_t>(addresses_.size());
        }
        Address& a = addresses_[table_[slot] - 1];
        if (h.taken < a.first) a.first = h.taken;
        ++a.open;
        if (h.served) {
            ++served;
            ++a.served;
            if (a.newest == kNone || h.taken > hs[a.newest].taken) a.newest = i;
            if (h.silent) {
                if (a.silent == kNone || h.taken < hs[a.silent].taken) a.silent = i;
            } else if (stalled(h, now)) {
                if (a.stalled == kNone || h.moved < hs[a.stalled].moved) a.stalled = i;
            } else {
                size_t& first = h.busy ? a.busy : a.idle;
                if (first == kNone || h.since < hs[first].since) first = i;
                if (h.busy && !h.delivered) {
                    ++a.calls;
                    if (a.unproven == kNone || lessProgress(h, hs[a.unproven])) a.unproven = i;
                } else {
                    ++a.proven;
                }
            }
        } else {
            ++a.waiting;
            ++a.calls;
            if (a.oldestWaiting == kNone || h.since < hs[a.oldestWaiting].since) a.oldestWaiting = i;
        }
    }
    for (Address& a : addresses_) {
        a.held = a.open + recent(a.peer, now);
        if (a.proven > 1 && hs[a.newest].delivered == 1 && !stalled(hs[a.newest], now)) ++a.calls;
    }
    return served;
}

const PeerShare::Address* PeerShare::find(std::string_view peer) const {
    if (table_.empty()) return nullptr;
    const uint32_t at = table_[slotOf(peer)];
    return at == 0 ? nullptr : &addresses_[at - 1];
}

bool PeerShare::giveWay(const std::vector<Held>& held, const Address& mine, bool silent, Clock::time_point now,
                        Arrival& r) {
    const Address* owner = nullptr;
    size_t victim = kNone;
    // Silent: the oldest, of an address holding at least as many.
    for (const Address& a : addresses_) {
        if (a.silent == kNone || a.held < mine.held) continue;
        if (victim == kNone || held[a.silent].taken < held[victim].taken) {
            victim = a.silent;
            owner = &a;
        }
    }
    if (victim == kNone && !silent) {
        // Stalled, of any address: the one whose last byte came first.
        for (const Address& a : addresses_) {
            if (a.stalled != kNone && (victim == kNone || held[a.stalled].moved < held[victim].moved)) {
                victim = a.stalled;
                owner = &a;
            }
        }
    }
    if (victim == kNone && !silent) {
        // Unproven, of an address holding at least as many: the one that
        // has moved the fewest bytes.
        for (const Address& a : addresses_) {
            if (a.unproven == kNone || a.peer == mine.peer || a.held < mine.held || (a.open == 1 && mine.open > 1))
                continue;
            if (victim == kNone || lessProgress(held[a.unproven], held[victim])) {
                victim = a.unproven;
                owner = &a;
            }
        }
    }
    bool later = false;
    if (victim == kNone && !silent) {
        // Proven, of an address holding more, or as many if it came later.
        for (const Address& a : addresses_) {
            if (a.served == 0 || a.peer == mine.peer || (a.open == 1 && mine.open > 1)) continue;
            if (standing(a) < mine.held || (standing(a) == mine.held && (mine.open == 0 || a.first <= mine.first)))
                continue;
            if (owner == nullptr || givesWayBefore(a, *owner)) owner = &a;
        }
        if (owner != nullptr) {
            victim = servedVictim(*owner);
            later = standing(*owner) == mine.held;
        } else if (mine.idle != kNone) {
            // Last, its own address's connection idle longest.
            victim = mine.idle;
            owner = &mine;
        }
    }
    if (victim == kNone) return false;
    r.drop = victim;
    r.place = Place::Serve;
    r.peer = std::string(owner->peer);
    r.peerHeld = owner->held;
    if (!held[victim].busy) {
        r.reason = Reason::Idle;
        return true;
    }
    if (stalled(held[victim], now))
        r.reason = Reason::Stalled;
    else if (!held[victim].delivered)
        r.reason = Reason::Unproven;
    else
        r.reason = later ? Reason::Later : Reason::Full;
    dropped(r.peer, now);
    return true;
}

Arrival PeerShare::arrive(const std::vector<Held>& held, const std::string& peer, bool silent,
                          Clock::time_point now) {
    const size_t served = count(held, now);
    Address mine;
    if (const Address* found = find(peer)) {
        mine = *found;
    } else {
        mine.peer = peer;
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
    if (!placeFree && giveWay(held, mine, silent, now, r)) return r;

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

bool dropIfEndedShort(int fd, size_t shortest, bool* silent) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) != 1) {
        *silent = true;
        return false;
    }
    char head[64];
    const size_t want = std::min(shortest, sizeof head);
    const ssize_t n = recv(fd, head, want, MSG_PEEK | MSG_DONTWAIT);
    *silent = n <= 0;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0 || n >= static_cast<ssize_t>(want)) return false;
    // Its peer reads nothing more: a reset spares both ends the closing
    // handshake.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    return true;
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
    case Reason::Stalled:
    case Reason::Unproven:
        std::snprintf(line, sizeof line,
                      "all %zu places taken; %s holds a connection %s (%zu connections), dropped for %s", limits.served,
                      loser,
                      a.reason == Reason::Stalled ? "whose message stalled" : "whose first message has not ended",
                      a.peerHeld, comer);
        break;
    case Reason::Later:
        std::snprintf(line, sizeof line, "all %zu places taken; %s (%zu connections) came after %s, one dropped for it",
                      limits.served, loser, a.peerHeld, comer);
        break;
    case Reason::Idle:
        std::snprintf(line, sizeof line, "all %zu places taken; a connection of %s, silent or idle, gave way to %s",
                      limits.served, loser, comer);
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
        // One that has sent something first, then of the address holding
        // the fewest, then the oldest.
        const bool before = next == kNone || (held[next].silent && !held[i].silent) ||
                            (held[next].silent == held[i].silent &&
                             (h < nextHeld || (h == nextHeld && held[i].since < held[next].since)));
        if (before) {
            next = i;
            nextHeld = h;
        }
    }
    return next;
}

PeerShare::Claim PeerShare::claim(const std::vector<Held>& held, Clock::time_point now) {
    Claim c;
    if (count(held, now) < limits_.served) return c;
    size_t next = kNone;
    size_t nextHeld = 0;
    for (size_t i = 0; i < held.size(); ++i) {
        if (held[i].served || held[i].silent) continue;
        const size_t h = find(*held[i].peer)->held;
        if (next == kNone || h < nextHeld || (h == nextHeld && held[i].since < held[next].since)) {
            next = i;
            nextHeld = h;
        }
    }
    if (next == kNone) return c;
    // What its address holds besides it.
    Address mine = *find(*held[next].peer);
    --mine.open;
    --mine.waiting;
    --mine.held;
    if (giveWay(held, mine, false, now, c.arrival)) c.waiting = next;
    return c;
}

}  // namespace peershare
}  // namespace vornal
