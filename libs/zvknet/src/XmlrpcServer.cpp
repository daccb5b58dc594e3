// Method registry and HTTP front of the slave agent's XML-RPC interface.
#include <zvknet/XmlrpcServer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <platform/log.h>
#include <zvknet/XmlScreen.h>

namespace vornal {

namespace {

// Writes two error lines: the fault text (an empty string when the environment holds none) with
// its code in hex, then the file and line that reported it.
void logFault(const xmlrpc_env& env, const char* file, int line)
{
    logSys(LOG_ERR, "XML-RPC Fault: %s (0x%x)\n", env.fault_string ? env.fault_string : "",
           env.fault_code);
    logSys(LOG_ERR, "Error in file %s, line %d\n", file, line);
}

// Each byte goes through unsigned char before tolower, because a negative char is not a valid
// argument; bytes outside ASCII come back as they were in the C locale.
std::string lowerCase(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips only spaces and tabs from both ends, so "  Keep-Alive\t" gives "Keep-Alive"; a string of
// nothing but blanks gives "".
std::string trimmed(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The XML of a fault reply.
std::string faultReply(int code, const std::string& text)
{
    // Two environments are needed: env collects failures of allocating and serialising, while
    // fault only carries the code and text being written. When either step fails the result is an
    // empty string.
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_env fault;
    xmlrpc_env_init(&fault);
    xmlrpc_env_set_fault(&fault, code, text.c_str());
    std::string xml;
    xmlrpc_mem_block* out = XMLRPC_MEMBLOCK_NEW(char, &env, 0);
    if (!env.fault_occurred) {
        xmlrpc_serialize_fault(&env, out, &fault);
        if (!env.fault_occurred)
            xml.assign(XMLRPC_MEMBLOCK_CONTENTS(char, out), XMLRPC_MEMBLOCK_SIZE(char, out));
        XMLRPC_MEMBLOCK_FREE(char, out);
    }
    xmlrpc_env_clean(&fault);
    xmlrpc_env_clean(&env);
    return xml;
}

}  // namespace

// On failure the registry stays null; AddFunction then only logs and Start refuses, so a server
// without a registry never listens.
XmlrpcServer::XmlrpcServer()
{
    xmlrpc_env_init(&env);
    registry = xmlrpc_registry_new(&env);
    if (env.fault_occurred) {
        registry = nullptr;
        logFault(env, __FILE__, __LINE__);
    }
}

// Closes every socket still held (served, waiting and the listener) before freeing the registry.
XmlrpcServer::~XmlrpcServer()
{
    for (Connection& c : connections)
        ::close(c.fd);
    for (Waiting& w : waiting)
        ::close(w.fd);
    if (listenFd >= 0)
        ::close(listenFd);
    if (registry != nullptr)
        xmlrpc_registry_free(registry);
    xmlrpc_env_clean(&env);
}

void XmlrpcServer::AddFunction(std::string name, xmlrpc_method2 handler, void* userData)
{
    if (registry == nullptr) {
        logSys(LOG_ERR, "XML-RPC Fault: %s (0x%x)\n", "no method registry", XMLRPC_INTERNAL_ERROR);
        logSys(LOG_ERR, "Error in file %s, line %d\n", __FILE__, __LINE__);
        return;
    }
    // Zeroed first so every field not set below reads as null or zero for the library.
    struct xmlrpc_method_info3 info;
    std::memset(&info, 0, sizeof(info));
    info.methodName = name.c_str();
    info.methodFunction = handler;
    info.serverInfo = userData;
    xmlrpc_env addEnv;
    xmlrpc_env_init(&addEnv);
    xmlrpc_registry_add_method3(&addEnv, registry, &info);
    if (addEnv.fault_occurred)
        logFault(addEnv, __FILE__, __LINE__);
    // Which of two handlers of one name the registry calls is its business.
    const bool known = methods.count(name) != 0;
    // A name registered twice, or one the registry refused, is recorded with a null handler, while
    // its userData is still overwritten by the latest call.
    methods[name] = {known || addEnv.fault_occurred ? nullptr : handler, userData};
    xmlrpc_env_clean(&addEnv);
}

bool XmlrpcServer::Start(std::string /*name*/, unsigned int port)
{
    // A second Start on a running server reports success without touching it; a server with no
    // registry reports false.
    if (isStarted() || registry == nullptr)
        return isStarted();

    // The listener is non-blocking so acceptAll can drain it until accept fails; close-on-exec
    // keeps it out of child processes.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logSys(LOG_ERR, "Couldn't create.  %s", std::strerror(errno));
        return false;
    }
    int one = 1;
    // Lets the port be bound again at once after a restart while old connections on it linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        logSys(LOG_ERR, "Couldn't create.  %s", std::strerror(errno));
        ::close(fd);
        return false;
    }
    logSys(LOG_INFO, "************* INICIAMOS EL SERVIDOR **************");
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        logSys(LOG_ERR, "Couldn't create a server!  %s", std::strerror(errno));
        logSys(LOG_ERR, "HEADEND::: Couldn't create a server!");
        ::close(fd);
        return false;
    }
    // Writes to a peer that has gone must fail with an error rather than stop the process, and
    // this is done before the first connection can be accepted.
    setupSignalHandlers();
    // Set only after every step has succeeded, so a failed Start leaves listenFd as it was.
    listenFd = fd;
    return true;
}

int XmlrpcServer::Run()
{
    // With no time limit RunFor returns after the first round in which a connection ends, a call
    // is served or a waiting one changes place. Run therefore gives 0 then, and -1 only when the
    // server was never started.
    return RunFor(-1) < 0 ? -1 : 0;
}

int XmlrpcServer::RunFor(int waitMs)
{
    // Returns 1 when something ended or a call was served, 0 when waitMs ran out or poll failed,
    // and -1 before Start. A negative waitMs means no limit.
    if (!isStarted())
        return -1;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    const auto pause = limits.pause;
    for (;;) {
        bool ended = false;
        Clock::time_point now = Clock::now();
        // With no limit the loop still wakes at least once an hour, even when no connection has a
        // deadline.
        Clock::time_point wake = waitMs >= 0 ? until : now + std::chrono::hours(1);
        for (auto it = connections.begin(); it != connections.end();) {
            const bool reading = !it->replying && !it->idle;
            // A connection is late past its overall deadline, or, while reading a request, after a
            // pause with no byte: with a pause of 5 s and a last byte at t=10 s it is dropped at
            // t=15 s.
            const bool late = now >= it->deadline || (reading && now >= it->lastByte + pause);
            if (late) {
                // A kept connection left idle ends as it should; a request
                // or a reply out of time counts for its peer.
                if (!it->idle)
                    share.dropped(it->peer, now);
                ::close(it->fd);
                it = connections.erase(it);
                ended = true;
                continue;
            }
            // The poll below wakes at the earliest deadline or pause end of any connection, so
            // none outlives its time by more than a rounding step.
            wake = std::min(wake, it->deadline);
            if (reading)
                wake = std::min(wake, it->lastByte + pause);
            ++it;
        }
        // Free slots go to waiting connections before anything else, and places are only
        // re-claimed when something has raised claimsDue.
        if (serveWaiting())
            ended = true;
        if (claimsDue && claimPlaces())
            ended = true;
        if (ended)
            return 1;

        // A waiting connection is watched for its peer leaving and, while
        // silent, for its first bytes.
        std::vector<struct pollfd> fds(1 + connections.size() + waiting.size());
        // Slot 0 is the listener, then the connections and the waiting ones in container order.
        // The loops that read revents walk the same order and must see the same elements, which is
        // why new connections are accepted only after them.
        fds[0] = {listenFd, POLLIN, 0};
        size_t k = 1;
        for (Connection& c : connections)
            fds[k++] = {c.fd, static_cast<short>(c.replying ? POLLOUT : POLLIN), 0};
        for (Waiting& w : waiting)
            fds[k++] = {w.fd, static_cast<short>(w.talking ? POLLRDHUP : POLLIN | POLLRDHUP), 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        const int rc = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0)));
        // An interrupted poll is not an error; with rc negative nothing below runs and the loop
        // goes round again.
        if (rc < 0 && errno != EINTR) {
            logSys(LOG_ERR, "XML-RPC server: poll: %s", std::strerror(errno));
            return 0;
        }
        if (rc > 0) {
            k = 1;
            for (auto it = connections.begin(); it != connections.end(); k++) {
                bool done = false;
                if (fds[k].revents != 0) {
                    const unsigned servedBefore = it->served;
                    // Any event, errors included, leads to a read or a write, which sees the error
                    // itself and reports the connection done.
                    done = it->replying ? writeTo(*it) : readFrom(*it);
                    // A call was served (its reply may still be on its way).
                    if (it->served != servedBefore)
                        ended = true;
                }
                if (done) {
                    ::close(it->fd);
                    it = connections.erase(it);
                    ended = true;
                } else {
                    ++it;
                }
            }
            for (auto it = waiting.begin(); it != waiting.end(); k++) {
                const short revents = fds[k].revents;
                bool gone = revents != 0;
                // A hang-up or error ends a waiting connection at once. Otherwise one byte is
                // peeked: data marks it as talking, 0 means the peer closed, and EAGAIN or EINTR
                // means it is still there.
                if (revents != 0 && (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) {
                    char c;
                    const ssize_t n = recv(it->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                    if (n > 0) {
                        it->talking = true;  // it may now claim a place
                        claimsDue = true;
                    }
                    gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                }
                if (gone) {
                    ::close(it->fd);
                    it = waiting.erase(it);
                    ended = true;
                } else {
                    ++it;
                }
            }
            // The listener is handled last, so connections added here are not matched against the
            // pollfd slots read above.
            if (fds[0].revents != 0 && acceptAll())
                ended = true;
        }
        if (ended)
            return 1;
        // Checked after the events, so a round that hits the limit still serves what poll
        // reported.
        if (waitMs >= 0 && Clock::now() >= until)
            return 0;
    }
}

// Builds the parallel views that peershare reads: entries for connections come first, then those
// for waiting ones. An index below shareServed.size() names a connection; any other index, minus
// that size, names a waiting one. The views point into the containers, so every caller refills
// them right before asking share.
void XmlrpcServer::fillShareView()
{
    shareHeld.clear();
    shareServed.clear();
    shareWaiting.clear();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        const bool busy = it->replying || !it->in.empty();
        // The bytes of the request read so far, or of the reply written.
        const uint64_t bytes = it->replying ? it->written : it->in.size();
        shareHeld.push_back({&it->peer, true, busy, silent(*it), it->served, busy ? it->began : it->lastByte,
                             it->taken, it->lastByte, bytes});
        shareServed.push_back(it);
    }
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        shareHeld.push_back({&it->peer, false, false, !it->talking, false, it->since, it->since, it->since, 0});
        shareWaiting.push_back(it);
    }
}

bool XmlrpcServer::silent(const Connection& c)
{
    // True only for a connection that has served no call, holds no unread bytes and is not
    // replying.
    return c.served == 0 && c.in.empty() && !c.replying;
}

bool XmlrpcServer::catchUp()
{
    // Polls all connections not replying with a zero timeout and reads what has arrived. It
    // returns true when a call was served or a connection was closed. The arrays are members so
    // their storage is reused across calls.
    catchUpFds.clear();
    catchUpOf.clear();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (!it->replying) {
            catchUpFds.push_back({it->fd, POLLIN, 0});
            catchUpOf.push_back(it);
        }
    }
    if (catchUpFds.empty() || poll(catchUpFds.data(), catchUpFds.size(), 0) <= 0)
        return false;
    bool ended = false;
    for (size_t i = 0; i < catchUpFds.size(); i++) {
        if (catchUpFds[i].revents == 0)
            continue;
        Connection& c = *catchUpOf[i];
        const unsigned servedBefore = c.served;
        const bool done = readFrom(c);
        if (c.served != servedBefore)
            ended = true;
        // The connection is erased by its saved iterator, and the scan continues with the saved
        // ones of the others.
        if (done) {
            ::close(c.fd);
            connections.erase(catchUpOf[i]);
            ended = true;
        }
    }
    return ended;
}

bool XmlrpcServer::claimPlaces()
{
    // Cleared first, so a flag raised while claiming triggers another pass in the next round.
    claimsDue = false;
    bool ended = false;
    while (!waiting.empty()) {
        if (catchUp())
            ended = true;
        fillShareView();
        const peershare::PeerShare::Claim c = share.claim(shareHeld, Clock::now());
        // Stops when no waiting connection claims a place, or when what would give way is not a
        // served connection.
        if (c.waiting == peershare::kNone || c.arrival.drop >= shareServed.size())
            break;
        // Index translation: with 3 connections and 2 waiting, c.waiting 4 names shareWaiting[1].
        const auto w = shareWaiting[c.waiting - shareServed.size()];
        if (peershare::logged(c.arrival))
            logShareDrop(c.arrival, w->peer);
        ::close(shareServed[c.arrival.drop]->fd);
        connections.erase(shareServed[c.arrival.drop]);
        const int fd = w->fd;
        std::string peer = std::move(w->peer);
        const Clock::time_point taken = w->since;
        waiting.erase(w);
        // The newcomer keeps its first arrival time as taken, not the time it is served.
        serve(fd, std::move(peer), taken);
        ended = true;  // the one that gave way
    }
    return ended;
}

bool XmlrpcServer::acceptAll()
{
    bool ended = false;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ACCEPT_TURN_MS);
    // The first accept always runs; later ones run only while the turn's time lasts, up to
    // ACCEPTS_PER_TURN. Any accept failure, EAGAIN on an empty backlog included, ends the turn.
    for (int n = 0; n < ACCEPTS_PER_TURN && (n == 0 || Clock::now() < until); n++) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            break;
        ++acceptedCount;
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        char text[INET_ADDRSTRLEN] = "";
        // The peer text stays empty when the address cannot be read or is not IPv4; it is still
        // passed on as is.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&from), &fromLength) != 0 || from.sin_family != AF_INET ||
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text)) == nullptr)
            text[0] = '\0';
        std::string peer = text;
        // One whose peer has already ended it shorter than any request
        // brings none.
        bool quiet = true;
        if (peershare::dropIfEndedShort(fd, SHORTEST_REQUEST_BYTES, &quiet)) {
            ended = true;
            continue;
        }
        // What the others sent (or that they left) meanwhile is read first,
        // so that none that has begun to send is taken for silent or idle.
        if (catchUp())
            ended = true;
        char first;
        if (quiet)
            quiet = recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;  // its first bytes may have come meanwhile
        fillShareView();
        // quiet tells share whether the newcomer has sent nothing yet, as seen after the catch-up.
        const peershare::Arrival a = share.arrive(shareHeld, peer, quiet, Clock::now());
        // share may name one already held to make room: an index below shareServed.size() is a
        // served connection, any other is a waiting one.
        if (a.drop != peershare::kNone) {
            if (peershare::logged(a))
                logShareDrop(a, peer);
            if (a.drop < shareServed.size()) {
                ::close(shareServed[a.drop]->fd);
                connections.erase(shareServed[a.drop]);
            } else {
                const auto w = shareWaiting[a.drop - shareServed.size()];
                ::close(w->fd);
                waiting.erase(w);
            }
            ended = true;
        }
        // Serve starts reading at once, Wait parks the socket (marked talking when bytes were
        // already seen), and Refuse logs and closes it.
        switch (a.place) {
        case peershare::Place::Serve:
            ended = serve(fd, std::move(peer), Clock::now()) || ended;
            break;
        case peershare::Place::Wait:
            waiting.push_back(Waiting{fd, std::move(peer), Clock::now(), !quiet});
            break;
        case peershare::Place::Refuse:
            logShareDrop(a, peer);
            ::close(fd);
            ended = true;
            break;
        }
    }
    return ended;
}

bool XmlrpcServer::serve(int fd, std::string peer, Clock::time_point taken)
{
    // A new connection gets a request deadline counted from now, while taken keeps when it first
    // arrived.
    Connection c;
    c.fd = fd;
    c.peer = std::move(peer);
    c.taken = taken;
    c.lastByte = Clock::now();
    c.began = c.lastByte;
    c.deadline = c.lastByte + limits.request;
    connections.push_back(std::move(c));
    // The request is often there already: it then counts as talking.
    Connection& added = connections.back();
    // Reads at once. If the connection is already finished it is closed and removed; the result is
    // true when it ended or served a call.
    const bool done = readFrom(added);
    const bool ended = done || added.served > 0;
    if (done) {
        ::close(added.fd);
        connections.pop_back();
    }
    return ended;
}

bool XmlrpcServer::serveWaiting()
{
    bool ended = false;
    // Fills free slots below MAX_CONNECTIONS in the order nextToServe gives. It stops when share
    // names no one, or names a connection already served.
    while (!waiting.empty() && connections.size() < MAX_CONNECTIONS) {
        fillShareView();
        const size_t next = share.nextToServe(shareHeld, Clock::now());
        if (next == peershare::kNone || next < shareServed.size())
            break;
        const auto w = shareWaiting[next - shareServed.size()];
        const int fd = w->fd;
        std::string peer = std::move(w->peer);
        const Clock::time_point taken = w->since;
        waiting.erase(w);
        ended = serve(fd, std::move(peer), taken) || ended;
    }
    return ended;
}

void XmlrpcServer::logShareDrop(const peershare::Arrival& a, const std::string& newcomer)
{
    uint64_t quiet = 0;
    // Rate-limited per peer. quiet counts lines held back since that peer's last one: 3 adds " (3
    // more since its last line)".
    if (!refusals.shouldLog(a.peer, &quiet))
        return;
    const std::string more = quiet > 0 ? " (" + std::to_string(quiet) + " more since its last line)" : std::string();
    logSys(LOG_WARNING, "XML-RPC server: %s%s", peershare::dropLine(a, newcomer, share.limits()).c_str(), more.c_str());
}

bool XmlrpcServer::readFrom(Connection& c)
{
    // Drains the socket until EAGAIN, parsing after each chunk. Returns true when the caller must
    // close: the peer left, a hard error, or a reply fully sent on a connection not kept. A reply
    // only partly sent returns false, and the connection is then polled for writing.
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
        if (n == 0)
            return true;  // the client left (before its request was whole, or idle)
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return true;
        }
        c.lastByte = Clock::now();
        if (c.idle) {
            // The next request on a kept connection: its own deadline.
            c.idle = false;
            // The idle deadline no longer applies once a kept connection's next request starts to
            // arrive.
            c.deadline = c.lastByte + limits.request;
        }
        if (c.in.empty())
            c.began = c.lastByte;
        c.in.append(buffer, static_cast<size_t>(n));
        if (parseRequest(c))
            return writeTo(c);
    }
    return false;
}

bool XmlrpcServer::writeTo(Connection& c)
{
    // Resumes from written across head then body. Example: head 120, body 1000, written 100 sends
    // head[100..120) and all the body; written 150 sends body[30..) only.
    const size_t total = c.head.size() + c.out.size();
    while (c.written < total) {
        // Head and body in one call, the body never copied behind the head.
        struct iovec parts[2];
        int n = 0;
        if (c.written < c.head.size())
            parts[n++] = {const_cast<char*>(c.head.data()) + c.written, c.head.size() - c.written};
        const size_t inBody = c.written < c.head.size() ? 0 : c.written - c.head.size();
        if (inBody < c.out.size())
            parts[n++] = {const_cast<char*>(c.out.data()) + inBody, c.out.size() - inBody};
        struct msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(n);
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE even apart from the ignored
        // signal.
        const ssize_t sent = sendmsg(c.fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            // EAGAIN keeps the connection to wait for POLLOUT; any other error asks the caller to
            // close it.
            return !(errno == EAGAIN || errno == EWOULDBLOCK);
        }
        c.written += static_cast<size_t>(sent);
        c.lastByte = Clock::now();
    }
    if (c.keepAlive)
        return nextRequest(c);
    // The write side is shut so the client sees the end of the reply, and true makes the caller
    // close the socket.
    shutdown(c.fd, SHUT_WR);
    return true;
}

bool XmlrpcServer::nextRequest(Connection& c)
{
    c.head.clear();
    // The swap releases the body's memory, which clear would keep.
    std::string().swap(c.out);
    c.written = 0;
    c.headEnd = 0;
    c.bodyLength = 0;
    c.replying = false;
    c.continueSent = false;
    c.keepAlive = false;
    c.lastByte = Clock::now();
    // With no bytes pipelined behind the reply, the connection turns idle under the idle deadline
    // and may give its place to a waiting one.
    if (c.in.empty()) {
        c.idle = true;
        c.deadline = c.lastByte + limits.idle;
        claimsDue = true;  // a waiting connection may take its place
        return false;
    }
    // The next request came with the last one.
    c.idle = false;
    c.began = c.lastByte;
    c.deadline = c.lastByte + limits.request;
    // A request already in the buffer is parsed and, when whole, answered at once.
    return parseRequest(c) && writeTo(c);
}

bool XmlrpcServer::parseRequest(Connection& c)
{
    // Returns true once a reply is set (c.replying) and false while more bytes are needed. The
    // head is parsed only once: a non-zero headEnd marks it done, and later calls only wait for
    // the body.
    const size_t bodyLimit = xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID);
    if (c.headEnd == 0) {
        const size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            // Without a blank line within MAX_HEAD_BYTES, the request is answered with 431 rather
            // than buffered further.
            if (c.in.size() > MAX_HEAD_BYTES) {
                answer(c, 431, "Request Header Fields Too Large", "");
                return true;
            }
            return false;
        }
        if (end + 4 > MAX_HEAD_BYTES) {
            answer(c, 431, "Request Header Fields Too Large", "");
            return true;
        }
        c.headEnd = end + 4;
        const std::string head = c.in.substr(0, end);
        size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const size_t sp1 = requestLine.find(' ');
        const size_t sp2 = sp1 == std::string::npos ? sp1 : requestLine.find(' ', sp1 + 1);
        // The request line splits at its first two spaces: "POST /RPC2 HTTP/1.1" gives method
        // "POST", target "/RPC2" and a version that must start with "HTTP/".
        if (sp2 == std::string::npos || requestLine.compare(sp2 + 1, 5, "HTTP/") != 0) {
            answer(c, 400, "Bad Request", "");
            return true;
        }
        const std::string method = requestLine.substr(0, sp1);
        const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        // HTTP/1.1 keeps the connection unless the client says close; an
        // older client keeps it only when it asks.
        c.keepAlive = requestLine.compare(sp2 + 1, std::string::npos, "HTTP/1.1") == 0;
        bool haveLength = false, chunked = false, expectContinue = false, badLength = false;
        // Every line after the request line is a header. Lines without a colon are skipped, names
        // are compared in lower case, and values are trimmed.
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos
                                                            ? std::string::npos
                                                            : lineEnd - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            const std::string name = lowerCase(trimmed(line.substr(0, colon)));
            const std::string value = trimmed(line.substr(colon + 1));
            if (name == "content-length") {
                // Only digits, at most 18 of them so the value fits in unsigned long long. A
                // second Content-Length header marks the length bad even when it repeats the
                // first.
                badLength = badLength || haveLength || value.empty() || value.size() > 18 ||
                            value.find_first_not_of("0123456789") != std::string::npos;
                if (!badLength)
                    c.bodyLength = static_cast<size_t>(std::strtoull(value.c_str(), nullptr, 10));
                haveLength = true;
            } else if (name == "transfer-encoding") {
                // Any Transfer-Encoding header, whatever its value, is refused below with 501.
                chunked = true;
            } else if (name == "expect") {
                expectContinue = lowerCase(value) == "100-continue";
            } else if (name == "connection") {
                const std::string tokens = lowerCase(value);
                // Tokens are split at commas and the last one wins: "keep-alive, close" gives
                // close. For "close" comma is 5, the token is "close", and at becomes 6, ending
                // the loop.
                for (size_t at = 0; at <= tokens.size();) {
                    const size_t comma = std::min(tokens.find(',', at), tokens.size());
                    const std::string token = trimmed(tokens.substr(at, comma - at));
                    if (token == "close")
                        c.keepAlive = false;
                    else if (token == "keep-alive")
                        c.keepAlive = true;
                    at = comma + 1;
                }
            }
        }
        // The first failing check in this order gives the reply: target, method, chunked, missing
        // length, bad length, size over the library's XML limit.
        if (target != "/RPC2") {
            answer(c, 404, "Not Found", "");
        } else if (method != "POST") {
            answer(c, 405, "Method Not Allowed", "");
        } else if (chunked) {
            answer(c, 501, "Not Implemented", "");
        } else if (!haveLength) {
            answer(c, 411, "Length Required", "");
        } else if (badLength) {
            answer(c, 400, "Bad Request", "");
        } else if (c.bodyLength > bodyLimit) {
            answer(c, 413, "Payload Too Large", "");
        } else {
            // 100 Continue is sent at most once, and only while the body is not yet all in; the
            // result of the send is not checked.
            if (expectContinue && c.in.size() - c.headEnd < c.bodyLength && !c.continueSent) {
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                (void)send(c.fd, kContinue, sizeof(kContinue) - 1, MSG_NOSIGNAL);
                c.continueSent = true;
            }
        }
        if (c.replying)
            return true;
    }
    // Example: headEnd 150, bodyLength 300 and 400 bytes in leaves 250 of the body, so more is
    // awaited.
    if (c.in.size() - c.headEnd < c.bodyLength)
        return false;

    const char* body = c.in.data() + c.headEnd;
    // The connection stays for another request only while under its cap.
    const bool keep = c.keepAlive && c.served + 1 < limits.maxRequests;
    std::string why;
    // The body is screened before any parse. A refused call still gets status 200 with an XML-RPC
    // fault, so the client reads it as a fault.
    if (!screenXmlrpcDocument(body, c.bodyLength, &why)) {
        logSys(LOG_WARNING, "XML-RPC call refused: %s", why.c_str());
        answer(c, 200, "OK", faultReply(FAULT_XML_REFUSED, "XML-RPC call refused: " + why), keep);
        return true;
    }
    std::string reply = processCall(body, c.bodyLength);
    if (afterCall != nullptr)
        afterCall();
    // An empty reply comes from a failed call processing and is turned into an HTTP error.
    if (reply.empty())
        answer(c, 500, "Internal Server Error", "");
    else
        answer(c, 200, "OK", std::move(reply), keep);
    return true;
}

void XmlrpcServer::AddRawFunction(std::string name, RawMethod handler, void* userData)
{
    // A later registration of the same name replaces the earlier handler and data.
    rawMethods[std::move(name)] = {handler, userData};
}

bool XmlrpcServer::processRawCall(const char* xml, size_t length, std::string& reply)
{
    // Only a call whose text names a raw method is parsed here; the parse
    // then decides.
    static const char kOpen[] = "<methodName>";
    const char* end = xml + length;
    // Cheap scan of the text: the first <methodName>, up to the next '<', stripped of whitespace.
    // Only when a raw method has that name is the full parse paid for.
    const char* at = std::search(xml, end, kOpen, kOpen + sizeof(kOpen) - 1);
    if (at == end)
        return false;
    at += sizeof(kOpen) - 1;
    const char* close = std::find(at, end, '<');
    std::string named(at, close);
    const size_t first = named.find_first_not_of(" \t\r\n");
    named = first == std::string::npos ? "" : named.substr(first, named.find_last_not_of(" \t\r\n") - first + 1);
    const auto raw = rawMethods.find(named);
    if (raw == rawMethods.end())
        return false;

    xmlrpc_env callEnv;
    xmlrpc_env_init(&callEnv);
    const char* method = nullptr;
    xmlrpc_value* params = nullptr;
    xmlrpc_parse_call(&callEnv, xml, length, &method, &params);
    // The parsed name must match the scanned text. "a&amp;b" scans as itself but parses as "a&b",
    // so such a call goes to the other paths.
    const bool ours = !callEnv.fault_occurred && method != nullptr && named == method;
    if (ours) {
        raw->second.first(&callEnv, params, raw->second.second, reply);
        // A handler that sets a fault has its reply replaced by the serialised fault; if that
        // serialising fails the reply becomes empty and the request gets a 500.
        if (callEnv.fault_occurred) {
            logFault(callEnv, __FILE__, __LINE__);
            xmlrpc_env faultEnv;
            xmlrpc_env_init(&faultEnv);
            xmlrpc_mem_block* output = XMLRPC_MEMBLOCK_NEW(char, &faultEnv, 0);
            if (!faultEnv.fault_occurred)
                xmlrpc_serialize_fault(&faultEnv, output, &callEnv);
            reply = faultEnv.fault_occurred
                        ? std::string()
                        : std::string(XMLRPC_MEMBLOCK_CONTENTS(char, output), XMLRPC_MEMBLOCK_SIZE(char, output));
            if (output != nullptr)
                XMLRPC_MEMBLOCK_FREE(char, output);
            xmlrpc_env_clean(&faultEnv);
        }
    }
    if (params != nullptr)
        xmlrpc_DECREF(params);
    std::free(const_cast<char*>(method));
    xmlrpc_env_clean(&callEnv);
    return ours;
}

std::string XmlrpcServer::processCall(const char* xml, size_t length)
{
    std::string raw;
    // Paths are tried in order: raw methods, then batched calls when readMulticall is on, then the
    // library's registry.
    if (!rawMethods.empty() && processRawCall(xml, length, raw))
        return raw;
    if (readMulticall && processMulticall(xml, length, raw)) {
        ++multicallsRead;
        return raw;
    }

    xmlrpc_env callEnv;
    xmlrpc_env_init(&callEnv);
    xmlrpc_mem_block* output = nullptr;
    xmlrpc_registry_process_call2(&callEnv, registry, xml, length, nullptr, &output);
    std::string reply;
    // A fault in callEnv means the call could not be processed at all; it is logged and the empty
    // reply leads to a 500.
    if (callEnv.fault_occurred) {
        logFault(callEnv, __FILE__, __LINE__);
    } else if (output != nullptr) {
        reply.assign(XMLRPC_MEMBLOCK_CONTENTS(char, output), XMLRPC_MEMBLOCK_SIZE(char, output));
    }
    if (output != nullptr)
        XMLRPC_MEMBLOCK_FREE(char, output);
    xmlrpc_env_clean(&callEnv);
    return reply;
}

void XmlrpcServer::answer(Connection& c, int status, const char* reason, std::string body, bool keep)
{
    // A kept connection keeps what followed the request (the next one).
    if (keep)
        c.in.erase(0, std::min(c.in.size(), c.headEnd + c.bodyLength));
    else
        c.in.clear();
    if (c.in.empty())
        c.in.shrink_to_fit();
    c.keepAlive = keep;
    ++c.served;
    // Error replies are text/plain with an empty body; only 200 replies carry text/xml.
    c.head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: " +
             (keep ? "keep-alive" : "close") + "\r\nContent-Type: " + (status == 200 ? "text/xml" : "text/plain") +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    c.out = std::move(body);
    c.written = 0;
    c.replying = true;
    // The reply gets its own deadline, replacing that of the request.
    c.deadline = Clock::now() + limits.reply;
}

void XmlrpcServer::setupSignalHandlers()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    // Ignoring SIGPIPE is process-wide: a write to a closed peer anywhere in the process then
    // fails with EPIPE instead of ending it.
    sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace vornal
