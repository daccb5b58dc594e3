// Filters come and go on the table thread while the reception thread demultiplexes a million random and mutated packets.
#include "sitask_test_support.h"

#include <gtest/gtest.h>

#include <testsupport/testsupport.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

using namespace sitest;

// Both the random packets and the random filters draw their PIDs from this one list, so garbage
// and filters always meet on the same PIDs.
const uint16_t PIDS[] = {0x0000, 0x0001, 0x0010, 0x0011, 0x0012, 0x0014, 0x1000, 0x1001};

TEST(DemuxStress, FiltersChangeWhilePacketsFlow) {
    vornal::test::ScratchRoot root;
    const std::vector<uint8_t> fixture = buildFixture(root.path(), 2);
    ASSERT_FALSE(fixture.empty());
    // Only whole 188-byte packets are replayed; the mutated packets below take them in turn,
    // cycling through the fixture.
    const size_t fixturePackets = fixture.size() / 188;

    auto input = TestInput::create();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> sections{0};

    std::thread reception([&] {
        std::mt19937 rng(12345);
        uint8_t p[188];
        for (uint32_t n = 0; n < 1000000; ++n) {
            // Every 64 packets the input's event loop runs on the reception thread, so queued work
            // is interleaved with packet feeding rather than done at the end.
            if (n % 64 == 0) {
                input->eventLoop().restart();
                input->eventLoop().poll();  // key installations, released contexts
            }
            // One packet in four is random bytes and the other three are mutated fixture packets.
            const uint32_t kind = rng() % 4;
            if (kind == 0) {
                // Random bytes on a filtered PID with a good sync byte.
                for (auto& b : p) b = static_cast<uint8_t>(rng());
                p[0] = 0x47;
                const uint16_t pid = PIDS[rng() % 8];
                // Keeps the three random top bits of byte 1 and writes the 13-bit PID: 0x1001 puts
                // 0x10 in the low bits of byte 1 and 0x01 in byte 2.
                p[1] = static_cast<uint8_t>((p[1] & 0xE0) | (pid >> 8));
                p[2] = static_cast<uint8_t>(pid & 0xFF);
            } else {
                // A fixture packet with a few bytes changed (sometimes none).
                const uint8_t* src = fixture.data() + (n % fixturePackets) * 188;
                std::copy(src, src + 188, p);
                // Zero to three single-bit flips at random offsets, which can hit the sync byte,
                // the header or the payload.
                for (uint32_t flips = rng() % 4; flips > 0; --flips) p[rng() % 188] ^= static_cast<uint8_t>(1U << (rng() % 8));
            }
            input->feedPacket(p);
        }
        input->eventLoop().restart();
        input->eventLoop().poll();
        done = true;
    });

    std::mt19937 rng(777);
    std::vector<std::pair<sectionFilter*, uint32_t>> filters;
    uint32_t nextId = 100;
    while (!done) {
        input->onTable([&] {
            // Adds a filter while there are fewer than 12, always when there are none, and
            // otherwise on a coin flip. Removal therefore never indexes an empty vector.
            if (filters.size() < 12 && (filters.empty() || rng() % 2 == 0)) {
                const uint16_t pid = PIDS[rng() % 8];
                const uint32_t id = nextId++;
                // Ids start at 100 and grow by one for each attempt; a null result is not
                // recorded, so it is never removed.
                sectionFilter* f = input->addFilter(
                    id, pid, bytes({static_cast<int>(rng() % 0x80)}), bytes({static_cast<int>(rng() % 2 ? 0x00 : 0x80)}),
                    0, [&](uint32_t, const std::string&) { ++sections; }, 4098, 8);
                if (f != nullptr) filters.emplace_back(f, id);
            } else {
                const size_t i = rng() % filters.size();
                input->removeFilter(filters[i].first, filters[i].second);
                filters.erase(filters.begin() + static_cast<long>(i));
            }
        });
        // About once in fifty rounds the key changes, at random either to a valid key text or to
        // an empty text.
        if (rng() % 50 == 0) input->setDecryptionKey(rng() % 2 ? "0102030405060708" : "");
    }
    reception.join();
    // The filters still open are removed on the table thread before the input settles.
    input->onTable([&] {
        for (auto& f : filters) input->removeFilter(f.first, f.second);
    });
    input->settle();
    input->feed({});
    // Every fed packet must be counted, valid or not: exactly the 1000000 the loop fed.
    EXPECT_EQ(1000000U, input->counters().packetsTotal.load());
    // The section count depends on the random filters and flips, so it is recorded rather than
    // asserted.
    RecordProperty("sections", std::to_string(sections.load()));
}

}  // namespace
