// The log of a NIT build seen from outside: no system call for its details while they are off, all of them when on.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <constants/si_tables.h>
#include <platform/log.h>
#include <testsupport/testsupport.h>

namespace {

using vornal::test::ScratchRoot;
using vornal::test::runCommand;
using vornal::test::shellQuote;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

TEST(SiLogging, NitBuildMakesNoLogCallForDetailsThatAreOffAndShowsThemWhenOn) {
    struct Case {
        const char* what;
        const char* config;  // logging.conf, or null for none
        bool details;
    };
    const Case cases[] = {
        {"no configuration", nullptr, false},
        {"configuration without the detail bit", "* = 0x3\n", false},
        {"detail bit of the program", "* = 0x1\nsi_nit_probe = 0x13\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        if (c.config) root.write(vornal::LOG_CONFIG_FILE, c.config);
        const std::string trace = root.path() + "/trace";
        const std::string err = root.path() + "/stderr";
        // LeakSanitizer cannot run under a tracer.
        const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 HEADEND_LOG_STDERR=1 strace -f -qq "
                                "-e trace=socket,connect,sendto,sendmsg -o " +
                                shellQuote(trace) + " " + shellQuote(SI_NIT_PROBE) + " 2>" + shellQuote(err);
        std::string out;
        ASSERT_EQ(runCommand(cmd, &out), 0) << readAll(err);
        EXPECT_NE(out.find(" sections"), std::string::npos);
        ASSERT_TRUE(std::ifstream(root.file(vornal::PATH_SI_TABLE_FILES + vornal::SI_NIT_TABLE_AUX)).good());

        const std::string calls = readAll(trace);
        const std::string lines = readAll(err);
        if (!c.details) {
            EXPECT_EQ(calls, "");
            EXPECT_EQ(count(lines, "DESCRIPTOR ID: "), 0u) << lines.substr(0, 2000);
        } else {
            // Every transport stream's lines, as they always were written.
            EXPECT_EQ(count(lines, "Generate TS Loop. TSID "), 12u);
            EXPECT_EQ(count(lines, "DESCRIPTOR ID: 90\n"), 6u);   // terrestrial delivery, printed
            EXPECT_EQ(count(lines, "DESCRIPTOR ID: 131\n"), 12u); // LCN, printed
            EXPECT_GT(count(lines, "\n"), 700u);
            // The syslog connection is looked for once, not per line.
            EXPECT_LE(count(calls, "connect("), 2u) << calls.substr(0, 2000);
        }
    }
}

}  // namespace
