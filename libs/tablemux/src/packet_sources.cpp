// SimpleTable and SectionQueue: timing, content swaps and the packet each
// hands to the muxer when it is due.
#include "tablemux/packet_sources.h"

#include <algorithm>
#include <cstring>

#include "platform/log.h"

namespace vornal {

// ---- SimpleTable -----------------------------------------------------------

SimpleTable::SimpleTable(const std::shared_ptr<VBRmuxer>& m, uint16_t p, uint32_t periodMs)
    : muxed_stream(m, p, CC_UNSET), period(periodMs) {}

// Unlinks before the packet buffer and mutex are destroyed, so the muxer is not left linked to a
// table that is being torn down.
SimpleTable::~SimpleTable() { unlinkFromMuxer(); }

// Called with the mutex held. `bitrate` is in bits per second and `packetInterval` is in
// nanoseconds (ms × 1 000 000): 376 bytes (two packets) over 100 ms give 376·8000/100 = 30 080
// bit/s and 188·100·10⁶/376 = 50 000 000, so one packet every 50 ms. An empty buffer or a zero
// period sets both to 0.
void SimpleTable::computeTiming() {
    uint64_t size = packets.size();
    if (size != 0 && period != 0) {
        bitrate = static_cast<uint32_t>(size * 8000 / period);
        packetInterval = 188ULL * period * 1'000'000ULL / size;
    } else {
        bitrate = 0;
        packetInterval = 0;
    }
}

// `swap` hands the previous packets back to the caller through `p`. Resetting `position` and
// making `nextDue` now restarts the table at its first packet, due at once. An empty string clears
// and unlinks instead.
void SimpleTable::new_packetized_table(std::string& p) {
    if (p.empty()) {
        clear_packetized_table();
        return;
    }
    {
        std::lock_guard<std::mutex> g(mutex);
        packets.swap(p);
        position = 0;
        nextDue = clockNow();
        computeTiming();
    }
    linkToMuxer();
}

// The metadata is stored before the packets. If `p` is empty the clear that follows resets
// `sectionBytes` to 0 but leaves `version` as set here.
void SimpleTable::new_packetized_table_with_metadata(std::string& p, uint8_t v, uint32_t b) {
    {
        std::lock_guard<std::mutex> g(mutex);
        version = v;
        sectionBytes = b;
    }
    new_packetized_table(p);
}

// Unlinks before taking the lock. `version` and `period` survive the clear.
void SimpleTable::clear_packetized_table() {
    unlinkFromMuxer();
    std::lock_guard<std::mutex> g(mutex);
    packets.clear();
    position = 0;
    sectionBytes = 0;
}

void SimpleTable::SetPeriod(uint32_t ms) {
    std::lock_guard<std::mutex> g(mutex);
    period = ms;
    computeTiming();
}

uint32_t SimpleTable::getBitrate() {
    std::lock_guard<std::mutex> g(mutex);
    return bitrate;
}

uint64_t SimpleTable::getPacketInterval() {
    std::lock_guard<std::mutex> g(mutex);
    return packetInterval;
}

uint8_t SimpleTable::getVersion() {
    std::lock_guard<std::mutex> g(mutex);
    return version;
}

uint32_t SimpleTable::getSectionBytes() {
    std::lock_guard<std::mutex> g(mutex);
    return sectionBytes;
}

bool SimpleTable::empty() {
    std::lock_guard<std::mutex> g(mutex);
    return packets.empty();
}

// Under 188 bytes nothing is sent and `next` is left alone. Otherwise one packet goes out when
// due, and the read position wraps to 0 once a whole packet no longer fits, so trailing bytes
// short of 188 are never sent. Example with a 50 ms interval: if `nextDue` was 0 and `now` is 200
// ms, the new `nextDue` is max(50, 225) = 225 ms.
bool SimpleTable::get_packet(uint8_t* slot, int64_t now, int64_t& next) {
    std::lock_guard<std::mutex> g(mutex);
    if (packets.size() < 188) return false;
    bool sent = false;
    if (now >= nextDue) {
        std::memcpy(slot, packets.data() + position, 188);
        position += 188;
        if (position + 188 > packets.size()) position = 0;
        // The schedule is kept, but a late table is not caught up in a
        // burst: the next packet at least half an interval after this one.
        nextDue = std::max(nextDue + static_cast<int64_t>(packetInterval),
                           now + static_cast<int64_t>(packetInterval / 2));
        restamp_cc(slot);
        sent = true;
    }
    // `next` is lowered even when nothing was sent, so a caller polling several sources ends up
    // with the earliest due time among them.
    if (nextDue < next) next = nextDue;
    return sent;
}

// ---- SectionQueue ----------------------------------------------------------

SectionQueue::SectionQueue(const std::shared_ptr<VBRmuxer>& m, uint16_t p, uint32_t r)
    : muxed_stream(m, p, CC_UNSET), rate(r) {
    // Computed here because the rate given to the constructor is used before any `SetRate`.
    computeTiming();
}

SectionQueue::~SectionQueue() { unlinkFromMuxer(); }

void SectionQueue::computeTiming() {
    // 1 504 000 000 000 is 188·8·10⁹, giving nanoseconds per packet at `rate` bits per second,
    // rounded to the nearest. For example, 1 504 000 bit/s gives 1 000 000 ns. A zero rate gives
    // 0, so every call sends once the queue is due.
    packetInterval = rate == 0 ? 0 : (1'504'000'000'000ULL + rate / 2) / rate;
}

// `p` is taken by value and moved into the queue. Fewer than 188 bytes counts as success with
// nothing queued. An item that would push the total past `MAX_QUEUED_BYTES` is dropped and false
// is returned. Only an item that lands in an empty queue restarts the schedule and applies its own
// non-zero rate at once.
bool SectionQueue::queue_section(std::string p, uint32_t r) {
    if (p.size() < 188) return true;  // nothing to send
    {
        std::lock_guard<std::mutex> g(mutex);
        if (bytes + p.size() > MAX_QUEUED_BYTES) {
            log_function(3, 0, "[SectionQueue %04x] Queue full (%zu bytes): item of %zu bytes dropped", pid, bytes,
                         p.size());
            return false;
        }
        if (queue.empty()) {
            nextDue = clockNow();
            position = 0;
            if (r != 0 && r != rate) {
                rate = r;
                computeTiming();
            }
        }
        bytes += p.size();
        queue.push_back({std::move(p), r});
    }
    linkToMuxer();
    return true;
}

// Unlinks first, then drops every item. `rate` and `packetInterval` are kept for the next item.
void SectionQueue::clear_queue() {
    unlinkFromMuxer();
    std::lock_guard<std::mutex> g(mutex);
    position = 0;
    queue.clear();
    bytes = 0;
}

// Takes effect on the next packet. A later item carrying its own non-zero rate replaces this one.
void SectionQueue::SetRate(uint32_t r) {
    std::lock_guard<std::mutex> g(mutex);
    rate = r;
    computeTiming();
}

uint32_t SectionQueue::getBitrate() {
    std::lock_guard<std::mutex> g(mutex);
    return rate;
}

uint64_t SectionQueue::getPacketInterval() {
    std::lock_guard<std::mutex> g(mutex);
    return packetInterval;
}

size_t SectionQueue::queuedItems() {
    std::lock_guard<std::mutex> g(mutex);
    return queue.size();
}

size_t SectionQueue::queuedBytes() {
    std::lock_guard<std::mutex> g(mutex);
    return bytes;
}

bool SectionQueue::get_packet(uint8_t* slot, int64_t now, int64_t& next) {
    std::lock_guard<std::mutex> g(mutex);
    if (queue.empty()) return false;
    bool sent = false;
    if (now >= nextDue) {
        queued_data& front = queue.front();
        std::memcpy(slot, front.packets.data() + position, 188);
        position += 188;
        // When the next whole packet would overrun the front item, the item is finished: its full
        // size leaves `bytes`, and its own non-zero rate becomes the queue's rate.
        if (position + 188 > front.packets.size()) {
            uint32_t itemRate = front.rate;
            bytes -= front.packets.size();
            queue.pop_front();
            position = 0;
            if (itemRate != 0 && itemRate != rate) {
                rate = itemRate;
                computeTiming();
            }
        }
        // Unlike SimpleTable, there is no floor at `now`. A queue that fell behind sends on every
        // call until `nextDue` passes `now` again.
        nextDue += static_cast<int64_t>(packetInterval);
        restamp_cc(slot);
        sent = true;
    }
    if (nextDue < next) next = nextDue;
    return sent;
}

}  // namespace vornal
