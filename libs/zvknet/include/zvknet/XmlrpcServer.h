// XML-RPC server on the library's method registry and a small HTTP front of
// its own: register methods by name, start listening on a port, then serve
// calls from the owner's loop.  One thread owns the object; the handlers run
// on it, inside Run(), one call at a time.
//
// Connections are read and written side by side, so a slow, silent or
// non-reading client holds only its own connection: a request must arrive
// whole within REQUEST_TIMEOUT_S (with no pause longer than
// CONNECTION_TIMEOUT_S), and a reply be taken within REPLY_TIMEOUT_S.
// Every connection waiting in the listen queue is taken at once, so that its
// address is known; MAX_CONNECTIONS of them are served, the others wait for
// a place, up to MAX_HELD_CONNECTIONS held in all.  One peer address holds
// at most MAX_CONNECTIONS_PER_PEER of them: a peer at its share that
// connects again loses one of its own.  With every place taken, a newcomer
// takes the place of the oldest silent connection (one that has sent
// nothing); one that has sent something, else that of one whose request or
// reply stalled, else that of one whose first request has not ended (the
// one that has moved the fewest bytes), else that of one of the address
// holding the most if it holds fewer, or as many and came after its own, so
// hosts that spread a flood over many addresses cannot take the place of
// one holding fewer nor of one that came before them, and a peer's only
// connection never gives way to a peer holding more; else that of its own
// address's idle one (platform/peer_share.h).  A waiting
// connection that begins to send takes a place by the same rule.  A request body
// is screened (screenXmlrpcDocument) before the library parses it.  A system.multicall
// whose calls all name methods added with AddFunction and pass only strings
// is read by the server itself (the library's tree of values for the whole
// list costs more than the calls), and answered with the bytes the library
// would write.
//
// An HTTP/1.1 client (or an HTTP/1.0 one asking for keep-alive) keeps its
// connection for its next request: the connection then waits at most
// IDLE_TIMEOUT_S for it, the next request has its own REQUEST_TIMEOUT_S from
// its first byte, and after MAX_REQUESTS_PER_CONNECTION requests, or on a
// reply other than 200, the server closes it.
#ifndef ZVKNET_XMLRPCSERVER_H
#define ZVKNET_XMLRPCSERVER_H

#include <poll.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/server.h>

#include <platform/peer_share.h>
#include <platform/refusal_throttle.h>

namespace vornal {

class XmlrpcServer {
public:
    // Longest pause while a request is read, in seconds.
    static constexpr unsigned CONNECTION_TIMEOUT_S = 2;
    // Longest time from the connection to the whole request, in seconds.
    static constexpr unsigned REQUEST_TIMEOUT_S = 5;
    // Longest time for the client to take the whole reply, in seconds.
    static constexpr unsigned REPLY_TIMEOUT_S = 10;
    // Longest wait for the next request on a connection kept open, in
    // seconds.
    static constexpr unsigned IDLE_TIMEOUT_S = 15;
    // Requests served on one connection before it is closed.
    static constexpr unsigned MAX_REQUESTS_PER_CONNECTION = 100;
    // Connections served at once.
    static constexpr size_t MAX_CONNECTIONS = 32;
    // Connections one peer address holds at once, served and waiting (8).
    static constexpr size_t MAX_CONNECTIONS_PER_PEER = 8;
    // Connections held at once, served and waiting for a place (256: the 32
    // served and 224 waiting); past it the address holding the most loses
    // one waiting, or the newcomer is refused.
    static constexpr size_t MAX_HELD_CONNECTIONS = 256;
    // A connection whose peer ended it having sent fewer bytes than this
    // (4: no request line is shorter) brings no request: it is closed as soon
    // as taken, with a reset.
    static constexpr size_t SHORTEST_REQUEST_BYTES = 4;
    // Connections taken from the listen queue in one turn (256).
    static constexpr int ACCEPTS_PER_TURN = 256;
    // ... and for no longer than this (20 ms) once one is taken: the
    // connections served, a host's among them, are read and answered between
    // such turns, whatever waits in the queue.
    static constexpr int ACCEPT_TURN_MS = 20;
    // A connection the server closed on its own (given way, refused, past
    // its time-out) still counts for its address for 60 s, remembered for at
    // most 256 addresses: a host that comes back at once cannot pass for one
    // holding few.
    static constexpr unsigned CLOSED_MEMORY_S = 60;
    static constexpr size_t CLOSED_MEMORY_PEERS = 256;
    // Connections the kernel queues until the server takes them (4096,
    // capped by net.core.somaxconn): far more than one peer's share, so a
    // peer that comes back at once after each drop cannot keep the queue
    // full and shut the others out.
    static constexpr int LISTEN_BACKLOG = 4096;
    // A peer's refused or dropped connections are logged once a minute (60
    // s), for at most 256 peers apart.
    static constexpr unsigned REFUSAL_LOG_PERIOD_S = 60;
    static constexpr size_t REFUSAL_LOG_PEERS = 256;
    // Longest request head (request line and header fields), in bytes.
    static constexpr size_t MAX_HEAD_BYTES = 16384;

    // The bounds above, as this server applies them (tests shorten them);
    // set before Start.
    struct Limits {
        std::chrono::milliseconds pause{std::chrono::seconds(CONNECTION_TIMEOUT_S)};
        std::chrono::milliseconds request{std::chrono::seconds(REQUEST_TIMEOUT_S)};
        std::chrono::milliseconds reply{std::chrono::seconds(REPLY_TIMEOUT_S)};
        std::chrono::milliseconds idle{std::chrono::seconds(IDLE_TIMEOUT_S)};
        unsigned maxRequests = MAX_REQUESTS_PER_CONNECTION;
    };
    Limits limits;

    XmlrpcServer();
    ~XmlrpcServer();

    XmlrpcServer(const XmlrpcServer&) = delete;
    XmlrpcServer& operator=(const XmlrpcServer&) = delete;

    // Registers one method (no signature, no help text).  All methods are
    // added before Start.
    void AddFunction(std::string name, xmlrpc_method2 handler, void* userData);

    // A method whose handler writes the whole response document itself
    // (into response; or sets a fault in env), for replies too large to build
    // as a tree of values first.  It serves calls that name it alone; inside
    // system.multicall the method of the same name added with AddFunction
    // serves it, so a method added here is added there too.
    using RawMethod = void (*)(xmlrpc_env* env, xmlrpc_value* params, void* userData, std::string& response);
    void AddRawFunction(std::string name, RawMethod handler, void* userData);

    // Listens on every IPv4 address at port, path /RPC2.  name is not used.
    // Returns false (after logging) when the server could not be started.
    bool Start(std::string name, unsigned int port);

    // Waits until a connection ends (served, refused or dropped) and
    // returns 0; -1 on a server that was not started.
    int Run();

    // As Run, waiting at most waitMs (-1: no bound): 1 when a connection
    // ended, 0 when the wait ran out first, -1 when not started.
    int RunFor(int waitMs);

    bool isStarted() const { return listenFd >= 0; }

    // Connections accepted since Start (read from any thread).
    unsigned long accepted() const { return acceptedCount.load(); }

    // SIGPIPE ignored in the whole process.
    static void setupSignalHandlers();

    xmlrpc_registry* registry = nullptr;
    xmlrpc_env env;

    // Called after the handlers of each call (a multicall's too) and before
    // its reply is sent: work the handlers leave for the end of the call.
    void (*afterCall)() = nullptr;

private:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        int fd = -1;
        std::string peer;           // its peer's address ("" when unknown)
        std::string in;             // bytes of the request read so far
        std::string head;           // the reply's status line and header fields
        std::string out;            // the reply's body
        size_t written = 0;         // of head and body
        size_t headEnd = 0;         // end of the head in `in`, 0 until seen
        size_t bodyLength = 0;
        bool replying = false;
        bool continueSent = false;
        bool keepAlive = false;     // the reply being written leaves it open
        bool idle = false;          // open, waiting for its next request
        unsigned served = 0;        // requests answered on it
        Clock::time_point deadline;  // of the whole request, then of the reply
        Clock::time_point lastByte;  // of the request read, or of the reply written
        Clock::time_point began;     // first byte of the request in flight
        Clock::time_point taken;     // from the listen queue
    };
    // A connection taken from the listen queue, waiting for a place.
    struct Waiting {
        int fd = -1;
        std::string peer;
        Clock::time_point since;  // when it was taken
        bool talking = false;     // its peer has sent something
    };

    // Accepts what waits; true when a connection ended or was served.
    bool acceptAll();
    // Reads what is there; true when the connection is finished with.
    bool readFrom(Connection& c);
    bool writeTo(Connection& c);
    // After a reply that keeps the connection: ready for the next request
    // (parsed at once when its bytes came with the last one).  True when the
    // connection is finished with.
    bool nextRequest(Connection& c);
    // Once the request is whole: its reply.  False when it is not whole yet.
    bool parseRequest(Connection& c);
    void answer(Connection& c, int status, const char* reason, std::string body, bool keep = false);
    std::string processCall(const char* xml, size_t length);
    // Serves a connection (read at once: the request is often there
    // already); true when it ended or was served.
    bool serve(int fd, std::string peer, Clock::time_point taken);
    // Free places go to waiting connections; true when one ended or was
    // served.
    bool serveWaiting();
    // The line of a connection the share among peers drops or refuses.
    void logShareDrop(const peershare::Arrival& a, const std::string& newcomer);
    // What the share among peers sees of the connections held, into the
    // three lists below: the served ones first, then the waiting ones.
    void fillShareView();
    // Nothing read from it yet.
    static bool silent(const Connection& c);
    // Reads what the served connections have sent meanwhile, so that none
    // that has begun to send is taken for silent or idle, and one its peer
    // has closed does not count for it; true when one ended or was served.
    bool catchUp();
    // With every place taken, waiting connections that have begun to send
    // take the places of silent or idle ones (or of the address holding the
    // most), as newcomers that have sent something would; looked at when one
    // begins to send or a served one goes idle.  True when one ended or was
    // served.
    bool claimPlaces();
    bool claimsDue = false;
    std::vector<struct pollfd> catchUpFds;
    std::vector<std::list<Connection>::iterator> catchUpOf;

    // The response of a call to a raw method; false when the call names
    // none (the registry serves it).
    bool processRawCall(const char* xml, size_t length, std::string& reply);

    // The response of a system.multicall read here: every call names a
    // method added with AddFunction and passes only strings.  The same bytes
    // as the library's parse, dispatch and serialisation give.  False, with
    // no method called, for any other document (the registry serves it).
    bool processMulticall(const char* xml, size_t length, std::string& reply);

    int listenFd = -1;
    std::atomic<unsigned long> acceptedCount{0};
    RefusalThrottle refusals{std::chrono::seconds(REFUSAL_LOG_PERIOD_S), REFUSAL_LOG_PEERS};
    peershare::PeerShare share{{MAX_CONNECTIONS, MAX_CONNECTIONS_PER_PEER, MAX_HELD_CONNECTIONS,
                                std::chrono::seconds(CLOSED_MEMORY_S), CLOSED_MEMORY_PEERS}};
    std::list<Connection> connections;
    std::list<Waiting> waiting;
    std::vector<peershare::Held> shareHeld;
    std::vector<std::list<Connection>::iterator> shareServed;
    std::vector<std::list<Waiting>::iterator> shareWaiting;
    std::map<std::string, std::pair<RawMethod, void*>> rawMethods;
    // The methods added with AddFunction (a null handler: added twice, or
    // refused by the registry; processMulticall leaves those to it).
    std::map<std::string, std::pair<xmlrpc_method2, void*>> methods;
    // system.multicall read by processMulticall; tests turn it off to get
    // the library's reply for the same request.
    bool readMulticall = true;
    std::atomic<unsigned long> multicallsRead{0};
    friend struct XmlrpcServerProbe;
};

}  // namespace vornal

#endif
