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
    // Each configuration in turn, once the daemon has it programmed, its input in sync and running (the
    // stand-in's input sync is good): the report shows it locked, with the bitrate the daemon computed for it.
    struct Step {
        const char* config;
        unsigned long bitrate;
        const char* programmed;
    } steps[] = {
        {"frequency=474000 symbol_rate=6900 qam=4", 50870588,
         "RFemit1 Prog Frequency: 474.000 MHz\nRFemit1 Prog DVB-C Symbol Rate: 6900 Kbaud Constellation: 256QAM\n"},
        {"frequency=482000 symbol_rate=5057 qam=0", 18641490,
         "RFemit1 Prog Frequency: 482.000 MHz\nRFemit1 Prog DVB-C Symbol Rate: 5057 Kbaud Constellation: 16QAM\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.config);
        if (&step != &steps[0]) {
            ASSERT_EQ(ctl(std::string("rfconfig 1 1 ") + step.config), "ok changed");
        }
        // The bitrate is stored when the configuration is programmed, after the lock bits were cleared: the
        // lock seen with it is the new configuration's.
        ASSERT_TRUE(waitFor([&] { return field("bitrate") == step.bitrate && (field("modulator_state") & 7) == 7; }))
            << field("bitrate") << " " << field("modulator_state");
        EXPECT_EQ(runCommand(tool + " -o -v -n", &out), 0);
        const std::string expected = std::string("RFemit1 Start\nRFemit1 Alarms: None\nRFemit1 Mode: Normal\n"
                                                 "RFemit1 Status: Locked\n") +
                                     step.programmed + "RFemit1 BR: " + std::to_string(step.bitrate) +
                                     " bps\nRFemit1 TS Status: ";
        EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
        EXPECT_EQ(out.substr(out.size() - 3), "OK\n");
    }
}
