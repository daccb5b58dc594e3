// The daemon's command line, through a program that parses its own.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <testsupport/testsupport.h>

using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

// The driver's exit status, what it wrote to standard output, and what it wrote to standard error,
// which is read back from a file.
struct DriverRun {
    int status;
    std::string out, err;
};

// Path of the driver program, taken from REMOTECMD_CMDLINE_DRIVER. An unset variable gives "",
// which the help test asserts against before it runs anything.
std::string driver() {
    const char* path = std::getenv("REMOTECMD_CMDLINE_DRIVER");
    return path != nullptr ? path : "";
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so callers
// that need content assert that it is non-empty.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The arguments are appended unquoted so the shell splits them into words ("-d -o" becomes two).
// The driver path and the stderr file are quoted. Standard error goes to a file in the scratch
// directory and is read back before the scratch object leaves scope.
DriverRun runDriver(const std::string& arguments) {
    vornal::test::ScratchRoot scratch;
    const std::string err = scratch.path() + "/stderr";
    DriverRun run;
    run.status = vornal::test::runCommand(
        vornal::test::shellQuote(driver()) + " " + arguments + " 2>" + vornal::test::shellQuote(err), &run.out);
    run.err = slurp(err);
    return run;
}

// Help wins over the other options: "-d -h -o" prints the same text, with status 0 and nothing on
// standard error. The expected text is "usage: ", then the program path as it was invoked, then
// the fixture file.
TEST(CmdlineTest, HelpPrintsTheUsageText) {
    ASSERT_FALSE(driver().empty());
    const std::string usage =
        slurp(vornal::test::sourceDir() + "/libs/remotecmd/tests/fixtures/usage.txt");
    ASSERT_FALSE(usage.empty());
    for (const char* option : {"-h", "--help", "-d -h -o"}) {
        DriverRun run = runDriver(option);
        EXPECT_EQ(run.status, 0) << option;
        EXPECT_EQ(run.out, "usage: " + driver() + usage) << option;
        EXPECT_EQ(run.err, "") << option;
    }
}

// Each bad option exits with 1 and writes nothing to standard output. Standard error gets getopt's
// complaint, followed by a hint that names the program path.
TEST(CmdlineTest, ErrorsPrintTheHintAndEndWithOne) {
    struct Case {
        const char* arguments;
        const char* complaint;
    };
    const Case cases[] = {
        {"-q", "invalid option -- 'q'"},
        {"-p", "option requires an argument -- 'p'"},
        {"--pidfile", "option '--pidfile' requires an argument"},
        {"--bogus", "unrecognized option '--bogus'"},
    };
    for (const auto& c : cases) {
        DriverRun run = runDriver(c.arguments);
        EXPECT_EQ(run.status, 1) << c.arguments;
        EXPECT_EQ(run.out, "") << c.arguments;
        EXPECT_THAT(run.err, HasSubstr(c.complaint)) << c.arguments;
        EXPECT_THAT(run.err, EndsWith("Try `" + driver() + " --help' for more information.\n")) << c.arguments;
    }
}

// first is the index of the first argument left after the options. With no arguments it is 1. "-p
// /tmp/a.pid" gives 3 because the path is consumed. In "conf.sqlite -o tmp.sqlite" the -o after an
// operand is still parsed and first is 2, so options are gathered ahead of operands. The pidfile
// defaults to /var/run/remoteagent.pid.
TEST(CmdlineTest, LongOptionsActAsShortOnes) {
    struct Case {
        const char* arguments;
        const char* parsed;
    };
    const Case cases[] = {
        {"", "pidfile=/var/run/remoteagent.pid daemon=0 once=0 showxml=0 version=0 help=0 first=1"},
        {"-d -o", "pidfile=/var/run/remoteagent.pid daemon=1 once=1 showxml=0 version=0 help=0 first=3"},
        {"--daemon --once", "pidfile=/var/run/remoteagent.pid daemon=1 once=1 showxml=0 version=0 help=0 first=3"},
        {"-do -xv", "pidfile=/var/run/remoteagent.pid daemon=1 once=1 showxml=1 version=1 help=0 first=3"},
        {"--showxml --version", "pidfile=/var/run/remoteagent.pid daemon=0 once=0 showxml=1 version=1 help=0 first=3"},
        {"-p /tmp/a.pid", "pidfile=/tmp/a.pid daemon=0 once=0 showxml=0 version=0 help=0 first=3"},
        {"--pidfile /tmp/a.pid", "pidfile=/tmp/a.pid daemon=0 once=0 showxml=0 version=0 help=0 first=3"},
        {"--pidfile=/tmp/a.pid -d", "pidfile=/tmp/a.pid daemon=1 once=0 showxml=0 version=0 help=0 first=3"},
        {"conf.sqlite -o tmp.sqlite", "pidfile=/var/run/remoteagent.pid daemon=0 once=1 showxml=0 version=0 help=0 first=2"},
    };
    for (const auto& c : cases) {
        DriverRun run = runDriver(c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments;
        EXPECT_EQ(run.out, std::string(c.parsed) + "\n") << c.arguments;
        EXPECT_EQ(run.err, "") << c.arguments;
    }
}

}  // namespace
