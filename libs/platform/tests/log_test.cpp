#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <vector>

#include "platform/log.h"
#include "testsupport/testsupport.h"

namespace {

// Waits until the inotify descriptor has something to read.
bool readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, 2000) == 1;
}

TEST(Logging, ConfigurationIsReadAndReReadWhenItChanges) {
    vornal::test::ScratchRoot root;
    root.write(vornal::LOG_CONFIG_FILE, "# logging\n* = 0x1\nesclavo = 0x13\n");

    int fd = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    unsigned long mask = 0;
    int watch = configure_global_syslog("esclavo", "esclavo", &mask, fd);
    ASSERT_GE(watch, 0);
    EXPECT_EQ(mask, 0x13u);
    EXPECT_EQ(wait_for_inotify_changes(fd, watch), 0);

    // Another file in the same folder is not a change of the configuration.
    root.write("/etc/vornal/other.conf", "x");
    ASSERT_TRUE(readable(fd));
    EXPECT_EQ(wait_for_inotify_changes(fd, watch), 0);

    root.write(vornal::LOG_CONFIG_FILE, "* = 0x1\nesclavo = 0x2\n");
    ASSERT_TRUE(readable(fd));
    ASSERT_NE(wait_for_inotify_changes(fd, watch), 0);
    watch = configure_global_syslog(nullptr, "esclavo", &mask, fd);
    EXPECT_EQ(mask, 0x2u);

    // A section without its own line takes the default line; a 32-bit word too.
    uint32_t word = 0;
    configure_global_syslog(nullptr, "sitask", &word, -1);
    EXPECT_EQ(word, 0x1u);
    ::close(fd);
}

TEST(Logging, MissingConfigurationLeavesTheMask) {
    vornal::test::ScratchRoot root;
    unsigned long mask = 0x55;
    EXPECT_EQ(configure_global_syslog("t", "t", &mask, -1), -1);
    EXPECT_EQ(mask, 0x55u);
}

TEST(Logging, CaptureSeesFormattedLinesAndTaskLevelsFilter) {
    std::vector<std::pair<int, std::string>> lines;
    vornal::setLogCapture([&](int prio, const std::string& line) { lines.emplace_back(prio, line); });
    vornal::logSys(LOG_ERR, "Exception %d on %s", 7, "block");
    log_setup(5, 1);
    log_function(7, 0, "debug %s", "hidden");
    log_function(3, 0, "error %s", "shown");
    vornal::setLogCapture(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(LOG_ERR, std::string("Exception 7 on block")));
    EXPECT_EQ(lines[1], std::make_pair(3, std::string("error shown")));
}

}  // namespace
