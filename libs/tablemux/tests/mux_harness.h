#pragma once
// Test support for the paced output muxer: a clock moved by hand, a UDP
// receiver on loopback that stamps datagrams with that clock, and a muxer
// running its two threads against both, advanced from one quiet state to
// the next (producer asleep until a later time, ring empty, consumer idle).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "tablemux/vbr_muxer.h"

namespace muxtest {

constexpr int64_t MS = 1'000'000;
constexpr int64_t START = 1'000'000 * MS;  // an arbitrary origin of the test clock

class ManualClock : public vornal::MuxClock {
public:
    int64_t now() override { return t.load(); }
    bool waitUntil(std::condition_variable& wakeUp, std::unique_lock<std::mutex>& lock, int64_t deadline) override;
    void set(int64_t time);
    // True while the producer sleeps until a time later than now.
    bool sleepingPastNow();
    int64_t sleepDeadline();

private:
    std::atomic<int64_t> t{START};
    std::mutex m;
    bool waiting = false;
    int64_t deadline = 0;
    std::condition_variable* sleeper = nullptr;
};

struct Datagram {
    int64_t at;  // test clock
    std::string bytes;
};

class Receiver {
public:
    Receiver();  // bound to 127.0.0.1, a free port
    ~Receiver();
    sockaddr_in address() const { return addr; }
    // Reads every waiting datagram, stamped `at`.
    void drain(int64_t at);
    std::vector<Datagram> datagrams;
    // Every packet received, in order.
    std::string stream() const;
    // Writes the stream to a file.
    void writeTs(const std::string& path) const;

private:
    int fd = -1;
    sockaddr_in addr{};
};

class Harness {
public:
    // Without `producer`, sources can be given before the muxer runs its
    // first pass: startProducer then.
    explicit Harness(unsigned kbps = 1024, unsigned perDatagram = 7, bool consumer = true, bool producer = true);
    ~Harness();
    void startConsumer();
    void startProducer();
    // Waits for the quiet state and reads what was sent.
    void settle();
    // Moves the clock forward to `time`, one producer wake-up at a time.
    void runUntil(int64_t time);
    void runFor(int64_t ns) { runUntil(clock->now() + ns); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Receiver rx;
    std::shared_ptr<vornal::VBRmuxer> muxer;

private:
    int fd = -1;
    sockaddr_in dest{};
    std::thread producer, consumer;
};

// A packet of `pid` whose payload starts with the 32-bit numbers a and b,
// with PUSI and continuity counter `cc`.
std::string numberedPacket(uint16_t pid, uint32_t a, uint32_t b, uint8_t cc = 0, bool pusi = true);
uint16_t pidOf(const std::string& packet, size_t at = 0);
uint32_t numberAt(const std::string& packet, size_t at, int which);

}  // namespace muxtest
