#pragma once
// The paced output muxer of one output and the base of its packet sources.
//
// VBRmuxer gathers the due packets of every linked source, paces them under
// its bitrate and sends them as UDP datagrams of one to seven 188-byte TS
// packets, with no header of its own and no stuffing.  Its producer thread
// (muxerRun) asks the sources for due packets and puts them into a ring of
// 128 slots; its consumer thread (consumerRun) takes them out and sends the
// datagrams.  The owner starts both threads, and calls muxerStop and joins
// them before dropping the muxer.
//
// muxed_stream is what the muxer lists: a source of packets of one PID with
// that PID's continuity counter.  Sources link themselves to the muxer when
// they get content and unlink when they are emptied; they hold the muxer
// weakly, so a muxer gone first makes linking a no-op.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/intrusive/list.hpp>
#include <netinet/in.h>

#include "tablemux/mux_clock.h"

namespace vornal {

struct muxed_stream_tag;
class VBRmuxer;

using muxed_stream_hook =
    boost::intrusive::list_base_hook<boost::intrusive::tag<muxed_stream_tag>,
                                     boost::intrusive::link_mode<boost::intrusive::safe_link>>;

constexpr uint8_t CC_UNSET = 16;

class muxed_stream : public muxed_stream_hook {
public:
    // Keeps a weak reference to the muxer (which may be null) and the
    // muxer's clock; unlinked.
    muxed_stream(const std::shared_ptr<VBRmuxer>& muxer, uint16_t pid, uint8_t initialCC);
    // Unlinks.  A derived source unlinks at the start of its own destructor,
    // before its state goes.
    virtual ~muxed_stream();
    muxed_stream(const muxed_stream&) = delete;
    muxed_stream& operator=(const muxed_stream&) = delete;

    // Bitrate of the source, bit/s.
    virtual uint32_t getBitrate() = 0;
    // When a packet is due at `now`, copies it into the 188-byte slot and
    // returns true; in any case lowers `next` to the source's next due time
    // when that is earlier (an empty source leaves it).
    virtual bool get_packet(uint8_t* slot, int64_t now, int64_t& next) = 0;

    // Sets the continuity counter of a packet handed out: the first packet
    // keeps its own, a packet with payload gets the last + 1 (mod 16), one
    // without payload keeps it and does not advance the counter.
    void restamp_cc(uint8_t* packet);
    // The counter of the last packet handed out; 16 before the first.
    uint8_t GetLastCC() const { return lastCC.load(); }
    uint16_t getPid() const { return pid; }
    // A source the muxer serves before the others whenever it is due.
    void setFirst(bool f) { first = f; }

    // Appends the source to the muxer's list (once), raises the resync flag
    // and wakes the producer.
    void linkToMuxer();
    // Removes the source from the muxer's list; waits for a running
    // producer pass to end.
    void unlinkFromMuxer();
    bool isLinked() const;

protected:
    int64_t clockNow() const { return clock->now(); }

    const uint16_t pid;
    std::atomic<uint8_t> lastCC;  // written only inside get_packet
    std::weak_ptr<VBRmuxer> muxer;
    std::shared_ptr<MuxClock> clock;

private:
    friend class VBRmuxer;
    bool first = false;  // set before the source is linked
};

class VBRmuxer {
public:
    static constexpr unsigned RING_SLOTS = 128;
    static constexpr unsigned MAX_PACKETS_PER_DATAGRAM = 7;
    static constexpr int64_t LOOKAHEAD_NS = 500'000'000;      // furthest a pass plans ahead
    static constexpr int64_t FLUSH_GAP_NS = 25'000'000;       // idle gap that sends a partial datagram
    static constexpr int64_t PASS_SPAN_NS = 32'000'000;       // furthest a pass sends ahead of the clock
    static constexpr int64_t ALIVE_PERIOD_NS = 10'000'000'000;
    using pkt_t = std::array<uint8_t, 188>;

    // socket: the output's UDP socket (owned and closed by the caller);
    // destination: an IPv4 address owned by the caller.  Packets per
    // datagram above 7 are taken as 7, 0 as 1.
    VBRmuxer(int& socket, sockaddr* destination, unsigned bitrate, unsigned packetsPerDatagram,
             std::shared_ptr<MuxClock> clock = MuxClock::steady());
    ~VBRmuxer();
    VBRmuxer(const VBRmuxer&) = delete;
    VBRmuxer& operator=(const VBRmuxer&) = delete;

    // kbit/s: 0 is taken as 1, above 100000 as 100000; the packet period is
    // 1,504,000,000 / bitrate ns.
    void SetBitrate(unsigned kbps);

    void muxerRun();     // producer loop, until muxerStop
    void consumerRun();  // consumer loop, until muxerStop
    void muxerStop();

    // How far ahead of the clock one pass of the producer may put packets
    // into the ring: whole datagrams, as many as the span given (by default
    // PASS_SPAN_NS) holds, at least one, at most half the ring.  A full
    // output thus leaves in bursts of that many datagrams, and costs two
    // thread wake-ups per burst.  Which packets leave, and in what order,
    // does not depend on it.
    int64_t passSpan() const;
    void setPassSpan(int64_t ns) { passSpanNs = ns; }

    unsigned getBitrate() const { return bitrate; }
    uint32_t getPacketPeriod() const { return packetPeriod.load(); }
    unsigned getPacketsPerDatagram() const { return packetsPerDatagram; }
    unsigned getLinkedCount();
    unsigned getRingCount() const { return ringCount.load(); }
    const std::shared_ptr<MuxClock>& getClock() const { return clock; }

    // What has left so far, for the owner's status and for benches.
    struct Counters {
        uint64_t packetsQueued = 0;
        uint64_t packetsSent = 0;
        uint64_t datagramsSent = 0;
        uint64_t sendFailures = 0;
    };
    Counters getCounters() const;
    // True while the consumer sleeps with nothing to do: the ring empty, no
    // flush asked, everything taken out of the ring sent or kept for the
    // next datagram.
    bool consumerIdle() const { return consumerWaiting.load() && flush.load() == 0; }
    // True while a link has woken the producer and it has not yet reset its
    // schedule.
    bool resyncPending() const { return resync.load() != 0; }
    // Marks the output as past its budget; true when it was already.
    bool markOverBudget() { return overBudget.exchange(true); }

private:
    friend class muxed_stream;
    using StreamList = boost::intrusive::list<muxed_stream, boost::intrusive::base_hook<muxed_stream_hook>,
                                              boost::intrusive::constant_time_size<false>>;

    void sendDatagram(const uint8_t* buffer, unsigned fill);
    // Tells the consumer that packets (and, with `withFlush`, a flush) wait.
    void wakeConsumer(bool withFlush);

    unsigned packetsPerDatagram;
    unsigned linkedCount = 0;
    StreamList streams;
    muxed_stream* turn = nullptr;  // the other source served last
    unsigned bitrate = 1;
    std::atomic<uint32_t> packetPeriod{0};
    int socket;
    sockaddr* destination;
    std::mutex listMutex;
    std::condition_variable producerWakeUp;
    std::atomic<uint8_t> resync{1};
    std::condition_variable consumerWakeUp;
    std::mutex consumerMutex;
    std::array<pkt_t, RING_SLOTS> ring{};
    const uint32_t ringMask = RING_SLOTS - 1;
    std::atomic<uint32_t> ringCount{0};
    uint32_t readIndex = 0;
    uint32_t writeIndex = 0;
    std::atomic<uint8_t> flush{0};
    std::atomic<uint8_t> stop{0};

    std::shared_ptr<MuxClock> clock;
    std::atomic<int64_t> passSpanNs{PASS_SPAN_NS};
    std::atomic<bool> consumerWaiting{false};
    std::atomic<bool> overBudget{false};
    std::atomic<uint64_t> packetsQueued{0}, packetsSent{0}, datagramsSent{0}, sendFailures{0};
};

}  // namespace vornal
