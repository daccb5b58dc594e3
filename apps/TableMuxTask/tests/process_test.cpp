// The TableMuxTask program: its option cases, the ports it listens on, and
// the started notice on the instance's notify port (served here by a test
// notify service).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <testsupport/testsupport.h>

#include <moduleipc/thrift_utils.h>

#include "PSIMuxControlSrv.h"
#include "PSIMuxNotifySrv.h"

namespace {

using vornal::test::runCommand;
using vornal::test::shellQuote;

// The TABLEMUXTASK environment variable selects the binary; without it the name is resolved by the
// shell's search path.
std::string program() {
    const char* p = std::getenv("TABLEMUXTASK");
    return p ? p : "TableMuxTask";
}

// One option line, the exit code it must give, and a substring that must appear in the combined
// output.
struct Case {
    std::string args;
    int rc;
    std::string text;  // expected in the output (both streams)
};

// Each case runs the program with stderr folded into stdout, so a message is found whichever
// stream carries it.
TEST(TableMuxTaskOptions, CasesGiveTheirTextsAndExitCodes) {
    const std::string usageStart = "usage: " + program() + " [ -clObvh ] \nNorvex PSI/SI Muxing Application. \n";
    const std::vector<Case> cases = {
        {"--rf 3", 1, "parameter range error: rf must be >= 1\n"},
        {"--rf", 1, "parameter range error: rf must be >= 1\n"},
        {"--rf=0", 1, "parameter range error: rf must be >= 1\n"},
        {"--rf=abc", 1, "parameter range error: rf must be >= 1\n"},
        {"--rf=33", 1, "parameter range error: rf must be <= 32\n"},
        {"--mpts=33", 1, "parameter range error: mpts must be <= 32\n"},
        {"--spts=129", 1, "parameter range error: spts must be <= 128\n"},
        {"--cam=5", 1, "parameter range error: cam must be <= 4\n"},
        {"--rf=1 -l 8", 1, "parameter range error: level must be <= 7\n"},
        {"--rf=1 -l 2", 1, "parameter range error: level must be >= 3\n"},
        {"--rf=1 -b 99", 1, "parameter range error: bitrate must be >= 100\n"},
        {"--rf=1 -b 100001", 1, "parameter range error: bitrate must be <= 100000\n"},
        {"--rf=1 -x", 1, "Try `" + program() + " --help' for more information.\n"},
        {"--rf=1 -l", 1, "Try `" + program() + " --help' for more information.\n"},
        {"-v", 0, "\nVersion: 2.10.1\n"},
        {"-v -h", 0, usageStart},
        {"-c", 1, "[TableMuxTask] At least one output type must be selected"},
    };
    for (const Case& c : cases) {
        std::string out;
        const int rc = runCommand(shellQuote(program()) + " " + c.args + " 2>&1", &out);
        EXPECT_EQ(rc, c.rc) << c.args;
        // A substring match, so extra output around the expected text does not fail a case; the
        // full output is printed on failure.
        EXPECT_NE(out.find(c.text), std::string::npos) << c.args << "\n" << out;
    }
    std::string help;
    ASSERT_EQ(runCommand(shellQuote(program()) + " -h", &help), 0);
    // rfind at position 0 is a starts-with check: the help must begin with the same usage lines
    // that "-v -h" prints.
    EXPECT_EQ(help.rfind(usageStart, 0), 0u);
    EXPECT_NE(help.find("\n   [ -O ] [ --outip ] (type=STRING)\n          IP address/port for output. \n"
                        "           Overrrides default FPGA PSI/SI IP/port.\n           Example: 226.0.0.10/1234\n"),
              std::string::npos);
    const std::string tail = "\n   [ -h ] [ --help ] (type=FLAG)\n          Display this help and exit.\n";
    // Guards the substr below, whose start would wrap around and throw if the help were shorter
    // than the tail.
    ASSERT_GT(help.size(), tail.size());
    EXPECT_EQ(help.substr(help.size() - tail.size()), tail);
}

// Counts started notices.
class NotifyCounter : public vornal::thrift::module::PSIMuxNotifySrvIf {
public:
    // Status notices are ignored; only started notices are counted.
    void notifyPSIMuxStatusChanged(const vornal::thrift::module::PSIMuxStatus&) override {}
    void notifyTableMuxTaskStarted() override { ++started; }
    // Atomic because the notify server's threads increment it while the test thread reads it.
    std::atomic<int> started{0};
};

// One started task, killed at the end; its console log in a file.
class RunningTask {
public:
    explicit RunningTask(const std::string& args) : log(root.path() + "/task.log") {
        root.write("/usr/bin/zvknet-backplane-subnet", "#!/bin/sh\necho 127.0.0.1 127.0.0.1\n");
        ::chmod(root.file("/usr/bin/zvknet-backplane-subnet").c_str(), 0755);
        pid = ::fork();
        if (pid == 0) {
            // "exec" replaces the shell with the program, so pid is the task itself and the
            // destructor's SIGKILL reaches it rather than only the shell.
            const std::string cmd = "exec " + shellQuote(program()) + " -c " + args + " 2>" + shellQuote(log);
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Killed and reaped, so no zombie is left and its ports are released before the next instance
    // starts.
    ~RunningTask() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Reads the whole stderr log so far; it is empty if the file does not exist yet.
    std::string logText() const {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool listening(int port) const {
        std::string out;
        runCommand("ss -ltnH", &out);
        // The trailing space stops a shorter port from matching a longer one, for example 970
        // inside 9700.
        return out.find("127.0.0.1:" + std::to_string(port) + " ") != std::string::npos;
    }
    // Any std::exception, including a refused connection, counts as not answering.
    bool answers(int port) const {
        try {
            vornal::thrift::utils::SimpleClient<vornal::thrift::module::PSIMuxControlSrvClient> client(
                "127.0.0.1", port, false, 1000, 5000, 5000);
            return client.areYouThere();
        } catch (const std::exception&) {
            return false;
        }
    }

    // Declared before log, so it is built first and log's initializer can use root.path().
    vornal::test::ScratchRoot root;
    std::string log;
    pid_t pid = -1;
};

TEST(TableMuxTaskProcess, ListensOnLoopbackAndSendsOneStartedNotice) {
    struct Instance {
        std::string args;
        int control, notify;
        std::string dumpDir;
    };
    for (const Instance& i : std::vector<Instance>{{"--rf=1", 9700, 9732, "/tmp/vornal/outTables/rf1"},
                                                   {"--spts=128", 9955, 10083, "/tmp/vornal/outTables/spts128"},
                                                   {"--cam=4", 10103, 10111, "/tmp/vornal/outTables/cam4"},
                                                   {"--mpts=2 --rf=7 -b 50000 -O 226.0.0.10/1234", 9706, 9738,
                                                    "/tmp/vornal/outTables/rf7"}}) {
        // The notify server starts before the task, so the task's started notice has somewhere to
        // go.
        auto counter = std::make_shared<NotifyCounter>();
        vornal::thrift::utils::SimpleServer notify(
            std::make_shared<vornal::thrift::module::PSIMuxNotifySrvProcessor>(counter), i.notify);
        notify.start();
        ASSERT_TRUE(notify.waitForStart(10000));
        // Declared after notify, so at the end of each iteration the task is killed before its
        // notify server goes away.
        RunningTask task(i.args);
        ASSERT_TRUE(vornal::test::waitFor([&] { return counter->started.load() == 1; })) << i.args;
        EXPECT_TRUE(task.listening(i.control)) << i.args;
        EXPECT_TRUE(task.answers(i.control)) << i.args;
        EXPECT_EQ(::access(task.root.file(i.dumpDir).c_str(), F_OK), 0) << i.args;
        EXPECT_NE(task.logText().find("Started TableMuxTaskSrv"), std::string::npos);
        // Waits a further 300 ms so that a second started notice would be seen by the check below.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(counter->started.load(), 1);
    }
}

// No notify server runs here: the task must log the failed notice once and keep serving its
// control port.
TEST(TableMuxTaskProcess, WithoutNotifyServiceOneErrorLineAndServesOn) {
    RunningTask task("--rf=2");
    ASSERT_TRUE(vornal::test::waitFor(
        [&] { return task.logText().find("notifyTableMuxTaskStarted client EXCEPTION: ") != std::string::npos; }));
    EXPECT_TRUE(task.answers(9701));
}

TEST(TableMuxTaskProcess, ATakenControlPortEndsTheTaskWithOne) {
    vornal::test::ScratchRoot root;
    auto counter = std::make_shared<NotifyCounter>();
    // Occupies the port that the expected message below names as the task's control port, so the
    // task cannot bind it.
    vornal::thrift::utils::SimpleServer squatter(
        std::make_shared<vornal::thrift::module::PSIMuxNotifySrvProcessor>(counter), 9702);
    squatter.start();
    ASSERT_TRUE(squatter.waitForStart(10000));
    std::string out;
    // The task must exit with 1 on its own rather than hang, since runCommand waits for it.
    EXPECT_EQ(runCommand(shellQuote(program()) + " -c --rf=3 2>&1", &out), 1);
    EXPECT_NE(out.find("Cannot start TableMuxTaskSrv3 at port[9702] notifying at port [9734]"), std::string::npos)
        << out;
}

// The simulated module's main task records the started notice of each start.
TEST(TableMuxTaskProcess, ModuleSimulatorRecordsOneStartedNoticePerStart) {
    vornal::test::ScratchRoot moduleRoot;
    moduleRoot.write("/etc/vornal/modulesim.json",
                     R"({"rfInputs": 1, "ipInputs": 0, "cams": 1, "rfOutputs": 1, "mptsOutputs": 0,
                         "sptsOutputs": 0})");
    // The simulator binary comes only from the MODULESIM environment variable; without it the test
    // stops here.
    const char* sim = std::getenv("MODULESIM");
    ASSERT_NE(sim, nullptr);
    const std::string file = moduleRoot.file("/etc/vornal/modulesim.json");
    const pid_t simPid = ::fork();
    if (simPid == 0) {
        ::execl(sim, "modulesim", "-d", file.c_str(), "-p", "20", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The simulator creates this ready file under its root; queries before it appears could fail.
    ASSERT_TRUE(vornal::test::waitFor(
        [&] { return ::access(moduleRoot.file("/tmp/vornal/modulesim/ready").c_str(), F_OK) == 0; }));
    const std::string ctl = "HEADEND_ROOT=" + shellQuote(moduleRoot.path()) + " " + shellQuote(sim) + " ctl psimux";
    // Runs the simulator's ctl query afresh on each call, so every check sees the current counts.
    auto startedLine = [&] {
        std::string answer;
        runCommand(ctl, &answer);
        return answer;
    };
    // Before any task has run, the simulator shows no started notice.
    EXPECT_NE(startedLine().find("CAM1 10108 started=0 status=0"), std::string::npos) << startedLine();
    for (int start = 1; start <= 2; ++start) {
        RunningTask task("--rf=1");
        // The count accumulates across starts: the first task must leave started=1 and the second
        // started=2 on the same line.
        const std::string want = "RF1 9732 started=" + std::to_string(start) + " status=0";
        EXPECT_TRUE(vornal::test::waitFor([&] { return startedLine().find(want) != std::string::npos; }))
            << startedLine();
    }
    ::kill(simPid, SIGTERM);
    ::waitpid(simPid, nullptr, 0);
}

}  // namespace
