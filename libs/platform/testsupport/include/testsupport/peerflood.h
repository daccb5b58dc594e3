#pragma once
// A hostile host on loopback: many connections from one source address
// (127.0.0.0/8 is all loopback, so 127.0.0.2 passes for another unit), or
// spread over several, to one server, each sending a fixed head and then,
// when asked, one byte at a time; a returning connection comes back as soon
// as the server closes it.  Or a stream of connections at a fixed rate, each
// from an address of its own.  A head that is a whole call may be answered
// first (the connection proves itself), and then the bytes trickled.
// A thread of its own drives them until stop(), destruction or the time
// bound, whichever comes first.
// Beside it, callInPieces makes a host's call whose bytes come in pieces.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace vornal {
namespace test {

class PeerFlood {
public:
    struct Options {
        std::string source = "127.0.0.2";  // the flood's address
        // The connections are spread evenly over this many addresses: source
        // and those after it (127.0.0.2, 127.0.0.3, ...).
        int sources = 1;
        std::string target = "127.0.0.1";
        int port = 0;
        int connections = 1;  // held at once, by all addresses together
        std::string head;     // sent once a connection is made, as the server takes it
        // One more byte every trickleMs after the head (0: nothing more).
        int trickleMs = 0;
        char trickleByte = 'x';
        // The bytes trickled, in turn (a next frame, say): trickleByte when
        // empty.
        std::string trickleText;
        // The head is a whole call: a connection trickles (if it does) only
        // once the server has answered it, so each has delivered a message;
        // a fresh-address stream closes none for the next before that, and
        // has at most `unanswered` calls waiting for their answers at once
        // (0: as many as it holds).
        bool afterAnswer = false;
        int unanswered = 0;
        bool returning = false;  // reconnect as soon as the server closes
        // Each connection from an address never used before in this flood:
        // source, then the addresses after it (127.1.0.0/16 alone holds
        // 65,536), perSecond connections a second.  At most `connections`
        // are held open at once: the flood closes its oldest to make the
        // next.  sources and returning are not used then.
        bool freshSources = false;
        int perSecond = 0;
        // The flood ends by itself after this long.
        std::chrono::milliseconds limit{std::chrono::seconds(60)};

        // A fresh-address stream to port: perSecond connections a second from
        // source on, 256 held at once, each sending head.
        static Options freshAddresses(int port, std::string source, int perSecond, std::string head) {
            Options o;
            o.port = port;
            o.source = std::move(source);
            o.freshSources = true;
            o.perSecond = perSecond;
            o.connections = 256;
            o.head = std::move(head);
            return o;
        }

        // The same, each connection making one whole call (head), reading its
        // answer and then idle, or, with trickleMs, sending a byte of `next`
        // every trickleMs.  A connection is closed for the next one only once
        // answered, and at most 64 calls (a loopback server's places) wait
        // for their answers at once: on a server slower than perSecond, the
        // flood goes at its pace, a host's call behind no more of them.
        static Options provenFreshAddresses(int port, std::string source, int perSecond, std::string call,
                                            int trickleMs = 0, std::string next = "") {
            Options o = freshAddresses(port, std::move(source), perSecond, std::move(call));
            o.afterAnswer = true;
            o.unanswered = 64;
            o.trickleMs = trickleMs;
            o.trickleText = std::move(next);
            return o;
        }
    };

    explicit PeerFlood(Options options);
    ~PeerFlood();
    PeerFlood(const PeerFlood&) = delete;
    PeerFlood& operator=(const PeerFlood&) = delete;

    // Ends the flood and closes every connection; waits for its thread.
    void stop();

    // Connections made so far (every return counts), and those of them the
    // server has closed.
    unsigned long connects() const { return connects_.load(); }
    unsigned long closedByServer() const { return closed_.load(); }
    // Connections open at this moment (made and not closed).
    int open() const { return open_.load(); }
    // Connections on which the server has sent something (an answer to the
    // head, say).
    unsigned long answered() const { return answered_.load(); }
    // Connections on which the whole head has been sent.
    unsigned long headsSent() const { return headsSent_.load(); }

private:
    void run();
    char trickled(size_t n) const;

    Options options_;
    std::atomic<bool> stopped_{false};
    std::atomic<unsigned long> connects_{0};
    std::atomic<unsigned long> closed_{0};
    std::atomic<int> open_{0};
    std::atomic<unsigned long> answered_{0};
    std::atomic<unsigned long> headsSent_{0};
    std::thread thread_;
};

// A host's call on a connection of its own from 127.0.0.1 to port: request
// sent in `pieces` pieces of about equal size, `gap` apart, then the answer
// read until whole(answer) holds, the server closes, or `wait` passes with no
// byte of it (the modules' clients give up so).  The answer as read; empty
// when the connection failed before the request went whole.
std::string callInPieces(int port, const std::string& request, int pieces, std::chrono::milliseconds gap,
                         std::chrono::milliseconds wait, const std::function<bool(const std::string&)>& whole);

}  // namespace test
}  // namespace vornal
