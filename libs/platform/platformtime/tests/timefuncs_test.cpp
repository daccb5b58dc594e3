// The time functions: DVB UTC_time both ways against known dates (EN 300 468
// annex C's example among them), the clock seam making the clock "not set",
// and the simulated system clock under a scratch root.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include <testsupport/testsupport.h>

#include "platform/timefuncs.h"

namespace pt = vornal::platformtime;

struct ClockGuard {
    ~ClockGuard() { pt::setClock({}); }
};

TEST(TimeFunctions, DvbTimeToUnixTime) {
    struct Case {
        uint64_t dvb;
        time_t unix;
    } cases[] = {
        {0xC079124500ULL, 750516300},          // 1993-10-13 12:45:00, EN 300 468's example
        {40587ULL << 24, 0},                   // the Unix epoch
        {(60262ULL << 24) | 0x221320, 1700000000},  // 2023-11-14 22:13:20
        {(61000ULL << 24) | 0x235959, 1763769599},  // 2025-11-21 23:59:59
    };
    for (const Case& c : cases) EXPECT_EQ(convertDVBTimeToTimestamp(c.dvb), c.unix) << std::hex << c.dvb;
    // Bits above the 40 are ignored.
    EXPECT_EQ(convertDVBTimeToTimestamp((0xABULL << 40) | (60262ULL << 24) | 0x221320), 1700000000);
}

TEST(TimeFunctions, CurrentUtcFollowsTheClock) {
    ClockGuard g;
    pt::setClock([] { return int64_t{1700000000}; });
    EXPECT_EQ(IsSystemTimeSet(), 0);
    EXPECT_EQ(GetUTCTime(), (60262ULL << 24) | 0x221320);
    EXPECT_EQ(convertDVBTimeToTimestamp(GetUTCTime()), 1700000000);

    pt::setClock([] { return int64_t{86399}; });  // 1970: the board's clock before it is set
    EXPECT_NE(IsSystemTimeSet(), 0);
    EXPECT_EQ(GetUTCTime(), (40587ULL << 24) | 0x235959);
    pt::setClock([] { return pt::FIRST_SET_TIME - 1; });
    EXPECT_NE(IsSystemTimeSet(), 0);
    pt::setClock([] { return pt::FIRST_SET_TIME; });
    EXPECT_EQ(IsSystemTimeSet(), 0);
    pt::setClock([] { return int64_t{-5}; });
    EXPECT_EQ(GetUTCTime(), 0u);

    pt::setClock({});  // the host clock again
    EXPECT_EQ(IsSystemTimeSet(), 0);
    EXPECT_NEAR(double(convertDVBTimeToTimestamp(GetUTCTime())), double(time(nullptr)), 2.0);
}

namespace {

double seconds(const timeval& tv) { return double(tv.tv_sec) + tv.tv_usec / 1e6; }

timeval host() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}

}  // namespace

// Under a root the clock is the host's plus the root's offset: setting it
// moves only the offset (the file another program under the root reads), to
// the microsecond, also before 1970; the host clock and other roots keep
// theirs.
TEST(SystemClock, SimulatedUnderTheRoot) {
    timeval now{};
    {
        vornal::test::ScratchRoot root;
        ASSERT_EQ(pt::getSystemTime(now), 0);
        EXPECT_NEAR(seconds(now), seconds(host()), 2.0);  // no offset yet

        struct Case {
            int64_t ahead_us;  // from the host clock
        } cases[] = {{3600LL * 1000000 + 250000}, {-10LL * 1000000 - 750000}, {3 * 1000000}};
        for (const Case& c : cases) {
            const timeval h = host();
            const int64_t target = int64_t(h.tv_sec) * 1000000 + h.tv_usec + c.ahead_us;
            timeval t{};
            t.tv_sec = static_cast<time_t>(target / 1000000);
            t.tv_usec = static_cast<suseconds_t>(target % 1000000);
            ASSERT_EQ(pt::setSystemTime(t), 0) << c.ahead_us;
            ASSERT_EQ(pt::getSystemTime(now), 0);
            EXPECT_NEAR(seconds(now) - seconds(host()), c.ahead_us / 1e6, 1.0) << c.ahead_us;
            EXPECT_NEAR(double(pt::unixNow() - host().tv_sec), c.ahead_us / 1e6, 2.0) << c.ahead_us;
            long long offset = 0;
            std::ifstream(root.file(pt::SIM_CLOCK_OFFSET_FILE)) >> offset;
            EXPECT_NEAR(double(offset), double(c.ahead_us), 1e6) << c.ahead_us;
        }

        // Before the epoch: whole seconds round down, microseconds stay in range.
        timeval early{};
        early.tv_sec = -1;
        early.tv_usec = 500000;
        ASSERT_EQ(pt::setSystemTime(early), 0);
        ASSERT_EQ(pt::getSystemTime(now), 0);
        EXPECT_GE(now.tv_usec, 0);
        EXPECT_LT(now.tv_usec, 1000000);
        EXPECT_NEAR(seconds(now), -0.5, 1.0);

        // Microseconds out of range: refused, the offset kept.
        timeval bad = host();
        bad.tv_usec = 1000000;
        errno = 0;
        EXPECT_EQ(pt::setSystemTime(bad), -1);
        EXPECT_EQ(errno, EINVAL);
        ASSERT_EQ(pt::getSystemTime(now), 0);
        EXPECT_NEAR(seconds(now), -0.5, 1.0);

        // A nested root has a clock of its own.
        {
            vornal::test::ScratchRoot inner;
            ASSERT_EQ(pt::getSystemTime(now), 0);
            EXPECT_NEAR(seconds(now), seconds(host()), 2.0);
        }
        ASSERT_EQ(pt::getSystemTime(now), 0);
        EXPECT_NEAR(seconds(now), -0.5, 1.0);
    }
    // Without a root: the host clock, never moved.
    ASSERT_EQ(pt::getSystemTime(now), 0);
    EXPECT_NEAR(seconds(now), seconds(host()), 1.0);
    EXPECT_GT(now.tv_sec, pt::FIRST_SET_TIME);
}
