#pragma once
// Loopback Thrift plumbing shared by every process of a module: a client
// bound to one connection, and a server that serves one processor on one
// port on a thread of its own.  Header only: programs compile their own
// copies.
//
// Wire form everywhere: framed transport, binary protocol (strict write,
// lenient read), with the size limits below.
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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
        : threadName_("Srv-" + std::to_string(port)) {
        using namespace apache::thrift;
        auto socket = std::make_shared<transport::TServerSocket>(kLoopbackHost, static_cast<int>(port));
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
