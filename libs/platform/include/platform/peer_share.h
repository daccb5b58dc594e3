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
// A served connection stands, from the lowest:
//   silent    nothing has been read from it;
//   stalled   its message (a request read, a reply written) has begun and
//             no byte of it has moved for kStalledAfter;
//   unproven  its first message moves: it has delivered no whole message;
//   proven    it has delivered whole messages: it is idle between them, or
//             its next one moves.
// A waiting connection is silent while it has nothing there to read.
//  - an address at its share (counting only the connections open) that
//    connects again loses one of its own: its oldest waiting one, else its
//    served one silent longest, else stalled longest, else idle longest,
//    else the one whose message began first;
//  - while places are free, a newcomer is served;
//  - when every place is taken, a newcomer takes the place of the lowest
//    standing connection it may take, a newcomer that has sent nothing no
//    higher than a silent one:
//     silent    of an address holding at least as many as the newcomer's,
//               the one taken first;
//     stalled   of any address, the one whose last byte came first;
//     unproven  of an address holding at least as many as the newcomer's,
//               the one that has moved the fewest bytes (then stalest);
//     proven    of an address holding more than the newcomer's, or as many
//               if it came later (its oldest connection newer than the
//               newcomer's address's): the one holding the most, then the
//               one that came last; its idle one longest first, else the
//               one whose message began first.  Here an address's calls in
//               progress (waiting, unproven, or answered once, newest
//               beside older proven ones) do not count for it;
//    an unproven or proven connection that is its peer's only one never
//    gives way so to a peer holding more, counted either way.  Last, the
//    newcomer takes the place of its own address's connection idle longest.
//    So progress decides, not arrival: a flood whose messages stall or
//    barely begin turns over among its own connections, one proven gives
//    way to a host that came before it, and a silent newcomer never takes
//    the place of a connection that has sent something;
//  - otherwise the newcomer waits; a waiting connection that begins to send
//    claims a place by the same rule (claim), and the first free place goes
//    to a waiting connection that has sent something, of the address
//    holding the fewest (then the oldest);
//  - when the server holds its bound of connections, the address holding
//    the most, of those with connections waiting, loses its oldest waiting
//    one if it holds more than the newcomer's; else the newcomer is refused.
// A silent or idle connection that gives way is not remembered as closed:
// it held a place nobody else needed until then.  The server applies each
// decision and logs the drops of the other kinds; it tells the share of the
// connections it closes on its own (a message past its deadline).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vornal {
namespace peershare {

using Clock = std::chrono::steady_clock;

constexpr size_t kNone = static_cast<size_t>(-1);

// A message has stalled once no byte of it has moved for this long (250 ms,
// an eighth of the 2 s in which a loopback server's messages must move
// whole): longer than a live peer's bytes are held back by a lost segment
// sent again (200 ms on a local network).
constexpr Clock::duration kStalledAfter = std::chrono::milliseconds(250);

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
    bool silent;              // nothing sent yet (see above)
    uint32_t delivered;       // served: the whole messages it has delivered
    // busy: when its message began; served and idle: its last use;
    // waiting: when it was taken.
    Clock::time_point since;
    Clock::time_point taken;  // when it was taken from the listen queue
    Clock::time_point moved;  // busy: when a byte of its message last came or went
    uint64_t bytes;           // busy: the bytes of its message that have come or gone
};

enum class Place { Serve, Wait, Refuse };

enum class Reason {
    None,
    OverShare,  // the newcomer's address at its share
    Full,       // every place taken: the address holding the most gives way
    TooMany,    // the bound of connections held reached
    Idle,       // every place taken: a silent or idle connection gives way
    Stalled,    // every place taken: a connection whose message stalled gives way
    Unproven,   // every place taken: one whose first message has not ended gives way
    Later,      // every place taken: a proven one of an address that came later gives way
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

// Whether the server logs the drop or refusal of an arrival: a silent or
// idle connection giving way is the ordinary end of such a connection.
inline bool logged(const Arrival& a) { return a.reason != Reason::None && a.reason != Reason::Idle; }

// The words of a log line on an arrival that dropped or refused a
// connection, after the server's own name: who lost one, and why.  An empty
// peer or newcomer is "an unknown peer".
std::string dropLine(const Arrival& a, const std::string& newcomer, const Limits& limits);

// A connection just taken from the listen queue whose peer has already
// ended it (reset, or closed its side) having sent fewer than `shortest`
// bytes can bring no request: it is closed at once with a reset, before the
// share weighs it, and true returned.  Else *silent tells whether it has
// sent nothing yet.  A server that fell behind a flood closing its own
// connections so catches up at little more than the cost of the accept.
bool dropIfEndedShort(int fd, size_t shortest, bool* silent);

// One server's share: its limits and what it remembers of the connections
// it closed.  Used by the server's own thread only.
class PeerShare {
public:
    explicit PeerShare(Limits limits);

    const Limits& limits() const { return limits_; }

    // A newcomer from peer, silent or not, given the connections held (the
    // newcomer not among them).  The connection to drop, and a refused
    // newcomer, count as closed by the server (unless it gave way idle).
    Arrival arrive(const std::vector<Held>& held, const std::string& peer, bool silent, Clock::time_point now);

    // With a place free: the waiting connection to serve next; kNone when
    // every place is taken or none waits.
    size_t nextToServe(const std::vector<Held>& held, Clock::time_point now);

    // With every place taken: the waiting connection that has sent
    // something whose address holds the fewest (then the oldest), and the
    // served connection that gives way to it as to such a newcomer.
    struct Claim {
        size_t waiting = kNone;  // none when no waiting connection gets a place
        Arrival arrival;         // the connection dropped for it, and why
    };
    Claim claim(const std::vector<Held>& held, Clock::time_point now);

    // The server closed one of peer's connections on its own.
    void dropped(const std::string& peer, Clock::time_point now);

    // What one address holds (of the connections last counted).
    struct Address {
        std::string_view peer;
        size_t open = 0;  // served and waiting
        size_t held = 0;  // open, and closed by the server within the memory
        size_t served = 0;
        size_t waiting = 0;
        size_t silent = kNone;         // its served connection silent longest (taken first)
        size_t stalled = kNone;        // its served connection stalled longest
        size_t unproven = kNone;       // its unproven one that has moved the fewest bytes
        size_t proven = 0;             // its served connections that have delivered, not stalled
        size_t newest = kNone;         // its served connection taken last
        // Its calls in progress: waiting or unproven, and beside older proven
        // ones its newest if it has delivered one message (a call answered
        // whose peer has not closed it yet).
        size_t calls = 0;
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
    // Counts what each address holds into addresses_ (in the order first
    // met, found through table_); the number served.  Once per decision, so
    // it takes no more than a pass over what is held.
    size_t count(const std::vector<Held>& held, Clock::time_point now);
    const Address* find(std::string_view peer) const;
    size_t slotOf(std::string_view peer) const;
    // Every place taken: fills r with the served connection that gives way
    // to a connection from mine, silent or not (the order above); false when
    // none does.
    bool giveWay(const std::vector<Held>& held, const Address& mine, bool silent, Clock::time_point now,
                 Arrival& r);

    Limits limits_;
    // Looked up once per address on every decision: hashed, not ordered.
    std::unordered_map<std::string, Closed> closed_;
    // None of closed_ can be forgotten before this.
    Clock::time_point firstForgotten_{};
    // Reused from call to call.
    std::vector<Address> addresses_;
    std::vector<uint32_t> table_;  // open addressing: 1 + index into addresses_, 0 free
};

}  // namespace peershare
}  // namespace vornal
