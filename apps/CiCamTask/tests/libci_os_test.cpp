// The stack's portability layer: queues, time-outs on the task's clock, the
// start rendezvous, destruction with threads still inside, threads and the
// DVB UTC time.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <platform/log.h>
#include <platform/ticks.h>
#include <testsupport/testsupport.h>

#include "libci/os/os_layer.h"

using vornal::test::waitFor;

namespace {

// The task's steady clock, moved only by the test.
std::atomic<int64_t> g_taskNs{5000000000000LL};
// Read atomically, because the test thread moves g_taskNs while a queue thread may be waiting on
// it.
int64_t taskClock() { return g_taskNs.load(); }

// Installs taskClock as the platform's steady source for one test and removes it on destruction,
// so an ASSERT that leaves the test early still restores the default source. advanceMs converts to
// the nanoseconds g_taskNs counts: 1499 ms adds 1499000000.
struct TaskClock {
    TaskClock() { vornal::set_steady_source(&taskClock); }
    ~TaskClock() { vornal::set_steady_source(nullptr); }
    void advanceMs(int64_t ms) { g_taskNs += ms * 1000000; }
};

// Something that has not happened after a short real pause.
bool stillPending(const std::atomic<bool>& done) {
    // A real 50 ms pause gives a blocked thread time to return if it wrongly would. It can only
    // show that something has not happened yet, never that it will not.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !done.load();
}

// Eight distinct addresses used as messages; the tests compare the pointer that comes out of a
// queue with the one put in, never the contents.
int g_items[8];

}  // namespace

TEST(OsQueue, AFullQueueHoldsThePutterUntilAGetTakesTheOldest) {
    // Capacity 1: after one put the queue is full, so try_put fails at once with -EAGAIN, while a
    // plain put blocks until a get makes room.
    os_queue* q = os_queue_create(1);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(os_queue_put(q, &g_items[0]), 0);
    EXPECT_EQ(os_queue_try_put(q, &g_items[1]), -EAGAIN);
    std::atomic<bool> done{false};
    std::thread putter([&] {
        EXPECT_EQ(os_queue_put(q, &g_items[1]), 0);
        done = true;
    });
    // The putter must still be blocked here. The get below frees the single place, which lets the
    // putter finish; join waits for that before the second get checks its item.
    EXPECT_TRUE(stillPending(done));
    void* m = nullptr;
    // A time-out of 0 means no limit, but an item is already queued, so the get returns at once
    // with the oldest one.
    ASSERT_EQ(os_queue_get(q, &m, 0), 0);
    EXPECT_EQ(m, &g_items[0]);
    putter.join();
    ASSERT_EQ(os_queue_get(q, &m, 0), 0);
    EXPECT_EQ(m, &g_items[1]);
    // A null queue, null message and null out-pointer are each refused with -EINVAL. Destroying a
    // null queue is also -EINVAL, whereas os_rendezvous_destroy(nullptr) returns 0.
    EXPECT_EQ(os_queue_put(nullptr, &g_items[0]), -EINVAL);
    EXPECT_EQ(os_queue_put(q, nullptr), -EINVAL);
    EXPECT_EQ(os_queue_get(q, nullptr, 0), -EINVAL);
    EXPECT_EQ(os_queue_destroy(nullptr, nullptr), -EINVAL);
    EXPECT_EQ(os_queue_destroy(q, nullptr), 0);
}

TEST(OsQueue, ATimedGetEndsOnTheTaskClockWithANullMessage) {
    // The clock is installed before the get, so the get's 1500 ms deadline is measured on g_taskNs
    // and not on the real clock.
    TaskClock clock;
    os_queue* q = os_queue_create(4);
    ASSERT_NE(q, nullptr);
    std::atomic<bool> done{false};
    void* m = &g_items[0];
    int result = -1;
    std::thread getter([&] {
        result = os_queue_get(q, &m, 1500);
        done = true;
    });
    // os_queue_inside counts threads inside a blocking call. Waiting until it reads 1 makes the
    // getter take its deadline before the clock is moved.
    ASSERT_TRUE(waitFor([&] { return os_queue_inside(q) == 1; }));
    // 1499 ms is one short of the time-out. The 2 ms added below make 1501 ms, past it.
    clock.advanceMs(1499);
    EXPECT_TRUE(stillPending(done)) << "returned before 1500 ms of the task's clock";
    clock.advanceMs(2);
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    getter.join();
    // A get that times out still returns 0 and sets the message to nullptr, so a caller can tell a
    // time-out from a message only by the null.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m, nullptr);
    // a message already queued is taken at once, whatever the time-out
    ASSERT_EQ(os_queue_put(q, &g_items[2]), 0);
    // Only a 1 ms time-out, but the message is already waiting, so it is returned without any
    // wait.
    EXPECT_EQ(os_queue_get(q, &m, 1), 0);
    EXPECT_EQ(m, &g_items[2]);
    os_queue_destroy(q, nullptr);
}

TEST(OsQueue, DeadlinesCarryTheNanosecondsIntoTheSeconds) {
    struct Case {
        timespec now;
        uint32_t ms;
        timespec expected;
    };
    // os_deadline adds ms to a timespec and carries whole seconds out of tv_nsec. For example,
    // 10.999999999 s plus 1 ms gives 1000999999 ns, carried to 11 s and 999999 ns. Also, 0.999 s
    // plus 60001 ms gives exactly 61 s, and a 0 ms time-out returns the time unchanged.
    const Case cases[] = {
        {{10, 500000000}, 999, {11, 499000000}},
        {{10, 0}, 1500, {11, 500000000}},
        {{10, 999999999}, 1, {11, 999999}},
        {{10, 1}, 999, {10, 999000001}},
        {{7, 250000000}, 0, {7, 250000000}},
        {{0, 999000000}, 60001, {61, 0}},
    };
    for (const Case& c : cases) {
        // Each case prints its start time and milliseconds on failure, so a wrong carry is traced
        // to its input.
        const timespec d = os_deadline(c.now, c.ms);
        EXPECT_EQ(d.tv_sec, c.expected.tv_sec) << c.now.tv_sec << "." << c.now.tv_nsec << " + " << c.ms;
        EXPECT_EQ(d.tv_nsec, c.expected.tv_nsec) << c.now.tv_sec << "." << c.now.tv_nsec << " + " << c.ms;
    }
}

TEST(OsQueue, AnUnlimitedGetWaitsForAPutOrForTheDestroy) {
    os_queue* q = os_queue_create(1);
    ASSERT_NE(q, nullptr);
    std::atomic<bool> done{false};
    void* m = nullptr;
    std::thread getter([&] {
        EXPECT_EQ(os_queue_get(q, &m, 0), 0);
        done = true;
    });
    // The queue is empty, so a get with no limit must stay inside until the put below hands it
    // item 3.
    EXPECT_TRUE(stillPending(done));
    ASSERT_EQ(os_queue_put(q, &g_items[3]), 0);
    getter.join();
    EXPECT_EQ(m, &g_items[3]);

    done = false;
    int result = 0;
    std::thread blocked([&] {
        result = os_queue_get(q, &m, 0);
        done = true;
    });
    // Destroy is called only once the second getter is known to be inside its wait. That getter
    // must then leave with -EINTR rather than a message.
    ASSERT_TRUE(waitFor([&] { return os_queue_inside(q) == 1; }));
    EXPECT_EQ(os_queue_destroy(q, nullptr), 0);
    blocked.join();
    EXPECT_EQ(result, -EINTR);
}

namespace {
// record appends each message that destroy hands back, so the order of release can be compared
// with the order of the puts.
std::vector<void*> g_released;
void record(void* m) { g_released.push_back(m); }
}  // namespace

TEST(OsQueue, DestroyHandsTheQueuedMessagesToTheReleaseFunctionOldestFirst) {
    os_queue* q = os_queue_create(8);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(os_queue_put(q, &g_items[i]), 0);
    g_released.clear();
    // Destroy passes each of the three queued messages to record, and it still returns 0.
    EXPECT_EQ(os_queue_destroy(q, &record), 0);
    EXPECT_EQ(g_released, (std::vector<void*>{&g_items[0], &g_items[1], &g_items[2]}));

    // without a release function they are only dropped
    q = os_queue_create(8);
    ASSERT_EQ(os_queue_put(q, &g_items[4]), 0);
    g_released.clear();
    EXPECT_EQ(os_queue_destroy(q, nullptr), 0);
    EXPECT_TRUE(g_released.empty());
}

// Threads blocked in put, get and the rendezvous when their object is
// destroyed come out with their results; ASan sees no use after free.
TEST(OsQueue, DestroyingObjectsWithBlockedThreadsIsClean) {
    // full holds one item in its single place, so three puts block. empty has nothing, so three
    // gets block: one without a limit and two with 60 s. The rendezvous waits for 10 arrivals, so
    // three waiters block.
    os_queue* full = os_queue_create(1);
    os_queue* empty = os_queue_create(1);
    os_rendezvous* r = os_rendezvous_create(10);
    ASSERT_TRUE(full && empty && r);
    ASSERT_EQ(os_queue_put(full, &g_items[0]), 0);
    std::atomic<int> finished{0};
    // 99 matches none of the results expected below, so a thread whose call never returned shows
    // up in the comparison.
    std::vector<int> results(9, 99);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            results[i] = os_queue_put(full, &g_items[1]);
            ++finished;
        });
    for (int i = 3; i < 6; ++i)
        threads.emplace_back([&, i] {
            void* m;
            results[i] = os_queue_get(empty, &m, i == 3 ? 0 : 60000);
            ++finished;
        });
    for (int i = 6; i < 9; ++i)
        threads.emplace_back([&, i] {
            results[i] = os_rendezvous_wait(r);
            ++finished;
        });
    // All nine threads must be inside their calls before anything is destroyed. A thread arriving
    // after a destroy would reach a freed object instead of being woken by it.
    ASSERT_TRUE(waitFor([&] {
        return os_queue_inside(full) == 3 && os_queue_inside(empty) == 3 && os_rendezvous_arrivals(r) == 3;
    }));
    EXPECT_EQ(finished.load(), 0);
    EXPECT_EQ(os_queue_destroy(full, nullptr), 0);
    EXPECT_EQ(os_queue_destroy(empty, nullptr), 0);
    EXPECT_EQ(os_rendezvous_destroy(r), 0);
    for (auto& t : threads) t.join();
    // Blocked puts and gets, timed or not, return -EINTR. Blocked rendezvous waiters return 0, as
    // when the rendezvous opens normally.
    EXPECT_EQ(results, (std::vector<int>{-EINTR, -EINTR, -EINTR, -EINTR, -EINTR, -EINTR, 0, 0, 0}));
}

TEST(OsRendezvous, TheFirstWaiterWaitsForTheSecondAndLaterOnesPassAtOnce) {
    // With a count of 2, the first wait blocks until a second wait arrives, and both then return
    // 0.
    os_rendezvous* r = os_rendezvous_create(2);
    ASSERT_NE(r, nullptr);
    std::atomic<bool> done{false};
    std::thread first([&] {
        EXPECT_EQ(os_rendezvous_wait(r), 0);
        done = true;
    });
    EXPECT_TRUE(stillPending(done));
    EXPECT_EQ(os_rendezvous_wait(r), 0);
    first.join();
    // Once it has opened, the rendezvous stays open, so any later wait returns 0 at once.
    EXPECT_EQ(os_rendezvous_wait(r), 0);  // one-shot: the third passes
    // A null rendezvous gives -1 from wait, not an errno value. A null destroy returns 0.
    EXPECT_EQ(os_rendezvous_wait(nullptr), -1);
    EXPECT_EQ(os_rendezvous_destroy(r), 0);
    EXPECT_EQ(os_rendezvous_destroy(nullptr), 0);
}

namespace {
std::atomic<int> g_nice{99};
// Runs as the new thread's body. getpriority with PRIO_PROCESS and the kernel thread id reads this
// thread's own nice value, which is stored for the test to check after join.
void* report_nice(void* arg) {
    g_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    return arg;
}
}  // namespace

TEST(OsThread, AThreadRunsAtItsNiceValueAndSaysSo) {
    std::vector<std::string> lines;
    std::mutex linesMutex;
    vornal::setLogCapture([&](int, const std::string& line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(line);
    });
    // Asks for nice -5 under OS_SCHED_OTHER. Without the privilege to raise priority the request
    // can be refused, so the test accepts -5, or 0 when the refusal was logged.
    os_thread* t = os_thread_create(&report_nice, "cimax+", nullptr, OS_STACK_SIZE, -5, OS_SCHED_OTHER);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_thread_join(t), 0);
    vornal::setLogCapture({});
    bool announced = false, refused = false;
    for (const auto& l : lines) {
        // The announcement must match the whole line, including 65536 bytes for OS_STACK_SIZE. The
        // refusal is matched only by its start.
        announced |= l == "THREAD cimax+: PRIO -5 STACK 65536 bytes";
        refused |= l.find("THREAD cimax+: priority -5 refused") == 0;
    }
    EXPECT_TRUE(announced);
    // where the system refuses a raised priority the thread still runs, at normal priority
    EXPECT_EQ(g_nice.load(), refused ? 0 : -5);
    // With no thread function, os_thread_create returns no thread.
    EXPECT_EQ(os_thread_create(nullptr, "x", nullptr, OS_STACK_SIZE, 0, OS_SCHED_OTHER), nullptr);
}

TEST(OsUtcTime, TimesBecomeModifiedJulianDateAndBcd) {
    struct Case {
        time_t when;
        uint8_t bytes[5];
    };
    const Case cases[] = {
        {946730096, {0xC9, 0x58, 0x12, 0x34, 0x56}},   // 2000-01-01 12:34:56
        {946684799, {0xC9, 0x57, 0x23, 0x59, 0x59}},   // 1999-12-31 23:59:59
        {951782400, {0xC9, 0x93, 0x00, 0x00, 0x00}},   // 2000-02-29, leap day in the L = 1 branch
        {951901507, {0xC9, 0x94, 0x09, 0x05, 0x07}},   // 2000-03-01 09:05:07
        {1797278401, {0xEF, 0xCC, 0x20, 0x00, 0x01}},  // 2026-12-14 20:00:01
        {0, {0x9E, 0x8B, 0x00, 0x00, 0x00}},           // 1970-01-01
    };
    for (const Case& c : cases) {
        // The buffer is filled with 0xEE first, so any byte the encoder leaves unwritten fails the
        // comparison. The call must also return the buffer it was given.
        uint8_t out[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        ASSERT_EQ(os_utc_encode(c.when, out), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 5), std::vector<uint8_t>(c.bytes, c.bytes + 5)) << c.when;
    }
    uint8_t now[5];
    // Only the returned pointer is checked here.
    EXPECT_EQ(os_utc_time(now), now);
}
