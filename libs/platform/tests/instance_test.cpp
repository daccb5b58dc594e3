// Tests of the single-instance guard on a pid file.
#include "platform/instance.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

namespace {

std::vector<std::pair<int, std::string>> spoken;
void keepLine(int priority, const char* line) { spoken.emplace_back(priority, line); }

// The guard with voice in a child whose standard output is out; the exit
// status, or -1.
int guardWithVoice(const std::string& pidfile, const vornal::InstanceGuardVoice& voice, const std::string& out) {
    const pid_t child = fork();
    if (child == 0) {
        if (!freopen(out.c_str(), "w", stdout)) _exit(99);
        spoken.clear();
        EvitarMultiplesInstancias(pidfile, "prog", voice);
        // What the program's logger received, for the parent to read.
        FILE* lines = fopen((out + ".log").c_str(), "w");
        for (const auto& [priority, line] : spoken) fprintf(lines, "%d %s\n", priority, line.c_str());
        fclose(lines);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, EachProgramKeepsItsOwnVoice) {
    vornal::test::ScratchRoot root;
    const std::string out = root.path() + "/stdout";
    std::string text;
    root.write("/var/run/.keep", "");

    // The agent's and the daemon's voice: the pid file named, the pid
    // printed, every line through the program's own logger.
    vornal::InstanceGuardVoice agent;
    agent.log = &keepLine;
    agent.printPid = true;
    ASSERT_EQ(guardWithVoice("", agent, out), 0);
    std::string pid;
    ASSERT_TRUE(vornal::readFILEtoString("/var/run/prog.pid", pid));
    ASSERT_TRUE(vornal::readFILEtoString(out, text));
    EXPECT_EQ(text, pid) << "the pid printed is the one written";
    ASSERT_TRUE(vornal::readFILEtoString(out + ".log", text));
    EXPECT_EQ(text, "6 Usando como pidfile: /var/run/prog.pid\n6 Programa ejecutandose con pid: " + pid);

    // The controller's: no pid file line, the refusal as an error.
    vornal::InstanceGuardVoice controller = agent;
    controller.announcePidfile = false;
    controller.refusalPriority = LOG_ERR;
    root.write("/var/run/prog.pid", std::to_string(getpid()) + "\n");
    EXPECT_EQ(guardWithVoice("", controller, out), 1);
    ASSERT_TRUE(vornal::readFILEtoString(out, text));
    EXPECT_EQ(text, "El programa ya esta siendo ejecutado, no se permiten multiples instancias, saliendo...\n");

    // The quiet voice prints nothing but a refusal.
    root.write("/var/run/prog.pid", "999999999\n");
    ASSERT_EQ(guardWithVoice("", vornal::InstanceGuardVoice{}, out), 0);
    ASSERT_TRUE(vornal::readFILEtoString(out, text));
    EXPECT_EQ(text, "");
}

}  // namespace
