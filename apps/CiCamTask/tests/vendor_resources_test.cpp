// The vendor resources driven as the resource manager drives them, on the
// task's clock: the NDS exchange over SAS with the SERIAL and ndsChallenge
// stand-ins, and the CANAL+ Hospitality API's card, parental-level and
// software-upgrade exchanges; what each publishes as the slot's vendor data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <platform/log.h>
#include <platform/ticks.h>
#include <platform/timefuncs.h>
#include <testsupport/testsupport.h>

#include "libci/resources/canal.h"
#include "libci/resources/nds.h"
#include "profiles/cam_identity.h"
#include "slots/cam_slot.h"
#include "task/libci_config.h"

using namespace vornal::thrift::ci_module;
using Bytes = std::vector<uint8_t>;

namespace {

uint32_t g_tick = 1000;
uint32_t tick() { return g_tick; }

struct Sent {
    rm_session_handle session;
    uint32_t tag;
    Bytes body;
};
std::vector<Sent> g_sent;
bool g_sendFails = false;
int g_resets = 0;

int capture_send(rm_session_handle session, uint32_t tag, const uint8_t* body, uint32_t length, uint32_t) {
    if (g_sendFails) return -1;
    g_sent.push_back({session, tag, Bytes(body, body + length)});
    return 0;
}
void capture_reset(rm_session_handle) { ++g_resets; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The slots, the clocks and the resource manager's services in test hands;
// every line the resources log is kept.
class Vendor : public testing::Test {
protected:
    void SetUp() override {
        saved_ = libci_config;
        libci_config.debug_mask = 0x4800;
        start_slot_threads();
        stop_slot_threads();
        for (auto& s : cam_slots) s.status.camStatus.state = CAM_Ready;
        g_tick = 1000;
        vornal::set_tick_source(tick);
        // 2026-12-14 12:34:56 UTC: MJD 61388
        vornal::platformtime::setClock([] { return int64_t(1797251696); });
        vendor_rm = {capture_send, capture_reset};
        g_sent.clear();
        g_sendFails = false;
        g_resets = 0;
        vornal::setLogCapture([this](int, const std::string& line) {
            std::lock_guard<std::mutex> g(logMutex_);
            lines_.push_back(line);
        });
        path_ = std::getenv("PATH");
        const std::string sim = vornal::test::sourceDir() + "/sim";
        setenv("PATH", (sim + "/serial:" + sim + "/ndschallenge:" + path_).c_str(), 1);
        for (const char* name : {"SERIAL", "NDSCHALLENGE"}) {
            setenv((std::string(name) + "_RECORD").c_str(), (root_.path() + "/" + name + ".record").c_str(), 1);
            setenv((std::string(name) + "_REPLY").c_str(), (root_.path() + "/" + name + ".reply").c_str(), 1);
        }
        root_.write("/SERIAL.reply", "HOST-0001\nOK\n");
    }
    void TearDown() override {
        nds_end();
        cplus_end();
        vendor_rm = {};
        vornal::setLogCapture({});
        vornal::set_tick_source(nullptr);
        vornal::platformtime::setClock({});
        setenv("PATH", path_.c_str(), 1);
        libci_config = saved_;
        stop_slot_threads();
    }
    void advance(uint32_t ticks) { g_tick += ticks; }
    int logged(const std::string& text) {
        std::lock_guard<std::mutex> g(logMutex_);
        int n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }
    const VornalAPIData& published(unsigned slot = 0) { return cam_slots[slot].status.camStatus.vornalAPIData; }
    Bytes take_sent() {
        EXPECT_EQ(g_sent.size(), 1u);
        if (g_sent.empty()) return {};
        Bytes b = g_sent.back().body;
        g_sent.clear();
        return b;
    }

    libci_config_t saved_;
    vornal::test::ScratchRoot root_;
    std::string path_;
    std::mutex logMutex_;
    std::vector<std::string> lines_;
};

// ---- NDS ----

// A CAM-to-host message: number, length field, type, payload.
Bytes nds(uint8_t type, const Bytes& payload, uint8_t number = 0x40) {
    Bytes m = {number, static_cast<uint8_t>((payload.size() + 1) >> 8), static_cast<uint8_t>(payload.size() + 1), type};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}
Bytes selector_msg(const Bytes& data) {
    Bytes p = {0x00, 0x01, 0x5A, static_cast<uint8_t>(data.size())};
    p.insert(p.end(), data.begin(), data.end());
    for (size_t i = 0; i < data.size(); ++i) p.push_back(0xFF);  // positive mask
    for (size_t i = 0; i < data.size(); ++i) p.push_back(0x00);  // negative mask
    return nds(1, p);
}
const Bytes SELECTOR_1670 = {0x06, 0x86, 0x00, 0x02, 0x01, 0x03, 0x00, 0x07};  // model 1670 HW 2 FW 259 LS 7

class Nds : public Vendor {
protected:
    void SetUp() override {
        Vendor::SetUp();
        nds_init(2);
    }
    // Opens slot 0's NDS session as the resource manager does.
    sas_context* open() {
        EXPECT_TRUE(nds_application_info(0, true, false));
        sas_context* c = nds_open_request(0, session_);
        EXPECT_NE(c, nullptr);
        if (c == nullptr) return nullptr;
        EXPECT_EQ(c->connected(c->handle, 0), 0);
        return c;
    }
    void message(sas_context* c, const Bytes& m) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[m.size() + 1]);  // exact size for ASan
        std::memcpy(copy.get(), m.data(), m.size());
        c->message(c->handle, copy.get(), static_cast<uint32_t>(m.size()));
    }
    // A new session up to the selector request (the selector is read only
    // when asked).
    void ask_selector(sas_context* c) {
        c->close(c->handle, 0);
        ASSERT_EQ(nds_open_request(0, session_), c);
        ASSERT_EQ(c->connected(c->handle, 0), 0);
        greet_and_answer(c);
        advance(201);
        nds_poll();
        ASSERT_EQ(g_sent.size(), 1u);
        g_sent.clear();
    }
    // From an open session through the greeting and the challenge.
    void greet_and_answer(sas_context* c) {
        advance(201);
        nds_poll();
        ASSERT_EQ(g_sent.size(), 1u);
        g_sent.clear();
        root_.write("/NDSCHALLENGE.reply", std::string(64, 'A') + "\n");
        message(c, nds(11, {0x00, 0x02, 0x01, 0xAB}));
        g_sent.clear();
    }
    int session_data_ = 0;
    rm_session_handle session_ = &session_data_;
};

TEST_F(Nds, TheWholeExchangeIsPublished) {
    EXPECT_EQ(nds_open_request(0, session_), nullptr);  // operator application not known yet
    EXPECT_TRUE(nds_application_info(0, true, false));
    EXPECT_FALSE(nds_application_info(5, true, false));
    sas_context* c = nds_open_request(0, session_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Bytes(c->appId, c->appId + 8), (Bytes{0x00, 0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(nds_open_request(0, session_), nullptr);  // one session at a time
    EXPECT_EQ(c->connected(c->handle, 0), 0);
    EXPECT_EQ(logged("NDS0: Session Open"), 1);

    // The greeting 201 ticks after the session opened: the host identity from
    // SERIAL little-endian, then the UTC time.
    advance(200);
    nds_poll();
    EXPECT_TRUE(g_sent.empty());
    advance(1);
    nds_poll();
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].tag, 0x9F9A07u);
    EXPECT_EQ(g_sent[0].session, session_);
    Bytes want = {0x00, 0x00, 0x0F, 10, 0x08};
    const uint64_t host = host_serial_hash("HOST-0001");
    for (int i = 0; i < 8; ++i) want.push_back(static_cast<uint8_t>(host >> (8 * i)));
    const uint64_t utc = GetUTCTime();
    EXPECT_EQ(utc >> 24, 61388u);
    for (int i = 0; i < 5; ++i) want.push_back(static_cast<uint8_t>(utc >> (8 * (4 - i))));
    EXPECT_EQ(take_sent(), want);
    EXPECT_EQ(want.size(), 18u);

    // The challenge answered through ndsChallenge; the counter moved on.
    root_.write("/NDSCHALLENGE.reply", "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff\n");
    message(c, nds(11, {0x00, 0x02, 0x01, 0xAB}));
    EXPECT_EQ(readFile(root_.path() + "/NDSCHALLENGE.record"), "01AB\n");
    Bytes response = take_sent();
    ASSERT_EQ(response.size(), 37u);
    EXPECT_EQ(Bytes(response.begin(), response.begin() + 5), (Bytes{0x01, 0x00, 0x22, 12, 0x20}));
    EXPECT_EQ(response[5], 0x00);
    EXPECT_EQ(response[20], 0xFF);
    EXPECT_EQ(response[36], 0xFF);

    // The selector asked 201 ticks later.
    advance(200);
    nds_poll();
    EXPECT_TRUE(g_sent.empty());
    advance(1);
    nds_poll();
    EXPECT_EQ(take_sent(), (Bytes{0x02, 0x00, 0x01, 0x00}));

    message(c, selector_msg(SELECTOR_1670));
    message(c, nds(2, {0x00, 0x00, 0x30, 0x39}));
    message(c, nds(3, {0x01, 0x2F, 0xA3, 0xF4, 0x03, 0x09, 0x8C}));  // card 799273987, CAID 0x098C
    EXPECT_EQ(logged("NDS0: Smartcard Serial: 7992739875 CAID 2444"), 1);
    nds_poll();  // publishes what changed
    const VornalAPIData& d = published();
    EXPECT_EQ(d.camSerialNumber, "0000012345");
    EXPECT_EQ(d.smcSerialNumber, "7992739875");
    EXPECT_EQ(d.camHwVersion, (1670LL << 16) | 2);
    EXPECT_EQ(d.camFwVersion, (259LL << 16) | 7);
    EXPECT_EQ(d.ssu_state, 1);
    EXPECT_EQ(d.subscriptionHoursRemaining, 255);
    EXPECT_EQ(d.ndsSSUData.oui, 0x00015A);
    EXPECT_EQ(d.ndsSSUData.selector_data, std::string(SELECTOR_1670.begin(), SELECTOR_1670.end()));
    EXPECT_EQ(d.ndsSSUData.selector_mask_p, std::string(8, '\xFF'));
    EXPECT_EQ(d.ndsSSUData.selector_mask_n, std::string(8, '\0'));

    // A card number whose product needs 64 bits; a card taken out.
    message(c, nds(3, {0x00}));
    message(c, nds(3, {0x01, 0xEE, 0x6B, 0x28, 0x00, 0x09, 0x8C}));  // 4000000000
    nds_poll();
    EXPECT_EQ(published().smcSerialNumber, "40000000006");
    message(c, nds(3, {0x02}));
    nds_poll();
    EXPECT_EQ(published().smcSerialNumber, "0000000000");

    // Closing: the record publishes only the SSU state; a new open is accepted.
    EXPECT_EQ(c->close(c->handle, 0), 1);
    nds_poll();
    EXPECT_EQ(published().camSerialNumber, "");
    EXPECT_EQ(published().smcSerialNumber, "0000000000");
    EXPECT_EQ(published().ssu_state, 1);
    EXPECT_EQ(published().ndsSSUData.selector_data, "");
    EXPECT_NE(nds_open_request(0, session_), nullptr);
}

TEST_F(Nds, TimeOutsAndRetriesOnTheTaskClock) {
    sas_context* c = open();
    ASSERT_NE(c, nullptr);

    // No greeting without the host identity or a set clock: tried again at
    // every poll.
    root_.write("/SERIAL.reply", "no serial\n");
    advance(201);
    nds_poll();
    EXPECT_TRUE(g_sent.empty());
    vornal::platformtime::setClock([] { return int64_t(1000); });  // 1970: not set
    root_.write("/SERIAL.reply", "HOST-0001\nOK\n");
    nds_poll();
    EXPECT_TRUE(g_sent.empty());
    vornal::platformtime::setClock([] { return int64_t(1797251696); });
    g_sendFails = true;
    nds_poll();
    g_sendFails = false;
    nds_poll();
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].body[0], 0x00);  // a failed send does not use up a number
    g_sent.clear();

    // A challenge whose declared length differs is not answered: the
    // greeting goes again only after 10001 ticks.
    message(c, nds(11, {0x00, 0x03, 0x01, 0xAB}));
    EXPECT_EQ(logged("NDS0: Challenge Size mismatch"), 1);
    EXPECT_TRUE(g_sent.empty());
    advance(10000);
    nds_poll();
    EXPECT_TRUE(g_sent.empty());
    advance(1);
    nds_poll();
    EXPECT_EQ(logged("NDS0: Challenge timed out"), 1);
    nds_poll();  // the stamp is the greeting's: due again at once
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].body[3], 10);
    g_sent.clear();

    // The selector request repeated after 10001 ticks without an answer.
    root_.write("/NDSCHALLENGE.reply", std::string(64, '1'));
    message(c, nds(11, {0x00, 0x01, 0x7F}));
    g_sent.clear();
    advance(201);
    nds_poll();
    EXPECT_EQ(take_sent(), (Bytes{0x03, 0x00, 0x01, 0x00}));
    advance(10001);
    nds_poll();
    EXPECT_EQ(logged("NDS0: SWDL_Selector_Bytes_Msg Timeout"), 1);
    advance(201);
    nds_poll();
    EXPECT_EQ(take_sent(), (Bytes{0x04, 0x00, 0x01, 0x00}));
}

TEST_F(Nds, MessageCases) {
    sas_context* c = open();
    ASSERT_NE(c, nullptr);
    // Before the selector was asked.
    message(c, selector_msg(SELECTOR_1670));
    EXPECT_EQ(logged("NDS0: Selector bytes msg - out of sync"), 1);
    greet_and_answer(c);
    advance(201);
    nds_poll();
    g_sent.clear();

    struct Case {
        const char* name;
        Bytes message;
        const char* line;  // logged once, or "" for a message dropped without a line
    };
    Bytes wrongLength = nds(2, {0, 0, 0, 1});
    wrongLength[2] += 1;
    Bytes cutSelector = selector_msg(SELECTOR_1670);
    cutSelector.resize(cutSelector.size() - 1);
    cutSelector[2] -= 1;
    const Case cases[] = {
        {"length field not the length - 3", wrongLength, ""},
        {"no type", {0x40, 0x00, 0x00}, ""},
        {"type 0", nds(0, {}), "NDS0: Unknown async msg"},
        {"type 12", nds(12, {1, 2}), "NDS0: Unknown async msg"},
        {"type 7", nds(7, {}), "NDS0: Unknown async msg"},
        {"selector shorter than 3n", cutSelector, "NDS0: Selector bytes msg - size mismatch"},
        {"selector without its n", nds(1, {0x00, 0x01}), "NDS0: Selector bytes msg - size mismatch"},
        {"static diagnostics cut", nds(2, {0x00, 0x01}), "NDS0: Truncated async msg 2"},
        {"card inserted without its number", nds(3, {0x01, 0x00}), "NDS0: Truncated async msg 3"},
        {"challenge without its length", nds(11, {0x00}), "NDS0: Challenge Size mismatch"},
    };
    for (const Case& k : cases) {
        const size_t before = lines_.size();
        message(c, k.message);
        if (*k.line != '\0') EXPECT_EQ(logged(k.line), 1) << k.name;
        else EXPECT_EQ(lines_.size(), before) << k.name;
        lines_.clear();
    }
    EXPECT_TRUE(g_sent.empty());

    // A selector of 7 bytes: published, versions invalid.
    const Bytes seven = {0x06, 0x86, 0, 1, 0, 2, 0};
    message(c, selector_msg(seven));
    EXPECT_EQ(logged("NDS0: Selector size not compatible. CAM version data invalidated."), 1);
    nds_poll();
    EXPECT_EQ(published().ndsSSUData.selector_data, std::string(seven.begin(), seven.end()));
    EXPECT_EQ(published().camHwVersion, 0);

    // The same selector again: no "New selector data", still published.
    lines_.clear();
    cam_slots[0].status.camStatus.vornalAPIData = VornalAPIData();
    ask_selector(c);
    message(c, selector_msg(seven));
    EXPECT_EQ(logged("NDS0: Selector Bytes msg"), 1);
    EXPECT_EQ(logged("New selector data"), 0);
    nds_poll();
    EXPECT_EQ(published().ndsSSUData.selector_data, std::string(seven.begin(), seven.end()));

    // An unknown model.
    ask_selector(c);
    message(c, selector_msg({0x12, 0x34, 0, 1, 0, 2, 0, 3}));
    EXPECT_EQ(logged("NDS0: Unknown CAM model 1234. CAM version data invalidated."), 1);

    // A selector longer than the published fields: its versions, no selector,
    // an error line even with the NDS lines off.
    libci_config.debug_mask = 0;
    Bytes big(33, 0x00);
    big[0] = 0x06;
    big[1] = 0x7C;  // 1660
    big[3] = 9;
    ask_selector(c);
    message(c, selector_msg(big));
    EXPECT_EQ(logged("NDS0: Selector of 33 bytes does not fit the vendor data: published without it"), 1);
    nds_poll();
    EXPECT_EQ(published().camHwVersion, (1660LL << 16) | 9);
    EXPECT_EQ(published().ndsSSUData.selector_data, "");
    EXPECT_EQ(published().ndsSSUData.oui, 0x00015A);
}

TEST_F(Nds, SessionStatesAndTheCamsApplication) {
    nds_application_info(1, false, false);
    EXPECT_EQ(nds_open_request(1, session_), nullptr);  // no session set up
    EXPECT_EQ(logged("NDS1: CAM does not support KORA Italy Application"), 1);

    nds_application_info(0, true, false);
    sas_context* c = nds_open_request(0, session_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->connected(nullptr, 0), -1);
    EXPECT_EQ(c->connected(c->handle, -1), -1);  // still awaiting
    EXPECT_EQ(c->connected(c->handle, 3), 1);
    EXPECT_EQ(logged("NDS0: Session Rejected"), 1);
    EXPECT_EQ(c->connected(c->handle, 0), -1);  // not awaited any more
    message(c, nds(2, {0, 0, 0, 9}));        // ignored: the session is not open
    EXPECT_EQ(logged("Static Diagnostics"), 0);
    advance(500);
    nds_poll();
    EXPECT_TRUE(g_sent.empty());

    // A CAM gone: its application is unknown until it reports it again; the
    // rejected connection is over (the resource manager dropped its context).
    nds_forget_application(0);
    EXPECT_EQ(nds_open_request(0, session_), nullptr);
    nds_application_info(0, true, false);
    c = nds_open_request(0, session_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->close(c->handle, 1), 1);
    nds_forget_application(0);
    EXPECT_TRUE(nds_application_info(0, false, true));
    EXPECT_EQ(logged("NDS0: CAM in booloader mode. -> Rescue Mode?"), 1);
    EXPECT_EQ(nds_take_reset_request(0), 0);
    EXPECT_EQ(nds_take_reset_request(7), 0);
    EXPECT_EQ(logged("CICAM download aborted"), 0);  // no upgrade is ever offered
}

TEST(NdsLuhn, CheckDigits) {
    const std::pair<uint64_t, unsigned> cases[] = {{799273987, 5}, {4000000000, 6}, {0, 0}, {7992739871, 3}, {1, 8}};
    for (const auto& [number, digit] : cases) EXPECT_EQ(luhn_check_digit(number), digit) << number;
}

TEST_F(Nds, MutatedMessagesStayInTheirBodies) {
    sas_context* c = open();
    ASSERT_NE(c, nullptr);
    greet_and_answer(c);
    std::mt19937 rng(114);
    const Bytes seeds[] = {selector_msg(SELECTOR_1670), nds(2, {0, 0, 1, 2}), nds(3, {1, 1, 2, 3, 4, 5, 6}),
                           nds(11, {0x00, 0x02, 0x01, 0xAB})};
    root_.write("/NDSCHALLENGE.reply", "");
    for (int round = 0; round < 3000; ++round) {
        Bytes m = seeds[round % 4];
        for (int e = 1 + static_cast<int>(rng() % 3); e > 0; --e) {
            const size_t at = rng() % m.size();
            if (rng() % 3 == 0) m.resize(at);
            else m[at] = static_cast<uint8_t>(rng());
            if (m.empty()) m.push_back(static_cast<uint8_t>(rng()));
        }
        if (rng() % 2 == 0 && m.size() >= 3) {  // mostly a consistent length field
            m[1] = static_cast<uint8_t>((m.size() - 3) >> 8);
            m[2] = static_cast<uint8_t>(m.size() - 3);
        }
        message(c, m);
        if (round % 50 == 0) {
            advance(10001);
            nds_poll();
            g_sent.clear();
        }
    }
}

// ---- CANAL+ ----

class Cplus : public Vendor {
protected:
    void SetUp() override {
        Vendor::SetUp();
        cplus_init(2);
    }
    void apdu(cplus_record* r, uint32_t tag, const Bytes& body) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[body.size() + 1]);  // exact size for ASan
        if (!body.empty()) std::memcpy(copy.get(), body.data(), body.size());
        cplus_apdu(r, apdu_env{session_, copy.get(), tag, static_cast<uint32_t>(body.size())});
    }
    void poll(cplus_record* r) { cplus_poll(r, session_); }
    // The tags sent since the last look, in order.
    std::vector<uint32_t> sent_tags() {
        std::vector<uint32_t> tags;
        for (const Sent& s : g_sent) tags.push_back(s.tag);
        g_sent.clear();
        return tags;
    }
    int session_data_ = 0;
    rm_session_handle session_ = &session_data_;
};

Bytes rsm_answer(uint8_t state, const Bytes& card = {0x12, 0x34, 0x56, 0x78, 0x90, 0x00}, uint8_t hours = 48,
                 const char* serial = "CAM0000000042A") {
    Bytes b(serial, serial + 14);
    b.push_back(state);
    b.insert(b.end(), card.begin(), card.end());
    for (uint8_t x : {0x00, 0x00, 0x01, 0x00}) b.push_back(x);  // CAID 0x100
    b.push_back(hours);
    return b;
}

TEST_F(Cplus, CardMoralityAndVersionsArePublished) {
    EXPECT_EQ(cplus_session_open(2), nullptr);
    cplus_record* r = cplus_session_open(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(cplus_session_open(0), nullptr);  // already open
    EXPECT_EQ(published().camSerialNumber, "");

    // Both enquiries once their delays have passed.
    advance(200);
    poll(r);
    EXPECT_TRUE(sent_tags().empty());
    advance(1);
    poll(r);
    EXPECT_EQ(sent_tags(), (std::vector<uint32_t>{0x9FC100, 0x9FC000}));

    apdu(r, 0x9FC101, rsm_answer(0));
    EXPECT_EQ(published().camSerialNumber, "CAM0000000042A");
    EXPECT_EQ(published().smcSerialNumber, "6923456789090");
    EXPECT_EQ(published().subscriptionHoursRemaining, 48);
    EXPECT_EQ(logged("Cplus CAID: 0100"), 1);
    apdu(r, 0x9FC101, rsm_answer(0));
    EXPECT_EQ(logged("Cplus New CAM Detected"), 1);  // the same CAM twice

    apdu(r, 0x9FC001, {0x34, 0x12, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A});
    EXPECT_EQ(published().providerId, 0x1234);
    EXPECT_EQ(published().camHwVersion, 0x01020304);
    EXPECT_EQ(published().camFwVersion, 0x0A0B0C0D);
    EXPECT_EQ(published().ssu_state, 1);

    // The level asked, then set to the host's level (0 on this host) while it differs.
    poll(r);
    EXPECT_EQ(sent_tags(), (std::vector<uint32_t>{0x9FC201}));
    apdu(r, 0x9FC202, {5});
    poll(r);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].tag, 0x9FC200u);
    EXPECT_EQ(g_sent[0].body, Bytes{0});
    g_sent.clear();
    apdu(r, 0x9FC202, {0});
    poll(r);
    EXPECT_TRUE(sent_tags().empty());

    // A card in another state: no card number, level or hours.
    apdu(r, 0x9FC101, rsm_answer(1));
    EXPECT_EQ(published().smcSerialNumber, "0000000000");
    EXPECT_EQ(published().subscriptionHoursRemaining, 0);
    apdu(r, 0x9FC101, rsm_answer(9));
    EXPECT_EQ(logged("Cplus Invalid rsm_state"), 1);

    // Malformed answers: shorter than the state, or a state-0 answer without
    // its card fields.
    for (size_t length : {0, 14, 15, 25}) {
        apdu(r, 0x9FC101, rsm_answer(1));
        Bytes b = rsm_answer(0);
        b.resize(length);
        apdu(r, 0x9FC101, b);
        EXPECT_EQ(published().smcSerialNumber, "0000000000") << length;
    }
    EXPECT_EQ(logged("Cplus Malformed rsm_info_answ"), 4);

    EXPECT_EQ(cplus_session_closed(r), 1);
    EXPECT_EQ(published().camSerialNumber, "");
    EXPECT_EQ(published().smcSerialNumber, "0000000000");
    EXPECT_EQ(published().providerId, 0);
    EXPECT_EQ(cplus_session_closed(nullptr), 1);
    poll(r);
    EXPECT_TRUE(sent_tags().empty());
}

TEST_F(Cplus, TimeOutsOnTheTaskClock) {
    cplus_record* r = cplus_session_open(0);
    ASSERT_NE(r, nullptr);
    advance(201);
    poll(r);
    sent_tags();

    // Unanswered: the enquiry again after 20 s, the info request after 2001 ticks.
    advance(2000);
    poll(r);
    EXPECT_EQ(logged("Cplus SW Upgrade Enq Timeout") + logged("Cplus rsm_info_answ timeout"), 0);
    advance(1);
    poll(r);
    EXPECT_EQ(logged("Cplus SW Upgrade Enq Timeout"), 1);
    EXPECT_EQ(logged("Cplus rsm_info_answ timeout"), 1);
    advance(201);
    poll(r);
    EXPECT_EQ(sent_tags(), (std::vector<uint32_t>{0x9FC100, 0x9FC000}));

    apdu(r, 0x9FC001, {1, 0, 1, 0, 0, 0, 1, 0, 0, 0});  // versions known: no more info requests

    // Refreshes: three after 10 s each, then hourly; a changed card restarts them.
    apdu(r, 0x9FC101, rsm_answer(0));
    poll(r);
    EXPECT_EQ(sent_tags(), (std::vector<uint32_t>{0x9FC201}));
    apdu(r, 0x9FC202, {0});  // the host's level: nothing to set
    const auto refreshes_after = [&](uint32_t ticks, const Bytes& answer) {
        const int before = logged("Cplus rsm_info_answ refresh");
        advance(ticks);
        poll(r);
        if (logged("Cplus rsm_info_answ refresh") == before) return false;
        advance(201);
        poll(r);
        EXPECT_EQ(sent_tags(), (std::vector<uint32_t>{0x9FC100}));
        apdu(r, 0x9FC101, answer);
        return true;
    };
    EXPECT_FALSE(refreshes_after(1000, rsm_answer(0)));
    EXPECT_TRUE(refreshes_after(1, rsm_answer(0)));
    EXPECT_TRUE(refreshes_after(1001, rsm_answer(0)));
    EXPECT_TRUE(refreshes_after(1001, rsm_answer(0)));
    EXPECT_FALSE(refreshes_after(1001, rsm_answer(0)));
    EXPECT_FALSE(refreshes_after(358999, rsm_answer(0)));
    EXPECT_TRUE(refreshes_after(1, rsm_answer(0, {0x99, 0, 0, 0, 0, 1})));  // hourly; another card
    EXPECT_TRUE(refreshes_after(1001, rsm_answer(0)));

    // The level's answer awaited 3 s.
    apdu(r, 0x9FC202, {7});
    poll(r);
    EXPECT_EQ(sent_tags(), (std::vector<uint32_t>{0x9FC200}));
    advance(300);
    poll(r);
    EXPECT_EQ(logged("Cplus morality_lvl_info timeout"), 0);
    advance(1);
    poll(r);
    EXPECT_EQ(logged("Cplus morality_lvl_info timeout"), 1);
    poll(r);
    EXPECT_EQ(sent_tags(), (std::vector<uint32_t>{0x9FC201}));
}
TEST_F(Cplus, DownloadsAndResets) {
    cplus_record* r = cplus_session_open(0);
    ASSERT_NE(r, nullptr);
    advance(201);
    poll(r);
    sent_tags();

    // Progress seen while idle: the download is watched, the card no longer asked.
    apdu(r, 0x9FC004, {10});
    EXPECT_EQ(logged("Cplus Monitoring CAM download"), 1);
    EXPECT_EQ(published().ssu_state, 2);
    for (int i = 0; i < 5; ++i) {
        advance(2001);
        poll(r);
        EXPECT_TRUE(sent_tags().empty());
        apdu(r, 0x9FC004, {static_cast<uint8_t>(20 + i)});
    }
    // 120 s without progress: a reset, and the card asked again.
    advance(11999);
    poll(r);
    EXPECT_EQ(g_resets, 0);
    advance(1);
    poll(r);
    EXPECT_EQ(g_resets, 1);
    EXPECT_EQ(logged("Cplus SW Upgrade timed out"), 1);
    advance(201);
    poll(r);
    EXPECT_EQ(sent_tags(), (std::vector<uint32_t>{0x9FC100}));
    apdu(r, 0x9FC101, rsm_answer(1));
    EXPECT_EQ(published().ssu_state, 1);

    // Completion: an error result resets; a success that keeps running does not.
    apdu(r, 0x9FC005, {3, 0, 5});
    EXPECT_EQ(g_resets, 2);
    EXPECT_EQ(logged("Cplus Download Error 5"), 1);
    apdu(r, 0x9FC004, {90});
    apdu(r, 0x9FC005, {0, 1});
    EXPECT_EQ(g_resets, 2);
    apdu(r, 0x9FC005, {0, 1});  // not downloading any more
    EXPECT_EQ(g_resets, 3);
    apdu(r, 0x9FC005, {0});
    EXPECT_EQ(logged("Cplus Malformed sw_upgrade_complete"), 1);

    // The CAM's own reset request.
    apdu(r, 0x9FC300, {});
    EXPECT_EQ(g_resets, 4);

    // Confirmations nobody asked for, unknown tags, short bodies.
    apdu(r, 0x9FC003, {0});
    apdu(r, 0x9FC001, {1, 2, 3});
    apdu(r, 0x9FC202, {});
    apdu(r, 0x9FC0FF, {});
    EXPECT_EQ(logged("Cplus Unexpected sw_start_info_cnf"), 1);
    EXPECT_EQ(logged("Cplus Unexpected sw_upgrade_info_cnf"), 1);
    EXPECT_EQ(logged("Cplus Unexpected APDU - 009fc0ff"), 1);
    EXPECT_EQ(g_resets, 4);

    // A failed send is tried again at the next poll.
    cplus_session_closed(r);
    r = cplus_session_open(0);
    advance(201);
    g_sendFails = true;
    poll(r);
    g_sendFails = false;
    poll(r);
    EXPECT_EQ(sent_tags(), (std::vector<uint32_t>{0x9FC100, 0x9FC000}));
}

TEST(CplusSerial, SmartCardNumbers) {
    const uint8_t a[5] = {0x12, 0x34, 0x56, 0x78, 0x90}, b[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(cplus_smartcard_serial(a), 6923456789090ULL);
    // 68000000000: 680000000 mod 23 = 9
    EXPECT_EQ(cplus_smartcard_serial(b), 6800000000009ULL);
}

TEST_F(Cplus, MutatedApdusStayInTheirBodies) {
    cplus_record* r = cplus_session_open(0);
    ASSERT_NE(r, nullptr);
    std::mt19937 rng(115);
    const uint32_t tags[] = {0x9FC001, 0x9FC003, 0x9FC004, 0x9FC005, 0x9FC101, 0x9FC202, 0x9FC300};
    for (int round = 0; round < 5000; ++round) {
        Bytes body = round % 3 == 0 ? rsm_answer(static_cast<uint8_t>(rng() % 5)) : Bytes(rng() % 30);
        for (auto& x : body)
            if (rng() % 4 == 0) x = static_cast<uint8_t>(rng());
        body.resize(rng() % (body.size() + 1));
        apdu(r, tags[rng() % 7], body);
        if (round % 20 == 0) {
            advance(rng() % 4000);
            poll(r);
        }
    }
    g_sent.clear();
}

}  // namespace
