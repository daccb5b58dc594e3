// The background launcher: a rooted board tool started without a shell, and
// a child the caller watches until it ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// spawnProgram: a rooted path or a name from PATH, its words as they are, its
// output and error where the caller says, and its exit status back.
TEST(Spawn, RootedOrFromPathWithDescriptorsAndStatus) {
    vornal::test::ScratchRoot root;
    root.write("/usr/bin/tool", "#!/bin/sh\necho \"out:$1\"\necho \"err:$2\" >&2\nexit 3\n");
    chmod(root.file("/usr/bin/tool").c_str(), 0755);
    const std::string log = root.file("/tmp/log");
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const pid_t pid = vornal::spawnProgram({"/usr/bin/tool", "a b; touch x", "$(id)"}, -1, fd, fd);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(vornal::waitProgram(pid), 3);
    EXPECT_EQ(vornal::waitProgram(pid), -1);  // reaped already
    EXPECT_EQ(vornal::waitProgram(vornal::spawnProgram({"true"}, -1, fd, fd)), 0);
    EXPECT_EQ(vornal::waitProgram(vornal::spawnProgram({"false"})), 1);
    ::close(fd);
    std::string text;
    ASSERT_TRUE(vornal::readFILEtoString("/tmp/log", text));
    EXPECT_EQ(text, "out:a b; touch x\nerr:$(id)\n");
    EXPECT_EQ(vornal::spawnProgram({"no-such-program-here"}), -1);
    EXPECT_EQ(vornal::spawnProgram({}), -1);
    EXPECT_EQ(vornal::programOnPath("sh").empty(), false);
}
