// Test support for the paced output muxer: manual clock, loopback receiver
// and the muxer harness.
#include "mux_harness.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace muxtest {

// Returns true at once if the clock already reached `at`. Otherwise it records the deadline and
// the condition variable so `set` can notify it, then waits up to 1 ms of real time with the
// caller's lock released. It finally reports whether the clock got there; false means the deadline
// was not reached in that short wait.
bool ManualClock::waitUntil(std::condition_variable& wakeUp, std::unique_lock<std::mutex>& lock, int64_t at) {
    if (t.load() >= at) return true;
    {
        // The three fields are written together under m, so `set`, `sleepingPastNow` and
        // `sleepDeadline` never see a deadline without its sleeper.
        std::lock_guard<std::mutex> g(m);
        waiting = true;
        deadline = at;
        sleeper = &wakeUp;
    }
    // A short real wait, so that a moved clock is seen even if its
    // notification came before this sleep began.
    wakeUp.wait_for(lock, std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> g(m);
        // Only `waiting` is cleared; `deadline` keeps the last time asked for, which `runUntil`
        // reads through `sleepDeadline` as the next step.
        waiting = false;
    }
    return t.load() >= at;
}

// `t` is stored before m is taken, and the sleeper is notified only while one is recorded; a
// notification sent before the sleeper began waiting is covered by its 1 ms timed wait.
void ManualClock::set(int64_t time) {
    t = time;
    std::lock_guard<std::mutex> g(m);
    if (waiting && sleeper != nullptr) sleeper->notify_all();
}

// Example: deadline START+200 ms with t at START gives true; after set(START+200 ms) it stays
// false until the producer sleeps again to a later deadline.
bool ManualClock::sleepingPastNow() {
    std::lock_guard<std::mutex> g(m);
    return waiting && deadline > t.load();
}

int64_t ManualClock::sleepDeadline() {
    std::lock_guard<std::mutex> g(m);
    return deadline;
}

Receiver::Receiver() {
    // Nonblocking, so `drain`'s recv returns a negative value once no datagram is waiting instead
    // of blocking.
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("receiver socket");
    // Asks for an 8 MiB (8 << 20) receive buffer; the result of setsockopt is not checked.
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    addr.sin_family = AF_INET;
    // The port stays 0 from the zeroed `addr`, so bind picks a free one; getsockname then writes
    // the chosen port back into `addr` for `address()`.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("receiver bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
}

Receiver::~Receiver() { ::close(fd); }

void Receiver::drain(int64_t at) {
    char buffer[2048];
    for (;;) {
        // 2048 bytes holds the largest datagram of seven packets, 1316 bytes; any negative return
        // ends the drain.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) return;
        datagrams.push_back({at, std::string(buffer, static_cast<size_t>(n))});
    }
}

std::string Receiver::stream() const {
    std::string out;
    for (const Datagram& d : datagrams) out += d.bytes;
    return out;
}

void Receiver::writeTs(const std::string& path) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::string s = stream();
    f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// `rx` and `clock` are members built before this body, so `dest` can take the receiver's address
// and the muxer gets the manual clock.
Harness::Harness(unsigned kbps, unsigned perDatagram, bool withConsumer, bool withProducer) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    dest = rx.address();
    muxer = std::make_shared<vornal::VBRmuxer>(fd, reinterpret_cast<sockaddr*>(&dest), kbps, perDatagram, clock);
    if (withConsumer) startConsumer();
    if (withProducer) startProducer();
}

void Harness::startProducer() {
    // The lambda holds its own shared_ptr to the muxer; `settle` then waits for the first pass to
    // finish and collects its datagrams.
    producer = std::thread([m = muxer] { m->muxerRun(); });
    settle();
}

Harness::~Harness() {
    // The muxer is stopped before the threads are joined, and the socket is closed only after both
    // joins.
    muxer->muxerStop();
    if (producer.joinable()) producer.join();
    if (consumer.joinable()) consumer.join();
    ::close(fd);
}

void Harness::startConsumer() {
    consumer = std::thread([m = muxer] { m->consumerRun(); });
}

void Harness::settle() {
    for (;;) {
        // Quiet means the producer sleeps past now and no resync is pending. With a consumer
        // running, the ring must also be empty and the consumer idle; without one, the ring may
        // stay full.
        bool quiet = clock->sleepingPastNow() && !muxer->resyncPending() &&
                     (!consumer.joinable() || (muxer->getRingCount() == 0 && muxer->consumerIdle()));
        if (quiet) {
            // Checked twice: the state must hold across a producer re-sleep.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            quiet = clock->sleepingPastNow() && !muxer->resyncPending() &&
                    (!consumer.joinable() || (muxer->getRingCount() == 0 && muxer->consumerIdle()));
        }
        if (quiet) break;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // Every datagram read here is stamped with the clock's current value, the time it was last set
    // to.
    rx.drain(clock->now());
}

// Example: now START, producer asleep until START+200 ms, target START+500 ms: the clock goes to
// +200 ms and settles, then to the next deadline or +500 ms, whichever is smaller.
void Harness::runUntil(int64_t time) {
    settle();
    while (clock->now() < time) {
        int64_t next = clock->sleepDeadline();
        clock->set(next < time ? next : time);
        settle();
    }
}

std::string numberedPacket(uint16_t pid, uint32_t a, uint32_t b, uint8_t cc, bool pusi) {
    // The packet is stuffed with 0xFF. Header: sync 0x47, PUSI 0x40 with the top 5 PID bits, the
    // low PID byte, then 0x10 (payload only) with the 4-bit counter. a and b follow big-endian at
    // bytes 4 to 11.
    std::string p(188, '\xFF');
    p[0] = 0x47;
    p[1] = static_cast<char>((pusi ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<char>(pid & 0xFF);
    p[3] = static_cast<char>(0x10 | (cc & 0x0F));
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<char>(a >> (24 - 8 * i));
        p[8 + i] = static_cast<char>(b >> (24 - 8 * i));
    }
    return p;
}

uint16_t pidOf(const std::string& s, size_t at) {
    // Reads the 13-bit PID of the packet starting at offset `at`.
    return static_cast<uint16_t>(((static_cast<uint8_t>(s[at + 1]) & 0x1F) << 8) | static_cast<uint8_t>(s[at + 2]));
}

uint32_t numberAt(const std::string& s, size_t at, int which) {
    uint32_t v = 0;
    // `which` 0 reads a and 1 reads b, big-endian, from the payload.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + 4 + 4 * which + i]);
    return v;
}

}  // namespace muxtest
