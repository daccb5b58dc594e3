// The UpgradeTask program's command line and its model check, run as a
// program over a scratch root.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <testsupport/testsupport.h>

using vornal::test::ScratchRoot;
using vornal::test::shellQuote;

namespace {

// The path of the program under test comes from the UPGRADETASK environment variable; when it is
// unset the result is an empty string, and every run then quotes an empty command.
std::string program() {
    const char* p = std::getenv("UPGRADETASK");
    return p != nullptr ? p : "";
}

struct Outcome {
    // Starts at -1 and is always overwritten by run() with the exit status that runCommand
    // returns.
    int status = -1;
    std::string out;
    std::string err;
};

// The program with arguments over root; what it printed on each stream.
Outcome run(const ScratchRoot& root, const std::string& arguments) {
    Outcome r;
    // Standard error goes to a file in the scratch root and is read back by a second command, so
    // the test gets the two streams apart: standard output straight into out, standard error
    // through the file into err.
    const std::string err = root.file("/stderr.txt");
    r.status = vornal::test::runCommand(shellQuote(program()) + " " + arguments + " 2>" + shellQuote(err), &r.out);
    vornal::test::runCommand("cat " + shellQuote(err), &r.err);
    return r;
}

// The expected help is "usage: " and the program path exactly as UPGRADETASK gives it, then this
// body, so the expected texts below are built from the same path the run uses.
const char* const USAGE_BODY =
    " [ -clvh ] \n"
    "Update server: Main process in Quazel headend software updating\n"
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
    "   [ -v ] [ --version ] (type=FLAG)\n"
    "          Program version and exit.\n"
    "   [ -h ] [ --help ] (type=FLAG)\n"
    "          Display this help and exit.\n";

}  // namespace

TEST(Program, CommandLineTextsAndStatuses) {
    ScratchRoot root;
    // A valid model file is written first, so none of these cases is stopped by the model check
    // before the option handling answers.
    root.write("/sys/firmware/devicetree/base/vornal/modelo", "XTQ-230");
    const std::string p = program();
    // The cases show the rules the parser keeps: version wins over help whatever their order, a
    // level out of 3..7 fails with status 1 even alongside -v, and an unknown option or --level
    // without a value prints only the hint on standard error.
    struct Case {
        const char* arguments;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"-v -h", 0, "\nVersion: 2.10.1\n", ""},
        {"-h -v", 0, "\nVersion: 2.10.1\n", ""},
        {"--version", 0, "\nVersion: 2.10.1\n", ""},
        {"-h", 0, "usage: " + p + USAGE_BODY, ""},
        {"--help", 0, "usage: " + p + USAGE_BODY, ""},
        {"-l 8", 1, "", "parameter range error: level must be <= 7\n"},
        {"--level=2", 1, "", "parameter range error: level must be >= 3\n"},
        {"-l 2 -v", 1, "", "parameter range error: level must be >= 3\n"},
        {"-x", 1, "", "Try `" + p + " --help' for more information.\n"},
        {"--level", 1, "", "Try `" + p + " --help' for more information.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome r = run(root, c.arguments);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
    }
}

// Without a model text nothing starts: no state file, no service.
TEST(Program, ModelFileMissingEmptyOrBlank) {
    struct Case {
        const char* name;
        bool present;
        std::string model;
    } cases[] = {
        {"missing", false, ""},
        {"empty", true, ""},
        {"blank", true, " \n\t\n"},
        {"NUL and newline only", true, std::string("\0\n", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own scratch root, so a model file written for one case never reaches
        // the next.
        ScratchRoot root;
        if (c.present) root.write("/sys/firmware/devicetree/base/vornal/modelo", c.model);
        const Outcome r = run(root, "-l 3");
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Unable to open model file.\n", r.out);
        // test -e exits nonzero when the path is absent, so this asserts no state file was
        // created.
        EXPECT_NE(0, vornal::test::runCommand("test -e " + shellQuote(root.file("/mnt/storage/UpgradeTask/state"))));
    }
}
