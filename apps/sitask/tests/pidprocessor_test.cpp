// The PID demultiplexer on hand-made packets: header checks, continuity, assembly, filters, CRC, counters and keys.
#include "sitask_test_support.h"

#include <testsupport/tswriter.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace sitest;

// Both P filters sit on this PID, so one section on it can reach one callback or two. A packet on
// a PID that has no filter is accepted but not examined.
constexpr uint16_t P = 0x100;    // filters 1 and 2
constexpr uint16_t TIME = 0x14;  // filter 3
// S1 is 22 bytes long: 10 filler bytes plus the 12 that longSection adds, as BIG's 300 + 12 = 312
// shows. That is more than 20, so filter 4 always drops S1 as too long.
constexpr uint16_t SHORT = 0x15;  // filter 4: at most 20 bytes
constexpr uint16_t UNFILTERED = 0x200;

// Section bodies are runs of one repeated byte, because only their length matters to these cases.
std::string filler(size_t n) { return std::string(n, '\x5A'); }

// Table 0x42, extension 0x0001: only filter 1; extension 0x0101: filters 1 and 2.
const std::string S1 = longSection(0x42, 0x0001, 1, 0, 0, filler(10));
// Filter 2 masks the table id with 0xF0 (0x42 & 0xF0 = 0x40) and requires filter byte 1 to differ
// from section byte 3, the high byte of the extension. For S1 that byte is 0x00, equal to the
// filter's 0x00, so only filter 1 takes S1. For S2 it is 0x01, so both filters take S2.
const std::string S2 = longSection(0x42, 0x0101, 1, 0, 0, filler(10));
// A packet carries 184 payload bytes, and 183 are left after the pointer byte. BIG therefore
// always spills 129 bytes into a second packet, which the cases send as BIG.substr(183).
const std::string BIG = longSection(0x42, 0x0001, 2, 0, 0, filler(300));  // 312 bytes: 183 + 129
// After the pointer byte, A181 leaves 2 of the 183 bytes free and A182 leaves 1. The next section
// in the same packet then has its header cut after two bytes or after one.
const std::string A181 = longSection(0x42, 0x0001, 3, 0, 0, filler(169));
const std::string A182 = longSection(0x42, 0x0001, 4, 0, 0, filler(170));

// A pointer_field of 0 makes the section start on the first byte after it.
std::string pointer0(const std::string& s) { return std::string(1, '\0') + s; }

// Every case builds its packets here. The defaults for af and scrambling are what every case that
// does not test adaptation fields or scrambling passes, and PID P lets the two P filters see the
// packet.
std::vector<uint8_t> pk(uint8_t cc, bool pusi, const std::string& payload, uint16_t pid = P, int af = -1,
                        uint8_t scrambling = 0) {
    PacketSpec spec;
    spec.pid = pid;
    spec.cc = cc;
    spec.pusi = pusi;
    spec.adaptation = af;
    spec.scrambling = scrambling;
    spec.payload = payload;
    return packet(spec);
}

// Overwrites the sync byte, the first header byte, and leaves the rest of the packet valid.
std::vector<uint8_t> withFirstByte(std::vector<uint8_t> p, uint8_t b) {
    p[0] = b;
    return p;
}

// Replaces only the bits of header byte 3 under mask. With mask 0x30 that is the
// adaptation_field_control pair, where 00 and 10 both give a packet without payload.
std::vector<uint8_t> withByte3(std::vector<uint8_t> p, uint8_t mask, uint8_t value) {
    p[3] = static_cast<uint8_t>((p[3] & ~mask) | value);
    return p;
}

// Sets the top bit of header byte 1, the transport_error_indicator.
std::vector<uint8_t> withTei(std::vector<uint8_t> p) {
    p[1] |= 0x80;
    return p;
}

// Flips the lowest bit of one byte, which is enough to break the CRC of a long section or of a
// time offset section.
std::string corrupt(std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
}

// Builds a fresh input with four filters. Filter 3 masks the table id with 0xFC, so 0x70 and 0x73
// both match it (0x73 & 0xFC = 0x70).
std::shared_ptr<TestInput> inputWithFilters() {
    auto input = TestInput::create();
    EXPECT_NE(nullptr, input->record(1, P, bytes({0x42}), bytes({0xFF})));
    EXPECT_NE(nullptr, input->record(2, P, bytes({0x40, 0x00}), bytes({0xF0, 0xFF}), 0x2));  // byte 1 differs
    // The arguments after the masks are the mode, the largest section length accepted and the
    // smallest one, in that order, as RefusedFilters passes them too.
    EXPECT_NE(nullptr, input->record(3, TIME, bytes({0x70}), bytes({0xFC}), 0, 1026, 8));
    EXPECT_NE(nullptr, input->record(4, SHORT, bytes({0x00}), bytes({0x00}), 0, 20, 8));
    return input;
}

// One row of the table below: the packets fed in order, the expected counter text, and the
// expected deliveries as filter id and section bytes in delivery order.
struct PacketCase {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    const char* counters;
    std::vector<Delivered> sections;
};

TEST(PidProcessor, HandMadePacketsGiveTheirCountersAndSections) {
    // The final argument sets the time offset section apart from the time and date one. The case
    // below expects the first to fail its CRC when one byte is flipped, and the second never to be
    // checked.
    const std::string tdt = shortSection(0x70, bytes({0xE4, 0xA5, 0x12, 0x00, 0x00}), false);
    const std::string tot = shortSection(0x73, bytes({0xE4, 0xA5, 0x12, 0x00, 0x00, 0xF0, 0x00}), true);
    // This holds only a table id and a section_length of 0, so it is too short to be a section and
    // is counted as dropped.
    const std::string three = bytes({0x42, 0xB0, 0x00});
    // A section matched by two filters appears twice in the deliveries but once in passed. In the
    // pending start mark case, pointer_field 0x81 is 129, exactly the bytes BIG still needs, so
    // BIG completes before S2 begins. A pointer_field of 0xB7 (183) points past the 183 bytes that
    // follow it and is counted malformed. After the jump from CC 0 to 2 that packet is lost, and
    // CC 9 is accepted next.
    const std::vector<PacketCase> cases = {
        {"one section in one packet", {pk(0, true, pointer0(S1))}, "packets=1 passed=1", {{1, S1}}},
        {"sync byte 0xC7 and 0x4F",
         {withFirstByte(pk(0, true, pointer0(S1)), 0xC7), withFirstByte(pk(1, true, pointer0(S1)), 0x4F)},
         "packets=2 sync=2",
         {}},
        {"transport error, no payload (00 and 10)",
         {withTei(pk(0, true, pointer0(S1))), withByte3(pk(0, true, pointer0(S1)), 0x30, 0x00),
          withByte3(pk(0, true, pointer0(S1)), 0x30, 0x20)},
         "packets=3 tei=1 noPayload=2",
         {}},
        {"sync checked before the error bit", {withTei(withFirstByte(pk(0, true, ""), 0x00))}, "packets=1 sync=1", {}},
        {"duplicate packet ignored without error",
         {pk(0, true, pointer0(BIG)), pk(0, true, pointer0(BIG)), pk(1, false, BIG.substr(183))},
         "packets=3 passed=1",
         {{1, BIG}}},
        {"jump by two: one CC error, packet dropped, the next accepted whatever its counter",
         {pk(0, true, pointer0(S1)), pk(2, true, pointer0(S2)), pk(9, true, pointer0(S1))},
         "packets=3 cc=1 passed=2",
         {{1, S1}, {1, S1}}},
        {"discontinuity loses the section in progress",
         {pk(0, true, pointer0(BIG)), pk(5, false, BIG.substr(183)), pk(6, false, BIG.substr(183))},
         "packets=3 cc=1",
         {}},
        {"pointer_field 183 is malformed and continues the section in progress",
         {pk(0, true, pointer0(BIG)), pk(1, true, std::string(1, '\xB7') + BIG.substr(183))},
         "packets=2 passed=1 malformed=1",
         {{1, BIG}}},
        {"pointer_field 183 with nothing in progress", {pk(0, true, std::string(1, '\xB7') + S1)},
         "packets=1 malformed=1", {}},
        {"pending start mark after the end of a section",
         {pk(0, true, pointer0(BIG)), pk(1, true, std::string(1, '\x81') + BIG.substr(183) + S2)},
         "packets=2 passed=2",
         {{1, BIG}, {1, S2}, {2, S2}}},
        {"stuffing after a section", {pk(0, true, pointer0(S1) + "\xFF" + S2)}, "packets=1 passed=1", {{1, S1}}},
        {"second section in the same packet", {pk(0, true, pointer0(S1 + S2))}, "packets=1 passed=2",
         {{1, S1}, {1, S2}, {2, S2}}},
        {"section header straddling two packets",
         {pk(0, true, pointer0(A181 + S1.substr(0, 2))), pk(1, false, S1.substr(2))},
         "packets=2 passed=2",
         {{1, A181}, {1, S1}}},
        {"section header split after one byte",
         {pk(0, true, pointer0(A182 + S1.substr(0, 1))), pk(1, false, S1.substr(1))},
         "packets=2 passed=2",
         {{1, A182}, {1, S1}}},
        {"section ending exactly at the end of the packet",
         {pk(0, true, pointer0(longSection(0x42, 1, 5, 0, 0, filler(171)))), pk(1, true, pointer0(S1))},
         "packets=2 passed=2",
         {{1, longSection(0x42, 1, 5, 0, 0, filler(171))}, {1, S1}}},
        {"3-byte section is dropped", {pk(0, true, pointer0(three))}, "packets=1 dropped=1", {}},
        {"time offset section with a wrong CRC; time and date section never checked",
         {pk(0, true, pointer0(corrupt(tot, 5)), TIME), pk(1, true, pointer0(tdt), TIME),
          pk(2, true, pointer0(tot), TIME)},
         "packets=3 passed=2 crc=1",
         {{3, tdt}, {3, tot}}},
        {"long section with a wrong CRC is dropped for every filter", {pk(0, true, pointer0(corrupt(S2, 9)))},
         "packets=1 crc=1", {}},
        {"a repeated section is checked as the first: the same bytes pass, one wrong bit fails",
         {pk(0, true, pointer0(S2)), pk(1, true, pointer0(corrupt(S2, 9))), pk(2, true, pointer0(S2)),
          pk(3, true, pointer0(corrupt(S2, S2.size() - 1)))},
         "packets=4 passed=2 crc=2",
         {{1, S2}, {2, S2}, {1, S2}, {2, S2}}},
        {"two filters: both callbacks in insertion order, passed once", {pk(0, true, pointer0(S2))},
         "packets=1 passed=1", {{1, S2}, {2, S2}}},
        {"no filter matches", {pk(0, true, pointer0(longSection(0x50, 1, 0, 0, 0, filler(4))))},
         "packets=1 dropped=1", {}},
        {"section longer than the filter's maximum", {pk(0, true, pointer0(S1), SHORT)}, "packets=1 dropped=1", {}},
        {"adaptation field before the section", {pk(0, true, pointer0(S1), P, 10)}, "packets=1 passed=1", {{1, S1}}},
        {"adaptation field filling the packet abandons the section in progress",
         {pk(0, true, pointer0(BIG)), pk(1, false, "", P, 183), pk(2, false, BIG.substr(183))},
         "packets=3",
         {}},
        {"scrambled without a key: counted, section in progress lost",
         {pk(0, true, pointer0(BIG)), pk(1, false, BIG.substr(183), P, -1, 2), pk(2, false, BIG.substr(183))},
         "packets=3 scrambledNoKey=1",
         {}},
        {"unfiltered PID: neither examined nor counted, scrambled or not",
         {pk(0, true, pointer0(S1), UNFILTERED, -1, 3), pk(7, true, pointer0(S1), UNFILTERED)},
         "packets=2",
         {}},
    };
    // Each case starts from its own input, so a section left incomplete by one case cannot
    // complete in the next, and no counter carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = inputWithFilters();
        for (const auto& p : c.packets) input->feed(p);
        // settle comes before the counters are read, so that every fed packet is reflected in
        // them.
        input->settle();
        EXPECT_EQ(c.counters, counterText(counterValues(*input)));
        std::vector<std::string> got, want;
        // delivered() is read only on the table thread, inside onTable. The comparison below
        // relies on onTable having run the lambda by the time it returns.
        input->onTable([&] {
            for (const auto& d : input->delivered()) got.push_back(std::to_string(d.id) + ": " + hex(d.section));
        });
        for (const auto& d : c.sections) want.push_back(std::to_string(d.id) + ": " + hex(d.section));
        EXPECT_EQ(want, got);
    }
}

TEST(PidProcessor, ProcessPacketRejectsAndKeepsTheHeader) {
    auto input = TestInput::create();
    auto bad = withFirstByte(pk(3, true, ""), 0xC7);
    // A bad sync byte makes processPacket return false and keep the header.
    EXPECT_FALSE(input->processPacket(bad.data()));
    // The kept header is its four bytes read big-endian: 0xC7 for the replaced sync byte; 0x41,
    // the start indicator 0x40 plus the top bit of PID 0x100; 0x00; and 0x13, payload only (0x10)
    // with continuity counter 3.
    EXPECT_EQ(0xC7410013U, input->lastBadHeader());
    auto good = pk(3, true, "");
    // This input has no filters, so the same header with a good sync byte returns true although
    // nothing is done with the packet.
    EXPECT_TRUE(input->processPacket(good.data()));  // unfiltered PID: ignored but accepted
}

TEST(PidProcessor, RefusedFilters) {
    auto input = TestInput::create();
    const std::string one = bytes({0x42});
    struct Refusal {
        const char* name;
        int pid;
        std::string values, masks;
        uint16_t maximum, minimum;
    };
    // The rows probe these limits: 1 to 32 value bytes, masks of the same length, a maximum of at
    // most 4098, a minimum of at least 8, and a PID from 0 to 8190.
    const std::vector<Refusal> refusals = {
        {"no value bytes", P, "", "", 1026, 8},
        {"33 value bytes", P, std::string(33, 'a'), std::string(33, 'a'), 1026, 8},
        {"masks of another length", P, one, bytes({0xFF, 0xFF}), 1026, 8},
        {"maximum 4099", P, one, one, 4099, 8},
        {"minimum 7", P, one, one, 1026, 7},
        {"PID 8191", 8191, one, one, 1026, 8},
        {"PID -1", -1, one, one, 1026, 8},
    };
    // Every row is expected to fail, so reusing id 1 on each call records nothing.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(nullptr, input->record(1, r.pid, r.values, r.masks, 0, r.maximum, r.minimum));
    }
    // PID 8190, 32 value bytes and a maximum of 4098 are the largest values accepted, all tried in
    // one call.
    EXPECT_NE(nullptr, input->record(1, 8190, std::string(32, 'a'), std::string(32, 'a'), 0, 4098, 8));
}

TEST(PidProcessor, FilterMatchUnderMasksAndModes) {
    auto input = TestInput::create();
    // The third mask byte is zero, yet the section must still be long enough to reach the byte
    // this filter byte lines up with.
    auto* f = input->record(1, P, bytes({0x40, 0x12, 0x00}), bytes({0xF0, 0xFF, 0x00}), 0x0);
    auto* differ = input->record(2, P, bytes({0x40, 0x12}), bytes({0xF0, 0xFF}), 0x2);
    // Mode 0x1 asks for a difference on byte 0, but mask 0x00 hides every bit of it.
    auto* maskZeroDiffer = input->record(3, P, bytes({0x42}), bytes({0x00}), 0x1);
    ASSERT_TRUE(f && differ && maskZeroDiffer);
    // Filter byte i >= 1 lines up with section byte i + 2.
    const std::string match = bytes({0x4E, 0xB0, 0x00, 0x12, 0x34});
    const std::string other = bytes({0x4E, 0xB0, 0x00, 0x13, 0x34});
    EXPECT_TRUE(f->matches(match));
    EXPECT_FALSE(f->matches(other));
    EXPECT_FALSE(f->matches(match.substr(0, 4)));  // shorter than n + 2
    // Mode 0x2 inverts the test on byte 1, so this filter matches exactly where the section
    // differs there.
    EXPECT_FALSE(differ->matches(match));
    EXPECT_TRUE(differ->matches(other));
    EXPECT_FALSE(maskZeroDiffer->matches(match));  // a zero mask never differs
}

TEST(PidProcessor, RemovingFilters) {
    auto input = TestInput::create();
    sectionFilter* first = input->record(1, P, bytes({0x42}), bytes({0xFF}));
    sectionFilter* second = input->record(2, P, bytes({0x42}), bytes({0xFF}));
    // Removal needs both the pointer and the id it was recorded with. A wrong id or a null pointer
    // leaves both filters working, as the first packet's two deliveries show.
    input->onTable([&] { input->removeFilter(first, 7); });  // wrong id: stays
    input->onTable([&] { input->removeFilter(nullptr, 1); });
    input->feed(pk(0, true, pointer0(S1)));
    input->settle();
    input->onTable([&] { input->removeFilter(first, 1); });
    input->feed(pk(1, true, pointer0(S1)));
    input->settle();
    input->onTable([&] { input->removeFilter(second, 2); });
    // The PID is no longer filtered: nothing examined, continuity forgotten.
    input->feed(pk(9, true, pointer0(S1)));
    // Recording again on the same PID starts a new context that keeps no continuity from CC 9.
    ASSERT_NE(nullptr, input->record(3, P, bytes({0x42}), bytes({0xFF})));
    input->feed(pk(4, true, pointer0(S1)));
    input->settle();
    // The first packet reaches filters 1 and 2 and the second only filter 2. The third lands on an
    // unfiltered PID and is neither examined nor checked, so CC 4 is accepted under filter 3. That
    // makes three passed sections, delivered to ids 1, 2, 2 and 3.
    EXPECT_EQ("packets=4 passed=3", counterText(counterValues(*input)));
    std::vector<uint32_t> ids;
    input->onTable([&] {
        for (const auto& d : input->delivered()) ids.push_back(d.id);
    });
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 2, 3}), ids);
}

TEST(PidProcessor, SectionOfARemovedContextIsDroppedUncounted) {
    auto input = TestInput::create();
    sectionFilter* f = input->record(1, P, bytes({0x42}), bytes({0xFF}));
    // The table thread removes the filter after the section was posted and before it is delivered.
    std::promise<void> fed;
    // The section loop blocks on the gate before the packet is fed. The section's delivery is
    // therefore queued behind the removal and runs after it.
    std::shared_future<void> gate = fed.get_future().share();
    // The gate is captured by value, so the lambda holds its own shared_future. The promise stays
    // on this stack until set_value.
    boost::asio::post(input->sectionEventLoop(), [&, gate] {
        gate.wait();
        input->removeFilter(f, 1);
    });
    input->feed(pk(0, true, pointer0(S1)));
    fed.set_value();
    input->settle();
    input->feed({});  // the reception loop lets the context go
    // Only the packet is counted: a section whose context is gone is neither passed nor dropped.
    EXPECT_EQ("packets=1", counterText(counterValues(*input)));
    input->onTable([&] { EXPECT_TRUE(input->delivered().empty()); });
}

// An owner whose section loop outlives it.
struct ExternalLoopOwner : vornal::sitask::PIDprocessorOwner,
                           PIDprocessor,
                           std::enable_shared_from_this<ExternalLoopOwner> {
    // The object is both the PIDprocessor and its own owner. Its sections go to a loop that the
    // test runs only after the object is destroyed.
    explicit ExternalLoopOwner(boost::asio::io_context& loop) : PIDprocessor(0, *this), loop_(loop) {}
    boost::asio::io_context& sectionEventLoop() override { return loop_; }
    // weak_from_this expires once the test resets the last shared_ptr. The test expects a section
    // posted before that moment to be dropped.
    std::weak_ptr<void> weakOwner() override { return weak_from_this(); }
    boost::asio::io_context& loop_;
};

TEST(PidProcessor, SectionPostedAfterTheOwnerIsGoneIsDropped) {
    boost::asio::io_context loop;
    bool called = false;
    auto owner = std::make_shared<ExternalLoopOwner>(loop);
    ASSERT_NE(nullptr, owner->addFilter(1, P, bytes({0x42}), bytes({0xFF}), 0,
                                        [&](uint32_t, const std::string&) { called = true; }, 1026, 8));
    auto p = pk(0, true, pointer0(S1));
    ASSERT_TRUE(owner->processPacket(p.data()));
    owner->handOverSections();  // the end of the reception side's turn
    owner.reset();
    // run returns the number of handlers it ran. The posted delivery runs once, yet the callback
    // is never called.
    EXPECT_EQ(1U, loop.run());
    EXPECT_FALSE(called);
}

// Callbacks that remove filters while a batch of sections is being delivered: a later matching filter removed by
// an earlier one's callback is not called, a filter removing itself finishes its call, the rest of the batch for a
// context gone is dropped uncounted, and a new context on the same PID gets none of the old one's sections.
TEST(PidProcessor, FiltersRemovedByCallbacksInTheMiddleOfABatch) {
    auto input = TestInput::create();
    std::vector<uint32_t> calls;
    sectionFilter* a = nullptr;
    sectionFilter* b = nullptr;
    // Both filters are added on the table thread through addFilter so that their callbacks can
    // record calls. Insertion order puts a before b.
    input->onTable([&] {
        a = input->addFilter(
            1, P, bytes({0x42}), bytes({0xFF}), 0,
            [&](uint32_t id, const std::string& section) {
                // b goes first, so b is never called for the first section although it matched.
                // Removing a as well leaves P unfiltered, and the other two sections of the batch
                // are lost.
                input->removeFilter(b, 2);
                input->removeFilter(a, 1);  // its own filter, and the PID's last
                calls.push_back(id);        // still inside the call
                EXPECT_EQ(S1, section);
            },
            4098, 8);
        b = input->addFilter(
            2, P, bytes({0x42}), bytes({0xFF}), 0, [&](uint32_t id, const std::string&) { calls.push_back(id); },
            4098, 8);
    });
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    // Three sections in one delivery.
    input->feed(pk(0, true, pointer0(S1)));
    input->feed(pk(1, true, pointer0(S1)));
    input->feed(pk(2, true, pointer0(S1)));
    input->settle();
    input->onTable([&] { EXPECT_EQ((std::vector<uint32_t>{1}), calls); });
    // Three packets give one passed section: the two sections after the first are neither passed
    // nor dropped.
    EXPECT_EQ("packets=3 passed=1", counterText(counterValues(*input)));

    // The PID filtered anew while a section of the old context waits: only the new context's sections reach it.
    ASSERT_NE(nullptr, input->record(3, P, bytes({0x42}), bytes({0xFF})));
    std::promise<void> fed;
    std::shared_future<void> gate = fed.get_future().share();
    // old is the only filter on P + 1, so removing it ends that PID's context.
    sectionFilter* old = input->record(4, P + 1, bytes({0x42}), bytes({0xFF}));
    boost::asio::post(input->sectionEventLoop(), [&, gate] {
        gate.wait();
        input->removeFilter(old, 4);
        // A new filter and context on the same PID, added on the section loop right after the
        // removal.
        EXPECT_NE(nullptr, input->addFilter(
                               5, P + 1, bytes({0x42}), bytes({0xFF}), 0,
                               [&](uint32_t id, const std::string&) { calls.push_back(id); }, 4098, 8));
    });
    input->feed(pk(0, true, pointer0(S1), P + 1));
    // P's last filter was removed, so filter 3 starts a fresh context on P and CC 3 is accepted as
    // its first packet.
    input->feed(pk(3, true, pointer0(S2)));
    input->handOverSections();  // the delivery waits behind the gate
    fed.set_value();
    input->settle();
    // Filter 5 is called once, for this section. The S1 of the old context, fed before the gate
    // opened, never reaches it.
    input->feed(pk(1, true, pointer0(S1), P + 1));  // the new context starts its own continuity
    input->settle();
    input->onTable([&] {
        EXPECT_EQ((std::vector<uint32_t>{1, 5}), calls);
        ASSERT_EQ(1U, input->delivered().size());
        EXPECT_EQ(3U, input->delivered()[0].id);
        EXPECT_EQ(S2, input->delivered()[0].section);
    });
    // Six packets. passed counts the first S1, S2 and the new context's S1, but not the section of
    // the removed context.
    EXPECT_EQ("packets=6 passed=3", counterText(counterValues(*input)));
}

// Sections reach the table thread without any end of turn once a batch is full, and otherwise shortly after the
// turn that completed them, from the reception loop.
TEST(PidProcessor, SectionsGoOverWhenABatchFillsOrShortlyAfterTheirTurn) {
    auto input = TestInput::create();
    input->record(1, P, bytes({0x42}), bytes({0xFF}));
    auto delivered = [&] {
        size_t n = 0;
        input->onTable([&] { n = input->delivered().size(); });
        return n;
    };
    const size_t batch = vornal::sitask::HANDOFF_BATCH;
    // processPacket is called directly, with no end of turn, so only a full batch can make these
    // sections go over.
    for (size_t i = 0; i < batch; ++i) {
        // The CC is taken modulo 16, which keeps every packet continuous with the one before it,
        // so none is lost to a continuity error.
        auto p = pk(static_cast<uint8_t>(i & 15), true, pointer0(S1));
        ASSERT_TRUE(input->processPacket(p.data()));
    }
    // The batch went over on its own: only waiting for the table thread.
    for (int i = 0; i < 5000 && delivered() < batch; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(batch, delivered());

    auto p = pk(static_cast<uint8_t>(batch & 15), true, pointer0(S1));
    ASSERT_TRUE(input->processPacket(p.data()));
    // The packets counter moves only through this call. The expected text counts batch + 1 packets
    // although processPacket alone fed them.
    input->countPackets(static_cast<uint32_t>(batch + 1));
    // The reception loop hands the last one over after its delay.
    input->eventLoop().restart();
    input->eventLoop().run_for(std::chrono::seconds(5));
    for (int i = 0; i < 5000 && delivered() < batch + 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(batch + 1, delivered());
    EXPECT_EQ("packets=" + std::to_string(batch + 1) + " passed=" + std::to_string(batch + 1),
              counterText(counterValues(*input)));
}

// Large sections go over on their own once their bytes fill a batch, long before its count does: a batch never
// holds much more than HANDOFF_BYTES.
TEST(PidProcessor, LargeSectionsGoOverWhenTheirBytesFillABatch) {
    auto input = TestInput::create();
    input->record(1, P, bytes({0x42}), bytes({0xFF}));
    // 4000 filler bytes plus 12 make a 4012-byte section.
    const std::string large = longSection(0x42, 0x0001, 5, 0, 0, filler(4000));
    // One section more than fits in HANDOFF_BYTES, so the bytes overflow a batch while the count
    // stays below HANDOFF_BATCH.
    const size_t sections = vornal::sitask::HANDOFF_BYTES / large.size() + 1;
    ASSERT_LT(sections, vornal::sitask::HANDOFF_BATCH);
    // TsWriter packs the sections on P into 188-byte packets, which are then fed one at a time.
    vornal::test::TsWriter writer;
    for (size_t i = 0; i < sections; ++i) writer.section(P, large);
    const std::vector<uint8_t> ts = writer.take();
    std::vector<uint8_t> packet(188);
    for (size_t at = 0; at < ts.size(); at += 188) {
        // The offsets are cast to long for the iterator arithmetic.
        std::copy(ts.begin() + static_cast<long>(at), ts.begin() + static_cast<long>(at + 188), packet.begin());
        ASSERT_TRUE(input->processPacket(packet.data()));
    }
    size_t delivered = 0;
    for (int i = 0; i < 5000 && delivered < sections; ++i) {
        input->onTable([&] { delivered = input->delivered().size(); });
        if (delivered < sections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(sections, delivered);
    input->onTable([&] {
        for (const auto& d : input->delivered()) EXPECT_EQ(large, d.section);
    });
}

// ---- keys ----

std::vector<uint8_t> scrambledS1(uint8_t cc, uint8_t control, const std::string& word) {
    // Scrambles the packet carrying S1 on P with the given control word and scrambling control
    // value.
    return scramble(pk(cc, true, pointer0(S1)), {P}, word, control);
}

// These are the same eight bytes as the key text 112233aabbcc0de0 used below, so that text
// descrambles these packets.
const std::string WORD = bytes({0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC, 0x0D, 0xE0});

TEST(PidProcessorKey, KeyTextsInstallReplaceAndRemove) {
    auto input = TestInput::create();
    input->record(1, P, bytes({0x42}), bytes({0xFF}));
    uint8_t cc = 0;
    // Settles before reading, so the count includes every packet fed so far.
    auto deliveredCount = [&] {
        input->settle();
        size_t n = 0;
        input->onTable([&] { n = input->delivered().size(); });
        return n;
    };
    // No key: counted, nothing delivered.
    input->feed(scrambledS1(cc++, 2, WORD));
    EXPECT_EQ(0U, deliveredCount());
    EXPECT_EQ(1U, input->counters().scrambledNoKey.load());

    struct Step {
        const char* text;
        bool throws;
        size_t deliveredAfter;  // after one packet of each scrambling control value
        uint32_t scrambledNoKeyAfter;
    };
    // Each step feeds three packets, with scrambling control 1, 2 and 3. A working key adds 3
    // deliveries, and a removed key adds 3 to scrambledNoKey. An unreadable text throws and leaves
    // the key in place. The last key descrambles to bytes that fail the CRC, so neither count
    // moves.
    const std::vector<Step> steps = {
        {"112233aabbcc0de0", false, 3, 1},
        {"112233AABBCC0DE0", false, 6, 1},     // upper case: the same key
        {"1122zzaabbcc0de0", true, 9, 1},      // unreadable third pair: the key stays
        {"112233aabbcc0de", false, 9, 4},      // 15 characters: removed
        {"112233AABBCC0DE0", false, 12, 4},
        {"112233aabbcc0de00", false, 12, 7},   // 17 characters: removed
        {"112233AABBCC0DE0", false, 15, 7},
        {"", false, 15, 10},                   // empty: removed
        {"0102030405060708", false, 15, 10},   // another key: garbage, caught by the CRC
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.text);
        if (s.throws) {
            try {
                input->setDecryptionKey(s.text);
                ADD_FAILURE() << "no error";
            } catch (const std::invalid_argument& e) {
                // The expected message is the function name stoul, which std::stoul's failure
                // carries.
                EXPECT_STREQ("stoul", e.what());
            }
        } else {
            input->setDecryptionKey(s.text);
        }
        // cc runs on across steps, so no packet breaks continuity.
        for (uint8_t control = 1; control <= 3; ++control) input->feed(scrambledS1(cc++, control, WORD));
        EXPECT_EQ(s.deliveredAfter, deliveredCount());
        EXPECT_EQ(s.scrambledNoKeyAfter, input->counters().scrambledNoKey.load());
    }
}

TEST(PidProcessorKey, DescramblesInPlaceOnlyFilteredPids) {
    auto input = TestInput::create();
    input->record(1, P, bytes({0x42}), bytes({0xFF}));
    input->setDecryptionKey("112233aabbcc0de0");
    input->feed({});  // installs the key
    auto filtered = scrambledS1(0, 3, WORD);
    ASSERT_TRUE(input->processPacket(filtered.data()));
    // Byte 10 lies inside S1, which was clear before scrambling. processPacket has put the clear
    // byte back into the caller's own buffer.
    EXPECT_EQ(pk(0, true, pointer0(S1))[10], filtered[10]);  // the payload is clear now
    EXPECT_EQ(0xC0, filtered[3] & 0xC0);                        // the scrambling bits are left as they were
    // A packet on a PID without a filter is expected to come back unchanged, still scrambled.
    auto other = scramble(pk(0, true, pointer0(S1), UNFILTERED), {UNFILTERED}, WORD, 3);
    const auto before = other;
    ASSERT_TRUE(input->processPacket(other.data()));
    EXPECT_EQ(before, other);
    input->settle();
    // No packets count appears, because only processPacket was used here.
    EXPECT_EQ("passed=1", counterText(counterValues(*input)));
}

TEST(PidProcessorKey, InstallationThatNeverRunsFreesItsKey) {
    // Leak-checked by the sanitizer: the posted key goes with the event loop.
    auto input = TestInput::create();
    // Nothing runs the event loop, so neither key is installed, and both posted keys are freed
    // with the loop.
    input->setDecryptionKey("112233aabbcc0de0");
    input->setDecryptionKey("0102030405060708");
}

}  // namespace
