// Tests of the refusal lines kept to one a period per key.
#include "platform/refusal_throttle.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;

TEST(RefusalThrottle, OneLineAPeriodPerKeyWithTheCountSinceTheLast) {
    vornal::Instante now{};
    vornal::RefusalThrottle throttle(seconds(60), 2, [&] { return now; });
    struct Step {
        int advance;  // seconds before the refusal
        const char* key;
        bool logged;
        uint64_t quiet;  // when logged
    } steps[] = {
        {0, "a", true, 0},    // the first refusal is logged
        {0, "b", true, 0},    // keys are independent
        {59, "a", false, 0},  // within the period: counted, not logged
        {0, "a", false, 0},
        {0, "b", false, 0},
        {1, "a", true, 2},    // the period over: the line carries the count
        {0, "a", false, 0},
        {0, "b", true, 1},
        {0, "c", true, 0},    // the bound reached, none quiet long enough: the newcomers share one entry
        {0, "d", false, 0},
        {0, "a", false, 0},
        {60, "c", true, 0},   // a period on the quiet ones are forgotten: c has its own entry
        {0, "c", false, 0},
        {0, "a", true, 0},    // and a was forgotten with its count
    };
    int i = 0;
    for (const Step& s : steps) {
        now += seconds(s.advance);
        uint64_t quiet = 99;
        EXPECT_EQ(throttle.shouldLog(s.key, &quiet), s.logged) << "step " << i;
        if (s.logged) {
            EXPECT_EQ(quiet, s.quiet) << "step " << i;
        }
        ++i;
    }
}

// At the bound, each key is forgotten a period after its last line, as
// soon as a new key comes then: those remembered were logged at different
// times, and new keys keep coming meanwhile.
TEST(RefusalThrottle, AtTheBoundEachKeyIsForgottenAPeriodAfterItsLine) {
    vornal::Instante now{};
    vornal::RefusalThrottle throttle(seconds(60), 2, [&] { return now; });
    struct Step {
        int at;  // seconds from the start
        const char* key;
        bool logged;
    } steps[] = {
        {0, "a", true},  {30, "b", true},
        {40, "c", true},   // none quiet for a period: c and the keys after it share "*"
        {61, "d", false},  // a forgotten, "*" and b left: d shares "*", logged at 40
        {75, "e", false},
        {90, "f", true},   // b forgotten: f has its own entry
        {95, "g", false},
        {100, "h", true},  // "*" forgotten
    };
    for (const Step& s : steps) {
        now = vornal::Instante{} + seconds(s.at);
        EXPECT_EQ(throttle.shouldLog(s.key, nullptr), s.logged) << s.key << " at " << s.at << " s";
    }
}

TEST(RefusalThrottle, FollowsTheProgramsClockUnlessGivenOne) {
    static vornal::Instante now{};
    vornal::setReloj([] { return now; }, nullptr);
    vornal::RefusalThrottle throttle(seconds(60), 1);
    EXPECT_TRUE(throttle.shouldLog("", nullptr));
    EXPECT_FALSE(throttle.shouldLog("", nullptr));
    now += seconds(60);
    EXPECT_TRUE(throttle.shouldLog("", nullptr));
    vornal::setReloj(nullptr, nullptr);
}

}  // namespace
