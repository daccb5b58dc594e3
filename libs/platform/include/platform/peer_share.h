#pragma once
// How a server reached from other hosts shares its connections among their
// addresses.  The server takes what waits in the kernel's listen queue at
// once, so that every connection's address is known, and holds each one
// either served (read and answered) or waiting for a place; the rule below
// decides, for each connection taken, which one gives way.
//
// What an address holds counts its served and its waiting connections, and
// those of its connections the server itself closed within the memory
// period: a host that comes back as soon as it loses a connection keeps
// counting it, so a flood cannot pass for an address holding few.
//  - an address at its share (counting only the connections open) that
//    connects again loses one of its own: its oldest waiting one, else its
//    served one idle longest, else the one whose message began first;
//  - while places are free, a newcomer is served;
//  - when every place is taken, a newcomer from an address holding fewer
//    than the address holding the most takes the place of one of that
//    address's served connections (idle longest, else the one whose message
//    began first); a peer's only connection never gives way to a peer
//    holding more, counted either way; of addresses holding as many, the
//    one with more waiting gives way first, then the one that came last
//    (whose oldest connection is the newest), so a host connected before a
//    flood outlasts it;
//  - otherwise the newcomer waits, the first free place going to the
//    waiting connection whose address holds the fewest (then the oldest);
//  - when the server holds its bound of connections, the address holding
//    the most, of those with connections waiting, loses its oldest waiting
//    one if it holds more than the newcomer's; else the newcomer is refused.
// The server applies each decision and logs the drops; it tells the share
// of the connections it closes on its own (a message past its deadline).
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vornal {
namespace peershare {

using Clock = std::chrono::steady_clock;

constexpr size_t kNone = static_cast<size_t>(-1);

struct Limits {
    size_t served;   // connections served at once
    size_t perPeer;  // connections one address holds open, served and waiting
    size_t held;     // connections held open at once, served and waiting
    // How long a connection the server closed still counts for its address,
    // and for how many addresses at most that is remembered.
    Clock::duration memory;
    size_t rememberedPeers;
};

// What the rule needs of one connection a server holds.
struct Held {
    const std::string* peer;  // its address ("" when unknown)
    bool served;              // false: taken, waiting for a place
    bool busy;                // served, with a message in flight
    // busy: when its message began; served and idle: its last use;
    // waiting: when it was taken.
    Clock::time_point since;
    Clock::time_point taken;  // when it was taken from the listen queue
};

enum class Place { Serve, Wait, Refuse };

enum class Reason {
    None,
    OverShare,  // the newcomer's address at its share
    Full,       // every place taken: the address holding the most gives way
    TooMany,    // the bound of connections held reached
};

struct Arrival {
    Place place = Place::Serve;  // of the newcomer
    size_t drop = kNone;         // index of the connection closed first
    Reason reason = Reason::None;
    // The address losing a connection (the newcomer's when refused), and
    // how many it held (as the rule counts) before.
    std::string peer;
    size_t peerHeld = 0;
};

// The words of a log line on an arrival that dropped or refused a
// connection, after the server's own name: who lost one, and why.  An empty
// peer or newcomer is "an unknown peer".
std::string dropLine(const Arrival& a, const std::string& newcomer, const Limits& limits);

// One server's share: its limits and what it remembers of the connections
// it closed.  Used by the server's own thread only.
class PeerShare {
public:
    explicit PeerShare(Limits limits);

    const Limits& limits() const { return limits_; }

    // A newcomer from peer, given the connections held (the newcomer not
    // among them).  The connection to drop, and a refused newcomer, count as
    // closed by the server.
    Arrival arrive(const std::vector<Held>& held, const std::string& peer, Clock::time_point now);

    // With a place free: the waiting connection to serve next; kNone when
    // every place is taken or none waits.
    size_t nextToServe(const std::vector<Held>& held, Clock::time_point now);

    // The server closed one of peer's connections on its own.
    void dropped(const std::string& peer, Clock::time_point now);

    // What one address holds (of the connections last counted).
    struct Address {
        std::string_view peer;
        size_t open = 0;  // served and waiting
        size_t held = 0;  // open, and closed by the server within the memory
        size_t served = 0;
        size_t waiting = 0;
        size_t idle = kNone;           // its served connection idle longest
        size_t busy = kNone;           // its served connection whose message began first
        size_t oldestWaiting = kNone;  // its waiting connection taken first
        Clock::time_point first;       // when its oldest connection was taken
    };

private:
    struct Closed {
        size_t count = 0;
        Clock::time_point last;
    };
    size_t recent(std::string_view peer, Clock::time_point now) const;
    // Counts what each address holds into addresses_ (in address order); the
    // number served.
    size_t count(const std::vector<Held>& held, Clock::time_point now);
    const Address* find(std::string_view peer) const;

    Limits limits_;
    std::map<std::string, Closed, std::less<>> closed_;
    // Reused from call to call.
    std::vector<size_t> order_;
    std::vector<Address> addresses_;
};

}  // namespace peershare
}  // namespace vornal
