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

std::string program(const char* variable) {
    const char* p = std::getenv(variable);
    return p ? p : "";
}

struct Outcome {
    int status = -1;
    std::string out;
};

// slotstatus with the arguments given (a shell word list).
Outcome slotstatus(const std::string& args) {
    Outcome r;
    r.status = runCommand(shellQuote(program("SLOTSTATUS")) + " " + args + " 2>/dev/null", &r.out);
    return r;
}

std::string ctl(const std::string& command) {
    std::string answer;
    runCommand(shellQuote(program("MODULESIM")) + " ctl " + command, &answer);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

// Holds a field of a block ("set" answers "ok").
void set(const std::string& what) { ASSERT_EQ(ctl("set " + what), "ok") << what; }

// A raw field of a block: u8@OFFSET, u16@OFFSET or u32@OFFSET.
std::string raw(const char* width, std::size_t offset) { return std::string(width) + "@" + std::to_string(offset); }
std::string tuning(const char* width, std::size_t offset) { return raw(width, L::Nim::TUNING_STATUS + offset); }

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
    Module(const vornal::test::ScratchRoot& root, const std::string& description) {
        root.write(vornalAlarm::DEFAULT_ALARM_FILE, kAlarms);
        root.write("/proc/uptime", "7300.55 14000.10\n");
        root.write("/proc/stat", "cpu  1 2 3 4\nbtime 1700000000\n");
        root.write("/var/spool/uptimed/records", "36000:1600000000:Linux 5.10\n7300:1700000000:Linux 5.10\n");
        root.write("/etc/vornal/modulesim.json", description);
        const std::string file = root.file("/etc/vornal/modulesim.json");
        pid_ = fork();
        if (pid_ == 0) {
            const std::string path = program("MODULESIM");
            execl(path.c_str(), "modulesim", "-d", file.c_str(), "-p", "20", static_cast<char*>(nullptr));
            _exit(127);
        }
        ready_ = waitFor([] { return vornal::FileExists("/tmp/vornal/modulesim/ready"); });
    }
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
        const std::string errFile = root.file("/err");
        const int status = runCommand(shellQuote(p) + " " + c.args + " 2>" + shellQuote(errFile), &out);
        std::string err;
        vornal::readFILEtoString(errFile, err);
        EXPECT_EQ(status, c.status) << c.args;
        EXPECT_EQ(out, c.out) << c.args;
        EXPECT_EQ(err, c.err) << c.args;
    }
}

TEST(SlotstatusReports, EveryBlockKindVerbose) {
    vornal::test::ScratchRoot root;
    Module module(root, kEveryKind);
    ASSERT_TRUE(module.ready());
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

    const Outcome r = slotstatus("-v");
    EXPECT_EQ(r.status, 0);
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
    EXPECT_EQ(brief.out,
              "RFin1 Start\nRFin1 Alarms: None\nRFin1 Mode: Normal\nRFin1 Prog Input Type: Satellite\n"
              "RFin1 Status: Locked\nRFin1 End\n\n"
              "IPin1 Start\nIPin1 Alarms: None\nIPin1 Mode: Normal\nIPin1 Status UDP: OK\nIPin1 End\n\n"
              "OK\n");
}
