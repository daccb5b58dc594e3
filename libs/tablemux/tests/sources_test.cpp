// Packet sources asked directly, as the producer asks them, at test-clock
// times: the timing cases of single tables and queues, the continuity
// counter, replacement and the queue's size limit.
#include <gtest/gtest.h>

#include <vector>

#include "mux_harness.h"
#include "tablemux/packet_sources.h"

using namespace muxtest;
using vornal::SectionQueue;
using vornal::SimpleTable;
using vornal::VBRmuxer;

namespace {

// A muxer whose threads never run: the sources only need its clock and list.
struct Bench {
    int fd = -1;
    sockaddr_in nowhere{};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<VBRmuxer> muxer =
        std::make_shared<VBRmuxer>(fd, reinterpret_cast<sockaddr*>(&nowhere), 1024, 7, clock);
};

struct Sent {
    int64_t at;
    std::string packet;
};

// Asks the source every millisecond from now for `ms` milliseconds.
std::vector<Sent> ask(Bench& b, vornal::muxed_stream& s, int64_t ms) {
    std::vector<Sent> out;
    int64_t start = b.clock->now();
    for (int64_t t = start; t <= start + ms * MS; t += MS) {
        uint8_t slot[188];
        int64_t next = t + 500 * MS;
        if (s.get_packet(slot, t, next)) out.push_back({t - start, std::string(reinterpret_cast<char*>(slot), 188)});
    }
    return out;
}

std::string packets(uint16_t pid, uint32_t tag, int count, uint8_t firstCC = 0) {
    std::string out;
    for (int i = 0; i < count; ++i) out += numberedPacket(pid, tag, i, uint8_t(firstCC + i));
    return out;
}

}  // namespace

TEST(SimpleTable, ThreePacketsWithPeriod300msLeave100msApart) {
    Bench b;
    SimpleTable t(b.muxer, 0x10, 300);
    std::string p = packets(0x10, 1, 3);
    t.new_packetized_table(p);
    EXPECT_EQ(t.getPacketInterval(), 100'000'000u);
    EXPECT_EQ(t.getBitrate(), 3u * 188 * 8000 / 300);
    EXPECT_TRUE(t.isLinked());
    auto sent = ask(b, t, 950);
    ASSERT_EQ(sent.size(), 10u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].at, int64_t(i) * 100 * MS) << i;
        EXPECT_EQ(numberAt(sent[i].packet, 0, 1), i % 3) << i;
    }
    // Timing table of the single tables.
    struct Case {
        int packets;
        uint32_t period;
        uint64_t interval;
        uint32_t bitrate;
    } cases[] = {{1, 200, 200'000'000, 7520}, {1, 10, 10'000'000, 150'400}, {3, 300, 100'000'000, 15'040}};
    for (const Case& c : cases) {
        SimpleTable s(b.muxer, 0x11, c.period);
        std::string q = packets(0x11, 0, c.packets);
        s.new_packetized_table(q);
        EXPECT_EQ(s.getPacketInterval(), c.interval) << c.period;
        EXPECT_EQ(s.getBitrate(), c.bitrate) << c.period;
    }
}

TEST(SimpleTable, PeriodChangeAndReplacementHalfwayThrough) {
    Bench b;
    SimpleTable t(b.muxer, 0x10, 300);
    std::string p = packets(0x10, 1, 3);
    t.new_packetized_table(p);
    auto first = ask(b, t, 150);  // packets 0 (at 0) and 1 (at 100)
    ASSERT_EQ(first.size(), 2u);

    // A new period: the packet already scheduled (at 200) stays; after it
    // the gaps are 200 ms.
    t.SetPeriod(600);
    b.clock->set(b.clock->now() + 151 * MS);
    auto next = ask(b, t, 500);
    ASSERT_GE(next.size(), 2u);
    EXPECT_EQ(next[0].at, 49 * MS);
    EXPECT_EQ(next[1].at - next[0].at, 200 * MS);

    // Replaced halfway: the new table's first packet goes at once.
    b.clock->set(b.clock->now() + 501 * MS);
    std::string r = packets(0x10, 2, 3);
    t.new_packetized_table(r);
    EXPECT_EQ(r.size(), 3u * 188);  // the old content comes back
    auto after = ask(b, t, 10);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].at, 0);
    EXPECT_EQ(numberAt(after[0].packet, 0, 0), 2u);
    EXPECT_EQ(numberAt(after[0].packet, 0, 1), 0u);

    t.clear_packetized_table();
    EXPECT_FALSE(t.isLinked());
    EXPECT_TRUE(ask(b, t, 1000).empty());
}

TEST(SimpleTable, ContinuityCounterRunsOnAcrossTablesAndSkipsPacketsWithoutPayload) {
    Bench b;
    SimpleTable t(b.muxer, 0x10, 100);
    std::string p = packets(0x10, 1, 2, 7);  // the packetizer wrote 7, 8
    // A third packet with an adaptation field only.
    std::string noPayload = numberedPacket(0x10, 1, 2, 5);
    noPayload[3] = 0x25;
    p += noPayload;
    t.new_packetized_table(p);
    auto sent = ask(b, t, 1000);
    ASSERT_GE(sent.size(), 30u);
    std::vector<int> ccs;
    for (const Sent& s : sent) ccs.push_back(uint8_t(s.packet[3]) & 0x0F);
    // 7 taken over; 8; 5 kept (no payload); then 9, 10, 5, 11, ...
    EXPECT_EQ(ccs[0], 7);
    EXPECT_EQ(ccs[1], 8);
    EXPECT_EQ(ccs[2], 5);
    EXPECT_EQ(ccs[3], 9);
    int last = 8;
    for (size_t i = 3; i < ccs.size(); ++i) {
        if (i % 3 == 2) {
            EXPECT_EQ(ccs[i], 5);
            continue;
        }
        EXPECT_EQ(ccs[i], (last + 1) & 15) << i;
        last = ccs[i];
    }
    EXPECT_EQ(t.GetLastCC(), last);
}

TEST(SectionQueue, ItemsAt8000BitPerSecondAndAtRateZero) {
    Bench b;
    SectionQueue q(b.muxer, 0x14, 0);
    EXPECT_FALSE(q.isLinked());
    std::string empty;
    q.queue_section(empty, 8000);
    EXPECT_FALSE(q.isLinked());  // an empty item is ignored
    q.queue_section(packets(0x14, 1, 1), 8000);
    q.queue_section(packets(0x14, 2, 1), 0);  // rate 0: the current rate
    q.queue_section(packets(0x14, 3, 1), 0);
    EXPECT_EQ(q.getPacketInterval(), 188'000'000u);
    auto sent = ask(b, q, 2000);
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].at, int64_t(i) * 188 * MS) << i;
        EXPECT_EQ(numberAt(sent[i].packet, 0, 0), i + 1) << i;
    }
    EXPECT_TRUE(q.isLinked());  // a queue run empty stays linked
    EXPECT_EQ(q.getBitrate(), 8000u);

    // The next item starts at once; an item's own rate applies after it.
    b.clock->set(b.clock->now() + 5000 * MS);
    q.queue_section(packets(0x14, 4, 2), 16000);
    q.queue_section(packets(0x14, 5, 1), 0);
    sent = ask(b, q, 1000);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].at, 0);
    EXPECT_EQ(sent[1].at, 94 * MS);  // (1,504,000,000,000 + 8000) / 16000 ns
    EXPECT_EQ(sent[2].at, 188 * MS);

    // Interval rounding to the nearest ns.
    q.SetRate(3);
    EXPECT_EQ(q.getPacketInterval(), 501'333'333'333u);
    q.SetRate(7);
    EXPECT_EQ(q.getPacketInterval(), 214'857'142'857u);
}

TEST(SectionQueue, ClearDropsTheRestAndTheNextItemStartsFromItsFirstPacket) {
    Bench b;
    SectionQueue q(b.muxer, 0x14, 8000);
    q.queue_section(packets(0x14, 1, 3), 0);
    ASSERT_EQ(ask(b, q, 100).size(), 1u);
    q.clear_queue();
    EXPECT_FALSE(q.isLinked());
    EXPECT_EQ(q.queuedItems(), 0u);
    q.queue_section(packets(0x14, 2, 2), 0);
    auto sent = ask(b, q, 1000);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(numberAt(sent[0].packet, 0, 0), 2u);
    EXPECT_EQ(numberAt(sent[0].packet, 0, 1), 0u);
}

TEST(SectionQueue, AnItemPassingTheSizeLimitIsDroppedWhole) {
    Bench b;
    SectionQueue q(b.muxer, 0x14, 8000);
    std::string big = packets(0x14, 1, int(SectionQueue::MAX_QUEUED_BYTES / 188) - 1);
    EXPECT_TRUE(q.queue_section(big, 0));
    EXPECT_FALSE(q.queue_section(packets(0x14, 2, 2), 0));  // one packet too many
    EXPECT_EQ(q.queuedItems(), 1u);
    EXPECT_TRUE(q.queue_section(packets(0x14, 3, 1), 0));  // fits exactly
    EXPECT_EQ(q.queuedBytes(), (SectionQueue::MAX_QUEUED_BYTES / 188) * 188);
    // Sent packets free their item's share once the item is done.
    q.SetRate(0);
    ask(b, q, 0);  // the first packet
    b.clock->set(b.clock->now() + MS);
    for (int i = 0; i < 10000 && q.queuedItems() == 2; ++i) {
        uint8_t slot[188];
        int64_t next = b.clock->now() + 500 * MS;
        q.get_packet(slot, b.clock->now(), next);
    }
    EXPECT_EQ(q.queuedItems(), 1u);
    EXPECT_EQ(q.queuedBytes(), 188u);
}

TEST(PacketSources, OutliveTheirMuxer) {
    std::unique_ptr<SimpleTable> t;
    std::unique_ptr<SectionQueue> q;
    {
        Bench b;
        t = std::make_unique<SimpleTable>(b.muxer, 0x10, 100);
        q = std::make_unique<SectionQueue>(b.muxer, 0x14, 8000);
        std::string p = packets(0x10, 1, 1);
        t->new_packetized_table(p);
        EXPECT_EQ(b.muxer->getLinkedCount(), 1u);
    }
    std::string p = packets(0x10, 2, 1);
    t->new_packetized_table(p);  // the muxer is gone: linking does nothing
    q->queue_section(packets(0x14, 1, 1), 0);
    EXPECT_FALSE(t->isLinked());
    t->clear_packetized_table();
}
