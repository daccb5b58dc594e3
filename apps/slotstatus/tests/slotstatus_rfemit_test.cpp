// The status tool's RF output report on what the RF output daemon took over:
// modulesim plays the module processes, rfsim the RF devices.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include <platform/alarms.h>
#include <platform/files.h>

#include "rfemit_test_support.h"

using vornal::test::runCommand;
using vornal::test::shellQuote;
using vornal::test::waitFor;

namespace {

// A program of the test's environment, its output discarded, ended with the test.
class Started {
public:
    Started(const std::string& path, const std::vector<std::string>& args) {
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Started() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

std::string ctl(const std::string& command) {
    std::string answer;
    runCommand(shellQuote(rftest::program("MODULESIM")) + " ctl " + command, &answer);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

unsigned long field(const std::string& what) {
    const std::string answer = ctl("get rfmod 1 " + what);
    return answer.compare(0, 3, "ok ") == 0 ? std::stoul(answer.substr(3)) : 0xFFFFFFFFul;
}

}  // namespace

TEST(SlotstatusRfemit, ReportShowsWhatTheDaemonTookOver) {
    vornal::test::ScratchRoot root;
    root.write(vornalAlarm::DEFAULT_ALARM_FILE, rftest::ALARM_DEFINITIONS);
    root.write("/sys/firmware/devicetree/base/vornal/hw_version", "1.2.0\n");
    root.write("/var/run/.keep", "");
    root.write("/etc/vornal/modulesim.json",
               R"({"rfInputs": 0, "ipInputs": 0, "cams": 0, "ftaChains": 0, "mptsOutputs": 0, "sptsOutputs": 0,
                   "rfOutputs": 1, "rfOutputType": "qam", "rfemitBitrate": true})");
    rftest::Rfsim rfsim;
    ASSERT_TRUE(rfsim.ready());
    Started module(rftest::program("MODULESIM"), {"-d", root.file("/etc/vornal/modulesim.json"), "-p", "20"});
    ASSERT_TRUE(waitFor([] { return vornal::FileExists("/tmp/vornal/modulesim/ready"); }));
    ASSERT_EQ(ctl("rfconfig 1 1 frequency=474000 symbol_rate=6900 qam=4"), "ok changed");

    // Before the daemon takes the configuration over there is none to show.
    std::string out;
    const std::string tool = shellQuote(rftest::program("SLOTSTATUS"));
    EXPECT_EQ(runCommand(tool + " -o -v", &out), 1);
    EXPECT_EQ(out, "Unable to acess RF config data\nRFemit1 End\n\nERROR\n");

    Started daemon(rftest::program("RFEMIT"), {});
    ASSERT_TRUE(waitFor([] { return (field("modulator_state") & 0xD) == 0xD; }));
    EXPECT_EQ(runCommand(tool + " -o -v -n", &out), 0);
    // The daemon's lock bits may move between two looks: the status is either text.
    const std::string head = "RFemit1 Start\nRFemit1 Alarms: None\nRFemit1 Mode: Normal\nRFemit1 Status: ";
    const std::string programmed = "\nRFemit1 Prog Frequency: 474.000 MHz\n"
                                   "RFemit1 Prog DVB-C Symbol Rate: 6900 Kbaud Constellation: 256QAM\n"
                                   "RFemit1 BR: ";
    EXPECT_EQ(out.substr(0, head.size()), head) << out;
    const std::size_t status = head.size();
    const bool known = out.compare(status, 6, "Locked") == 0 || out.compare(status, 8, "Unlocked") == 0;
    EXPECT_TRUE(known) << out;
    EXPECT_NE(out.find(programmed, status), std::string::npos) << out;
    EXPECT_NE(out.find(" bps\nRFemit1 TS Status: "), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 3), "OK\n");
}
