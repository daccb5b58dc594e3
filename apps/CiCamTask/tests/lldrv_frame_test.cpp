// The slot driver frame over a scriptable bridge: the module life cycle from
// insertion to the LPDU exchange and back, recovery by diagnostics, resets
// and invalidation, with ticks on the task's clock, what reaches the physical
// layer's queue, what modulesim's main task is told, and the capture files
// as python3 reads them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <platform/files.h>
#include <platform/log.h>
#include <platform/ticks.h>
#include <testsupport/testsupport.h>

#include "libci/driver/ci_driver.h"
#include "libci/driver/frame.h"
#include "libci/libci_internal.h"
#include "libci/driver/module_info.h"
#include "profiles/cam_profiles.h"
#include "slots/cam_slot.h"
#include "task/libci_config.h"

using nlohmann::json;
using vornal::test::waitFor;
using Bytes = std::vector<uint8_t>;

namespace {

// ---- the task's clock ----

std::atomic<uint32_t> g_ticks{1000};
// Tick source installed in SetUp; only advance moves g_ticks, so every timeout the frame measures
// is driven by the test. The atomic keeps its value across tests, so tests work with differences,
// never absolute ticks.
uint32_t fakeTicks() { return g_ticks.load(); }

// ---- the scriptable bridge ----

enum Op { DETECT, RESET, GETCIS, WRITECOR, NEGOTIATE, ROUTE, DATA, WRITE, READ, BITRATE, POWER, HWCHECK, OPS };

// Everything the frame's driver hooks read and write: scripted results per operation and slot, the
// module's presence, CIS and LPDUs, and a journal of calls. Hooks and test helpers take m through
// LOCKED; the COR fields are atomics so tests can read them without it.
struct Bridge {
    std::mutex m;
    std::deque<int> results[OPS][2];  // next results of an operation on a slot, then its default
    int defaults[OPS][2] = {};
    // Only consulted when a hook passes a busy code to next; for RESET, WRITECOR and NEGOTIATE,
    // the only hooks that do, the module is not ready until g_ticks reaches this value.
    uint32_t busyUntil[OPS][2] = {};  // not ready (-EBUSY, -ENOTTY) until this tick
    uint8_t present[2] = {0, 0};
    Bytes cis[2];
    // LPDUs the module holds for the host; bData reports one available while this is non-empty and
    // bRead takes them in order.
    std::deque<Bytes> toHost[2];
    // What the module has to send once a write is answered -EXDEV (so the
    // frame cannot poll it in before the write is tried).
    std::deque<Bytes> onExdev[2];
    // Only writes answered 0 are kept, so a dropped or retried LPDU never appears here.
    std::vector<Bytes> written[2];
    // Bitrate bBitrate reports; 255 until a test sets a measured value.
    uint8_t bitrate[2] = {255, 255};
    std::vector<std::string> calls;
    int powerCycles = 0;
    std::atomic<uint16_t> corAddress{0};
    std::atomic<uint8_t> corValue{0};
    std::atomic<bool> corIrq{false};

    // Precedence is busy window, then scripted queue, then default. Example: busyUntil set to
    // T+1021 makes a reset at T+1020 answer -EBUSY without using a scripted result; from T+1021
    // the queue or the default of 0 answers.
    int next(Op op, uint8_t slot, int busy = 0) {
        if (busy != 0 && g_ticks.load() < busyUntil[op][slot]) return busy;
        auto& q = results[op][slot];
        if (q.empty()) return defaults[op][slot];
        const int r = q.front();
        q.pop_front();
        return r;
    }
    void note(const std::string& call) { calls.push_back(call); }
};
Bridge* g_bridge = nullptr;

// Every hook and test helper holds g_bridge->m while it touches the bridge; bridge_ in the fixture
// is the same object g_bridge points at.
#define LOCKED std::lock_guard<std::mutex> lock(g_bridge->m)

int bInit() { return 0; }
int bTerm() { return 0; }
// Records slot and attempt number, so tests can wait for a given attempt such as "hwcheck 0 2".
int bHWCheck(uint8_t slot, lldrv_slot*, uint32_t attempt) {
    LOCKED;
    g_bridge->note("hwcheck " + std::to_string(slot) + " " + std::to_string(attempt));
    return g_bridge->next(HWCHECK, slot);
}
int bDetect(uint8_t slot, uint8_t* present) {
    LOCKED;
    *present = g_bridge->present[slot];
    return g_bridge->next(DETECT, slot);
}
int bPowerCycle() {
    LOCKED;
    g_bridge->note("powercycle");
    ++g_bridge->powerCycles;
    return 0;
}
int bReset(uint8_t slot) {
    LOCKED;
    // An absent module answers -ENOMEM before any scripted result is used.
    if (!g_bridge->present[slot]) return -ENOMEM;
    const int r = g_bridge->next(RESET, slot, -EBUSY);
    // Busy replies are not noted, so "reset N" counts only resets that got through.
    if (r != -EBUSY) g_bridge->note("reset " + std::to_string(slot));
    return r;
}
int bGetCis(uint8_t slot, uint8_t* buffer, uint32_t size) {
    LOCKED;
    // A nonzero scripted result is returned as the error; otherwise up to size bytes of the CIS
    // are copied and their count returned.
    const int r = g_bridge->next(GETCIS, slot);
    if (r != 0) return r;
    const Bytes& c = g_bridge->cis[slot];
    const size_t n = std::min<size_t>(c.size(), size);
    std::memcpy(buffer, c.data(), n);
    return static_cast<int>(n);
}
int bWriteCor(uint8_t slot, uint16_t address, uint8_t* value, bool irq, int) {
    LOCKED;
    const int r = g_bridge->next(WRITECOR, slot, -EBUSY);
    // Only a successful write stores address, value and the irq flag for the test to check.
    if (r == 0) {
        g_bridge->corAddress = address;
        g_bridge->corValue = *value;
        g_bridge->corIrq = irq;
    }
    return r;
}
int bNegotiate(uint8_t slot, uint16_t proposed) {
    LOCKED;
    const int r = g_bridge->next(NEGOTIATE, slot, -ENOTTY);
    // On success the agreed size is the proposal capped at 1024; a proposal of 65533 gives 1024,
    // as the first test expects in connect(1,1024).
    return r == 0 ? std::min<int>(proposed, 1024) : r;
}
int bRoute(uint8_t slot, int mode) {
    LOCKED;
    g_bridge->note("route " + std::to_string(slot) + " " + std::to_string(mode));
    return g_bridge->next(ROUTE, slot);
}
int bData(uint8_t slot, uint8_t* available) {
    LOCKED;
    *available = g_bridge->toHost[slot].empty() ? 0 : 1;
    return g_bridge->next(DATA, slot);
}
int bWrite(uint8_t slot, const uint8_t* lpdu, uint16_t length) {
    LOCKED;
    const int r = g_bridge->next(WRITE, slot);
    // The note carries the result, so the test can check the exact order of attempts, e.g. "write
    // 0 2 -18".
    g_bridge->note("write " + std::to_string(slot) + " " + std::to_string(length) + " " + std::to_string(r));
    // An -EXDEV answer releases one pending module LPDU into toHost, so it only becomes readable
    // after the failed write; the test expects "read 0 3" right after it.
    if (r == -EXDEV && !g_bridge->onExdev[slot].empty()) {
        g_bridge->toHost[slot].push_back(g_bridge->onExdev[slot].front());
        g_bridge->onExdev[slot].pop_front();
    }
    if (r == 0) g_bridge->written[slot].emplace_back(lpdu, lpdu + length);
    return r;
}
int bRead(uint8_t slot, uint8_t* buffer, uint16_t size) {
    LOCKED;
    const int r = g_bridge->next(READ, slot);
    if (r != 0) return r;
    auto& q = g_bridge->toHost[slot];
    // A read with nothing pending answers -EIO; the note records the LPDU's full size, before any
    // cut to the buffer size.
    if (q.empty()) return -EIO;
    const Bytes b = q.front();
    q.pop_front();
    g_bridge->note("read " + std::to_string(slot) + " " + std::to_string(b.size()));
    const size_t n = std::min<size_t>(b.size(), size);
    std::memcpy(buffer, b.data(), n);
    return static_cast<int>(n);
}
int bBitrate(uint8_t slot, uint8_t* mbps) {
    LOCKED;
    *mbps = g_bridge->bitrate[slot];
    return g_bridge->next(BITRATE, slot);
}
int bPower(uint8_t slot, bool on) {
    LOCKED;
    g_bridge->note(std::string(on ? "power on " : "power off ") + std::to_string(slot));
    return g_bridge->next(POWER, slot);
}

// Per-slot diagnostics give a 1024-byte buffer and CAMPower without PowerCycle; joint diagnostics
// give 4096 bytes and PowerCycle without CAMPower.
ci_driver_ops bridgeOps(bool perSlotDiagnostics) {
    ci_driver_ops ops;
    ops.buffer_size = perSlotDiagnostics ? 1024 : 4096;
    ops.per_slot_diagnostics = perSlotDiagnostics ? 1 : 0;
    ops.irq_capable = 1;
    ops.Init = &bInit;
    ops.Term = &bTerm;
    ops.HWCheck = &bHWCheck;
    ops.CAMDetect = &bDetect;
    ops.PowerCycle = perSlotDiagnostics ? nullptr : &bPowerCycle;
    ops.CAMReset = &bReset;
    ops.GetCIS = &bGetCis;
    ops.WriteCor = &bWriteCor;
    ops.Negotiate = &bNegotiate;
    ops.Route_TS = &bRoute;
    ops.DataAvailable = &bData;
    ops.WriteLPDU = &bWrite;
    ops.ReadLPDU = &bRead;
    ops.GetBitrate = &bBitrate;
    ops.CAMPower = perSlotDiagnostics ? &bPower : nullptr;
    return ops;
}

// ---- the physical layer's queue, read by the test ----

struct Posted {
    uint8_t type;
    uint8_t slot;
    uint8_t status;
    uint16_t size;
    Bytes lpdu;
};

class PhysicalQueue {
public:
    // Creates only the physical queue, and a reader thread that drains it with a 20 ms wait and
    // copies each message into a Posted.
    PhysicalQueue() {
        init_queues();
        create_queue(LAYER_PHYSICAL);
        reader_ = std::thread([this] {
            for (;;) {
                ci_msg m{};
                const int r = get_message(LAYER_PHYSICAL, &m, 20);
                // A negative result ends the thread; the destructor's destroy_queues brings this
                // about, so join returns.
                if (r < 0) return;
                // Zero is a wait that timed out; polling goes on.
                if (r == 0) continue;
                Posted p{m.type, m.body[0], 0, 0, {}};
                if (m.type == DRV_CONNECT) {
                    const auto b = ci_body<ci_connect_body>(m);
                    p.status = b.status;
                    p.size = b.size;
                } else if (m.type == DRV_DATA) {
                    const auto b = ci_body<ci_lpdu_body>(m);
                    // The LPDU bytes are copied before ci_msg_free_block releases the message's
                    // block.
                    p.lpdu.assign(b.plpdu, b.plpdu + b.len);
                }
                ci_msg_free_block(m);
                std::lock_guard<std::mutex> lock(mutex_);
                posted_.push_back(std::move(p));
            }
        });
    }
    ~PhysicalQueue() {
        destroy_queues();
        reader_.join();
    }
    std::vector<Posted> posted(uint8_t slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Posted> out;
        for (const auto& p : posted_)
            if (p.slot == slot) out.push_back(p);
        return out;
    }
    std::string types(uint8_t slot) {
        // Indexed by the numeric message type, so index 0 stays empty and types from 6 upwards
        // print "?".
        static const char* names[] = {"", "connect", "data", "error", "removed", "stopped"};
        std::string out;
        for (const auto& p : posted(slot)) {
            out += out.empty() ? "" : " ";
            out += p.type < 6 ? names[p.type] : "?";
            // A connect shows status and size, e.g. "connect(1,1024)".
            if (p.type == DRV_CONNECT) out += "(" + std::to_string(p.status) + "," + std::to_string(p.size) + ")";
        }
        return out;
    }

private:
    std::thread reader_;
    std::mutex mutex_;
    std::vector<Posted> posted_;
};

// modulesim as the module's main task, journalling the CI notifications.
class ModuleSim {
public:
    // Writes a two-cam config into a scratch root, forks and runs the program named by MODULESIM
    // with it; a child whose exec fails exits with 127. ready_ records whether the ready file
    // appeared in time.
    ModuleSim() {
        root_.write("/etc/vornal/modulesim.json", R"({"cams": 2})");
        const std::string file = root_.file("/etc/vornal/modulesim.json");
        const char* sim = std::getenv("MODULESIM");
        pid_ = fork();
        if (pid_ == 0) {
            execl(sim, "modulesim", "-d", file.c_str(), "-p", "20", static_cast<char*>(nullptr));
            _exit(127);
        }
        ready_ = waitFor([this] { return vornal::FileExists(root_.path() + "/tmp/vornal/modulesim/ready"); });
    }
    ~ModuleSim() {
        // Terminates and reaps the child, so no process outlives the fixture.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    // "state N" and "bitrate N" of a notification port, in order.
    std::vector<std::string> events(int port) const {
        std::vector<std::string> out;
        std::ifstream in(root_.path() + "/tmp/vornal/modulesim/ci-notify.journal");
        for (std::string l; std::getline(in, l);) {
            // Parsing without exceptions turns a half-written or bad line into a discarded value,
            // which is skipped with lines for other ports.
            const json j = json::parse(l, nullptr, false);
            if (j.is_discarded() || j["port"] != port) continue;
            const json& a = j["arguments"];
            if (a.contains("statusCAM")) {
                std::string e = "state " + std::to_string(a["statusCAM"]["camStatus"]["state"].get<int>());
                // Any non-empty alarm list adds " alarm", e.g. "state 4 alarm".
                if (!a["statusCAM"]["alarms"].empty()) e += " alarm";
                out.push_back(e);
            }
            if (a.contains("newBitrate")) out.push_back("bitrate " + std::to_string(a["newBitrate"].get<int>()));
        }
        return out;
    }

private:
    vornal::test::ScratchRoot root_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::atomic<int> g_sigterms{0};
// Counts SIGTERMs instead of ending the process, so a restart request from the frame can be seen
// by the test.
void onSigterm(int) { ++g_sigterms; }

// Runs camsim.py to print the card's CIS as hex and turns each pair of digits into a byte.
Bytes cardCis(const std::string& card) {
    std::string hex;
    vornal::test::runCommand(vornal::test::python() + " " + vornal::test::sourceDir() + "/sim/camsim/camsim.py cis " +
                                 card,
                             &hex);
    Bytes out;
    // Stops at the first newline or when fewer than two characters remain.
    for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The frame takes the block over when a write is accepted; a refused write leaves it with the
// caller to free.
uint8_t* heapLpdu(const Bytes& b) {
    uint8_t* p = static_cast<uint8_t*>(os_malloc(b.size()));
    std::memcpy(p, b.data(), b.size());
    return p;
}

class Frame : public testing::Test {
protected:
    void SetUp() override {
        saved_ = libci_config;
        libci_config.debug_mask = DBG_DRIVER | DBG_RM;
        // The tick source goes in before start_slot_threads, so slot threads never read another
        // clock.
        vornal::set_tick_source(&fakeTicks);
        g_sigterms = 0;
        // The earlier handler is kept and put back in TearDown.
        previous_ = signal(SIGTERM, &onSigterm);
        vornal::setLogCapture([this](int, const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            lines_.push_back(line);
        });
        g_bridge = &bridge_;
        module_info_setup(2);
        set_profile_table(load_cam_profiles());
        ASSERT_TRUE(module_.ready());
        start_slot_threads();
    }
    void TearDown() override {
        // TearDown closes only if open succeeded, then stops the threads before clearing the
        // module info and profile table they may use.
        if (open_) LLDrv_Close();
        stop_slot_threads();
        module_info_setup(0);
        set_profile_table(nullptr);
        vornal::setLogCapture({});
        vornal::set_tick_source(nullptr);
        signal(SIGTERM, previous_);
        libci_config = saved_;
        g_bridge = nullptr;
    }
    void open(bool perSlotDiagnostics) {
        // The ops are installed before LLDrv_Open, which must report both slots.
        ci_driver = bridgeOps(perSlotDiagnostics);
        ASSERT_EQ(LLDrv_Open(65533), 2);
        open_ = true;
        // both slots have looked once and found them empty
        ASSERT_TRUE(reaches(0, SLOT_EMPTY));
        ASSERT_TRUE(reaches(1, SLOT_EMPTY));
    }
    // Moves the task's clock and lets both slot threads take a step.
    void advance(uint32_t ticks) {
        // The clock moves first, then both slots are woken, so they step with the new tick without
        // waiting for their poll.
        g_ticks += ticks;
        LLDrv_Wake(0);
        LLDrv_Wake(1);
    }
    bool reaches(uint8_t slot, uint32_t state) {
        return waitFor([&] {
            // Each poll wakes the slot, so a state change that needs one more step happens without
            // waiting out the poll interval.
            LLDrv_Wake(slot);
            return LLDrv_View(slot).state == state;
        });
    }
    // Stays in state for a few steps.
    bool stays(uint8_t slot, uint32_t state) {
        // Five wakes 30 ms apart; the first state seen that differs fails it.
        for (int i = 0; i < 5; ++i) {
            LLDrv_Wake(slot);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (LLDrv_View(slot).state != state) return false;
        }
        return true;
    }
    void insert(uint8_t slot, const std::string& card) {
        LOCKED;
        // CIS and presence are set under one lock, so a detect never sees the card without its
        // CIS.
        bridge_.cis[slot] = cardCis(card);
        bridge_.present[slot] = 1;
    }
    void remove(uint8_t slot) {
        LOCKED;
        bridge_.present[slot] = 0;
    }
    void script(Op op, uint8_t slot, std::initializer_list<int> results) {
        LOCKED;
        // Results are appended after any still unused.
        for (int r : results) bridge_.results[op][slot].push_back(r);
    }
    std::vector<std::string> calls() {
        LOCKED;
        return bridge_.calls;
    }
    size_t count(const std::string& call) {
        const auto c = calls();
        return static_cast<size_t>(std::count(c.begin(), c.end(), call));
    }
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(logMutex_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // From insertion to the LPDU exchange.
    void connect(uint8_t slot, const std::string& card) {
        // Detection, 20 ticks to power and reset, 100 more to connect: the timeline the first test
        // checks tick by tick.
        insert(slot, card);
        ASSERT_TRUE(reaches(slot, SLOT_DETECTED));
        advance(20);
        ASSERT_TRUE(reaches(slot, SLOT_POST_RESET));
        advance(100);
        ASSERT_TRUE(reaches(slot, SLOT_CONNECTED));
    }
    // What the slot posted to the physical layer, once the queue's reader has it.
    bool postedAre(uint8_t slot, const std::string& want) {
        // A 5 s wait, because the reader thread takes the posts off the queue asynchronously.
        if (waitFor([&] { return physical_.types(slot) == want; }, 5000)) return true;
        ADD_FAILURE() << "posted: " << physical_.types(slot) << "; wanted: " << want;
        return false;
    }
    // Slot 0 maps to notification port 9520, slot 1 to 9530.
    std::vector<std::string> journal(uint8_t slot) { return module_.events(slot == 0 ? 9520 : 9530); }
    bool journalShows(uint8_t slot, const std::vector<std::string>& want) {
        // Up to 20 s, because another process writes the journal.
        if (waitFor([&] { return journal(slot) == want; }, 20000)) return true;
        std::string have;
        for (const auto& e : journal(slot)) have += "[" + e + "]";
        ADD_FAILURE() << "journal: " << have;
        return false;
    }

    Bridge bridge_;
    ModuleSim module_;
    PhysicalQueue physical_;
    bool open_ = false;
    libci_config_t saved_;
    void (*previous_)(int) = nullptr;
    std::mutex logMutex_;
    std::vector<std::string> lines_;
};

TEST_F(Frame, AModuleIsDebouncedInitialisedExchangesLpdusAndLeaves) {
    open(true);
    ASSERT_TRUE(reaches(0, SLOT_EMPTY));
    EXPECT_EQ(count("route 0 0"), 1u);  // the stream starts around the module
    insert(0, "unknown");
    ASSERT_TRUE(reaches(0, SLOT_DETECTED));
    // 19 ticks after detection keep the slot detected; the 20th lets it power the module.
    advance(19);
    EXPECT_TRUE(stays(0, SLOT_DETECTED));  // no power before 20 ticks
    EXPECT_EQ(count("power on 0"), 0u);
    advance(1);
    ASSERT_TRUE(reaches(0, SLOT_POST_RESET));
    // Likewise 99 ticks keep it after reset and the 100th connects it.
    advance(99);
    EXPECT_TRUE(stays(0, SLOT_POST_RESET));
    advance(1);
    ASSERT_TRUE(reaches(0, SLOT_CONNECTED));
    // the CIS asks for interrupts: level mode in the COR, slow polling
    EXPECT_EQ(bridge_.corAddress.load(), 0x0200);
    EXPECT_EQ(bridge_.corValue.load(), 0x4F);
    EXPECT_TRUE(bridge_.corIrq.load());
    EXPECT_EQ(LLDrv_View(0).pollMs, 1000u);
    EXPECT_EQ(LLDrv_View(0).agreed, 1024);
    EXPECT_TRUE(postedAre(0, "connect(1,1024)"));
    EXPECT_TRUE(journalShows(0, {"state 0", "state 1"}));  // CAM_Extracted at start, then CAM_Inserted
    const auto c = calls();
    // std::search needs these three calls to follow one another with nothing between them.
    const std::vector<std::string> order = {"power on 0", "reset 0", "route 0 1"};
    EXPECT_TRUE(std::search(c.begin(), c.end(), order.begin(), order.end()) != c.end());

    // host to module: -EXDEV reads first and keeps the LPDU, -ENOTBLK retries
    // at once
    script(WRITE, 0, {-EXDEV, -ENOTBLK, 0, -EIO, 0});
    {
        LOCKED;
        bridge_.onExdev[0].push_back({0x01, 0x02, 0x03});
    }
    ASSERT_EQ(LLDrv_Write(0, heapLpdu({0xA1, 0xA2}), 2), 0);
    ASSERT_EQ(LLDrv_Write(0, heapLpdu({0xB1}), 1), 0);  // dropped on -EIO
    ASSERT_EQ(LLDrv_Write(0, heapLpdu({0xC1, 0xC2, 0xC3}), 3), 0);
    // Two posts: the connect and the one LPDU the -EXDEV released from the module.
    ASSERT_TRUE(waitFor([&] { return LLDrv_View(0).queued == 0 && physical_.posted(0).size() == 2; }));
    {
        LOCKED;
        EXPECT_EQ(bridge_.written[0], (std::vector<Bytes>{{0xA1, 0xA2}, {0xC1, 0xC2, 0xC3}}));
    }
    const auto w = calls();
    const std::vector<std::string> exdev = {"write 0 2 -18", "read 0 3", "write 0 2 -15", "write 0 2 0",
                                            "write 0 1 -5", "write 0 3 0"};
    EXPECT_TRUE(std::search(w.begin(), w.end(), exdev.begin(), exdev.end()) != w.end());
    EXPECT_TRUE(logged("Slot0: WriteLPDU (len 1) failed (-5)"));
    EXPECT_EQ(physical_.posted(0)[1].lpdu, (Bytes{0x01, 0x02, 0x03}));

    // the measured bitrate, once per change
    {
        LOCKED;
        bridge_.bitrate[0] = 40;
    }
    // After 101 more ticks the new bitrate must appear in the journal exactly once.
    advance(101);
    EXPECT_TRUE(journalShows(0, {"state 0", "state 1", "bitrate 40"}));

    // extraction
    remove(0);
    ASSERT_TRUE(reaches(0, SLOT_EMPTY));
    EXPECT_TRUE(postedAre(0, "connect(1,1024) data removed"));
    // Extraction powers the module off once.
    EXPECT_EQ(count("power off 0"), 1u);
    EXPECT_TRUE(journalShows(0, {"state 0", "state 1", "bitrate 40", "state 0"}));
    EXPECT_EQ(LLDrv_View(1).state, SLOT_EMPTY);  // the other slot saw nothing
}

TEST_F(Frame, AModuleRemovedWhileDebouncedLeavesNoTrace) {
    open(true);
    insert(1, "unknown");
    ASSERT_TRUE(reaches(1, SLOT_DETECTED));
    remove(1);
    ASSERT_TRUE(reaches(1, SLOT_EMPTY));
    // Removal during the debounce powers nothing on or off and posts nothing.
    EXPECT_EQ(count("power on 1"), 0u);
    EXPECT_EQ(count("power off 1"), 0u);
    EXPECT_TRUE(postedAre(1, ""));
}

TEST_F(Frame, PerSlotChecksResetTheModuleAndTheThirdFailureInvalidatesIt) {
    open(true);
    insert(0, "unknown");
    ASSERT_TRUE(reaches(0, SLOT_DETECTED));
    {
        LOCKED;
        // The reset stays busy through the 20-tick debounce and 1000 more ticks, plus one, so it
        // never gets ready within the time the frame waits.
        bridge_.busyUntil[RESET][0] = g_ticks + 20 + 1000 + 1;
    }
    advance(20);
    ASSERT_TRUE(reaches(0, SLOT_RESET));
    advance(999);
    EXPECT_TRUE(stays(0, SLOT_RESET));
    advance(1);  // ready for 1000 ticks: the first failure
    ASSERT_TRUE(waitFor([&] { return count("hwcheck 0 1") == 1; }));
    EXPECT_TRUE(logged("Slot0: CAM RDY timeout"));
    EXPECT_TRUE(logged("Slot0: HW Check OK. Reset CAM"));
    ASSERT_TRUE(reaches(0, SLOT_POWERED_OFF));
    // The module stays powered off for 29 ticks and leaves that state on the 30th.
    advance(29);
    EXPECT_TRUE(stays(0, SLOT_POWERED_OFF));
    advance(1);
    ASSERT_TRUE(reaches(0, SLOT_POST_RESET));

    // route failures: the second failure checks again, the third invalidates
    script(ROUTE, 0, {-EIO, -EIO});
    advance(100);
    ASSERT_TRUE(waitFor([&] { return count("hwcheck 0 2") == 1; }));
    ASSERT_TRUE(reaches(0, SLOT_POWERED_OFF));
    advance(30);
    ASSERT_TRUE(reaches(0, SLOT_POST_RESET));
    advance(100);
    ASSERT_TRUE(reaches(0, SLOT_INVALIDATED));
    EXPECT_TRUE(logged("Slot0: CAM Invalidated. routeRes = 0, powerRes = 0"));
    EXPECT_EQ(LLDrv_View(0).pollMs, 1000u);
    EXPECT_TRUE(journalShows(0, {"state 0", "state 4"}));  // CAM_Invalid
    EXPECT_EQ(count("hwcheck 0 3"), 0u);

    // an hour later the slot tries again on its own
    advance(359999);
    EXPECT_TRUE(stays(0, SLOT_INVALIDATED));
    advance(1);
    ASSERT_TRUE(waitFor([&] {
        LLDrv_Wake(0);
        return LLDrv_View(0).state != SLOT_INVALIDATED;
    }));
    EXPECT_TRUE(logged("Slot0: Retrying reset on invalidated CAM"));
    advance(100);
    ASSERT_TRUE(reaches(0, SLOT_CONNECTED));

    // -EROFS on a write asks for a reset: the module goes through power off
    script(WRITE, 0, {-EROFS});
    ASSERT_EQ(LLDrv_Write(0, heapLpdu({0x11}), 1), 0);
    ASSERT_TRUE(reaches(0, SLOT_POWERED_OFF));
    EXPECT_TRUE(logged("Slot0: CAM requested reset on write call"));
    // each reset of a module being initialised said it stopped as well
    EXPECT_TRUE(postedAre(0, "stopped stopped connect(1,1024) stopped"));
    EXPECT_EQ(LLDrv_View(0).queued, 1u);  // still queued for the module's next life

    // three failures in a row again, then a hard reset retries at once
    script(GETCIS, 0, {-EIO, -EIO, -EIO});
    for (int i = 0; i < 3; ++i) {
        advance(30);
        ASSERT_TRUE(reaches(0, SLOT_POST_RESET)) << i;
        advance(100);
        if (i < 2) {
            ASSERT_TRUE(reaches(0, SLOT_POWERED_OFF)) << i;
        }
    }
    ASSERT_TRUE(reaches(0, SLOT_INVALIDATED));
    // A reset request with false leaves the invalidated slot alone; with true it leaves that state
    // at once.
    LLDrv_ResetRequest(0, false);
    EXPECT_TRUE(stays(0, SLOT_INVALIDATED));
    LLDrv_ResetRequest(0, true);
    ASSERT_TRUE(waitFor([&] {
        LLDrv_Wake(0);
        return LLDrv_View(0).state != SLOT_INVALIDATED;
    }));
    advance(30);
    ASSERT_TRUE(reaches(0, SLOT_POST_RESET));
    advance(100);
    ASSERT_TRUE(reaches(0, SLOT_CONNECTED));
    // None of these recoveries asked for a restart.
    EXPECT_EQ(g_sigterms.load(), 0);
}

TEST_F(Frame, AFailedSlotCheckRaisesTheAlarmAndAsksForARestart) {
    open(true);
    // The slot's check fails on its first attempt, and the CIS read error leads to that check.
    script(HWCHECK, 1, {-1});
    script(GETCIS, 1, {-EIO});
    insert(1, "unknown");
    ASSERT_TRUE(reaches(1, SLOT_DETECTED));
    advance(20);
    ASSERT_TRUE(reaches(1, SLOT_POST_RESET));
    EXPECT_FALSE(frame_exit_requested());
    advance(100);
    ASSERT_TRUE(waitFor([&] { return g_sigterms.load() == 1; }));
    EXPECT_TRUE(frame_exit_requested());
    EXPECT_EQ(count("hwcheck 1 1"), 1u);
    EXPECT_TRUE(logged("Slot1: CI driver diagnostics failure. Attempting exit"));
    // the slot goes on until the task closes the frame: only the alarm's
    // arrival is looked at
    EXPECT_TRUE(waitFor([&] {
        const auto j = journal(1);
        return j.size() >= 2 && j[0] == "state 0" && j[1] == "state 0 alarm";
    }));
    // Slot 1's alarm leaves slot 0's journal at its starting state.
    EXPECT_EQ(journal(0), (std::vector<std::string>{"state 0"}));  // the other slot keeps its peace
}

TEST_F(Frame, JointDiagnosticsStopBothSlotsThenPowerCycleOnce) {
    open(false);  // one check for the whole bridge, with a power cycle
    connect(1, "unknown");
    insert(0, "unknown");
    script(GETCIS, 0, {-EIO});
    ASSERT_TRUE(reaches(0, SLOT_DETECTED));
    advance(20);
    ASSERT_TRUE(reaches(0, SLOT_POST_RESET));
    advance(100);
    // One CIS failure on slot 0 stops both slots, and the bridge is power cycled once.
    ASSERT_TRUE(waitFor([&] { return count("powercycle") == 1; }));
    EXPECT_EQ(count("hwcheck 0 1"), 1u);
    EXPECT_TRUE(logged("Slot0: CAM stopped. Awaiting diagnostics"));
    EXPECT_TRUE(logged("Slot1: CAM stopped. Awaiting diagnostics"));
    EXPECT_TRUE(postedAre(1, "connect(1,1024) stopped"));
    // both start again from the beginning
    ASSERT_TRUE(reaches(1, SLOT_DETECTED));
    ASSERT_TRUE(reaches(0, SLOT_DETECTED));
    advance(20);
    ASSERT_TRUE(reaches(0, SLOT_POST_RESET));
    ASSERT_TRUE(reaches(1, SLOT_POST_RESET));
    advance(100);
    ASSERT_TRUE(reaches(0, SLOT_CONNECTED));
    ASSERT_TRUE(reaches(1, SLOT_CONNECTED));
    // Still one power cycle after both slots reconnect.
    EXPECT_EQ(count("powercycle"), 1u);

    // a bridge that fails its check: the alarm on both slots and an exit
    // asking for a restart
    script(HWCHECK, 0, {-1});
    script(DETECT, 1, {-EIO});
    ASSERT_TRUE(waitFor([&] { return g_sigterms.load() == 1; }));
    EXPECT_TRUE(frame_exit_requested());
    EXPECT_TRUE(logged("CI driver failure on joint diagnostics. Attempting exit"));
    EXPECT_TRUE(waitFor([&] {
        const auto j = journal(1);
        return !j.empty() && j.back() == "state 1 alarm";
    }));
    EXPECT_TRUE(waitFor([&] {
        const auto j = journal(0);
        return !j.empty() && j.back() == "state 4 alarm";  // invalid since its failure
    }));
}

TEST_F(Frame, CardsWithoutTheStack) {
    open(true);
    // a module whose profile has no resources is published from its CIS
    insert(0, "a2b-asi");
    ASSERT_TRUE(reaches(0, SLOT_DETECTED));
    advance(20);
    ASSERT_TRUE(reaches(0, SLOT_POST_RESET));
    advance(100);
    ASSERT_TRUE(reaches(0, SLOT_NO_STACK));
    // A module without the stack is posted with status 2 and size 65535, and ends in SLOT_NO_STACK
    // rather than connected.
    EXPECT_TRUE(postedAre(0, "connect(2,65535)"));
    EXPECT_TRUE(journalShows(0, {"state 0", "state 1", "state 2"}));  // Inserted, then Started
    vornal::thrift::ci_module::CiCamTaskStatus status;
    get_cam_task_status(0, status);
    EXPECT_EQ(status.camStatus.insertedCAM.model, "A2B ASI Module");
    EXPECT_TRUE(status.camStatus.insertedCAM.supported);
    EXPECT_EQ(status.camStatus.insertedCAM.max_programs, -1);
    EXPECT_EQ(count("route 0 1"), 1u);

    // a card that is no DVB module, and one whose COR address takes three
    // bytes: bypassed, CAM_Invalid
    const char* cards[] = {"memory-card", "cor-3-bytes"};
    for (const char* card : cards) {
        SCOPED_TRACE(card);
        remove(1);
        ASSERT_TRUE(reaches(1, SLOT_EMPTY));
        insert(1, card);
        ASSERT_TRUE(reaches(1, SLOT_DETECTED));
        advance(20);
        ASSERT_TRUE(reaches(1, SLOT_POST_RESET));
        advance(100);
        ASSERT_TRUE(reaches(1, SLOT_NON_DVB));
        EXPECT_TRUE(logged("Unknown PCMCIA device inserted"));
    }
    // Slot 1 posts a connect for each card, with the removal between them.
    EXPECT_TRUE(postedAre(1, "connect(2,65535) removed connect(2,65535)"));
    EXPECT_TRUE(journalShows(1, {"state 0", "state 4", "state 0", "state 4"}));
}

TEST_F(Frame, TheWriteQueueHoldsFiveHundredLpdus) {
    open(true);
    ASSERT_TRUE(reaches(1, SLOT_EMPTY));
    // 500 LPDUs fit in the queue of an empty slot.
    for (int i = 0; i < 500; ++i) ASSERT_EQ(LLDrv_Write(1, heapLpdu({static_cast<uint8_t>(i)}), 1), 0) << i;
    uint8_t* refused = heapLpdu({0xEE});
    // The 501st is refused with -1, as is a write to slot 2, which does not exist.
    EXPECT_EQ(LLDrv_Write(1, refused, 1), -1);
    EXPECT_EQ(LLDrv_Write(2, refused, 1), -1);
    os_free(refused);  // refused: still the caller's
    EXPECT_EQ(LLDrv_View(1).queued, 500u);
}

TEST_F(Frame, CaptureFilesHoldEveryExchangeUpToTheLimit) {
    vornal::test::ScratchRoot root;
    mkdir((root.path() + "/var").c_str(), 0755);
    mkdir((root.path() + "/var/tmp").c_str(), 0755);
    root.write("/var/tmp/victim", "keep");
    // CAM1.pcap is a symlink to another file; after slot 1 has been captured the target must still
    // hold its contents.
    ASSERT_EQ(symlink((root.path() + "/var/tmp/victim").c_str(), (root.path() + "/var/tmp/CAM1.pcap").c_str()), 0);
    capture_start();
    open(true);
    connect(0, "unknown");
    ASSERT_EQ(LLDrv_Write(0, heapLpdu({0xA1, 0xA2}), 2), 0);
    ASSERT_TRUE(waitFor([&] { return count("write 0 2 0") == 1; }));
    {
        LOCKED;
        bridge_.toHost[0].push_back({0x01, 0x02, 0x03});
    }
    ASSERT_TRUE(waitFor([&] {
        LLDrv_Wake(0);
        return physical_.posted(0).size() == 2;
    }));
    remove(0);
    ASSERT_TRUE(reaches(0, SLOT_EMPTY));
    connect(1, "unknown");
    EXPECT_EQ(readFile(root.path() + "/var/tmp/victim"), "keep");

    const std::string reader = vornal::test::sourceDir() + "/apps/CiCamTask/tests/pcap_records.py";
    const std::string file = root.path() + "/var/tmp/CAM0.pcap";
    std::string out;
    ASSERT_EQ(vornal::test::runCommand(vornal::test::python() + " " + reader + " " + file, &out), 0) << out;
    const std::string cis = [] {
        std::string hex;
        for (uint8_t b : cardCis("unknown")) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        return hex;
    }();
    // After the header, each record line is a record type byte in hex, then its payload in hex.
    EXPECT_EQ(out, "header a1b2c3d4 2.4 235\n"
                   "fb 06\n"          // the stream around the module at start
                   "fb 01\n"          // inserted
                   "fb 03\n"          // power on
                   "fb 05\n"          // through the module
                   "fd " + cis + "\n"
                   "fc 02004f\n"      // COR at 0x0200: index 0x0F, level interrupts
                   "fe a1a2\n"
                   "ff 010203\n"
                   "fb 06\n"          // extraction: around the module again
                   "fb 02\n"          // removed
                   "fb 04\n");        // power off

    // the limit: the 10001st record of a run is the last
    LLDrv_Close();
    open_ = false;
    // Of 10010 events in one run the file keeps 10001 records.
    for (int i = 0; i < 10010; ++i) capture_event(0, HW_READY_HIGH);
    ASSERT_EQ(vornal::test::runCommand(vornal::test::python() + " " + reader + " --count " + file, &out), 0);
    EXPECT_EQ(out, "10001\n");
    // a second run rewrites the header and appends
    capture_start();
    capture_event(0, HW_READY_LOW);
    ASSERT_EQ(vornal::test::runCommand(vornal::test::python() + " " + reader + " " + file + " | tail -2", &out), 0);
    EXPECT_EQ(out, "fb 09\nfb 0a\n");
}

}  // namespace
