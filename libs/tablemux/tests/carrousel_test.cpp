// Table carousels asked directly at test-clock times: the summed bitrate and
// the share by lateness, sections of one subtable interleaved with a late
// one, replacement and removal; and the EIT, PMT and SDT collections.
#include <algorithm>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "mux_harness.h"
#include "tablemux/service_mux.h"
#include "tablemux/table_streams.h"

using namespace muxtest;
using vornal::serviceMux;
using vornal::SubTable;
using vornal::TableCarrousel;
using vornal::VBRmuxer;

namespace {

struct Bench {
    int fd = -1;
    sockaddr_in nowhere{};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<VBRmuxer> muxer =
        std::make_shared<VBRmuxer>(fd, reinterpret_cast<sockaddr*>(&nowhere), 1024, 7, clock);
};

// `sections` sections of `perSection` packets, tagged; PUSI on the first
// packet of each section.
std::string subtable(uint16_t pid, uint32_t tag, int sections, int perSection = 1) {
    std::string out;
    for (int s = 0; s < sections; ++s)
        for (int p = 0; p < perSection; ++p) out += numberedPacket(pid, tag, uint32_t(s * 16 + p), 0, p == 0);
    return out;
}

// Asks the carousel at each of its packet times, `count` times; returns the
// packets handed out.
std::vector<std::string> run(Bench& b, TableCarrousel& c, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        uint8_t slot[188];
        int64_t next = b.clock->now() + 500 * MS;
        if (c.get_packet(slot, b.clock->now(), next)) out.emplace_back(reinterpret_cast<char*>(slot), 188);
        b.clock->set(std::max(next, b.clock->now()));
    }
    return out;
}

}  // namespace

TEST(TableCarrousel, SummedBitrateAndShareByLateness) {
    Bench b;
    TableCarrousel c(b.muxer, 0x12, vornal::CC_UNSET);
    std::string fast = subtable(0x12, 1, 1), slow = subtable(0x12, 2, 1);
    ASSERT_NE(c.new_packetized_subtable(fast, 100, 1), nullptr);
    ASSERT_NE(c.new_packetized_subtable(slow, 1000, 1), nullptr);
    EXPECT_EQ(c.getBitrate(), 16546u);
    EXPECT_EQ(c.getPacketInterval(), 90'898'102u);
    auto out = run(b, c, 2000);
    std::map<uint32_t, int> counts;
    for (const std::string& p : out) ++counts[numberAt(p, 0, 0)];
    ASSERT_GT(counts[2], 0);
    double share = double(counts[1]) / counts[2];
    EXPECT_GT(share, 9.0);
    EXPECT_LT(share, 11.0);
    // One continuity counter sequence over both subtables.
    for (size_t i = 1; i < out.size(); ++i)
        ASSERT_EQ(uint8_t(out[i][3]) & 15, ((uint8_t(out[i - 1][3]) & 15) + 1) & 15) << i;
}

TEST(TableCarrousel, ASubtableNeverCutsAnotherAndKeepsItsPeriodBesideIt) {
    Bench b;
    TableCarrousel c(b.muxer, 0x11, vornal::CC_UNSET);
    std::string three = subtable(0x11, 1, 3, 2), one = subtable(0x11, 2, 1);
    ASSERT_NE(c.new_packetized_subtable(three, 1000, 3), nullptr);
    ASSERT_NE(c.new_packetized_subtable(one, 100, 1), nullptr);
    auto out = run(b, c, 3000);
    // The three-section subtable always resumes with its next section and
    // never cuts one; the one-section subtable comes between its sections.
    int last = -1;               // last packet number of subtable 1: section * 16 + packet
    std::map<int, int> between;  // section after which subtable 2 went out
    for (const std::string& p : out) {
        if (numberAt(p, 0, 0) == 2) {
            if (last < 0) continue;
            ASSERT_EQ(last % 16, 1) << "cut inside a section";
            between[last / 16]++;
            continue;
        }
        int n = int(numberAt(p, 0, 1));
        if (last >= 0) {
            int want = last % 16 == 0 ? last + 1 : ((last / 16 + 1) % 3) * 16;
            ASSERT_EQ(n, want) << "after " << last;
        }
        last = n;
    }
    // The one-section subtable keeps its period beside the other: about
    // thirty sendings in 3 s.
    EXPECT_GE(between[0] + between[1] + between[2], 27);
}

TEST(TableCarrousel, ReplacementRemovalAndRefusals) {
    Bench b;
    TableCarrousel c(b.muxer, 0x12, vornal::CC_UNSET);
    std::string empty, shortPeriod = subtable(0x12, 9, 1);
    EXPECT_EQ(c.new_packetized_subtable(empty, 1000, 1), nullptr);
    EXPECT_EQ(c.new_packetized_subtable(shortPeriod, 24, 1), nullptr);
    EXPECT_EQ(c.new_packetized_subtable(24, nullptr), nullptr);
    EXPECT_FALSE(c.isLinked());

    std::string a = subtable(0x12, 1, 1, 3);
    SubTable* s = c.new_packetized_subtable(a, 1000, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(c.isLinked());
    auto first = run(b, c, 1);  // current at once
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(numberAt(first[0], 0, 0), 1u);

    // Replaced in mid-section: the next packet is the new content's first.
    std::string r = subtable(0x12, 2, 1, 3);
    EXPECT_EQ(c.replace_packetized_subtable(s, r, 1), 0);
    auto next = run(b, c, 1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(numberAt(next[0], 0, 0), 2u);
    EXPECT_EQ(numberAt(next[0], 0, 1), 0u);
    EXPECT_TRUE(uint8_t(next[0][1]) & 0x40);

    // A subtable of another carousel is not touched.
    TableCarrousel other(b.muxer, 0x13, vornal::CC_UNSET);
    std::string o = subtable(0x13, 3, 1);
    SubTable* foreign = other.new_packetized_subtable(o, 1000, 1);
    std::string x = subtable(0x12, 4, 1);
    EXPECT_EQ(c.replace_packetized_subtable(foreign, x, 1), -1);
    EXPECT_EQ(c.replace_packetized_subtable(foreign), -1);
    EXPECT_EQ(c.replace_packetized_subtable(s), 0);

    // Removing the last unlinks; adding again links and sends at once.
    EXPECT_EQ(c.clear_packetized_subtable(s), 0);
    EXPECT_FALSE(c.isLinked());
    EXPECT_EQ(c.getBitrate(), 0u);
    EXPECT_TRUE(run(b, c, 3).empty());
    uint8_t cc = c.GetLastCC();
    std::string again = subtable(0x12, 5, 1);
    ASSERT_NE(c.new_packetized_subtable(again, 1000, 1), nullptr);
    EXPECT_TRUE(c.isLinked());
    auto resumed = run(b, c, 1);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(numberAt(resumed[0], 0, 0), 5u);
    EXPECT_EQ(uint8_t(resumed[0][3]) & 15, (cc + 1) & 15);  // the counter goes on
}

// A lone 60 s schedule subtable has gone out and put the next packet a
// minute away; a new subtable, or larger content, raises the rate: once
// something is due, the packets may not wait for the old interval.
TEST(TableCarrousel, ARaisedRateTakesEffectAtOnce) {
    for (bool addition : {true, false}) {
        SCOPED_TRACE(addition ? "second subtable added" : "content replaced by ten packets");
        Bench b;
        TableCarrousel c(b.muxer, 0x12, vornal::CC_UNSET);
        std::string slow = subtable(0x12, 1, 1);
        SubTable* s = c.new_packetized_subtable(slow, 60000, 1);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(run(b, c, 1).size(), 1u);
        const int64_t changed = b.clock->now();
        if (addition) {
            std::string fast = subtable(0x12, 2, 1);
            ASSERT_NE(c.new_packetized_subtable(fast, 2000, 1), nullptr);
        } else {
            std::string more = subtable(0x12, 3, 10);
            ASSERT_EQ(c.replace_packetized_subtable(s, more, 10), 0);
        }
        const int64_t interval = static_cast<int64_t>(c.getPacketInterval());
        uint8_t slot[188];
        // The new subtable is due within its 2 s; new content keeps the
        // subtable's due time, a minute on.
        const int64_t due = addition ? changed + 2000 * MS : changed + 60'000 * MS;
        int64_t next = changed + 120'000 * MS;
        EXPECT_FALSE(c.get_packet(slot, changed, next));
        EXPECT_LE(next, due);
        // Once it is due, the carousel sends at the new rate: within ten new
        // intervals, about ten packets (the whole content when replaced).
        b.clock->set(std::max(next, b.clock->now()));
        const int64_t from = b.clock->now();
        size_t sent = 0;
        while (b.clock->now() < from + 10 * interval) sent += run(b, c, 1).size();
        EXPECT_GE(sent, addition ? 1u : 8u);
    }
}

// A subtable marked first that falls due while a long section of another
// is under way waits no more than 20 ms (under one packet interval) at the
// carousel's pace: the rest of that section, then the first one, leave at
// once; the packets borrowed are paid back after.  Without that it would
// wait for the whole section (six intervals, past its own period).
TEST(TableCarrousel, ALateFirstSubtableDoesNotWaitForTheCarouselsPace) {
    Bench b;
    TableCarrousel c(b.muxer, 0x12, vornal::CC_UNSET);
    std::string other = subtable(0x12, 1, 1, 6), first = subtable(0x12, 2, 1);
    ASSERT_NE(c.new_packetized_subtable(other, 1000, 1), nullptr);
    ASSERT_NE(c.new_packetized_subtable(first, 500, 1, true), nullptr);
    const int64_t interval = int64_t(c.getPacketInterval());
    ASSERT_GT(interval, 120 * MS);  // about 125 ms: the six packets take 750 ms at the pace
    std::vector<int64_t> firstAt;
    size_t sent = 0;
    const int64_t from = b.clock->now();
    while (b.clock->now() < from + 30'000 * MS) {
        uint8_t slot[188];
        int64_t next = b.clock->now() + 500 * MS;
        if (c.get_packet(slot, b.clock->now(), next)) {
            ++sent;
            if (numberAt(std::string(reinterpret_cast<char*>(slot), 188), 0, 0) == 2) firstAt.push_back(b.clock->now());
        }
        b.clock->set(std::max(next, b.clock->now()));
    }
    ASSERT_GE(firstAt.size(), 55u);
    for (size_t i = 1; i < firstAt.size(); ++i)
        EXPECT_LE(firstAt[i] - firstAt[i - 1], 500 * MS + 20 * MS + 6 * int64_t(b.muxer->getPacketPeriod())) << i;
    // Over the whole run the carousel kept to its rate: each subtable once
    // per period.
    EXPECT_NEAR(double(sent), 30.0 * 6 + 60.0, 8.0);
}

TEST(TableCarrousel, AGeneratedPacketThatCannotBeMadeSendsNothing) {
    Bench b;
    TableCarrousel c(b.muxer, 0x1FFB, vornal::CC_UNSET);
    ASSERT_NE(c.new_packetized_subtable(1000, nullptr), nullptr);  // no generator: never made
    EXPECT_EQ(c.getBitrate(), 1505u);  // one packet a period, made or not
    EXPECT_TRUE(run(b, c, 5).empty());
    EXPECT_EQ(c.GetLastCC(), vornal::CC_UNSET);
}

TEST(TableStreams, PmtsShareAndLeaveAPid) {
    Bench b;
    serviceMux mux("out1", b.muxer);
    auto& pmts = *mux.pmtStreams;
    std::string p1 = subtable(0x100, 1, 1), p2 = subtable(0x100, 2, 1), p3 = subtable(0x101, 3, 1);
    EXPECT_EQ(pmts.newPMT(1, 0x100, p1, 4, 30), 1);
    EXPECT_EQ(pmts.newPMT(2, 0x100, p2, 0, 30), 1);
    EXPECT_EQ(pmts.newPMT(3, 0x101, p3, 0, 30), 1);
    ASSERT_EQ(pmts.size(), 3u);
    EXPECT_EQ(pmts.findPMT(1)->carousel, pmts.findPMT(2)->carousel);
    EXPECT_NE(pmts.findPMT(1)->carousel, pmts.findPMT(3)->carousel);
    EXPECT_EQ(pmts.findPMT(1)->carousel->GetNumberSubTables(), 2u);
    EXPECT_EQ(b.muxer->getLinkedCount(), 2u);

    // Another PID for a program: refused, the old one stays on the air.
    std::string moved = subtable(0x102, 1, 1);
    EXPECT_EQ(pmts.newPMT(1, 0x102, moved, 5, 40), 0);
    EXPECT_EQ(pmts.findPMT(1)->pid, 0x100);
    EXPECT_EQ(pmts.findPMT(1)->version, 4);
    // An update on the same PID takes version and size.
    std::string upd = subtable(0x100, 6, 1);
    EXPECT_EQ(pmts.newPMT(1, 0x100, upd, 5, 40), 1);
    EXPECT_EQ(pmts.findPMT(1)->version, 5);
    EXPECT_EQ(pmts.findPMT(1)->sectionBytes, 40u);

    std::weak_ptr<TableCarrousel> shared = pmts.findPMT(2)->carousel;
    pmts.clearPMT(1);
    EXPECT_FALSE(shared.expired());  // kept for program 2
    EXPECT_TRUE(shared.lock()->isLinked());
    pmts.clearPMT(1);  // not found: logged, nothing else
    pmts.clearPMT(2);
    EXPECT_TRUE(shared.expired());  // the last program took it along
    EXPECT_EQ(b.muxer->getLinkedCount(), 1u);
    pmts.clearAllPMTs();
    EXPECT_EQ(pmts.size(), 0u);
    EXPECT_EQ(b.muxer->getLinkedCount(), 0u);
}

TEST(TableStreams, EitsByServiceAndTheirPeriods) {
    Bench b;
    serviceMux mux("out1", b.muxer);
    auto& eits = *mux.eitStreams;
    struct Case {
        uint16_t tableId;
        uint32_t period;
    } cases[] = {{0x4E, 1800}, {0x4F, 9000}, {0x50, 30000}, {0x5F, 30000}, {0x60, 60000}, {0x6F, 60000},
                 {0x70, 10000}, {0x4D, 10000}};
    for (const Case& c : cases) EXPECT_EQ(eits.getInsertionPeriod(c.tableId), c.period) << c.tableId;

    for (uint16_t sid : {1, 2}) {
        for (uint16_t tid : {0x4E, 0x50, 0x51}) {
            std::string p = subtable(0x12, sid * 256 + tid, 1);
            EXPECT_EQ(eits.newEIT(tid, sid, p, 1), 1);
        }
    }
    EXPECT_EQ(eits.size(), 6u);
    EXPECT_EQ(eits.getCarousel()->GetNumberSubTables(), 6u);
    std::string repl = subtable(0x12, 99, 2);
    EXPECT_EQ(eits.newEIT(0x4E, 1, repl, 2), 1);
    EXPECT_EQ(eits.size(), 6u);
    EXPECT_EQ(eits.findEIT(0x4E, 1)->subtable->getSectionCount(), 2);

    eits.clearEIT(1);
    EXPECT_EQ(eits.size(), 3u);
    EXPECT_EQ(eits.findEIT(1), nullptr);
    EXPECT_NE(eits.findEIT(0x51, 2), nullptr);
    EXPECT_EQ(eits.getCarousel()->GetNumberSubTables(), 3u);
    eits.clearAllEITs();
    EXPECT_FALSE(eits.getCarousel()->isLinked());
}

TEST(TableStreams, SdtActualIsOneAndOthersGoTogether) {
    Bench b;
    serviceMux mux("out1", b.muxer);
    auto& sdts = *mux.sdtStreams;
    EXPECT_EQ(sdts.getInsertionPeriod(0x42), 500u);
    EXPECT_EQ(sdts.getInsertionPeriod(0x46), 9000u);
    EXPECT_EQ(sdts.getInsertionPeriod(0x4A), 10000u);

    std::string act = subtable(0x11, 1, 1);
    EXPECT_EQ(sdts.newSDT(0x42, 0x10, 0x20, act, 1, 1, 100), 1);
    for (uint16_t ts : {0x11, 0x12, 0x13}) {
        std::string o = subtable(0x11, ts, 1);
        EXPECT_EQ(sdts.newSDT(0x46, ts, 0x20, o, 0, 1, 50), 1);
    }
    std::string o2 = subtable(0x11, 7, 1);
    EXPECT_EQ(sdts.newSDT(0x46, 0x11, 0x21, o2, 0, 1, 50), 1);  // another network: its own entry
    EXPECT_EQ(sdts.size(), 5u);

    // A new actual with another tsid replaces the actual, and takes its
    // version and size.
    std::string act2 = subtable(0x11, 2, 2);
    EXPECT_EQ(sdts.newSDT(0x42, 0x99, 0x20, act2, 3, 2, 300), 1);
    EXPECT_EQ(sdts.size(), 5u);
    auto* a = sdts.findSDT(0x42, -1, -1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->tsid, 0x99);
    EXPECT_EQ(a->version, 3);
    EXPECT_EQ(a->sectionBytes, 300u);
    EXPECT_EQ(mux.sdtCarousel->GetNumberSubTables(), 5u);

    sdts.clearSDT(0x46, 0x11, -1);  // both networks of tsid 0x11
    EXPECT_EQ(sdts.size(), 3u);
    sdts.clearSDT(0x46, -1, -1);
    EXPECT_EQ(sdts.size(), 1u);
    EXPECT_NE(sdts.findSDT(0x42, 5, 5), nullptr);
    EXPECT_EQ(sdts.findSDT(0x46, -1, -1), nullptr);
    std::string empty;
    EXPECT_EQ(sdts.newSDT(0x46, 1, 1, empty, 0, 0, 0), 0);  // refused, no entry
    EXPECT_EQ(sdts.size(), 1u);
    sdts.clearAllSDTs();
    EXPECT_FALSE(mux.sdtCarousel->isLinked());
}

namespace {

// The carousel's choice as a plain walk of every subtable at every section
// boundary, with its pacing: what the carousel sent before its subtables
// were kept in choice order.  Each step of the carousel is compared with it.
struct WalkingCarousel {
    struct Sub {
        const SubTable* real;  // the carousel's subtable it stands for
        std::string packets;
        size_t position = 0;
        uint32_t period = 0, bitrate = 0;
        int64_t nextDue = 0, startedAt = 0;
        bool first = false;
    };
    std::vector<Sub> subs;  // in order of addition
    int current = -1;
    uint32_t bitrate = 0;
    uint64_t interval = 0;
    int64_t nextDue = 0;

    static uint32_t rateOf(size_t bytes, uint32_t period) {
        return static_cast<uint32_t>((8000u * static_cast<uint32_t>(bytes) + period) / period);
    }
    void rateChanged(uint64_t old, int64_t now) {
        interval = bitrate == 0 ? 0 : 1'504'000'000'000ULL / bitrate;
        if (interval >= old) return;
        nextDue = std::min(nextDue, now + static_cast<int64_t>(interval));
    }
    void add(const SubTable* real, const std::string& packets, uint32_t period, bool first, int64_t now) {
        const uint64_t old = interval;
        Sub s{real, packets};
        s.period = period;
        s.bitrate = rateOf(packets.size(), period);
        s.nextDue = real->getNextDue();
        s.first = first;
        subs.push_back(s);
        bitrate += s.bitrate;
        if (subs.size() == 1) {
            current = 0;
            nextDue = now;
            interval = 1'504'000'000'000ULL / bitrate;
        } else {
            rateChanged(old, now);
        }
    }
    void replace(size_t i, const std::string& packets, int64_t now) {
        const uint64_t old = interval;
        bitrate -= subs[i].bitrate;
        if (!packets.empty()) {
            subs[i].packets = packets;
            subs[i].position = 0;
            subs[i].bitrate = rateOf(packets.size(), subs[i].period);
            bitrate += subs[i].bitrate;
        } else {
            if (current == int(i)) current = -1;
            else if (current > int(i)) --current;
            subs.erase(subs.begin() + long(i));
        }
        rateChanged(old, now);
    }
    void choose(int64_t now) {
        int best = -1;
        for (size_t k = 0; k < subs.size(); ++k) {
            const int i = int((size_t(current + 1) + k) % subs.size());
            const Sub& s = subs[size_t(i)];
            if (s.nextDue > now) continue;
            if (best < 0 || (s.first && !subs[size_t(best)].first) ||
                (s.first == subs[size_t(best)].first && s.nextDue < subs[size_t(best)].nextDue))
                best = i;
        }
        current = best;
    }
    // A subtable marked first late by an interval (20 ms at most) goes at
    // once.
    int64_t hurryFrom() const {
        int64_t earliest = INT64_MAX;
        for (const Sub& s : subs)
            if (s.first) earliest = std::min(earliest, s.nextDue);
        return earliest == INT64_MAX ? earliest
                                     : earliest + std::min(static_cast<int64_t>(interval), 20 * MS);
    }
    bool get(std::string& packet, int64_t now, int64_t& next) {
        if (subs.empty()) return false;
        bool sent = false;
        if (now >= nextDue || now >= hurryFrom()) {
            if (current < 0) choose(now);
            if (current >= 0) {
                nextDue = std::max(nextDue + static_cast<int64_t>(interval), now - TableCarrousel::MAX_CREDIT_NS);
                Sub& s = subs[size_t(current)];
                if (s.position == 0) s.startedAt = now;
                packet = s.packets.substr(s.position, 188);
                s.position += 188;
                bool boundary = true;
                if (s.position + 188 <= s.packets.size()) {
                    boundary = (uint8_t(s.packets[s.position + 1]) & 0x40) != 0;
                } else {
                    s.position = 0;
                    const int64_t period = int64_t(s.period) * MS;
                    s.nextDue = std::max(s.nextDue + period, s.startedAt + period / 2);
                }
                if (boundary) choose(now);
                sent = true;
            }
        }
        int64_t look = nextDue;
        if (current < 0) {
            int64_t earliest = INT64_MAX;
            for (const Sub& s : subs) earliest = std::min(earliest, s.nextDue);
            look = std::max(nextDue, earliest);
        }
        next = std::min({next, look, hurryFrom()});
        return sent;
    }
};

}  // namespace

// Carousels of many subtables, marked first or not, with periods on a coarse
// grid so that due times often tie, added, replaced and removed while they
// run: every packet, and every time the carousel asks to be looked at again,
// are those of the walk over all subtables.
TEST(TableCarrousel, ChoiceInOrderIsTheWalkOverEverySubtable) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return int(rng() % unsigned(n)); };
        Bench b;
        TableCarrousel c(b.muxer, 0x11, vornal::CC_UNSET);
        WalkingCarousel w;
        uint32_t tag = 0;
        auto content = [&] {
            const int sections = 1 + pick(3), perSection = 1 + pick(2);
            return subtable(0x11, ++tag, sections, perSection);
        };
        size_t compared = 0;
        for (int step = 0; step < 6000; ++step) {
            const int64_t now = b.clock->now();
            const int action = pick(100);
            if (action < 3 || w.subs.empty()) {
                std::string p = content(), copy = p;
                const uint32_t period = uint32_t(100 * (1 + pick(8)));
                const bool first = pick(6) == 0;
                const SubTable* s = c.new_packetized_subtable(p, period, uint8_t(1), first);
                ASSERT_NE(s, nullptr);
                w.add(s, copy, period, first, now);
                continue;
            }
            if (action < 5) {
                const size_t i = size_t(pick(int(w.subs.size())));
                std::string p = pick(3) == 0 ? std::string() : content(), copy = p;
                ASSERT_EQ(c.replace_packetized_subtable(const_cast<SubTable*>(w.subs[i].real), p, 1), 0);
                w.replace(i, copy, now);
                continue;
            }
            uint8_t slot[188];
            int64_t next = now + 700 * MS, wantNext = next;
            std::string want;
            const bool sent = c.get_packet(slot, now, next);
            ASSERT_EQ(sent, w.get(want, now, wantNext)) << "step " << step;
            ASSERT_EQ(next, wantNext) << "step " << step;
            if (sent) {
                // The counter is the carousel's own; the rest as chosen.
                ASSERT_EQ(std::string(reinterpret_cast<char*>(slot) + 4, 184), want.substr(4)) << "step " << step;
                ++compared;
            }
            // Now and then a pause past what the carousel asked.
            b.clock->set(std::max(next + (pick(20) == 0 ? pick(400) * MS : 0), now));
        }
        EXPECT_GT(compared, 3000u);
    }
}
