// The paced output muxer against a UDP receiver on loopback, in test-clock
// time: datagrams of one to seven whole packets, pacing under the bitrate,
// no packet lost, repeated or overwritten, and nothing sent without sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "mux_harness.h"
#include "platform/watchdog.h"
#include "tablemux/packet_sources.h"
#include "tablemux/table_carrousel.h"

using namespace muxtest;
using vornal::SectionQueue;
using vornal::SimpleTable;
using vornal::VBRmuxer;

namespace {

void expectWholePackets(const std::vector<Datagram>& ds, unsigned maxPackets = 7) {
    for (const Datagram& d : ds) {
        ASSERT_GE(d.bytes.size(), 188u);
        ASSERT_LE(d.bytes.size(), maxPackets * 188u);
        ASSERT_EQ(d.bytes.size() % 188, 0u);
        for (size_t at = 0; at < d.bytes.size(); at += 188) ASSERT_EQ(uint8_t(d.bytes[at]), 0x47);
    }
}

// Queues of numbered packets, always due (rate 0).
struct NumberedQueues {
    std::vector<std::unique_ptr<SectionQueue>> queues;
    NumberedQueues(const std::shared_ptr<VBRmuxer>& muxer, int count, uint32_t packetsEach) {
        for (int q = 0; q < count; ++q) {
            queues.push_back(std::make_unique<SectionQueue>(muxer, uint16_t(0x100 + q), 0));
            std::string item;
            for (uint32_t n = 0; n < packetsEach; ++n) item += numberedPacket(uint16_t(0x100 + q), q, n);
            queues.back()->queue_section(item, 0);
        }
    }
};

// Per PID, the numbers must run 0, 1, 2, ... with no gap and no repeat.
std::map<uint16_t, uint32_t> expectNumberedInOrder(const std::string& ts) {
    std::map<uint16_t, uint32_t> next;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        uint16_t pid = pidOf(ts, at);
        uint32_t n = numberAt(ts, at, 1);
        EXPECT_EQ(n, next[pid]) << "pid " << pid << " at byte " << at;
        next[pid] = n + 1;
    }
    return next;
}

}  // namespace

TEST(VBRmuxer, BitrateAndPacketPeriod) {
    int fd = -1;
    sockaddr_in nowhere{};
    struct Case {
        unsigned kbps, bitrate;
        uint32_t period;
    } cases[] = {{1024, 1024, 1'468'750}, {1000, 1000, 1'504'000}, {100000, 100000, 15'040},
                 {250000, 100000, 15'040}, {0, 1, 1'504'000'000}, {1, 1, 1'504'000'000}};
    for (const Case& c : cases) {
        VBRmuxer m(fd, reinterpret_cast<sockaddr*>(&nowhere), c.kbps, 7);
        EXPECT_EQ(m.getBitrate(), c.bitrate) << c.kbps;
        EXPECT_EQ(m.getPacketPeriod(), c.period) << c.kbps;
    }
    for (auto [given, kept] : {std::pair{9u, 7u}, {7u, 7u}, {1u, 1u}, {0u, 1u}}) {
        VBRmuxer m(fd, reinterpret_cast<sockaddr*>(&nowhere), 1024, given);
        EXPECT_EQ(m.getPacketsPerDatagram(), kept) << given;
    }
}

TEST(VBRmuxer, OnePacketEvery200msLeavesAloneEvery200ms) {
    Harness h;
    SimpleTable pat(h.muxer, 0, 200);
    std::string p = numberedPacket(0, 0, 0);
    int64_t start = h.clock->now();
    pat.new_packetized_table(p);
    h.runFor(2000 * MS);
    ASSERT_GE(h.rx.datagrams.size(), 10u);
    expectWholePackets(h.rx.datagrams, 1);
    EXPECT_EQ(h.rx.datagrams.front().at, start);  // the first at once
    for (size_t i = 1; i < h.rx.datagrams.size(); ++i)
        EXPECT_EQ(h.rx.datagrams[i].at - h.rx.datagrams[i - 1].at, 200 * MS) << i;
}

TEST(VBRmuxer, DuePacketsLeaveOnePassSpanAtATime) {
    Harness h;
    const int64_t period = h.muxer->getPacketPeriod();
    // At 1024 kbit/s a pass spans three datagrams.
    ASSERT_EQ(h.muxer->passSpan(), 3 * 7 * period);
    std::vector<std::unique_ptr<SimpleTable>> tables;
    for (uint16_t i = 0; i < 30; ++i) tables.push_back(std::make_unique<SimpleTable>(h.muxer, 0x20 + i, 1000));
    for (uint16_t i = 0; i < 30; ++i) {
        std::string p = numberedPacket(0x20 + i, i, 0);
        tables[i]->new_packetized_table(p);
    }
    h.runFor(500 * MS);
    // Each link may start a pass of its own, so the first round may be cut
    // differently; all thirty leave once.
    size_t packets = 0;
    for (const Datagram& d : h.rx.datagrams) packets += d.bytes.size() / 188;
    EXPECT_EQ(packets, 30u);
    expectWholePackets(h.rx.datagrams);
    // One second later all thirty are due again: three datagrams at once,
    // the rest (a full one and two packets) when their time comes, one
    // span later.
    h.rx.datagrams.clear();
    h.runFor(1000 * MS);
    ASSERT_EQ(h.rx.datagrams.size(), 5u);
    const std::vector<size_t> sizes{7, 7, 7, 7, 2};
    const std::vector<int64_t> at{0, 0, 0, 21 * period, 21 * period};
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(h.rx.datagrams[i].bytes.size(), sizes[i] * 188) << i;
        EXPECT_EQ(h.rx.datagrams[i].at - h.rx.datagrams[0].at, at[i]) << i;
    }
}

// Which packets leave, and in what order, depends on the sources and the
// bitrate only: sent a datagram per pass or three, an output past its budget
// (a carousel of subtables of several sections, tables and always-due
// queues) is the same stream byte for byte, and so is a busy output under
// its budget (the carousel and the tables alone, their packets a few packet
// periods apart), cut into the same datagrams, and so is a lone table of one
// packet every 28 ms (each sent alone, the gap past the flush's); only the
// bursts differ.
TEST(VBRmuxer, ThePassSpanChangesNoPacketAndNoOrder) {
    enum Load { FULL, BUSY, SPARSE };
    for (const Load load : {FULL, BUSY, SPARSE}) {
        SCOPED_TRACE(load == FULL ? "past the budget" : load == BUSY ? "under the budget" : "sparse");
        const bool full = load == FULL;
        std::string streams[2];
        std::vector<size_t> sizes[2];
        for (int k = 0; k < 2; ++k) {
            // Every source given before the first pass, the subtables spread
            // over their periods alike.
            Harness h(1024, 7, true, false);
            srandom(7);
            if (k == 0) h.muxer->setPassSpan(0);  // one datagram a pass
            ASSERT_EQ(h.muxer->passSpan(), int64_t(k == 0 ? 1 : 3) * 7 * int64_t(h.muxer->getPacketPeriod()));
            vornal::TableCarrousel carousel(h.muxer, 0x11, vornal::CC_UNSET);
            for (uint32_t t = 0; t < (load == SPARSE ? 0u : 40u); ++t) {
                std::string p;
                for (uint32_t s = 0; s <= t % 3; ++s) p += numberedPacket(0x11, t, s);
                carousel.new_packetized_subtable(p, 100 + 50 * (t % 5), uint8_t(t % 3 + 1), t % 7 == 0);
            }
            std::vector<std::unique_ptr<SimpleTable>> tables;
            for (uint16_t i = 0; i < (load == SPARSE ? 1 : 3); ++i) {
                tables.push_back(std::make_unique<SimpleTable>(h.muxer, uint16_t(0x20 + i), load == SPARSE ? 56 : 200));
                tables.back()->setFirst(i == 0);
                std::string p = numberedPacket(uint16_t(0x20 + i), i, 0) + numberedPacket(uint16_t(0x20 + i), i, 1);
                tables.back()->new_packetized_table(p);
            }
            std::unique_ptr<NumberedQueues> queues;
            if (full) queues = std::make_unique<NumberedQueues>(h.muxer, 2, 400);
            h.startProducer();
            h.runFor(3000 * MS);
            streams[k] = h.rx.stream();
            for (const Datagram& d : h.rx.datagrams) sizes[k].push_back(d.bytes.size() / 188);
            if (k == 1 && full) {
                // Bursts of up to three datagrams.
                size_t most = 0, run = 0;
                for (size_t i = 1; i < h.rx.datagrams.size(); ++i) {
                    run = h.rx.datagrams[i].at == h.rx.datagrams[i - 1].at ? run + 1 : 0;
                    most = std::max(most, run + 1);
                }
                EXPECT_EQ(most, 3u);
            }
        }
        if (full) {
            // At the full bitrate all along.
            EXPECT_GT(streams[0].size(), 3 * 600 * 188u);
        } else if (load == BUSY) {
            // Busy: about 480 packets a second, under the 681 of the bitrate.
            EXPECT_GT(streams[0].size(), 3 * 400 * 188u);
            EXPECT_LT(streams[0].size(), 3 * 600 * 188u);
        }
        // The longer span has sent up to a span's worth more by the end.
        ASSERT_GE(streams[1].size(), streams[0].size());
        EXPECT_LT(streams[1].size() - streams[0].size(), 21 * 188u);
        EXPECT_TRUE(streams[1].compare(0, streams[0].size(), streams[0]) == 0);
        if (load == SPARSE) {
            EXPECT_GT(sizes[0].size(), 100u);
            for (size_t n : sizes[0]) EXPECT_EQ(n, 1u);
        }
        if (!full) {
            sizes[1].resize(std::min(sizes[0].size(), sizes[1].size()));
            sizes[0].resize(sizes[1].size());
            EXPECT_GT(sizes[0].size(), 100u);
            EXPECT_EQ(sizes[0], sizes[1]);
        }
    }
}

TEST(VBRmuxer, NothingIsSentWithoutASource) {
    Harness h;
    int64_t start = h.clock->now();
    h.runFor(3000 * MS);
    EXPECT_TRUE(h.rx.datagrams.empty());
    // The producer sleeps at most 500 ms at a time.
    EXPECT_LE(h.clock->sleepDeadline() - start, 3500 * MS);
    EXPECT_EQ(h.muxer->getCounters().packetsQueued, 0u);

    // A source linked and emptied again leaves nothing behind.
    SimpleTable t(h.muxer, 0x30, 100);
    std::string p = numberedPacket(0x30, 0, 0);
    t.new_packetized_table(p);
    h.runFor(50 * MS);
    t.clear_packetized_table();
    size_t sent = h.rx.datagrams.size();
    h.runFor(2000 * MS);
    EXPECT_EQ(h.rx.datagrams.size(), sent);
    EXPECT_EQ(h.muxer->getLinkedCount(), 0u);
}

TEST(VBRmuxer, FiftyAlwaysDueSourcesStayUnderTheBitrateAndLoseNothing) {
    Harness h;
    NumberedQueues q(h.muxer, 50, 200);
    int64_t start = h.clock->now();
    h.runFor(5000 * MS);
    expectWholePackets(h.rx.datagrams);
    std::string ts = h.rx.stream();
    size_t packets = ts.size() / 188;
    // At most one packet per period, plus the one pass that may run ahead.
    int64_t elapsed = h.rx.datagrams.back().at - start;
    EXPECT_LE(packets, size_t(elapsed / h.muxer->getPacketPeriod()) + 1 + 50);
    EXPECT_GE(packets, size_t(elapsed / h.muxer->getPacketPeriod()) * 9 / 10);
    EXPECT_LE(double(packets - 50) * 1504 / (double(elapsed) / 1e9), 1024000.0);
    // Every source gets its share, one packet a pass: the first linked is at
    // most one pass per later link ahead.
    auto next = expectNumberedInOrder(ts);
    EXPECT_EQ(next.size(), 50u);
    for (auto [pid, n] : next) EXPECT_NEAR(double(n), double(packets) / 50, 50.0) << pid;
}

TEST(VBRmuxer, BlockedConsumerLosesNothingAndOverwritesNoSlot) {
    Harness h(1024, 7, false);
    NumberedQueues q(h.muxer, 50, 100);
    h.runFor(3000 * MS);  // no consumer: the ring fills and stays full
    EXPECT_EQ(h.muxer->getRingCount(), VBRmuxer::RING_SLOTS);
    EXPECT_EQ(h.muxer->getCounters().packetsQueued, VBRmuxer::RING_SLOTS);
    EXPECT_TRUE(h.rx.datagrams.empty());

    h.startConsumer();
    h.runFor(10000 * MS);
    expectWholePackets(h.rx.datagrams);
    std::string ts = h.rx.stream();
    EXPECT_EQ(ts.size() / 188, 50u * 100u);  // all of them, once
    auto next = expectNumberedInOrder(ts);
    for (auto [pid, n] : next) EXPECT_EQ(n, 100u) << pid;
    // The first to leave are the 128 that waited in the ring.
    EXPECT_EQ(h.muxer->getCounters().packetsSent, 50u * 100u);
}

TEST(VBRmuxer, ProducerRegistersWithTheWatchdogAndReportsAlive) {
    size_t before = vornal::watchdog::registrations().size();
    {
        Harness h;
        auto regs = vornal::watchdog::registrations();
        ASSERT_EQ(regs.size(), before + 1);
        unsigned handle = regs.back().handle;
        SimpleTable t(h.muxer, 0x40, 100);
        std::string p = numberedPacket(0x40, 0, 0);
        t.new_packetized_table(p);
        h.runFor(25000 * MS);
        auto r = vornal::watchdog::find(handle);
        ASSERT_TRUE(r);
        EXPECT_GE(r->aliveCount, 2u);  // every 10 s of schedule
    }
    EXPECT_EQ(vornal::watchdog::registrations().size(), before);  // unregistered at the end

    // A refused registration does not stop the muxer.
    vornal::watchdog::refuseRegistrations(true);
    {
        Harness h;
        SimpleTable t(h.muxer, 0x40, 100);
        std::string p = numberedPacket(0x40, 0, 0);
        t.new_packetized_table(p);
        h.runFor(1000 * MS);
        EXPECT_GE(h.rx.datagrams.size(), 10u);
    }
    vornal::watchdog::refuseRegistrations(false);
}
