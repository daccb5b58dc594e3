// SubTable and TableCarrousel: per-subtable timing, the carousel's pacing at
// the summed bitrate and the choice of the next subtable by lateness.
#include "tablemux/table_carrousel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"

namespace vornal {

namespace {

uint32_t subtableBitrate(size_t bytes, uint32_t periodMs) {
    if (periodMs == 0) return 0;
    return static_cast<uint32_t>((8000u * static_cast<uint32_t>(bytes) + periodMs) / periodMs);
}

}  // namespace

// ---- SubTable --------------------------------------------------------------

SubTable::SubTable(std::string& p, uint32_t periodMs, uint8_t n, bool gen, PacketGenerator* g, int64_t now)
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

bool SubTable::GetSubtablePacket(uint8_t* slot, bool& filled, int64_t now) {
    // The next sending keeps the schedule, but comes at least half a period
    // after this one began: a late subtable is not caught up in a burst.
    if (position == 0) startedAt = now;
    if (generated) {
        filled = generator != nullptr && generator->fillSTTData(slot);
        position = 0;
        scheduleNext();
        return true;
    }
    filled = true;
    std::memcpy(slot, packets.data() + position, 188);
    position += 188;
    if (position + 188 <= packets.size()) return CheckIfPayloadUnitStart();
    position = 0;
    scheduleNext();
    return true;
}

void SubTable::scheduleNext() {
    const int64_t periodNs = static_cast<int64_t>(period) * 1'000'000;
    // A whole period late: a repetition has been shed.
    if (startedAt - nextDue > periodNs) shed = true;
    nextDue = std::max(nextDue + periodNs, startedAt + periodNs / 2);
}

// ---- TableCarrousel --------------------------------------------------------

TableCarrousel::TableCarrousel(const std::shared_ptr<VBRmuxer>& m, uint16_t p, uint8_t initialCC)
    : muxed_stream(m, p, initialCC) {}

TableCarrousel::~TableCarrousel() {
    unlinkFromMuxer();
    std::lock_guard<std::mutex> g(mutex);
    byDue.clear();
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
        s->turn = ++turns;
        subtables.push_back(*s);
        ++subtableCount;
        const uint64_t oldInterval = packetInterval;
        bitrate += s->bitrate;
        computeInterval();
        if (subtableCount == 1) {
            // The first subtable goes out at once, and its period counts
            // from then.
            current = s;
            nextDue = clockNow();
            s->nextDue = nextDue;
        } else {
            rateChanged(oldInterval, clockNow());
        }
        byDue.insert(*s);
    }
    linkToMuxer();
    return s;
}

SubTable* TableCarrousel::new_packetized_subtable(std::string& p, uint32_t periodMs, uint8_t sectionCount,
                                                  bool first) {
    if (p.size() < 188 || periodMs < MIN_PERIOD_MS) return nullptr;
    auto* s = new SubTable(p, periodMs, sectionCount, false, nullptr, clockNow());
    s->first = first;
    return add(s);
}

SubTable* TableCarrousel::new_packetized_subtable(uint32_t periodMs, PacketGenerator* generator) {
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
            byDue.erase(byDue.iterator_to(*s));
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

TableCarrousel::SubTablesByDue::const_iterator TableCarrousel::firstOfRank(bool first) const {
    if (first) {
        auto it = byDue.begin();
        return it != byDue.end() && it->first ? it : byDue.end();
    }
    // Past every subtable marked first: a key before any other.
    return byDue.lower_bound(DueKey{false, INT64_MIN, 0}, DueOrder());
}

void TableCarrousel::GetNextTable(int64_t now) {
    // The most late of the subtables due, the first in turn after the current
    // one among equals (going round the order of addition); none when none is
    // due (the carousel waits rather than send early).  Subtables marked
    // first go before the others.  The choice order keeps the candidates of
    // each rank at the head of their run, so a choice costs a few lookups.
    for (bool first : {true, false}) {
        auto head = firstOfRank(first);
        if (head == byDue.end() || head->first != first || head->nextDue > now) continue;
        // Among the subtables of that rank and due time, the first whose
        // turn comes after the current one's, else the first of them.
        auto pick = head;
        if (current != nullptr) {
            auto after = byDue.lower_bound(DueKey{first, head->nextDue, current->turn + 1}, DueOrder());
            if (after != byDue.end() && after->first == first && after->nextDue == head->nextDue) pick = after;
        }
        current = const_cast<SubTable*>(&*pick);
        return;
    }
    current = nullptr;
}

void TableCarrousel::noteShed(SubTable& s) {
    // The carousel carries more than the output's budget gives it: the
    // most late of its subtables are being shed.
    if (!s.shed || shedLogged) return;
    {
        shedLogged = true;
        // One line per output, by the first carousel that sheds.
        std::shared_ptr<VBRmuxer> m = muxer.lock();
        if (m && !m->markOverBudget())
            log_function(3, 0, "[%s] Output over its budget: tables on PID 0x%04x and others shed by lateness",
                         outputName.empty() ? "-" : outputName.c_str(), getPid());
    }
}

void TableCarrousel::setOutputName(const std::string& n) {
    std::lock_guard<std::mutex> g(mutex);
    outputName = n;
}

int64_t TableCarrousel::earliestDue() const {
    int64_t earliest = INT64_MAX;
    for (bool first : {true, false}) {
        auto head = firstOfRank(first);
        if (head != byDue.end() && head->first == first) earliest = std::min(earliest, head->nextDue);
    }
    return earliest;
}

int64_t TableCarrousel::hurryFrom() const {
    // The carousel's rate is what its subtables need, no more: a subtable
    // that falls due while others are being sent waits for them at that
    // rate (a few hundred ms on a carousel of a few kbit/s), and its
    // repetition interval grows by as much.  A subtable marked first that is
    // late by a packet interval (HURRY_AFTER_NS at most) is not left to
    // wait: the carousel's packets leave at the output's pace until it has
    // been sent, the time borrowed paid back by the packets after it.
    auto head = firstOfRank(true);
    if (head == byDue.end()) return INT64_MAX;
    return head->nextDue + std::min(static_cast<int64_t>(packetInterval), HURRY_AFTER_NS);
}

bool TableCarrousel::get_packet(uint8_t* slot, int64_t now, int64_t& next) {
    std::lock_guard<std::mutex> g(mutex);
    if (subtables.empty()) return false;
    bool sent = false;
    if (now >= nextDue || now >= hurryFrom()) {
        if (current == nullptr) GetNextTable(now);
        if (current != nullptr) {
            // Time spent waiting for a due subtable is kept as credit (up to
            // half a second), so that the carousel still carries its rate.
            nextDue = std::max(nextDue + static_cast<int64_t>(packetInterval), now - MAX_CREDIT_NS);
            bool filled = false;
            if (current->GetSubtablePacket(slot, filled, now)) {
                // Its next due time may have moved: its place in the choice
                // order with it (unlinking compares nothing).
                byDue.erase(byDue.iterator_to(*current));
                byDue.insert(*current);
                noteShed(*current);
                GetNextTable(now);
            }
            if (filled) {
                restamp_cc(slot);
                sent = true;
            }
        }
    }
    // Nothing due: the next look when the first subtable is.
    const int64_t look = current != nullptr ? nextDue : std::max(nextDue, earliestDue());
    if (look < next) next = look;
    const int64_t hurry = hurryFrom();
    if (hurry < next) next = hurry;
    return sent;
}

}  // namespace vornal
