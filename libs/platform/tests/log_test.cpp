/*
 * Checks logging against a scratch root. configure_global_syslog reads LOG_CONFIG_FILE and takes
 * the mask of the named section, falling back to the "*" line. With an inotify descriptor it
 * returns a watch that wait_for_inotify_changes uses to report changes to that file alone.
 * Priorities are set through setLogPriorities or log_setup. Output is compared either on standard
 * error, which is enabled by HEADEND_LOG_STDERR=1, or through a capture callback. Because the
 * priorities are process-wide, tests that change them save the value setLogPriorities returns and
 * restore it at the end.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/log.h"
#include "testsupport/testsupport.h"

namespace {

// Waits until the inotify descriptor has something to read.
bool readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    // Waits up to 2000 ms; poll returns 1 when the descriptor has an event and 0 on timeout.
    return ::poll(&p, 1, 2000) == 1;
}

TEST(Logging, ConfigurationIsReadAndReReadWhenItChanges) {
    vornal::test::ScratchRoot root;
    // "*" is the default line and "esclavo" is a section of its own; the '#' line is a comment.
    root.write(vornal::LOG_CONFIG_FILE, "# logging\n* = 0x1\nesclavo = 0x13\n");

    int fd = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    unsigned long mask = 0;
    int watch = configure_global_syslog("esclavo", "esclavo", &mask, fd);
    ASSERT_GE(watch, 0);
    EXPECT_EQ(mask, 0x13u);
    // Right after configuring, nothing has changed yet, so the result is 0.
    EXPECT_EQ(wait_for_inotify_changes(fd, watch), 0);

    // Another file in the same folder is not a change of the configuration.
    root.write("/etc/vornal/other.conf", "x");
    ASSERT_TRUE(readable(fd));
    // An event is pending, but it names another file, so it is not reported as a change.
    EXPECT_EQ(wait_for_inotify_changes(fd, watch), 0);

    root.write(vornal::LOG_CONFIG_FILE, "* = 0x1\nesclavo = 0x2\n");
    ASSERT_TRUE(readable(fd));
    ASSERT_NE(wait_for_inotify_changes(fd, watch), 0);
    // The same descriptor is reused, and the returned watch replaces the old one.
    watch = configure_global_syslog(nullptr, "esclavo", &mask, fd);
    EXPECT_EQ(mask, 0x2u);

    // A section without its own line takes the default line; a 32-bit word too.
    uint32_t word = 0;
    // A descriptor of -1 sets no watch; the mask is still read, here into a 32-bit word.
    configure_global_syslog(nullptr, "sitask", &word, -1);
    EXPECT_EQ(word, 0x1u);
    ::close(fd);
}

TEST(Logging, MissingConfigurationLeavesTheMask) {
    vornal::test::ScratchRoot root;
    unsigned long mask = 0x55;
    // -1 means no configuration, and the caller's 0x55 is left as it was.
    EXPECT_EQ(configure_global_syslog("t", "t", &mask, -1), -1);
    EXPECT_EQ(mask, 0x55u);
}

// What reaches standard error (HEADEND_LOG_STDERR=1) while fn runs.
template <typename Fn>
std::string stderrOf(Fn fn) {
    // Set before the capture and unset after it, so later tests do not print to standard error.
    setenv("HEADEND_LOG_STDERR", "1", 1);
    testing::internal::CaptureStderr();
    fn();
    std::string out = testing::internal::GetCapturedStderr();
    unsetenv("HEADEND_LOG_STDERR");
    return out;
}

// An argument whose formatting is seen: counts the times %s read it.
struct Counted {
    int* reads;
    // The comma operator counts the read and then yields "value".
    operator const char*() const { return ++*reads, "value"; }
};

TEST(Logging, PriorityMaskDecidesBeforeFormattingAndLinesOnStayAsTheyAre) {
    vornal::test::ScratchRoot root;
    // setLogPriorities returns the previous priorities, which are restored at the end.
    const int before = vornal::setLogPriorities(0);
    struct Case {
        const char* what;
        const char* config;  // logging.conf, or null for none
        bool debugOn;
    };
    const Case cases[] = {
        {"no configuration: details off", nullptr, false},
        {"program's mask without the detail bit", "* = 0x10\nprobe = 0x3\n", false},
        {"detail bit of the program's own line", "* = 0x1\nprobe = 0x13\n", true},
        {"detail bit of the default line", "* = 0x10\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from LOG_UPTO(LOG_NOTICE), so only the configuration decides DEBUG and
        // INFO.
        vornal::setLogPriorities(LOG_UPTO(LOG_NOTICE));
        // The first case, which has no configuration, must run before any file is written, because
        // the root is shared by all cases.
        if (c.config) root.write(vornal::LOG_CONFIG_FILE, c.config);
        unsigned long mask = 0;
        configure_global_syslog(nullptr, "probe", &mask, -1);
        EXPECT_EQ(vornal::logOn(LOG_DEBUG), c.debugOn);
        EXPECT_EQ(vornal::logOn(LOG_INFO), c.debugOn);
        EXPECT_TRUE(vornal::logOn(LOG_NOTICE));
        EXPECT_TRUE(vornal::logOn(LOG_ERR));

        int reads = 0;
        const std::string out = stderrOf([&] {
            // logSys's argument is converted at the call, so it counts 1 even with details off;
            // VORNAL_LOG's adds 1 only when LOG_INFO is on, giving 2 against 1.
            vornal::logSys(LOG_DEBUG, "detail %s %d", static_cast<const char*>(Counted{&reads}), 7);
            VORNAL_LOG(LOG_INFO, "step %s", static_cast<const char*>(Counted{&reads}));
            vornal::logSys(LOG_ERR, "Error accesing database (%d). Code error : %d in file %s, line %d\n", 3, 14,
                           "file.cpp", 42);
        });
        const std::string error = "Error accesing database (3). Code error : 14 in file file.cpp, line 42\n";
        EXPECT_EQ(out, c.debugOn ? "detail value 7\nstep value\n" + error : error);
        // A line that is off is not formatted; with VORNAL_LOG its values are
        // not even worked out.
        EXPECT_EQ(reads, c.debugOn ? 2 : 1);
    }
    vornal::setLogPriorities(before);
}

TEST(Logging, TaskLevelSetsTheLibrariesPrioritiesAndCaptureSeesEverything) {
    const int before = vornal::setLogPriorities(0);
    // Task level 7 enables LOG_DEBUG; level 3 keeps LOG_ERR but drops LOG_WARNING.
    log_setup(7, 1);
    EXPECT_TRUE(vornal::logOn(LOG_DEBUG));
    log_setup(3, 1);
    EXPECT_FALSE(vornal::logOn(LOG_WARNING));
    EXPECT_TRUE(vornal::logOn(LOG_ERR));

    std::vector<std::string> seen;
    const std::string out = stderrOf([&] {
        vornal::setLogCapture([&](int, const std::string& line) { seen.push_back(line); });
        // The capture receives even a line that is off, while standard error stays empty.
        vornal::logSys(LOG_DEBUG, "off but captured %d", 1);
        vornal::setLogCapture(nullptr);
        vornal::logSys(LOG_DEBUG, "off %d", 2);
    });
    EXPECT_EQ(seen, std::vector<std::string>{"off but captured 1"});
    EXPECT_EQ(out, "");
    // Leaves the task level at 5 for later tests.
    log_setup(5, 1);
    vornal::setLogPriorities(before);
}

TEST(Logging, CaptureSeesFormattedLinesAndTaskLevelsFilter) {
    std::vector<std::pair<int, std::string>> lines;
    vornal::setLogCapture([&](int prio, const std::string& line) { lines.emplace_back(prio, line); });
    vornal::logSys(LOG_ERR, "Exception %d on %s", 7, "block");
    // With level 5, the calls at levels 7 and 6 are dropped, so 5 of the 7 lines are captured.
    log_setup(5, 1);
    log_function(7, 0, "debug %s", "hidden");
    log_function(3, 0, "error %s", "shown");
    log_function(6, "ota", "tagged %d", 1);
    log_function(4, "ota", "tagged %d", 2);
    log_function(4, static_cast<const char*>(nullptr), "untagged %d", 3);
    log_function(4, "", "untagged %d", 4);
    vornal::setLogCapture(nullptr);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], std::make_pair(LOG_ERR, std::string("Exception 7 on block")));
    EXPECT_EQ(lines[1], std::make_pair(3, std::string("error shown")));
    // A tag is prefixed as "ota: "; a null or empty tag adds nothing.
    EXPECT_EQ(lines[2], std::make_pair(4, std::string("ota: tagged 2")));
    EXPECT_EQ(lines[3], std::make_pair(4, std::string("untagged 3")));
    EXPECT_EQ(lines[4], std::make_pair(4, std::string("untagged 4")));
}

}  // namespace
