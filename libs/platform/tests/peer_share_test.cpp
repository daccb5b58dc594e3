// Tests of the rule by which a server shares its places among peer
// addresses: which connection gives way when every place is taken.
#include "platform/peer_share.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vornal::peershare;
using std::chrono::milliseconds;

// Four places, three connections an address, six held.
const Limits kLimits{4, 3, 6, std::chrono::seconds(60), 16};

// Idle: between whole messages; Busy: its next message moves, after whole
// ones; First: its first message moves, its last byte came age ms ago;
// Stalled: its next message, after whole ones, began age ms ago and nothing
// of it came since; Answered: idle after its one message.
enum State { Silent, Idle, Busy, First, Stalled, Waiting, WaitingSilent, Answered };

struct Conn {
    const char* peer;
    State state;
    int age;             // ms before now: when taken, or (idle, busy) its last use or message
    uint64_t bytes = 100;  // busy: of its message, moved so far
};

struct Table {
    std::vector<std::string> peers;  // kept apart, so the held ones can point at them
    std::vector<Held> held;
};

Table make(const std::vector<Conn>& conns, Clock::time_point now) {
    Table t;
    t.peers.reserve(conns.size());
    for (const Conn& c : conns) {
        t.peers.emplace_back(c.peer);
        const Clock::time_point at = now - milliseconds(c.age);
        const bool served = c.state != Waiting && c.state != WaitingSilent;
        const bool busy = c.state == Busy || c.state == First || c.state == Stalled;
        const bool whole = c.state == Idle || c.state == Busy || c.state == Stalled;
        const uint32_t delivered = c.state == Answered ? 1 : whole ? 3 : 0;
        t.held.push_back({&t.peers.back(), served, busy, c.state == Silent || c.state == WaitingSilent, delivered, at,
                          // the served ones were all taken a while ago, in the order given
                          c.state == Silent || !served ? at : now - milliseconds(100000 - t.held.size()),
                          // a moving message's last byte came a moment ago
                          c.state == Stalled || c.state == First ? at : now, busy ? c.bytes : 0});
    }
    return t;
}

// What a share of kLimits decides for a newcomer beside the connections held.
Arrival arrival(const std::vector<Conn>& held, const char* comer, bool silent) {
    PeerShare share(kLimits);
    const Clock::time_point now = Clock::now();
    const Table t = make(held, now);
    return share.arrive(t.held, comer, silent, now);
}

TEST(PeerShare, WhoGivesWayWhenEveryPlaceIsTaken) {
    struct Case {
        const char* what;
        std::vector<Conn> held;
        const char* comer;
        bool silent;  // the newcomer has sent nothing yet
        size_t drop;  // index into held, or kNone
        Place place;
    } cases[] = {
        {"a silent newcomer takes the place of the oldest silent one",
         {{"x", Idle, 50}, {"y", Busy, 50}, {"z", Silent, 500}, {"w", Silent, 800}}, "n", true, 3, Place::Serve},
        {"never that of one that has sent something",
         {{"x", Idle, 5000}, {"y", Busy, 50}, {"z", Idle, 50}, {"w", Busy, 9000}}, "n", true, kNone, Place::Wait},
        {"one that has sent something takes a silent place first",
         {{"x", Idle, 5000}, {"y", Busy, 50}, {"z", Silent, 10}, {"w", Busy, 50}}, "n", false, 2, Place::Serve},
        {"then one of the address holding the most, idle before busy",
         {{"x", Busy, 9000}, {"x", Idle, 50}, {"y", Idle, 900}, {"w", Busy, 50}}, "n", false, 1, Place::Serve},
        {"of addresses holding as many, the one that came last, even busy",
         {{"x", Busy, 900}, {"y", Idle, 500}, {"z", Busy, 50}, {"w", Busy, 50}}, "n", false, 3, Place::Serve},
        {"with none idle, the one whose message began first",
         {{"x", Busy, 50}, {"x", Busy, 900}, {"x", Busy, 500}, {"y", Busy, 9000}}, "n", false, 1, Place::Serve},
        {"which a silent newcomer never takes",
         {{"x", Busy, 50}, {"x", Busy, 900}, {"x", Busy, 500}, {"y", Busy, 9000}}, "n", true, kNone, Place::Wait},
        {"a host holding as many as the others, come last, calls again in place of its own idle one",
         {{"x", Idle, 900}, {"y", Busy, 50}, {"w", Busy, 50}, {"h", Idle, 50}}, "h", false, 3, Place::Serve},
        {"never in place of one of an address holding fewer",
         {{"h", Idle, 50}, {"h", Idle, 700}, {"x", Idle, 900}, {"y", Busy, 50}}, "h", false, 1, Place::Serve},
        {"nor of one whose message has begun",
         {{"x", Idle, 900}, {"y", Busy, 50}, {"w", Busy, 50}, {"h", Busy, 50}}, "h", false, kNone, Place::Wait},
        {"a peer at its share loses its own silent one first",
         {{"x", Idle, 900}, {"x", Silent, 10}, {"x", Busy, 50}, {"y", Busy, 50}}, "x", false, 1, Place::Serve},
        {"then its own stalled one",
         {{"x", Idle, 900}, {"x", Stalled, 9000}, {"x", Busy, 50}, {"y", Busy, 50}}, "x", false, 1, Place::Serve},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Arrival a = arrival(c.held, c.comer, c.silent);
        EXPECT_EQ(c.drop, a.drop);
        EXPECT_EQ(c.place, a.place);
    }
}

// A connection whose message has stalled gives way first, whatever the
// counts, to a newcomer that has sent something; then one whose first
// message moves, of an address holding at least as many, before one that
// has delivered whole messages; of these, the one whose last byte came
// first.  A silent newcomer takes neither place.
TEST(PeerShare, StalledAndUnprovenConnectionsGiveWayFirst) {
    const int stall = static_cast<int>(std::chrono::duration_cast<milliseconds>(kStalledAfter).count());
    struct Case {
        const char* what;
        std::vector<Conn> held;
        const char* comer;
        bool silent;
        size_t drop;
        Reason reason;
    } cases[] = {
        {"a stalled one before an idle one of an address holding more",
         {{"h", Idle, 5000}, {"h", Idle, 4000}, {"x", Stalled, stall + 50}, {"y", Busy, 50}}, "n", false, 2,
         Reason::Stalled},
        {"before a moving one of an address holding more",
         {{"x", Busy, 50}, {"x", Busy, 900}, {"x", First, 70}, {"y", Stalled, stall + 50}}, "n", false, 3,
         Reason::Stalled},
        {"to a newcomer of an address holding more than its own",
         {{"n", Busy, 50}, {"n", Idle, 100}, {"x", Stalled, stall + 50}, {"y", Idle, 50}}, "n", false, 2,
         Reason::Stalled},
        {"the one stalled longest first",
         {{"x", Stalled, stall + 50}, {"y", Stalled, stall + 900}, {"z", Idle, 50}, {"w", Busy, 50}}, "n", false, 1,
         Reason::Stalled},
        {"a message paused for less moves: the host calls in place of its own idle one",
         {{"n", Idle, 5000}, {"n", Idle, 4000}, {"x", Stalled, stall - 50}, {"y", Busy, 50}}, "n", false, 0,
         Reason::Idle},
        {"a first message stalled likewise",
         {{"h", Idle, 5000}, {"h", Idle, 4000}, {"x", First, stall + 50}, {"y", Busy, 50}}, "h", false, 2,
         Reason::Stalled},
        {"a first message moving gives way to a newcomer of an address holding as many, the one whose last byte "
         "came first",
         {{"h", Idle, 5000}, {"x", First, 50}, {"y", First, 200}, {"z", First, 50}}, "h", false, 2, Reason::Unproven},
        {"before one that has delivered, of an address holding more",
         {{"h", Idle, 5000}, {"h", Busy, 50}, {"x", First, 50}, {"y", Idle, 50}}, "n", false, 2, Reason::Unproven},
        {"and whichever address holds the most",
         {{"h", Idle, 5000}, {"h", First, 1}, {"x", First, 100}, {"y", First, 150}}, "n", false, 3,
         Reason::Unproven},
        {"but not to a newcomer of an address holding more",
         {{"h", Idle, 5000}, {"h", Idle, 50}, {"x", First, 50}, {"y", Busy, 50}}, "h", false, 0, Reason::Idle},
        {"a silent newcomer takes neither a stalled nor an unproven place",
         {{"x", Stalled, stall + 900}, {"y", Idle, 50}, {"z", Busy, 50}, {"w", First, 50}}, "n", true, kNone,
         Reason::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Arrival a = arrival(c.held, c.comer, c.silent);
        EXPECT_EQ(c.drop, a.drop);
        EXPECT_EQ(c.drop == kNone ? Place::Wait : Place::Serve, a.place);
        EXPECT_EQ(c.reason, a.reason);
    }

    // What the server logs of each.
    Arrival a;
    a.drop = 0;
    a.peer = "10.0.0.5";
    a.peerHeld = 2;
    a.reason = Reason::Stalled;
    EXPECT_EQ("all 4 places taken; 10.0.0.5 holds a connection whose message stalled (2 connections), dropped for "
              "10.0.0.9",
              dropLine(a, "10.0.0.9", kLimits));
    a.reason = Reason::Unproven;
    EXPECT_EQ("all 4 places taken; 10.0.0.5 holds a connection whose first message has not ended (2 connections), "
              "dropped for an unknown peer",
              dropLine(a, "", kLimits));
}

// Progress decides, not arrival.  Of the connections whose first message
// moves, the one that has moved the fewest bytes gives way first, whenever
// its last byte came; a stalled one whatever it has moved.  A connection
// that has delivered whole messages outlasts proven ones of addresses that
// came after its own, and a host's calls beside the connection it keeps (one
// answered, not yet closed, or one waiting) do not make it hold the most.
TEST(PeerShare, ProgressDecidesNotArrival) {
    const int stall = static_cast<int>(std::chrono::duration_cast<milliseconds>(kStalledAfter).count());
    struct Case {
        const char* what;
        std::vector<Conn> held;  // the served ones taken in this order
        const char* comer;
        size_t drop;
        Reason reason;
    } cases[] = {
        {"a message whose body moves outlasts ones that sent a byte, though its last byte came first",
         {{"h", Idle, 5000}, {"x", First, 200, 2084}, {"y", First, 150, 4000}, {"z", First, 10, 1}}, "n", 3,
         Reason::Unproven},
        {"of one byte each, the one whose last byte came first",
         {{"h", Idle, 5000}, {"x", First, 20, 1}, {"y", First, 150, 1}, {"z", First, 200, 2084}}, "n", 2,
         Reason::Unproven},
        {"a stalled message gives way whatever it has moved",
         {{"x", Stalled, stall + 50, 60000}, {"y", First, 10, 1}, {"z", Idle, 50}, {"w", Busy, 50}}, "n", 0,
         Reason::Stalled},
        {"a host's call answered beside its kept connection does not make it hold the most: the address that "
         "came last gives way",
         {{"h", Idle, 5000}, {"x", Idle, 900}, {"y", Idle, 900}, {"h", Answered, 1}}, "n", 2, Reason::Idle},
        {"two kept ones do",
         {{"h", Idle, 5000}, {"x", Idle, 900}, {"y", Idle, 900}, {"h", Idle, 1}}, "n", 0, Reason::Idle},
        {"nor does its call waiting for a place",
         {{"h", Idle, 5000}, {"x", Idle, 900}, {"y", Idle, 900}, {"z", Idle, 900}, {"h", Waiting, 1}}, "n", 3,
         Reason::Idle},
        {"a host that came first calls in place of a proven one of an address that came later, the last",
         {{"h", Idle, 5000}, {"x", Idle, 900}, {"y", Idle, 900}, {"w", Busy, 50}}, "h", 3, Reason::Later},
        {"of holding as many, the one that came last",
         {{"h", Idle, 5000}, {"x", Busy, 50}, {"y", Idle, 900}, {"w", Answered, 50}}, "h", 3, Reason::Idle},
        {"an address holding more gives way first, though it came before",
         {{"x", Idle, 900}, {"x", Idle, 800}, {"x", Idle, 700}, {"h", Idle, 5000}}, "h", 0, Reason::Idle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Arrival a = arrival(c.held, c.comer, false);
        EXPECT_EQ(c.drop, a.drop);
        EXPECT_EQ(Place::Serve, a.place);
        EXPECT_EQ(c.reason, a.reason);
    }
    {
        // A host's call waiting for a place claims it likewise.
        PeerShare share(kLimits);
        const Clock::time_point now = Clock::now();
        const Table t =
            make({{"h", Idle, 5000}, {"x", Busy, 50}, {"y", Busy, 50}, {"w", Busy, 50}, {"h", Waiting, 10}}, now);
        const PeerShare::Claim c = share.claim(t.held, now);
        EXPECT_EQ(4u, c.waiting);
        EXPECT_EQ(3u, c.arrival.drop);
    }
    Arrival a;
    a.drop = 0;
    a.peer = "10.0.0.5";
    a.peerHeld = 1;
    a.reason = Reason::Later;
    EXPECT_EQ("all 4 places taken; 10.0.0.5 (1 connections) came after 10.0.0.9, one dropped for it",
              dropLine(a, "10.0.0.9", kLimits));
}

// A waiting connection that begins to send claims a place as such a
// newcomer would, the one of the address holding the fewest first; a free
// place goes to one that has sent something before a silent one.
TEST(PeerShare, WaitingConnectionsThatSendComeFirst) {
    const Clock::time_point now = Clock::now();
    {
        PeerShare share(kLimits);
        const Table t = make({{"x", Busy, 50},
                              {"x", Busy, 700},
                              {"z", Idle, 900},
                              {"w", Busy, 50},
                              {"x", Waiting, 900},
                              {"h", WaitingSilent, 999},
                              {"h", Waiting, 10}},
                             now);
        const PeerShare::Claim c = share.claim(t.held, now);
        EXPECT_EQ(6u, c.waiting);      // h holds fewer than x
        EXPECT_EQ(1u, c.arrival.drop);  // x holds the most
    }
    {
        PeerShare share(kLimits);
        const Table t = make({{"x", Busy, 50}, {"y", Busy, 50}, {"z", Busy, 50}, {"h", Busy, 50}, {"h", Waiting, 10}},
                             now);
        EXPECT_EQ(kNone, share.claim(t.held, now).waiting);  // none silent nor idle, no address holding more
    }
    {
        PeerShare share(kLimits);
        const Table t = make({{"x", Busy, 50}, {"y", Busy, 50}, {"a", WaitingSilent, 900}, {"b", Waiting, 10}}, now);
        EXPECT_EQ(3u, share.nextToServe(t.held, now));
    }
}

// Connections the server closed count for their address for the memory
// period; with the bound of addresses reached, a new one is remembered as
// soon as the one closed longest ago has passed its period, while others
// keep coming meanwhile.
TEST(PeerShare, AtTheBoundClosedConnectionsAreRememberedAsTheOldOnesPass) {
    using std::chrono::seconds;
    const Clock::time_point start = Clock::now();
    PeerShare share(Limits{1, 3, 4, seconds(60), 2});
    // Whether two connections of peer closed by the server count now: a
    // silent newcomer from it takes the place of a silent one of an address
    // holding one only if it holds fewer (neither decision is remembered).
    auto remembered = [&](const char* peer, int at) {
        const Clock::time_point now = start + seconds(at);
        const Table t = make({{"x", Silent, 10}}, now);
        return share.arrive(t.held, peer, true, now).place == Place::Wait;
    };
    struct Step {
        int at;  // seconds from the start
        const char* peer;
        bool remembered;
    } steps[] = {
        {0, "a", true},   {30, "b", true},
        {40, "c", false},  // the bound reached, a and b within their period
        {61, "d", true},   // a forgotten
        {75, "e", false},
        {91, "f", true},   // b forgotten
    };
    for (const Step& s : steps) {
        share.dropped(s.peer, start + seconds(s.at));
        share.dropped(s.peer, start + seconds(s.at));
        EXPECT_EQ(s.remembered, remembered(s.peer, s.at)) << s.peer << " at " << s.at << " s";
    }
}

// A connection just taken whose peer ended it before it could bring a
// request (closed its side or reset, having sent fewer bytes than the
// shortest request) is closed at once, with a reset.  One left open, or
// ended after as many bytes (a whole request and a half-close, say), is
// left to the server, silent or not.
TEST(PeerShare, AConnectionEndedShortOfARequestIsDroppedAtOnce) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(listener, 8));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    enum End { Open, HalfClosed, Closed, Reset };
    struct Case {
        const char* what;
        std::string sent;
        End end;
        bool dropped;
        bool silent;  // when not dropped
    } cases[] = {
        {"silent, open", "", Open, false, true},
        {"one byte, open", "x", Open, false, false},
        {"silent, closed", "", Closed, true, false},
        {"one byte, closed", "x", Closed, true, false},
        {"three bytes, its side closed", "xyz", HalfClosed, true, false},
        {"four bytes, its side closed", "wxyz", HalfClosed, false, false},
        {"silent, reset", "", Reset, true, false},
        {"one byte, reset", "x", Reset, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address));
        const int fd = accept(listener, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        if (!c.sent.empty()) {
            ASSERT_EQ(static_cast<ssize_t>(c.sent.size()), send(client, c.sent.data(), c.sent.size(), 0));
        }
        if (c.end == Reset) {
            const linger now{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        if (c.end == HalfClosed) shutdown(client, SHUT_WR);
        if (c.end == Closed || c.end == Reset) close(client);
        // What the peer did has arrived.
        pollfd p{fd, static_cast<short>(c.end == Open ? POLLIN : POLLRDHUP), 0};
        if (!(c.end == Open && c.sent.empty())) {
            ASSERT_EQ(1, poll(&p, 1, 5000));
        }
        bool silent = !c.silent;
        EXPECT_EQ(c.dropped, dropIfEndedShort(fd, 4, &silent));
        if (c.dropped) {
            EXPECT_EQ(-1, fcntl(fd, F_GETFD));  // closed
        } else {
            EXPECT_EQ(c.silent, silent);
            close(fd);
        }
        if (c.end == HalfClosed && c.dropped) {
            // The peer still reading sees the reset.
            char b;
            EXPECT_EQ(-1, recv(client, &b, 1, 0));
            EXPECT_EQ(ECONNRESET, errno);
        }
        if (c.end == Open || c.end == HalfClosed) close(client);
    }
    close(listener);
}

}  // namespace
