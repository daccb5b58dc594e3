// The daemon as a program on a simulated module: modulesim plays the module
// processes, rfsim the RF devices, userlog_server.py the master's user-log
// service.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <headendcommon/userlog.h>
#include <nlohmann/json.hpp>
#include <platform/alarms.h>
#include <platform/files.h>
#include <platform/paths.h>
#include <moduleipc/shm_layout.h>
#include <moduleipc/shm_output.h>

#include "rfemit.h"
#include "rfemit_test_support.h"

namespace {

using rftest::Rfsim;
using rftest::starting;
using vornal::test::runCommand;
using vornal::test::shellQuote;
using vornal::test::waitFor;

// A finished process: status -1 unless it exited normally, and what it wrote to standard output
// and error.
struct Ended {
    int status = -1;
    std::string out, err;
};

// rfemit with the arguments given, its standard output and error kept under the root.
class Daemon {
public:
    // The child writes its standard output and error to files named after the tag, so two daemons
    // in one test keep separate texts; HEADEND_LOG_STDERR sends the logSys lines to the error
    // file, where the tests look for them.
    explicit Daemon(const std::vector<std::string>& args, const std::string& tag = "rfemit") {
        out_ = vornal::rootedPath("/tmp/" + tag + ".out");
        err_ = vornal::rootedPath("/tmp/" + tag + ".err");
        vornal::createDirectory("/tmp", 0755);
        pid_ = fork();
        if (pid_ == 0) {
            const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            setenv("HEADEND_LOG_STDERR", "1", 1);
            const std::string path = rftest::program("RFEMIT");
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            // This is reached only when exec fails; _exit keeps the child from running the rest of
            // the test.
            _exit(127);
        }
    }
    // This kills only a process not yet collected by wait, which sets pid_ to -1.
    ~Daemon() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Waits for the end; the status and what it wrote.
    Ended wait() {
        Ended r;
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        vornal::readFILEtoString(out_, r.out);
        vornal::readFILEtoString(err_, r.err);
        return r;
    }
    // WNOHANG returns 0 while the child runs; once it has ended, this call collects it, and later
    // calls return false.
    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string err() const {
        std::string text;
        vornal::readFILEtoString(err_, text);
        return text;
    }
    void signal(int number) { kill(pid_, number); }

private:
    pid_t pid_ = -1;
    std::string out_, err_;
};

int modulesim(const std::string& command, std::string* answer = nullptr) {
    return runCommand(shellQuote(rftest::program("MODULESIM")) + " ctl " + command, answer);
}

std::string get(const std::string& what) {
    std::string answer;
    modulesim("get " + what, &answer);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

// A module of the description's RF outputs with modulesim and rfsim.
class Module {
public:
    // The alarm definitions, the hardware version, the pid-file directory and the module
    // description are written under the scratch root, and then modulesim starts on the
    // description; the module counts as ready only when modulesim's ready file exists and rfsim is
    // ready.
    Module(const vornal::test::ScratchRoot& root, const std::string& description) {
        root.write(vornalAlarm::DEFAULT_ALARM_FILE, rftest::ALARM_DEFINITIONS);
        root.write("/sys/firmware/devicetree/base/vornal/hw_version", "1.2.0\n");
        root.write("/var/run/.keep", "");
        root.write("/etc/vornal/modulesim.json", description);
        const std::string file = root.file("/etc/vornal/modulesim.json");
        pid_ = fork();
        if (pid_ == 0) {
            const std::string path = rftest::program("MODULESIM");
            execl(path.c_str(), "modulesim", "-d", file.c_str(), "-p", "20", static_cast<char*>(nullptr));
            _exit(127);
        }
        ready_ = waitFor([] { return vornal::FileExists("/tmp/vornal/modulesim/ready"); }) && rfsim_.ready();
    }
    ~Module() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

private:
    Rfsim rfsim_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The static text keeps the returned pointer valid after the call; each call overwrites the
// previous description.
const char* qamModule(int outputs) {
    static std::string text;
    text = R"({"rfInputs": 0, "ipInputs": 0, "cams": 0, "ftaChains": 0, "mptsOutputs": 0, "sptsOutputs": 0,
               "rfOutputType": "qam", "rfemitBitrate": true, "rfOutputs": )" +
           std::to_string(outputs) + "}";
    return text.c_str();
}

// The output block's modulator state word, read in the block itself.
bool hasStatus(unsigned output, unsigned bits, unsigned value) {
    // A failed link counts as no match, so waitFor keeps polling.
    shm_rf_modulator_slotstatus block(output, LINK_TIMEOUT_NONE);
    return block.link_to_shared_memory() == 0 &&
           (block.load_field<uint32_t>(vornal::shm::Output::MODULATOR_STATE) & bits) == value;
}

TEST(RfemitCommandLine, OptionsAndTheirTexts) {
    const std::string path = rftest::program("RFEMIT");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    std::vector<Case> cases = {
        {{"-v"}, 0, "\nVersion: 1.3.1\n", ""},
        {{"--version"}, 0, "\nVersion: 1.3.1\n", ""},
        {{"-h"}, 0, "usage: " + path + vornal::rfemit::usageText(), ""},
        {{"-a", "63", "-v"}, 0, "\nVersion: 1.3.1\n", ""},
        {{"-a", "64"}, 1, "", "parameter range error: attenuation must be <= 63\n"},
        {{"--attenuation=-1"}, 1, "", "parameter range error: attenuation must be >= 0\n"},
        {{"-x"}, 1, "", "Try `" + path + " --help' for more information.\n"},
        {{"-a"}, 1, "", "Try `" + path + " --help' for more information.\n"},
    };
    // Attenuations that are no whole number are refused, never read as 0 or
    // as the number they begin with.
    const std::string notANumber = "parameter range error: attenuation must be a whole number in 0...63\n";
    // These are an empty text, a non-number, a number with a tail and one beyond long's range; the
    // -v after them shows that the refusal comes before the version answer.
    for (const char* text : {"abc", "5x", "", "99999999999999999999"})
        cases.push_back({{"-a", text, "-v"}, 1, "", notANumber});
    cases.push_back({{"--attenuation=1.5", "-v"}, 1, "", notANumber});
    vornal::test::ScratchRoot root;
    for (const Case& c : cases) {
        Ended r = Daemon(c.args).wait();
        // Each case is named by its option and first value in the failure messages.
        const std::string what = c.args[0] + (c.args.size() > 1 ? " '" + c.args[1] + "'" : "");
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
    }
    EXPECT_NE(std::string(vornal::rfemit::usageText()).find("(type=INTEGER, range=0...63, default=-1)"),
              std::string::npos);
}

// With no outputs or with type none, the daemon ends with status 1 before opening the FPGA, so
// rfsim records nothing.
TEST(RfemitProgram, NoRfOutputToDriveEndsBeforeTheDevices) {
    for (const char* description :
         {R"({"rfOutputs": 0, "rfOutputType": "qam"})", R"({"rfOutputs": 2, "rfOutputType": "none"})"}) {
        vornal::test::ScratchRoot root;
        Module module(root, description);
        ASSERT_TRUE(module.ready());
        Ended r = Daemon({}).wait();
        EXPECT_EQ(r.status, 1) << description;
        EXPECT_NE(r.err.find("RF mode disabled or no RF outputs created. Exiting..."), std::string::npos) << r.err;
        EXPECT_TRUE(Rfsim::record().empty()) << "no device touched";
    }
}

TEST(RfemitProgram, TwoQamOutputsFollowTheirConfigurations) {
    vornal::test::ScratchRoot root;
    Module module(root, qamModule(2));
    ASSERT_TRUE(module.ready());
    ASSERT_EQ(modulesim("rfconfig 1 1 frequency=474000 symbol_rate=6900 qam=4"), 0);
    ASSERT_EQ(modulesim("rfconfig 2 1 frequency=482000 symbol_rate=5057 qam=0"), 0);

    // Base 0 lets the attenuator show the requested level unchanged.
    Daemon daemon({"-a", "0"});
    // 0xD is programmed, running and upconverter locked on both outputs; the input-sync bit 0x2
    // may or may not be set, hence 13 or 15 below.
    ASSERT_TRUE(waitFor([] { return hasStatus(1, 0xD, 0xD) && hasStatus(2, 0xD, 0xD); })) << daemon.err();
    const std::string state = get("rfmod 1 modulator_state");
    EXPECT_TRUE(state == "ok 13" || state == "ok 15") << state;
    // 50870588 is 188/204 of 6900 kBd × 8 bits (55200000 bit/s), and 18641490 is 188/204 of 5057
    // kBd × 4 bits (20228000 bit/s).
    EXPECT_EQ(get("rfmod 1 bitrate"), "ok 50870588");
    EXPECT_EQ(get("rfmod 2 bitrate"), "ok 18641490");
    // PLL state 1 and DAC state byte 2 are the locked values that supervise stores.
    EXPECT_EQ(get("module 1 pll"), "ok 1");
    EXPECT_EQ(get("module 1 dac"), "ok 2");
    // The attenuator gets the requested 0 plus base 0 only after a supervise pass with the PLL and
    // DAC locked and a channel tuned.
    ASSERT_TRUE(waitFor([] { return Rfsim::ctl("atten") == "ok 0"; })) << "requested 0 over base 0";

    const auto fpga = Rfsim::record("fpga");
    const auto channels = starting(fpga, "fpga W 3");
    // These are the channel select, the low and high frequency halves and the gain for index 0 at
    // 474000 kHz (0x39C86953, gain 24), then the select and halves for index 1 at 482000 kHz.
    for (const char* write : {"fpga W 328 0x0000", "fpga W 336 0x6953", "fpga W 338 0x39c8", "fpga W 340 0x0018",
                              "fpga W 328 0x0100", "fpga W 336 0x1287", "fpga W 338 0x3ac2"})
        EXPECT_NE(std::find(channels.begin(), channels.end(), write), channels.end()) << write;
    const auto core2 = starting(Rfsim::record("core"), "core 2 W");
    ASSERT_GE(core2.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(core2.begin(), core2.begin() + 13),
              (std::vector<std::string>{
                  "core 2 W 260 0x00000001", "core 2 W 260 0x00000001", "core 2 W 260 0x000e0003",
                  "core 2 W 392 0x00000000", "core 2 W 400 0x00000000", "core 2 W 272 0x00000000",
                  "core 2 W 276 0x00000000", "core 2 W 8 0x00000510", "core 2 W 396 0x00000000",
                  "core 2 W 308 0x0000006e", "core 2 W 268 0x09dd0a9a", "core 2 W 260 0x000e0002",
                  "core 2 W 12 0x00000000"}));

    // A second daemon does not start beside it.
    Ended second = Daemon({}, "second").wait();
    // The single-instance check on the pid file refuses the second daemon with status 1 and its
    // message on standard output.
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.out.find("El programa ya esta siendo ejecutado"), std::string::npos) << second.out;

    // A new frequency alone: the channel registers, no core programming.
    Rfsim::ctl("clear");
    ASSERT_EQ(modulesim("rfconfig 1 1 frequency=490000"), 0);
    // Up to the pass after the one that took the configuration.
    ASSERT_TRUE(waitFor([] {
        const auto w = Rfsim::record();
        const auto tuned = std::find(w.begin(), w.end(), "fpga W 338 0x3bbb");
        return tuned != w.end() && std::find(tuned, w.end(), "rfemit pll 1") != w.end();
    }));
    EXPECT_FALSE(starting(Rfsim::record("fpga"), "fpga W 336 0xbbbb").empty());
    // Core 1 sees writes to registers 12 and 0 only, because a new frequency alone does not
    // reprogram it.
    for (const std::string& w : starting(Rfsim::record("core"), "core 1 W"))
        EXPECT_TRUE(w.rfind("core 1 W 12 ", 0) == 0 || w.rfind("core 1 W 0 ", 0) == 0) << w;
    EXPECT_TRUE(hasStatus(1, 0x5, 0x5));

    // The PLL unlocks: alarm 306 and no upconverter-locked bit on any output; back on the next good pass.
    Rfsim::ctl("pll 0");
    // A PLL state of 0 makes supervise return false, and because that differs from the previous
    // pass, every output loses the 0x8 bit.
    ASSERT_TRUE(waitFor([] { return rftest::moduleAlarm(306) && hasStatus(1, 0x8, 0) && hasStatus(2, 0x8, 0); }));
    Rfsim::ctl("pll 1");
    ASSERT_TRUE(waitFor([] { return !rftest::moduleAlarm(306) && hasStatus(1, 0x8, 0x8) && hasStatus(2, 0x8, 0x8); }));

    daemon.signal(SIGTERM);
    Ended end = daemon.wait();
    EXPECT_EQ(end.status, 0) << end.err;
    // The upconverter's destructor sets attenuation 63 on the way out.
    EXPECT_EQ(Rfsim::ctl("atten"), "ok 63") << "maximum attenuation left on the output";
}

// userlog_server.py on the master's name.
class UserLogService {
public:
    // The script starts with its standard output on a pipe, and the constructor blocks until its
    // first output; a failed exec closes the pipe with nothing read, so ready stays false. The
    // parent closes its write end first so that read can see that end.
    explicit UserLogService(const std::string& events) : events_(events) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipeFds[1], 1);
            close(pipeFds[0]);
            const std::string script = vornal::test::sourceDir() + "/apps/controlador/tests/userlog_server.py";
            const std::string python = vornal::test::python();
            execl(python.c_str(), python.c_str(), script.c_str(), "--events", events.c_str(), "--host",
                  vornal::USER_LOG_MASTER_HOST.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipeFds[1]);
        char line[16] = {};
        ready_ = read(pipeFds[0], line, sizeof line - 1) > 0 && std::string(line).rfind("ready", 0) == 0;
        close(pipeFds[0]);
    }
    ~UserLogService() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(events_);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.push_back(nlohmann::json::parse(l));
        return out;
    }

private:
    std::string events_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST(RfemitProgram, OverflowRaisesItsAlarmAndTellsTheMasterUnlessMasked) {
    // The master's host name must resolve to the loopback, where the script is started with that
    // host, for the user logs to reach it.
    ASSERT_TRUE(vornal::test::hostsOnLoopback(vornal::USER_LOG_MASTER_HOST));
    vornal::test::ScratchRoot root;
    Module module(root, qamModule(1));
    ASSERT_TRUE(module.ready());
    UserLogService master(root.file("/tmp/events.json"));
    ASSERT_TRUE(master.ready());
    ASSERT_EQ(modulesim("rfconfig 1 1 frequency=474000 symbol_rate=6900 qam=2"), 0);
    Daemon daemon({});
    ASSERT_TRUE(waitFor([] { return hasStatus(1, 0x5, 0x5); })) << daemon.err();

    // Masked: the status bit only.
    ASSERT_EQ(modulesim("alarmid mask rfmod 1 311"), 0);
    Rfsim::ctl("overflow 1 once");
    ASSERT_TRUE(waitFor([] { return hasStatus(1, 0x10, 0x10); }));
    EXPECT_FALSE(rftest::outputAlarm(1, 311));
    ASSERT_TRUE(waitFor([] { return hasStatus(1, 0x10, 0); })) << "over after the quiet time";
    EXPECT_TRUE(master.events().empty());

    ASSERT_EQ(modulesim("alarmid unmask rfmod 1 311"), 0);
    Rfsim::ctl("overflow 1 once");
    // Unmasked, the same overflow raises 311 and sends event 4001 with the output's type, number
    // and frequency; its end sends 4601 with the same parameters and clears the alarm and the bit.
    ASSERT_TRUE(waitFor([] { return rftest::outputAlarm(1, 311); }));
    EXPECT_TRUE(waitFor([] { return hasStatus(1, 0x10, 0x10); }));
    ASSERT_TRUE(waitFor([&] { return master.events().size() == 1; }));
    const nlohmann::json begun = master.events()[0];
    EXPECT_EQ(begun["id"], 4001);
    EXPECT_EQ(begun["parameters"], (nlohmann::json{{"outputType", "RF"}, {"outputNumber", "1"},
                                                  {"frequencyMHzOrIpPort", "474 MHz"}}));
    ASSERT_TRUE(waitFor([&] { return master.events().size() == 2; })) << "the ended overflow";
    EXPECT_EQ(master.events()[1]["id"], 4601);
    EXPECT_EQ(master.events()[1]["parameters"], begun["parameters"]);
    EXPECT_FALSE(rftest::outputAlarm(1, 311));
    EXPECT_TRUE(waitFor([] { return hasStatus(1, 0x10, 0); }));
}

// Every failure caught in run ends with status 0; only the unsupported SOC model returns 1 from
// the start-up checks.
TEST(RfemitProgram, AFailedStartOrRegisterAccessEndsTheDaemon) {
    struct Case {
        std::string device;  // rfsim's setting
        int status;
        bool alarm;          // 305
        const char* line;
    } cases[] = {
        {"fail fpga read 22 100", 0, false, "FPGA recoverable Read error. Retrying init..."},
        {"fail fpga read 22 5", 0, true, "FPGA Read error -5 on access to 22. Exiting..."},
        {"ready -5", 0, true, "FPGA Ready Check Error -5 on access to 0. Exiting..."},
        {"soc 0x0200", 1, false, "SOC Model not supported. Exiting..."},
    };
    // The first case's code equals RECOVERABLE_FPGA_CODE, so it is logged without alarm 305; the
    // other FPGA failures raise it, and the ready failure reports register 0.
    for (const Case& c : cases) {
        vornal::test::ScratchRoot root;
        Module module(root, qamModule(1));
        ASSERT_TRUE(module.ready());
        Rfsim::ctl(c.device);
        Ended r = Daemon({}).wait();
        EXPECT_EQ(r.status, c.status) << c.device;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_EQ(rftest::moduleAlarm(305), c.alarm) << c.device;
    }
}

}  // namespace
