// The stack against camsim, a module side written from EN 50221: the test
// plays the slot driver between the physical layer and camsim's link face,
// modulesim plays the main task, and the session layer's queue is watched.
// camsim itself is first checked by libdvben50221's host transport layer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <platform/files.h>
#include <platform/log.h>
#include <platform/ticks.h>
#include <testsupport/testsupport.h>

#include "camsim_link.h"
#include "libci/libci.h"
#include "libci/libci_internal.h"
#include "libci/driver/module_info.h"
#include "service/control_service.h"
#include "slots/cam_slot.h"
#include "task/libci_config.h"

using nlohmann::json;
using vornal::test::waitFor;
using Bytes = std::vector<uint8_t>;

namespace {

std::string hexOf(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 3);
    return b;
}

pid_t spawn(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

using camsim_link::connectUnix;

// camsim serving in a scratch folder.
class CamSim {
public:
    explicit CamSim(const std::string& buffers) {
        dir_ = scratch_.path() + "/camsim";
        mkdir(dir_.c_str(), 0700);
        pid_ = spawn({vornal::test::python(), vornal::test::sourceDir() + "/sim/camsim/camsim.py", "serve", "--dir",
                      dir_, "--slots", "2", "--buffer", buffers});
        ready_ = waitFor([this] { return vornal::FileExists(dir_ + "/ready"); });
    }
    ~CamSim() { stop(pid_); }
    bool ready() const { return ready_; }
    const std::string& dir() const { return dir_; }
    std::string ctl(const std::string& command) const {
        const int fd = connectUnix(dir_ + "/ctl.sock", SOCK_STREAM);
        if (fd < 0) return "no camsim";
        const std::string line = command + "\n";
        std::string reply;
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char buf[256];
            ssize_t n;
            while (reply.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, n);
        }
        close(fd);
        return reply.substr(0, reply.find('\n'));
    }
    std::vector<json> journal() const {
        std::vector<json> out;
        std::ifstream in(dir_ + "/journal");
        for (std::string l; std::getline(in, l);) {
            json j = json::parse(l, nullptr, false);
            if (!j.is_discarded()) out.push_back(j);
        }
        return out;
    }
    // "dir tpdu tcid" of every TPDU of the slot on the link face, in order.
    std::vector<std::string> tpdus(int slot) const {
        std::vector<std::string> out;
        for (const auto& j : journal())
            if (j.contains("tpdu") && j["slot"] == slot && j["face"] == "lpdu")
                out.push_back(j["dir"].get<std::string>() + " " + j["tpdu"].get<std::string>() + " " +
                              std::to_string(j.value("tcid", -1)));
        return out;
    }
    std::vector<json> events(const std::string& name) const {
        std::vector<json> out;
        for (const auto& j : journal())
            if (j.value("event", "") == name) out.push_back(j);
        return out;
    }

private:
    vornal::test::ScratchRoot scratch_;
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// modulesim as the module's main task, journalling the CI notifications.
class ModuleSim {
public:
    ModuleSim() {
        root_.write("/etc/vornal/modulesim.json", R"({"cams": 2})");
        pid_ = spawn({vornal::test::requiredEnv("MODULESIM"), "-d", root_.file("/etc/vornal/modulesim.json"), "-p", "20"});
        ready_ = waitFor([this] { return vornal::FileExists("/tmp/vornal/modulesim/ready"); });
    }
    ~ModuleSim() { stop(pid_); }
    bool ready() const { return ready_; }
    std::vector<int> states(int port) const {
        std::vector<int> out;
        std::ifstream in(root_.file("/tmp/vornal/modulesim/ci-notify.journal"));
        for (std::string l; std::getline(in, l);) {
            const json j = json::parse(l, nullptr, false);
            if (j.is_discarded() || j["port"] != port || !j["arguments"].contains("statusCAM")) continue;
            out.push_back(j["arguments"]["statusCAM"]["camStatus"]["state"].get<int>());
        }
        return out;
    }

private:
    vornal::test::ScratchRoot root_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// ---- the test's slot driver: the frame between the physical layer and camsim ----

std::mutex g_resetMutex;
std::vector<std::pair<int, bool>> g_resets;
std::string g_camsimDir;

int frameOpen(uint32_t) { return camsim_link::open(g_camsimDir, 2); }
int frameClose() { return camsim_link::close(); }
int frameWrite(uint8_t slot, uint8_t* lpdu, uint32_t length) { return camsim_link::write(slot, lpdu, length); }

void frameReset(uint8_t slot, bool hard) {
    std::lock_guard<std::mutex> lock(g_resetMutex);
    g_resets.emplace_back(slot, hard);
}

// ---- what reaches the session layer ----

struct Upward {
    uint8_t type;
    uint8_t slot;
    uint8_t tcid;
    Bytes spdu;
};
std::mutex g_upMutex;
std::vector<Upward> g_up;

void tap(const ci_msg& m) {
    Upward u{m.type, 0, 0, {}};
    if (m.type == TR_SPDU) {
        const auto b = ci_body<ci_spdu_body>(m);
        u.tcid = b.tcid;
        u.spdu.assign(b.pspdu, b.pspdu + b.len);
    } else if (m.type == TR_TC_CREATED || m.type == TR_TC_DELETED) {
        u.slot = m.body[0];
        u.tcid = m.body[1];
    }
    std::lock_guard<std::mutex> lock(g_upMutex);
    g_up.push_back(std::move(u));
}

std::vector<Upward> upward(uint8_t type) {
    std::lock_guard<std::mutex> lock(g_upMutex);
    std::vector<Upward> out;
    for (const auto& u : g_up)
        if (u.type == type) out.push_back(u);
    return out;
}

int tcidOf(uint8_t slot, size_t nth = 0) {
    size_t seen = 0;
    for (const auto& u : upward(TR_TC_CREATED))
        if (u.slot == slot && seen++ == nth) return u.tcid;
    return -1;
}

void sendSpdu(uint8_t tcid, const Bytes& spdu) {
    uint8_t* block = static_cast<uint8_t*>(os_malloc(spdu.size()));
    std::memcpy(block, spdu.data(), spdu.size());
    const ci_msg m = ci_make(ci_addr(LAYER_SESSION, LAYER_TRANSPORT), TR_SPDU,
                             ci_spdu_body{tcid, block, static_cast<uint16_t>(spdu.size())});
    ASSERT_EQ(send_message(&m), 0);
}

std::atomic<uint32_t> g_ticks{500000};
uint32_t fakeTicks() { return g_ticks.load(); }

class Stack : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = libci_config;
        libci_config.debug_mask = 0x1C0;
        libci_config.drv_open = &frameOpen;
        libci_config.drv_close = &frameClose;
        libci_config.drv_write = &frameWrite;
        libci_config.drv_reset = &frameReset;
        {
            std::lock_guard<std::mutex> lock(g_upMutex);
            g_up.clear();
        }
        {
            std::lock_guard<std::mutex> lock(g_resetMutex);
            g_resets.clear();
        }
        set_upper_tap(&tap);
        vornal::setLogCapture([this](int, const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            lines_.push_back(line);
            lineTicks_.push_back(g_ticks.load());
        });
    }
    void TearDown() override {
        libci_end();
        stop_slot_threads();
        set_upper_tap(nullptr);
        vornal::setLogCapture({});
        vornal::set_tick_source(nullptr);
        libci_config = saved_;
    }
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(logMutex_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // The test's tick count when each line holding text was logged.
    std::vector<uint32_t> loggedAt(const std::string& text) {
        std::lock_guard<std::mutex> lock(logMutex_);
        std::vector<uint32_t> out;
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) out.push_back(lineTicks_[i]);
        return out;
    }
    std::mutex logMutex_;
    std::vector<std::string> lines_;
    std::vector<uint32_t> lineTicks_;
    libci_config_t saved_;
};

// Whether the items of want appear in have in this order.
bool inOrder(const std::vector<std::string>& have, const std::vector<std::string>& want) {
    size_t i = 0;
    for (const auto& h : have)
        if (i < want.size() && h == want[i]) ++i;
    return i == want.size();
}

TEST(CamSimProbe, TheIndependentHostStackAgreesWithCamsim) {
    CamSim cam("1024");
    ASSERT_TRUE(cam.ready());
    std::string out;
    const int status = vornal::test::runCommand(vornal::test::requiredEnv("CAMSIM_PROBE") + " " + cam.dir(), &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "open 1\nsent 6\nsent 300\nsent 1024\nsent 1025\nsent 2500\ndata 1 2000\ncamopen 2\nopen 2\n"
                   "close 2\n");
    std::vector<size_t> lengths;
    for (const auto& e : cam.events("spdu_from_host")) lengths.push_back(e["len"].get<size_t>());
    EXPECT_EQ(lengths, (std::vector<size_t>{6, 300, 1024, 1025, 2500}));
}

TEST(CamSimProbe, ACardStartsUpAgainstTheLibrarysResourcesAndItsCaPmtArrivesIntact) {
    CamSim cam("1024");
    ASSERT_TRUE(cam.ready());
    ASSERT_EQ(cam.ctl("app 0 caids=0b00 interval=0"), "ok");
    const std::string ts = cam.dir() + "/stream.ts";
    ASSERT_EQ(vornal::test::runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=5 -f lavfi -i sine -t 0.5 "
                                       "-c:v mpeg2video -c:a mp2 -f mpegts " + ts),
              0);
    std::string out;
    const int status =
        vornal::test::runCommand(vornal::test::requiredEnv("CAMSIM_APP_PROBE") + " " + cam.dir() + " " + ts, &out);
    EXPECT_EQ(status, 0) << out;
    for (const char* line : {"session 00010041\n", "session 00020041\n", "session 00030041\n", "session 00240041\n",
                             "appinfo 1 4a4b 0102 Sim CAM\n", "caids 1\n", "datetime 0\n", "mmi open\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    const size_t at = out.find("capmt ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string capmt = out.substr(at + 6, out.find('\n', at) - at - 6);
    const auto pmts = cam.events("ca_pmt");
    ASSERT_EQ(pmts.size(), 1u);
    EXPECT_EQ(pmts[0]["hex"], capmt);
    EXPECT_EQ(capmt.substr(0, 2), "03") << "list management: only";
}

TEST_F(Stack, SpdusCrossBothWaysAndTheCamsSecondConnectionIsServed) {
    CamSim cam("64,1024");  // slot 0 cuts everything into LPDUs of 64 bytes
    ASSERT_TRUE(cam.ready());
    g_camsimDir = cam.dir();
    ModuleSim module;
    ASSERT_TRUE(module.ready());
    start_slot_threads();
    ASSERT_EQ(libci_init(nullptr, 1, 1), 0);
    ASSERT_TRUE(waitFor([] { return tcidOf(0) > 0 && tcidOf(1) > 0; }));
    const uint8_t t0 = static_cast<uint8_t>(tcidOf(0)), t1 = static_cast<uint8_t>(tcidOf(1));
    EXPECT_NE(t0, t1);

    // host to module: several sizes, one fragment and several, on both slots
    const std::vector<size_t> sizes = {10, 300, 1024, 1025, 2500};
    for (size_t i = 0; i < sizes.size(); ++i) sendSpdu(t0, pattern(sizes[i], static_cast<uint8_t>(i)));
    sendSpdu(t1, pattern(700, 9));
    ASSERT_TRUE(waitFor([&] { return cam.events("spdu_from_host").size() == sizes.size() + 1; }));
    std::vector<std::string> got0, want0;
    for (const auto& e : cam.events("spdu_from_host")) {
        const std::string seen = std::to_string(e["len"].get<size_t>()) + ":" + e["hex"].get<std::string>();
        const Bytes p700 = pattern(700, 9);
        if (e["slot"] == 0) {
            got0.push_back(seen);
        } else {
            EXPECT_EQ(seen, "700:" + hexOf(Bytes(p700.begin(), p700.begin() + 64)));
        }
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        const Bytes p = pattern(sizes[i], static_cast<uint8_t>(i));
        want0.push_back(std::to_string(sizes[i]) + ":" + hexOf(Bytes(p.begin(), p.begin() + std::min<size_t>(64, p.size()))));
    }
    EXPECT_EQ(got0, want0);

    // module to host
    const std::vector<size_t> back = {5, 1023, 1024, 3000};
    for (size_t i = 0; i < back.size(); ++i)
        ASSERT_EQ(cam.ctl("spdu 0 " + std::to_string(t0) + " " + hexOf(pattern(back[i], static_cast<uint8_t>(40 + i)))),
                  "ok");
    ASSERT_TRUE(waitFor([&] { return upward(TR_SPDU).size() == back.size(); }));
    const auto spdus = upward(TR_SPDU);
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(spdus[i].tcid, t0);
        EXPECT_EQ(spdus[i].spdu, pattern(back[i], static_cast<uint8_t>(40 + i))) << back[i];
    }

    // the CAM asks for a second connection on slot 0, and uses it
    ASSERT_EQ(cam.ctl("request-tc 0"), "ok");
    ASSERT_TRUE(waitFor([] { return tcidOf(0, 1) > 0; }));
    const uint8_t t2 = static_cast<uint8_t>(tcidOf(0, 1));
    ASSERT_EQ(cam.ctl("spdu 0 " + std::to_string(t2) + " " + hexOf(pattern(200, 77))), "ok");
    sendSpdu(t2, pattern(90, 3));
    ASSERT_TRUE(waitFor([&] { return upward(TR_SPDU).size() == back.size() + 1; }));
    EXPECT_EQ(upward(TR_SPDU).back().tcid, t2);
    EXPECT_EQ(upward(TR_SPDU).back().spdu, pattern(200, 77));
    ASSERT_TRUE(waitFor([&] { return cam.events("spdu_from_host").size() == sizes.size() + 2; }));

    // camsim's journal: the transport protocol's TPDUs in their order
    const auto seq = cam.tpdus(0);
    const std::string a = " " + std::to_string(t0), b = " " + std::to_string(t2);
    EXPECT_TRUE(inOrder(seq, {"host T_create_T_C" + a, "module T_C_T_C_reply" + a, "module T_SB" + a,
                              "host T_data_last" + a, "module T_SB" + a}));
    EXPECT_TRUE(inOrder(seq, {"host T_data_more" + a, "module T_SB" + a, "host T_data_more" + a, "module T_SB" + a,
                              "host T_data_last" + a, "module T_SB" + a}));
    EXPECT_TRUE(inOrder(seq, {"module T_SB" + a, "host T_RCV" + a, "module T_data_more" + a, "module T_SB" + a,
                              "host T_RCV" + a, "module T_data_more" + a, "host T_RCV" + a, "module T_data_last" + a}));
    EXPECT_TRUE(inOrder(seq, {"host T_data_last" + a, "module T_request_T_C" + a, "module T_SB" + a,
                              "host T_new_T_C" + a, "host T_create_T_C" + b, "module T_C_T_C_reply" + b,
                              "module T_SB" + b, "host T_RCV" + b, "module T_data_last" + b}));
    // on each connection every host TPDU got its answer before the next one left
    std::map<std::string, std::string> last;
    for (const auto& s : seq) {
        const std::string tcid = s.substr(s.rfind(' ') + 1);
        if (s.rfind("host", 0) == 0) {
            EXPECT_NE(last[tcid].rfind("host", 0), 0u) << "two host TPDUs in a row: " << last[tcid] << ", " << s;
        }
        last[tcid] = s;
    }
    // every LPDU the module got fitted the slot's buffer
    for (const auto& j : cam.journal()) {
        if (j.value("event", "") == "bad_lpdu" || j.value("event", "") == "bad_host_tpdu") ADD_FAILURE() << j.dump();
    }

    EXPECT_EQ(libci_end(), 0);
}

TEST_F(Stack, LateAnswersAreWaitedForAndAMalformedOneIsDroppedAndRecovered) {
    CamSim cam("128");
    ASSERT_TRUE(cam.ready());
    g_camsimDir = cam.dir();
    ModuleSim module;
    ASSERT_TRUE(module.ready());
    start_slot_threads();
    ASSERT_EQ(cam.ctl("late 0 400"), "ok");
    ASSERT_EQ(libci_init(nullptr, 1, 1), 0);
    ASSERT_TRUE(waitFor([] { return tcidOf(0) > 0; }));
    const uint8_t t = static_cast<uint8_t>(tcidOf(0));
    sendSpdu(t, pattern(500, 1));
    ASSERT_TRUE(waitFor([&] { return cam.events("spdu_from_host").size() == 1; }));
    ASSERT_EQ(cam.ctl("late 0 0"), "ok");

    // a malformed answer is dropped; the poll's time-out brings the connection back
    ASSERT_EQ(cam.ctl("malformed 0"), "ok");
    ASSERT_TRUE(waitFor([&] { return logged("TRPT_Tpdu - TPDU length mismatch"); }));
    ASSERT_TRUE(waitFor([&] { return logged("Polling Retry. tcid " + std::to_string(t) + " (slot 0)"); }));
    ASSERT_EQ(cam.ctl("spdu 0 " + std::to_string(t) + " " + hexOf(pattern(300, 5))), "ok");
    ASSERT_TRUE(waitFor([] { return upward(TR_SPDU).size() == 1; }));
    EXPECT_EQ(upward(TR_SPDU)[0].spdu, pattern(300, 5));
    EXPECT_TRUE(upward(TR_TC_DELETED).empty());
    std::lock_guard<std::mutex> lock(g_resetMutex);
    EXPECT_TRUE(g_resets.empty());
}

TEST_F(Stack, SilencesGiveRetriesDeletionAndACamFailureOnTheTasksClock) {
    vornal::set_tick_source(&fakeTicks);
    CamSim cam("1024");
    ASSERT_TRUE(cam.ready());
    g_camsimDir = cam.dir();
    ModuleSim module;
    ASSERT_TRUE(module.ready());
    start_slot_threads();
    ASSERT_EQ(cam.ctl("silent 0 create"), "ok");
    ASSERT_EQ(libci_init(nullptr, 1, 1), 0);

    // slot 1 answers until it is told to stay silent at polls and deletions
    ASSERT_TRUE(waitFor([] { return tcidOf(1) > 0; }));
    const std::string t = std::to_string(tcidOf(1));
    ASSERT_TRUE(waitFor([&] { return cam.tpdus(1).size() >= 5; }));  // create, reply, T_SB, poll, T_SB
    ASSERT_EQ(cam.ctl("silent 1 poll"), "ok");
    ASSERT_EQ(cam.ctl("silent 1 delete"), "ok");
    auto polls = [&] {
        int n = 0;
        for (const auto& s : cam.tpdus(1)) n += s == "host T_data_last " + t ? 1 : 0;
        return n;
    };
    const int before = polls();
    g_ticks += 8;
    ASSERT_TRUE(waitFor([&] { return polls() == before + 1; }));
    g_ticks += 150;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(logged("Polling Retry"));
    g_ticks += 1;
    ASSERT_TRUE(waitFor([&] { return logged("Polling Retry. tcid " + t + " (slot 1)"); }));
    g_ticks += 8;
    ASSERT_TRUE(waitFor([&] { return polls() == before + 2; }));
    g_ticks += 151;
    ASSERT_TRUE(waitFor([&] { return logged("TRPT_Polling - TRANS Timeout. tcid " + t + " (slot 1)"); }));
    ASSERT_TRUE(waitFor([&] { return !cam.tpdus(1).empty() && cam.tpdus(1).back() == "host T_delete_T_C " + t; }));
    EXPECT_TRUE(upward(TR_TC_DELETED).empty());
    g_ticks += 151;
    ASSERT_TRUE(waitFor([] { return !upward(TR_TC_DELETED).empty(); }));
    EXPECT_EQ(upward(TR_TC_DELETED)[0].slot, 1);

    // slot 0 never answered its creation: the CAM is invalid, the slot soft reset; slot 1's deleted
    // connection soft resets its slot through the resource manager
    ASSERT_TRUE(waitFor([] {
        std::lock_guard<std::mutex> lock(g_resetMutex);
        return g_resets.size() >= 2;
    }));
    {
        std::lock_guard<std::mutex> lock(g_resetMutex);
        EXPECT_EQ(g_resets, (std::vector<std::pair<int, bool>>{{0, false}, {1, false}}));
    }
    EXPECT_TRUE(logged("TRPT_Creation - TRANS Timeout. tcid"));
    ASSERT_TRUE(waitFor([&] {
        const auto s = module.states(9520);
        return !s.empty() && s.back() == 4;
    }));
    EXPECT_EQ(module.states(9520), (std::vector<int>{1, 4}));  // CAM_Inserted, then CAM_Invalid
    EXPECT_TRUE(upward(TR_TC_CREATED).size() == 1);
}

// ---- the session and application layers against camsim's cards ----

// The journal events of one slot.
std::vector<json> slotEvents(const CamSim& cam, const std::string& name, int slot) {
    std::vector<json> out;
    for (const auto& e : cam.events(name))
        if (e.value("slot", -1) == slot) out.push_back(e);
    return out;
}

std::map<std::string, int> openStatuses(const CamSim& cam, int slot) {
    std::map<std::string, int> out;
    for (const auto& e : slotEvents(cam, "session_open", slot))
        out[e["resource"].get<std::string>()] = e["status"].get<int>();
    return out;
}

TEST_F(Stack, CardsStartUpThroughTheStackAndCaPmtsReachThemIntact) {
    CamSim cam("1024");
    ASSERT_TRUE(cam.ready());
    g_camsimDir = cam.dir();
    ModuleSim module;
    ASSERT_TRUE(module.ready());
    start_slot_threads();
    libci_config.debug_mask = 0x7C0;
    ASSERT_EQ(cam.ctl("app 0 caids=0b00,0963 menu=Card-0 interval=0"), "ok");
    ASSERT_EQ(cam.ctl("app 1 caids=0100 open=00010041,00020041,00030041,00010042,00ab0041"), "ok");
    ASSERT_EQ(libci_init(nullptr, 1, 1), 0);
    ASSERT_TRUE(waitFor([&] { return slotEvents(cam, "apdu_from_host", 0).size() >= 5; }));
    ASSERT_TRUE(waitFor([&] { return openStatuses(cam, 0).size() == 5 && openStatuses(cam, 1).size() == 5; }))
        << json(openStatuses(cam, 0)).dump() << json(openStatuses(cam, 1)).dump();
    EXPECT_EQ(openStatuses(cam, 0), (std::map<std::string, int>{{"00010041", 0}, {"00020041", 0}, {"00030041", 0},
                                                                 {"00240041", 0}, {"00200041", 0xF1}}));
    // a resource manager of version 2 is refused; a resource no card provides finds no provider
    EXPECT_EQ(openStatuses(cam, 1), (std::map<std::string, int>{{"00010041", 0}, {"00020041", 0}, {"00030041", 0},
                                                                 {"00010042", 0xF2}, {"00ab0041", 0xF0}}));
    ASSERT_TRUE(waitFor([&] { return slotEvents(cam, "host_profile", 0).size() == 1; }));
    EXPECT_EQ(slotEvents(cam, "host_profile", 0)[0]["resources"],
              json({"00010041", "00020041", "00030041", "00400041", "00240041", "00200041", "ff0ff0ff"}));
    ASSERT_TRUE(waitFor([&] { return slotEvents(cam, "date_time", 0).size() == 1; }));
    EXPECT_EQ(slotEvents(cam, "date_time", 0)[0]["hex"].get<std::string>().size(), 10u);
    ASSERT_TRUE(waitFor([&] { return logged("RM0: Received CA Info. 2 caids") && logged("RM1: Received CA Info. 1 caids"); }));
    const module_information* info = module_info(0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->app_menu, "Card-0");

    // CA PMTs of every size cross whole: to both cards, and to one
    for (size_t n : {12u, 1024u, 4096u}) {
        const Bytes pmt = pattern(n, static_cast<uint8_t>(n));
        ASSERT_EQ(APP_Send_CAPMT(0xFFFF, static_cast<uint32_t>(n), pmt.data()), 0);
        ASSERT_TRUE(waitFor([&] {
            return !slotEvents(cam, "ca_pmt", 0).empty() && slotEvents(cam, "ca_pmt", 0).back()["len"] == n &&
                   !slotEvents(cam, "ca_pmt", 1).empty() && slotEvents(cam, "ca_pmt", 1).back()["len"] == n;
        })) << n;
        EXPECT_EQ(slotEvents(cam, "ca_pmt", 0).back()["hex"], hexOf(pmt));
        EXPECT_EQ(slotEvents(cam, "ca_pmt", 1).back()["hex"], hexOf(pmt));
    }
    const int caSession = slotEvents(cam, "ca_pmt", 1).back()["ssnb"].get<int>();
    const Bytes one = pattern(20, 9);
    ASSERT_EQ(APP_Send_CAPMT(static_cast<uint16_t>(caSession), 20, one.data()), 0);
    ASSERT_TRUE(waitFor([&] { return slotEvents(cam, "ca_pmt", 1).size() == 4; }));
    EXPECT_EQ(slotEvents(cam, "ca_pmt", 1).back()["hex"], hexOf(one));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(slotEvents(cam, "ca_pmt", 0).size(), 3u) << "the other slot's session number sends nothing there";
}

TEST_F(Stack, ASessionToAResourceAnotherCardProvidesIsRelayed) {
    CamSim cam("1024");
    ASSERT_TRUE(cam.ready());
    g_camsimDir = cam.dir();
    ModuleSim module;
    ASSERT_TRUE(module.ready());
    start_slot_threads();
    libci_config.debug_mask = 0x7C0;
    ASSERT_EQ(cam.ctl("app 0"), "ok");
    ASSERT_EQ(cam.ctl("app 1 announce=00ab0041"), "ok");
    ASSERT_EQ(libci_init(nullptr, 1, 1), 0);
    ASSERT_TRUE(waitFor([&] { return slotEvents(cam, "host_profile", 1).size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return logged("NR 00ab0041,"); }));
    ASSERT_EQ(cam.ctl("open 0 00ab0041"), "ok");
    ASSERT_TRUE(waitFor([&] { return openStatuses(cam, 0).count("00ab0041") == 1; }));
    EXPECT_EQ(openStatuses(cam, 0)["00ab0041"], 0);
    ASSERT_EQ(slotEvents(cam, "relay_open", 1).size(), 1u);
    // APDUs cross both ways with each end's own session number
    ASSERT_EQ(cam.ctl("apdu 0 00ab0041 9f900102abcd"), "ok");
    ASSERT_TRUE(waitFor([&] {
        for (const auto& e : slotEvents(cam, "apdu_from_host", 1))
            if (e["resource"] == "00ab0041" && e["tag"] == "9f9001" && e["len"] == 2) return true;
        return false;
    }));
    ASSERT_EQ(cam.ctl("apdu 1 00ab0041 9f900200"), "ok");
    ASSERT_TRUE(waitFor([&] {
        for (const auto& e : slotEvents(cam, "apdu_from_host", 0))
            if (e["resource"] == "00ab0041" && e["tag"] == "9f9002") return true;
        return false;
    }));
    // the provider closes; the requester is asked and answers
    ASSERT_EQ(cam.ctl("close 1 00ab0041"), "ok");
    ASSERT_TRUE(waitFor([&] {
        const auto c = slotEvents(cam, "session_closed", 0);
        return !c.empty() && c.back()["resource"] == "00ab0041";
    }));
    ASSERT_TRUE(waitFor([&] {
        const auto c = slotEvents(cam, "session_closed", 1);
        return !c.empty() && c.back()["by"] == "card" && c.back()["status"] == 0;
    }));

    // a provider that refuses: the requester's open fails with its status
    ASSERT_EQ(cam.ctl("refuse-create 1"), "ok");
    ASSERT_EQ(cam.ctl("open 0 00ab0041"), "ok");
    ASSERT_TRUE(waitFor([&] { return slotEvents(cam, "session_open", 0).back()["status"] == 0xF0; }));
}

// The task's clock at one tick per millisecond (ten times its speed).
class FastClock {
public:
    FastClock() {
        vornal::set_tick_source(&fakeTicks);
        ticker_ = std::thread([this] {
            while (ticking_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++g_ticks;
            }
        });
    }
    ~FastClock() {
        ticking_ = false;
        ticker_.join();
    }

private:
    std::atomic<bool> ticking_{true};
    std::thread ticker_;
};

TEST_F(Stack, StalledStartUpsAndUnansweredEnquiriesResetTheSlotOnTheTasksClock) {
    FastClock clock;
    CamSim cam("1024");
    ASSERT_TRUE(cam.ready());
    g_camsimDir = cam.dir();
    ModuleSim module;
    ASSERT_TRUE(module.ready());
    start_slot_threads();
    libci_config.debug_mask = 0x7C0;
    ASSERT_EQ(cam.ctl("app 0"), "ok");
    ASSERT_EQ(cam.ctl("stop 0 rm"), "ok");  // the card opens only its resource manager session
    ASSERT_EQ(cam.ctl("app 1"), "ok");
    ASSERT_EQ(cam.ctl("mute 1 ca_info_enq"), "ok");
    ASSERT_EQ(libci_init(nullptr, 1, 1), 0);
    const uint32_t begin = g_ticks.load();
    auto resetsOf = [](int slot) {
        std::lock_guard<std::mutex> lock(g_resetMutex);
        return std::count(g_resets.begin(), g_resets.end(), std::make_pair(slot, false));
    };
    // the unanswered enquiry: its time-out after 5 s, the reset on the same pass
    ASSERT_TRUE(waitFor([&] { return logged("RM1: CA Support Msg Timeout"); }));
    ASSERT_TRUE(waitFor([&] { return resetsOf(1) >= 1; }));
    EXPECT_GE(g_ticks.load() - begin, 500u);
    // the stalled card: the missing stages reported after 30 s, the card invalid and its slot reset after 90 s
    ASSERT_TRUE(waitFor([&] { return logged("Slot0: AppInfo timed out") && logged("Slot0: CASupport timed out"); }));
    EXPECT_GE(g_ticks.load() - begin, 3000u);
    EXPECT_EQ(resetsOf(0), 0);
    ASSERT_TRUE(waitFor([&] { return resetsOf(0) >= 1; }, 30000));
    EXPECT_GE(g_ticks.load() - begin, 9000u);
    ASSERT_TRUE(waitFor([&] {
        const auto s = module.states(9520);
        return !s.empty() && s.back() == 4;  // CAM_Invalid
    }));
}

// The descrambling alarm as the database manager raises it, through the
// control service: the slot is reset once the alarm has lasted 90 s of the
// task's clock, and the next limit is 5 minutes.
TEST_F(Stack, ADescramblingAlarmHeldThroughTheControlServiceResetsTheSlot) {
    FastClock clock;
    CamSim cam("1024");
    ASSERT_TRUE(cam.ready());
    g_camsimDir = cam.dir();
    ModuleSim module;
    ASSERT_TRUE(module.ready());
    start_slot_threads();
    static const bool servers = start_control_servers() == 0 && control_servers_listening(10000);
    ASSERT_TRUE(servers);
    libci_config.debug_mask = 0x7C0;
    ASSERT_EQ(cam.ctl("app 0"), "ok");
    ASSERT_EQ(cam.ctl("app 1"), "ok");
    ASSERT_EQ(libci_init(nullptr, 1, 1), 0);
    ASSERT_TRUE(waitFor([&] { return logged("RM0: Received CA Info. 1 caids"); }));
    auto resets = [] {
        std::lock_guard<std::mutex> lock(g_resetMutex);
        return g_resets;
    };
    // the slot manager's own resets of the start-up (no stream routing here:
    // one soft reset of each slot once its CA support is up) are over first
    auto startUpResets = [&] {
        const auto r = resets();
        return std::count(r.begin(), r.end(), std::make_pair(0, false)) +
               std::count(r.begin(), r.end(), std::make_pair(1, false));
    };
    ASSERT_TRUE(waitFor([&] {
        return logged("RM:0 CAM Reset Requested (Application)") && logged("RM:1 CAM Reset Requested (Application)") &&
               startUpResets() == 2;
    }));
    const size_t before = resets().size();
    std::string out;
    const auto call = [&out](const std::string& json) {
        out.clear();
        return vornal::test::runCommand(vornal::test::python() + " " +
                                            vornal::test::shellQuote(vornal::test::sourceDir() +
                                                                     "/apps/CiCamTask/tests/ci_control.py") +
                                            " 9500 " + vornal::test::shellQuote(json),
                                        &out);
    };
    const uint32_t raised = g_ticks.load();
    ASSERT_EQ(call(R"(["DescramblingAlarmState", true])"), 0) << out;
    ASSERT_TRUE(waitFor([&] { return logged("RM0: Descrambling Reset triggered"); }, 30000));
    // the alarm counts from the last pass that saw descrambling good, which
    // may come shortly before the call: the bound leaves 10 s of the task's
    // clock for a pass starved under load, far from both 0 and 5 minutes
    EXPECT_GE(g_ticks.load() - raised, 8000u);
    // the resource manager writes the next limit just after the reset line
    EXPECT_TRUE(waitFor([&] { return logged("RM0: Descrambling monitor timeout -> 5 min."); }, 30000));
    const auto after = resets();
    ASSERT_GT(after.size(), before);
    EXPECT_EQ(after[before], std::make_pair(0, false));
    EXPECT_FALSE(logged("RM1: Descrambling Reset triggered")) << "the other slot's alarm is its own";
    ASSERT_EQ(call(R"(["DescramblingAlarmState", false])"), 0) << out;
}

// Moves the task's clock on step ticks at a time, a look of 50 ms apart,
// until condition holds; whether it held within the patient wait.  For what
// the clock held still cannot bring: a CAM's own message reaches the host on
// the transport's next poll, and the stack may take a deadline's stamp only
// after the test's next step, just after the line or message the test saw.
bool tickUntil(const std::function<bool()>& condition, uint32_t step) {
    for (int look = 0; look < vornal::test::PATIENT_WAIT_MS / 50; ++look) {
        if (waitFor(condition, 50)) return true;
        g_ticks += step;
    }
    return condition();
}

// The CANAL+ Hospitality API with its flag set (nothing in the task sets it):
// camsim's CANAL+ card answers the card, level and version requests, its
// vendor data is published, and its reset request, a download's error and a
// stalled download reset the slot.  The task's clock moves only when the test
// moves it, so that every enquiry counted is one the test made due.
TEST_F(Stack, ACanalCardWithTheFlagSetIsPolledPublishedAndResetOnTheTasksClock) {
    vornal::set_tick_source(&fakeTicks);
    struct Restore {
        ~Restore() { canal_api_enabled = false; }
    } restore;
    canal_api_enabled = true;
    CamSim cam("1024");
    ASSERT_TRUE(cam.ready());
    g_camsimDir = cam.dir();
    ModuleSim module;
    ASSERT_TRUE(module.ready());
    start_slot_threads();
    libci_config.debug_mask = 0xFC0;
    ASSERT_EQ(cam.ctl("app 0 vendor=cplus"), "ok");
    ASSERT_EQ(cam.ctl("app 1"), "ok");
    ASSERT_EQ(libci_init(nullptr, 1, 1), 0);
    const auto sent = [&](const std::string& event, const std::string& name) {
        std::vector<std::string> out;
        for (const auto& e : slotEvents(cam, event, 0))
            if (e["apdu"] == name) out.push_back(e["hex"].get<std::string>());
        return out;
    };
    const auto enquiries = [&] { return sent("cplus_from_host", "rsm_info_enq").size(); };
    const auto vendorData = [] {
        std::lock_guard<std::mutex> lock(cam_slots[0].mutex);
        return cam_slots[0].status.camStatus.vornalAPIData;
    };
    const auto resets = [] {
        std::lock_guard<std::mutex> lock(g_resetMutex);
        return std::count(g_resets.begin(), g_resets.end(), std::make_pair(0, false));
    };

    // Announced, the session opened with the clock held (every message of the
    // start-up answers one of the host's); the card's state and versions
    // asked 2 s later, its level after its state is known, and its level 5
    // set to the host's 0, with the clock held again from the first enquiry.
    ASSERT_TRUE(waitFor([&] { return slotEvents(cam, "host_profile", 0).size() == 1; }));
    const json announced = slotEvents(cam, "host_profile", 0)[0]["resources"];
    EXPECT_NE(std::find(announced.begin(), announced.end(), "d1745c01"), announced.end());
    ASSERT_TRUE(waitFor([&] { return logged("Cplus Session Open"); }));
    g_ticks += 201;
    ASSERT_TRUE(tickUntil([&] { return enquiries() == 1; }, 1));
    ASSERT_TRUE(waitFor([&] { return sent("cplus_from_host", "morality_lvl_set_req").size() == 1; }))
        << cam.journal().size();
    EXPECT_EQ(sent("cplus_from_host", "morality_lvl_set_req")[0], "00");
    EXPECT_EQ(enquiries(), 1u);
    EXPECT_EQ(sent("cplus_from_host", "morality_lvl_get_req").size(), 1u);
    ASSERT_TRUE(waitFor([&] { return !sent("cplus_to_host", "sw_upgrade_info_cnf").empty(); }));
    ASSERT_TRUE(waitFor([&] { return vendorData().providerId == 0x1234; }));
    const auto d = vendorData();
    EXPECT_EQ(d.camSerialNumber, "CAM0000000042A");
    EXPECT_EQ(d.smcSerialNumber, "6923456789090");
    EXPECT_EQ(d.subscriptionHoursRemaining, 48);
    EXPECT_EQ(d.camHwVersion, 0x01020304);
    EXPECT_EQ(d.camFwVersion, 0x0A0B0C0D);
    EXPECT_EQ(d.ssu_state, 1);

    // A known card is asked again 10 s after its answer; an unanswered
    // enquiry is asked again after its time-out of 20 s, not before.
    ASSERT_EQ(cam.ctl("cplus 0 mute rsm"), "ok");
    g_ticks += 1001;
    ASSERT_TRUE(waitFor([&] { return logged("Cplus rsm_info_answ refresh"); }));
    g_ticks += 201;
    ASSERT_TRUE(tickUntil([&] { return enquiries() == 2; }, 1));
    // (the enquiry's stamp is taken after its line: its time-out is due
    // 2000 ticks after the line at the earliest)
    ASSERT_TRUE(waitFor([&] { return loggedAt("Cplus Sending rsm_info_enq").size() == 2; }));
    g_ticks.store(loggedAt("Cplus Sending rsm_info_enq")[1] + 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // passes of the task, the clock held
    EXPECT_EQ(enquiries(), 2u);
    EXPECT_FALSE(logged("Cplus rsm_info_answ timeout"));
    ASSERT_TRUE(tickUntil([&] { return enquiries() == 3; }, 1));
    EXPECT_TRUE(logged("Cplus rsm_info_answ timeout"));

    // The card's own reset request, then a download: watched, its error
    // resets the slot; a download without progress for 120 s too, and no
    // enquiry goes to the card meanwhile.
    const long before = resets();
    ASSERT_EQ(cam.ctl("cplus 0 reset"), "ok");
    ASSERT_TRUE(tickUntil([&] { return resets() == before + 1; }, 8));
    ASSERT_EQ(cam.ctl("cplus 0 progress 40"), "ok");
    ASSERT_TRUE(tickUntil([&] { return vendorData().ssu_state == 2; }, 8));
    ASSERT_EQ(cam.ctl("cplus 0 complete 3 0 5"), "ok");
    ASSERT_TRUE(tickUntil([&] { return resets() == before + 2; }, 8));
    EXPECT_TRUE(logged("Cplus Download Error 5"));
    ASSERT_EQ(cam.ctl("cplus 0 progress 60"), "ok");
    ASSERT_TRUE(tickUntil([&] { return logged("Cplus sw_upgrade_progress - 60"); }, 8));
    // The card's date enquiry answered after it: the host is done with the
    // progress and whatever it sent before has reached the card.
    const size_t dates = slotEvents(cam, "date_time", 0).size();
    ASSERT_EQ(cam.ctl("apdu 0 00240041 9f84400100"), "ok");
    ASSERT_TRUE(tickUntil([&] { return slotEvents(cam, "date_time", 0).size() == dates + 1; }, 8));
    const size_t asked = enquiries();
    g_ticks.store(loggedAt("Cplus sw_upgrade_progress - 60").at(0) + 11999);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // passes of the task, the clock held
    EXPECT_EQ(enquiries(), asked) << "no enquiry while downloading";
    EXPECT_EQ(resets(), before + 2);
    ASSERT_TRUE(tickUntil([&] { return resets() == before + 3; }, 1));
    EXPECT_TRUE(logged("Cplus SW Upgrade timed out"));
    EXPECT_EQ(slotEvents(cam, "cplus_from_host", 1).size(), 0u);
}

}  // namespace
