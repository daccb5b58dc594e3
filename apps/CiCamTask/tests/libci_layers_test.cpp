// The physical, link and transport layers, each driven through its queue by
// a test that plays its neighbours; the transport's timers run on the
// task's tick clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <platform/log.h>
#include <platform/ticks.h>

#include "libci/libci_internal.h"
#include "task/libci_config.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Tick counter for the transport's timers; set_tick_source points at it, so time moves only in
// ticks() below. Atomic because it is read through fakeTicks while the test changes it.
std::atomic<uint32_t> g_ticks{100000};
uint32_t fakeTicks() { return g_ticks.load(); }

// Guards the captured log lines and the fake driver's records, which the capture callback, logged
// and clearLog reach.
std::mutex g_mutex;
std::vector<std::string> g_lines;
std::vector<Bytes> g_written;          // LPDUs the driver took
// Slot and hard flag of each drv_reset call.
std::vector<std::pair<int, bool>> g_resets;
// Nonzero makes fakeWrite refuse with that value.
int g_writeResult = 0;

// On success the fake takes the LPDU: it keeps a copy and frees the block with os_free. On refusal
// it returns at once and keeps nothing.
int fakeWrite(uint8_t, uint8_t* lpdu, uint32_t length) {
    if (g_writeResult != 0) return g_writeResult;
    g_written.emplace_back(lpdu, lpdu + length);
    os_free(lpdu);
    return 0;
}

void fakeReset(uint8_t slot, bool hard) { g_resets.emplace_back(slot, hard); }

// One message taken from a queue: its type, body bytes and the PDU it carried.
struct Out {
    uint8_t addr = 0;
    uint8_t type = 0;
    Bytes body;
    Bytes pdu;
    // Only the address is kept; drain frees the block before returning, so it must not be read.
    const uint8_t* block = nullptr;
};

// Copies the PDU out of the message's block, choosing the body layout by message type. Types that
// carry no block give an empty result and leave *block untouched.
Bytes pduOf(const ci_msg& m, const uint8_t** block) {
    switch (m.type) {
    case DRV_DATA:
    case PH_DATA: {
        const auto b = ci_body<ci_lpdu_body>(m);
        *block = b.plpdu;
        return Bytes(b.plpdu, b.plpdu + b.len);
    }
    case LN_TPDU: {
        const auto b = ci_body<ci_tpdu_body>(m);
        *block = b.ptpdu;
        return Bytes(b.ptpdu, b.ptpdu + b.len);
    }
    case TR_SPDU: {
        const auto b = ci_body<ci_spdu_body>(m);
        *block = b.pspdu;
        return b.pspdu ? Bytes(b.pspdu, b.pspdu + b.len) : Bytes();
    }
    default:
        return {};
    }
}

// Checking queue_depth first means get_message, whose wait of 0 has no end, is never called on an
// empty queue.
std::vector<Out> drain(int queue) {
    std::vector<Out> out;
    ci_msg m{};
    // what a layer sends is queued before its call returns
    while (queue_depth(queue) > 0 && get_message(queue, &m, 0) == 1) {
        Out o;
        o.addr = m.addr;
        o.type = m.type;
        o.body.assign(m.body, m.body + m.len);
        o.pdu = pduOf(m, &o.block);
        // The bytes are copied before the block is freed, so Out never needs the block again.
        ci_msg_free_block(m);
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<uint8_t> typesOf(const std::vector<Out>& out) {
    std::vector<uint8_t> t;
    for (const auto& o : out) t.push_back(o.type);
    return t;
}

// Returns an os_malloc copy that the receiving layer owns. An empty input still gets a 1-byte
// block, so a real block is always passed.
uint8_t* heap(const Bytes& b) {
    uint8_t* p = static_cast<uint8_t*>(os_malloc(b.empty() ? 1 : b.size()));
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    return p;
}

// Consecutive values from first, which wrap past 0xFF, so fragments put back together in the wrong
// order do not compare equal.
Bytes filled(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

class Layers : public ::testing::Test {
protected:
    // Queues 1 to 5 are the layers' queues. The driver hooks in libci_config are swapped for the
    // fakes and the old config is saved so TearDown can restore it.
    void SetUp() override {
        init_queues();
        for (int q = 1; q <= 5; ++q) ASSERT_EQ(create_queue(q), 0);
        savedConfig_ = libci_config;
        libci_config.debug_mask = 0xFFFF;
        libci_config.drv_write = &fakeWrite;
        libci_config.drv_reset = &fakeReset;
        vornal::set_tick_source(&fakeTicks);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_lines.clear();
            g_written.clear();
            g_resets.clear();
            g_writeResult = 0;
        }
        vornal::setLogCapture([](int, const std::string& line) {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_lines.push_back(line);
        });
    }
    // The layers are ended before destroy_queues, which then releases whatever messages and blocks
    // are still queued.
    void TearDown() override {
        vornal::setLogCapture({});
        TRPT_End();
        LINK_End();
        PHYSICAL_End();
        destroy_queues();
        vornal::set_tick_source(nullptr);
        libci_config = savedConfig_;
    }
    // Matches a substring of any captured line, so tests give only the part of a message they care
    // about.
    static bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const auto& l : g_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    static void clearLog() {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.clear();
    }
    // Takes what waits in a layer's queue and runs the layer on it.
    static void pump(int layer, void (*state)(ci_msg&)) {
        ci_msg m{};
        while (queue_depth(layer) > 0 && get_message(layer, &m, 0) == 1) state(m);
    }
    // A failing ASSERT returns only from this helper, not from the test that called it.
    static void send(const ci_msg& m) { ASSERT_EQ(send_message(&m), 0); }

private:
    libci_config_t savedConfig_;
};

// ---- physical layer ----

struct PhysStep {
    enum Kind { CONNECT, NO_STACK, DATA, ERROR, REMOVED, STOPPED, WRITE, WRITE_REFUSED } kind;
    std::vector<uint8_t> toLink;  // message types the link layer gets
};

// Puts one driver event or one link-layer write into the physical layer's queue. CONNECT reports a
// 1024-byte buffer and NO_STACK reports -1.
void physicalStep(const PhysStep& s) {
    switch (s.kind) {
    case PhysStep::CONNECT: ASSERT_EQ(post_drv_connect(0, 1024), 0); break;
    case PhysStep::NO_STACK: ASSERT_EQ(post_drv_connect(0, -1), 0); break;
    case PhysStep::DATA: ASSERT_EQ(post_drv_data(0, heap({1, 0, 0x80, 2, 1, 0}), 6), 0); break;
    case PhysStep::ERROR: ASSERT_EQ(post_drv_error(0), 0); break;
    case PhysStep::REMOVED: ASSERT_EQ(post_drv_removed(0), 0); break;
    case PhysStep::STOPPED: ASSERT_EQ(post_drv_stopped(0), 0); break;
    case PhysStep::WRITE:
    case PhysStep::WRITE_REFUSED: {
        // A refused write leaves the LPDU with the physical layer, which frees it without PH_SENT.
        g_writeResult = s.kind == PhysStep::WRITE ? 0 : -1;
        ci_msg m = ci_make(ci_addr(LAYER_LINK, LAYER_PHYSICAL), PH_DATA, ci_lpdu_body{0, 5, heap({1, 0, 0xA0, 1, 1})});
        ASSERT_EQ(send_message(&m), 0);
        break;
    }
    }
}

TEST_F(Layers, PhysicalStatesFollowTheDriversEvents) {
    using S = PhysStep;
    struct Case {
        const char* name;
        std::vector<PhysStep> steps;
        const char* line;  // a line the case must log, or null
    };
    const Case cases[] = {
        {"connect, data both ways, error, removal",
         {{S::CONNECT, {PH_CONNECT}}, {S::DATA, {PH_DATA}}, {S::WRITE, {PH_SENT}}, {S::ERROR, {PH_ERROR}},
          {S::REMOVED, {PH_DISCONNECT}}, {S::DATA, {}}, {S::CONNECT, {PH_CONNECT}}},
         nullptr},
        {"a card without the stack still connects", {{S::NO_STACK, {PH_CONNECT}}, {S::STOPPED, {PH_DISCONNECT}}}, nullptr},
        {"idle: data, writes and errors are invalid",
         {{S::DATA, {}}, {S::WRITE, {}}, {S::ERROR, {}}, {S::REMOVED, {}}}, "PHYSICAL_Idle - invalid event 19"},
        {"idle: a stop is ignored quietly", {{S::STOPPED, {}}, {S::CONNECT, {PH_CONNECT}}}, nullptr},
        {"a second connect drops the slot to idle", {{S::CONNECT, {PH_CONNECT}}, {S::CONNECT, {}}, {S::CONNECT, {PH_CONNECT}}},
         "PHYSICAL_Connected - invalid event 1"},
        {"a refused write is freed without PH_SENT", {{S::CONNECT, {PH_CONNECT}}, {S::WRITE_REFUSED, {}}, {S::DATA, {PH_DATA}}},
         "PHYSICAL_Connected - Driver write() failed -1"},
        {"a stop disconnects", {{S::CONNECT, {PH_CONNECT}}, {S::STOPPED, {PH_DISCONNECT}}, {S::STOPPED, {}}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets fresh two-slot state and PHYSICAL_End after it, so every case starts
        // idle.
        PHYSICAL_Setup(2);
        clearLog();
        g_written.clear();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            physicalStep(c.steps[i]);
            pump(LAYER_PHYSICAL, &PHYSICAL_State);
            const auto out = drain(LAYER_LINK);
            EXPECT_EQ(typesOf(out), c.steps[i].toLink) << "step " << i;
            for (const auto& o : out) {
                // 0x12 is physical to link.
                EXPECT_EQ(o.addr, 0x12);
                if (o.type == PH_CONNECT) {
                    const bool full = c.steps[i].kind == PhysStep::CONNECT;
                    // A full connect gives slot 0, status 1 and size 1024 high byte first (0x04
                    // 0x00). The stackless card gives status 2 and 0xFFFF.
                    EXPECT_EQ(o.body, full ? Bytes({0, 1, 0x00, 0x04}) : Bytes({0, 2, 0xFF, 0xFF}));
                }
                if (o.type == PH_DATA) {
                    EXPECT_EQ(o.pdu, Bytes({1, 0, 0x80, 2, 1, 0}));
                }
                if (o.type == PH_ERROR) {
                    EXPECT_EQ(o.body, Bytes({0, 2}));
                }
            }
            // Only an accepted write in a connected state reaches the driver, and then exactly
            // once.
            if (c.steps[i].kind == PhysStep::WRITE && !c.steps[i].toLink.empty()) {
                ASSERT_EQ(g_written.size(), 1u);
                EXPECT_EQ(g_written[0], Bytes({1, 0, 0xA0, 1, 1}));
            }
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
        PHYSICAL_End();
    }
    // a slot outside the table: the LPDU is freed, nothing moves
    PHYSICAL_Setup(1);
    ASSERT_EQ(post_drv_data(3, heap({1, 0}), 2), 0);
    pump(LAYER_PHYSICAL, &PHYSICAL_State);
    EXPECT_TRUE(drain(LAYER_LINK).empty());
}

// ---- link layer ----

class Link : public Layers {
protected:
    // The link layer is set up for two slots on top of the shared fixture.
    void SetUp() override {
        Layers::SetUp();
        LINK_Setup(2);
    }
    // Status 1 with the given buffer size, which the link layer checks before it connects the
    // slot.
    void connect(uint8_t slot, uint16_t size) {
        send(ci_make(ci_addr(LAYER_PHYSICAL, LAYER_LINK), PH_CONNECT, ci_connect_body{slot, 1, size}));
        pump(LAYER_LINK, &LINK_State);
    }
    void tpdu(uint8_t slot, uint8_t tcid, const Bytes& b) {
        send(ci_make(ci_addr(LAYER_TRANSPORT, LAYER_LINK), LN_TPDU,
                     ci_tpdu_body{slot, tcid, static_cast<uint16_t>(b.size()), heap(b)}));
        pump(LAYER_LINK, &LINK_State);
    }
    // PH_SENT tells the link layer the slot's last LPDU is gone, which frees it to send the next.
    void sent(uint8_t slot) {
        send(ci_make_bytes(ci_addr(LAYER_PHYSICAL, LAYER_LINK), PH_SENT, &slot, 1));
        pump(LAYER_LINK, &LINK_State);
    }
    void lpdu(uint8_t slot, const Bytes& b) {
        send(ci_make(ci_addr(LAYER_PHYSICAL, LAYER_LINK), PH_DATA,
                     ci_lpdu_body{slot, static_cast<uint16_t>(b.size()), heap(b)}));
        pump(LAYER_LINK, &LINK_State);
    }
    void error(uint8_t slot, uint8_t code) {
        const uint8_t body[2] = {slot, code};
        send(ci_make_bytes(ci_addr(LAYER_PHYSICAL, LAYER_LINK), PH_ERROR, body, 2));
        pump(LAYER_LINK, &LINK_State);
    }
};

TEST_F(Link, ConnectAcceptsOnlyAValidBufferOnAnIdleSlot) {
    struct Case {
        uint8_t slot, status;
        uint16_t size;
        bool connected;
        const char* line;
    };
    // Buffer sizes from 16 to 65533 are accepted and 15 and 65534 are refused. Status 2 means no
    // module, slot 5 is past the two set up, and a second connect of slot 0 is refused.
    const Case cases[] = {
        {0, 1, 15, false, "LINK_InitSlot - wrong physical buffer size 15"},
        {0, 1, 65534, false, "LINK_InitSlot - wrong physical buffer size 65534"},
        {0, 2, 0xFFFF, false, "LINK_Connect - no DVB module"},
        {5, 1, 1024, false, "LINK_InitSlot - bad slot id"},
        {0, 1, 16, true, "LINK_InitSlot - new entry with slot_id 0"},
        {0, 1, 1024, false, "LINK_InitSlot - slot already connected"},
        {1, 1, 65533, true, "LINK_InitSlot - new entry with slot_id 1"},
    };
    for (const Case& c : cases) {
        clearLog();
        send(ci_make(ci_addr(LAYER_PHYSICAL, LAYER_LINK), PH_CONNECT, ci_connect_body{c.slot, c.status, c.size}));
        pump(LAYER_LINK, &LINK_State);
        const auto out = drain(LAYER_TRANSPORT);
        EXPECT_EQ(typesOf(out), c.connected ? std::vector<uint8_t>{LN_CONNECTED} : std::vector<uint8_t>{}) << c.line;
        EXPECT_TRUE(logged(c.line)) << c.line;
    }
}

// With a 16-byte buffer each LPDU is tcid, indicator and at most 14 data bytes. 0x80 marks every
// fragment but the last, so 29 bytes leave as 14, 14 and 1.
TEST_F(Link, TpdusLeaveInFragmentsOfTheBufferSizeOneAtATime) {
    connect(0, 16);
    drain(LAYER_TRANSPORT);
    struct Case {
        size_t length;
        std::vector<Bytes> heads;  // tcid, indicator and data size of each LPDU
    };
    const Case cases[] = {
        {14, {{1, 0x00, 14}}},
        {15, {{1, 0x80, 14}, {1, 0x00, 1}}},
        {28, {{1, 0x80, 14}, {1, 0x00, 14}}},
        {29, {{1, 0x80, 14}, {1, 0x80, 14}, {1, 0x00, 1}}},
        {1, {{1, 0x00, 1}}},
    };
    for (const Case& c : cases) {
        const Bytes t = filled(c.length, 0x40);
        tpdu(0, 1, t);
        Bytes rebuilt;
        for (size_t i = 0; i < c.heads.size(); ++i) {
            const auto out = drain(LAYER_PHYSICAL);
            ASSERT_EQ(out.size(), 1u) << c.length << " fragment " << i;
            // 0x21 is link to physical.
            EXPECT_EQ(out[0].addr, 0x21);
            const Bytes& l = out[0].pdu;
            ASSERT_EQ(l.size(), c.heads[i][2] + 2u);
            EXPECT_EQ(l[0], c.heads[i][0]);
            EXPECT_EQ(l[1], c.heads[i][1]);
            rebuilt.insert(rebuilt.end(), l.begin() + 2, l.end());
            // The next fragment only leaves after this PH_SENT.
            sent(0);
        }
        EXPECT_EQ(rebuilt, t);
        EXPECT_TRUE(drain(LAYER_PHYSICAL).empty());
    }
    // PH_SENT with nothing in flight is a protocol error and changes nothing
    clearLog();
    sent(0);
    EXPECT_TRUE(logged("LINK_Connected - protocol error . event 21 received in 1 state"));
    EXPECT_TRUE(drain(LAYER_PHYSICAL).empty());
}

TEST_F(Link, TheSlotsConnectionsTakeTurnsOneLpduAtATime) {
    connect(0, 16);
    tpdu(0, 1, filled(30, 0x10));  // three LPDUs
    tpdu(0, 2, filled(30, 0x60));  // waits: one LPDU in flight
    tpdu(0, 1, filled(3, 0xA0));   // waits behind the first TPDU of tcid 1
    std::vector<int> order;
    // Each PH_SENT lets exactly one LPDU out; the loop ends early once nothing more waits.
    for (int i = 0; i < 10; ++i) {
        const auto out = drain(LAYER_PHYSICAL);
        if (out.empty()) break;
        ASSERT_EQ(out.size(), 1u);
        // The first LPDU byte is the tcid. With 30 bytes leaving as 14, 14 and 2, tcids 1 and 2
        // alternate, and tcid 1's 3-byte TPDU comes seventh.
        order.push_back(out[0].pdu[0]);
        sent(0);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2, 1, 2, 1}));
}

TEST_F(Link, IncomingFragmentsAreGluedBackIntoTpdus) {
    connect(0, 16);
    tpdu(0, 1, {0x82, 0x01, 0x01});  // the transport's first TPDU makes the link record of tcid 1
    sent(0);
    drain(LAYER_PHYSICAL);
    drain(LAYER_TRANSPORT);
    // A full 16-byte fragment with the more flag and 14 data bytes, then a final one with 5, which
    // glue into one 19-byte TPDU handed up only after the last arrives.
    Bytes first = {0x01, 0x80};
    const Bytes a = filled(14, 0x30), b = filled(5, 0x50);
    first.insert(first.end(), a.begin(), a.end());
    Bytes last = {0x01, 0x00};
    last.insert(last.end(), b.begin(), b.end());
    lpdu(0, first);
    EXPECT_TRUE(drain(LAYER_TRANSPORT).empty());
    lpdu(0, last);
    auto out = drain(LAYER_TRANSPORT);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, LN_TPDU);
    EXPECT_EQ(out[0].body[1], 1);  // tcid
    Bytes whole = a;
    whole.insert(whole.end(), b.begin(), b.end());
    EXPECT_EQ(out[0].pdu, whole);

    // a more-fragment of the wrong size drops the partial TPDU; the next starts afresh
    lpdu(0, first);
    clearLog();
    // This more-fragment has 5 bytes where 16 were agreed, so the partial TPDU built from first is
    // dropped and the following last fragment makes a TPDU on its own.
    lpdu(0, {0x01, 0x80, 1, 2, 3});
    EXPECT_TRUE(logged("LINK_Connected - bad size (5) for LPDU on slot_id 0. The negociated size is 16"));
    lpdu(0, last);
    out = drain(LAYER_TRANSPORT);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].pdu, b);

    // an LPDU for a tcid without a link record is dropped
    lpdu(0, {0x07, 0x00, 1, 2});
    EXPECT_TRUE(drain(LAYER_TRANSPORT).empty());
}

TEST_F(Link, AReassembledTpduPast65535BytesIsDropped) {
    connect(0, 65533);
    tpdu(0, 1, {0x82, 0x01, 0x01});
    sent(0);
    drain(LAYER_PHYSICAL);
    drain(LAYER_TRANSPORT);
    // A full-size fragment: its first two bytes are replaced by tcid 1 and the more flag, which
    // leaves 65531 data bytes.
    Bytes more(65533, 0x11);
    more[0] = 0x01;
    more[1] = 0x80;
    lpdu(0, more);           // 65531 bytes kept
    lpdu(0, {0x01, 0x00, 1, 2, 3, 4, 5});  // 65536 in all
    EXPECT_TRUE(drain(LAYER_TRANSPORT).empty());
    EXPECT_TRUE(logged("TPDU over 65535 bytes on slot_id 0 dropped"));
    lpdu(0, {0x01, 0x00, 9});  // the next TPDU starts afresh
    const auto out = drain(LAYER_TRANSPORT);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].pdu, Bytes{9});
}

TEST_F(Link, AnErrorOfCode2DisconnectsAndEmptiesTheSlot) {
    connect(0, 16);
    tpdu(0, 1, filled(30, 0));
    tpdu(0, 2, filled(3, 0));  // pending
    drain(LAYER_PHYSICAL);
    drain(LAYER_TRANSPORT);
    // Code 1 sends nothing to the transport; only code 2 disconnects.
    error(0, 1);
    EXPECT_TRUE(drain(LAYER_TRANSPORT).empty());
    error(0, 2);
    EXPECT_EQ(typesOf(drain(LAYER_TRANSPORT)), std::vector<uint8_t>{LN_DISCONNECTED});
    // the records went with it: nothing more is sent, and the slot connects again
    sent(0);
    EXPECT_TRUE(drain(LAYER_PHYSICAL).empty());
    connect(0, 16);
    EXPECT_EQ(typesOf(drain(LAYER_TRANSPORT)), std::vector<uint8_t>{LN_CONNECTED});
    // A PH_DISCONNECT from the physical layer also gives LN_DISCONNECTED.
    send(ci_make_bytes(ci_addr(LAYER_PHYSICAL, LAYER_LINK), PH_DISCONNECT, Bytes{0}.data(), 1));
    pump(LAYER_LINK, &LINK_State);
    EXPECT_EQ(typesOf(drain(LAYER_TRANSPORT)), std::vector<uint8_t>{LN_DISCONNECTED});
}

TEST_F(Link, RandomLpdusNeverLeaveTheirBlocks) {
    std::mt19937 rng(58);
    connect(0, 16);
    tpdu(0, 1, {0x82, 0x01, 0x01});
    tpdu(0, 2, {0x82, 0x01, 0x02});
    for (int i = 0; i < 4000; ++i) {
        if (i % 50 == 0) sent(0);
        // Half of the fragments have the agreed 16 bytes and the rest 0 to 19. tcid 1 to 3
        // includes 3, which has no link record, and the more flag is random.
        Bytes l(rng() % 2 == 0 ? 16 : rng() % 20);
        for (auto& x : l) x = static_cast<uint8_t>(rng());
        if (!l.empty()) l[0] = static_cast<uint8_t>(1 + rng() % 3);
        if (l.size() > 1) l[1] = rng() % 2 ? 0x80 : 0x00;
        if (l.empty()) continue;
        lpdu(0, l);
        // Whatever is put back together never passes 65535 bytes, and AddressSanitizer watches
        // every read of the blocks.
        for (const auto& o : drain(LAYER_TRANSPORT)) EXPECT_LE(o.pdu.size(), 65535u);
        drain(LAYER_PHYSICAL);
    }
}

// ---- transport layer ----

struct Tpdu {
    uint8_t tag;
    uint8_t tcid;
    Bytes data;
    // Equality and the printer below let EXPECT_EQ compare decoded TPDUs and show them on failure.
    bool operator==(const Tpdu& o) const { return tag == o.tag && tcid == o.tcid && data == o.data; }
};

std::ostream& operator<<(std::ostream& os, const Tpdu& t) {
    return os << "{" << std::hex << int(t.tag) << " tcid " << std::dec << int(t.tcid) << " len " << t.data.size()
              << "}";
}

class Transport : public Layers {
protected:
    void SetUp() override {
        Layers::SetUp();
        TRPT_Setup();
    }
    void linkConnected(uint8_t slot) {
        send(ci_make_bytes(ci_addr(LAYER_LINK, LAYER_TRANSPORT), LN_CONNECTED, &slot, 1));
        pump(LAYER_TRANSPORT, &TRPT_State);
    }
    void linkDisconnected(uint8_t slot) {
        send(ci_make_bytes(ci_addr(LAYER_LINK, LAYER_TRANSPORT), LN_DISCONNECTED, &slot, 1));
        pump(LAYER_TRANSPORT, &TRPT_State);
    }
    // The module's answer: TPDU bytes as one block.
    void module(uint8_t slot, uint8_t tcid, const Bytes& block) {
        send(ci_make(ci_addr(LAYER_LINK, LAYER_TRANSPORT), LN_TPDU,
                     ci_tpdu_body{slot, tcid, static_cast<uint16_t>(block.size()), heap(block)}));
        pump(LAYER_TRANSPORT, &TRPT_State);
    }
    // A TR_SPDU carries a heap block; the other types carry just the tcid byte.
    void session(uint8_t type, uint8_t tcid, const Bytes& spdu = {}) {
        if (type == TR_SPDU) {
            send(ci_make(ci_addr(LAYER_SESSION, LAYER_TRANSPORT), TR_SPDU,
                         ci_spdu_body{tcid, heap(spdu), static_cast<uint16_t>(spdu.size())}));
        } else {
            send(ci_make_bytes(ci_addr(LAYER_SESSION, LAYER_TRANSPORT), type, &tcid, 1));
        }
        pump(LAYER_TRANSPORT, &TRPT_State);
    }
    // Timers fire only inside TRPT_Timeouts, so time passes only when the test calls this.
    void ticks(uint32_t n) {
        g_ticks += n;
        TRPT_Timeouts();
    }
    // What the host sent to the link layer, decoded.
    std::vector<Tpdu> host() {
        std::vector<Tpdu> out;
        for (const auto& o : drain(LAYER_LINK)) {
            // 0x32 is transport to link.
            EXPECT_EQ(o.addr, 0x32);
            const uint8_t tcid = o.body[1];
            const Bytes& b = o.pdu;
            uint32_t length = 0, field = 0;
            // The length field after the tag is decoded. For 0x82 0x01 0x01 the field is 1 byte
            // and the length 1, which gives 3 bytes in all and empty data, since the length counts
            // the tcid.
            EXPECT_EQ(tpdu_length_decode(b.data() + 1, b.size() - 1, &length, &field), 1);
            EXPECT_EQ(b.size(), 1 + field + length);
            EXPECT_EQ(b[1 + field], tcid);
            out.push_back({b[0], tcid, Bytes(b.begin() + 1 + field + 1, b.end())});
        }
        return out;
    }
    std::vector<Out> toSession() { return drain(LAYER_SESSION); }
    // Brings a connection on the slot to Active after its creation.
    void activate(uint8_t slot, uint8_t tcid) {
        // The creation reply and a status with no data come in one block. The host answers with a
        // poll at once, and a second status makes the connection Active; toSession throws away
        // TR_TC_CREATED.
        module(slot, tcid, {0x83, 0x01, tcid, 0x80, 0x02, tcid, 0x00});
        EXPECT_EQ(host(), (std::vector<Tpdu>{{0xA0, tcid, {}}}));  // polled at once
        module(slot, tcid, {0x80, 0x02, tcid, 0x00});
        toSession();
    }
};

// Status TPDU with the data-available bit 0x80 set or clear.
Bytes sb(uint8_t tcid, bool data) { return {0x80, 0x02, tcid, static_cast<uint8_t>(data ? 0x80 : 0x00)}; }

TEST_F(Transport, ConnectionsAreCreatedPolledAndNumberedFromTheLowestFreeTcid) {
    linkConnected(0);
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0x82, 1, {}}}));
    module(0, 1, {0x83, 0x01, 0x01, 0x80, 0x02, 0x01, 0x00});
    const auto s = toSession();
    ASSERT_EQ(typesOf(s), std::vector<uint8_t>{TR_TC_CREATED});
    // The body is slot then tcid.
    EXPECT_EQ(s[0].body, Bytes({0, 1}));
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0xA0, 1, {}}}));
    module(0, 1, sb(1, false));
    // The poll comes after 8 ticks: nothing at 7, one at 8.
    ticks(7);
    EXPECT_TRUE(host().empty()) << "polled before the 7 ticks passed";
    ticks(1);
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0xA0, 1, {}}}));

    linkConnected(1);  // the other slot: tcid 2
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0x82, 2, {}}}));
    // the module asks for another connection in answer to a poll
    module(0, 1, {0x86, 0x01, 0x01, 0x80, 0x02, 0x01, 0x00});
    // The host gives the new connection tcid 3, the lowest free, in 0x87 and then creates it with
    // 0x82.
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0x87, 1, {3}}, {0x82, 3, {}}}));
    // the module deletes tcid 1 in answer to the next poll; the next connection gets 1 again
    ticks(8);
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0xA0, 1, {}}}));
    module(0, 1, {0x84, 0x01, 0x01});
    // The host confirms the deletion with 0x85 and tells the session; tcid 1 is then the lowest
    // free one again.
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0x85, 1, {}}}));
    const auto d = toSession();
    ASSERT_EQ(typesOf(d), std::vector<uint8_t>{TR_TC_DELETED});
    EXPECT_EQ(d[0].body, Bytes({0, 1}));
    linkConnected(0);
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0x82, 1, {}}}));
}

TEST_F(Transport, ALongSpduLeavesInFragmentsEachAfterTheModulesStatus) {
    linkConnected(0);
    host();
    activate(0, 1);
    // 2500 bytes leave as 1023 and 1023 in 0xA1 and the last 454 in 0xA0. Each fragment waits for
    // the module's status before it goes.
    const Bytes spdu = filled(2500, 0);
    session(TR_SPDU, 1, spdu);
    auto sent = host();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tag, 0xA1);
    EXPECT_EQ(sent[0].data, Bytes(spdu.begin(), spdu.begin() + 1023));
    module(0, 1, sb(1, true));  // data available does not interrupt the sequence
    sent = host();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tag, 0xA1);
    EXPECT_EQ(sent[0].data, Bytes(spdu.begin() + 1023, spdu.begin() + 2046));
    module(0, 1, sb(1, false));
    sent = host();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tag, 0xA0);
    EXPECT_EQ(sent[0].data, Bytes(spdu.begin() + 2046, spdu.end()));
    // an SPDU of exactly 1024 bytes leaves whole; one the session sends while
    // polling waits for the status, then leaves
    module(0, 1, sb(1, false));
    // Eight ticks send a poll. An SPDU the session sends while that poll waits for its status goes
    // only after the status arrives.
    ticks(8);
    host();
    session(TR_SPDU, 1, filled(1024, 3));
    EXPECT_TRUE(host().empty());
    module(0, 1, sb(1, false));
    sent = host();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tag, 0xA0);
    EXPECT_EQ(sent[0].data, filled(1024, 3));
}

TEST_F(Transport, TheModulesSpduIsCollectedAndHandedUp) {
    linkConnected(0);
    host();
    activate(0, 1);
    ticks(8);
    host();
    module(0, 1, sb(1, true));
    // The module has data, so the host sends 0x81 instead of polling.
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0x81, 1, {}}}));
    // The length 4 counts the tcid, so this fragment adds 3 bytes, and its status asks for more.
    module(0, 1, {0xA1, 0x04, 0x01, 1, 2, 3, 0x80, 0x02, 0x01, 0x80});
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0x81, 1, {}}}));
    EXPECT_TRUE(toSession().empty());
    module(0, 1, {0xA0, 0x06, 0x01, 4, 5, 6, 7, 8, 0x80, 0x02, 0x01, 0x80});
    auto s = toSession();
    ASSERT_EQ(typesOf(s), std::vector<uint8_t>{TR_SPDU});
    EXPECT_EQ(s[0].pdu, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0x81, 1, {}}}));
    // an SPDU past 65535 bytes is dropped
    Bytes big = {0xA1, 0x82, 0xFF, 0xF0, 0x01};
    big.resize(big.size() + 0xFFEF, 0x55);
    module(0, 1, big);
    Bytes tail = {0xA0, 0x82, 0x00, 0x20, 0x01};
    tail.resize(tail.size() + 31, 0x66);
    module(0, 1, tail);
    EXPECT_TRUE(toSession().empty());
}

TEST_F(Transport, SilencesBecomeRetriesDeletionsAndFailures) {
    // a module that never answers polls
    linkConnected(0);
    host();
    activate(0, 1);
    // The poll leaves at tick 8; the retry is logged 151 ticks after it, not 150.
    ticks(8);
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0xA0, 1, {}}}));
    ticks(150);
    EXPECT_FALSE(logged("Polling Retry. tcid 1 (slot 0)"));
    ticks(1);
    EXPECT_TRUE(logged("Polling Retry. tcid 1 (slot 0)"));
    ticks(8);
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0xA0, 1, {}}}));
    // A second silence of 151 ticks after the repeated poll ends the connection: the host sends
    // 0x84 but tells the session only once that deletion also goes unanswered for another 151
    // ticks.
    ticks(151);
    EXPECT_TRUE(logged("TRPT_Polling - TRANS Timeout. tcid 1 (slot 0)"));
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0x84, 1, {}}}));
    EXPECT_TRUE(toSession().empty());
    ticks(151);
    const auto s = toSession();
    ASSERT_EQ(typesOf(s), std::vector<uint8_t>{TR_TC_DELETED});
    EXPECT_EQ(s[0].body, Bytes({0, 1}));
    clearLog();
    // The connection is gone, so a late status finds no tcid.
    module(0, 1, sb(1, false));
    EXPECT_TRUE(logged("TRPT_Tpdu - tcid 1 not found"));

    // a module that never answers the creation: the CAM fails, the slot is reset
    EXPECT_TRUE(g_resets.empty());
    linkConnected(1);
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0x82, 1, {}}}));
    // 151 ticks without a reply to the creation log a timeout and reset slot 1 with hard false;
    // the session never hears of a connection it was never told about.
    ticks(151);
    EXPECT_TRUE(logged("TRPT_Creation - TRANS Timeout. tcid 1 (slot 1)"));
    EXPECT_EQ(g_resets, (std::vector<std::pair<int, bool>>{{1, false}}));
    EXPECT_TRUE(toSession().empty());
}

TEST_F(Transport, DisconnectsTellTheSessionOnlyAboutCreatedConnections) {
    linkConnected(0);
    linkConnected(1);
    host();
    activate(1, 2);
    // tcid 1 never left creation, so the session gets nothing; tcid 2 was active, so its deletion
    // carries slot 1 and tcid 2.
    linkDisconnected(0);  // tcid 1 in creation: the session never knew it
    EXPECT_TRUE(toSession().empty());
    linkDisconnected(1);
    const auto s = toSession();
    ASSERT_EQ(typesOf(s), std::vector<uint8_t>{TR_TC_DELETED});
    EXPECT_EQ(s[0].body, Bytes({1, 2}));
    linkConnected(0);
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0x82, 1, {}}}));
}

TEST_F(Transport, ReceivedBlocksAreCheckedBeforeTheyAct) {
    linkConnected(0);
    host();
    activate(0, 1);
    struct Case {
        Bytes block;
        const char* line;
    };
    // Three bytes past the status TPDU give a mismatch of 3. -2 and -3 are tpdu_decode's -ENOENT
    // for a block with a different tcid and -ESRCH for the refused tag 0x81, as in the codec
    // tests.
    const Case cases[] = {
        {{0x80, 0x02, 0x01, 0x00, 0xAA, 0xBB, 0xCC}, "TRPT_Tpdu - TPDU length mismatch 3. tcid 1"},
        {{0xA0, 0x09, 0x01, 0x00}, "TRPT_Tpdu - TPDU length mismatch 4. tcid 1"},
        {{0x80, 0x02, 0x02, 0x00}, "TRPT_Tpdu - TPDU decoding error -2. tcid 1"},
        {{0x81, 0x01, 0x01}, "TRPT_Tpdu - TPDU decoding error -3. tcid 1"},
    };
    for (const Case& c : cases) {
        clearLog();
        module(0, 1, c.block);
        EXPECT_TRUE(logged(c.line)) << c.line;
        EXPECT_TRUE(host().empty()) << c.line;
    }
    // random blocks: whatever they do, they stay within their bytes
    std::mt19937 rng(1214);
    for (int i = 0; i < 3000; ++i) {
        Bytes b(1 + rng() % 12);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        // Half of the blocks get a tag from 0x80 to 0x87 and half a length byte matching their
        // size. The tcid byte is always 1, so the blocks reach the connection instead of failing
        // the tcid check.
        if (rng() % 2) b[0] = static_cast<uint8_t>(0x80 + rng() % 8);
        if (b.size() > 2 && rng() % 2) b[1] = static_cast<uint8_t>(b.size() - 2);
        if (b.size() > 2) b[2] = 1;
        module(0, 1, b);
        host();
        toSession();
        // Every 100 rounds, 200 ticks let the timers end a stuck connection and slot 0 is
        // connected again, so later blocks still meet a live connection.
        if (i % 100 == 0) {
            ticks(200);
            host();
            toSession();
            linkConnected(0);
            host();
        }
    }
}

TEST_F(Transport, WhenAll255TcidsAreTakenRequestsAndConnectionsAreRefused) {
    linkConnected(0);
    host();
    activate(0, 1);
    std::vector<Tpdu> created;
    // tcid 1 is taken, so these 254 connects use 2 to 255, the last one 255.
    for (int i = 2; i <= 255; ++i) {
        linkConnected(0);
        for (const auto& t : host()) created.push_back(t);
    }
    ASSERT_EQ(created.size(), 254u);
    EXPECT_EQ(created.back(), (Tpdu{0x82, 255, {}}));
    ticks(8);
    host();
    module(0, 1, {0x86, 0x01, 0x01, 0x80, 0x02, 0x01, 0x00});
    // With no tcid free, the module's request is refused with 0x88 instead of 0x87.
    EXPECT_EQ(host(), (std::vector<Tpdu>{{0x88, 1, {1}}}));
    clearLog();
    linkConnected(1);
    EXPECT_TRUE(host().empty());
    EXPECT_TRUE(logged("TRPT_Connect: no free tcid, slot 1 left without a transport connection"));
}

}  // namespace
