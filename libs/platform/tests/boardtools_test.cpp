// The background launcher: a rooted board tool started without a shell, and
// a child the caller watches until it ends.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/boardtools.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "testsupport/testsupport.h"

namespace {

// A tool under the root that waits for /tmp/go (a minute at most), then
// records its arguments in /tmp/args.
void installRecorder(const vornal::test::ScratchRoot& root) {
    root.write("/usr/bin/recorder",
               "#!/bin/sh\nn=0; while [ ! -e \"$HEADEND_ROOT/tmp/go\" ] && [ $n -lt 1200 ]; do sleep 0.05; "
               "n=$((n+1)); done\nprintf '[%s]' \"$@\" > \"$HEADEND_ROOT/tmp/args.tmp\"\n"
               "mv \"$HEADEND_ROOT/tmp/args.tmp\" \"$HEADEND_ROOT/tmp/args\"\n");
    chmod(root.file("/usr/bin/recorder").c_str(), 0755);
    root.file("/tmp/.keep");
}

TEST(Launcher, BoardToolRootedWithItsWordsAndNoShell) {
    vornal::test::ScratchRoot root;
    installRecorder(root);
    root.write("/tmp/go", "");
    ASSERT_EQ(vornal::launchBoardTool("/usr/bin/recorder", {"a b", "$(touch made)", "*", ""}), 0);
    ASSERT_TRUE(vornal::test::waitFor([] { return vornal::FileExists("/tmp/args"); }));
    std::string args;
    ASSERT_TRUE(vornal::readFILEtoString("/tmp/args", args));
    EXPECT_EQ(args, "[a b][$(touch made)][*][]");
    EXPECT_FALSE(vornal::FileExists("/tmp/made"));
    // A tool that is not there still counts as started; an empty path does not.
    EXPECT_EQ(vornal::launchBoardTool("/usr/bin/none", {}), 0);
    EXPECT_EQ(vornal::launchDetached({}), 1);
}

TEST(Launcher, ChildWatchedUntilItEnds) {
    vornal::test::ScratchRoot root;
    installRecorder(root);
    const pid_t pid = vornal::startChild({vornal::rootedPath("/usr/bin/recorder"), "x"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(vornal::childRunning(pid));
    EXPECT_TRUE(vornal::childRunning(pid));  // asking twice reaps nothing
    root.write("/tmp/go", "");
    ASSERT_TRUE(vornal::test::waitFor([pid] { return !vornal::childRunning(pid); }));
    EXPECT_TRUE(vornal::FileExists("/tmp/args"));
    EXPECT_FALSE(vornal::childRunning(pid));  // reaped
    EXPECT_FALSE(vornal::childRunning(-1));
    EXPECT_EQ(vornal::startChild({}), -1);
    // A file that cannot run ends its child at once.
    const pid_t none = vornal::startChild({"/no/such/program"});
    ASSERT_GT(none, 0);
    EXPECT_TRUE(vornal::test::waitFor([none] { return !vornal::childRunning(none); }));
}

}  // namespace
