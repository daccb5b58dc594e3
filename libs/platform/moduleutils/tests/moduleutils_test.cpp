// The module utilities' stand-ins over a scratch platform root.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include <platform/moduleutils.h>
#include <platform/timefuncs.h>
#include "testsupport/testsupport.h"

using vornal::test::ScratchRoot;

TEST(ModuleUtils, FirstRunAfterBootOncePerBoot) {
    ScratchRoot root;
    // The first call creates the marker under the scratch root; the second finds it there and
    // answers false.
    EXPECT_TRUE(first_running_after_boot("ModuleAgentTask"));
    EXPECT_FALSE(first_running_after_boot("ModuleAgentTask"));
    // Markers are kept per name, so another task is still first.
    EXPECT_TRUE(first_running_after_boot("OtherTask"));
    // A boot clears /run.
    ASSERT_EQ(0, ::unlink(root.file("/run/ModuleAgentTask.started").c_str()));
    // With its marker gone, the name counts as first again.
    EXPECT_TRUE(first_running_after_boot("ModuleAgentTask"));
    // Empty names and names holding a path are refused before any file is made.
    for (const char* bad : {"", "../x", "a/b", ".."}) EXPECT_FALSE(first_running_after_boot(bad)) << bad;
    EXPECT_FALSE(first_running_after_boot(nullptr));
}

TEST(ModuleUtils, MacAddressOfInterface) {
    ScratchRoot root;
    root.write("/sys/class/net/eth0/address", "02:ab:00:0f:10:ff\n");
    root.write("/sys/class/net/eth2/address", "02:ab:00:0f:10\n");
    root.write("/sys/class/net/eth3/address", "02-ab-00-0f-10-ff\n");
    root.write("/sys/class/net/eth4/address", "0g:ab:00:0f:10:ff\n");
    // Filled with 9s so that a call that wrote nothing would show.
    uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
    ASSERT_EQ(0, get_mac(0, mac));
    const uint8_t want[6] = {0x02, 0xab, 0x00, 0x0f, 0x10, 0xff};
    EXPECT_EQ(0, memcmp(want, mac, 6));
    // eth1 has no file, eth2 has only five bytes, eth3 uses dashes, eth4 holds a non-hex digit and
    // -1 is a negative index; each answers -1 and leaves the bytes as they were.
    for (int index : {1, 2, 3, 4, -1}) {
        uint8_t untouched[6] = {7, 7, 7, 7, 7, 7};
        EXPECT_EQ(-1, get_mac(index, untouched)) << index;
        EXPECT_EQ(7, untouched[0]);
    }
}

TEST(ModuleUtils, TimeSetMovesTheSimulatedClockOnly) {
    ScratchRoot root;
    timeval host{};
    ::gettimeofday(&host, nullptr);
    // Under the scratch root this writes only the simulated offset, so no right to set the host
    // clock is needed.
    ASSERT_TRUE(timeSet(2000000000));
    timeval now{};
    ASSERT_EQ(0, vornal::platformtime::getSystemTime(now));
    // The 60-second slack covers the time that passes between setting the clock and reading it.
    EXPECT_NEAR(2000000000.0, static_cast<double>(now.tv_sec), 60.0);
    timeval after{};
    ::gettimeofday(&after, nullptr);
    EXPECT_LT(after.tv_sec - host.tv_sec, 60);  // the host clock did not move
    EXPECT_FALSE(timeSet(-1));
    // One second past the last time the kernel holds is refused.
    EXPECT_FALSE(timeSet(static_cast<time_t>(9223372036LL)));
    // The epoch itself is the earliest time accepted.
    EXPECT_TRUE(timeSet(0));
}
