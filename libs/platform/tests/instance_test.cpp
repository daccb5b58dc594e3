// Tests of the single-instance guard on a pid file.
#include "platform/instance.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "testsupport/testsupport.h"

namespace {

// Runs the guard in a child; its exit status (0 when the guard returned).
int guardInChild(const std::string& pidfile) {
    const pid_t child = fork();
    if (child == 0) {
        EvitarMultiplesInstancias(pidfile, "prog");
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ALivePidRefusesAndADeadOneIsReplaced) {
    vornal::test::ScratchRoot root;
    root.write("/var/run/prog.pid", std::to_string(getpid()) + "\n");
    EXPECT_EQ(guardInChild(""), 1) << "this test process is alive";
    std::string text;
    ASSERT_TRUE(vornal::readFILEtoString("/var/run/prog.pid", text));
    EXPECT_EQ(text, std::to_string(getpid()) + "\n") << "left as it was";

    // A pid that has ended, then a file with no number: the guard runs and
    // writes its own pid.
    for (const std::string& stale : {std::string("999999999\n"), std::string("garbage")}) {
        root.write("/var/run/prog.pid", stale);
        EXPECT_EQ(guardInChild("/var/run/prog.pid"), 0) << stale;
        ASSERT_TRUE(vornal::readFILEtoString("/var/run/prog.pid", text));
        EXPECT_NE(text, stale);
        EXPECT_GT(std::stol(text), 0);
    }
}

TEST(SingleInstance, ALinkInPlaceOfThePidFileIsNotFollowed) {
    vornal::test::ScratchRoot root;
    root.write("/etc/target", std::to_string(getpid()) + "\n");
    ASSERT_EQ(symlink(root.file("/etc/target").c_str(), root.file("/var/run/prog.pid").c_str()), 0);
    EXPECT_EQ(guardInChild("/var/run/prog.pid"), 0) << "the linked pid is not read";
    std::string text;
    ASSERT_TRUE(vornal::readFILEtoString("/etc/target", text));
    EXPECT_EQ(text, std::to_string(getpid()) + "\n") << "nor written through";
}

}  // namespace
