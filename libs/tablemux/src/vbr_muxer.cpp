// The paced output muxer: producer pacing with the ring of 128 packets, the
// consumer's datagrams, and the link of packet sources into the muxer.
#include "tablemux/vbr_muxer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <sys/socket.h>

#include "platform/log.h"
#include "platform/watchdog.h"

namespace vornal {

namespace {

class SteadyClock : public MuxClock {
public:
    int64_t now() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    bool waitUntil(std::condition_variable& wakeUp, std::unique_lock<std::mutex>& lock, int64_t deadline) override {
        std::chrono::steady_clock::time_point at{std::chrono::nanoseconds(deadline)};
        return wakeUp.wait_until(lock, at) == std::cv_status::timeout;
    }
};

}  // namespace

std::shared_ptr<MuxClock> MuxClock::steady() {
    static std::shared_ptr<MuxClock> clock = std::make_shared<SteadyClock>();
    return clock;
}

// ---- muxed_stream ----------------------------------------------------------

muxed_stream::muxed_stream(const std::shared_ptr<VBRmuxer>& m, uint16_t p, uint8_t initialCC)
    : pid(p), lastCC(initialCC), muxer(m), clock(m ? m->getClock() : MuxClock::steady()) {}

muxed_stream::~muxed_stream() { unlinkFromMuxer(); }

void muxed_stream::restamp_cc(uint8_t* packet) {
    uint8_t last = lastCC.load();
    if (last == CC_UNSET) {
        lastCC = packet[3] & 0x0F;
        return;
    }
    if ((packet[3] & 0x10) == 0) return;  // no payload: the counter stays
    last = (last + 1) & 0x0F;
    lastCC = last;
    packet[3] = static_cast<uint8_t>((packet[3] & 0xF0) | last);
}

void muxed_stream::linkToMuxer() {
    std::shared_ptr<VBRmuxer> m = muxer.lock();
    if (!m) return;
    std::lock_guard<std::mutex> g(m->listMutex);
    if (!is_linked()) {
        m->streams.push_back(*this);
        ++m->linkedCount;
    }
    m->resync = 1;
    m->producerWakeUp.notify_all();  // its lock (the list mutex) is held
}

void muxed_stream::unlinkFromMuxer() {
    std::shared_ptr<VBRmuxer> m = muxer.lock();
    if (!m) return;
    std::lock_guard<std::mutex> g(m->listMutex);
    if (is_linked()) {
        if (m->turn == this) m->turn = nullptr;
        m->streams.erase(m->streams.iterator_to(*this));
        --m->linkedCount;
    }
}

bool muxed_stream::isLinked() const {
    std::shared_ptr<VBRmuxer> m = muxer.lock();
    if (!m) return false;
    std::lock_guard<std::mutex> g(m->listMutex);
    return is_linked();
}

// ---- VBRmuxer --------------------------------------------------------------

VBRmuxer::VBRmuxer(int& s, sockaddr* d, unsigned kbps, unsigned perDatagram, std::shared_ptr<MuxClock> c)
    : packetsPerDatagram(std::clamp(perDatagram, 1u, MAX_PACKETS_PER_DATAGRAM)),
      socket(s),
      destination(d),
      clock(c ? std::move(c) : MuxClock::steady()) {
    SetBitrate(kbps);
}

VBRmuxer::~VBRmuxer() {
    std::lock_guard<std::mutex> g(listMutex);
    streams.clear();  // marks each hook unlinked; the sources stay with their owners
    linkedCount = 0;
}

void VBRmuxer::SetBitrate(unsigned kbps) {
    if (kbps == 0) {
        bitrate = 1;
        packetPeriod = 1'504'000'000;
        return;
    }
    bitrate = std::min(kbps, 100000u);
    packetPeriod = 1'504'000'000u / bitrate;
}

unsigned VBRmuxer::getLinkedCount() {
    std::lock_guard<std::mutex> g(listMutex);
    return linkedCount;
}

VBRmuxer::Counters VBRmuxer::getCounters() const {
    Counters c;
    c.packetsQueued = packetsQueued;
    c.packetsSent = packetsSent;
    c.datagramsSent = datagramsSent;
    c.sendFailures = sendFailures;
    return c;
}

void VBRmuxer::muxerStop() {
    stop = 1;
    {
        std::lock_guard<std::mutex> g(listMutex);
        producerWakeUp.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(consumerMutex);
        consumerWakeUp.notify_all();
    }
}

int64_t VBRmuxer::passSpan() const {
    const int64_t datagram = static_cast<int64_t>(packetsPerDatagram) * packetPeriod.load();
    int64_t datagrams = datagram > 0 ? passSpanNs.load() / datagram : 1;
    // Whole datagrams, at least one, and no more than half the ring.
    datagrams = std::clamp<int64_t>(datagrams, 1, RING_SLOTS / 2 / packetsPerDatagram);
    return datagrams * datagram;
}

void VBRmuxer::wakeConsumer(bool withFlush) {
    {
        // Taken between the change and the notification, so that a consumer
        // that found nothing to do and is about to sleep cannot miss it; the
        // notification itself comes after the unlock, so that the consumer
        // does not wake only to wait for this mutex.
        std::lock_guard<std::mutex> g(consumerMutex);
        if (withFlush) flush = 1;
        if (!consumerWaiting.load()) return;
    }
    consumerWakeUp.notify_one();
}

void VBRmuxer::muxerRun() {
    unsigned int handle = watchdog_register_task();
    if (handle == 0) log_function(3, 0, "Couldn't register task for WD");

    int64_t T = clock->now();
    int64_t A = T;
    // End of the time the packets sent so far have used.  A link brings the
    // schedule back to now, but never before this: a source linked while
    // the output is busy must not buy a pass the bitrate has not paid for.
    int64_t paid = T;
    unsigned unannounced = 0;  // packets put into the ring since the consumer was last woken
    while (!stop) {
        std::unique_lock<std::mutex> lock(listMutex);
        while (!stop && !resync) {
            if (clock->waitUntil(producerWakeUp, lock, T)) break;
        }
        if (stop) break;
        if (resync.exchange(0)) {
            T = std::max(clock->now(), paid);
            // Links in quick succession (a large configuration given table
            // by table) must not each buy a pass ahead of the bitrate: that
            // sends seconds of tables at once and then nothing for as long.
            if (T > clock->now()) continue;
        }

        if (ringCount.load() < RING_SLOTS) {
            int64_t D = T + LOOKAHEAD_NS;
            bool ringFull = false;
            // One packet at a time: the sources marked first (the PSI, the
            // SDT and the time tables) whenever they are due, then the
            // others in turn from where the last one left off, so that what
            // the budget cannot carry is shed fairly among them.
            // A pass runs at most a few datagrams' worth of packets (about
            // 30 ms) ahead of the clock: packets planned later leave when
            // their time comes, not in one burst, and a full output costs two
            // thread wake-ups (this one and the consumer's) per pass, not per
            // datagram.
            const int64_t passEnd = std::max(T, clock->now()) + passSpan();
            for (;;) {
                // A slot is written only while it is free: the consumer may
                // not have read the others yet.
                if (ringCount.load() >= RING_SLOTS || T >= passEnd) {
                    ringFull = true;
                    break;
                }
                uint8_t* slot = ring[writeIndex & ringMask].data();
                bool emitted = false;
                for (muxed_stream& s : streams) {
                    if (s.first && s.get_packet(slot, T, D)) {
                        emitted = true;
                        break;
                    }
                }
                if (!emitted && !streams.empty()) {
                    auto start = turn != nullptr ? std::next(streams.iterator_to(*turn)) : streams.begin();
                    if (start == streams.end()) start = streams.begin();
                    auto it = start;
                    do {
                        if (!it->first && it->get_packet(slot, T, D)) {
                            emitted = true;
                            turn = &*it;
                            break;
                        }
                        if (++it == streams.end()) it = streams.begin();
                    } while (it != start);
                }
                if (!emitted) {
                    // Nothing due at T: the schedule moves on to the next due
                    // time, as the next pass would, but within this pass when
                    // that is inside its span and too close for a flush.  An
                    // output that is busy without being full (packets due a
                    // little more than one packet period apart) would
                    // otherwise wake the producer for every packet or two.
                    if (D > T && D < passEnd && D - T <= FLUSH_GAP_NS) {
                        T = D;
                        D = T + LOOKAHEAD_NS;
                        continue;
                    }
                    break;
                }
                T += packetPeriod.load();
                paid = T;
                ++writeIndex;
                ++ringCount;
                ++packetsQueued;
                // The consumer is woken at the end of the pass (a few
                // microseconds on), not for every packet: each wake-up is a
                // switch of threads, and it would only take the packets one
                // by one into a datagram not yet full.  A long pass (catching
                // up after a late wake-up) lets it drain the ring meanwhile.
                if (++unannounced >= RING_SLOTS / 2) {
                    wakeConsumer(false);
                    unannounced = 0;
                }
            }
            // Sources left unasked are still due: no jump ahead for them.
            const bool jump = !ringFull && T < D;
            // One wake-up of the consumer for the packets and the flush.
            const bool flushNow = jump && D - T > FLUSH_GAP_NS;
            if (unannounced > 0 || flushNow) {
                wakeConsumer(flushNow);
                unannounced = 0;
            }
            if (T - A > ALIVE_PERIOD_NS) {
                thread_alive(handle);
                A = T;
            }
            if (jump) T = D;
        } else {
            T += packetPeriod.load();
        }
    }
    if (watchdog_unregister_task(handle) != 0) log_function(4, 0, "Couldn't unregister task for WD");
}

void VBRmuxer::sendDatagram(const uint8_t* buffer, unsigned fill) {
    ssize_t sent = ::sendto(socket, buffer, fill, 0, destination, sizeof(sockaddr_in));
    if (sent == static_cast<ssize_t>(fill)) {
        ++datagramsSent;
        packetsSent += fill / 188;
        return;
    }
    ++sendFailures;
    if (sent < 0) {
        int e = errno;
        log_function(3, 0, "Could not write %u bytes to socket: %zd (%d: %s)", fill, sent, e, strerror(e));
    } else {
        log_function(3, 0, "Could not write %u bytes to socket: %zd", fill, sent);
    }
}

void VBRmuxer::consumerRun() {
    const unsigned size = packetsPerDatagram * 188;
    std::vector<uint8_t> buffer(size);
    unsigned fill = 0;
    bool pendingFlush = false;
    while (!stop) {
        {
            std::unique_lock<std::mutex> lock(consumerMutex);
            while (ringCount.load() == 0 && !flush) {
                if (stop) return;
                consumerWaiting = true;
                consumerWakeUp.wait(lock);
                consumerWaiting = false;
            }
            if (stop) return;
            pendingFlush = flush.exchange(0) || pendingFlush;
        }
        while (fill < size && ringCount.load() != 0) {
            std::memcpy(buffer.data() + fill, ring[readIndex & ringMask].data(), 188);
            ++readIndex;
            --ringCount;
            fill += 188;
        }
        if (fill == size) {
            sendDatagram(buffer.data(), fill);
            fill = 0;
            if (ringCount.load() == 0) pendingFlush = false;
        } else {
            if (pendingFlush && fill > 0) {
                sendDatagram(buffer.data(), fill);
                fill = 0;
            }
            pendingFlush = false;
        }
    }
}

}  // namespace vornal
