// SubTable and TableCarrousel: per-subtable timing, the carousel's pacing at
// the summed bitrate and the choice of the next subtable by lateness.
#include "tablemux/table_carrousel.h"

#include <cstdlib>
#include <cstring>

#include "tablemux/psip_streams.h"

namespace vornal {

namespace {

uint32_t subtableBitrate(size_t bytes, uint32_t periodMs) {
    if (periodMs == 0) return 0;
    return static_cast<uint32_t>((8000u * static_cast<uint32_t>(bytes) + periodMs) / periodMs);
}

}  // namespace

// ---- SubTable --------------------------------------------------------------

SubTable::SubTable(std::string& p, uint32_t periodMs, uint8_t n, bool gen, PSIPStreams* g, int64_t now)
    : period(periodMs), sectionCount(n), generated(gen), generator(g) {
    packets.swap(p);
    bitrate = subtableBitrate(contentBytes(), period);
    nextDue = now + (period == 0 ? 0 : static_cast<int64_t>(random() % period) * 1'000'000);
}

void SubTable::NewPackets(std::string& p) {
    packets.swap(p);
    position = 0;
    bitrate = subtableBitrate(contentBytes(), period);
}

void SubTable::NewPeriod(uint32_t ms) {
    period = ms;
    bitrate = subtableBitrate(contentBytes(), period);
}

bool SubTable::CheckIfPayloadUnitStart() const {
    return position + 188 <= packets.size() && (static_cast<uint8_t>(packets[position + 1]) & 0x40) != 0;
}

bool SubTable::GetSubtablePacket(uint8_t* slot, bool& filled) {
    if (generated) {
        filled = generator != nullptr && generator->fillSTTData(slot);
        position = 0;
        nextDue += static_cast<int64_t>(period) * 1'000'000;
        return true;
    }
    filled = true;
    std::memcpy(slot, packets.data() + position, 188);
    position += 188;
    if (position + 188 <= packets.size()) return CheckIfPayloadUnitStart();
    position = 0;
    nextDue += static_cast<int64_t>(period) * 1'000'000;
    return true;
}

// ---- TableCarrousel --------------------------------------------------------

TableCarrousel::TableCarrousel(const std::shared_ptr<VBRmuxer>& m, uint16_t p, uint8_t initialCC)
    : muxed_stream(m, p, initialCC) {}

TableCarrousel::~TableCarrousel() {
    unlinkFromMuxer();
    std::lock_guard<std::mutex> g(mutex);
    subtables.clear_and_dispose([](SubTable* s) { delete s; });
}

void TableCarrousel::computeInterval() { packetInterval = bitrate == 0 ? 0 : 1'504'000'000'000ULL / bitrate; }

void TableCarrousel::rateChanged(uint64_t oldInterval, int64_t now) {
    // A wait planned at an older, lower rate would hold every subtable back
    // (one packet of a lone 60 s schedule puts the next one a minute away):
    // the next packet leaves within one interval of the new rate.
    if (packetInterval >= oldInterval) return;
    const int64_t latest = now + static_cast<int64_t>(packetInterval);
    if (nextDue > latest) nextDue = latest;
}

bool TableCarrousel::contains(const SubTable* s) const {
    for (const SubTable& t : subtables)
        if (&t == s) return true;
    return false;
}

SubTable* TableCarrousel::add(SubTable* s) {
    {
        std::lock_guard<std::mutex> g(mutex);
        subtables.push_back(*s);
        ++subtableCount;
        const uint64_t oldInterval = packetInterval;
        bitrate += s->bitrate;
        computeInterval();
        if (subtableCount == 1) {
            current = s;
            nextDue = clockNow();
        } else {
            rateChanged(oldInterval, clockNow());
        }
    }
    linkToMuxer();
    return s;
}

SubTable* TableCarrousel::new_packetized_subtable(std::string& p, uint32_t periodMs, uint8_t sectionCount) {
    if (p.size() < 188 || periodMs < MIN_PERIOD_MS) return nullptr;
    return add(new SubTable(p, periodMs, sectionCount, false, nullptr, clockNow()));
}

SubTable* TableCarrousel::new_packetized_subtable(uint32_t periodMs, PSIPStreams* generator) {
    if (periodMs < MIN_PERIOD_MS) return nullptr;
    std::string none;
    return add(new SubTable(none, periodMs, 1, true, generator, clockNow()));
}

int TableCarrousel::replace_packetized_subtable(SubTable* s, std::string& p, uint8_t sectionCount) {
    bool nowEmpty = false;
    {
        std::lock_guard<std::mutex> g(mutex);
        if (s == nullptr || !contains(s)) return -1;
        const uint64_t oldInterval = packetInterval;
        bitrate -= s->bitrate;
        if (p.size() >= 188) {
            s->NewPackets(p);
            s->NewNSections(sectionCount);
            bitrate += s->bitrate;
        } else {
            if (current == s) current = nullptr;
            subtables.erase(subtables.iterator_to(*s));
            --subtableCount;
            delete s;
        }
        computeInterval();
        rateChanged(oldInterval, clockNow());
        nowEmpty = subtableCount == 0;
    }
    if (nowEmpty) unlinkFromMuxer();
    return 0;
}

int TableCarrousel::clear_packetized_subtable(SubTable* s) {
    std::string none;
    return replace_packetized_subtable(s, none, 0);
}

int TableCarrousel::replace_packetized_subtable(SubTable* s) {
    std::lock_guard<std::mutex> g(mutex);
    return s != nullptr && contains(s) ? 0 : -1;
}

uint32_t TableCarrousel::GetNumberSubTables() {
    std::lock_guard<std::mutex> g(mutex);
    return subtableCount;
}

uint32_t TableCarrousel::getBitrate() {
    std::lock_guard<std::mutex> g(mutex);
    return bitrate;
}

uint64_t TableCarrousel::getPacketInterval() {
    std::lock_guard<std::mutex> g(mutex);
    return packetInterval;
}

void TableCarrousel::GetNextTable(int64_t now) {
    if (subtables.empty()) {
        current = nullptr;
        return;
    }
    auto start = current != nullptr ? std::next(subtables.iterator_to(*current)) : subtables.begin();
    if (start == subtables.end()) start = subtables.begin();
    SubTable* latest = nullptr;
    int64_t greatest = 0;
    auto it = start;
    for (uint32_t i = 0; i < subtableCount; ++i) {
        int64_t lateness = it->getCurrentTicket(now);
        if (lateness > greatest) {
            greatest = lateness;
            latest = &*it;
        }
        if (++it == subtables.end()) it = subtables.begin();
    }
    current = latest != nullptr ? latest : &subtables.front();
}

bool TableCarrousel::get_packet(uint8_t* slot, int64_t now, int64_t& next) {
    std::lock_guard<std::mutex> g(mutex);
    if (subtables.empty()) return false;
    bool sent = false;
    if (now >= nextDue) {
        nextDue += static_cast<int64_t>(packetInterval);
        if (current != nullptr) {
            bool filled = false;
            if (current->GetSubtablePacket(slot, filled)) GetNextTable(now);
            if (filled) {
                restamp_cc(slot);
                sent = true;
            }
        } else {
            GetNextTable(now);
        }
    }
    if (nextDue < next) next = nextDue;
    return sent;
}

}  // namespace vornal
