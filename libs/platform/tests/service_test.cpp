// The service manager requests: the restart of a service through a recording systemctl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/service.h"
#include "testsupport/testsupport.h"

namespace {

TEST(RestartService, RunsSystemctlFromThePathWithoutAShellAndAnswersItsStatus) {
    vornal::test::RecordingProgram systemctl("systemctl");
    EXPECT_EQ(0, RestartService("remuxer"));
    systemctl.setExitStatus(5);
    EXPECT_EQ(5, RestartService("remuxer"));
    // The name is one argument: nothing in it reaches a shell.
    EXPECT_EQ(5, RestartService("a b;touch /tmp/never-made-by-restart"));
    EXPECT_EQ(std::vector<std::string>({"restart remuxer", "restart remuxer",
                                        "restart a b;touch /tmp/never-made-by-restart"}),
              systemctl.calls());
    EXPECT_NE(0, ::access("/tmp/never-made-by-restart", F_OK));
    EXPECT_EQ(-1, RestartService(""));
    EXPECT_EQ(3u, systemctl.calls().size());
}

TEST(RestartService, NoSystemctlOnThePathIsAFailure) {
    const std::string previous = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent-folder", 1);
    EXPECT_EQ(-1, RestartService("remuxer"));
    ::setenv("PATH", previous.c_str(), 1);
}

}  // namespace
