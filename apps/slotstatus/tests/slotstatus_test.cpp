// The status tool against a simulated module: its reports held against texts
// written by hand from the report tables, alarm changes read back in the
// blocks, statistics cleared, and the tool's command line.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <moduleipc/shm_layout.h>
#include <platform/alarms.h>
#include <platform/files.h>
#include <testsupport/testsupport.h>

namespace L = vornal::shm;
using vornal::test::runCommand;
using vornal::test::shellQuote;
using vornal::test::waitFor;

namespace {

// Reads a program path from the environment. An unset variable gives an empty string rather than a
// null pointer, so the command later built from it fails to run instead of crashing the test.
std::string program(const char* variable) {
    const char* p = std::getenv(variable);
    return p ? p : "";
}

// The exit status and captured standard output of one tool run. The status starts at -1 so that an
// outcome never filled matches neither the 0 nor the 1 the tests expect.
struct Outcome {
    int status = -1;
    std::string out;
};

// slotstatus with the arguments given (a shell word list).
Outcome slotstatus(const std::string& args) {
    Outcome r;
    // Standard error is thrown away so that out holds only the report text the tests compare. The
    // texts on standard error are checked separately in HelpVersionAndBadOptions and
    // ChangesAndCodes.
    r.status = runCommand(shellQuote(program("SLOTSTATUS")) + " " + args + " 2>/dev/null", &r.out);
    return r;
}

// slotstatus with service lists.  The remultiplexer's answer has a deadline
// of its own that a loaded machine can miss, which the tool rightly reports as
// "Could not obtain services": a few more runs before that stands.
Outcome withRemultiplexer(const std::string& args) {
    Outcome r;
    // At most five runs. The loop stops at the first output without the failure text. If every run
    // fails, the last outcome is returned as it stands, so a lasting failure still shows in the
    // comparison that follows.
    for (int attempt = 0; attempt < 5; ++attempt) {
        r = slotstatus(args);
        if (r.out.find("Could not obtain services") == std::string::npos) break;
    }
    return r;
}

std::string ctl(const std::string& command) {
    std::string answer;
    // Runs modulesim's ctl subcommand with the command and captures its answer. The trailing
    // newlines are stripped so that answers compare directly against "ok", "ok bit 1" or "ok
    // changed".
    runCommand(shellQuote(program("MODULESIM")) + " ctl " + command, &answer);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

// Holds a field of a block ("set" answers "ok").
void set(const std::string& what) { ASSERT_EQ(ctl("set " + what), "ok") << what; }

// A raw field of a block: u8@OFFSET, u16@OFFSET or u32@OFFSET.
std::string raw(const char* width, std::size_t offset) { return std::string(width) + "@" + std::to_string(offset); }
// Offsets are relative to the tuning status record of an input block. For example, tuning("u8", 5)
// names the byte at L::Nim::TUNING_STATUS + 5.
std::string tuning(const char* width, std::size_t offset) { return raw(width, L::Nim::TUNING_STATUS + offset); }

// The ids and tags let the alarm tests tell cases apart. 30, 31 and 300 are module alarms, and the
// test masks 300. 305 carries only the rfin tag. 306 and 400 belong to other block kinds and
// appear only in the --codes listing.
const char* const kAlarms = R"([
  {"id": 30, "name": "CPU", "description": "CPU too hot", "tags": ["module", "hw"]},
  {"id": 31, "name": "FAN", "description": "Fan stopped", "tags": ["module", "fan"]},
  {"id": 300, "name": "MASKED", "description": "Masked one", "tags": ["module"]},
  {"id": 305, "name": "LOCK", "description": "Input not locked", "tags": ["rfin"]},
  {"id": 306, "name": "NOPAT", "description": "No PAT", "tags": ["rfin", "ipin"]},
  {"id": 400, "name": "CAMOUT", "description": "CAM extracted", "tags": ["cam"]}
])";

// The simulated module of a description, with the platform's uptime files.
class Module {
public:
    // Writes every file the tool and modulesim read under the scratch root before forking, so the
    // child sees them from its start. The constructor never fails: it waits for modulesim's ready
    // file, and ready() tells whether that file appeared.
    Module(const vornal::test::ScratchRoot& root, const std::string& description) {
        root.write(vornalAlarm::DEFAULT_ALARM_FILE, kAlarms);
        // The expected uptimes follow from these files. 7300 seconds is 2 whole hours, shown as
        // "Uptime: 2 Hours". The two records, 36000 and 7300 seconds, add up to 43300 seconds, or
        // 12 whole hours, which matches "Total Uptime: 12 Hours".
        root.write("/proc/uptime", "7300.55 14000.10\n");
        root.write("/proc/stat", "cpu  1 2 3 4\nbtime 1700000000\n");
        root.write("/var/spool/uptimed/records", "36000:1600000000:Linux 5.10\n7300:1700000000:Linux 5.10\n");
        root.write("/etc/vornal/modulesim.json", description);
        const std::string file = root.file("/etc/vornal/modulesim.json");
        // The child execs modulesim with -d naming the description file and -p 20. _exit(127) ends
        // a child whose exec failed without running the parent's test code or its exit handlers.
        pid_ = fork();
        if (pid_ == 0) {
            const std::string path = program("MODULESIM");
            execl(path.c_str(), "modulesim", "-d", file.c_str(), "-p", "20", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The wait's result is kept rather than asserted, because an assertion cannot stop a test
        // from inside a constructor. Every test asserts ready() first.
        ready_ = waitFor([] { return vornal::FileExists("/tmp/vornal/modulesim/ready"); });
    }
    // Stops modulesim and reaps it. This way the next test's module never meets this one's shared
    // memory or ready file, and no zombie is left behind.
    ~Module() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// One block of every kind; figures only where the test puts them.
const char* const kEveryKind = R"({"rfInputs": 1, "ipInputs": 1, "cams": 1, "ftaChains": 1, "rfOutputs": 1,
    "mptsOutputs": 1, "sptsOutputs": 1, "rfOutputType": "cofdm", "camModel": "Test CAM", "frozen": true})";

}  // namespace

// The help text is held word for word, including the program path exactly as SLOTSTATUS gives it.
// Any change to the usage text or the flag list must be mirrored here.
TEST(SlotstatusCommandLine, HelpVersionAndBadOptions) {
    const std::string p = program("SLOTSTATUS");
    const std::string help =
        "usage: " + p + " [ -moicrnvpstbadh ] [ID1] [ID2] ...\n\n"
        "Use the optional ID parameters (non-zero) to show info about specific indexes.\n"
        "For example:\n " + p + " 1 2 will show info about indexes 1 and 2 for all subsystems.\n\n"
        "Flags: \n"
        "   [ -m ] [ --module ] (type=FLAG)\n          Show module info.\n"
        "   [ -o ] [ --out ] (type=FLAG)\n          Show output info.\n"
        "   [ -i ] [ --in ] (type=FLAG)\n          Show input info.\n"
        "   [ -c ] [ --cam ] (type=FLAG)\n          Show cam info.\n"
        "   [ -r ] [ --rmx ] (type=FLAG)\n          Show remuxer info.\n"
        "   [ -n ] [ --numeric ] (type=FLAG)\n          Show numeric alarm codes only.\n"
        "   [ -v ] [ --verbose ] (type=FLAG)\n          Show detailed info.\n"
        "   [ -p ] [ --sitask ] (type=FLAG)\n          Show sitask statistics.\n"
        "   [ -s ] [ --services ] (type=FLAG)\n          Show service data on inputs and outputs.\n"
        "   [ -t ] [ --streams ] (type=FLAG)\n          Show streams data on inputs and outputs.\n"
        "   [ -b ] [ --bitrate ] (type=FLAG)\n          Show bitrate data on inputs and outputs.\n"
        "   [ -a ] [ --alarm ] (type=FLAG)\n          Show alarm list.\n"
        "   [ -d ] [ --decimal ] (type=FLAG)\n          Use decimal identifiers only.\n"
        "   [ --measure ] (type=FLAG)\n          Show measurement data\n"
        "   [ --rf ] (type=FLAG)\n          Show only RF inputs/outpus.\n"
        "   [ --ip ] (type=FLAG)\n          Show only IP inputs/outpus.\n"
        "   [ --dbuv ] (type=FLAG)\n          Show power readings in dBuV.\n"
        "   [ --codes ] (type=FLAG)\n          Show alarm codes and exit.\n"
        "   [ --setAlarm=CODE ] (type=INTEGER, default=-1)\n          Set alarm with CODE value and exit.\n"
        "   [ --clrAlarm=CODE ] (type=INTEGER, default=-1)\n          Clear alarm with CODE value and exit.\n"
        "   [ -h ] [ --help ] (type=FLAG)\n          Show help.\n"
        "\n   [ --version ] (type=FLAG)\n          Output version information and exit.\n";
    // Each case runs the tool once. -h wins over any other flag, an unknown flag or a missing
    // value gives status 1 with a hint, and a value that is not a number is named in the error.
    struct Case {
        std::string args;
        int status;
        std::string out, err;
    } cases[] = {
        {"-h", 0, help, ""},
        {"--help -m", 0, help, ""},
        {"--version", 0, "\nVersion: 1.5.13\n", ""},
        {"-x", 1, "", "Try `" + p + " --help' for more information.\n"},
        {"--setAlarm", 1, "", "Try `" + p + " --help' for more information.\n"},
        {"--clrAlarm=x", 1, "", p + ": invalid numeric value: x\n"},
    };
    vornal::test::ScratchRoot root;
    for (const Case& c : cases) {
        std::string out;
        // The same file serves every case. Redirecting with 2> truncates it each time, so each
        // comparison sees only that run's error text, and an empty file means nothing was written.
        const std::string errFile = root.file("/err");
        const int status = runCommand(shellQuote(p) + " " + c.args + " 2>" + shellQuote(errFile), &out);
        std::string err;
        vornal::readFILEtoString(errFile, err);
        EXPECT_EQ(status, c.status) << c.args;
        EXPECT_EQ(out, c.out) << c.args;
        EXPECT_EQ(err, c.err) << c.args;
    }
}

// Sets every field the verbose reports print for one block of each kind, then holds the whole -v
// output. The tool is run only after all the sets, so every report reads the final values.
TEST(SlotstatusReports, EveryBlockKindVerbose) {
    vornal::test::ScratchRoot root;
    Module module(root, kEveryKind);
    ASSERT_TRUE(module.ready());
    // Module alarms take bits in file order among the definitions tagged module: 30 is bit 0, 31
    // bit 1 and 300 bit 2. Setting 31 therefore answers "bit 1", and the report shows FAN.
    ASSERT_EQ(ctl("alarmid set module 1 31"), "ok bit 1");
    set("module 1 cpu_temp 52000 pcb_temp 41000 fpga_temp 58000 cpu 20 system 45 storage 12 pll 1 dac 2 "
        "attenuation 6 remuxer_state 3 " + raw("u8", 12) + " 40 " + raw("u8", 45) + " 3");
    // RF input 1: DVB-S2 on DiSEqC 1.0 input 2, stream 7, gold PLS 12345.
    set("rfin 1 " + tuning("u8", 5) + " 1 " + tuning("u8", 7) + " 1 " + tuning("u8", 12) + " 28 " +
        tuning("u8", 13) + " 3 " + tuning("u8", 14) + " 2 " + tuning("u32", 16) + " 27500000 " +
        tuning("u32", 20) + " 1073754169 " + tuning("u8", 24) + " 7 " + tuning("u8", 25) + " 2 " +
        tuning("u8", 26) + " 1 " + tuning("u8", 27) + " 0 " + tuning("u8", 28) + " 1 " + tuning("u8", 29) +
        " 1 " + tuning("u8", 30) + " 1 " + tuning("u8", 31) + " 1 " + tuning("u8", 32) + " 1 " +
        "cn 1250 power -45 strength 80 quality 70 quality_class 2 ber 1234 per 0 cber 56789 freq_offset -125 "
        "clock 54000 bitrate 38000000 si_bitrate 150000");
    set("cam 1 bitrate 24000000 cam_bitrate 23000000 free_current 120 free_average 110 free_minimum 100 "
        "free_maximum 130 " + raw("u8", L::Cam::MEASURED_MBPS) + " 24");
    set("fta 1 services 5 bitrate 30000000 free_current 80");
    // RF output 1: COFDM in 4K, which has no text.
    ASSERT_EQ(ctl("rfconfig 1 1 ack frequency=474000 bandwidth=0 mode=2 guard=2 constellation=2 code_rate=1 "
                  "inverted=1 windowing=3"),
              "ok changed");
    set("rfmod 1 cell_id 258 modulator_state 7 bitrate 19905882 ts_state 3 free_current 40 " +
        raw("u16", L::Output::SERVICES) + " 2");
    set("mptsout 1 bitrate 30000000 free_current 40 free_average 42 free_minimum 38 free_maximum 44");

    // -v alone selects every subsystem, and each block gets its full report in the order module,
    // RF and IP inputs, CAM, chain, then the outputs.
    const Outcome r = slotstatus("-v");
    EXPECT_EQ(r.status, 0);
    // Several lines are derived from the raw fields. CN 1250 shows as 12.50 dB. BER 1234 shows as
    // 1.23e-04 and CBER 56789 as 5.68e-03, that is, the count times 1e-7. The tuned frequency is
    // 10744000 - 125 = 10743875 KHz. Free counts are halved: the CAM's 120 and 110 give 60.0% and
    // 55.0%. The COFDM cell_id 258 shows as 0x0102, and mode=2, past the two cofdmMode texts,
    // shows as UNKNOWN.
    EXPECT_EQ(r.out,
              "Module Start\n"
              "Module Alarms: FAN \n"
              "Module RF mode: DVB-T RF Groups: 1 (1 channels)\n"
              "Module RJ-45 Port: 1000 Mbps. Half Duplex\n"
              "Module FPGA IP: Fixed IP Add: 192.168.10.50 Mask: 255.255.255.0 Gw: 192.168.10.1\n"
              "Module Remuxer: Configured and Remuxing\n"
              "Module RF PLL: Locked\n"
              "Module RF DAC: Locked\n"
              "Module RF Attenuation: 6\n"
              "Module CPU Temp: 52000\n"
              "Module FPGA Temp: 58000\n"
              "Module PCB Temp: 41000\n"
              "Module Fan RPM: 40\n"
              "Module CPU Usage: 20%\n"
              "Module RAM Usage: 35%\n"
              "Module Rootfs Usage: 45%\n"
              "Module Storage Usage: 12%\n"
              "Module Uptime: 2 Hours\n"
              "Module Total Uptime: 12 Hours\n"
              "Module Slot: 3\n"
              "Module End\n\n"
              "RFin1 Start\n"
              "RFin1 Alarms: None\n"
              "RFin1 Mode: Normal\n"
              "RFin1 Prog Input Type: Satellite\n"
              "RFin1 Prog Frequency: 10744 MHz\n"
              "RFin1 Prog Symbol Rate: Auto\n"
              "RFin1 Prog Stream: 7\n"
              "RFin1 Prog PLS: Gold 12345\n"
              "RFin1 Prog Diseqc: Diseqc 1.0 input 2 + Voltage/Tone 18 V 22 KHz.\n"
              "RFin1 Status: Locked\n"
              "RFin1 CN: 12.50 dB Power: -45 dBm\n"
              "RFin1 SSI: 80 SQI: 70\n"
              "RFin1 Quality: Good BER: 1.23e-04 PER: 0.00e+00 CBER: 5.68e-03\n"
              "RFin1 Tuned Frequency: 10743875 KHz\n"
              "RFin1 Tuned Symbol Rate: 27500000 Baud\n"
              "RFin1 Standard: DVB-S2 FECMode: 8PSK 3/4 \n"
              "RFin1 Pilots: On Frame: Normal\n"
              "RFin1 Stream: 0 TotalStreams: 1\n"
              "RFin1 Rolloff: 0.25\n"
              "RFin1 TSClk: 54000 KHz\n"
              "RFin1 BR: 38000000 bps SI: 150000 bps\n"
              "RFin1 TS Status: Locked\n"
              "RFin1 TS Services: 4 IDs: 0x0001/0x22d4\n"
              "RFin1 TS Time: Not available\n"
              "RFin1 End\n\n"
              "IPin1 Start\n"
              "IPin1 Alarms: None\n"
              "IPin1 Mode: Normal\n"
              "IPin1 Prog dstIP/port: 239.0.0.2/5001\n"
              "IPin1 Prog Protocol: UDP\n"
              "IPin1 Status UDP: OK\n"
              "IPin1 SI: 0 bps\n"
              "IPin1 TS Status: Locked\n"
              "IPin1 TS Services: 3 IDs: 0x0065/0x22d4\n"
              "IPin1 TS Time: Not available\n"
              "IPin1 End\n\n"
              "Cam1 Start\n"
              "Cam1 Alarms: None\n"
              "Cam1 HwType: CIMAX+\n"
              "Cam1 CAMStatus: Ready\n"
              "Cam1 Model: Test CAM\n"
              "Cam1 Manufacturer: Simulated CAM maker\n"
              "Cam1 Supported: yes CI+: no\n"
              "Cam1 MaxServices: 8 MaxStreams: 24\n"
              "Cam1 MaxBitrate: 96 Mbps\n"
              "Cam1 Services: 2 Streams: 6/24/0\n"
              "Cam1 TS Status: Locked\n"
              "Cam1 TS Bitrate: 24000000 bps CAM Bitrate: 23000000 bps\n"
              "Cam1 Measured Bitrate: 24 Mbps\n"
              "Cam1 TS Free: Current 60.0% Avg 55.0% Min 50.0% Max 65.0%\n"
              "Cam1 End\n\n"
              "Rmx1 Start\n"
              "Rmx1 Alarms: None\n"
              "Rmx1 Services: 5\n"
              "Rmx1 TS Bitrate: 30000000 bps\n"
              "Rmx1 TS Free: Current 40.0% Avg 0.0% Min 0.0% Max 0.0%\n"
              "Rmx1 End\n\n"
              "RFemit1 Start\n"
              "RFemit1 Alarms: None\n"
              "RFemit1 Mode: Normal\n"
              "RFemit1 Status: Locked\n"
              "RFemit1 Prog Frequency: 474.000 MHz Bandwidth: 8 MHz\n"
              "RFemit1 Prog DVB-T Mode: UNKNOWN Constellation: 64QAM\n"
              "RFemit1 Prog GuardInterval: 1/8 CodeRate: 2/3\n"
              "RFemit1 Prog CellID: 0x0102\n"
              "RFemit1 Inverted Spectrum\n"
              "RFemit1 COFDM Windowing: 3\n"
              "RFemit1 BR: 19905882 bps\n"
              "RFemit1 TS Status: Running\n"
              "RFemit1 TS Services: 2 IDs: 0x0001/0x22d4\n"
              "RFemit1 TS Free: Current 20.0% Avg 0.0% Min 0.0% Max 0.0%\n"
              "RFemit1 End\n\n"
              "MPout1 Start\n"
              "MPout1 Alarms: None\n"
              "MPout1 Mode: Normal\n"
              "MPout1 Prog dstIP/port: 239.100.0.2/1234\n"
              "MPout1 Prog srcIP/port: 0.0.0.0/0\n"
              "MPout1 Prog TTL: 16\n"
              "MPout1 Prog QoS: BE\n"
              "MPout1 Prog Bitrate: 38000000 bps\n"
              "MPout1 Prog Protocol: UDP\n"
              "MPout1 BR: 30000000 bps\n"
              "MPout1 TS Status: Running\n"
              "MPout1 TS Services: 0 IDs: 0x0000/0x0000\n"
              "MPout1 TS Free: Current 20.0% Avg 21.0% Min 19.0% Max 22.0%\n"
              "MPout1 End\n\n"
              "SPout1 Start\n"
              "SPout1 Alarms: None\n"
              "SPout1 Mode: Normal\n"
              "SPout1 Prog dstIP/port: 239.101.0.2/1234\n"
              "SPout1 Prog srcIP/port: 0.0.0.0/0\n"
              "SPout1 Prog TTL: 16\n"
              "SPout1 Prog QoS: BE\n"
              "SPout1 Prog Protocol: UDP\n"
              "SPout1 TS Status: Running\n"
              "SPout1 TS Services: 0 IDs: 0x0000/0x0000\n"
              "SPout1 End\n\n"
              "OK\n");

    // Without -v: only the lines without that condition; --rf --ip together filter nothing.
    const Outcome brief = slotstatus("--rf --ip -i -n");
    EXPECT_EQ(brief.status, 0);
    // With only -i, the module and output reports are dropped, and the RF and IP input reports
    // shrink to their status lines. -n makes no difference here because no input alarm is active.
    EXPECT_EQ(brief.out,
              "RFin1 Start\nRFin1 Alarms: None\nRFin1 Mode: Normal\nRFin1 Prog Input Type: Satellite\n"
              "RFin1 Status: Locked\nRFin1 End\n\n"
              "IPin1 Start\nIPin1 Alarms: None\nIPin1 Mode: Normal\nIPin1 Status UDP: OK\nIPin1 End\n\n"
              "OK\n");
}

// The block id 257 is IP input 1 and 258 is IP input 2, as noted above. Input 2 has no entry in
// the remultiplexer's inputs map, which is why its list says the services are not ready.
TEST(SlotstatusReports, RemultiplexerListsInDecimalAndHex) {
    vornal::test::ScratchRoot root;
    // IP input 2 (258) is not in the remultiplexer's status yet.
    Module module(root, R"({"rfInputs": 0, "ipInputs": 2, "cams": 0, "ftaChains": 0, "rfOutputs": 0,
        "mptsOutputs": 1, "sptsOutputs": 0, "rfOutputType": "none", "frozen": true,
        "remuxerStatus": {
          "inputs": {"257": {"services": {"101": {"name": "Uno", "type": 3, "sdtType": 1, "remuxed": true,
                                                   "ca": true, "min": 100, "mean": 200, "peak": 300,
                                                   "ecms": {"33": [256, 2304]},
                                                   "streams": {"256": {"type": 1, "tag": 1},
                                                               "257": {"type": 2, "ca": true,
                                                                       "langs": ["spa", "eng"],
                                                                       "ecms": {"34": [256]}}}}},
                             "emms": {"48": [256]}}},
          "outputs": {"257": {"services": {
              "1001": {"input": 257, "inputSid": 101, "camSid": 5, "descrambling": true,
                       "errors": [true, false, false],
                       "streams": {"256": {"pid": 512, "rmx": 300, "bs": 1, "ds": 2}}},
              "1002": {"input": 0, "inputSid": 0}}}}}})");
    ASSERT_TRUE(module.ready());
    set("ipin 1 " + raw("u32", L::Nim::PID_RATES + 4 * 33) + " 12 " + raw("u32", L::Nim::PID_RATES + 4 * 256) +
        " 4000 " + raw("u32", L::Nim::PID_RATES + 4 * 257) + " 192");
    set("mptsout 1 " + raw("u16", L::Output::SERVICES) + " 2");

    // -d prints identifiers in decimal, so the IDs line reads 101/8916 instead of 0x0065/0x22d4.
    // The PID_RATES words written above, 12, 4000 and 192, come out as the Kbps figures of ECM PID
    // 33 and of streams 256 and 257. EMM 48 has no rate written and shows 0. A stream without a
    // tag shows "ID: None".
    const Outcome in = withRemultiplexer("--ip -i -v -s -t -b -d");
    EXPECT_EQ(in.status, 0);
    EXPECT_EQ(in.out,
              "IPin1 Start\n"
              "IPin1 Alarms: None\n"
              "IPin1 Mode: Normal\n"
              "IPin1 Prog dstIP/port: 239.0.0.2/5001\n"
              "IPin1 Prog Protocol: UDP\n"
              "IPin1 Status UDP: OK\n"
              "IPin1 SI: 0 bps\n"
              "IPin1 TS Status: Locked\n"
              "IPin1 TS Services: 3 IDs: 101/8916\n"
              "IPin1 List:\n"
              "IPin1  101: Video(1) Rmx: 1 CA: 1 Name: Uno\n"
              "IPin1   Bitrates: 100/200/300 Kbps\n"
              "IPin1   Program ECMs:\n"
              "IPin1    0033: CAIDs: 256/2304 BR: 12 Kbps\n"
              "IPin1   Streams:\n"
              "IPin1    0256: MPEG-2 Vid CA: 0 ID: 1 Lang:  BR: 4000 Kbps\n"
              "IPin1    0257: MPEG-1 Aud CA: 1 ID: None Lang: eng spa  BR: 192 Kbps\n"
              "IPin1     Stream ECMs:\n"
              "IPin1      0034: CAIDs: 256 BR: 0 Kbps\n"
              "IPin1 EMMs:\n"
              "IPin1    0048: CAIDs: 256 BR: 0 Kbps\n"
              "IPin1 TS Time: Not available\n"
              "IPin1 End\n\n"
              "IPin2 Start\n"
              "IPin2 Alarms: None\n"
              "IPin2 Mode: Normal\n"
              "IPin2 Prog dstIP/port: 239.0.0.3/5002\n"
              "IPin2 Prog Protocol: UDP\n"
              "IPin2 Status UDP: OK\n"
              "IPin2 SI: 0 bps\n"
              "IPin2 TS Status: Locked\n"
              "IPin2 TS Services: 3 IDs: 102/8916\n"
              "IPin2 List:\n"
              "IPin2   Services not ready\n"
              "IPin2 EMMs:\n"
              "IPin2 TS Time: Not available\n"
              "IPin2 End\n\n"
              "OK\n");

    const Outcome out = withRemultiplexer("--ip -o -v -t 1");
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out,
              "MPout1 Start\n"
              "MPout1 Alarms: None\n"
              "MPout1 Mode: Normal\n"
              "MPout1 Prog dstIP/port: 239.100.0.2/1234\n"
              "MPout1 Prog srcIP/port: 0.0.0.0/0\n"
              "MPout1 Prog TTL: 16\n"
              "MPout1 Prog QoS: BE\n"
              "MPout1 Prog Bitrate: 38000000 bps\n"
              "MPout1 Prog Protocol: UDP\n"
              "MPout1 BR: 0 bps\n"
              "MPout1 TS Status: Running\n"
              "MPout1 TS Services: 2 IDs: 0x0000/0x0000\n"
              "MPout1 List:\n"
              "MPout1  0x03e9:  InSvc: 257/0x0065 Name: Uno\n"
              "MPout1   CamSvc: 0x0005 Errors: Desc 1 Sel 0 Comp 0\n"
              "MPout1   Streams:\n"
              "MPout1    0x0100/0x012c/0x0200: MPEG-2 Vid BS 01 DS 02\n"
              "MPout1    0x0101/None: MPEG-1 Aud\n"
              "MPout1  0x03ea:  Empty Slot\n"
              "MPout1 TS Free: Current 0.0% Avg 0.0% Min 0.0% Max 0.0%\n"
              "MPout1 End\n\n"
              "OK\n");
}

// While the remultiplexer says its service data is not ready, neither of its
// maps is listed, though they hold services: an input says its services are
// not ready, an output that it could not obtain them.
TEST(SlotstatusReports, ServicesNotReady) {
    // With ready set to false, neither map is listed even though each holds a service. The test
    // checks both failure texts at once: one for an input that obtained an answer, one for an
    // output.
    vornal::test::ScratchRoot root;
    Module module(root, R"({"rfInputs": 0, "ipInputs": 1, "cams": 0, "ftaChains": 0, "rfOutputs": 0,
        "mptsOutputs": 1, "sptsOutputs": 0, "rfOutputType": "none", "frozen": true,
        "remuxerStatus": {"ready": false,
          "inputs": {"257": {"services": {"777": {"name": "Uno", "type": 3}}, "emms": {"48": [256]}}},
          "outputs": {"257": {"services": {"4242": {"input": 257, "inputSid": 777}}}}}})");
    ASSERT_TRUE(module.ready());
    set("mptsout 1 " + raw("u16", L::Output::SERVICES) + " 1");

    // The input's line tells a status that was obtained from one that was not.
    Outcome r;
    // Up to five runs, until the input's not-ready line appears. A remultiplexer answer that
    // misses its deadline gives "Could not obtain services" on the input too, which is a different
    // case from the one this test checks.
    for (int attempt = 0; attempt < 5; ++attempt) {
        r = slotstatus("--ip -i -o -v -s -t");
        if (r.out.find("IPin1   Services not ready\n") != std::string::npos) break;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("IPin1 List:\nIPin1   Services not ready\nIPin1 EMMs:\nIPin1 TS Time"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("MPout1 TS Services: 1 IDs: 0x0000/0x0000\nMPout1   Could not obtain services\n"),
              std::string::npos)
        << r.out;
    // None of the listed identities may appear anywhere in the output: 777 is 0x0309, 4242 is
    // 0x1092 and EMM PID 48 is 0x0030.
    for (const char* listed : {"Uno", "0x0309", "0x1092", "InSvc", "0x0030"})
        EXPECT_EQ(r.out.find(listed), std::string::npos) << listed << "\n" << r.out;
}

// -p prints the statistics counters, and the same run then zeroes them in the blocks, as ctl get
// confirms afterwards. A second run shows only what was counted after the first.
TEST(SlotstatusReports, StatisticsArePrintedThenCleared) {
    vornal::test::ScratchRoot root;
    Module module(root, kEveryKind);
    ASSERT_TRUE(module.ready());
    set("ipin 1 packets 1000 sync_errors 2 tei_errors 1 cc_errors 3 scrambled_no_key 4 no_payload 5 sections 50 "
        "sections_dropped 6 crc_errors 7 sections_malformed 8 udp_tag_errors 9 udp_sync_errors 10 udp_dropped 11 " +
        raw("u32", L::Nim::SYNC_LOST) + " 12 " + raw("u32", L::Nim::DEMUX_OVERFLOWS) + " 13 " +
        raw("u16", L::Nim::PIDS_SEEN) + " 14 " + raw("u16", L::Nim::REMUX_PIDS_USED) + " 15 " +
        raw("u16", L::Nim::REMUX_PIDS_CAPACITY) + " 64 " + raw("u32", L::Nim::REMUX_PID_OVERFLOWS) + " 65537");
    set("fta 1 demux_overflows 9");
    ASSERT_EQ(ctl("release"), "ok");  // the counters stay until the tool clears them

    // "Other 9" matches scrambled_no_key 4 plus no_payload 5. The 65537 written to
    // REMUX_PID_OVERFLOWS shows as "Overflows 1"; 65537 is 0x10001, whose low 16 bits are 1. -r
    // adds the chain's report, whose demux_overflows of 9 is printed and then cleared like the
    // input's.
    const Outcome first = slotstatus("--ip -i -r -p");
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out,
              "IPin1 Start\n"
              "IPin1 Alarms: None\n"
              "IPin1 Mode: Normal\n"
              "IPin1 Status UDP: OK\n"
              "IPin1 UDP Stats: Tags 9 Sync 10 Dropped 11\n"
              "IPin1 Packet Stats: Total 1000 Sync 2 TEI 1 CC 3 Other 9\n"
              "IPin1 Section Stats: Passed 50 Dropped 6 CRC 7 Malformed 8\n"
              "IPin1 Input Stats: SyncLost 12 SyncTimeout 0 SyncReset 0 DmxOverflow 13 TxOverflow 0 TxReset 0\n"
              "IPin1 Remux Stats: InputPIDs 14 RmxPIDs 15/64 Overflows 1 UsedPatterns 0/0 Overflows 0\n"
              "IPin1 End\n\n"
              "Rmx1 Start\n"
              "Rmx1 Alarms: None\n"
              "Rmx1 Services: 0\n"
              "Rmx1 Output Stats: InOverflows 0 InUnderflows 0 InResets 0 OutOverflow 0 OutUnderflows 0 MuxResets 0 \n"
              "Rmx1 Input Stats: DmxOverflow 9\n"
              "Rmx1 Remux Stats: InputPIDs 0 RmxPIDs 0/0 Overflows 0 UsedPatterns 0/0 Overflows 0\n"
              "Rmx1 End\n\n"
              "OK\n");
    // The counters read zero after the run, so printing them is what cleared them; modulesim was
    // released above and does not reset them itself.
    EXPECT_EQ(ctl("get ipin 1 packets"), "ok 0");
    EXPECT_EQ(ctl("get ipin 1 udp_dropped"), "ok 0");
    EXPECT_EQ(ctl("get fta 1 demux_overflows"), "ok 0");

    // What was counted since the first run.
    set("ipin 1 packets 7");
    ASSERT_EQ(ctl("release"), "ok");
    const Outcome second = slotstatus("--ip -i -p");
    EXPECT_NE(second.out.find("IPin1 Packet Stats: Total 7 Sync 0 TEI 0 CC 0 Other 0\n"), std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("IPin1 Section Stats: Passed 0 Dropped 0 CRC 0 Malformed 0\n"), std::string::npos);
}

TEST(SlotstatusAlarms, ChangesAndCodes) {
    vornal::test::ScratchRoot root;
    Module module(root, kEveryKind);
    ASSERT_TRUE(module.ready());
    ASSERT_EQ(ctl("alarm mask module 1 2"), "ok bit 2");  // MASKED (300)
    // The raw active-alarm word of module block 1. Reading it after each run shows which bits the
    // tool changed. Bit 0 is alarm 30 and bit 1 is alarm 31.
    const std::string active = "module 1 " + raw("u32", L::Module::ALARM_ACTIVE);
    struct Case {
        const char* args;
        const char* bits;
    } cases[] = {
        {"--setAlarm=30", "ok 1"},
        {"--setAlarm=0 --clrAlarm=30", "ok 0"},      // a set code below 1 is no request
        {"--setAlarm=31 --clrAlarm=31", "ok 2"},     // setting wins
        {"--setAlarm=300", "ok 2"},                  // masked: unchanged
        {"--setAlarm=305", "ok 2"},                  // not a module alarm
        {"--setAlarm=999", "ok 2"},                  // no definition
        {"--clrAlarm=31", "ok 0"},
        {"--setAlarm=31 -m", "ok 2"},
    };
    // The cases run in order against one block, so each expected word depends on the cases before
    // it. After 31 is set, only bit 1, value 2, stays through the ignored requests until
    // --clrAlarm=31. Every run, -m included, prints nothing, because an alarm request ends the run
    // before any report.
    for (const Case& c : cases) {
        const Outcome r = slotstatus(c.args);
        EXPECT_EQ(r.status, 0) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(ctl("get " + active), c.bits) << c.args;
    }

    // -a lists the active alarms between Start and End lines. -n writes each code as six digits,
    // here 000031, followed by its description.
    EXPECT_EQ(slotstatus("-m -a -n").out,
              "Module Start\nModule Alarms Start\nModule 000031 (Fan stopped)\nModule Alarms End\n"
              "Module RF mode: DVB-T RF Groups: 1 (1 channels)\nModule RJ-45 Port: 1000 Mbps. Half Duplex\n"
              "Module End\n\nOK\n");

    // Arguments after --codes filter the list by id. 305 is listed, 999 has no definition, and x
    // and 0 are not non-zero numbers, so only one line remains and the status is still 0.
    const Outcome some = slotstatus("--codes 305 999 x 0");
    EXPECT_EQ(some.status, 0);
    EXPECT_EQ(some.out, "\nAlarm Codes:\n\n| 000305 (LOCK) means Input not locked\n");
    // With no filter, every definition is listed in the file's order, whatever its tags.
    EXPECT_EQ(slotstatus("--codes").out,
              "\nAlarm Codes:\n\n| 000030 (CPU) means CPU too hot\n| 000031 (FAN) means Fan stopped\n"
              "| 000300 (MASKED) means Masked one\n| 000305 (LOCK) means Input not locked\n"
              "| 000306 (NOPAT) means No PAT\n| 000400 (CAMOUT) means CAM extracted\n");

    // More module definitions than its two alarm words hold: a broken file.
    std::string many = "[";
    // 65 definitions tagged module, one more than the 64 bits that two 32-bit alarm words can
    // hold.
    for (int i = 1; i <= 65; ++i) many += (i > 1 ? "," : "") + std::string("{\"id\": ") + std::to_string(i) +
                                          ", \"name\": \"A\", \"tags\": [\"module\"]}";
    root.write(vornalAlarm::DEFAULT_ALARM_FILE, many + "]");
    std::string err;
    // "2>&1 >/dev/null" captures standard error alone: the first redirection points stderr at the
    // captured pipe, then stdout goes to /dev/null.
    const int status = runCommand(shellQuote(program("SLOTSTATUS")) + " --setAlarm=1 2>&1 >/dev/null", &err);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("\"module\""), std::string::npos) << err;
    EXPECT_NE(err.find("64"), std::string::npos) << err;
    // The word keeps the 2 left by the cases above, because the tool stops on the broken file
    // before setting anything.
    EXPECT_EQ(ctl("get " + active), "ok 2");
}

// The absent list removes the rfin 2 and mptsout 1 blocks. camInfo false leaves the CAM status
// Unknown with no model lines. remuxerControl false leaves the remultiplexer unanswered.
TEST(SlotstatusReports, MissingBlocksAndNoRemultiplexer) {
    vornal::test::ScratchRoot root;
    Module module(root, R"({"rfInputs": 2, "ipInputs": 1, "cams": 1, "ftaChains": 0, "rfOutputs": 1,
        "mptsOutputs": 1, "sptsOutputs": 0, "rfOutputType": "none", "frozen": true, "camInfo": false,
        "remuxerControl": false, "absent": ["rfin 2", "mptsout 1"]})");
    ASSERT_TRUE(module.ready());
    const Outcome r = slotstatus("--rf -i -c -o");
    // One unreadable block makes the status 1 and the last line ERROR, yet the reports of the
    // readable blocks before and after it are still printed in full.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "RFin1 Start\nRFin1 Alarms: None\nRFin1 Mode: Normal\nRFin1 Prog Input Type: Satellite\n"
              "RFin1 Status: Locked\nRFin1 End\n\n"
              "RFin2 Start\nRFin2 No RF input matches requested index\nRFin2 End\n\n"
              "Cam1 Start\nCam1 Alarms: None\nCam1 HwType: CIMAX+\nCam1 CAMStatus: Unknown\n"
              "Cam1 Services: 2 Streams: 6/24/0\nCam1 TS Status: Locked\nCam1 End\n\n"
              "ERROR\n");
    // The missing MPTS block prints only its message, without the Start and End lines that the
    // missing RF input gets.
    EXPECT_EQ(slotstatus("-o").out, "No MPTS output matches requested index\nERROR\n");

    // The remultiplexer does not answer: the lists say so, the report still succeeds.
    const Outcome lists = slotstatus("--ip -i -v -s");
    EXPECT_EQ(lists.status, 0);
    EXPECT_NE(lists.out.find("IPin1 List:\nIPin1   Could not obtain services\nIPin1 TS Time"), std::string::npos)
        << lists.out;
    EXPECT_EQ(lists.out.substr(lists.out.size() - 3), "OK\n");
}

namespace {

// Each line of text behind the prefix P and a space.
std::string prefixed(const std::string& P, const std::string& text) {
    // text must end with a newline, as every text passed here does. Each line is copied with its
    // own newline, preceded by P and a space, so "a\nb\n" with P "X" becomes "X a\nX b\n".
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        out += P + " " + text.substr(at, end - at + 1);
        at = end + 1;
    }
    return out;
}

// The lines of a report output that hold any of the texts.
std::string linesWith(const std::string& out, const std::vector<std::string>& texts) {
    // A last line without a newline is taken up to the end of out. Each line is added at most
    // once, on the first text it holds, and the lines keep the output's order.
    std::string picked;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size() - 1;
        const std::string one = out.substr(at, end - at + 1);
        for (const std::string& t : texts)
            if (one.find(t) != std::string::npos) {
                picked += one;
                break;
            }
        at = end + 1;
    }
    return picked;
}

}  // namespace

// Input k takes case k. Each case writes only its listed fields into the tuning record, on top of
// the shared measurement fields, and the whole verbose output of all inputs is compared in one
// string.
TEST(SlotstatusReports, RfInputsOfEachTypeAndStandard) {
    // A field of the tuning status record: width, offset in the record, value.
    struct Field {
        const char* width;
        std::size_t offset;
        unsigned long value;
    };
    struct Case {
        const char* what;
        std::vector<Field> record;
        const char* type;
        const char* programmed;  // the "Prog" lines after the input type
        const char* tuned;       // from the tuned frequency to the end of the standard's lines
    };
    // Codes past the end of a list show the fallback. Bandwidth 3 lies past the three
    // inputBandwidth texts and shows UNKNOWN, while 2, 1 and 0 give 8, 7 and 6 MHz. The DVB-T
    // lines print UNKNOWN where the cable lines print Unknown, so the fallback text differs by
    // report.
    const Case cases[] = {
        {"DVB-S, root PLS, stream automatic",
         {{"u32", 0, 11778000}, {"u8", 4, 0}, {"u8", 7, 0}, {"u32", 16, 27500000}, {"u32", 20, 0x8003FFFD},
          {"u8", 25, 4}},
         "Satellite",
         "Prog Frequency: 11778 MHz\nProg Symbol Rate: Auto\nProg Stream: Auto\nProg PLS: Root 262141\n",
         "Tuned Frequency: 11778012 KHz\nTuned Symbol Rate: 27500000 Baud\nStandard: DVB-S CodeRate: 7/8\n"},
        {"DVB-S2X, reserved constellation, VCM/ACM, roll-off without a text",
         {{"u32", 0, 12188000}, {"u8", 4, 0}, {"u8", 5, 1}, {"u8", 7, 1}, {"u32", 16, 30000000},
          {"u32", 20, 0xC0000005}, {"u8", 24, 3}, {"u8", 25, 1}, {"u8", 26, 16}, {"u8", 27, 3}, {"u8", 30, 3},
          {"u8", 31, 4}, {"u8", 32, 0}, {"u8", 33, 1}},
         "Satellite",
         "Prog Frequency: 12188 MHz\nProg Symbol Rate: Auto\nProg Stream: 3\nProg PLS: Auto\n",
         "Tuned Frequency: 12188012 KHz\nTuned Symbol Rate: 30000000 Baud\n"
         "Standard: DVB-S2X FECMode: Reserved  VCM/ACM\nPilots: Off Frame: Short\nStream: 3 TotalStreams: 4\n"
         "Rolloff: Unknown\n"},
        {"DVB-T, hierarchical, low priority",
         {{"u32", 0, 474000}, {"u8", 4, 1}, {"u8", 7, 2}, {"u8", 16, 2}, {"u8", 17, 1}, {"u8", 19, 2},
          {"u16", 20, 4660}, {"u8", 22, 1}, {"u8", 23, 4}, {"u8", 24, 0}, {"u8", 25, 1}, {"u8", 26, 2}},
         "Terrestrial",
         "Prog Frequency: 474000 KHz\nProg Bandwidth: 8 MHz\nProg Priority: Low\nProg Stream: Auto\n",
         "Tuned Frequency: 474012 KHz\nStandard: DVB-T TransMode: 8K Alpha=2\nMod: 64QAM 3/4 GuardInterval: 1/32\n"
         "Stream: LP TotalStreams: 2\nCellID: 4660\n"},
        {"DVB-T, values without a text",
         {{"u32", 0, 506000}, {"u8", 4, 1}, {"u8", 7, 2}, {"u8", 16, 3}, {"u8", 17, 0}, {"u8", 19, 26},
          {"u8", 22, 6}, {"u8", 23, 16}, {"u8", 24, 8}, {"u8", 25, 1}, {"u8", 26, 4}},
         "Terrestrial",
         "Prog Frequency: 506000 KHz\nProg Bandwidth: UNKNOWN\nProg Priority: High\nProg Stream: Auto\n",
         "Tuned Frequency: 506012 KHz\nStandard: DVB-T TransMode: UNKNOWN \n"
         "Mod: UNKNOWN UNKNOWN GuardInterval: UNKNOWN\nStream: HP TotalStreams: 1\nCellID: 0\n"},
        {"DVB-T2 Lite, extended bandwidth, rotated, MISO",
         {{"u32", 0, 538000}, {"u8", 4, 1}, {"u8", 7, 3}, {"u8", 16, 1}, {"u8", 19, 1}, {"u16", 20, 1},
          {"u8", 22, 3}, {"u8", 23, 6}, {"u8", 24, 5}, {"u8", 25, 2}, {"u8", 26, 3}, {"u8", 27, 1}, {"u8", 28, 1},
          {"u8", 29, 1}, {"u8", 30, 1}, {"u8", 31, 1}, {"u8", 32, 1}, {"u8", 33, 7}, {"u16", 34, 131},
          {"u16", 36, 0x8001}},
         "Terrestrial",
         "Prog Frequency: 538000 KHz\nProg Bandwidth: 7 MHz\nProg Priority: High\nProg Stream: Auto\n",
         "Tuned Frequency: 538012 KHz\nStandard: DVB-T2Lite TransMode: 16K BWExt\n"
         "Mod: 256QAM(R) 2/3 GuardInterval: 19/128\nTXMode: MISO Frame: 64k PilotPattern: PP7 FEF: None\n"
         "Stream: 2 TotalStreams: 3\nT2System: 0x8001. T2Version: 1.3.1\nCellID: 1\n"},
        {"DVB-T2, pilot pattern and version without a text, FEF present",
         {{"u32", 0, 546000}, {"u8", 4, 1}, {"u8", 7, 3}, {"u8", 16, 0}, {"u8", 19, 0}, {"u16", 20, 65535},
          {"u8", 22, 4}, {"u8", 23, 2}, {"u8", 24, 7}, {"u8", 26, 1}, {"u8", 33, 9}, {"u16", 34, 100}},
         "Terrestrial",
         "Prog Frequency: 546000 KHz\nProg Bandwidth: 6 MHz\nProg Priority: High\nProg Stream: Auto\n",
         "Tuned Frequency: 546012 KHz\nStandard: DVB-T2 TransMode: 32K \nMod: 16QAM 1/2 GuardInterval: 1/64\n"
         "TXMode: SISO Frame: 16k PilotPattern: Unknown FEF: Present\nStream: 0 TotalStreams: 1\n"
         "T2System: 0x0000. T2Version: Unknown\nCellID: 65535\n"},
        {"terrestrial of another standard",
         {{"u32", 0, 554000}, {"u8", 4, 1}, {"u8", 7, 0}, {"u8", 16, 2}, {"u16", 20, 7}},
         "Terrestrial",
         "Prog Frequency: 554000 KHz\nProg Bandwidth: 8 MHz\nProg Priority: High\nProg Stream: Auto\n",
         "Tuned Frequency: 554012 KHz\nStandard Other/Unknown\nCellID: 7\n"},
        {"cable, programmed symbol rate and constellation",
         {{"u32", 0, 306000}, {"u8", 4, 2}, {"u32", 16, 6900}, {"u32", 20, 6899500}, {"u8", 24, 4}, {"u8", 25, 6}},
         "Cable",
         "Prog Frequency: 306000 KHz\nProg Symbol Rate: 6900 Ksyms\nProg Constellation: 256QAM\n",
         "Tuned Frequency: 306012 KHz\nTuned Symbol Rate: 6899500 Baud\nTuned Constellation: 256QAM\n"},
        {"cable, automatic symbol rate and constellation, tuned constellation without a text",
         {{"u32", 0, 314000}, {"u8", 4, 2}, {"u32", 16, 0}, {"u32", 20, 6875000}, {"u8", 24, 5}, {"u8", 25, 16}},
         "Cable",
         "Prog Frequency: 314000 KHz\nProg Symbol Rate: Auto\nProg Constellation: Auto\n",
         "Tuned Frequency: 314012 KHz\nTuned Symbol Rate: 6875000 Baud\nTuned Constellation: Unknown\n"},
    };
    const unsigned count = sizeof cases / sizeof cases[0];

    vornal::test::ScratchRoot root;
    // rfInputCapabilities 0 leaves out the DiSEqC line, which is why no case has a "Prog Diseqc"
    // line.
    Module module(root, R"({"rfInputs": )" + std::to_string(count) + R"(, "ipInputs": 0, "cams": 0,
        "ftaChains": 0, "rfOutputs": 0, "mptsOutputs": 0, "sptsOutputs": 0, "rfOutputType": "none",
        "rfInputCapabilities": 0, "frozen": true})");
    ASSERT_TRUE(module.ready());

    // The report of input k in case c, with the power in dBuV or dBm.
    auto report = [&cases](unsigned k, bool dbuv) {
        const Case& c = cases[k - 1];
        const std::string P = "RFin" + std::to_string(k);
        return prefixed(P, std::string("Start\nAlarms: None\nMode: Normal\nProg Input Type: ") + c.type + "\n") +
               prefixed(P, c.programmed) +
               prefixed(P, std::string("Status: Locked\nCN: 23.15 dB Power: ") + (dbuv ? "56 dBuV" : "-52 dBm") +
                               "\nSSI: 0 SQI: 64\n"
                               "Quality: Marginal BER: 2.50e-06 PER: 3.00e-07 CBER: 1.23e-02\n") +
               prefixed(P, c.tuned) +
               prefixed(P, "TSClk: 27000 KHz\nBR: 31668449 bps SI: 96000 bps\nTS Status: Locked\n"
                           "TS Services: 4 IDs: 0x000" + std::to_string(k) + "/0x22d4\n"
                           "TS Time: Not available\nEnd\n") +
               "\n";
    };
    std::string all;
    for (unsigned k = 1; k <= count; ++k) {
        std::string fields = "cn 2315 power -52 strength 101 quality 64 quality_class 1 ber 25 per 3 cber 123456 "
                             "freq_offset 12 clock 27000 bitrate 31668449 si_bitrate 96000";
        // The case's fields are appended after the shared ones within the same set command.
        for (const Field& f : cases[k - 1].record)
            fields += " " + tuning(f.width, f.offset) + " " + std::to_string(f.value);
        set("rfin " + std::to_string(k) + " " + fields);
        all += report(k, false);
    }

    const Outcome r = slotstatus("-i -v");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, all + "OK\n");

    // The power in dBuV, for one input picked by its index.
    const Outcome dbuv = slotstatus("-i -v --dbuv 8");
    EXPECT_EQ(dbuv.status, 0);
    EXPECT_EQ(dbuv.out, report(8, true) + "OK\n") << cases[7].what;
}

// rf_input_mode selects one of the rfInputMode texts and decides which inputs show their own
// DiSEqC setting and which show Disabled. Capability bit 0x10 gates the line, and bit 0x8 exempts
// an input from the mode.
TEST(SlotstatusReports, DiseqcLinesUnderTheRfInputMode) {
    vornal::test::ScratchRoot root;
    Module module(root, R"({"rfInputs": 4, "ipInputs": 0, "cams": 0, "ftaChains": 0, "rfOutputs": 0,
        "mptsOutputs": 0, "sptsOutputs": 0, "rfOutputType": "none", "rfInputMode": true,
        "rfInputCapabilities": 16, "frozen": true})");
    ASSERT_TRUE(module.ready());
    // Each input's own setting.
    set("rfin 1 " + tuning("u8", 12) + " 1");
    set("rfin 2 " + tuning("u8", 12) + " 60 " + tuning("u8", 13) + " 1 " + tuning("u8", 14) + " 2");
    set("rfin 3 " + tuning("u8", 12) + " 4 " + tuning("u8", 13) + " 2");
    set("rfin 4 " + tuning("u8", 12) + " 9");
    // The expected text of each input's own setting. Input 4's code 9 has no meaning and shows as
    // "Unknown/Invalid".
    const char* const own[] = {"Power 12V", "Diseqc 1.1 input 2 + Voltage/Tone 18 V No Tone.",
                               "Voltage/Tone 13 V 22 KHz.", "Unknown/Invalid"};

    struct Case {
        unsigned mode;
        unsigned long capabilities[4];
        const char* shown;  // per input: o its own setting, d disabled, - no line
        const char* text;
    } cases[] = {
        {0, {0x10, 0x10, 0x10, 0x10}, "oooo", "4 Inputs"},
        {1, {0x10, 0x20, 0x30, 0x10}, "dddd", "1 Input + Loop"},
        {2, {0x10, 0x10, 0x10, 0x10}, "ddod", "1 Input + Loop - Input 3 detached"},
        {4, {0x10, 0x10, 0x10, 0x10}, "ddoo", "1 Input + Loop - Inputs 3,4 detached"},
        {7, {0x20, 0x10, 0x30, 0x10}, "dood", "1 Input - Inputs 2,3 detached"},
        // The input's own capability bit 0x8 puts the mode aside; no DiSEqC capability, no line.
        {6, {0x18, 0x10, 0x00, 0x10}, "oo-o", "1 Input - Inputs 2,4 detached"},
    };
    // The capability word each block holds, so that a set is sent only when a case changes it. It
    // starts at 0x10 to match the description's rfInputCapabilities of 16.
    unsigned long held[4] = {0x10, 0x10, 0x10, 0x10};
    for (const Case& c : cases) {
        set("module 1 rf_input_mode " + std::to_string(c.mode));
        std::string expected = std::string("Module RF Input Mode: ") + c.text + "\n";
        for (unsigned k = 1; k <= 4; ++k) {
            if (c.capabilities[k - 1] != held[k - 1])
                set("rfin " + std::to_string(k) + " " + raw("u32", L::Nim::CREATOR_VALUE) + " " +
                    std::to_string(held[k - 1] = c.capabilities[k - 1]));
            const char how = c.shown[k - 1];
            if (how != '-')
                expected += "RFin" + std::to_string(k) + " Prog Diseqc: " + (how == 'o' ? own[k - 1] : "Disabled") +
                            "\n";
        }
        const Outcome r = slotstatus("-m -i -v");
        EXPECT_EQ(r.status, 0) << c.mode;
        // Only the mode line and the DiSEqC lines are compared. An input marked '-' must have no
        // DiSEqC line at all.
        EXPECT_EQ(linesWith(r.out, {" RF Input Mode: ", " Prog Diseqc: "}), expected) << "mode " << c.mode;
    }
}

TEST(SlotstatusReports, QamRfOutputsAndDisabledOutputs) {
    vornal::test::ScratchRoot root;
    Module module(root, R"({"rfInputs": 0, "ipInputs": 0, "cams": 0, "ftaChains": 0, "rfOutputs": 3,
        "mptsOutputs": 2, "sptsOutputs": 1, "rfOutputType": "qam", "frozen": true})");
    ASSERT_TRUE(module.ready());
    // qam=4 is 256QAM, the fifth qamConstellation text. qam=5 below lies past the end and shows
    // UNKNOWN.
    ASSERT_EQ(ctl("rfconfig 1 1 ack frequency=306000 symbol_rate=6900 qam=4 inverted=1"), "ok changed");
    // The maintenance slot, a constellation without a text; COFDM fields are not the QAM type's.
    ASSERT_EQ(ctl("rfconfig 2 2 ack in_use=1 frequency=314250 symbol_rate=6875 qam=5 windowing=3 mode=1"),
              "ok changed");
    // in_use=0 makes the block Disabled, and its report stops after the Mode line.
    ASSERT_EQ(ctl("rfconfig 3 1 ack in_use=0"), "ok changed");
    set("rfmod 1 modulator_state 7 bitrate 38000000 ts_state 3 free_current 40 free_average 41 free_minimum 39 "
        "free_maximum 45 cell_id 258 " + raw("u16", L::Output::SERVICES) + " 3");
    set("rfmod 2 modulator_state 5 bitrate 0 ts_state 1 free_current 200");
    set("rfmod 3 modulator_state 7 ts_state 3");

    const Outcome r = slotstatus("--rf -o -v");
    EXPECT_EQ(r.status, 0);
    // modulator_state 7 reads Locked and 5 reads Unlocked. ts_state 3 is Running and 1 is Down.
    // Free counts are halved: 41, 39 and 45 give 20.5%, 19.5% and 22.5%, and 200 gives 100.0%.
    EXPECT_EQ(r.out,
              "RFemit1 Start\n"
              "RFemit1 Alarms: None\n"
              "RFemit1 Mode: Normal\n"
              "RFemit1 Status: Locked\n"
              "RFemit1 Prog Frequency: 306.000 MHz\n"
              "RFemit1 Prog DVB-C Symbol Rate: 6900 Kbaud Constellation: 256QAM\n"
              "Inverted Spectrum\n"
              "RFemit1 BR: 38000000 bps\n"
              "RFemit1 TS Status: Running\n"
              "RFemit1 TS Services: 3 IDs: 0x0001/0x22d4\n"
              "RFemit1 TS Free: Current 20.0% Avg 20.5% Min 19.5% Max 22.5%\n"
              "RFemit1 End\n\n"
              "RFemit2 Start\n"
              "RFemit2 Alarms: None\n"
              "RFemit2 Mode: Maintenance\n"
              "RFemit2 Status: Unlocked\n"
              "RFemit2 Prog Frequency: 314.250 MHz\n"
              "RFemit2 Prog DVB-C Symbol Rate: 6875 Kbaud Constellation: UNKNOWN\n"
              "RFemit2 BR: 0 bps\n"
              "RFemit2 TS Status: Down\n"
              "RFemit2 TS Free: Current 100.0% Avg 0.0% Min 0.0% Max 0.0%\n"
              "RFemit2 End\n\n"
              "RFemit3 Start\n"
              "RFemit3 Alarms: None\n"
              "RFemit3 Mode: Disabled\n"
              "RFemit3 End\n\n"
              "OK\n");

    // Disabled MPTS and SPTS outputs print nothing and count as success.
    set("mptsout 1 " + raw("u8", L::Output::CONFIG_SLOT1) + " 0");
    set("sptsout 1 " + raw("u8", L::Output::CONFIG_SLOT1) + " 0");
    // Disabled MPTS and SPTS outputs print nothing, not even Start and End lines, so MPout2 is the
    // only output left, and the status stays 0.
    const Outcome ip = slotstatus("--ip -o");
    EXPECT_EQ(ip.status, 0);
    EXPECT_EQ(ip.out, "MPout2 Start\nMPout2 Alarms: None\nMPout2 Mode: Normal\nMPout2 End\n\nOK\n");
}

// --measure alone selects every subsystem and adds the time-in-state lines. Each line gives its
// counter's share of the sum of its block's counters, to two decimals.
TEST(SlotstatusReports, TimeInState) {
    vornal::test::ScratchRoot root;
    Module module(root, kEveryKind);
    ASSERT_TRUE(module.ready());
    ASSERT_EQ(ctl("rfconfig 1 1 ack frequency=474000"), "ok changed");
    set("rfin 1 inactive_s 1 nominal_s 2 impaired_s 0 noservice_s 0");
    set("ipin 1 inactive_s 0 nominal_s 0 impaired_s 0 noservice_s 0");
    set("cam 1 inactive_s 3600 nominal_s 0 nocam_s 1200 nolink_s 0 bitrate 0");
    // Counters whose sum lies beyond 32 bits.
    set("rfmod 1 inactive_s 4000000000 nominal_s 294967295 impaired_s 0 noservice_s 1");
    set("mptsout 1 inactive_s 10 nominal_s 30 impaired_s 50 noservice_s 10");
    set("sptsout 1 inactive_s 0 nominal_s 7 impaired_s 0 noservice_s 0");

    const Outcome r = slotstatus("--measure");
    EXPECT_EQ(r.status, 0);
    // RFin 1 and 2 seconds give 33.33% and 66.67%, and the CAM's 3600 and 1200 give 75% and 25%.
    // The RF output's counters add up to 4294967296, one past the 32-bit maximum. Of that sum,
    // 4000000000 is 93.13%, and 1 second rounds to 0.00%. An all-zero set prints 0.00% on every
    // line rather than failing on a zero sum.
    EXPECT_EQ(r.out,
              "Module Start\n"
              "Module Alarms: None\n"
              "Module RF mode: DVB-T RF Groups: 1 (1 channels)\n"
              "Module RJ-45 Port: 1000 Mbps. Half Duplex\n"
              "Module End\n\n"
              "RFin1 Start\n"
              "RFin1 Alarms: None\n"
              "RFin1 Mode: Normal\n"
              "RFin1 Prog Input Type: Satellite\n"
              "RFin1 Status: Locked\n"
              "RFin1 Inactive Time: 1 sec (33.33%)\n"
              "RFin1 Nominal Time: 2 sec (66.67%)\n"
              "RFin1 Impaired Time: 0 sec (0.00%)\n"
              "RFin1 NoService Time: 0 sec (0.00%)\n"
              "RFin1 End\n\n"
              "IPin1 Start\n"
              "IPin1 Alarms: None\n"
              "IPin1 Mode: Normal\n"
              "IPin1 Status UDP: OK\n"
              "IPin1 Inactive Time: 0 sec (0.00%)\n"
              "IPin1 Nominal Time: 0 sec (0.00%)\n"
              "IPin1 Impaired Time: 0 sec (0.00%)\n"
              "IPin1 NoService Time: 0 sec (0.00%)\n"
              "IPin1 End\n\n"
              "Cam1 Start\n"
              "Cam1 Alarms: None\n"
              "Cam1 HwType: CIMAX+\n"
              "Cam1 CAMStatus: Ready\n"
              "Cam1 Model: Test CAM\n"
              "Cam1 Manufacturer: Simulated CAM maker\n"
              "Cam1 Supported: yes CI+: no\n"
              "Cam1 MaxServices: 8 MaxStreams: 24\n"
              "Cam1 MaxBitrate: 96 Mbps\n"
              "Cam1 Services: 2 Streams: 6/24/0\n"
              "Cam1 TS Status: Locked\n"
              "Cam1 Inactive Time: 3600 sec (75.00%)\n"
              "Cam1 Nominal Time: 0 sec (0.00%)\n"
              "Cam1 NoCam Time: 1200 sec (25.00%)\n"
              "Cam1 NoLink Time: 0 sec (0.00%)\n"
              "Cam1 End\n\n"
              "Rmx1 Start\n"
              "Rmx1 Alarms: None\n"
              "Rmx1 Services: 0\n"
              "Rmx1 End\n\n"
              "RFemit1 Start\n"
              "RFemit1 Alarms: None\n"
              "RFemit1 Mode: Normal\n"
              "RFemit1 Status: Unlocked\n"
              "RFemit1 Inactive Time: 4000000000 sec (93.13%)\n"
              "RFemit1 Nominal Time: 294967295 sec (6.87%)\n"
              "RFemit1 Impaired Time: 0 sec (0.00%)\n"
              "RFemit1 NoService Time: 1 sec (0.00%)\n"
              "RFemit1 End\n\n"
              "MPout1 Start\n"
              "MPout1 Alarms: None\n"
              "MPout1 Mode: Normal\n"
              "MPout1 Inactive Time: 10 sec (10.00%)\n"
              "MPout1 Nominal Time: 30 sec (30.00%)\n"
              "MPout1 Impaired Time: 50 sec (50.00%)\n"
              "MPout1 NoService Time: 10 sec (10.00%)\n"
              "MPout1 End\n\n"
              "SPout1 Start\n"
              "SPout1 Alarms: None\n"
              "SPout1 Mode: Normal\n"
              "SPout1 Inactive Time: 0 sec (0.00%)\n"
              "SPout1 Nominal Time: 7 sec (100.00%)\n"
              "SPout1 Impaired Time: 0 sec (0.00%)\n"
              "SPout1 NoService Time: 0 sec (0.00%)\n"
              "SPout1 End\n\n"
              "OK\n");
}
