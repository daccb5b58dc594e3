// The time functions: DVB UTC_time both ways against known dates (EN 300 468
// annex C's example among them), and the clock seam making the clock "not
// set".
#include <gtest/gtest.h>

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
