// Start and stop of the whole stack: refused starts leave nothing behind,
// the start rendezvous holds every layer until the driver's threads arrive,
// a stop releases what is queued, and a layer that loses its queue ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <platform/log.h>
#include <platform/ticks.h>
#include <platform/watchdog.h>
#include <testsupport/testsupport.h>

#include "libci/libci.h"
#include "libci/libci_internal.h"
#include "slots/cam_slot.h"
#include "task/libci_config.h"

using vornal::test::waitFor;

namespace {

// The five thread names the layer threads carry; layerThreads and layerRegistrations count only
// threads with one of these names, so the test runner's own threads never enter the counts.
const std::set<std::string> LAYER_THREADS = {"physical", "link", "transport", "session", "rm"};

// Number of slots fakeOpen reports as opened; the refused-start test sets it to 0, and SetUp puts
// it back to 2 before each test.
std::atomic<int> g_slots{2};
std::atomic<int> g_opens{0}, g_closes{0};
// Driver open hook: checks the buffer size libci asks for, counts the call and returns g_slots as
// the number of slots opened.
int fakeOpen(uint32_t size) {
    EXPECT_EQ(size, 65533u);
    ++g_opens;
    return g_slots.load();
}
// Counts closes, so a refused start can be checked to close the driver only when open was reached
// (1 for no slot opened, 0 for no driver).
int fakeClose() {
    ++g_closes;
    return 0;
}

// Names of this process's threads.
std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    std::string out;
    // The glob expands to one comm file per thread of this process, so the output holds one thread
    // name per line.
    vornal::test::runCommand("cat /proc/" + std::to_string(getpid()) + "/task/*/comm", &out);
    size_t start = 0;
    // Cuts the output at each newline; text after the last newline is not taken as a name.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        names.insert(out.substr(start, end - start));
    return names;
}

int layerThreads() {
    int n = 0;
    // Iterating the multiset counts two threads with the same layer name twice, so a leftover
    // thread from an earlier start would push the total above five.
    for (const auto& name : threadNames()) n += LAYER_THREADS.count(name) ? 1 : 0;
    return n;
}

// The layer threads' own registrations (the resource manager's thread also
// registers the slots' notifiers when it asks them to close the MMI sessions).
std::vector<vornal::watchdog::Registration> layerRegistrations() {
    std::vector<vornal::watchdog::Registration> out;
    for (const auto& r : vornal::watchdog::registrations()) {
        bool notifier = false;
        // Compares the handle against every entry of cam_slots, so the filter covers however many
        // slots the array holds.
        for (const cam_slot& s : cam_slots) notifier |= s.notifier.watchdog_handle() == r.handle;
        if (LAYER_THREADS.count(r.threadName) && !notifier) out.push_back(r);
    }
    return out;
}

// Steady time handed to the watchdog once the liveness test installs taskClock; only the test
// moves it, so liveness reports follow this value and not wall time.
std::atomic<int64_t> g_taskNs{9000000000000LL};
int64_t taskClock() { return g_taskNs.load(); }

class Start : public ::testing::Test {
protected:
    void SetUp() override {
        // The whole config is saved here and restored in TearDown, because every test swaps driver
        // hooks in the global.
        saved_ = libci_config;
        libci_config.drv_open = &fakeOpen;
        libci_config.drv_close = &fakeClose;
        libci_config.drv_write = nullptr;
        libci_config.drv_reset = nullptr;
        libci_config.debug_mask = 0xFFFF;
        g_opens = 0;
        g_closes = 0;
        g_slots = 2;
        // The capture callback can run on any thread that logs, so lines_ is guarded by mutex_,
        // which count also takes.
        vornal::setLogCapture([this](int, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    void TearDown() override {
        // libci_end comes first, while logs are still captured, so a test that stopped early on a
        // failed ASSERT still brings the stack down; on a stack already ended it only logs that it
        // was not started.
        libci_end();
        vornal::setLogCapture({});
        libci_config = saved_;
    }
    // Counts exact whole-line matches, not substrings.
    int count(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) n += l == line ? 1 : 0;
        return n;
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
    libci_config_t saved_;
};

// Each layer logs one of these as it ends; both refused and stopped starts expect each exactly
// once, and count does not check their order.
const char* const END_LINES[] = {"RM_End: Ended OK", "SESS_End: Ended OK", "TRPT_End: Ended OK", "LINK_End: Ended OK",
                                 "PHYSICAL_End: Ended OK"};

TEST_F(Start, ARefusedStartLeavesNoThreadNoRegistrationAndEndsEveryLayer) {
    struct Case {
        const char* name;
        bool driver;
        int slots;
        const char* line;
        int closes;
    };
    // Without drv_open the start is refused before any open, so no close; with an open that
    // reports 0 slots the driver was opened and must be closed once.
    const Case cases[] = {
        {"no driver", false, 2, "libci: invalid driver ops", 0},
        {"no slot opened", true, 0, "libci: Physical driver open failed", 1},
    };
    // Baseline taken before the loop, so registrations left by earlier tests in this process do
    // not change the comparison.
    const size_t registrations = vornal::watchdog::registrations().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so each count below sees only this case's lines.
        lines_.clear();
        g_closes = 0;
        g_slots = c.slots;
        libci_config.drv_open = c.driver ? &fakeOpen : nullptr;
        EXPECT_EQ(libci_init(nullptr, 2, 1), -1);
        EXPECT_EQ(count(c.line), 1);
        for (const char* end : END_LINES) EXPECT_EQ(count(end), 1) << end;
        EXPECT_EQ(g_closes.load(), c.closes);
        EXPECT_EQ(layerThreads(), 0);
        EXPECT_EQ(vornal::watchdog::registrations().size(), registrations);
        const uint8_t slot = 0;
        // A send after the refused start must fail with -ESRCH, showing no queue was left behind
        // to receive it.
        ci_msg m = ci_make_bytes(0x01, DRV_REMOVED, &slot, 1);
        EXPECT_EQ(send_message(&m), -ESRCH);
    }
    lines_.clear();
    // Two ends in a row after refused starts both return 0, and each logs that nothing was
    // started.
    EXPECT_EQ(libci_end(), 0);
    EXPECT_EQ(libci_end(), 0);
    EXPECT_EQ(count("libci_end: Not started. Doing nothing"), 2);
}

TEST_F(Start, LayersWaitForTheDriversThreadsAndAStopReleasesEverything) {
    ASSERT_EQ(libci_init(nullptr, 2, 1), 0);
    EXPECT_EQ(count("libci: Started"), 1);
    EXPECT_EQ(g_opens.load(), 1);
    // waitFor polls until all five named layer threads exist.
    ASSERT_TRUE(waitFor([] { return layerThreads() == 5; }));
    // a module event waits in the physical queue while the rendezvous holds
    ASSERT_EQ(post_drv_connect(0, 1024), 0);
    // The LPDU buffer is taken from os_malloc because it is handed to the stack with the message.
    uint8_t* lpdu = static_cast<uint8_t*>(os_malloc(4));
    ASSERT_EQ(post_drv_data(1, lpdu, 4), 0);
    // The rendezvous here needs two libci_sync callers; the first must block until the second
    // arrives.
    std::thread first([] { libci_sync(); });
    // With one party waiting for 100 ms, both posted events still sitting in the physical queue
    // show that no layer has started consuming.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(queue_depth(LAYER_PHYSICAL), 2u) << "a layer ran before every party arrived";
    std::thread second([] { libci_sync(); });
    // Both joins returning show that the second arrival released the first as well.
    first.join();
    second.join();
    // now the connect runs up to the transport, which opens a connection
    ASSERT_TRUE(waitFor([] { return queue_depth(LAYER_PHYSICAL) == 0; }));
    // Waiting for five registrations shows every layer thread has run past the rendezvous.
    ASSERT_TRUE(waitFor([] { return layerRegistrations().size() == 5; }));

    EXPECT_EQ(libci_end(), 0);
    EXPECT_EQ(layerThreads(), 0);
    EXPECT_TRUE(layerRegistrations().empty());
    // The stop closes the driver exactly once.
    EXPECT_EQ(g_closes.load(), 1);
    for (const char* line : {"libci_end: Stopping libci", "libci_end: libci threads stopped OK",
                             "libci_end: Stopping driver", "libci_end: libci stopped OK"})
        EXPECT_EQ(count(line), 1) << line;
    for (const char* end : END_LINES) EXPECT_EQ(count(end), 1) << end;
    // A second end after a stop is a no-op that logs not started.
    EXPECT_EQ(libci_end(), 0);
    EXPECT_EQ(count("libci_end: Not started. Doing nothing"), 1);
}

// Stopped while the driver's threads never arrived: the layers leave the
// rendezvous and end; the messages queued meanwhile are released (LeakSanitizer
// checks their blocks).
TEST_F(Start, AStopBeforeTheDriverArrivedReleasesTheQueuedMessages) {
    ASSERT_EQ(libci_init(nullptr, 2, 1), 0);
    ASSERT_TRUE(waitFor([] { return layerThreads() == 5; }));
    // Three LPDUs go to the physical queue and one SPDU to the session queue; none is consumed,
    // because libci_sync is never called and the rendezvous never completes.
    for (int i = 0; i < 3; ++i) {
        uint8_t* lpdu = static_cast<uint8_t*>(os_malloc(16));
        ASSERT_EQ(post_drv_data(0, lpdu, 16), 0);
    }
    uint8_t* spdu = static_cast<uint8_t*>(os_malloc(32));
    ci_msg m = ci_make(ci_addr(LAYER_TRANSPORT, LAYER_SESSION), TR_SPDU, ci_spdu_body{1, spdu, 32});
    ASSERT_EQ(send_message(&m), 0);
    EXPECT_EQ(libci_end(), 0);
    EXPECT_EQ(layerThreads(), 0);
    EXPECT_TRUE(layerRegistrations().empty());
    // Queue numbers 1 to 5 cover the five layers; each must be empty after the stop.
    for (int q = 1; q <= 5; ++q) EXPECT_EQ(queue_depth(q), 0u);
}

TEST_F(Start, ALayerThatLosesItsQueueEndsAndKeepsItsRegistration) {
    ASSERT_EQ(libci_init(nullptr, 0, 1), 0);
    ASSERT_TRUE(waitFor([] { return layerRegistrations().size() == 5; }));
    // Destroying the queues under the running layers makes each layer's receive fail, which ends
    // its thread.
    destroy_queues();
    ASSERT_TRUE(waitFor([] { return layerThreads() == 0; }));
    // -2 for a thread blocked in its receive, -1 for one that came to it
    // after the queue was gone
    for (const char* name : {"ciphysical", "cilink", "citransport", "cisession", "cirm"})
        EXPECT_EQ(count(std::string(name) + " - Wrong event code -2") + count(std::string(name) + " - Wrong event code -1"),
                  1)
            << name;
    // The registrations survive the ended threads; they are copied before libci_end so their
    // handles can be unregistered by hand and later tests start without them.
    const auto left = layerRegistrations();
    EXPECT_EQ(left.size(), 5u);
    EXPECT_EQ(libci_end(), 0);
    for (const auto& r : left) watchdog_unregister_task(r.handle);
}

TEST_F(Start, ALayerWithoutMessagesStillReportsLiveness) {
    // Installed before libci_init, so the layer threads read their time from g_taskNs from the
    // start.
    vornal::set_steady_source(&taskClock);
    ASSERT_EQ(libci_init(nullptr, 0, 1), 0);
    ASSERT_TRUE(waitFor([] { return layerRegistrations().size() == 5; }));
    auto aliveOf = [](const char* name) {
        for (const auto& r : layerRegistrations())
            if (r.threadName == name) return r.aliveCount;
        return uint64_t{0};
    };
    const uint64_t before = aliveOf("physical");
    // 100 ms of real time without moving the task clock must leave the alive count unchanged.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(aliveOf("physical"), before);
    // Moves the task clock by 5001 ms, in nanoseconds; the physical layer, which receives no
    // messages here, must still raise its alive count.
    g_taskNs += 5001 * 1000000LL;
    EXPECT_TRUE(waitFor([&] { return aliveOf("physical") > before; }));
    EXPECT_EQ(libci_end(), 0);
    // Restores the steady source after libci_end, so no layer thread is left reading taskClock.
    vornal::set_steady_source(nullptr);
}

}  // namespace
