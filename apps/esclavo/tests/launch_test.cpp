// Background commands: detached, reaped by the system, and without harm to
// the exit status of the agent's own later commands.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <platform/files.h>
#include <testsupport/testsupport.h>

#include "launchScript.h"

namespace {

// Children of this process that are zombies.
int zombieChildren()
{
    int zombies = 0;
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return -1;
    const std::string me = std::to_string(getpid());
    while (struct dirent* e = readdir(dir)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string pid, comm, state, ppid;
        if (!(stat >> pid >> comm >> state >> ppid))
            continue;
        if (ppid == me && state == "Z")
            zombies++;
    }
    closedir(dir);
    return zombies;
}

TEST(LaunchScript, RunsDetachedAndLeavesLaterExitStatusesAlone)
{
    vornal::test::ScratchRoot root;
    using vornal::test::shellQuote;
    const std::string go = root.file("/tmp/go"), done = root.file("/tmp/launched");
    // The command ends only once the test lets it (or after a minute or so,
    // should the test stop first): the call returned before.
    ASSERT_EQ(vornal::launchScript("n=0; while [ ! -e " + shellQuote(go) +
                                   " ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done; echo ran > " +
                                   shellQuote(done)),
              0);
    EXPECT_FALSE(vornal::FileExists("/tmp/launched"));
    EXPECT_EQ(zombieChildren(), 0);
    root.write("/tmp/go", "");
    EXPECT_TRUE(vornal::test::waitFor([] { return vornal::FileExists("/tmp/launched"); }));
    EXPECT_EQ(zombieChildren(), 0);

    // A command that cannot run still counts as launched.
    EXPECT_EQ(vornal::launchScript("/no/such/program"), 0);

    const int status = std::system("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(LaunchProgram, RunsTheRootedProgramWithItsWordsAndNoShell)
{
    vornal::test::ScratchRoot root;
    root.write("/usr/bin/recorder", "#!/bin/sh\nprintf '[%s]' \"$@\" > \"$HEADEND_ROOT/tmp/args.tmp\"\n"
                                    "mv \"$HEADEND_ROOT/tmp/args.tmp\" \"$HEADEND_ROOT/tmp/args\"\n");
    chmod(root.file("/usr/bin/recorder").c_str(), 0755);
    root.file("/tmp/.keep");
    ASSERT_EQ(vornal::launchProgram("/usr/bin/recorder", {"a b", "$(touch made); touch made2", "*"}), 0);
    for (int i = 0; i < 100 && !vornal::FileExists("/tmp/args"); i++)
        usleep(50 * 1000);
    std::string args;
    ASSERT_TRUE(vornal::readFILEtoString("/tmp/args", args));
    EXPECT_EQ(args, "[a b][$(touch made); touch made2][*]");
    EXPECT_FALSE(vornal::FileExists("made"));
    EXPECT_FALSE(vornal::FileExists("/usr/bin/made2"));
    // A program that is not there still counts as launched.
    EXPECT_EQ(vornal::launchProgram("/usr/bin/none", {}), 0);
}

}  // namespace
