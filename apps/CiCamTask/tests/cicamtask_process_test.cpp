// The CI task as a program: its command line, and a run on a board without
// CI hardware answered by python3-thrift on both control ports.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <testsupport/testsupport.h>


using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace {

std::string program() { return vornal::test::requiredEnv("CICAMTASK"); }

// Copies the whole file through its stream buffer into a string; a file that could not be opened
// inserts no characters, so the result is empty.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Exit status from runCommand and the full standard output and standard error of one run of the
// task.
struct TaskRun {
    int status;
    std::string out;
    std::string err;
};

// Builds one shell command: the quoted program path, then args unquoted so the shell splits them
// into words, then redirections into two files of a fresh scratch directory. Both files are read
// before returning, while scratch is still in scope.
TaskRun runTask(const std::string& args) {
    vornal::test::ScratchRoot scratch;
    const std::string out = scratch.path() + "/out", err = scratch.path() + "/err";
    TaskRun r;
    r.status = runCommand(shellQuote(program()) + " " + args + " >" + out + " 2>" + err);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// What -h prints after "usage: " and the program path; outputs are compared whole, so any change
// to an option's help text must be made here too.
const std::string kUsageBody =
    " [ -clpubsvh ] \n"
    "Quazel Common Interface Application\n"
    "Options:\n"
    "   [ -c ] [ --console ] (type=FLAG)\n"
    "          Log to console. Default: not print to console.\n"
    "   [ -l ] [ --level ] (type=INTEGER, range=3...7, default=5)\n"
    "          Max log level value to print:\n"
    "           3 == ERROR\n"
    "           4 == WARNING\n"
    "           5 == NOTICE\n"
    "           6 == INFORMATION\n"
    "           7 == DEBUG\n"
    "   [ -p ] [ --pcap ] (type=FLAG)\n"
    "          Log CAM exchanges to .pcap file.\n"
    "   [ -u ] [ --unlimited ] (type=FLAG)\n"
    "          Unlimited programs and streams (ignore profile).\n"
    "   [ -b ] [ --bitrate ] (type=INTEGER, range=27...108, default=0)\n"
    "          Bitrate suggested to MainTask (ignore profile).\n"
    "   [ --rdelay ] (type=INTEGER, range=500...10000, default=0)\n"
    "          Delay between CAM reset/startup and CAPMT send in ms (ignore profile).\n"
    "   [ --sdelay ] (type=INTEGER, range=500...10000, default=0)\n"
    "          Delay between CA Support start and CAPMT send in ms (ignore profile).\n"
    "   [ --idelay ] (type=INTEGER, range=100...5000, default=0)\n"
    "          Delay between CAPMTs in ms (ignore profile).\n"
    "   [ -s ] [ --qrit ] (type=FLAG)\n"
    "          Allow QRIT private API\n"
    "   [ -v ] [ --version ] (type=FLAG)\n"
    "          Program version and exit.\n"
    "   [ -h ] [ --help ] (type=FLAG)\n"
    "          Display this help and exit.\n";

// Options are handled left to right. A range error stops the run with status 1 and empty stdout,
// and -h prints usage and exits 0 as soon as it is reached, while -v waits until every option has
// passed its check. So "-h -b 200" shows help, but "-v -b 200" and "-l 9 -h" fail. A value that is
// not a number, as "x", is reported as below the minimum, and an unknown option or a missing value
// gives only the tryHelp line.
TEST(CommandLine, RangeErrorsUnknownOptionsVersionAndHelp) {
    const std::string p = program();
    // The shell starts the task by its quoted path, so argv[0] is p, and both this line and the
    // usage text embed it.
    const std::string tryHelp = "Try `" + p + " --help' for more information.\n";
    const struct {
        const char* args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"-l 2", 1, "", "parameter range error: level must be >= 3\n"},
        {"-l 8", 1, "", "parameter range error: level must be <= 7\n"},
        {"--level=x", 1, "", "parameter range error: level must be >= 3\n"},
        {"-b 26", 1, "", "parameter range error: bitrate must be >= 27\n"},
        {"-b 109", 1, "", "parameter range error: bitrate must be <= 108\n"},
        {"-b x", 1, "", "parameter range error: bitrate must be >= 27\n"},
        {"--rdelay 499", 1, "", "parameter range error: rdelay must be >= 500\n"},
        {"--rdelay 10001", 1, "", "parameter range error: rdelay must be <= 10000\n"},
        {"--sdelay 499", 1, "", "parameter range error: sdelay must be >= 500\n"},
        {"--sdelay 10001", 1, "", "parameter range error: sdelay must be <= 10000\n"},
        {"--idelay 99", 1, "", "parameter range error: idelay must be >= 100\n"},
        {"--idelay 5001", 1, "", "parameter range error: idelay must be <= 5000\n"},
        {"--idel 5001", 1, "", "parameter range error: idelay must be <= 5000\n"},  // abbreviated
        {"-b 50x", 0, "\nVersion: 1.2.7\n", ""},  // no trailing-character check
        {"-x", 1, "", tryHelp},
        {"--bogus", 1, "", tryHelp},
        {"-b", 1, "", tryHelp},
        {"-v -b 200", 1, "", "parameter range error: bitrate must be <= 108\n"},
        {"-v -u -s -c -p -l 7 --rdelay 500", 0, "\nVersion: 1.2.7\n", ""},
        {"-h -b 200", 0, "usage: " + p + kUsageBody, ""},
        {"--help", 0, "usage: " + p + kUsageBody, ""},
        {"-l 9 -h", 1, "", "parameter range error: level must be <= 7\n"},
    };
    for (const auto& c : cases) {
        // "-b 50x" alone would start the task: it is checked beside -v.
        const std::string args = std::string(c.args) == "-b 50x" ? "-b 50x -v" : c.args;
        const TaskRun r = runTask(args);
        EXPECT_EQ(r.status, c.status) << args;
        EXPECT_EQ(r.out, c.out) << args;
        EXPECT_EQ(r.err, c.err) << args;
    }
}

// Splits text at newlines without keeping them; a final newline adds no empty last element, so ss
// output and the client's replies compare line by line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(NoCiHardware, ServesBothSlotsOnLoopbackThenEndsWithTheFailedStatus) {
    vornal::test::ScratchRoot scratch;  // no SPI device under this root
    // The child replaces itself with the task, started with no options; if exec fails, _exit(127)
    // ends it at once without running the test's exit handlers or flushing buffers copied from the
    // parent.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(program().c_str(), program().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The Python client takes a port followed by calls, each a JSON array of the method name and
    // its arguments, single-quoted for the shell.
    const std::string client = vornal::test::python() + " " + shellQuote(vornal::test::sourceDir() +
                                                                          "/apps/CiCamTask/tests/ci_control.py");
    const std::string calls =
        " '[\"areYouThere\"]' '[\"getCiHardware\"]' '[\"getCAMStatus\"]' '[\"RequestCAMReset\", true]'"
        " '[\"ClearCAPMTList\", 1]' '[\"NewCAPMTList\", 1, {\"1\": [1, \"00000101f000\"]}]'"
        " '[\"AddCAPMT\", 1, [1, \"00\"]]' '[\"UpdateCAPMT\", 1, [1, \"00\"]]'"
        " '[\"DescramblingAlarmState\", true]' '[\"mmiStartSession\"]' '[\"mmiEndSession\", 5]'"
        " '[\"mmiSendResponse\", 5, [1, false, \"1\"]]'";
    // One reply per call, in the order of the calls; both ports must answer identically.
    const std::vector<std::string> expected = {
        "true", "0", "{\"state\": 99, \"camBitrate\": -1, \"alarms\": []}", "true", "false", "false", "false",
        "false", "null", "0", "-2", "-2"};
    for (int port : {9500, 9510}) {
        std::string out;
        // The server may not listen yet, so areYouThere is retried through waitFor, with the
        // client's errors sent to /dev/null, before the real calls go out.
        ASSERT_TRUE(vornal::test::waitFor([&] {
            return runCommand(client + " " + std::to_string(port) + " '[\"areYouThere\"]' 2>/dev/null") == 0;
        }));
        ASSERT_EQ(runCommand(client + " " + std::to_string(port) + calls, &out), 0);
        EXPECT_EQ(lines(out), expected) << port;
    }
    std::string listening;
    ASSERT_EQ(runCommand("ss -Hltn", &listening), 0);
    for (const char* port : {":9500", ":9510"}) {
        int found = 0;
        for (const auto& l : lines(listening)) {
            if (l.find(port) == std::string::npos) continue;
            ++found;
            EXPECT_NE(l.find("127.0.0.1" + std::string(port)), std::string::npos) << l;
        }
        EXPECT_EQ(found, 1) << port;
    }
    // The control servers under their names (the slots' workers have
    // already stopped in the failed state).
    std::string names;
    // Reads the name of every thread of the task from /proc; each comm file ends in a newline,
    // which the search below includes.
    ASSERT_EQ(runCommand("cat /proc/" + std::to_string(pid) + "/task/*/comm | sort", &names), 0);
    for (const char* name : {"ciSrv0", "ciSrv1"})
        EXPECT_NE(names.find(std::string(name) + "\n"), std::string::npos) << name << " in\n" << names;
    // Still serving: the failed state answers through its whole pause.
    int status = 0;
    // WNOHANG returns 0 while the child still runs: after all the checks above, the task has not
    // yet exited.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    // Then waits for the task to end by itself; it must exit normally with status 1.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
