#pragma once
// Loopback Thrift plumbing shared by every process of a module: a client
// bound to one connection, and a server that serves one processor on one
// port on a thread of its own, every connection under a per-message
// deadline.  Header only: programs compile their own
// copies.
//
// Wire form everywhere: framed transport, binary protocol (strict write,
// lenient read), with the size limits below.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <thrift/TConfiguration.h>
#include <thrift/TProcessor.h>
#include <thrift/concurrency/Monitor.h>
#include <thrift/concurrency/Thread.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <platform/log.h>
#include <platform/peer_share.h>
#include <platform/refusal_throttle.h>

namespace vornal {
namespace thrift {
namespace utils {

// The address every module-internal service listens on and is reached at.
constexpr const char* kLoopbackHost = "127.0.0.1";

// Limits of every loopback message, read by servers and clients alike: the
// largest real message (a stored table with its sections, a scan report) is
// far below them, and a peer announcing more is refused before anything is
// allocated for it.  The frame limit (8 MiB) is what a table transfer holds;
// a server whose messages are all far smaller takes a limit of its own
// (LoopbackServer::limitFrames).
constexpr int32_t kMaxFrameBytes = 8 * 1024 * 1024;
constexpr int32_t kMaxStringBytes = kMaxFrameBytes;
constexpr int32_t kMaxContainerItems = 256 * 1024;

// Once the first byte of a message (request or reply) has moved, the whole
// message must move within this time, or its connection is dropped: a slow
// or stuck peer never holds a service.  A connection between messages costs
// nothing until a server's connections run out; then the one idle longest
// gives way to the waiting client (on a server with a share per peer, the
// share decides: see below).
constexpr int kMessageDeadlineMs = 2000;
constexpr int kMaxServerConnections = 64;
// A request whose frame is at most this (128 KiB) is small: it is read as it
// comes on every connection, so 64 places hold at most 8 MiB of them.
constexpr uint32_t kSmallRequestBytes = 128 * 1024;
// Larger requests being read on one server hold at most this (16 MiB, two of
// the largest frames) together.  One whose frame would pass it is read no
// further than its length until those begun before it are done, its deadline
// running meanwhile; small ones go on beside it.
constexpr size_t kMaxLargeRequestBytes = 2 * static_cast<size_t>(kMaxFrameBytes);
// So the requests being read on one server, small and large, hold at most
// this (24 MiB) together, however many connections announce large frames.
constexpr size_t kMaxHeldRequestBytes =
    static_cast<size_t>(kMaxServerConnections) * kSmallRequestBytes + kMaxLargeRequestBytes;
// A server that takes peers from other units gives each peer address at most
// this share (8) of its connections; a peer connecting past it loses its own
// oldest connection, so one host cannot take the places the others need.
// Such a server takes every connection from the listen queue at once, so
// that its address is known, and shares its places among the addresses
// (platform/peer_share.h): hosts that spread a flood over many addresses
// cannot take the places of one holding fewer either.
constexpr int kMaxConnectionsPerPeer = 8;
// Connections such a server holds at once, served and waiting for a place
// (256: its 64 places and 192 waiting); past it the address holding the
// most loses one waiting, or the newcomer is refused.
constexpr size_t kMaxHeldConnections = 256;
// Connections it takes from the listen queue in one turn of its loop (256,
// as many as it holds), before it serves the others again: a host comes no
// more than a turn behind those flooding.
constexpr int kAcceptsPerTurn = 256;
// ... and for no longer than this (20 ms) once it has taken one: the
// connections it serves, a host's among them, are read and answered between
// such turns, whatever waits in the queue.
constexpr int kAcceptTurnMs = 20;
// A connection such a server closed on its own (given way, refused, past its
// deadline) still counts for its address for 60 s, remembered for at most
// 256 addresses: a host that comes back at once cannot pass for one holding
// few.
constexpr int kClosedMemoryS = 60;
constexpr size_t kClosedMemoryPeers = 256;
// Connections the kernel queues until the server takes them (4096; the
// kernel caps it at net.core.somaxconn).  Far more than one peer's share: a
// peer that comes back at once each time one of its connections is dropped
// cannot keep the queue full and so shut the others out before the server
// sees them.
constexpr int kListenBacklog = 4096;
// Refused or dropped connections of a peer are logged once a minute (the
// count of the quiet ones on the next line), for at most 256 peers apart.
constexpr int kRefusalLogPeriodS = 60;
constexpr size_t kRefusalLogPeers = 256;

inline std::shared_ptr<apache::thrift::TConfiguration> limitedConfiguration() {
    return std::make_shared<apache::thrift::TConfiguration>(kMaxFrameBytes, kMaxFrameBytes);
}

// Framed transports with the limits above.
class LimitedFramedTransportFactory : public apache::thrift::transport::TTransportFactory {
public:
    std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
        std::shared_ptr<apache::thrift::transport::TTransport> trans) override {
        return std::make_shared<apache::thrift::transport::TFramedTransport>(trans, limitedConfiguration());
    }
};

// A generated Thrift client of class T on a connection of its own.  Building
// one connects; the service methods of T are then called on it directly.
// Destroying it closes the connection.  A client is used by one thread and
// is not reused after an exception.
template <class T>
class SimpleClient : public virtual T {
public:
    // host and port of the peer; with localSocket the peer is reached on the
    // Unix-domain socket "/tmp/sock-<host>-<port>".  Each time-out (ms) is
    // set only when greater than 0; otherwise that step waits without limit.
    // Throws apache::thrift::transport::TTransportException when the
    // connection cannot be opened; nothing stays open then.
    SimpleClient(const char* host, int32_t port, bool localSocket, int32_t connTimeoutMs, int32_t recvTimeoutMs,
                 int32_t sendTimeoutMs)
        : T(makeProtocol(host, port, localSocket, connTimeoutMs, recvTimeoutMs, sendTimeoutMs)) {
        protocol_ = T::getInputProtocol();
        transport_ = std::static_pointer_cast<apache::thrift::transport::TFramedTransport>(protocol_->getTransport());
        socket_ = std::static_pointer_cast<apache::thrift::transport::TSocket>(transport_->getUnderlyingTransport());
        transport_->open();
    }

    SimpleClient(const SimpleClient&) = delete;
    SimpleClient& operator=(const SimpleClient&) = delete;

    ~SimpleClient() override = default;

private:
    static std::shared_ptr<apache::thrift::protocol::TProtocol> makeProtocol(const char* host, int32_t port,
                                                                             bool localSocket, int32_t connTimeoutMs,
                                                                             int32_t recvTimeoutMs,
                                                                             int32_t sendTimeoutMs) {
        using namespace apache::thrift;
        std::shared_ptr<transport::TSocket> socket;
        if (localSocket) {
            socket = std::make_shared<transport::TSocket>(std::string("/tmp/sock-") + host + "-" +
                                                          std::to_string(port));
        } else {
            socket = std::make_shared<transport::TSocket>(std::string(host), port);
        }
        if (connTimeoutMs > 0) socket->setConnTimeout(connTimeoutMs);
        if (recvTimeoutMs > 0) socket->setRecvTimeout(recvTimeoutMs);
        if (sendTimeoutMs > 0) socket->setSendTimeout(sendTimeoutMs);
        auto framed = std::make_shared<transport::TFramedTransport>(socket, limitedConfiguration());
        return std::make_shared<protocol::TBinaryProtocol>(framed, kMaxStringBytes, kMaxContainerItems, false,
                                                            true);
    }

    // Released in reverse order: protocol, transport, socket (which closes
    // the connection).
    std::shared_ptr<apache::thrift::transport::TSocket> socket_;
    std::shared_ptr<apache::thrift::transport::TFramedTransport> transport_;
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol_;
};

// Event handler of a SimpleServer: records, under a monitor, that the server
// listens (preServe) or that its serving thread ended.
class TStartObserver : public apache::thrift::server::TServerEventHandler {
public:
    TStartObserver() = default;
    ~TStartObserver() override = default;

    void preServe() override {
        apache::thrift::concurrency::Synchronized lock(monitor_);
        started_ = true;
        monitor_.notifyAll();
    }
    void* createContext(std::shared_ptr<apache::thrift::protocol::TProtocol>,
                        std::shared_ptr<apache::thrift::protocol::TProtocol>) override {
        return nullptr;
    }
    void deleteContext(void*, std::shared_ptr<apache::thrift::protocol::TProtocol>,
                       std::shared_ptr<apache::thrift::protocol::TProtocol>) override {}
    void processContext(void*, std::shared_ptr<apache::thrift::transport::TTransport>) override {}

    // Called by the serving thread when serve() has returned or failed.
    void serveEnded() {
        apache::thrift::concurrency::Synchronized lock(monitor_);
        ended_ = true;
        monitor_.notifyAll();
    }

    // True once the server listens; false when serving ended without
    // listening or timeoutMs passed first.  timeoutMs < 0 waits without limit.
    bool waitForStart(int timeoutMs) const {
        apache::thrift::concurrency::Synchronized lock(monitor_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!started_ && !ended_) {
            if (timeoutMs < 0) {
                monitor_.waitForever();
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            monitor_.waitForTimeRelative(left);
        }
        return started_;
    }

    bool started() const {
        apache::thrift::concurrency::Synchronized lock(monitor_);
        return started_;
    }

private:
    apache::thrift::concurrency::Monitor monitor_;
    bool started_ = false;
    bool ended_ = false;
};

// A Thrift server for one processor on one loopback port.  Every connection
// is read and written from one poll loop on the serving thread, so a peer
// that sends slowly, stops halfway or never reads its reply holds only its
// own connection; each whole request is handed to the processor on that same
// thread, one after another.  The wire form is the framed one above.
class LoopbackServer : public apache::thrift::server::TServer {
public:
    // address is the IPv4 address to listen on; "" listens on every address
    // (for a service that other units reach).
    LoopbackServer(std::shared_ptr<apache::thrift::TProcessor> processor, int port,
                   int messageDeadlineMs = kMessageDeadlineMs, int maxConnections = kMaxServerConnections,
                   std::string address = kLoopbackHost)
        : TServer(processor),
          processor_(std::move(processor)),
          port_(port),
          address_(std::move(address)),
          deadline_(messageDeadlineMs),
          maxConnections_(maxConnections > 0 ? maxConnections : 1),
          wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    ~LoopbackServer() override {
        if (wake_ >= 0) close(wake_);
    }

    // Listens, then serves until stop().  Throws
    // apache::thrift::transport::TTransportException when the port cannot be
    // taken.
    void serve() override {
        using apache::thrift::transport::TTransportException;
        if (wake_ < 0) throw TTransportException(TTransportException::NOT_OPEN, "no wake-up descriptor");
        const int listener = openListener();
        if (eventHandler_) eventHandler_->preServe();
        std::list<Connection> connections;
        std::list<Waiting> waiting;  // with a share per peer: taken, not yet served
        std::vector<pollfd> fds;
        std::vector<Connection*> polled;
        std::vector<std::list<Waiting>::iterator> polledWaiting;
        const bool shared = share_ != nullptr;
        while (!stopped_.load()) {
            admitLarge(connections);
            const Clock::time_point now = Clock::now();
            int waitMs = -1;
            fds.clear();
            polled.clear();
            polledWaiting.clear();
            fds.push_back(pollfd{wake_, POLLIN, 0});
            // A server with a share per peer takes every connection that
            // comes; the others only while one can be served.
            bool roomForOne = shared || static_cast<int>(connections.size()) < maxConnections_;
            for (auto& c : connections) {
                if (!roomForOne && c.idle()) roomForOne = true;
                if (c.busy()) {
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(c.started + limitFor(c) - now).count();
                    const int ms = left < 0 ? 0 : static_cast<int>(left) + 1;
                    if (waitMs < 0 || ms < waitMs) waitMs = ms;
                }
                // One whose request waits for room is not read: only its
                // reset wakes the loop.
                const short events = c.writing() ? POLLOUT : c.waitingForRoom() ? 0 : POLLIN;
                fds.push_back(pollfd{c.fd, events, 0});
                polled.push_back(&c);
            }
            // A waiting connection is watched for its peer leaving and, while
            // silent, for its first bytes.
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                fds.push_back(pollfd{it->fd, static_cast<short>(it->talking ? POLLRDHUP : POLLIN | POLLRDHUP), 0});
                polledWaiting.push_back(it);
            }
            if (roomForOne && now < acceptPausedUntil_) {
                // Out of descriptors a moment ago: look again shortly.
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(acceptPausedUntil_ - now).count() + 1;
                if (waitMs < 0 || left < waitMs) waitMs = static_cast<int>(left);
                roomForOne = false;
            }
            if (roomForOne) fds.push_back(pollfd{listener, POLLIN, 0});
            const int ready = poll(fds.data(), fds.size(), waitMs);
            if (ready < 0 && errno != EINTR) break;
            if (stopped_.load()) break;
            for (size_t i = 0; ready > 0 && i < polled.size(); ++i) {
                if (fds[i + 1].revents == 0) continue;
                if (polled[i]->waitingForRoom()) {
                    drop(*polled[i]);  // reset by its peer
                } else {
                    step(*polled[i]);
                }
            }
            for (size_t i = 0; ready > 0 && i < polledWaiting.size(); ++i) {
                const short revents = fds[i + 1 + polled.size()].revents;
                if (revents == 0) continue;
                Waiting& w = *polledWaiting[i];
                if ((revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) {
                    char c;
                    const ssize_t n = recv(w.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                    if (n > 0) {
                        w.talking = true;  // it may now claim a place
                        claimsDue_ = true;
                        continue;
                    }
                }
                closeQuietly(w.fd);
                waiting.erase(polledWaiting[i]);
            }
            if (roomForOne && ready > 0 && (fds.back().revents & POLLIN) != 0) {
                if (shared) {
                    takeWaiting(listener, connections, waiting);
                } else {
                    acceptOne(listener, connections);
                }
            }
            const Clock::time_point after = Clock::now();
            for (auto it = connections.begin(); it != connections.end();) {
                if (it->fd >= 0 && it->busy() && after - it->started >= limitFor(*it)) {
                    uint64_t quiet = 0;
                    if (refusals_.shouldLog(it->peer, &quiet))
                        vornal::logSys(LOG_WARNING,
                                       "Thrift server on port %d: a message from %s took over %d ms; connection "
                                       "dropped%s",
                                       port_, peerName(it->peer), static_cast<int>(limitFor(*it).count()),
                                       quietNote(quiet).c_str());
                    closeOnOwn(*it);
                }
                it = it->fd < 0 ? connections.erase(it) : std::next(it);
            }
            if (shared) {
                serveWaiting(connections, waiting);
                if (claimsDue_) claimPlaces(connections, waiting);
            }
        }
        for (auto& c : connections) drop(c);
        for (auto& w : waiting) closeQuietly(w.fd);
        close(listener);
    }

    // Makes serve() return soon; callable from any thread, also before
    // serve() has started.
    void stop() override {
        stopped_.store(true);
        const uint64_t one = 1;
        if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
    }

    // Decides from a connection's peer address (dotted IPv4) whether it is
    // served.
    using PeerFilter = std::function<bool(const std::string& peerAddress)>;

    // Before serve(): a service reached from outside the module.  It listens
    // on every IPv4 address of the unit; a connection whose peer allowPeer
    // (when given) refuses is logged and closed before anything is read from
    // it or answered; and a reply, however large, is dropped only when the
    // peer takes none of it for kReplyStallMs (a far or busy peer may need
    // longer than the message deadline for a whole reply).
    void openToUnit(PeerFilter allowPeer) {
        anyAddress_ = true;
        allowPeer_ = std::move(allowPeer);
    }

    // Before serve(): each peer address holds at most maxPerPeer connections;
    // when a peer at its share connects again, one of its own gives way (its
    // oldest waiting one, else the one idle longest, or, all busy, the one
    // whose message began first).  The server then takes every connection
    // from the listen queue as it comes, up to kMaxHeldConnections, and
    // shares its places among the addresses (platform/peer_share.h): with
    // every place taken, a newcomer takes the place of the oldest silent
    // connection; one that has sent something, else that of one whose
    // message stalled, else that of one whose first message has not ended
    // (the one that has moved the fewest bytes), else that of one of an
    // address holding more, or as many and come after its own, else that of
    // its own address's idle one; the others wait for a place, and take one
    // by the same rule once they send.  For a server whose peers are other units; a
    // loopback service whose clients all come from 127.0.0.1 keeps only the
    // overall bound.
    void limitConnectionsPerPeer(int maxPerPeer = kMaxConnectionsPerPeer) {
        const size_t places = static_cast<size_t>(maxConnections_);
        share_ = std::make_unique<vornal::peershare::PeerShare>(vornal::peershare::Limits{
            places, static_cast<size_t>(maxPerPeer > 0 ? maxPerPeer : 1), kMaxHeldConnections > places ? kMaxHeldConnections : places,
            std::chrono::seconds(kClosedMemoryS), kClosedMemoryPeers});
    }

    // Before serve(): a frame announced past maxFrameBytes (at most
    // kMaxFrameBytes) is refused before anything is allocated for it, for a
    // service whose messages are all far smaller than a table transfer.
    void limitFrames(int32_t maxFrameBytes) {
        maxFrameBytes_ = maxFrameBytes < 1 ? 1 : maxFrameBytes > kMaxFrameBytes ? kMaxFrameBytes : maxFrameBytes;
    }

    // What the buffers of the requests being read hold now, over every
    // connection (at most kMaxHeldRequestBytes; a small request's buffer is
    // kept between requests).  Callable from any thread.
    size_t heldRequestBytes() const { return held_.load(); }

    // How long a reply of a server opened to the unit may stall (its peer
    // taking none of it) before the connection is dropped.
    static constexpr int kReplyStallMs = 30000;

    // The peer address of a connected socket as dotted IPv4 ("" when
    // unknown).
    static std::string peerAddress(int fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        char text[INET_ADDRSTRLEN] = {};
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET ||
            inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr)
            return "";
        return text;
    }

    // The peer address (dotted IPv4) of the connection whose request the
    // calling thread is handling right now; "" outside a request.  Lets a
    // handler name who sent what it refuses.
    static const std::string& currentPeer() { return servingPeer(); }

    // For a call whose result is one large binary: called by its handler
    // while it is being served, with an open file (taken over) in place of
    // the bytes, and the result left empty.  The server then sends the
    // file's size bytes as the result, read from the file as the peer takes
    // them, so the reply is never held whole; the peer receives the same
    // bytes as from a result holding them.  False (the descriptor left to
    // the caller) when no request is being served on this thread.
    static bool replyResultFromFile(int fd, uint64_t size) {
        ReplyFile& file = servingFile();
        if (!file.serving || file.fd >= 0) return false;
        file.fd = fd;
        file.size = size;
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;

    static std::string& servingPeer() {
        static thread_local std::string peer;
        return peer;
    }

    // What replyResultFromFile hands over for the request being served.
    struct ReplyFile {
        bool serving = false;
        int fd = -1;
        uint64_t size = 0;
    };
    static ReplyFile& servingFile() {
        static thread_local ReplyFile file;
        return file;
    }

    // A memory transport that is loaded with one request after another; each
    // load starts a fresh message-size count.
    class MessageBuffer : public apache::thrift::transport::TMemoryBuffer {
    public:
        MessageBuffer() : TMemoryBuffer(limitedConfiguration()) {}
        void load(uint8_t* data, uint32_t size) {
            resetBuffer(data, size, OBSERVE);
            resetConsumedMessageSize();
        }
    };

    struct Connection {
        int fd = -1;
        std::string peer;   // its peer address ("" when unknown)
        char length[4] = {};    // the frame's length as it comes
        size_t lengthRead = 0;
        uint32_t need = 0;      // the frame's length once known (0 until then)
        std::string in;         // the frame being read, once its length is known
        size_t counted = 0;     // in's capacity, as counted in held_
        bool large = false;     // a large request given its room
        std::string out;    // the reply being written, framed
        size_t sent = 0;
        int tailFd = -1;         // a result sent from a file: the file
        uint64_t tailLeft = 0;   // its bytes not yet read
        bool tailStop = false;   // the reply's last byte, once the file is sent
        bool inMessage = false;
        bool heard = false;         // something was read from it
        uint32_t delivered = 0;     // its whole requests handled
        Clock::time_point started;  // first byte of the message in flight
        Clock::time_point moved;    // last byte of it that came or went
        Clock::time_point lastUse;
        Clock::time_point taken;    // from the listen queue
        std::shared_ptr<MessageBuffer> input;
        std::shared_ptr<apache::thrift::transport::TMemoryBuffer> output;
        std::shared_ptr<apache::thrift::protocol::TProtocol> inProtocol;
        std::shared_ptr<apache::thrift::protocol::TProtocol> outProtocol;
        void* context = nullptr;

        bool writing() const { return sent < out.size() || tailFd >= 0 || tailStop; }
        // The bytes of the message in flight that have moved: of the request
        // read, or of the reply's piece being written.
        uint64_t progress() const { return writing() ? sent : lengthRead + in.size(); }
        bool busy() const { return inMessage || writing(); }
        bool idle() const { return !busy(); }
        // A large request whose length is read and that waits for room: the
        // rest of it stays unread meanwhile.
        bool waitingForRoom() const { return need > kSmallRequestBytes && !large; }
    };

    // The time a busy connection may take: a request (or a loopback reply)
    // within the message deadline; a reply of a server opened to the unit
    // while it keeps moving.
    std::chrono::milliseconds limitFor(const Connection& c) const {
        return anyAddress_ && c.writing() ? std::chrono::milliseconds(kReplyStallMs) : deadline_;
    }

    int openListener() const {
        using apache::thrift::transport::TTransportException;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) throw TTransportException(TTransportException::NOT_OPEN, "socket", errno);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        if (anyAddress_ || address_.empty()) {
            a.sin_addr.s_addr = htonl(INADDR_ANY);
        } else if (inet_pton(AF_INET, address_.c_str(), &a.sin_addr) != 1) {
            close(fd);
            throw TTransportException(TTransportException::NOT_OPEN, "Bad address " + address_);
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, kListenBacklog) != 0) {
            const int e = errno;
            close(fd);
            throw TTransportException(TTransportException::NOT_OPEN,
                                      "Could not bind port " + std::to_string(port_) + ": " + std::strerror(e));
        }
        return fd;
    }

    void acceptOne(int listener, std::list<Connection>& connections) {
        if (static_cast<int>(connections.size()) >= maxConnections_) {
            // Full: the connection idle longest gives way to the waiting one.
            Connection* oldest = nullptr;
            for (auto& c : connections)
                if (c.fd >= 0 && c.idle() && (oldest == nullptr || c.lastUse < oldest->lastUse)) oldest = &c;
            if (oldest == nullptr) return;
            drop(*oldest);
            connections.remove_if([](const Connection& c) { return c.fd < 0; });
        }
        std::string peer;
        bool refused = false;
        const int fd = acceptFrom(listener, &peer, &refused);
        if (fd >= 0) serveConnection(fd, std::move(peer), connections);
    }

    // The next connection of the listen queue, with its peer address; -1
    // when none waits, or when the peer filter refuses it (*refused then
    // true, the refusal logged and the connection closed).
    int acceptFrom(int listener, std::string* peer, bool* refused) {
        *refused = false;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(100);
            return -1;
        }
        *peer = peerAddress(fd);
        if (!allowPeer_ || allowPeer_(*peer)) return fd;
        uint64_t quiet = 0;
        if (refusals_.shouldLog(*peer, &quiet))
            vornal::logSys(LOG_WARNING, "Thrift server on port %d: connection from %s refused%s", port_,
                           peerName(*peer), quietNote(quiet).c_str());
        close(fd);
        *refused = true;
        return -1;
    }

    // taken: when it was taken from the listen queue (now by default).
    void serveConnection(int fd, std::string peer, std::list<Connection>& connections,
                         Clock::time_point taken = Clock::time_point()) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connections.emplace_back();
        Connection& c = connections.back();
        c.fd = fd;
        c.peer = std::move(peer);
        c.lastUse = Clock::now();
        c.taken = taken == Clock::time_point() ? c.lastUse : taken;
    }

    // The buffers and protocols of a connection, made for its first whole
    // request: one that never sends one (a silent flood, say) costs none.
    void prepare(Connection& c) {
        if (c.input) return;
        c.input = std::make_shared<MessageBuffer>();
        c.output = std::make_shared<apache::thrift::transport::TMemoryBuffer>(limitedConfiguration());
        c.inProtocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(c.input, kMaxStringBytes,
                                                                                  kMaxContainerItems, false, true);
        c.outProtocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(c.output, kMaxStringBytes,
                                                                                   kMaxContainerItems, false, true);
        if (eventHandler_) c.context = eventHandler_->createContext(c.inProtocol, c.outProtocol);
    }

    // A connection taken from the listen queue that waits for a place.
    struct Waiting {
        int fd;
        std::string peer;
        Clock::time_point since;  // when it was taken
        bool talking;             // its peer has sent something
    };

    // What the share among peers sees of the connections held: the served
    // ones first, then the waiting ones, in list order.
    struct HeldView {
        std::vector<vornal::peershare::Held> held;
        std::vector<std::list<Connection>::iterator> served;
        std::vector<std::list<Waiting>::iterator> waiting;
    };
    // Fills view_ (its storage kept from call to call).
    HeldView& heldView(std::list<Connection>& connections, std::list<Waiting>& waiting) {
        HeldView& v = view_;
        v.held.clear();
        v.served.clear();
        v.waiting.clear();
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (it->fd < 0) continue;
            v.held.push_back({&it->peer, true, it->busy(), !it->heard, it->delivered,
                              it->busy() ? it->started : it->lastUse, it->taken, it->moved, it->progress()});
            v.served.push_back(it);
        }
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            v.held.push_back({&it->peer, false, false, !it->talking, false, it->since, it->since, it->since, 0});
            v.waiting.push_back(it);
        }
        return v;
    }
    HeldView view_;

    // Takes what waits in the listen queue (a turn's worth), each connection
    // served, waiting or refused as the share among peers decides.
    void takeWaiting(int listener, std::list<Connection>& connections, std::list<Waiting>& waiting) {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kAcceptTurnMs);
        for (int n = 0; n < kAcceptsPerTurn && (n == 0 || Clock::now() < until); ++n) {
            std::string peer;
            bool refused = false;
            const int fd = acceptFrom(listener, &peer, &refused);
            if (refused) continue;
            if (fd < 0) return;
            // One whose peer has already ended it short of a frame's length
            // brings no request.
            bool silent = true;
            if (vornal::peershare::dropIfEndedShort(fd, sizeof(int32_t), &silent)) continue;
            // What the others sent (or that they left) meanwhile is read first,
            // so that none that has begun to send is taken for silent or idle.
            catchUp(connections);
            if (silent) silent = !hasSent(fd);  // its first bytes may have come meanwhile
            HeldView& view = heldView(connections, waiting);
            const vornal::peershare::Arrival a = share_->arrive(view.held, peer, silent, Clock::now());
            if (a.drop != vornal::peershare::kNone) {
                if (vornal::peershare::logged(a)) logShareDrop(a, peer);
                if (a.drop < view.served.size()) {
                    drop(*view.served[a.drop]);
                    connections.erase(view.served[a.drop]);
                } else {
                    const auto w = view.waiting[a.drop - view.served.size()];
                    closeQuietly(w->fd);
                    waiting.erase(w);
                }
            }
            switch (a.place) {
            case vornal::peershare::Place::Serve:
                serveConnection(fd, std::move(peer), connections);
                break;
            case vornal::peershare::Place::Wait:
                waiting.push_back(Waiting{fd, std::move(peer), Clock::now(), !silent});
                break;
            case vornal::peershare::Place::Refuse:
                logShareDrop(a, peer);
                closeQuietly(fd);
                break;
            }
        }
    }

    // Whether the peer of a connection not read yet has sent something.
    static bool hasSent(int fd) {
        char c;
        return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    // Reads what the connections served have sent meanwhile, so that one
    // whose message has begun is not taken for silent or idle, and one its
    // peer has closed does not count for it.
    void catchUp(std::list<Connection>& connections) {
        catchUpFds_.clear();
        catchUpOf_.clear();
        for (auto& c : connections) {
            if (c.fd < 0 || c.writing()) continue;
            catchUpFds_.push_back(pollfd{c.fd, POLLIN, 0});
            catchUpOf_.push_back(&c);
        }
        if (catchUpFds_.empty() || poll(catchUpFds_.data(), catchUpFds_.size(), 0) <= 0) return;
        for (size_t i = 0; i < catchUpFds_.size(); ++i)
            if (catchUpFds_[i].revents != 0) step(*catchUpOf_[i]);
    }
    std::vector<pollfd> catchUpFds_;
    std::vector<Connection*> catchUpOf_;

    // Free places go to the waiting connections, the address holding the
    // fewest first.
    void serveWaiting(std::list<Connection>& connections, std::list<Waiting>& waiting) {
        while (!waiting.empty() && static_cast<int>(connections.size()) < maxConnections_) {
            HeldView& view = heldView(connections, waiting);
            const size_t next = share_->nextToServe(view.held, Clock::now());
            if (next == vornal::peershare::kNone || next < view.served.size()) return;
            const auto w = view.waiting[next - view.served.size()];
            serveConnection(w->fd, std::move(w->peer), connections, w->since);
            waiting.erase(w);
        }
    }

    // With every place taken, waiting connections that have begun to send
    // take the places of silent or idle ones (or of the address holding the
    // most), as newcomers that have sent something would.  Looked at when one
    // begins to send or a served one finishes a message.
    void claimPlaces(std::list<Connection>& connections, std::list<Waiting>& waiting) {
        claimsDue_ = false;
        while (!waiting.empty()) {
            catchUp(connections);
            HeldView& view = heldView(connections, waiting);
            const vornal::peershare::PeerShare::Claim c = share_->claim(view.held, Clock::now());
            if (c.waiting == vornal::peershare::kNone || c.arrival.drop >= view.served.size()) return;
            const auto w = view.waiting[c.waiting - view.served.size()];
            if (vornal::peershare::logged(c.arrival)) logShareDrop(c.arrival, w->peer);
            drop(*view.served[c.arrival.drop]);
            connections.erase(view.served[c.arrival.drop]);
            serveConnection(w->fd, std::move(w->peer), connections, w->since);
            waiting.erase(w);
        }
    }
    bool claimsDue_ = false;

    // The line of a connection the share among peers drops or refuses, once
    // a minute for the address that loses it.
    void logShareDrop(const vornal::peershare::Arrival& a, const std::string& newcomer) {
        uint64_t quiet = 0;
        if (!refusals_.shouldLog(a.peer, &quiet)) return;
        vornal::logSys(LOG_WARNING, "Thrift server on port %d: %s%s", port_,
                       vornal::peershare::dropLine(a, newcomer, share_->limits()).c_str(), quietNote(quiet).c_str());
    }

    static const char* peerName(const std::string& peer) { return peer.empty() ? "an unknown peer" : peer.c_str(); }

    // What a refusal line adds for the peer's refusals left unlogged.
    static std::string quietNote(uint64_t quiet) {
        return quiet > 0 ? " (" + std::to_string(quiet) + " more since its last line)" : "";
    }

    // Closes a connection so that its peer sees a plain end: what the peer
    // sent and was not read would turn the close into a reset, so what is
    // already here is taken first.
    static void closeQuietly(int fd) {
        char sink[4096];
        for (int i = 0; i < 16 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }

    // A connection the server closes for what it did (a message past its
    // deadline, a refused frame or request): counted for its address.
    void closeOnOwn(Connection& c) {
        if (share_ && c.fd >= 0) share_->dropped(c.peer, Clock::now());
        drop(c);
    }

    void drop(Connection& c) {
        release(c);
        held_ -= c.counted;  // its buffer goes with it
        c.counted = 0;
        std::string().swap(c.in);
        if (c.tailFd >= 0) close(c.tailFd);
        c.tailFd = -1;
        c.tailStop = false;
        if (c.fd < 0) return;
        if (eventHandler_ && c.input) eventHandler_->deleteContext(c.context, c.inProtocol, c.outProtocol);
        closeQuietly(c.fd);
        c.fd = -1;
    }

    // Moves what the connection is ready for: the rest of a reply, or the
    // bytes of a request (handled once whole).
    void step(Connection& c) {
        if (c.writing()) {
            if (c.sent == c.out.size() && !refill(c)) return drop(c);
            const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            if (n <= 0) return drop(c);
            c.sent += static_cast<size_t>(n);
            c.lastUse = Clock::now();
            c.moved = c.lastUse;
            if (anyAddress_) c.started = c.lastUse;  // a far peer's reply: bound while it stalls
            if (!c.writing()) {
                c.out.clear();
                c.sent = 0;
                claimsDue_ = true;  // idle again: a waiting one may take its place
            }
            return;
        }
        if (c.waitingForRoom()) return;
        const bool lengthKnown = c.need > 0;
        const size_t want = lengthKnown ? c.need - c.in.size() : sizeof c.length - c.lengthRead;
        char buf[65536];
        char* const into = lengthKnown ? buf : c.length + c.lengthRead;
        const ssize_t n = recv(c.fd, into, want < sizeof buf ? want : sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) return drop(c);  // closed by the peer (between or inside a message)
        c.heard = true;
        c.moved = Clock::now();
        if (!c.inMessage) {
            c.inMessage = true;
            c.started = Clock::now();
        }
        if (!lengthKnown) {
            c.lengthRead += static_cast<size_t>(n);
            if (c.lengthRead < sizeof c.length) return;
            uint32_t length;
            std::memcpy(&length, c.length, 4);
            length = ntohl(length);
            if (length == 0 || length > static_cast<uint32_t>(maxFrameBytes_)) {
                uint64_t quiet = 0;
                if (refusals_.shouldLog(c.peer, &quiet))
                    vornal::logSys(LOG_WARNING, "Thrift server on port %d: a frame of %u bytes from %s refused%s",
                                   port_, length, peerName(c.peer), quietNote(quiet).c_str());
                return closeOnOwn(c);
            }
            c.need = length;
            if (length <= kSmallRequestBytes) hold(c);  // a large one waits for admitLarge
            // What has come of the body is read at once: a request that came
            // whole is handled in this step, never seen halfway read.
            return step(c);
        }
        c.in.append(buf, static_cast<size_t>(n));
        if (c.in.size() < c.need) return;
        handle(c);
    }

    // Large requests waiting for room get it while it lasts, in the order
    // they began: none is passed over by a later one.
    void admitLarge(std::list<Connection>& connections) {
        for (;;) {
            Connection* first = nullptr;
            for (auto& c : connections)
                if (c.fd >= 0 && c.waitingForRoom() && (first == nullptr || c.started < first->started)) first = &c;
            if (first == nullptr || largeHeld_ + first->need > kMaxLargeRequestBytes) return;
            largeHeld_ += first->need;
            first->large = true;
            hold(*first);
        }
    }

    // Makes room in the connection's buffer for the frame whose length was
    // just read: a buffer of that size, not one grown by doubling past it.
    void hold(Connection& c) {
        if (c.in.capacity() < c.need) {
            std::string room;
            room.reserve(c.need);
            c.in.swap(room);
        }
        count(c);
    }

    // The request being read is done (handled or given up): its room is
    // given back, and a buffer larger than a small request's let go.
    void release(Connection& c) {
        if (c.large) largeHeld_ -= c.need;
        c.large = false;
        c.need = 0;
        c.lengthRead = 0;
        c.in.clear();
        if (c.in.capacity() > kSmallRequestBytes) std::string().swap(c.in);
        count(c);
    }

    // Brings held_ up to date with the connection's buffer.
    void count(Connection& c) {
        const size_t now = c.in.capacity();
        if (now >= c.counted) {
            held_ += now - c.counted;
        } else {
            held_ -= c.counted - now;
        }
        c.counted = now;
    }

    // The next piece of a result sent from a file, once what was taken
    // before has gone; false when the file ends early.
    static bool refill(Connection& c) {
        c.out.clear();
        c.sent = 0;
        if (c.tailFd < 0) {
            if (c.tailStop) c.out.assign(1, '\0');  // the result's field stop
            c.tailStop = false;
            return true;
        }
        char buf[65536];
        const size_t want = c.tailLeft < sizeof buf ? static_cast<size_t>(c.tailLeft) : sizeof buf;
        ssize_t n;
        do {
            n = want == 0 ? 0 : read(c.tailFd, buf, want);
        } while (n < 0 && errno == EINTR);
        if (want > 0 && n <= 0) return false;
        c.out.assign(buf, static_cast<size_t>(n));
        c.tailLeft -= static_cast<uint64_t>(n);
        if (c.tailLeft == 0) {
            close(c.tailFd);
            c.tailFd = -1;
        }
        return true;
    }

    // A reply whose result (field 0, a binary) was left empty for a file:
    // framed for the file's bytes in place of the empty ones.  False when the
    // reply is not of that form (an exception, say), nothing taken over.
    static bool spliceFile(Connection& c, const uint8_t* reply, uint32_t size, const ReplyFile& file) {
        // The empty result ends the reply: type 11 (string), id 0, length 0,
        // then the field stop.
        static const uint8_t kEmptyResult[8] = {11, 0, 0, 0, 0, 0, 0, 0};
        if (size < sizeof kEmptyResult || std::memcmp(reply + size - 8, kEmptyResult, 8) != 0) return false;
        if (file.size > static_cast<uint64_t>(INT32_MAX) - size) return false;
        const uint32_t frame = htonl(static_cast<uint32_t>(size + file.size));
        const uint32_t length = htonl(static_cast<uint32_t>(file.size));
        c.out.assign(reinterpret_cast<const char*>(&frame), 4);
        c.out.append(reinterpret_cast<const char*>(reply), size - 5);
        c.out.append(reinterpret_cast<const char*>(&length), 4);
        c.tailFd = file.fd;
        c.tailLeft = file.size;
        c.tailStop = true;
        if (c.tailLeft == 0) {
            close(c.tailFd);
            c.tailFd = -1;
        }
        return true;
    }

    void handle(Connection& c) {
        prepare(c);
        c.input->load(reinterpret_cast<uint8_t*>(&c.in[0]), static_cast<uint32_t>(c.in.size()));
        c.output->resetBuffer();
        bool ok = true;
        servingPeer() = c.peer;
        servingFile() = ReplyFile{true, -1, 0};
        try {
            if (eventHandler_) eventHandler_->processContext(c.context, c.input);
            ok = processor_->process(c.inProtocol, c.outProtocol, c.context);
        } catch (const std::exception& e) {
            vornal::logSys(LOG_WARNING, "Thrift server on port %d: request refused: %s", port_, e.what());
            ok = false;
        }
        servingPeer().clear();
        const ReplyFile file = servingFile();
        servingFile() = ReplyFile{};
        release(c);
        c.inMessage = false;
        c.lastUse = Clock::now();
        ++c.delivered;
        if (!ok) {
            if (file.fd >= 0) close(file.fd);
            return closeOnOwn(c);
        }
        uint8_t* reply = nullptr;
        uint32_t size = 0;
        c.output->getBuffer(&reply, &size);
        const bool fromFile = file.fd >= 0 && spliceFile(c, reply, size, file);
        if (file.fd >= 0 && !fromFile) close(file.fd);  // an exception, say: the reply as it is
        if (fromFile) {
            // c.out holds the reply's head; the file follows it.
        } else if (size == 0) {
            claimsDue_ = true;
            return;  // a one-way call: idle again
        } else {
            const uint32_t length = htonl(size);
            c.out.assign(reinterpret_cast<const char*>(&length), 4);
            c.out.append(reinterpret_cast<const char*>(reply), size);
        }
        c.sent = 0;
        c.output->resetBuffer();
        c.inMessage = false;
        c.started = Clock::now();  // the reply must leave within the deadline
        step(c);
    }

    std::shared_ptr<apache::thrift::TProcessor> processor_;
    int port_;
    std::string address_;
    bool anyAddress_ = false;
    PeerFilter allowPeer_;
    std::chrono::milliseconds deadline_;
    int maxConnections_;
    int32_t maxFrameBytes_ = kMaxFrameBytes;
    std::atomic<size_t> held_{0};  // what the buffers of requests hold
    size_t largeHeld_ = 0;         // the room given to large requests
    std::unique_ptr<vornal::peershare::PeerShare> share_;  // with a share per peer
    vornal::RefusalThrottle refusals_{std::chrono::seconds(kRefusalLogPeriodS), kRefusalLogPeers};
    int wake_;
    std::atomic<bool> stopped_{false};
    Clock::time_point acceptPausedUntil_;
};

// A LoopbackServer for one processor on one port (loopback unless another
// address is given; "" is every address), serving on a thread named
// "Srv-<port>".
class SimpleServer {
public:
    SimpleServer(std::shared_ptr<apache::thrift::TProcessor> processor, uint32_t port,
                 int messageDeadlineMs = kMessageDeadlineMs, const std::string& address = kLoopbackHost)
        : threadName_("Srv-" + std::to_string(port)) {
        server_ = std::make_shared<LoopbackServer>(std::move(processor), static_cast<int>(port), messageDeadlineMs,
                                                   kMaxServerConnections, address);
    }

    using PeerFilter = LoopbackServer::PeerFilter;

    // The same for a service reached from outside the module (see
    // LoopbackServer::openToUnit): on every address of the unit, serving only
    // the peers allowPeer accepts (all when it is empty).
    SimpleServer(std::shared_ptr<apache::thrift::TProcessor> processor, uint32_t port, PeerFilter allowPeer,
                 int messageDeadlineMs = kMessageDeadlineMs)
        : SimpleServer(std::move(processor), port, messageDeadlineMs) {
        std::static_pointer_cast<LoopbackServer>(server_)->openToUnit(std::move(allowPeer));
    }

    SimpleServer(const SimpleServer&) = delete;
    SimpleServer& operator=(const SimpleServer&) = delete;

    // Before start(): a share of the connections per peer address (see
    // LoopbackServer::limitConnectionsPerPeer).
    void limitConnectionsPerPeer(int maxPerPeer = kMaxConnectionsPerPeer) {
        std::static_pointer_cast<LoopbackServer>(server_)->limitConnectionsPerPeer(maxPerPeer);
    }

    // Before start(): a frame limit below kMaxFrameBytes (see
    // LoopbackServer::limitFrames).
    void limitFrames(int32_t maxFrameBytes) {
        std::static_pointer_cast<LoopbackServer>(server_)->limitFrames(maxFrameBytes);
    }

    // See LoopbackServer::heldRequestBytes.
    size_t heldRequestBytes() const { return std::static_pointer_cast<LoopbackServer>(server_)->heldRequestBytes(); }

    // Stops a started server and waits for its thread to end.
    ~SimpleServer() {
        if (running_) {
            if (thread_) {
                server_->stop();
                thread_->join();
            }
            running_ = false;
        }
        thread_.reset();
        server_.reset();
    }

    // Starts serving on a thread of its own and returns at once, usually
    // before the server listens (see waitForStart).  A second call does
    // nothing.
    void start() {
        if (running_) return;
        running_ = true;
        observer_ = std::make_shared<TStartObserver>();
        server_->setServerEventHandler(observer_);
        apache::thrift::concurrency::ThreadFactory factory(false);
        auto thread = factory.newThread(std::make_shared<Serve>(server_, observer_, threadName_));
        thread->start();
        thread_ = thread;
    }

    // True once the server listens on its port; false when it could not
    // (the port is taken, for one; the reason is logged) or timeoutMs passed.
    bool waitForStart(int timeoutMs) const { return observer_ && observer_->waitForStart(timeoutMs); }

    bool isRunning() const { return running_; }
    const std::string& threadName() const { return threadName_; }
    // Names the serving thread ("Srv-<port>" unless set); before start().
    void setThreadName(std::string name) { threadName_ = std::move(name); }

private:
    class Serve : public apache::thrift::concurrency::Runnable {
    public:
        Serve(std::shared_ptr<apache::thrift::server::TServer> server, std::shared_ptr<TStartObserver> observer,
              std::string name)
            : server_(std::move(server)), observer_(std::move(observer)), name_(std::move(name)) {}
        void run() override {
            pthread_setname_np(pthread_self(), name_.c_str());
            try {
                server_->serve();
            } catch (const std::exception& e) {
                vornal::logSys(LOG_ERR, "%s: cannot serve: %s", name_.c_str(), e.what());
            }
            observer_->serveEnded();
        }

    private:
        std::shared_ptr<apache::thrift::server::TServer> server_;
        std::shared_ptr<TStartObserver> observer_;
        std::string name_;
    };

    bool running_ = false;
    std::shared_ptr<apache::thrift::server::TServer> server_;
    std::shared_ptr<apache::thrift::concurrency::Thread> thread_;
    std::string threadName_;
    std::shared_ptr<TStartObserver> observer_;
};

}  // namespace utils
}  // namespace thrift
}  // namespace vornal
