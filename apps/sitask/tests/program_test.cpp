// Tests of the sitask program: its options, and the real process on the simulated module in RF and IP mode, with
// the remultiplexer-input journal of modulesim, fpgasim feeding it and its control service called over Thrift.
#include "sitask_test_support.h"

#include <dvbpsi_peer.h>

#include <moduleipc/sitask_ports.h>
#include <platform/files.h>
#include <platform/paths.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>
#include <set>
#include <sstream>

namespace {

using sitest::Module;
using sitest::program;
using vornal::test::runCommand;
using vornal::test::shellQuote;

// The journal modulesim writes for remultiplexer inputs, read under the scratch root through
// rootedPath. Each line begins with the input number.
const char* const JOURNAL = "/tmp/vornal/modulesim/remuxer-input.journal";

// One run of the program: its arguments, the exit status it must give, and the start of the output
// it must print.
struct OptionCase {
    std::string arguments;
    int status;
    std::string output;  // standard output and error together, the start of it
};

TEST(SitaskOptions, TextsAndExitCodes) {
    vornal::test::ScratchRoot root;  // no module: an RF input without its block ends the set-up
    // The path is quoted for the shell once, since every case runs through runCommand.
    const std::string sitask = shellQuote(program("SITASK"));
    const std::string tryHelp = "Try `" + program("SITASK") + " --help' for more information.\n";
    // Order matters: -v before a range error still fails, while -h wins over -s 0. An empty
    // expected output checks only the status and that no version text was printed.
    const std::vector<OptionCase> cases = {
        {"-v", 0, "\nVersion: 1.2.6\n"},
        {"-s 3 -v", 0, "\nVersion: 1.2.6\n"},
        {"-v -s 9", 1, "parameter range error: set must be <= 8\n"},
        {"-s 0", 1, "parameter range error: set must be >= 1\n"},
        {"-s 9", 1, "parameter range error: set must be <= 8\n"},
        {"--ip -s 0", 1, "parameter range error: set must be >= 1\n"},
        {"--ip --set=9", 1, "parameter range error: set must be <= 8\n"},
        {"-x", 1, tryHelp},
        {"-s", 1, tryHelp},
        {"-h -s 0", 0, "usage: " + program("SITASK") + " [ -dsvh ]\n\nBanderas: \n   [ -d ] [ --deamon ] (type=FLAG)\n"},
        {"", 1, ""},     // no -s: RF input 0 has no logical identifier
        {"-s 2", 1, ""},  // no block for RF input 2
    };
    for (const auto& c : cases) {
        std::string out;
        // 2>&1 merges standard error into the captured text, so messages on either stream are
        // compared.
        const int status = runCommand(sitask + " " + c.arguments + " 2>&1", &out);
        EXPECT_EQ(status, c.status) << c.arguments;
        EXPECT_EQ(out.substr(0, c.output.size()), c.output) << c.arguments;
        if (c.output.empty()) {
            EXPECT_EQ(out.find("Version"), std::string::npos) << c.arguments;
        }
    }
    std::string help;
    runCommand(sitask + " --help", &help);
    // The full --help text must include the help option's own description line.
    EXPECT_NE(help.find("          Mostrar esta ayuda y salir.\n\n\n"), std::string::npos);
}

// One sitask process for the duration of a test.
class Sitask {
public:
    // Forks, and in the child execs the program with argv[0] set to sitask. The parent keeps the
    // child's pid, or -1 if fork failed, which the destructor then skips.
    explicit Sitask(const std::vector<std::string>& arguments) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            std::string path = program("SITASK");
            argv.push_back(const_cast<char*>("sitask"));
            for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            // Reached only when execv fails. _exit leaves at once with status 127 and runs none of
            // the test process's exit handlers in the child.
            _exit(127);
        }
    }
    // SIGKILL plus waitpid ends and reaps a child that terminate has not already reaped.
    ~Sitask() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Whether it catches SIGTERM yet (its main loop runs).
    bool catchesTerm() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            // SigCgt is a hexadecimal mask of caught signals, with signal n at bit n - 1. SIGTERM,
            // signal 15, is therefore bit 14.
            if (line.compare(0, 7, "SigCgt:") == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        }
        return false;
    }
    // Ends it with SIGTERM once its main loop runs; its exit status, or -1.
    int terminate() {
        // The result of waitFor is not checked: SIGTERM is sent even if the wait gives up.
        vornal::test::waitFor([this] { return catchesTerm(); });
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // pid_ is cleared so that the destructor does not signal a pid that has already been
        // reaped.
        pid_ = -1;
        // A death by signal gives -1 rather than an exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::multiset<std::string> threadNames() const {
        std::multiset<std::string> names;
        // There is one entry per thread under /proc/PID/task, and each entry's comm file holds
        // that thread's name. A vanished process gives an empty set.
        const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return names;
        while (dirent* e = readdir(d)) {
            // Skips the . and .. entries.
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(dir + "/" + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.insert(name);
        }
        closedir(d);
        return names;
    }

private:
    pid_t pid_ = -1;
};

// A missing journal reads as no lines.
std::vector<std::string> journal() {
    std::vector<std::string> lines;
    std::ifstream in(vornal::rootedPath(JOURNAL));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t journalCount(const std::string& prefix) {
    size_t n = 0;
    // Adds 1 for each line that begins with prefix.
    for (const auto& line : journal()) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// PAT announcements of input 1 that repeat the one before with no time-out between.  A PAT is announced once per
// version, and again only after a time-out (a feed delayed past 4 s on a loaded host).
size_t patsRepeatedWithoutTimeout() {
    // Example: newPAT A followed by newPAT A counts 1. newPAT A, then timedoutPAT, then newPAT A
    // counts 0, because the time-out clears last.
    size_t repeated = 0;
    std::string last;
    for (const auto& line : journal()) {
        if (line == "1 timedoutPAT") {
            last.clear();
        } else if (line.compare(0, 9, "1 newPAT ") == 0) {
            repeated += line == last;
            last = line;
        }
    }
    return repeated;
}

// The local addresses listening on a TCP port, as ss shows them.
std::set<std::string> listeners(int port) {
    std::string out;
    runCommand("ss -ltnH", &out);
    std::set<std::string> addresses;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string state, recv, send, local;
        words >> state >> recv >> send >> local;
        const std::string suffix = ":" + std::to_string(port);
        // The size check keeps a bare :port from yielding an empty address.
        if (local.size() > suffix.size() && local.compare(local.size() - suffix.size(), suffix.size(), suffix) == 0)
            addresses.insert(local.substr(0, local.size() - suffix.size()));
    }
    return addresses;
}

// The python3-thrift peer: "restart PORT", "stop PORT", "journal FILE" ...; its output.
std::string peer(const std::string& arguments) {
    std::string out;
    const std::string script = vornal::test::sourceDir() + "/apps/sitask/tests/sitask_peer.py";
    // A peer that fails fails the test, and its combined output is shown.
    EXPECT_EQ(0, runCommand("/usr/bin/python3 " + shellQuote(script) + " " + arguments + " 2>&1", &out)) << out;
    return out;
}

// The peer's summary lines of what libdvbpsi reads in the stream.
std::string descriptorText(const std::vector<vornal::thrift::dvb_tables::Descriptor>& ds) {
    std::string out;
    for (const auto& d : ds) {
        // Entries are tag:hex, joined by commas with none trailing.
        if (!out.empty()) out += ",";
        out += std::to_string(d.tag) + ":" + sitest::hex(d.data);
    }
    return out;
}

// Uses the first PAT and CAT of the stream and the first PMT of each program. Program 0 appears in
// the programs field but has no PMT looked up.
std::set<std::string> expectedSummaries(const std::string& ts, const std::string& input) {
    std::set<std::string> lines;
    const auto pat = peer::decodePAT(ts).pats.at(0);
    std::string programs;
    for (const auto& p : pat.programs) {
        programs += (programs.empty() ? "" : ",") + std::to_string(p.number) + ":" + std::to_string(p.pid);
        // Skipping program 0 before the PMT lookup keeps its pid out of the es lists while the
        // programs field still shows it.
        if (p.number == 0) continue;  // the network PID
        const auto pmt = peer::decodePMT(ts, static_cast<uint16_t>(p.number)).pmts.at(0);
        std::string es;
        for (const auto& e : pmt.es) {
            es += (es.empty() ? "" : ";") + std::to_string(e.type) + ":" + std::to_string(e.pid) + "[" +
                  descriptorText(e.descriptors) + "]";
        }
        lines.insert(input + " PMT program=" + std::to_string(pmt.programNumber) + " version=" +
                     std::to_string(pmt.version) + " pcr=" + std::to_string(pmt.pcrPid) +
                     " descriptors=" + descriptorText(pmt.descriptors) + " es=" + es);
    }
    lines.insert(input + " PAT tsid=" + std::to_string(pat.tsid) + " version=" + std::to_string(pat.version) +
                 " programs=" + programs);
    const auto cat = peer::decodeCAT(ts).cats.at(0);
    lines.insert(input + " CAT version=" + std::to_string(cat.version) + " descriptors=" +
                 descriptorText(cat.descriptors));
    return lines;
}

std::set<std::string> journalSummaries(const std::string& kind) {
    std::set<std::string> lines;
    std::istringstream in(peer("journal " + shellQuote(vornal::rootedPath(JOURNAL))));
    for (std::string line; std::getline(in, line);) {
        // The spaces around kind stop PAT from matching inside a longer word of a line.
        if (line.find(" " + kind + " ") != std::string::npos) lines.insert(line);
    }
    return lines;
}

bool has(const std::multiset<std::string>& names, const std::string& name, size_t count = 1) {
    // True only for exactly count threads of that name.
    return names.count(name) == count;
}

class SitaskProcess : public ::testing::Test {
protected:
    void SetUp() override {
        root_.write("/usr/bin/zvknet-backplane-subnet", "#!/bin/sh\necho '127.0.0.1 127.0.0.1'\n");
        ::chmod(root_.file("/usr/bin/zvknet-backplane-subnet").c_str(), 0755);
        // The alarm definitions go to the default alarm file.
        root_.write(vornalAlarm::DEFAULT_ALARM_FILE, sitest::SITASK_ALARM_DEFINITIONS);
    }
    vornal::test::ScratchRoot root_;
};

// One RF input and nothing else on the module.
const char* const RF_MODULE = R"({"rfInputs": 1, "ipInputs": 0, "cams": 0, "rfOutputs": 0, "mptsOutputs": 0,
                                  "sptsOutputs": 0, "ftaChains": 0})";

TEST_F(SitaskProcess, RfInputTablesThroughTheJournalAndAStopThatClearsTheAlarms) {
    Module module(root_, RF_MODULE);
    ASSERT_TRUE(module.ready());
    Sitask task({"-s", "1"});
    // sitaskStarted must appear exactly once for input 1 before the port is looked at.
    ASSERT_TRUE(vornal::test::waitFor([] { return journalCount("1 sitaskStarted") == 1; }));
    ASSERT_TRUE(vornal::test::waitFor([] { return !listeners(9200).empty(); }));
    EXPECT_EQ(listeners(9200), std::set<std::string>{"127.0.0.1"});
    const auto names = task.threadNames();
    EXPECT_TRUE(has(names, "SiHandler") && has(names, "Srv-9200") && has(names, "UDPrx")) << names.size();

    // Restarted by python3-thrift, fed by fpgasim: the stream, then the same written with another table version.
    peer("restart 9200");
    std::vector<std::string> streams;
    for (int version : {0, 1}) {
        // An empty fixture means it could not be built.
        const std::vector<uint8_t> fixture = sitest::buildFixture(root_.path(), 3, version);
        ASSERT_FALSE(fixture.empty());
        streams.emplace_back(fixture.begin(), fixture.end());
    }
    // Writes the chosen stream to a file and has fpgasim send it with rate argument 2000000 on RF
    // input 1.
    const auto feed = [&](size_t stream) {
        const std::string file = root_.file("/streams/fixture" + std::to_string(stream) + ".ts");
        std::ofstream(file, std::ios::binary) << streams[stream];
        std::string sent;
        EXPECT_EQ(0, runCommand(shellQuote(program("FPGASIM")) + " -r 2000000 rf:1=" + file, &sent)) << sent;
    };
    // Collects every PAT, PMT and CAT summary line the peer reads from the journal so far.
    const auto pushed = [] {
        std::set<std::string> lines;
        for (const char* kind : {"PAT", "PMT", "CAT"}) {
            for (auto& line : journalSummaries(kind)) lines.insert(line);
        }
        return lines;
    };
    feed(0);
    ASSERT_TRUE(vornal::test::waitFor([] { return journalCount("1 newPMT") == 2; }));
    EXPECT_GE(journalCount("1 newPAT"), 1u);
    // A PAT announced again with no time-out in between would mean the same version was pushed
    // twice.
    EXPECT_EQ(patsRepeatedWithoutTimeout(), 0u);
    EXPECT_EQ(journalCount("1 newCAT"), 1u);
    EXPECT_EQ(pushed(), expectedSummaries(streams[0], "1"));
    feed(0);  // repetitions add nothing
    feed(1);
    ASSERT_TRUE(vornal::test::waitFor([] { return journalCount("1 newPMT") == 4; }));
    EXPECT_GE(journalCount("1 newPAT"), 2u);
    EXPECT_EQ(patsRepeatedWithoutTimeout(), 0u);
    // The CAT is still announced only once after the version 1 stream.
    EXPECT_EQ(journalCount("1 newCAT"), 1u);
    // Pushed summaries accumulate in the journal, so the expected set is the union of both
    // streams' summaries.
    std::set<std::string> both = expectedSummaries(streams[0], "1");
    for (auto& line : expectedSummaries(streams[1], "1")) both.insert(line);
    EXPECT_EQ(pushed(), both);

    // A stop sends nothing and clears the data alarms and the stream-time flag 0x1000, leaving the other bits.
    ASSERT_EQ(Module::get("rfin 1 alarms"), "ok 0\n");
    const auto ctl = [](const std::string& command) {
        std::string answer;
        runCommand(shellQuote(program("MODULESIM")) + " ctl " + command, &answer);
        return answer;
    };
    // Two data alarms are raised on input 1 through modulesim's control command.
    ctl("alarmid set rfin 1 400");
    ctl("alarmid set rfin 1 404");
    EXPECT_NE(Module::get("rfin 1 alarms"), "ok 0\n");
    const unsigned long status = std::stoul(Module::get("rfin 1 status").substr(3));
    // Example: a status of 5 becomes 5 | 0x1000 | 0x2 = 0x1007. After the stop it must read 7,
    // with 0x1000 gone and 0x2 kept.
    ASSERT_EQ(ctl("set rfin 1 status " + std::to_string(status | 0x1000 | 0x2)), "ok\n");
    ASSERT_EQ(ctl("release"), "ok\n");  // the value stays, no longer held
    peer("stop 9200");
    EXPECT_TRUE(vornal::test::waitFor([] { return Module::get("rfin 1 alarms") == "ok 0\n"; }));
    EXPECT_EQ(Module::get("rfin 1 status"), "ok " + std::to_string((status | 0x2) & ~0x1000UL) + "\n");
    // Stopped with the feed gone: a running input would report its PAT missing within 5 s.
    const size_t before = journal().size();
    // Sleeps one second past that 5 s window.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(journal().size(), before);

    EXPECT_EQ(task.terminate(), 0);
    EXPECT_EQ(Module::get("rfin 1 alarms"), "ok 0\n") << "the block stays";
}

// The answer lines of the python3-thrift peer for the calls.
std::vector<std::string> ask(int port, const std::string& calls) {
    // The calls go through a file under the scratch root because the peer reads them from standard
    // input.
    const std::string in = vornal::rootedPath("/tmp/ask.json");
    std::ofstream(in) << calls;
    std::istringstream lines(peer("ask " + std::to_string(port) + " < " + shellQuote(in)));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

std::string rawAnswer(const std::vector<std::string>& sections) {
    // Example: one section of bytes 0x01 0xAB gives ["01ab"]. Further sections follow after a
    // comma and a space.
    std::string out = "[";
    for (const auto& s : sections) {
        std::string h;
        for (unsigned char c : s) {
            static const char digits[] = "0123456789abcdef";
            h += digits[c >> 4];
            h += digits[c & 15];
        }
        out += (out.size() > 1 ? ", \"" : "\"") + h + "\"";
    }
    return out + "]";
}

// A table from the hex of its binary encoding.
template <typename T>
T fromBinary(const std::string& hex) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    // Reads two hex digits at a time, and an odd trailing digit is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const uint8_t byte = static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16));
        buffer->write(&byte, 1);
    }
    T table;
    apache::thrift::protocol::TBinaryProtocol protocol(buffer);
    // The bytes are decoded with Thrift's binary protocol into the generated table type.
    table.read(&protocol);
    return table;
}

// The real task on RF input 1, fed the fixture with an NIT and SDT of another network and a TDT and TOT of today:
// one push per actual table, python3-thrift's answers equal what libdvbpsi finds and decodes, the mux time and its
// status flag, a dump, and a stop that answers the defaults.
TEST_F(SitaskProcess, RfInputSiTablesAnsweredToPython) {
    namespace tables = vornal::thrift::dvb_tables;
    Module module(root_, RF_MODULE);
    ASSERT_TRUE(module.ready());
    Sitask task({"-s", "1"});
    ASSERT_TRUE(vornal::test::waitFor([] { return journalCount("1 sitaskStarted") == 1; }));
    ASSERT_TRUE(vornal::test::waitFor([] { return !listeners(9200).empty(); }));
    peer("restart 9200");

    std::vector<uint8_t> stream = sitest::buildFixture(root_.path(), 3);
    ASSERT_FALSE(stream.empty());
    sitest::appendOnPid(stream, 0x0010, {sitest::twoLoopSection(0x41, 0x3002, 6, 0, 1, 0x600),
                                 sitest::twoLoopSection(0x41, 0x3002, 6, 1, 1, 0x601)});
    sitest::appendOnPid(stream, 0x0011, {sitest::sdtSection(0x46, 0x600, 0x3002, 5, 7, "Otra")});
    // The TOT carries today + 1, so the mux time answered later must be at least that.
    const int64_t today = static_cast<int64_t>(::time(nullptr));  // later than the build time the task starts from
    std::string totBody;
    // The five time bytes are stored most significant first, shifting by 32, 24, 16, 8 and 0 bits.
    for (int i = 4; i >= 0; --i) totBody += static_cast<char>(sitest::dvbTime(today + 1) >> (8 * i));
    // The two bytes after the time are 0xF000: the top four bits set and a descriptor loop length
    // of 0.
    const std::string tot = sitest::shortSection(0x73, totBody + sitest::u16(0xF000), true);
    sitest::appendOnPid(stream, 0x0014, {sitest::timeSection(0x70, today), tot});
    const std::string file = root_.file("/streams/si.ts");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    std::string sent;
    ASSERT_EQ(0, runCommand(shellQuote(program("FPGASIM")) + " -r 2000000 rf:1=" + file, &sent)) << sent;
    ASSERT_TRUE(vornal::test::waitFor([] { return journalCount("1 newEITpf") == 2 && journalCount("1 newPMT") == 2; }));
    EXPECT_EQ(journalCount("1 newNITactual"), 1u);
    EXPECT_EQ(journalCount("1 newSDTactual"), 1u);

    const std::string ts(stream.begin(), stream.end());
    // The sections libdvbpsi finds on each listed PID are the reference for every raw answer
    // below.
    auto found = sitest::libdvbpsiSections(stream, {0x0000, 0x0001, 0x0010, 0x0011, 0x0014, 0x1000});
    const auto nitActual = sitest::lastCopies(found[0x0010], 0x40, -1);
    const tables::NIT nit = peer::decodeSI(peer::packets({nitActual.begin(), nitActual.end()}, 0x0010, 2)).nits.at(0);
    const auto sdtActual = sitest::lastCopies(found[0x0011], 0x42, sitest::TSID);
    const auto sdtOther = sitest::lastCopies(found[0x0011], 0x46, 0x600);
    const auto nitOther = sitest::lastCopies(found[0x0010], 0x41, 0x3002);
    const std::string nid = std::to_string(nit.networkId);
    // The answers come back one line per call, in order, so each index below belongs to one call
    // in this list.
    const auto answers = ask(9200, R"([["getbPAT"], ["gettPAT"], ["getbCAT"], ["gettCAT"], ["getbPMT", 101],
        ["gettPMT", 101], ["getbNIT", 64, )" + nid + R"(], ["gettNIT", 64, )" + nid + R"(], ["getbNIT", 65, 12290],
        ["gettNIT", 65, 12290], ["getbSDT", 66, 1110, 8483], ["gettSDT", 66, 1110, 8483], ["getbSDT", 70, 1536, 12290],
        ["gettSDT", 70, 1536, 12290], ["getbBAT", 3073], ["getbTOT"], ["gettTOT"], ["getDvbNetworks"],
        ["getDvbMuxes"], ["getDvbBouquets"], ["getMuxTime"], ["getbPMT", 999], ["gettPMT", 999],
        ["getbSDT", 66, 1110, 12290], ["dumpSitask", "night", "mux"], ["dumpSitask", "..", "mux"]])");
    // 26 answers, one for each call.
    ASSERT_EQ(answers.size(), 26u);
    EXPECT_EQ(answers[0], rawAnswer(sitest::lastCopies(found[0x0000], 0x00, -1)));
    EXPECT_EQ(fromBinary<tables::PAT>(answers[1]), peer::decodePAT(ts).pats.back());
    EXPECT_EQ(answers[2], rawAnswer(sitest::lastCopies(found[0x0001], 0x01, -1)));
    EXPECT_EQ(fromBinary<tables::CAT>(answers[3]), peer::decodeCAT(ts).cats.back());
    EXPECT_EQ(answers[4], rawAnswer(sitest::lastCopies(found[0x1000], 0x02, 101)));
    EXPECT_EQ(fromBinary<tables::PMT>(answers[5]), peer::decodePMT(ts, 101).pmts.back());
    EXPECT_EQ(answers[6], rawAnswer(sitest::lastCopies(found[0x0010], 0x40, nit.networkId)));
    EXPECT_EQ(fromBinary<tables::NIT>(answers[7]), nit);
    EXPECT_EQ(answers[8], rawAnswer(nitOther));
    EXPECT_EQ(fromBinary<tables::NIT>(answers[9]),
              peer::decodeSI(peer::packets({nitOther.begin(), nitOther.end()}, 0x0010, 2)).nits.at(0));
    EXPECT_EQ(answers[10], rawAnswer(sdtActual));
    EXPECT_EQ(fromBinary<tables::SDT>(answers[11]),
              peer::decodeSI(peer::packets({sdtActual.begin(), sdtActual.end()}, 0x0011, 2)).sdts.at(0));
    EXPECT_EQ(answers[12], rawAnswer(sdtOther));
    EXPECT_EQ(fromBinary<tables::SDT>(answers[13]),
              peer::decodeSI(peer::packets({sdtOther.begin(), sdtOther.end()}, 0x0011, 2)).sdts.at(0));
    EXPECT_EQ(answers[14], rawAnswer(sitest::lastCopies(found[0x0011], 0x4A, 0x0C01)));
    EXPECT_EQ(answers[15], rawAnswer({tot}));
    EXPECT_EQ(fromBinary<tables::TOT>(answers[16]), peer::decodeSI(peer::packets({tot}, 0x0014)).tots.at(0));
    // 12290 is 0x3002, the id given to the appended NIT and SDT of the other network.
    EXPECT_EQ(answers[17], "[[64, " + nid + ", " + std::to_string(nit.version) + "], [65, 12290, 6]]");
    EXPECT_EQ(answers[18], "[[66, 1110, 8483, " + std::to_string(peer::decodeSI(peer::packets(
        {sdtActual.begin(), sdtActual.end()}, 0x0011, 2)).sdts.at(0).version) + "], [70, 1536, 12290, 5]]");
    // 3073 is 0x0C01, the same id used for the BAT at index 14.
    EXPECT_EQ(answers[19], "[[3073, 2]]");
    // The mux time is expected between today + 1 and ten minutes later.
    const int64_t muxTime = std::stoll(answers[20]);
    EXPECT_GE(muxTime, today + 1);
    EXPECT_LT(muxTime, today + 600);
    // Program 999 is not in the stream, so it gets an empty raw answer and a decoded PMT with
    // version -1.
    EXPECT_EQ(answers[21], "[]");
    EXPECT_EQ(fromBinary<tables::PMT>(answers[22]).version, -1);
    // No SDT exists for this combination, so the answer is empty.
    EXPECT_EQ(answers[23], "[]");
    // A dump folder named .. is answered with -1.
    EXPECT_EQ(answers[25], "-1");
    const std::string status = Module::get("rfin 1 status");
    ASSERT_EQ(status.rfind("ok ", 0), 0u);
    // Flag 0x1000 must be up in the input status while the task has a stream time.
    EXPECT_NE(std::stoul(status.substr(3)) & 0x1000, 0u) << status;

    // The dump: one file per complete table under the input's folder, the count their bytes.
    std::vector<std::string> folders;
    ASSERT_TRUE(vornal::readDirectory("/tmp/vornal/inTables", folders));
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].rfind("rf", 0), 0u);
    // The dump goes under the single input folder, in the night/mux path the call named.
    const std::string dump = "/tmp/vornal/inTables/" + folders[0] + "/night/mux";
    std::vector<std::string> files;
    ASSERT_TRUE(vornal::readDirectory(dump, files));
    // The answer to the dump call must equal the total size of the files written.
    size_t bytes = 0;
    for (const auto& f : files) {
        std::string text;
        ASSERT_TRUE(vornal::readFILEtoString(dump + "/" + f, text));
        bytes += text.size();
    }
    EXPECT_EQ(answers[24], std::to_string(bytes));
    std::string nitFile;
    // The NIT actual file is named from the network id and version, and holds that table's last
    // copies joined together.
    ASSERT_TRUE(vornal::readFILEtoString(dump + "/NITact_" + nid + "_v" + std::to_string(nit.version) + ".bin",
                                         nitFile));
    std::string nitSections;
    for (const auto& s : sitest::lastCopies(found[0x0010], 0x40, nit.networkId)) nitSections += s;
    EXPECT_EQ(nitFile, nitSections);
    EXPECT_EQ(files.size(), 12u) << "PAT, 2 PMT, CAT, 2 SDT, 2 NIT, BAT, TOT, 2 EIT";

    // Stopped: the defaults, and the time flag down.
    peer("stop 9200");
    // After the stop the service still answers, with 0, [] and [].
    const auto after = ask(9200, R"([["getMuxTime"], ["getDvbNetworks"], ["getbTOT"]])");
    EXPECT_EQ(after, (std::vector<std::string>{"0", "[]", "[]"}));
    EXPECT_EQ(std::stoul(Module::get("rfin 1 status").substr(3)) & 0x1000, 0u);
    EXPECT_EQ(task.terminate(), 0);
}

TEST_F(SitaskProcess, IpModeServesEveryIpInput) {
    Module module(root_, R"({"rfInputs": 0, "ipInputs": 2, "cams": 0, "rfOutputs": 0, "mptsOutputs": 0,
                             "sptsOutputs": 0, "ftaChains": 0})");
    ASSERT_TRUE(module.ready());
    Sitask task({"--ip"});
    // The two IP inputs appear in the journal as 257 and 258.
    ASSERT_TRUE(vornal::test::waitFor([] { return journalCount("258 sitaskStarted") == 1; }));
    EXPECT_EQ(journalCount("257 sitaskStarted"), 1u);
    ASSERT_TRUE(vornal::test::waitFor([] { return !listeners(9209).empty(); }));
    // Each IP input gets its own port, 9208 or 9209, on the loopback address.
    EXPECT_EQ(listeners(9208), std::set<std::string>{"127.0.0.1"});
    EXPECT_EQ(listeners(9209), std::set<std::string>{"127.0.0.1"});
    const auto names = task.threadNames();
    // Two handlers and two queue receivers, one per input, but only one MuxedUDPrx.
    EXPECT_TRUE(has(names, "SiHandler", 2) && has(names, "Srv-9208") && has(names, "Srv-9209") &&
                has(names, "QueueRx", 2) && has(names, "MuxedUDPrx"));
    EXPECT_EQ(task.terminate(), 0);
}

TEST_F(SitaskProcess, IpModeWithoutIpInputsIdlesUntilEnded) {
    Module module(root_, RF_MODULE);
    ASSERT_TRUE(module.ready());
    Sitask task({"--ip"});
    // With no IP input the task only waits for SIGTERM: it runs one thread and writes no journal
    // line.
    ASSERT_TRUE(vornal::test::waitFor([&] { return task.catchesTerm(); }));
    EXPECT_EQ(task.threadNames().size(), 1u);
    EXPECT_EQ(task.terminate(), 0);
    EXPECT_TRUE(journal().empty());
}

}  // namespace
