// Tests of the dotted version comparison.
#include "platform/version.h"

#include <gtest/gtest.h>

namespace {

TEST(QuazelVersionCompare, FieldsAsNumbersAndMissingOnesAsZero) {
    struct Case {
        const char* a;
        const char* b;
        int expected;  // 0 a newer, 1 equal, 2 a older
    } cases[] = {
        {"1.0.1", "1.0.1", 1},
        {"1.0.2", "1.0.1", 0},
        {"1.0.0", "1.0.1", 2},
        {"1.10.0", "1.9.9", 0},   // numbers, not text
        {"1.2", "1.2.0", 1},      // a missing field is 0
        {"1.2", "1.2.1", 2},
        {"2", "1.99.99", 0},
        {"", "1.0.1", 2},         // an unreadable version is the oldest
        {"", "0.0", 1},
        {"1.0.1+alpha2", "1.0.1", 1},
        {"v1.0", "0.1", 2},       // a field without leading digits is 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(QuazelVersionCompare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

}  // namespace
