/*
 * Tests the load and identity helpers from headendcommon against real system calls and against
 * files written into a ScratchRoot. The CPU test chains getCpuUsage calls that carry the previous
 * total and idle counters by reference, so each result is the busy share of the ticks since the
 * call before. The country tests pair the public code lookup with direct checks of the string hash
 * helper whose formula is given in its own test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/sysinfo.h>
#include <vector>

#include <testsupport/testsupport.h>

#include "headendcommon/sysload.h"

using namespace vornal;
using vornal::test::ScratchRoot;

TEST(Load, CpuUsageFromProcStat) {
    ScratchRoot root;
    unsigned int total = 5, idle = 6;
    // Without /proc/stat the call returns 0 and leaves both counters as they were.
    EXPECT_EQ(0, getCpuUsage(total, idle));  // no /proc/stat: counters kept
    EXPECT_EQ(5U, total);
    EXPECT_EQ(6U, idle);

    total = idle = 0;
    root.write("/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7\n");
    // Only the aggregate cpu line is read: total 100+0+100+800 = 1000, idle is the fourth field
    // 800, so (1000-800)*100/1000 = 20.
    EXPECT_EQ(20, getCpuUsage(total, idle));  // average since boot
    EXPECT_EQ(1000U, total);
    EXPECT_EQ(800U, idle);
    // Reading the same file again gives zero elapsed ticks, and the result is 0 rather than a
    // division by zero.
    EXPECT_EQ(0, getCpuUsage(total, idle));  // no tick in between

    root.write("/proc/stat", "cpu  400 50 150 1200 100 50 50 0 0 0\n");
    // Total 2000 and idle 1200 give deltas of 1000 and 400; the iowait field 100 counts as busy,
    // so 600*100/1000 = 60.
    EXPECT_EQ(60, getCpuUsage(total, idle));  // 1000 ticks, 400 of them idle
    EXPECT_EQ(2000U, total);

    // Counters that passed 2^32 still give the interval's share.
    root.write("/proc/stat", "cpu  4294967000 0 0 4294967000 0 0 0\n");
    // Here the totals are 8589934000 and 8589936000, which do not fit the unsigned counters, yet
    // modular subtraction still leaves 2000 ticks with 1000 idle, hence 50.
    total = idle = 0;
    getCpuUsage(total, idle);
    root.write("/proc/stat", "cpu  4294968000 0 0 4294968000 0 0 0\n");
    EXPECT_EQ(50, getCpuUsage(total, idle));
}

TEST(Load, FileSystemAndMemory) {
    const int fs = getFSUse("/");
    EXPECT_GE(fs, 0);
    EXPECT_LE(fs, 100);
    EXPECT_EQ(0, getFSUse("/no/such/path/at/all"));
    EXPECT_EQ(0, getFSUse(nullptr));

    struct sysinfo info;
    ASSERT_EQ(0, sysinfo(&info));
    // Widening to 64 bits keeps freeram*100 from overflowing a 32-bit unsigned long; mem_unit
    // cancels because both fields share it.
    const int expected = static_cast<int>(static_cast<uint64_t>(info.freeram) * 100 / info.totalram);
    const int ram = getRamUse();
    EXPECT_GE(ram, 0);
    EXPECT_LE(ram, 100);
    EXPECT_NEAR(expected, ram, 5);  // free memory moves a little between the calls
}

// Only the dotted part before the separator is split, and fewer than three parts, an empty string
// or a leading separator give an empty vector.
TEST(Versions, SemanticVersioningVector) {
    using V = std::vector<std::string>;
    EXPECT_EQ((V{"2", "4", "10"}), getSemanticVersioningVector("2.4.10+1234", '+'));
    EXPECT_EQ((V{"1", "2", "3", "4"}), getSemanticVersioningVector("1.2.3.4-rc", '-'));
    EXPECT_EQ((V{"3", "0", "1"}), getSemanticVersioningVector("3.0.1", '+'));
    EXPECT_EQ(V{}, getSemanticVersioningVector("2.4+1", '+'));
    EXPECT_EQ(V{}, getSemanticVersioningVector("1.2", '+'));
    EXPECT_EQ(V{}, getSemanticVersioningVector("", '+'));
    EXPECT_EQ(V{}, getSemanticVersioningVector("+1.2.3", '+'));
}

TEST(Country, HandleFromCode) {
    // Two- and three-letter codes share one handle from 1 to 15, case is ignored, and any other
    // text, including a trailing space, gives 0.
    const std::pair<const char*, int> codes[] = {
        {"ES", 1},  {"ESP", 1},  {"FR", 2},  {"FRA", 2},  {"GB", 3},  {"GBR", 3},
        {"AU", 4},  {"AUS", 4},  {"IT", 5},  {"ITA", 5},  {"PT", 6},  {"PRT", 6},
        {"GR", 7},  {"GRC", 7},  {"NZ", 8},  {"NZL", 8},  {"SE", 9},  {"SWE", 9},
        {"FI", 10}, {"FIN", 10}, {"MV", 11}, {"MDV", 11}, {"MX", 12}, {"MEX", 12},
        {"KR", 13}, {"KOR", 13}, {"TW", 14}, {"TWN", 14}, {"RU", 15}, {"RUS", 15},
        {"esp", 1}, {"Es", 1},   {"rUs", 15},
        {"ESPA", 0}, {"", 0},    {"E", 0},   {"USA", 0},  {"UK", 0},  {"ES ", 0},
    };
    for (const auto& c : codes) EXPECT_EQ(c.second, getThriftCountryHandle(c.first)) << c.first;
    EXPECT_EQ(0, getThriftCountryHandle(nullptr));
}

TEST(Country, HashHelper) {
    // H(p) = 5381 at the end, else text[p] ^ (33 * H(p + 1)), 32 bits.
    EXPECT_EQ(5381, get_thrift_country_handle_helper("", 0));
    EXPECT_EQ(static_cast<int>('A' ^ (33U * 5381U)), get_thrift_country_handle_helper("A", 0));
    const uint32_t h2 = 'S' ^ (33U * 5381U);
    EXPECT_EQ(static_cast<int>(static_cast<uint32_t>('E') ^ (33U * h2)),
              get_thrift_country_handle_helper("ES", 0));
    // Starting at index 1 hashes the same as the suffix alone.
    EXPECT_EQ(get_thrift_country_handle_helper("S", 0), get_thrift_country_handle_helper("ES", 1));
    // A start position past the end yields the seed 5381.
    EXPECT_EQ(5381, get_thrift_country_handle_helper("ES", 5));
    const std::string longText(100000, 'x');  // no recursion depth to run out of
    // The result is unused; the check is only that a 100000-character string completes.
    get_thrift_country_handle_helper(longText.c_str(), 0);
}
