#pragma once
// Loopback Thrift plumbing shared by every process of a module: a client
// bound to one connection, and a server that serves one processor on one
// port on a thread of its own.  Header only: programs compile their own
// copies.
//
// Wire form everywhere: framed transport, binary protocol (strict write,
// lenient read), with the size limits below.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <thrift/TConfiguration.h>
#include <thrift/TProcessor.h>
#include <thrift/concurrency/Monitor.h>
#include <thrift/concurrency/Thread.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TServer.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include <platform/log.h>

namespace vornal {
namespace thrift {
namespace utils {

// The address every module-internal service listens on and is reached at.
constexpr const char* kLoopbackHost = "127.0.0.1";

// Limits of every loopback message, read by servers and clients alike: the
// largest real message (a stored table with its sections, a scan report) is
// far below them, and a peer announcing more is refused before anything is
// allocated for it.
constexpr int32_t kMaxFrameBytes = 8 * 1024 * 1024;
constexpr int32_t kMaxStringBytes = kMaxFrameBytes;
constexpr int32_t kMaxContainerItems = 256 * 1024;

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

// A Thrift server for one processor on one loopback port, serving one
// connection at a time on a thread named "Srv-<port>".
class SimpleServer {
public:
    // How long an accepted connection may stay silent (reading) or refuse our
    // reply (writing) before the server drops it and accepts the next one.
    static constexpr int kDefaultIdleTimeoutMs = 2000;

    SimpleServer(std::shared_ptr<apache::thrift::TProcessor> processor, uint32_t port,
                 int idleTimeoutMs = kDefaultIdleTimeoutMs)
        : SimpleServer(std::move(processor), kLoopbackHost, port, PeerFilter(), idleTimeoutMs) {}

    // Decides from a connection's peer address (dotted IPv4, an IPv4 peer of
    // an IPv6 socket given in that form too) whether it is served.
    using PeerFilter = std::function<bool(const std::string& peerAddress)>;

    // The same on host ("" for every address of the unit: a service reached
    // from outside the module).  With allowPeer, every accepted connection
    // whose peer it refuses is logged and closed before anything is read from
    // it or answered.
    SimpleServer(std::shared_ptr<apache::thrift::TProcessor> processor, const std::string& host, uint32_t port,
                 PeerFilter allowPeer, int idleTimeoutMs = kDefaultIdleTimeoutMs)
        : threadName_("Srv-" + std::to_string(port)) {
        using namespace apache::thrift;
        auto socket = host.empty() ? std::make_shared<transport::TServerSocket>(static_cast<int>(port))
                                   : std::make_shared<transport::TServerSocket>(host, static_cast<int>(port));
        if (allowPeer) {
            const std::string name = threadName_;
            socket->setAcceptCallback([allowPeer, name](THRIFT_SOCKET fd) {
                const std::string peer = peerAddress(fd);
                if (allowPeer(peer)) return;
                vornal::logSys(LOG_WARNING, "%s: connection from %s refused", name.c_str(),
                               peer.empty() ? "an unknown peer" : peer.c_str());
                // The connection is closed here (what it sent is never
                // read) and the descriptor left to the server is one end of
                // an ended pair: the server reads the end of the stream and
                // drops it without an answer.
                int ended[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ended) == 0) {
                    ::dup2(ended[0], fd);
                    ::close(ended[0]);
                    ::close(ended[1]);
                } else {
                    ::shutdown(fd, SHUT_RDWR);
                }
            });
        }
        if (idleTimeoutMs > 0) {
            socket->setRecvTimeout(idleTimeoutMs);
            socket->setSendTimeout(idleTimeoutMs);
        }
        server_ = std::make_shared<server::TSimpleServer>(
            processor, socket, std::make_shared<LimitedFramedTransportFactory>(),
            std::make_shared<protocol::TBinaryProtocolFactory>(kMaxStringBytes, kMaxContainerItems, false, true));
    }

    SimpleServer(const SimpleServer&) = delete;
    SimpleServer& operator=(const SimpleServer&) = delete;

    // Stops a started server and waits for its thread to end.
    ~SimpleServer() {
        if (running_) {
            if (thread_) {
                // stop() only reaches a server that listens; wait until the
                // thread has either started listening or given up.
                observer_->waitForStart(-1);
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

    // The peer address of a connected socket as text ("" when unknown).
    static std::string peerAddress(int fd) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
        char text[INET6_ADDRSTRLEN] = {};
        if (address.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
            return ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) ? text : "";
        }
        if (address.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
            if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
                in_addr v4{};
                std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, sizeof v4);
                return ::inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
            }
            return ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) ? text : "";
        }
        return "";
    }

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
