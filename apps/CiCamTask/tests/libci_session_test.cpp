// The session layer and the resource manager, each driven through its queue by
// a test that plays the modules below and the neighbour layer, on the task's
// tick clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <platform/log.h>
#include <platform/ticks.h>
#include <platform/timefuncs.h>

#include "libci/libci.h"
#include "libci/libci_internal.h"
#include "libci/resources/mmi.h"
#include "libci/resources/mmi_hold.h"
#include "libci/driver/module_info.h"
#include "libci/resources/nds.h"
#include "slots/cam_slot.h"
#include "task/libci_config.h"

using Bytes = std::vector<uint8_t>;

namespace {

// The tick count the stack reads once fakeTicks is installed as the tick source; the tests only
// ever move it forward. In these tests 100 ticks make the 1 s limits, 500 ticks the 5 s ones and
// 9000 ticks the 90 s stall.
std::atomic<uint32_t> g_ticks{200000};
uint32_t fakeTicks() { return g_ticks.load(); }

// Guards g_lines and g_resets, which the log capture and fakeReset fill and the tests read through
// logged() and resets().
std::mutex g_mutex;
std::vector<std::string> g_lines;
std::vector<std::pair<int, bool>> g_resets;

// Installed as libci_config.drv_reset, so each reset the stack asks for is only recorded, with its
// slot and its hard flag.
void fakeReset(uint8_t slot, bool hard) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_resets.emplace_back(slot, hard);
}

// PDU bodies sent to the stack are given as os_malloc blocks, so test bytes are copied into one.
// An empty input still gets a 1-byte block, so the pointer is never null.
uint8_t* heap(const Bytes& b) {
    uint8_t* p = static_cast<uint8_t*>(os_malloc(b.empty() ? 1 : b.size()));
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    return p;
}

// A message taken from a queue: its type, body and the PDU it carried.
struct Out {
    // tcid is filled only for TR_SPDU and ssnb only for SS_APDU. pdu is a copy of what the body
    // pointed to, made before the block is freed.
    uint8_t type = 0;
    Bytes body;
    Bytes pdu;
    uint8_t tcid = 0;
    uint16_t ssnb = 0;
};

// Takes every message waiting on the queue, copies what each carries and frees its block with
// ci_msg_free_block, so a test sees plain bytes and no block outlives the step. queue_depth is
// checked first, so get_message is reached only when a message is waiting.
std::vector<Out> drain(int queue) {
    std::vector<Out> out;
    ci_msg m{};
    while (queue_depth(queue) > 0 && get_message(queue, &m, 0) == 1) {
        Out o;
        o.type = m.type;
        o.body.assign(m.body, m.body + m.len);
        if (m.type == TR_SPDU) {
            const auto b = ci_body<ci_spdu_body>(m);
            o.tcid = b.tcid;
            o.pdu.assign(b.pspdu, b.pspdu + b.len);
        } else if (m.type == SS_APDU) {
            const auto b = ci_body<ci_apdu_body>(m);
            o.ssnb = b.ssnb;
            o.pdu.assign(b.papdu, b.papdu + b.len);
        }
        ci_msg_free_block(m);
        out.push_back(std::move(o));
    }
    return out;
}

// Big-endian, most significant byte first: be16(0x1234) is 12 34, and be32(0x00010041) is 00 01 00
// 41.
Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// SPDUs as the modules send them and as the host must.
Bytes openReq(uint32_t res) { return cat({{0x91, 0x04}, be32(res)}); }
// Each builder writes its tag, a one-byte length and then the fields big-endian. openRsp's length
// 7 covers the status, the 4 resource bytes and the 2 session bytes; create's 6 has no status.
Bytes openRsp(uint8_t status, uint32_t res, uint16_t ssnb) { return cat({{0x92, 0x07, status}, be32(res), be16(ssnb)}); }
Bytes create(uint32_t res, uint16_t ssnb) { return cat({{0x93, 0x06}, be32(res), be16(ssnb)}); }
Bytes createRsp(uint8_t status, uint32_t res, uint16_t ssnb) {
    return cat({{0x94, 0x07, status}, be32(res), be16(ssnb)});
}
Bytes closeReq(uint16_t ssnb) { return cat({{0x95, 0x02}, be16(ssnb)}); }
Bytes closeRsp(uint8_t status, uint16_t ssnb) { return cat({{0x96, 0x03, status}, be16(ssnb)}); }
// For data, the length byte 2 counts only the session number; the APDU follows it, uncounted.
Bytes data(uint16_t ssnb, const Bytes& apdu) { return cat({{0x90, 0x02}, be16(ssnb), apdu}); }

// An SPDU paired with the transport connection it went to. The equality and the hex printer let
// EXPECT_EQ compare whole lists and show a mismatch byte by byte.
struct Spdu {
    uint8_t tcid;
    Bytes spdu;
    bool operator==(const Spdu& o) const { return tcid == o.tcid && spdu == o.spdu; }
};
std::ostream& operator<<(std::ostream& os, const Spdu& s) {
    os << "{tcid " << int(s.tcid) << ":";
    for (uint8_t b : s.spdu) os << " " << std::hex << int(b) << std::dec;
    return os << "}";
}

class StackLayer : public ::testing::Test {
protected:
    // Each test gets fresh queues 3 to 5, every debug bit, the fake reset hook, the fake tick
    // clock and an empty record of lines and resets. The saved configuration is put back in
    // TearDown.
    void SetUp() override {
        init_queues();
        for (int q = 3; q <= 5; ++q) ASSERT_EQ(create_queue(q), 0);
        saved_ = libci_config;
        libci_config.debug_mask = 0xFFFF;
        libci_config.drv_reset = &fakeReset;
        vornal::set_tick_source(&fakeTicks);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_lines.clear();
            g_resets.clear();
        }
        vornal::setLogCapture([](int, const std::string& line) {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_lines.push_back(line);
        });
    }
    // Both layers are ended before the queues they use are destroyed. The capture, tick source,
    // clock and configuration are then restored.
    void TearDown() override {
        vornal::setLogCapture({});
        SESS_End();
        RM_End();
        destroy_queues();
        vornal::set_tick_source(nullptr);
        vornal::platformtime::setClock({});
        libci_config = saved_;
    }
    // Matches text anywhere within any captured line, so only the distinctive part of a message
    // needs to be given.
    static bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const auto& l : g_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Returns the resets since the last call and clears them, so each check sees only the resets
    // caused after the previous check.
    static std::vector<std::pair<int, bool>> resets() {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto r = g_resets;
        g_resets.clear();
        return r;
    }
    // A failing ASSERT inside this helper returns only from the helper; the calling test carries
    // on after it.
    static void send(const ci_msg& m) { ASSERT_EQ(send_message(&m), 0); }

private:
    libci_config_t saved_;
};

// ---- session layer ----

class Session : public StackLayer {
protected:
    // Runs SESS_State on each message waiting for the session layer, in order. A step's effects
    // are therefore complete before the test checks the queues.
    void pump() {
        ci_msg m{};
        while (queue_depth(LAYER_SESSION) > 0 && get_message(LAYER_SESSION, &m, 0) == 1) SESS_State(m);
    }
    // Plays a module: sends the SPDU as if the transport layer had received it on connection tcid,
    // then lets the session layer handle it.
    void module(uint8_t tcid, const Bytes& spdu) {
        send(ci_make(ci_addr(LAYER_TRANSPORT, LAYER_SESSION), TR_SPDU,
                     ci_spdu_body{tcid, heap(spdu), static_cast<uint16_t>(spdu.size())}));
        pump();
    }
    template <typename Body>
    void rm(uint8_t type, const Body& body) {
        send(ci_make(ci_addr(LAYER_RM, LAYER_SESSION), type, body));
        pump();
    }
    void rmApdu(uint16_t ssnb, const Bytes& apdu) {
        rm(SS_APDU, ci_apdu_body{ssnb, heap(apdu), static_cast<uint16_t>(apdu.size())});
    }
    // Tells the session layer that connection tcid on the given slot is gone, as the transport
    // layer does.
    void deleted(uint8_t slot, uint8_t tcid) {
        send(ci_make(ci_addr(LAYER_TRANSPORT, LAYER_SESSION), TR_TC_DELETED, ss_tc_body{slot, tcid}));
        pump();
    }
    // Moves the fake clock n ticks and runs the session time-out check once. A limit is therefore
    // checked only at the moments a test chooses.
    void ticks(uint32_t n) {
        g_ticks += n;
        SESS_Timeouts();
    }
    // Everything the session layer sends towards the modules must be a TR_SPDU; each is returned
    // with its connection.
    std::vector<Spdu> toModules() {
        std::vector<Spdu> out;
        for (const auto& o : drain(LAYER_TRANSPORT)) {
            EXPECT_EQ(o.type, TR_SPDU);
            out.push_back({o.tcid, o.pdu});
        }
        return out;
    }
    std::vector<Out> toRm() { return drain(LAYER_RM); }
    // The module on tcid opens a session the host serves: its number.
    uint16_t hostSession(uint8_t tcid, uint32_t res) {
        module(tcid, openReq(res));
        const auto r = toRm();
        EXPECT_EQ(r.size(), 1u);
        if (r.empty()) return 0;
        // The SS_OPEN_REQ body is parsed by wrapping its bytes in a new message for ci_body. The
        // session layer chose the number; the test answers as the resource manager with provider
        // 0, the host, and status 0.
        const auto b = ci_body<ss_open_req_body>(ci_make_bytes(0, 0, r[0].body.data(), static_cast<uint16_t>(r[0].body.size())));
        rm(SS_OPEN_RSP, ss_open_rsp_body{0, b.ssnb, 0});
        EXPECT_EQ(toModules(), (std::vector<Spdu>{{tcid, openRsp(0, res, b.ssnb)}}));
        // Drops the SS_OPENED notice that follows an accepted open.
        toRm();
        return b.ssnb;
    }
    // The module on `from` opens res, which the module on `provider` serves: the requester's number.
    uint16_t relayed(uint8_t from, uint8_t provider, uint32_t res) {
        module(from, openReq(res));
        const auto r = toRm();
        const auto b = ci_body<ss_open_req_body>(ci_make_bytes(0, 0, r.at(0).body.data(), static_cast<uint16_t>(r[0].body.size())));
        rm(SS_OPEN_RSP, ss_open_rsp_body{provider, b.ssnb, 0});
        // A relay takes two numbers: the requester keeps b.ssnb and the provider is addressed as
        // b.ssnb - 1. With 3 free first, the provider is asked to create session 2.
        EXPECT_EQ(toModules(), (std::vector<Spdu>{{provider, create(res, static_cast<uint16_t>(b.ssnb - 1))}}));
        module(provider, createRsp(0, res, static_cast<uint16_t>(b.ssnb - 1)));
        EXPECT_EQ(toModules(), (std::vector<Spdu>{{from, openRsp(0, res, b.ssnb)}}));
        EXPECT_TRUE(toRm().empty()) << "a relayed session is none of the resource manager's";
        return b.ssnb;
    }
};

// Copies at most the size of the body type, so a shorter body leaves the remaining fields zero.
ss_open_req_body openReqOf(const Out& o) {
    ss_open_req_body b{};
    std::memcpy(&b, o.body.data(), std::min(sizeof b, o.body.size()));
    return b;
}

TEST_F(Session, HostServedSessionsAreNumberedCarriedAndClosedFromEitherSide) {
    module(1, openReq(0x00010041));
    auto r = toRm();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SS_OPEN_REQ);
    const auto req = openReqOf(r[0]);
    EXPECT_EQ(+req.tcid, 1);
    // The first number handed out is 3. The next host session gets 5, and 3 comes back once it is
    // closed, as the checks below show.
    EXPECT_EQ(+req.ssnb, 3);
    EXPECT_EQ(Bytes(req.resource, req.resource + 4), be32(0x00010041));
    rm(SS_OPEN_RSP, ss_open_rsp_body{0, 3, 0});
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{1, openRsp(0, 0x00010041, 3)}}));
    r = toRm();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SS_OPENED);
    EXPECT_EQ(r[0].body, Bytes({3, 0, 1}));

    EXPECT_EQ(hostSession(1, 0x00020041), 5);
    // APDUs both ways
    module(1, data(3, {0x9F, 0x80, 0x11, 0x00}));
    r = toRm();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SS_APDU);
    EXPECT_EQ(r[0].ssnb, 3);
    EXPECT_EQ(r[0].pdu, Bytes({0x9F, 0x80, 0x11, 0x00}));
    rmApdu(5, {0x9F, 0x80, 0x20, 0x00});
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{1, data(5, {0x9F, 0x80, 0x20, 0x00})}}));

    // the module closes 3: answered, the resource manager told, and 3 is free again
    module(1, closeReq(3));
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{1, closeRsp(0, 3)}}));
    r = toRm();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SS_CLOSED);
    EXPECT_EQ(r[0].body, Bytes({3, 0, 0}));
    // The close freed 3, so the next host-served session takes it again ahead of any higher
    // number.
    EXPECT_EQ(hostSession(1, 0x00030041), 3);

    // the host closes 5: the module's answer, or its silence for 1 s, ends it
    rm(SS_CLOSE, ss_ssnb_body{5, 0});
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{1, closeReq(5)}}));
    // The module does not answer the host's close. After 99 ticks nothing has happened; the 100th
    // reaches 1 s, logs the time-out and reports SS_CLOSED as if the module had answered.
    ticks(99);
    EXPECT_TRUE(toRm().empty());
    ticks(1);
    EXPECT_TRUE(logged("SESS_Close - SESS Timeout"));
    r = toRm();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SS_CLOSED);
    rm(SS_CLOSE, ss_ssnb_body{3, 0});
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{1, closeReq(3)}}));
    module(1, closeRsp(0, 3));
    EXPECT_EQ(toRm().at(0).type, SS_CLOSED);
    // After the module answered the close, session 3 is unknown, so data on it is logged and
    // reaches no one.
    module(1, data(3, {0x9F, 0x80, 0x11, 0x00}));
    EXPECT_TRUE(toRm().empty());
    EXPECT_TRUE(logged("SESS_Spdu - Unknown ssnb 3"));
}

TEST_F(Session, ARelayedSessionCarriesEachEndsNumberAndClosesFromEitherEnd) {
    const uint32_t res = 0x00AB0041;
    EXPECT_EQ(relayed(1, 2, res), 3);
    // 2 and 3 are both taken by the relay
    EXPECT_EQ(hostSession(2, 0x00010041), 5);
    module(1, data(3, {0x01, 0x02}));
    // The requester's data on 3 is passed to the provider under number 2, and the provider's data
    // on 2 comes back under 3.
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{2, data(2, {0x01, 0x02})}}));
    module(2, data(2, {0x03}));
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{1, data(3, {0x03})}}));
    // the requester closes
    module(1, closeReq(3));
    // The requester's close is first passed to the provider. The requester is answered only once
    // the provider answers, and the resource manager is told nothing.
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{2, closeReq(2)}}));
    module(2, closeRsp(0, 2));
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{1, closeRsp(0, 3)}}));
    EXPECT_TRUE(toRm().empty());

    // the provider closes; its own answer comes back with its number
    EXPECT_EQ(relayed(1, 2, res), 3);
    module(2, closeReq(2));
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{1, closeReq(3)}}));
    module(1, closeRsp(0, 3));
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{2, closeRsp(0, 2)}}));

    // a close unanswered for 1 s is answered with status 0 to the end that asked
    EXPECT_EQ(relayed(1, 2, res), 3);
    module(1, closeReq(3));
    toModules();
    // After 100 ticks without the provider's answer the requester is answered anyway, again with
    // nothing for the resource manager.
    ticks(100);
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{1, closeRsp(0, 3)}}));
    EXPECT_TRUE(toRm().empty());
}

TEST_F(Session, SilencesAndDeletedConnectionsEndSessionsInEveryState) {
    const uint32_t res = 0x00AB0041;
    // the provider never answers create_session
    module(1, openReq(res));
    toRm();
    rm(SS_OPEN_RSP, ss_open_rsp_body{2, 3, 0});
    toModules();
    ticks(100);
    // After 1 s without create_session_response, the requester's open on 3 is refused with status
    // 0xF1. The provider's late answer then finds number 2 already freed.
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{1, openRsp(0xF1, res, 3)}}));
    module(2, createRsp(0, res, 2));
    EXPECT_TRUE(logged("SESS_Spdu - Unknown ssnb 2"));

    // the provider's connection goes while it is asked
    module(1, openReq(res));
    toRm();
    rm(SS_OPEN_RSP, ss_open_rsp_body{2, 3, 0});
    toModules();
    // The provider, connection 2 on slot 1, goes while it is being asked. The requester gets the
    // same 0xF1 refusal at once, and the deletion is passed on to the resource manager with its
    // slot and tcid.
    deleted(1, 2);
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{1, openRsp(0xF1, res, 3)}}));
    auto r = toRm();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SS_TC_DELETED);
    EXPECT_EQ(r[0].body, Bytes({1, 2}));

    // the requester's connection goes before the resource manager answered
    module(1, openReq(0x00010041));
    toRm();
    deleted(0, 1);
    toRm();
    // The requester's connection was deleted, taking session 3 with it, so the late answer is only
    // logged and nothing goes to any module.
    rm(SS_OPEN_RSP, ss_open_rsp_body{0, 3, 0});
    EXPECT_TRUE(logged("SESS_OpenRsp - Unknown ssnb 3"));
    EXPECT_TRUE(toModules().empty());

    // the requester's connection goes while the provider is asked: a later yes is closed at the provider
    module(1, openReq(res));
    toRm();
    rm(SS_OPEN_RSP, ss_open_rsp_body{2, 3, 0});
    toModules();
    deleted(0, 1);
    toRm();
    // The provider's late yes opens a session whose requester is gone. The session layer closes it
    // at the provider, and after that answer numbers 2 and 3 are both free.
    module(2, createRsp(0, res, 2));
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{2, closeReq(2)}}));
    module(2, closeRsp(0, 2));
    EXPECT_EQ(hostSession(2, 0x00010041), 3) << "every number is free again";

    // an active relay loses its provider: the requester is asked to close
    EXPECT_EQ(relayed(4, 5, res), 5);
    // Losing the provider asks the requester to close. Its answer ends the relay with nothing sent
    // to the gone provider, and 5 is free for the next host session.
    deleted(1, 5);
    toRm();
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{4, closeReq(5)}}));
    module(4, closeRsp(0, 5));
    EXPECT_TRUE(toModules().empty());
    EXPECT_EQ(hostSession(4, 0x00010041), 5);
}

TEST_F(Session, AllNumbersInUseAndSessionOneAreRefusedWithF3) {
    size_t asked = 0;
    // Each request is left unanswered, holding its number: (255 - 3) / 2 + 1 = 127 numbers in all.
    for (int i = 0; i < 127; ++i) {  // 3 ... 255, left in Open
        module(1, openReq(0x00010041));
        asked += toRm().size();
    }
    EXPECT_EQ(asked, 127u);
    // the 128th takes 1, which is never relayed
    module(1, openReq(0x00AB0041));
    auto r = toRm();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(+openReqOf(r[0]).ssnb, 1);
    // The resource manager names provider 2, but a session on number 1 cannot be relayed, so it is
    // refused with 0xF3. The refusal frees 1, which the host-served request next takes.
    rm(SS_OPEN_RSP, ss_open_rsp_body{2, 1, 0});
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{1, openRsp(0xF3, 0x00AB0041, 1)}}));
    // served by the host it is fine
    EXPECT_EQ(hostSession(1, 0x00020041), 1);
    // a 129th request: refused at once, the resource manager is not asked
    module(1, openReq(0x00030041));
    EXPECT_TRUE(toRm().empty());
    EXPECT_EQ(toModules(), (std::vector<Spdu>{{1, openRsp(0xF3, 0x00030041, 0)}}));
}

TEST_F(Session, MutatedSpdusAreDroppedOrServedWithoutHarm) {
    // The fixed seed makes the 3000 rounds the same on every run. Each round takes a valid SPDU,
    // overwrites, cuts or extends it one to three times, and sends it from tcid 1 or 2. Nothing is
    // checked beyond the layer surviving.
    std::mt19937 rng(61);
    const std::vector<Bytes> seeds = {openReq(0x00010041), createRsp(0, 0x00AB0041, 2), closeReq(3), closeRsp(0, 3),
                                      data(3, {0x9F, 0x80, 0x10, 0x00})};
    for (int round = 0; round < 3000; ++round) {
        Bytes b = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 3) {
            case 0: b[rng() % b.size()] = static_cast<uint8_t>(rng()); break;
            case 1: b.resize(rng() % (b.size() + 1)); break;
            default: b.push_back(static_cast<uint8_t>(rng())); break;
            }
            // A cut to zero length is replaced by the data tag alone, so every SPDU sent has at
            // least one byte.
            if (b.empty()) b.push_back(0x90);
        }
        module(static_cast<uint8_t>(1 + rng() % 2), b);
        for (const auto& o : toRm()) {  // the resource manager says yes, or names the other module
            if (o.type != SS_OPEN_REQ) continue;
            const auto q = openReqOf(o);
            // Half of the requests are served by the host. For the rest, 3 - q.tcid names the
            // other module: 2 for a request from tcid 1, and 1 for one from tcid 2.
            rm(SS_OPEN_RSP, ss_open_rsp_body{static_cast<uint8_t>(rng() % 2 ? 0 : 3 - q.tcid), q.ssnb, 0});
        }
        toModules();
        // Every 100 rounds, 101 ticks pass, just over 1 s, so pending closes and creates also time
        // out among the mutations.
        if (round % 100 == 0) ticks(101);
    }
}

// ---- resource manager ----

class Rm : public StackLayer {
protected:
    // Both slots start with any reset request taken and the descrambling alarm off, so later
    // resets and alarms come only from the test.
    void SetUp() override {
        StackLayer::SetUp();
        RM_Setup(2, 1);
        for (unsigned s = 0; s < 2; ++s) {
            take_reset_request(s);
            set_descrambling_alarm(s, false);
        }
    }
    void TearDown() override {
        // Deletes each connection still open so no state carries into the next test. tcid 1 is
        // deleted on slot 0 and the others on slot 1, as the tests connect them.
        for (uint8_t t : tcids_) sess(SS_TC_DELETED, ss_tc_body{static_cast<uint8_t>(t == 1 ? 0 : 1), t});
        StackLayer::TearDown();
    }
    // RM_Process is given 1 with each received message. pass gives it 0 and an empty message, as
    // after a receive that timed out.
    void run() {
        ci_msg m{};
        while (queue_depth(LAYER_RM) > 0 && get_message(LAYER_RM, &m, 0) == 1) RM_Process(1, m);
    }
    template <typename Body>
    void sess(uint8_t type, const Body& body) {
        send(ci_make(ci_addr(LAYER_SESSION, LAYER_RM), type, body));
        run();
    }
    // A pass of the thread after a receive that timed out, n ticks later.
    void pass(uint32_t n = 0) {
        g_ticks += n;
        ci_msg m{};
        RM_Process(0, m);
    }
    void connect(uint8_t slot, uint8_t tcid) {
        sess(SS_TC_CREATED, ss_tc_body{slot, tcid});
        tcids_.push_back(tcid);
    }
    void disconnect(uint8_t slot, uint8_t tcid) {
        sess(SS_TC_DELETED, ss_tc_body{slot, tcid});
        tcids_.erase(std::remove(tcids_.begin(), tcids_.end(), tcid), tcids_.end());
    }
    // The answer to an open_session_request: {provider tcid, status}.
    std::pair<uint8_t, uint8_t> open(uint8_t tcid, uint16_t ssnb, uint32_t res) {
        ss_open_req_body b{tcid, ssnb, {}};
        const Bytes r = be32(res);
        std::memcpy(b.resource, r.data(), 4);
        sess(SS_OPEN_REQ, b);
        const auto out = toSession();
        // An answer other than a single SS_OPEN_RSP yields {0xFF, 0xFF}, which fails any expected
        // pair.
        if (out.size() != 1 || out[0].type != SS_OPEN_RSP) return {0xFF, 0xFF};
        ss_open_rsp_body a{};
        std::memcpy(&a, out[0].body.data(), sizeof a);
        EXPECT_EQ(+a.ssnb, +ssnb);
        return {a.tcid, a.status};
    }
    // Opens a host-served session and then reports it SS_OPENED, as the session layer does once
    // the module has its answer.
    void opened(uint8_t tcid, uint16_t ssnb, uint32_t res) {
        ASSERT_EQ(open(tcid, ssnb, res), (std::pair<uint8_t, uint8_t>{0, 0}));
        sess(SS_OPENED, ss_opened_body{ssnb, tcid});
    }
    void apdu(uint16_t ssnb, const Bytes& a) {
        sess(SS_APDU, ci_apdu_body{ssnb, heap(a), static_cast<uint16_t>(a.size())});
    }
    std::vector<Out> toSession() { return drain(LAYER_SESSION); }
    // The APDUs sent on the session layer, as {ssnb, bytes}.
    std::vector<std::pair<uint16_t, Bytes>> apdus() {
        std::vector<std::pair<uint16_t, Bytes>> out;
        for (const auto& o : toSession())
            if (o.type == SS_APDU) out.emplace_back(o.ssnb, o.pdu);
        return out;
    }
    // A module's whole start-up on tcid: resource manager b, application information b + 2, CA support b + 4.
    void startUp(uint8_t tcid, uint16_t b, const Bytes& announced, const Bytes& caids) {
        // The three sessions are b, b + 2 and b + 4, matching the odd numbers the session layer
        // hands out.
        const uint16_t a = static_cast<uint16_t>(b + 2), c = static_cast<uint16_t>(b + 4);
        opened(tcid, b, 0x00010041);
        pass();
        // The first pass after the session opens sends the host's enquiry. The module's reply,
        // listing what it announces, is acknowledged. The module's own enquiry is then answered
        // with the host's seven resources, 7 × 4 = 28 bytes.
        EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{b, {0x9F, 0x80, 0x10, 0x00}}}));
        apdu(b, cat({{0x9F, 0x80, 0x11, static_cast<uint8_t>(announced.size())}, announced}));
        EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{b, {0x9F, 0x80, 0x12, 0x00}}}));
        apdu(b, {0x9F, 0x80, 0x10, 0x00});  // the module's profile_enq
        const auto reply = apdus();
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0].second,
                  cat({{0x9F, 0x80, 0x11, 28}, be32(0x00010041), be32(0x00020041), be32(0x00030041),
                       be32(0x00400041), be32(0x00240041), be32(0x00200041), be32(0xFF0FF0FF)}));
        // Application information and CA support each get their enquiry on the first pass after
        // opening.
        opened(tcid, a, 0x00020041);
        pass();
        EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{a, {0x9F, 0x80, 0x20, 0x00}}}));
        // Length 11 = one byte, the two 16-bit codes 0x1234 and 0x5678, the menu length 5 and
        // "Menu!". The next test reads these back from module_info.
        apdu(a, {0x9F, 0x80, 0x21, 0x0B, 0x01, 0x12, 0x34, 0x56, 0x78, 0x05, 'M', 'e', 'n', 'u', '!'});
        opened(tcid, c, 0x00030041);
        pass();
        EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{c, {0x9F, 0x80, 0x30, 0x00}}}));
        apdu(c, cat({{0x9F, 0x80, 0x31, static_cast<uint8_t>(caids.size())}, caids}));
        apdus();
    }

    std::vector<uint8_t> tcids_;
};

TEST_F(Rm, OpenRequestsAreAnsweredByResourceVersionAndClock) {
    connect(0, 1);
    connect(1, 2);
    vornal::platformtime::setClock([] { return int64_t(0); });  // 1970: not set
    struct Case {
        uint32_t res;
        uint8_t status;
    };
    const Case cases[] = {
        {0x00010041, 0x00}, {0x00010042, 0xF2}, {0x00020041, 0x00}, {0x00030041, 0x00}, {0x00030042, 0xF2},
        {0x00200041, 0xF1},  // the slot manager refuses host control
        {0x00240041, 0xF3},  // the clock is not set
        {0x00400041, 0x00}, {0x00400043, 0xF2}, {0x00960041, 0x00}, {0x00600041, 0xF0}, {0x00AB0041, 0xF0},
        {0xD1745C01, 0x00}, {0xFF0FF0FF, 0xF0}, {0xC0000001, 0xF0},
    };
    // The numbers step by 2 from 3, so each request uses its own session number.
    uint16_t ssnb = 3;
    for (const auto& c : cases) {
        EXPECT_EQ(open(1, ssnb, c.res), (std::pair<uint8_t, uint8_t>{0, c.status})) << std::hex << c.res;
        ssnb = static_cast<uint16_t>(ssnb + 2);
    }
    vornal::platformtime::setClock([] { return int64_t(1700000000); });
    EXPECT_EQ(open(1, ssnb, 0x00240041), (std::pair<uint8_t, uint8_t>{0, 0}));
    ssnb = static_cast<uint16_t>(ssnb + 2);
    // tcid 9 was never connected, so the open is refused with 0xF0 and the failed match is logged.
    EXPECT_EQ(open(9, ssnb, 0x00010041), (std::pair<uint8_t, uint8_t>{0, 0xF0})) << "no such connection";
    EXPECT_TRUE(logged("RM: Failed to match tcid 9 on session open request "));

    // what the module on tcid 2 announces is relayed to it, and forgotten with its connection
    opened(2, 101, 0x00010041);
    pass();
    apdus();
    // tcid 2 announces two resources of its own, so a later request for either one from tcid 1 is
    // answered with provider 2 instead of a refusal.
    apdu(101, cat({{0x9F, 0x80, 0x11, 0x08}, be32(0x00AB0041), be32(0xFF0FF0FF)}));
    apdus();
    EXPECT_EQ(open(1, 103, 0x00AB0041), (std::pair<uint8_t, uint8_t>{2, 0}));
    EXPECT_EQ(open(1, 105, 0xFF0FF0FF), (std::pair<uint8_t, uint8_t>{2, 0}));
    // Deleting tcid 2's connection drops its announced resources and asks for a reset of slot 1
    // with hard false.
    disconnect(1, 2);
    EXPECT_TRUE(logged("RM: Resource list updated due to TC deletion."));
    EXPECT_EQ(resets(), (std::vector<std::pair<int, bool>>{{1, false}}));
    EXPECT_EQ(open(1, 107, 0x00AB0041), (std::pair<uint8_t, uint8_t>{0, 0xF0}));
}

TEST_F(Rm, TheStartUpExchangeFillsTheModuleInformationAndCaPmtsGoToCaSessions) {
    connect(0, 1);
    connect(1, 2);
    // Sessions 3, 5 and 7 on tcid 1. The two 2-byte CA ids 0x0B00 and 0x0963 give "2 caids".
    startUp(1, 3, {}, {0x0B, 0x00, 0x09, 0x63});
    EXPECT_TRUE(logged("RM0: Received CA Info. 2 caids"));
    const module_information* info = module_info(0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->app_manufacturer, 0x1234);
    EXPECT_EQ(info->app_manufacturer_code, 0x5678);
    EXPECT_EQ(info->app_menu, "Menu!");

    // a CA PMT for every CA-support session, or for one
    Bytes pmt(300);
    for (size_t i = 0; i < pmt.size(); ++i) pmt[i] = static_cast<uint8_t>(i);
    // tcid 2's start-up at 21 puts its CA-support session on 21 + 4 = 25.
    startUp(2, 21, {}, {0x0B, 0x00});
    // 0xFFFF sends the CA PMT to every CA-support session, here 7 and 25.
    ASSERT_EQ(APP_Send_CAPMT(0xFFFF, static_cast<uint32_t>(pmt.size()), pmt.data()), 0);
    run();
    // 300 bytes do not fit a one-byte length, so the length is 0x82 followed by 0x01 0x2C = 300,
    // the same long form textObject builds with 0x81.
    const Bytes wrapped = cat({{0x9F, 0x80, 0x32, 0x82, 0x01, 0x2C}, pmt});
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{7, wrapped}, {25, wrapped}}));
    const Bytes small = {0x03, 0x00, 0x01, 0xC0, 0x00, 0x00};
    ASSERT_EQ(APP_Send_CAPMT(7, static_cast<uint32_t>(small.size()), small.data()), 0);
    run();
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{7, cat({{0x9F, 0x80, 0x32, 0x06}, small})}}));
    // 9 is no open CA-support session, so nothing is sent and the refusal is only logged.
    ASSERT_EQ(APP_Send_CAPMT(9, static_cast<uint32_t>(small.size()), small.data()), 0);
    run();
    EXPECT_TRUE(apdus().empty());
    EXPECT_TRUE(logged("RM: No compatible session for CAPMT"));
    // the longest CA PMT whose ca_pmt fits one SPDU crosses whole; one byte
    // more, or none, is refused at the hand-over, not cut
    Bytes longest(CAPMT_MAX_LENGTH);
    for (size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(APP_Send_CAPMT(7, static_cast<uint32_t>(longest.size()), longest.data()), 0);
    run();
    const auto sentLongest = apdus();
    ASSERT_EQ(sentLongest.size(), 1u);
    EXPECT_EQ(sentLongest[0].second, cat({{0x9F, 0x80, 0x32, 0x82, 0xFF, 0xF5}, longest}));
    EXPECT_EQ(sentLongest[0].second.size() + 4, 65535u);  // with the SPDU's header
    longest.push_back(0);
    EXPECT_EQ(APP_Send_CAPMT(7, static_cast<uint32_t>(longest.size()), longest.data()), -1);
    // A length of 0 is refused as well. Neither refusal reaches the queue, so run() then sends
    // nothing.
    EXPECT_EQ(APP_Send_CAPMT(7, 0, longest.data()), -1);
    run();
    EXPECT_TRUE(apdus().empty());
    EXPECT_TRUE(logged("APP_Send_CAPMT: CA PMT of 65526 bytes refused"));
    EXPECT_TRUE(logged("APP_Send_CAPMT: CA PMT of 0 bytes refused"));

    // a repeated ca_info is ignored; an odd-length one closes the session
    apdu(7, {0x9F, 0x80, 0x31, 0x02, 0x0B, 0x00});
    EXPECT_TRUE(logged("RM0: Ignoring repeated CA Info. 1 caids"));
    // Session 7 already gave its CA information, so the repeat above was only logged. A list of 5
    // bytes cannot hold whole 2-byte ids, so this one is logged as malformed and the session is
    // closed.
    apdu(7, {0x9F, 0x80, 0x31, 0x05, 1, 2, 3, 4, 5});
    EXPECT_TRUE(logged("Malformed CA Info. Length 5"));
    auto out = toSession();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, SS_CLOSE);
    // an APDU whose length runs past its block is not served
    apdu(5, {0x9F, 0x80, 0x21, 0x82, 0xFF, 0xFF, 0x01});
    // The length 0x82 0xFF 0xFF claims 65535 bytes, but only one follows in the block, so the APDU
    // is not served.
    EXPECT_TRUE(logged("Unsupported Application Info APDU (9f8021)."));
}

TEST_F(Rm, DateTimeRepliesFollowTheAskedInterval) {
    connect(0, 1);
    vornal::platformtime::setClock([] { return int64_t(1700000000); });  // 2023-11-14 22:13:20
    // The date-time session sends nothing on its own; replies begin with the module's request.
    opened(1, 3, 0x00240041);
    pass();
    EXPECT_TRUE(apdus().empty());
    // The length 5 covers the five date-and-time bytes for the fake clock's 1700000000.
    const Bytes reply = {0x9F, 0x84, 0x41, 0x05, 0xEB, 0x66, 0x22, 0x13, 0x20};
    // An interval of 10 s repeats the reply every 1000 ticks: 999 ticks bring nothing, and the
    // 1000th brings the next reply.
    apdu(3, {0x9F, 0x84, 0x40, 0x01, 10});
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{3, reply}}));
    pass(999);
    EXPECT_TRUE(apdus().empty());
    pass(1);
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{3, reply}}));
    // An interval of 0 brings one immediate reply and stops the repeats.
    apdu(3, {0x9F, 0x84, 0x40, 0x01, 0});
    EXPECT_EQ(apdus().size(), 1u);
    pass(100000);
    EXPECT_TRUE(apdus().empty()) << "interval 0: a single reply";
}

TEST_F(Rm, UnansweredEnquiriesAndStalledStartUpsResetTheSlot) {
    connect(0, 1);
    // After the host's enquiry, 499 ticks without an answer do nothing. The 500th logs the
    // time-out and asks for one reset of slot 0, with hard false.
    opened(1, 3, 0x00010041);
    pass();
    apdus();
    pass(499);
    EXPECT_TRUE(resets().empty());
    pass(1);
    EXPECT_TRUE(logged("RM0: Resource Manager Msg Timeout"));
    EXPECT_EQ(resets(), (std::vector<std::pair<int, bool>>{{0, false}}));
    pass(1);
    EXPECT_TRUE(resets().empty()) << "the time-out resets once";

    // nothing more of the start-up comes: the stall is reset at 90 s from the connection
    pass(8999 - 501);
    // 501 ticks have passed since the connection, and 8999 - 501 more make 8999: still no reset.
    // Two more make 9001, past the 90 s limit, and the slot is reset.
    EXPECT_TRUE(resets().empty());
    pass(2);
    EXPECT_EQ(resets(), (std::vector<std::pair<int, bool>>{{0, false}}));
}

TEST_F(Rm, DescramblingFailuresResetOnARisingScheduleAndStableDescramblingBringsItBack) {
    connect(0, 1);
    startUp(1, 3, {}, {0x0B, 0x00});
    // The alarm is raised only after the start-up's own reset, so every reset below comes from the
    // descrambling schedule.
    pass(1);
    // the slot manager asks for a reset when it cannot route the stream (there is no bridge here)
    EXPECT_EQ(resets(), (std::vector<std::pair<int, bool>>{{0, false}}));
    pass(100);
    EXPECT_TRUE(resets().empty()) << "a finished start-up is not reset";
    set_descrambling_alarm(0, true);
    // the time from the last good pass to each reset, in ticks
    const uint32_t schedule[] = {9000, 30000, 60000, 180000, 360000, 360000};
    for (uint32_t limit : schedule) {
        // Each limit passes with no reset, and one tick more brings it. The sixth limit equals the
        // fifth, 360000.
        pass(limit);
        EXPECT_TRUE(resets().empty()) << limit;
        pass(1);
        EXPECT_EQ(resets(), (std::vector<std::pair<int, bool>>{{0, false}})) << limit;
    }
    set_descrambling_alarm(0, false);
    // 30001 ticks without the alarm count as stable, so the schedule starts again from its first
    // step, 9000.
    pass(30001);
    EXPECT_TRUE(logged("RM0: Descrambling stable. Reset monitor timeout"));
    set_descrambling_alarm(0, true);
    pass(9000);
    EXPECT_TRUE(resets().empty());
    pass(1);
    EXPECT_EQ(resets(), (std::vector<std::pair<int, bool>>{{0, false}}));
    set_descrambling_alarm(0, false);
}

TEST_F(Rm, AnOperatorSessionAsksForTheMenuAttachesToTheCamsSessionAndEnds) {
    connect(0, 1);
    startUp(1, 3, {}, {0x0B, 0x00});
    pass();
    EXPECT_TRUE(apdus().empty()) << "no enter_menu without an operator session";
    // -2 for a slot without an MMI context, -3 for a handle the slot does not know.
    EXPECT_EQ(mmi_slot_end(2, 1), -2) << "a slot without an MMI context";
    EXPECT_EQ(mmi_slot_end(0, 0), -3);

    const int32_t h = mmi_slot_open(0);
    ASSERT_GT(h, 0);
    // A second open on the same slot returns 0 and makes the first action close. That close is
    // carried out on the pass that sends the menu request, after which h is unknown.
    EXPECT_EQ(mmi_slot_open(0), 0) << "one UI action per slot";
    const Bytes enterMenu = {0x9F, 0x80, 0x22, 0x00};
    pass();  // the second open asked the first to close: it ends on the pass that asked for the menu
    // The menu request goes on session 5, the CAM's application information session from
    // startUp(1, 3).
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{5, enterMenu}}));
    EXPECT_EQ(mmi_slot_end(0, h), -3) << "a stale handle is unknown";

    const int32_t h2 = mmi_slot_open(0);
    ASSERT_GT(h2, 0);
    EXPECT_NE(h2, h);
    pass();
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{5, enterMenu}}));
    pass();
    EXPECT_TRUE(apdus().empty()) << "enter_menu is sent once";
    opened(1, 9, 0x00400041);  // the CAM opens its MMI session: attached
    EXPECT_EQ(mmi_slot_end(1, h2), -3) << "the other slot's context does not know it";
    // -4 while there is no screen to answer or cancel.
    EXPECT_EQ(mmi_slot_cancel(0, h2, 0), -4) << "no screen shown yet";
    EXPECT_EQ(mmi_slot_answer(0, h2, 1, "1"), -4);
    pass(1000);
    EXPECT_TRUE(apdus().empty()) << "an attached action does not time out";
    // Ending an attached action closes the CAM's MMI session on the next pass. This is the same
    // APDU the host sends further down to close an unwanted dialogue.
    EXPECT_EQ(mmi_slot_end(0, h2), 0);
    pass();
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{9, {0x9F, 0x88, 0x00, 0x01, 0x00}}}));
    EXPECT_EQ(mmi_slot_end(0, h2), -3);

    // a CAM that never opens its session: the action ends after 5 s
    const int32_t h3 = mmi_slot_open(0);
    pass();
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{5, enterMenu}}));
    // 500 ticks reach 5 s, but the action still waits. The end returns 0, yet it is carried out
    // only on the next pass, so until then the slot is busy and a new open gets 0.
    pass(500);
    EXPECT_EQ(mmi_slot_end(0, h3), 0) << "still waiting at 5 s";
    const int32_t h4 = mmi_slot_open(0);
    EXPECT_EQ(h4, 0);
    pass(1);
    EXPECT_EQ(mmi_slot_end(0, h3), -3);
    const int32_t h5 = mmi_slot_open(0);
    ASSERT_GT(h5, 0);
    pass();
    apdus();
    // 501 ticks without the CAM opening its MMI session pass the 5 s limit. The action ends by
    // itself and its handle becomes unknown.
    pass(501);
    EXPECT_TRUE(logged("MMI0: ui action 1 timed out"));
    EXPECT_EQ(mmi_slot_end(0, h5), -3);

    // the CAM closing its MMI session ends the attached action
    const int32_t h6 = mmi_slot_open(0);
    pass();
    apdus();
    opened(1, 11, 0x00400041);
    // The CAM closes its dialogue, ending the action. The host answers by closing the session,
    // which is the one message expected.
    apdu(11, {0x9F, 0x88, 0x00, 0x01, 0x00});
    EXPECT_EQ(toSession().size(), 1u) << "the host closes the session";
    EXPECT_EQ(mmi_slot_end(0, h6), -3);
    // a screen nobody asked for: the CAM's dialogue is closed at once
    opened(1, 13, 0x00400041);
    // No action is waiting on the slot, so the screen is answered at once with the close APDU.
    apdu(13, {0x9F, 0x88, 0x07, 0x02, 0x00, 0x04});
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{13, {0x9F, 0x88, 0x00, 0x01, 0x00}}}));
}

// ---- MMI screens ----

Bytes textObject(const Bytes& text) {
    // Lengths under 128 take one byte; from 128 to 255 they take 0x81 and one byte. The tests
    // build no longer text.
    Bytes o = {0x9F, 0x88, 0x03};
    if (text.size() < 128) o.push_back(static_cast<uint8_t>(text.size()));
    else o.insert(o.end(), {0x81, static_cast<uint8_t>(text.size())});
    o.insert(o.end(), text.begin(), text.end());
    return o;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(MmiScreen, ObjectsAreReadWithinTheBodyAndTextsDecodedToUtf8) {
    using vornal::thrift::mmi::ScreenType;
    const Bytes heads = cat({textObject(text("Title")), textObject(text("Sub")), textObject(text("Bottom"))});
    struct Case {
        const char* what;
        uint32_t tag;
        Bytes body;
        ScreenType type;
        std::vector<std::string> items;
        std::string title;
        bool blind;
        int size;
    };
    // A menu or list body is a count byte, three head texts (title, subtitle, bottom) and then the
    // items. Only objects lying wholly within the body are read, so the count alone does not
    // decide the items: count 3 with two objects gives two items. An enquiry body is a flag byte,
    // 0x01 marking a blind answer, then the answer length, capped at 40, then the prompt.
    const Case cases[] = {
        {"menu of three choices with two objects", 0x9F8809,
         cat({{3}, heads, textObject(text("One")), textObject(text("Two"))}), ScreenType::MMI_MENU_OBJECT,
         {"One", "Two"}, "Title", false, 0},
        {"no choices", 0x9F880A, cat({{0}, heads, textObject(text("One"))}), ScreenType::MMI_MENU_OBJECT, {}, "Title",
         false, 0},
        {"a list; a text over 80 bytes is empty and the next one read", 0x9F880C,
         cat({{2}, heads, textObject(Bytes(81, 'x')), textObject(text("Last"))}), ScreenType::MMI_LIST_OBJECT,
         {"", "Last"}, "Title", false, 0},
        {"a text running past the body ends the objects", 0x9F880D,
         cat({{2}, heads, textObject(text("One")), {0x9F, 0x88, 0x03, 0x09, 'c', 'u', 't'}}),
         ScreenType::MMI_LIST_OBJECT, {"One"}, "Title", false, 0},
        {"heads cut short", 0x9F8809, cat({{1}, textObject(text("T")), {0x9F, 0x88}}), ScreenType::MMI_MENU_OBJECT, {},
         "T", false, 0},
        {"tables: ISO 8859-5 by its selector, Latin-1 without one, control codes dropped", 0x9F8809,
         cat({{2}, textObject({0x01, 0xBA, 0xD0, 0xE0, 0xE2, 0xD0}), textObject({}), textObject({}),
              textObject({'M', 0x86, 'e', 0x87, 'n', 0xFA}), textObject({0x10, 0x00, 0x07, 0xE1, 0xEB, 0x8A, '!'})}),
         ScreenType::MMI_MENU_OBJECT, {"Men\xC3\xBA", "\xCE\xB1\xCE\xBB!"}, "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0",
         false, 0},
        {"a blind enquiry: its answer length at most 40", 0x9F8807, cat({{0x01, 50}, text("PIN?")}),
         ScreenType::MMI_ENQUIRY_OBJECT, {"PIN?"}, "", true, 40},
        {"an enquiry without prompt", 0x9F8807, {0x00, 4}, ScreenType::MMI_ENQUIRY_OBJECT, {}, "", false, 4},
        {"an empty enquiry", 0x9F8807, {}, ScreenType::MMI_ENQUIRY_OBJECT, {}, "", false, 0},
    };
    for (const auto& c : cases) {
        // Each screen must carry index 7 as given and the type, items, title and response fields
        // of its case.
        const auto screen = build_mmi_screen(7, c.tag, c.body.data(), static_cast<uint32_t>(c.body.size()), 0x43);
        EXPECT_EQ(screen.ScreenIndex, 7) << c.what;
        EXPECT_EQ(screen.type, c.type) << c.what;
        EXPECT_EQ(screen.mainBody, c.items) << c.what;
        EXPECT_EQ(screen.title, c.title) << c.what;
        EXPECT_EQ(screen.blindResponse, c.blind) << c.what;
        EXPECT_EQ(screen.responseSize, c.size) << c.what;
    }
}

TEST_F(Rm, ScreensTakeTheOperatorsAnswersAndBlindAnswersStayOutOfTheLog) {
    connect(0, 1);
    startUp(1, 3, {}, {0x0B, 0x00});
    const int32_t h = mmi_slot_open(0);
    ASSERT_GT(h, 0);
    pass();
    apdus();
    opened(1, 9, 0x00400041);
    const Bytes heads = cat({textObject(text("T")), textObject(text("S")), textObject(text("B"))});
    // The length byte covers the count byte, the three heads and the 5 bytes of the item object
    // for "A": a 3-byte tag, a 1-byte length and 1 byte of text.
    const Bytes menu = cat({{0x9F, 0x88, 0x09, static_cast<uint8_t>(1 + heads.size() + 5)}, {1}, heads,
                            textObject(text("A"))});
    apdu(9, menu);
    EXPECT_TRUE(apdus().empty()) << "an operator's screen keeps the CAM's session open";
    // answers and cancels: to the last screen only, each sent on the next pass
    EXPECT_EQ(mmi_slot_answer(0, h, 0, "1"), -4);
    EXPECT_EQ(mmi_slot_answer(0, h, 1, "12"), 0);
    pass();
    // The answer "12" is sent as the single byte 12. "x" has no digits and is sent as 0, the same
    // byte the cancel below sends.
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{9, {0x9F, 0x88, 0x0B, 0x01, 12}}}));
    EXPECT_EQ(mmi_slot_answer(0, h, 1, "x"), 0);
    pass();
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{9, {0x9F, 0x88, 0x0B, 0x01, 0}}})) << "no digits";
    EXPECT_EQ(mmi_slot_cancel(0, h, 1), 0);
    pass();
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{9, {0x9F, 0x88, 0x0B, 0x01, 0}}}));

    const std::string pin = "4711";
    apdu(9, cat({{0x9F, 0x88, 0x07, 0x06, 0x01, 0x04}, text("PIN?")}));  // screen 2: a blind enquiry
    // Screen 2 replaced screen 1, so only screen 2 takes answers now.
    EXPECT_EQ(mmi_slot_cancel(0, h, 1), -4) << "an older screen";
    EXPECT_EQ(mmi_slot_answer(0, h, 2, pin), 0);
    pass();
    // The blind answer is sent as 0x01 followed by the text, length 5. The log gives only its
    // length, and the loop below makes sure the PIN appears in no captured line.
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{9, cat({{0x9F, 0x88, 0x08, 0x05, 0x01}, text(pin)})}}));
    EXPECT_TRUE(logged("MMI0: answer to screen 2: 4 characters (blind)"));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const auto& l : g_lines) EXPECT_EQ(l.find(pin), std::string::npos) << l;
    }
    apdu(9, cat({{0x9F, 0x88, 0x07, 0x02, 0x00, 40}}));  // screen 3
    const std::string longAnswer(50, 'a');
    EXPECT_EQ(mmi_slot_answer(0, h, 3, longAnswer), 0);
    pass();
    auto sent = apdus();
    ASSERT_EQ(sent.size(), 1u);
    // The 50-character answer is cut to the enquiry's 40, with the leading 0x01 making 41. Unlike
    // the blind answer, it is logged in full.
    EXPECT_EQ(sent[0].second, cat({{0x9F, 0x88, 0x08, 41, 0x01}, Bytes(40, 'a')})) << "41 bytes: 0x01 and 40";
    EXPECT_TRUE(logged("MMI0: answer to screen 3: " + longAnswer));
    EXPECT_EQ(mmi_slot_cancel(0, h, 3), 0);
    pass();
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{9, {0x9F, 0x88, 0x08, 0x01, 0x00}}}));

    // the index counts from 1 and wraps after 255 to 0
    for (int i = 4; i <= 256; ++i) apdu(9, menu);
    // Screen 3 plus 253 more menus: the indexes run 4 to 255 and then wrap, so the last menu is
    // screen 0 and 255 is already old.
    EXPECT_EQ(mmi_slot_answer(0, h, 255, "1"), -4);
    EXPECT_EQ(mmi_slot_answer(0, h, 0, "1"), 0);
    // Both an answer to screen 0 and an end are pending; the pass sends only the close.
    EXPECT_EQ(mmi_slot_end(0, h), 0);
    pass();
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{9, {0x9F, 0x88, 0x00, 0x01, 0x00}}}))
        << "the close goes before a pending answer";
}

TEST_F(Rm, VendorResourcesAreAnnouncedAndOpenedOnlyWhenEnabled) {
    struct Case {
        bool operatorApi, canal;
        Bytes extra;  // announced between host control and the fake resource
    };
    const Case cases[] = {
        {false, false, {}},
        {true, false, be32(0x00961001)},
        {true, true, cat({be32(0x00961001), be32(0xD1745C01)})},
    };
    uint8_t tcid = 1;
    for (const auto& c : cases) {
        // operator_api_allowed adds 0x00961001 to the host's list, and canal_api_enabled adds
        // 0xD1745C01 after it. Each adds 4 bytes to the 28-byte length, and both flags are cleared
        // after the loop.
        operator_api_allowed = c.operatorApi;
        canal_api_enabled = c.canal;
        connect(0, tcid);
        opened(tcid, 3, 0x00010041);
        pass();
        apdus();
        apdu(3, {0x9F, 0x80, 0x11, 0x00});
        apdus();
        apdu(3, {0x9F, 0x80, 0x10, 0x00});
        const Bytes want = cat({{0x9F, 0x80, 0x11, static_cast<uint8_t>(28 + c.extra.size())}, be32(0x00010041),
                                be32(0x00020041), be32(0x00030041), be32(0x00400041), be32(0x00240041),
                                be32(0x00200041), c.extra, be32(0xFF0FF0FF)});
        EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{3, want}})) << c.operatorApi << c.canal;
        // the SAS session: without a link from the NDS resource nothing is asked of the CAM
        opened(tcid, 5, 0x00961001);
        // 600 ticks pass on the SAS session without any APDU to the CAM, and its asynchronous
        // message is refused.
        pass(600);
        EXPECT_TRUE(apdus().empty());
        apdu(5, {0x9F, 0x9A, 0x07, 0x01, 0x00});
        EXPECT_TRUE(logged("RM0: Unexpected SAS_async_msg."));
        // a CANAL+ session without a record is closed
        opened(tcid, 7, 0xD1745C01);
        auto out = toSession();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].type, SS_CLOSE);
        // Each case uses a fresh tcid on slot 0 and disconnects it afterwards, discarding the slot
        // reset that the deletion asks for.
        disconnect(0, tcid);
        resets();
        ++tcid;
    }
    operator_api_allowed = false;
    canal_api_enabled = false;
}

TEST_F(Rm, MutatedApdusAreReadOnlyWithinTheirBlocks) {
    connect(0, 1);
    // tcid 1 announces 0x00AB0041 in its start-up, so a module-provided resource is known during
    // the rounds.
    startUp(1, 3, {0x00, 0xAB, 0x00, 0x41}, {0x0B, 0x00});
    opened(1, 9, 0x00400041);
    opened(1, 11, 0x00240041);
    std::mt19937 rng(135);
    const std::vector<Bytes> seeds = {
        {0x9F, 0x80, 0x11, 0x04, 0x00, 0xAB, 0x00, 0x41},
        {0x9F, 0x80, 0x21, 0x0B, 0x01, 0x12, 0x34, 0x56, 0x78, 0x05, 'M', 'e', 'n', 'u', '!'},
        {0x9F, 0x80, 0x31, 0x04, 0x0B, 0x00, 0x09, 0x63},
        {0x9F, 0x88, 0x01, 0x02, 0x01, 0x01},
        {0x9F, 0x88, 0x07, 0x03, 0x00, 0x04, 'x'},
        {0x9F, 0x88, 0x09, 0x12, 0x02, 0x9F, 0x88, 0x03, 0x01, 'T', 0x9F, 0x88, 0x03, 0x00, 0x9F, 0x88, 0x03, 0x00, 0x9F,
         0x88, 0x03, 0x00},
        {0x9F, 0x88, 0x0C, 0x0A, 0x01, 0x9F, 0x88, 0x03, 0x04, 0x01, 0xBA, 0x86, 0x8A, 0x00, 0x00},
        {0x9F, 0x84, 0x40, 0x01, 0x05},
        {0x9F, 0x84, 0x00, 0x08, 0, 1, 0, 2, 0, 3, 0, 4},
        {0x9F, 0x80, 0x10, 0x00},
    };
    // Sessions 3 to 11 are open; 13 and 15 were never opened, so some APDUs are sent to unknown
    // sessions.
    const uint16_t sessions[] = {3, 5, 7, 9, 11, 13, 15};
    for (int round = 0; round < 3000; ++round) {
        Bytes b = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 3) {
            case 0: b[rng() % b.size()] = static_cast<uint8_t>(rng()); break;
            case 1: b.resize(rng() % (b.size() + 1)); break;
            default: b.push_back(static_cast<uint8_t>(rng())); break;
            }
            if (b.empty()) b.push_back(0x9F);
        }
        apdu(sessions[rng() % 7], b);
        toSession();
        // Every 50 rounds one second passes, so time-outs and repeated replies also run among the
        // mutated APDUs.
        if (round % 50 == 0) pass(100);
    }
}

// With the operator option the SAS session links the NDS resource: the
// connect request once the CAM runs the operator application, repeated after
// its time-out, the confirmation checked against the application id, the
// asynchronous messages routed only once connected, and the link over with
// the connection.
TEST_F(Rm, SasSessionsConnectTheNdsResourceWithTheOperatorOption) {
    // Restore clears the option again even when an ASSERT ends the test early.
    struct Restore {
        ~Restore() { operator_api_allowed = false; }
    } restore;
    operator_api_allowed = true;
    RM_Setup(2, 1);
    connect(0, 1);
    opened(1, 3, 0x00961001);
    pass();
    EXPECT_TRUE(apdus().empty()) << "the CAM's application is not known yet";
    // Only once the CAM's application is reported does the next pass send the connect request.
    nds_application_info(0, true, false);
    pass();
    const Bytes request = {0x9F, 0x9A, 0x00, 0x08, 0x00, 0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{3, request}}));
    // Before confirmation, an asynchronous message is not routed and is only logged.
    apdu(3, {0x9F, 0x9A, 0x07, 0x04, 0x00, 0x00, 0x01, 0x02});
    EXPECT_TRUE(logged("RM0: Unexpected SAS_async_msg."));
    // 499 ticks without confirmation send nothing. The 500th logs the time-out, and the following
    // pass sends the request again.
    pass(499);
    EXPECT_TRUE(apdus().empty());
    pass(1);
    EXPECT_TRUE(logged("RM0: SAS Connect RQST Timeout"));
    pass();
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{3, request}}));

    // Confirmed: the CAM's messages reach the NDS resource.
    apdu(3, {0x9F, 0x9A, 0x01, 0x08, 0, 0, 9, 1, 0, 0, 0, 1});  // one byte short
    EXPECT_TRUE(logged("RM0: Unexpected SAS_connect_cnf."));
    // With its full 9 bytes and the same id as the request, the confirmation links the session and
    // the NDS session opens.
    apdu(3, {0x9F, 0x9A, 0x01, 0x09, 0, 0, 9, 1, 0, 0, 0, 1, 0});
    EXPECT_TRUE(logged("RM0: SAS connect OK."));
    EXPECT_TRUE(logged("NDS0: Session Open"));
    // The last two bytes, 0x30 0x39 = 12345, are the serial the NDS resource logs.
    apdu(3, {0x9F, 0x9A, 0x07, 0x08, 0x00, 0x00, 0x05, 0x02, 0x00, 0x00, 0x30, 0x39});
    EXPECT_TRUE(logged("NDS0: CAM serial: 12345"));

    // The connection deleted: the NDS session closed, the application forgotten.
    disconnect(0, 1);
    EXPECT_TRUE(logged("NDS0: Session Closed"));
    resets();
    // The new connection starts unlinked: nothing is sent until the application is reported again.
    connect(0, 5);
    opened(5, 7, 0x00961001);
    pass();
    EXPECT_TRUE(apdus().empty());

    // A confirmation of another application fails the link.
    nds_application_info(0, true, false);
    pass();
    EXPECT_EQ(apdus(), (std::vector<std::pair<uint16_t, Bytes>>{{7, request}}));
    // The id ends in 2 where the request's ends in 1, so the link fails.
    apdu(7, {0x9F, 0x9A, 0x01, 0x09, 0, 0, 9, 1, 0, 0, 0, 2, 0});
    EXPECT_TRUE(logged("RM0: Unexpected SAS ID Mismatch."));
    EXPECT_TRUE(logged("RM0: SAS connect failed."));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.clear();
    }
    apdu(7, {0x9F, 0x9A, 0x07, 0x04, 0x00, 0x00, 0x01, 0x02});
    EXPECT_TRUE(logged("RM0: Unexpected SAS_async_msg."));
    disconnect(0, 5);
}

}  // namespace
