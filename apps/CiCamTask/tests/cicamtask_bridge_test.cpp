// The CI task as a program on a module board whose CI bridge is camsim: the
// CIMaX+ chip or the ECP5 FPGA with the CAM interface core, with cards in
// both slots, modulesim as the main task.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <chrono>
#include <thread>
#include <utility>

#include <headendcommon/userlog.h>

#include "../src/libci/driver/cimax.h"
#include "../src/profiles/cam_identity.h"
#include "bridge_board.h"

using bridge_test::Board;
using bridge_test::json;
using bridge_test::transportConnected;
using bridge_test::UserLogMaster;

namespace {

constexpr int CAM_EXTRACTED = 0;
constexpr int CAM_INSERTED = 1;
constexpr int ALARM_CI_HARDWARE = 4001;

bool has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }
int last(const std::vector<int>& v) { return v.empty() ? -1 : v.back(); }

// The chip's register exchanges in camsim's journal: {op, address, count, value}.
struct RegisterAccess {
    std::string op;
    int address;
    int count;
    int value;
};
std::vector<RegisterAccess> registerAccesses(const std::vector<json>& journal) {
    std::vector<RegisterAccess> out;
    for (const auto& j : journal) {
        const std::string op = j.value("op", "");
        if (op != "reg-write" && op != "reg-read") continue;
        out.push_back({op, j["addr"].get<int>(), j["count"].get<int>(), j["value"].is_null() ? -1 : j["value"].get<int>()});
    }
    return out;
}

size_t indexOf(const std::vector<json>& journal, const std::string& key, const std::string& value, size_t from = 0) {
    for (size_t i = from; i < journal.size(); ++i)
        if (journal[i].value(key, "") == value) return i;
    return journal.size();
}

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CimaxBoard, BothCardsComeUpAfterTheFirmwareAndTheScriptAndTheTaskStopsOnSigterm) {
    Board board({"--bridge", "cimax", "--card", "0=unknown", "--card", "1=smit-kora-ciplus"});
    ASSERT_TRUE(board.ready());
    ASSERT_TRUE(vornal::test::waitFor([&] {
        return has(board.states(9520), CAM_INSERTED) && has(board.states(9530), CAM_INSERTED) &&
               transportConnected(board.journal(), 0) && transportConnected(board.journal(), 1);
    })) << board.log();
    EXPECT_EQ(board.call(9500, R"(["getCiHardware"])"), "1");
    EXPECT_EQ(board.call(9510, R"(["getCiHardware"])"), "1");

    const auto journal = board.journal();
    // The firmware: each chunk written then read back, in the chip's chunks.
    std::vector<RegisterAccess> firmware;
    for (const auto& a : registerAccesses(journal))
        if (a.address >= 0x8000) firmware.push_back(a);
    std::vector<std::pair<int, int>> chunks;
    for (int a = 0x8000; a < 0xCFFA; a += a <= 0xCF7A ? 128 : 0xCFFA - a) chunks.push_back({a, a <= 0xCF7A ? 128 : 0xCFFA - a});
    chunks.push_back({0xFFFA, 6});
    ASSERT_EQ(firmware.size(), 2 * chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(firmware[2 * i].op, "reg-write") << i;
        EXPECT_EQ(firmware[2 * i + 1].op, "reg-read") << i;
        for (size_t k : {2 * i, 2 * i + 1}) {
            EXPECT_EQ(firmware[k].address, chunks[i].first) << i;
            EXPECT_EQ(firmware[k].count, chunks[i].second) << i;
        }
    }
    EXPECT_EQ(chunks[chunks.size() - 2].second, 122);
    // The checksum over the image's code and vector table, the start frame,
    // then the initialisation script's writes in their order.
    const auto image = fileBytes(board.root().path() + "/lib/firmware/cimax_spidvb_211.bin");
    ASSERT_EQ(image.size(), 0x10000u);
    const uint16_t sum = cimax_checksum(cimax_checksum(0, image.data() + 0x8000, 0xCFFA - 0x8000), image.data() + 0xFFFA, 6);
    const size_t bist = indexOf(journal, "event", "bist");
    ASSERT_LT(bist, journal.size());
    EXPECT_EQ(journal[bist]["checksum"], sum);
    EXPECT_EQ(journal[bist]["ok"], true);
    const size_t start = indexOf(journal, "op", "fw-start", bist);
    ASSERT_LT(start, journal.size());
    std::vector<std::pair<int, int>> writes;
    for (size_t i = start; i < journal.size() && writes.size() < 28; ++i)
        if (journal[i].value("op", "") == "reg-write") writes.push_back({journal[i]["addr"], journal[i]["value"]});
    const std::vector<std::pair<int, int>> script = {
        {0x0048, 0x00}, {0x0049, 0x3E}, {0x0048, 0x78}, {0x022D, 0x00}, {0x022E, 0x00}, {0x0221, 0x05},
        {0x0222, 0x7F}, {0x0223, 0x7F}, {0x0231, 0x0F}, {0x0227, 0x01}, {0x0229, 0x41}, {0x0228, 0x01},
        {0x022A, 0x41}, {0x020D, 0x03}, {0x0203, 0x00}, {0x0202, 0x00}, {0x0210, 0x03}, {0x0211, 0x03},
        {0x0203, 0x01}, {0x020B, 0x03}, {0x020D, 0x01}, {0x0202, 0x28}, {0x0230, 0x00}, {0x022F, 0x00},
        {0x022F, 0x21}, {0x022E, 0xC6}, {0x022D, 0x54}};
    writes.resize(std::min(writes.size(), script.size()));
    EXPECT_EQ(writes, script);

    EXPECT_EQ(board.finish(true), 0) << board.log();
    EXPECT_TRUE(board.logHas("libci_end: libci stopped OK"));
    EXPECT_TRUE(board.logHas("CIMAX_Term: OK"));
}

TEST(CimaxBoard, CardsPulledOutPutBackAndResetFollowTheRoutingAndThePublishedState) {
    Board board({"--bridge", "cimax", "--card", "0=unknown", "--card", "1=unknown"});
    ASSERT_TRUE(board.ready());
    ASSERT_TRUE(vornal::test::waitFor([&] {
        return transportConnected(board.journal(), 0) && transportConnected(board.journal(), 1) &&
               last(board.states(9520)) == CAM_INSERTED && last(board.states(9530)) == CAM_INSERTED;
    })) << board.log();
    // Slot 0's routing bits: 0x0230 bits 5-6 set while the stream goes
    // through the module, clear in bypass.
    auto lastRouting = [&] {
        int a = -1;
        for (const auto& r : registerAccesses(board.journal()))
            if (r.op == "reg-write" && r.address == 0x0230) a = r.value;
        return a;
    };
    EXPECT_EQ(lastRouting() & 0x60, 0x60);

    ASSERT_EQ(board.ctl("extract 0"), "ok");
    ASSERT_TRUE(vornal::test::waitFor([&] { return last(board.states(9520)) == CAM_EXTRACTED; })) << board.log();
    EXPECT_TRUE(vornal::test::waitFor([&] { return (lastRouting() & 0x60) == 0; }));
    EXPECT_EQ(last(board.states(9530)), CAM_INSERTED);

    const size_t before = board.journal().size();
    ASSERT_EQ(board.ctl("insert 0 smardtv-mediaguard"), "ok");
    ASSERT_TRUE(vornal::test::waitFor([&] {
        const auto j = board.journal();
        return last(board.states(9520)) == CAM_INSERTED &&
               transportConnected(std::vector<json>(j.begin() + static_cast<long>(before), j.end()), 0);
    })) << board.log();
    EXPECT_EQ(lastRouting() & 0x60, 0x60);

    // A card pulled out and put back at once on slot 1.
    const size_t published = board.states(9530).size();
    ASSERT_EQ(board.ctl("reset 1"), "ok");
    ASSERT_TRUE(vornal::test::waitFor([&] {
        const auto s = board.states(9530);
        return s.size() > published + 1 && last(s) == CAM_INSERTED;
    })) << board.log();
    const auto s = board.states(9530);
    EXPECT_TRUE(has(std::vector<int>(s.begin() + static_cast<long>(published), s.end()), CAM_EXTRACTED));

    // The measured rate reaches the main task.
    ASSERT_EQ(board.ctl("rate 0 48"), "ok");
    EXPECT_TRUE(vornal::test::waitFor([&] { return has(board.bitrates(9520), 48); })) << board.log();
    EXPECT_EQ(board.finish(true), 0);
}

// A start-up step of the bridge that fails: both slots carry the CI alarm
// while the task pauses, then it ends with status 1.
TEST(BridgeBoard, AFailedStartStepRaisesTheAlarmOnBothSlotsAndEndsWithStatusOne) {
    struct Case {
        const char* bridge;
        const char* failure;
        const char* logged;
    };
    const Case cases[] = {
        {"cimax", "fail bist", "downloadFW: checking BistRom failed"},
        {"cimax", "fail settle", "FAILED at REG_OP_WAIT_TO_BE_SET operation 23. Code -110"},
        {"camif", "fail version", "CAMIF_Init: Unexpected CAMIF version: 0012"},
    };
    for (const auto& c : cases) {
        Board board({"--bridge", c.bridge, "--card", "0=unknown"}, {c.failure});
        ASSERT_TRUE(board.ready()) << c.failure;
        for (int port : {9500, 9510}) {
            std::string status;
            EXPECT_TRUE(vornal::test::waitFor([&] {
                status = board.call(port, R"(["getCAMStatus"])");
                const json j = json::parse(status, nullptr, false);
                return !j.is_discarded() && j.contains("alarms") &&
                       std::find(j["alarms"].begin(), j["alarms"].end(), ALARM_CI_HARDWARE) != j["alarms"].end();
            })) << c.failure << " " << port << " " << status << "\n" << board.log();
        }
        EXPECT_TRUE(board.logHas(c.logged)) << c.failure << "\n" << board.log();
        EXPECT_EQ(board.finish(false), 1) << c.failure;
        if (std::string(c.failure) == "fail settle") {
            // The register was looked at again and again before the wait gave
            // up; that it gives up after a second of the task's clock is
            // Cimax.AWaitingScriptEntryGivesUpAfterASecondOfTheTasksClock.
            int reads = 0;
            for (const auto& j : board.journal())
                if (j.value("op", "") == "reg-read" && j["addr"] == 0x0202) ++reads;
            EXPECT_GT(reads, 1);
        }
    }
}

}  // namespace

namespace {

// Writes of a port's control register to the slot's module, in order.
std::vector<int> portControls(const std::vector<json>& journal, int slot, size_t from = 0) {
    std::vector<int> out;
    for (size_t i = from; i < journal.size(); ++i)
        if (journal[i].value("event", "") == "port-control" && journal[i]["slot"] == slot)
            out.push_back(journal[i]["value"]);
    return out;
}

TEST(CamifBoard, EachAcceptedFpgaCarriesTheCoreAndAnUnknownOneMeansCimax) {
    for (const char* id : {"01113043", "41113043", "81112043", "21111043", "01112043"}) {
        Board board({"--bridge", "camif", "--ecp5-id", id, "--card", "0=unknown", "--card", "1=smit-kora-ciplus"});
        ASSERT_TRUE(board.ready()) << id;
        ASSERT_TRUE(vornal::test::waitFor([&] {
            return has(board.states(9520), CAM_INSERTED) && has(board.states(9530), CAM_INSERTED) &&
                   transportConnected(board.journal(), 0) && transportConnected(board.journal(), 1);
        })) << id << "\n" << board.log();
        EXPECT_EQ(board.call(9500, R"(["getCiHardware"])"), "2") << id;
        EXPECT_TRUE(board.logHas("CAMIF_Init: 2 CAM mode. CAMIF version 0013")) << id;
        // The whole bitstream went out in one burst.
        const auto j = board.journal();
        const size_t burst = indexOf(j, "op", "burst-end");
        ASSERT_LT(burst, j.size()) << id;
        EXPECT_EQ(j[burst]["len"].get<size_t>(),
                  fileBytes(board.root().path() + "/lib/firmware/camif_xtq.bit").size()) << id;
        // Power on then one reset pulse: power only, reset asserted, running;
        // reset asserted, running.
        const auto controls = portControls(board.journal(), 0);
        const std::vector<int> powerAndReset = {0x01, 0x07, 0x05, 0x07, 0x05};
        EXPECT_TRUE(std::search(controls.begin(), controls.end(), powerAndReset.begin(), powerAndReset.end()) !=
                    controls.end())
            << id;
        EXPECT_EQ(board.finish(true), 0) << id;
    }
    Board board({"--bridge", "camif", "--ecp5-id", "12345678", "--card", "0=unknown"});
    ASSERT_TRUE(board.ready());
    std::string hardware;
    EXPECT_TRUE(vornal::test::waitFor([&] { return (hardware = board.call(9500, R"(["getCiHardware"])")) != ""; }));
    EXPECT_EQ(hardware, "1");
    EXPECT_TRUE(vornal::test::waitFor([&] { return board.logHas("ECP5 Hardware not found. Assuming CIMAX+ Hardware"); }));
    board.kill();  // the CIMaX+ start fails on this board: no need to sit out the pause
}

TEST(CamifBoard, ALateReadyIsAwaitedWithOnePulseAndACiPlusCardAskingForResetIsReset) {
    Board board({"--bridge", "camif", "--card", "0=unknown", "--card", "1=smit-kora-ciplus"}, {"fail rdy 0"});
    ASSERT_TRUE(board.ready());
    // Slot 0 pulses its reset once, then only waits for RDY.
    ASSERT_TRUE(vornal::test::waitFor([&] {
        const auto c = portControls(board.journal(), 0);
        return c.size() >= 5;
    })) << board.log();
    ASSERT_TRUE(vornal::test::waitFor([&] { return transportConnected(board.journal(), 1); })) << board.log();
    // Several calls of the reset have found RDY low (each looks at the
    // port status a few times) before it rises.
    ASSERT_TRUE(vornal::test::waitFor([&] {
        const auto j = board.journal();
        size_t pulse = j.size(), reads = 0;
        for (size_t i = 0; i < j.size(); ++i) {
            if (j[i].value("event", "") == "port-control" && j[i]["slot"] == 0 && j[i]["value"] == 0x07) {
                pulse = i;
                reads = 0;
            }
            if (i > pulse && j[i].value("op", "") == "reg-read" && j[i]["addr"] == 0x0110) ++reads;
        }
        return reads >= 20;
    })) << board.log();
    ASSERT_EQ(board.ctl("fail none"), "ok");
    ASSERT_TRUE(vornal::test::waitFor([&] { return transportConnected(board.journal(), 0); })) << board.log();
    EXPECT_EQ(portControls(board.journal(), 0), (std::vector<int>{0x00, 0x01, 0x07, 0x05, 0x07, 0x05, 0x0D}));
    EXPECT_TRUE(has(board.states(9520), CAM_INSERTED));

    // The CI+ card in slot 1 raises IIR: the task resets it (power off and
    // on again) and it connects anew.
    const size_t before = board.journal().size();
    ASSERT_EQ(board.ctl("fail iir 1"), "ok");
    ASSERT_TRUE(vornal::test::waitFor([&] {
        const auto j = board.journal();
        return transportConnected(std::vector<json>(j.begin() + static_cast<long>(before), j.end()), 1);
    })) << board.log();
    const auto after = portControls(board.journal(), 1, before);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), 0x01);  // the power-off steps: power only, then off
    EXPECT_TRUE(has(after, 0x00));
    EXPECT_TRUE(board.logHas("Slot1: CAM requested reset on")) << board.log();
    EXPECT_EQ(board.finish(true), 0);
}

// The card's CA-support session number in camsim's journal, or -1.
int caSession(const std::vector<json>& journal, int slot) {
    for (const auto& j : journal)
        if (j.value("event", "") == "session_open" && j["slot"] == slot && j["resource"] == "00030041" &&
            j["status"] == 0)
            return j["ssnb"].get<int>();
    return -1;
}

std::vector<json> caPmts(const std::vector<json>& journal, int slot) {
    std::vector<json> out;
    for (const auto& j : journal)
        if (j.value("event", "") == "ca_pmt" && j["slot"] == slot) out.push_back(j);
    return out;
}

TEST(CimaxBoard, CardsStartUpToReadyAndCaPmtListsReachThemPaced) {
    Board board({"--bridge", "cimax", "--card", "0=unknown", "--card", "1=smit-kora-ciplus"},
                {"app 0 caids=0b00", "app 1 caids=0100"});
    ASSERT_TRUE(board.ready());
    constexpr int CAM_READY = 3;
    ASSERT_TRUE(vornal::test::waitFor([&] {
        return has(board.states(9520), CAM_READY) && has(board.states(9530), CAM_READY);
    })) << board.log();
    const int s0 = caSession(board.journal(), 0), s1 = caSession(board.journal(), 1);
    ASSERT_GT(s0, 0);
    ASSERT_GT(s1, 0);
    ASSERT_NE(s0, s1);

    // three programs: three ca_pmt objects, first 1, then 0, last 2, paced apart
    const std::string list = "[\"NewCAPMTList\", " + std::to_string(s0) +
                             ", {\"1\": [1, \"00000101f00002e100f000\"], \"2\": [1, \"00000201f00002e200f000\"],"
                             " \"3\": [1, \"00000301f00002e300f000\"]}]";
    EXPECT_EQ(board.call(9500, list), "true");
    ASSERT_TRUE(vornal::test::waitFor([&] { return caPmts(board.journal(), 0).size() >= 3; })) << board.log();
    auto pmts = caPmts(board.journal(), 0);
    ASSERT_EQ(pmts.size(), 3u);
    EXPECT_EQ(pmts[0]["hex"], "01000101f00002e100f000");
    EXPECT_EQ(pmts[1]["hex"], "00000201f00002e200f000");
    EXPECT_EQ(pmts[2]["hex"], "02000301f00002e300f000");
    // (their pace, on the task's clock, is CapmtPacing's)
    // the empty list: the profile's empty CA PMT
    EXPECT_EQ(board.call(9500, "[\"ClearCAPMTList\", " + std::to_string(s0) + "]"), "true");
    ASSERT_TRUE(vornal::test::waitFor([&] { return caPmts(board.journal(), 0).size() == 4; })) << board.log();
    EXPECT_EQ(caPmts(board.journal(), 0).back()["hex"], "03000101f000c0e020f000");
    // with the other slot's session number nothing is sent
    board.call(9500, "[\"NewCAPMTList\", " + std::to_string(s1) + ", {\"1\": [1, \"00000101f000\"]}]");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(caPmts(board.journal(), 0).size(), 4u);
    EXPECT_TRUE(caPmts(board.journal(), 1).empty());
    EXPECT_EQ(board.finish(true), 0) << board.log();
}

TEST(CimaxBoard, AUsersResetOfAReadyCamIsAHardResetAfterWhichTheCamIsReadyAgain) {
    // once per process: the bind mount of the hosts file stays for the rest of it
    static const bool masterOnLoopback = vornal::test::hostsOnLoopback(vornal::USER_LOG_MASTER_HOST);
    ASSERT_TRUE(masterOnLoopback);
    Board board({"--bridge", "cimax", "--card", "0=unknown", "--card", "1=smit-kora-ciplus"}, {"app 0", "app 1"});
    ASSERT_TRUE(board.ready());
    UserLogMaster master(board.root().path() + "/userlog.events");
    ASSERT_TRUE(master.ready());
    constexpr int CAM_READY = 3;
    ASSERT_TRUE(vornal::test::waitFor([&] { return has(board.states(9520), CAM_READY); })) << board.log();
    const size_t before = board.states(9520).size();
    EXPECT_EQ(board.call(9500, R"(["RequestCAMReset", true])"), "true");
    ASSERT_TRUE(vornal::test::waitFor([&] {
        const auto s = board.states(9520);
        if (s.size() <= before) return false;
        const bool left = std::any_of(s.begin() + static_cast<long>(before), s.end(), [](int x) { return x != 3; });
        return left && s.back() == CAM_READY;
    })) << board.log();
    EXPECT_TRUE(board.logHas("RM:0 CAM Reset Requested (User)")) << board.log();
    size_t sessionsOpened = 0;
    for (const auto& j : board.journal())
        if (j.value("event", "") == "session_open" && j["slot"] == 0 && j["resource"] == "00010041") ++sessionsOpened;
    EXPECT_EQ(sessionsOpened, 2u) << "the card started up again";
    // the master's user log heard of the reset once, with the CAM's number and model
    ASSERT_TRUE(vornal::test::waitFor([&] { return !master.events().empty(); })) << board.log();
    const auto events = master.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["id"], 5301);
    EXPECT_EQ(events[0]["parameters"], json({{"camNumber", "1"}, {"camModel", "Sim CAM"}}));
    EXPECT_EQ(board.finish(true), 0) << board.log();
}

TEST(CimaxBoard, AnUnansweredEnquiryResetsTheSlotAndTheCardStartsAgain) {
    Board board({"--bridge", "cimax", "--card", "0=unknown", "--card", "1=smit-kora-ciplus"},
                {"app 0", "mute 0 ca_info_enq", "app 1"});
    ASSERT_TRUE(board.ready());
    auto rmOpens = [&] {
        size_t n = 0;
        for (const auto& j : board.journal())
            if (j.value("event", "") == "session_open" && j["slot"] == 0 && j["resource"] == "00010041") ++n;
        return n;
    };
    ASSERT_TRUE(vornal::test::waitFor([&] { return board.logHas("RM0: CA Support Msg Timeout"); }))
        << board.log();
    ASSERT_TRUE(vornal::test::waitFor([&] { return rmOpens() >= 2; })) << board.log();
    EXPECT_TRUE(board.logHas("RM0: Slot Reset") || board.logHas("CAM Reset")) << board.log();
    EXPECT_FALSE(board.logHas("RM1: CA Support Msg Timeout"));
    EXPECT_EQ(board.finish(true), 0) << board.log();
}

// What a card may ask that the host refuses: host control (so no tune
// request), a ca_info of odd length, a session to a resource whose provider
// keeps silent.
TEST(CimaxBoard, HostControlOddCaInfoAndASilentProviderAreRefusedAndTheOtherCardServed) {
    Board board({"--bridge", "cimax", "--card", "0=unknown", "--card", "1=smit-kora-ciplus"},
                {"app 0", "app 1 announce=00ab0041", "odd-ca 1", "mute 1 create_session"});
    ASSERT_TRUE(board.ready());
    constexpr int CAM_READY = 3;
    ASSERT_TRUE(vornal::test::waitFor([&] { return has(board.states(9520), CAM_READY); })) << board.log();
    ASSERT_TRUE(vornal::test::waitFor([&] { return board.logHas("NR 00ab0041,"); })) << board.log();

    // the slot manager refuses host control: a card has no session to ask for a tune on
    auto hostControl = [&] {
        for (const auto& j : board.journal())
            if (j.value("event", "") == "session_open" && j["slot"] == 0 && j["resource"] == "00200041")
                return j["status"].get<int>();
        return -1;
    };
    ASSERT_TRUE(vornal::test::waitFor([&] { return hostControl() != -1; })) << board.log();
    EXPECT_EQ(hostControl(), 0xF1);
    EXPECT_EQ(board.ctl("tune 0"), "error no session");

    // the odd ca_info: the host closes the card's CA-support session; the card is never Ready
    ASSERT_TRUE(vornal::test::waitFor([&] { return board.logHas("RM1: Malformed CA Info. Length 3"); })) << board.log();
    ASSERT_TRUE(vornal::test::waitFor([&] {
        for (const auto& j : board.journal())
            if (j.value("event", "") == "session_closed" && j["slot"] == 1 && j["resource"] == "00030041" &&
                j["by"] == "host")
                return true;
        return false;
    })) << board.log();

    // the card in slot 1 provides 00ab0041 but never answers create_session:
    // after the session layer's second the requester is refused with 0xF1
    ASSERT_EQ(board.ctl("open 0 00ab0041"), "ok");
    auto relayStatus = [&] {
        for (const auto& j : board.journal())
            if (j.value("event", "") == "session_open" && j["slot"] == 0 && j["resource"] == "00ab0041")
                return j["status"].get<int>();
        return -1;
    };
    ASSERT_TRUE(vornal::test::waitFor([&] { return relayStatus() != -1; })) << board.log();
    EXPECT_EQ(relayStatus(), 0xF1);
    EXPECT_LT(indexOf(board.journal(), "apdu", "create_session"), board.journal().size()) << "the provider was asked";
    EXPECT_FALSE(has(board.states(9530), CAM_READY));
    EXPECT_EQ(last(board.states(9520)), CAM_READY) << "slot 0 went on undisturbed";
    EXPECT_FALSE(board.logHas("RM0: Slot Reset"));
    EXPECT_EQ(board.finish(true), 0) << board.log();
}

}  // namespace

namespace {

std::vector<json> slotEvents(const std::vector<json>& journal, const std::string& event, int slot) {
    std::vector<json> out;
    for (const auto& j : journal)
        if (j.value("event", "") == event && j.value("slot", -1) == slot) out.push_back(j);
    return out;
}

// SERIAL and ndsChallenge as the board has them: their stand-ins first on
// PATH, answering from files under the test's scratch folder.
class BoardPrograms {
public:
    BoardPrograms() {
        path_ = std::getenv("PATH");
        const std::string sim = vornal::test::sourceDir() + "/sim";
        setenv("PATH", (sim + "/serial:" + sim + "/ndschallenge:" + path_).c_str(), 1);
        for (const char* name : {"SERIAL", "NDSCHALLENGE"}) {
            setenv((std::string(name) + "_RECORD").c_str(), (files_.path() + "/" + name + ".record").c_str(), 1);
            setenv((std::string(name) + "_REPLY").c_str(), (files_.path() + "/" + name + ".reply").c_str(), 1);
        }
        files_.write("/SERIAL.reply", "HOST-0001\nOK\n");
        files_.write("/NDSCHALLENGE.reply", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n");
    }
    ~BoardPrograms() { setenv("PATH", path_.c_str(), 1); }
    std::string record(const std::string& name) const {
        std::ifstream in(files_.path() + "/" + name + ".record");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    vornal::test::ScratchRoot files_;
    std::string path_;
};

}  // namespace

TEST(CimaxBoard, AnNdsCamIsGreetedAnswersItsChallengeAndReportsItsSelectorWithTheOperatorOption) {
    BoardPrograms programs;
    Board board({"--bridge", "cimax", "--card", "0=smit-kora-ciplus", "--card", "1=unknown"},
                {"app 0 vendor=nds", "nds 0 serial 4242", "nds 0 card 1 799273987 098c", "app 1"}, true, {"-s"});
    ASSERT_TRUE(board.ready());
    // The greeting: the host identity SERIAL gives, the UTC time of today.
    ASSERT_TRUE(vornal::test::waitFor([&] {
        const auto g = slotEvents(board.journal(), "nds_from_host", 0);
        return std::any_of(g.begin(), g.end(), [](const json& j) { return j["type"] == 0; });
    })) << board.log();
    const auto journal = board.journal();
    const auto connects = slotEvents(journal, "sas_connect", 0);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["app"], "0000090100000001");
    const auto fromHost = slotEvents(journal, "nds_from_host", 0);
    ASSERT_GE(fromHost.size(), 3u);
    EXPECT_EQ(fromHost[0]["type"], 10);
    EXPECT_EQ(fromHost[0]["number"], 0);
    char host[17];
    std::snprintf(host, sizeof host, "%016llx", static_cast<unsigned long long>(host_serial_hash("HOST-0001")));
    EXPECT_EQ(fromHost[0]["host"], host);
    const long mjd = std::stol(fromHost[0]["utc"].get<std::string>().substr(0, 4), nullptr, 16);
    const long today = static_cast<long>(std::time(nullptr) / 86400 + 40587);
    EXPECT_LE(std::labs(mjd - today), 1);
    // The challenge answered through ndsChallenge, then the selector asked.
    EXPECT_EQ(fromHost[1]["type"], 12);
    EXPECT_EQ(fromHost[1]["hex"], "2000112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    EXPECT_EQ(programs.record("NDSCHALLENGE"), "01AB\n");
    EXPECT_EQ(fromHost[2]["type"], 0);
    EXPECT_GE(fromHost[2]["t"].get<double>() - fromHost[1]["t"].get<double>(), 1.5);

    // getCAMStatus: serials, versions and selector of the card.
    json data;
    ASSERT_TRUE(vornal::test::waitFor([&] {
        const json status = json::parse(board.call(9500, R"(["getCAMStatus"])"), nullptr, false);
        if (status.is_discarded() || !status.contains("vornalAPIData")) return false;
        data = status["vornalAPIData"];
        return data["selector_data"] != "";
    })) << board.log();
    EXPECT_EQ(data["camSerialNumber"], "0000004242");
    EXPECT_EQ(data["smcSerialNumber"], "7992739875");
    EXPECT_EQ(data["camHwVersion"], (1670LL << 16) | 2);
    EXPECT_EQ(data["camFwVersion"], (259LL << 16) | 7);
    EXPECT_EQ(data["ssu_state"], 1);
    EXPECT_EQ(data["subscriptionHoursRemaining"], 255);
    EXPECT_EQ(data["oui"], 0x00015A);
    EXPECT_EQ(data["selector_data"], "0686000201030007");
    EXPECT_TRUE(board.logHas("NDS0: CAM supports KORA Italy Application")) << board.log();
    EXPECT_EQ(board.finish(true), 0) << board.log();
}

TEST(CimaxBoard, WithoutTheOperatorOptionNoSasIsAnnouncedAndNoNdsExchangeTakesPlace) {
    BoardPrograms programs;
    Board board({"--bridge", "cimax", "--card", "0=smit-kora-ciplus", "--card", "1=unknown"},
                {"app 0 vendor=nds", "app 1"});
    ASSERT_TRUE(board.ready());
    ASSERT_TRUE(vornal::test::waitFor([&] { return has(board.states(9520), 3); })) << board.log();
    ASSERT_TRUE(vornal::test::waitFor([&] {
        const auto opens = slotEvents(board.journal(), "session_open", 0);
        return std::any_of(opens.begin(), opens.end(), [](const json& j) { return j["resource"] == "00961001"; });
    })) << board.log();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // longer than the greeting's delay
    const auto journal = board.journal();
    const auto profiles = slotEvents(journal, "host_profile", 0);
    ASSERT_FALSE(profiles.empty());
    for (const auto& r : profiles[0]["resources"]) EXPECT_NE(r, "00961001");
    EXPECT_TRUE(slotEvents(journal, "sas_connect", 0).empty());
    EXPECT_TRUE(slotEvents(journal, "nds_from_host", 0).empty());
    EXPECT_EQ(programs.record("SERIAL"), "");
    EXPECT_FALSE(board.logHas("NDS"));
    EXPECT_EQ(board.finish(true), 0) << board.log();
}

namespace {

// The notifications of one kind on a main-task port, in order.
std::vector<json> notified(const Board& board, int port, const std::string& call) {
    std::vector<json> out;
    std::ifstream in(board.root().path() + "/tmp/vornal/modulesim/ci-notify.journal");
    for (std::string l; std::getline(in, l);) {
        const json j = json::parse(l, nullptr, false);
        if (!j.is_discarded() && j["port"] == port && j["call"] == call) out.push_back(j["arguments"]);
    }
    return out;
}

std::vector<json> cardEvents(const Board& board, int slot, const std::string& event) {
    std::vector<json> out;
    for (const auto& j : board.journal())
        if (j.value("event", "") == event && j.value("slot", -1) == slot) out.push_back(j);
    return out;
}

// An operator walks a CAM's menus through the control service: screens with
// their indexes, types and texts, answers and cancels reaching the card, the
// codes of stale screens and unknown handles, a blind answer kept out of the
// log with every debug bit on, and the session's end.
TEST(CimaxBoard, AnOperatorBrowsesTheCamsMenusThroughTheControlService) {
    Board board({"--bridge", "cimax", "--card", "0=unknown", "--card", "1=smit-kora-ciplus"},
                {"app 0", "app 1", "mute 1 enter_menu"});
    ASSERT_TRUE(board.ready());
    constexpr int CAM_READY = 3;
    ASSERT_TRUE(vornal::test::waitFor([&] {
        return has(board.states(9520), CAM_READY) && has(board.states(9530), CAM_READY);
    })) << board.log();
    board.root().write("/etc/vornal/logging.conf", "cicamtask = 0xffffffff\n");  // every bit, read again by the task
    const auto call = [&](const std::string& c) { return board.call(9500, c); };
    const std::string started = call(R"(["mmiStartSession"])");
    const int h = std::atoi(started.c_str());
    ASSERT_GT(h, 0) << started << board.log();
    auto screens = [&] { return notified(board, 9520, "notifyNewMMIScreen"); };
    ASSERT_TRUE(vornal::test::waitFor([&] { return screens().size() == 1; })) << board.log();
    const json main = screens()[0];
    EXPECT_EQ(main["sessionHandle"], h);
    EXPECT_EQ(main["mmiScreen"], json({{"ScreenIndex", 1}, {"type", 1}, {"responseSize", 0}, {"blindResponse", false},
                                       {"title", "Menú principal"}, {"subTitle", "Карта"},
                                       {"bottomText", "OK to choose"},
                                       {"mainBody", {"Smart card", "PIN", "Γλώσσα", "Name"}}}));
    // the list, then back to the menu with a cancel
    const std::string hs = std::to_string(h);
    EXPECT_EQ(call("[\"mmiSendResponse\", " + hs + ", [1, false, \"1\"]]"), "0");
    ASSERT_TRUE(vornal::test::waitFor([&] { return screens().size() == 2; })) << [&] {
        std::string o;
        for (const auto& j : board.journal())
            if (j.contains("event") && j.value("slot", -1) == 0) o += j.dump() + "\n";
        return o;
    }();
    EXPECT_EQ(screens()[1]["mmiScreen"]["type"], 2);
    EXPECT_EQ(screens()[1]["mmiScreen"]["mainBody"], json({"Card 0001", "Status OK"}));
    EXPECT_EQ(call("[\"mmiSendResponse\", " + hs + ", [1, false, \"1\"]]"), "-4") << "a stale index";
    EXPECT_EQ(call("[\"mmiSendResponse\", " + std::to_string(h + 1000) + ", [2, false, \"1\"]]"), "-3");
    EXPECT_EQ(call("[\"mmiEndSession\", " + std::to_string(h + 1000) + "]"), "-3");
    EXPECT_EQ(call("[\"mmiSendResponse\", " + hs + ", [2, true, \"\"]]"), "0");
    ASSERT_TRUE(vornal::test::waitFor([&] { return screens().size() == 3; })) << board.log();
    EXPECT_EQ(screens()[2]["mmiScreen"]["ScreenIndex"], 3);
    // the blind enquiry: its answer reaches the card and no log line
    EXPECT_EQ(call("[\"mmiSendResponse\", " + hs + ", [3, false, \"2\"]]"), "0");
    ASSERT_TRUE(vornal::test::waitFor([&] { return screens().size() == 4; })) << board.log();
    EXPECT_EQ(screens()[3]["mmiScreen"],
              json({{"ScreenIndex", 4}, {"type", 3}, {"responseSize", 4}, {"blindResponse", true}, {"title", ""},
                    {"subTitle", ""}, {"bottomText", ""}, {"mainBody", {"Enter PIN"}}}));
    const std::string pin = "8531";
    EXPECT_EQ(call("[\"mmiSendResponse\", " + hs + ", [4, false, \"" + pin + "\"]]"), "0");
    ASSERT_TRUE(vornal::test::waitFor([&] { return !cardEvents(board, 0, "answ").empty(); })) << board.log();
    EXPECT_EQ(cardEvents(board, 0, "answ")[0]["status"], 1);
    EXPECT_EQ(cardEvents(board, 0, "answ")[0]["text"], pin);
    ASSERT_TRUE(vornal::test::waitFor([&] { return board.logHas("MMI0: answer to screen 4: 4 characters (blind)"); }))
        << board.log();
    EXPECT_FALSE(board.logHas(pin));
    EXPECT_FALSE(board.logHas("38353331")) << "nor its bytes in hex";
    // the menu's answers as the card heard them: 1, cancel (0), 2
    std::vector<int> choices;
    for (const auto& e : cardEvents(board, 0, "menu_answ")) choices.push_back(e["choice"]);
    EXPECT_EQ(choices, (std::vector<int>{1, 0, 2}));
    // the operator ends: close_mmi reaches the card, the session-closed event follows
    ASSERT_TRUE(vornal::test::waitFor([&] { return screens().size() == 5; })) << board.log();
    EXPECT_EQ(call("[\"mmiEndSession\", " + hs + "]"), "0");
    ASSERT_TRUE(vornal::test::waitFor([&] {
        const auto c = cardEvents(board, 0, "mmi_closed");
        return !c.empty() && c.back()["by"] == "host";
    })) << board.log();
    ASSERT_TRUE(vornal::test::waitFor([&] { return !notified(board, 9520, "notifyMMISessionClosedByCAM").empty(); }));
    EXPECT_EQ(notified(board, 9520, "notifyMMISessionClosedByCAM")[0]["sessionHandle"], h);
    EXPECT_EQ(call("[\"mmiEndSession\", " + hs + "]"), "-3") << "a stale handle";

    // a card that never opens its MMI session: the action ends after 5 s with a session-closed event
    const int h1 = std::atoi(board.call(9510, R"(["mmiStartSession"])").c_str());
    ASSERT_GT(h1, 0);
    EXPECT_NE(h1, h);
    ASSERT_TRUE(vornal::test::waitFor([&] { return !notified(board, 9530, "notifyMMISessionClosedByCAM").empty(); },
                                      15000));
    EXPECT_EQ(notified(board, 9530, "notifyMMISessionClosedByCAM")[0]["sessionHandle"], h1);
    EXPECT_TRUE(notified(board, 9530, "notifyNewMMIScreen").empty());

    // a spontaneous screen: under the unsolicited handle, and the card's session is closed
    const size_t closedBefore = cardEvents(board, 0, "mmi_closed").size();
    ASSERT_EQ(board.ctl("screen 0"), "ok");
    ASSERT_TRUE(vornal::test::waitFor([&] { return screens().size() == 6; })) << board.log();
    EXPECT_EQ(screens()[5]["sessionHandle"], 0);
    EXPECT_EQ(screens()[5]["mmiScreen"]["ScreenIndex"], 0);
    EXPECT_EQ(screens()[5]["mmiScreen"]["title"], "Menú principal");
    ASSERT_TRUE(vornal::test::waitFor([&] { return cardEvents(board, 0, "mmi_closed").size() > closedBefore; }));
    EXPECT_TRUE(board.logHas("MMI: Spontaneous Display Type 1 on slot 0"));
    EXPECT_EQ(board.finish(true), 0) << board.log();
}

}  // namespace
