// The slave agent's input SI reader against the real task: RdHora, RdFicheroTablasSI, RdFicheroResumen and the
// time flag of the controller status, called with Python's xmlrpc.client, while sitask serves RF input 1 fed by
// fpgasim; the task's own answers come from python3-thrift.
#include "sitask_test_support.h"

#include <platform/files.h>
#include <platform/paths.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "running_agent.h"

namespace {

using vornal::test::runCommand;
using vornal::test::shellQuote;

// The module the agent simulates has one RF input and no IP inputs, CAMs, chains or outputs, so
// input 1 in every call below is that single RF input.
const char* const MODULE = R"J({"rfInputs": 1, "ipInputs": 0, "cams": 0, "ftaChains": 0, "rfOutputs": 0,
                                "mptsOutputs": 0, "sptsOutputs": 0})J";

// One call of the agent; its reply as JSON.
nlohmann::json agentCall(const std::string& method, const std::string& params) {
    // The request is one JSON array of method name and parameter list; any reply count other than
    // one gives null, which equals none of the values the test expects.
    const auto replies = esclavo_test::callAgent({"[\"" + method + "\", " + params + "]"});
    if (replies.size() != 1) return nullptr;
    // Parsing without exceptions turns a malformed reply into a discarded value instead of
    // aborting the test.
    return nlohmann::json::parse(replies[0], nullptr, false);
}

// The bytes of a base64 reply value (printed by the peer as latin-1 text).
std::string blob(const nlohmann::json& reply) {
    // Any reply without an object carrying "base64" at index 1 gives "?" rather than throwing.
    if (!reply.is_array() || reply.size() < 2 || !reply[1].is_object() || !reply[1].contains("base64")) return "?";
    const std::string utf8 = reply[1]["base64"].get<std::string>();
    std::string out;
    // A latin-1 byte at or above 0x80 arrives as a two-byte UTF-8 sequence and is folded back:
    // 0xC3 0xA9 gives ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9. A lead byte with
    // no follower at the end is dropped.
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (i + 1 < utf8.size()) {
            out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        }
    }
    return out;
}

// The python3-thrift peer's answers to calls on the task's port.
std::vector<nlohmann::json> taskAnswers(const std::string& calls) {
    // The calls travel through a file under the scratch root into the peer script's standard
    // input, and the peer prints one JSON line per answer.
    const std::string in = vornal::rootedPath("/tmp/ask.json");
    std::ofstream(in) << calls;
    const std::string script = vornal::test::sourceDir() + "/apps/sitask/tests/sitask_peer.py";
    std::string out;
    runCommand("/usr/bin/python3 " + shellQuote(script) + " ask 9200 < " + shellQuote(in), &out);
    std::vector<nlohmann::json> answers;
    std::istringstream lines(out);
    // Each output line is parsed without exceptions, so the answer count always equals the line
    // count, even when a line is malformed.
    for (std::string line; std::getline(lines, line);) answers.push_back(nlohmann::json::parse(line, nullptr, false));
    return answers;
}

std::string fromHex(const std::string& hex) {
    std::string out;
    // Two hex digits per byte, and an odd trailing digit is ignored: "0a1" gives the single byte
    // 0x0A.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string joinedSections(const nlohmann::json& hexList) {
    std::string out;
    // The task answers with a list of per-section hex strings; concatenated in order they must
    // equal the agent's single file of sections.
    for (const auto& h : hexList) out += fromHex(h.get<std::string>());
    return out;
}

// Returns -1 for an unreadable reply or status, and otherwise the timeOk field of the first RF
// input entry, again -1 if that field is absent.
int rfTimeOk() {
    const nlohmann::json reply = agentCall("GetAlarmasEstadoControlador", "[0]");
    if (!reply.is_array() || reply.size() < 2 || !reply[1].is_string()) return -1;
    const nlohmann::json status = nlohmann::json::parse(reply[1].get<std::string>(), nullptr, false);
    if (status.is_discarded() || !status.contains("inrf") || status["inrf"].empty()) return -1;
    return status["inrf"][0].value("timeOk", -1);
}

long long rdHora() {
    const nlohmann::json reply = agentCall("RdHora", "[1]");
    // Any reply whose first element is not 0, such as [-10001] before a time exists, gives -1, so
    // the waitFor below keeps polling until a real time is read.
    if (!reply.is_array() || reply.empty() || reply[0] != 0 || reply.size() < 2) return -1;
    return reply[1].get<long long>();
}

TEST(AgentOverTheTask, TimeSectionsAndSummariesOfRfInput1AreTheTasks) {
    esclavo_test::RunningAgent agent(nullptr, {}, MODULE);
    ASSERT_TRUE(esclavo_test::portOpen(8087)) << esclavo_test::readText(agent.err);
    const vornal::test::ScratchRoot& root = agent.module.root();
    root.write("/usr/bin/zvknet-backplane-subnet", "#!/bin/sh\necho '127.0.0.1 127.0.0.1'\n");
    ::chmod(root.file("/usr/bin/zvknet-backplane-subnet").c_str(), 0755);
    esclavo_test::Process task({sitest::program("SITASK"), "-s", "1"}, root.file("/tmp/sitask.out"),
                               root.file("/tmp/sitask.err"));
    // The task's port must accept connections before the first call reaches it.
    ASSERT_TRUE(vornal::test::waitFor([] { return esclavo_test::portOpen(9200); }));
    // With no stream fed yet, the agent reports -10001 for input 1.
    EXPECT_EQ(agentCall("RdHora", "[1]"), nlohmann::json::parse("[-10001]")) << "no time yet";
    EXPECT_EQ(taskAnswers(R"([["sitaskRestart", 1]])").size(), 1u);

    // The fixture is checked for emptiness before the extra sections are appended to it.
    std::vector<uint8_t> stream = sitest::buildFixture(root.path(), 3);
    ASSERT_FALSE(stream.empty());
    // The TDT carries the wall clock of the test run, which is why the agent's time can be
    // required to reach at least today.
    const int64_t today = static_cast<int64_t>(::time(nullptr));  // later than the build time the task starts from
    // The extra table 0x41 (sections 0 and 1 of 1) on PID 0x0010 and the table 0x46 on PID 0x0011
    // add another network and another transport stream. Together with the fixture's own tables,
    // they give the two networks and two muxes asserted below.
    sitest::appendOnPid(stream, 0x0010, {sitest::twoLoopSection(0x41, 0x3002, 6, 0, 1, 0x600),
                                         sitest::twoLoopSection(0x41, 0x3002, 6, 1, 1, 0x601)});
    sitest::appendOnPid(stream, 0x0011, {sitest::sdtSection(0x46, 0x600, 0x3002, 5, 7, "Otra")});
    const auto write = [&](const std::string& name, const std::vector<uint8_t>& ts) {
        const std::string file = root.file("/streams/" + name);
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
        return file;
    };
    // tables.ts is written before the time section is appended, so it holds the tables with no
    // time; si.ts holds both.
    const std::string tables = write("tables.ts", stream);
    sitest::appendOnPid(stream, 0x0014, {sitest::timeSection(0x70, today)});
    const std::string timed = write("si.ts", stream);
    std::string sent;
    // One run of the timed stream must succeed; after it the feeder repeats only tables.ts, so the
    // single TDT is the sole source of time.
    ASSERT_EQ(0, runCommand(shellQuote(sitest::program("FPGASIM")) + " -r 2000000 rf:1=" + timed, &sent)) << sent;
    // Then the tables alone, over and over, so that none ages out while a loaded run reads them; the time is the
    // one TDT's, counted on.
    esclavo_test::Process feeder({sitest::program("FPGASIM"), "-r", "2000000", "-n", "0", "rf:1=" + tables},
                                 root.file("/tmp/fpgasim.out"), root.file("/tmp/fpgasim.err"));

    ASSERT_TRUE(vornal::test::waitFor([] { return rdHora() > 0; }));
    const auto answers = taskAnswers(R"([["getMuxTime"], ["getDvbNetworks"], ["getDvbMuxes"]])");
    ASSERT_EQ(answers.size(), 3u);
    const long long agentTime = rdHora();
    // The agent reads its time after the task has answered getMuxTime, so it may be ahead by at
    // most the 5 seconds allowed here, and never behind.
    EXPECT_GE(agentTime, answers[0].get<long long>());
    EXPECT_LE(agentTime, answers[0].get<long long>() + 5);
    EXPECT_GE(agentTime, today);
    EXPECT_TRUE(vornal::test::waitFor([] { return rfTimeOk() == 1; }));

    // Sections of every network and transport stream the task lists, as the task gives them.
    const nlohmann::json& networks = answers[1];
    const nlohmann::json& muxes = answers[2];
    ASSERT_EQ(networks.size(), 2u);
    ASSERT_EQ(muxes.size(), 2u);
    // Braces make these two-character strings, 0x00 followed by 0x02, rather than a
    // count-and-character construction; each entry is appended after them.
    std::string summaryNetworks{0, 2}, summaryMuxes{0, 2};
    for (const auto& n : networks) {
        // The network id is masked to 16 bits because it can arrive negative: -32768 & 0xFFFF
        // gives 32768.
        const int tid = n[0].get<int>(), nid = n[1].get<int>() & 0xFFFF;
        const std::string args = std::to_string(tid) + ", " + std::to_string(nid);
        const auto sections = taskAnswers("[[\"getbNIT\", " + args + "]]");
        ASSERT_EQ(sections.size(), 1u);
        // The agent's file for input 1 and this table and network must hold the same bytes as the
        // sections the task returns.
        EXPECT_EQ(blob(agentCall("RdFicheroTablasSI", "[1, " + args + ", 0, 0]")), joinedSections(sections[0]));
        // Each network adds four bytes to the summary: table id, network id high byte then low
        // byte, and the low byte of its third field.
        summaryNetworks += std::string{static_cast<char>(tid), static_cast<char>(nid >> 8), static_cast<char>(nid),
                                       static_cast<char>(n[2].get<int>())};
    }
    for (const auto& m : muxes) {
        const int tid = m[0].get<int>() & 0xFF, tsid = m[1].get<int>() & 0xFFFF, onid = m[2].get<int>() & 0xFFFF;
        // getbSDT takes a signed byte and signed shorts, so the ids are cast before printing:
        // table 0x42 stays 66, and tsid 0x8001 is sent as -32767.
        const auto sections = taskAnswers("[[\"getbSDT\", " + std::to_string(static_cast<int8_t>(tid)) + ", " +
                                          std::to_string(static_cast<int16_t>(tsid)) + ", " +
                                          std::to_string(static_cast<int16_t>(onid)) + "]]");
        ASSERT_EQ(sections.size(), 1u);
        EXPECT_EQ(blob(agentCall("RdFicheroTablasSI", "[1, " + std::to_string(tid) + ", " + std::to_string(tsid) +
                                                          ", " + std::to_string(onid) + ", 99]")),
                  joinedSections(sections[0]))
            << tid;
        // Each mux adds six bytes to the summary: table id, onid high and low byte, tsid high and
        // low byte, and the low byte of its fourth field.
        summaryMuxes += std::string{static_cast<char>(tid),  static_cast<char>(onid >> 8), static_cast<char>(onid),
                                    static_cast<char>(tsid >> 8), static_cast<char>(tsid),
                                    static_cast<char>(m[3].get<int>())};
    }
    // The summary kinds are numbered per input: 1 lists networks and 2 lists muxes, each compared
    // with the bytes built up in the loops above.
    EXPECT_EQ(blob(agentCall("RdFicheroResumen", "[1, 1]")), summaryNetworks);
    EXPECT_EQ(blob(agentCall("RdFicheroResumen", "[1, 2]")), summaryMuxes);

    // A withdrawn time: the task stopped.
    EXPECT_EQ(taskAnswers(R"([["sitaskStop"]])").size(), 1u);
    // Once the task has stopped, the agent falls back to -10001 and the input's timeOk drops to 0.
    EXPECT_EQ(agentCall("RdHora", "[1]"), nlohmann::json::parse("[-10001]"));
    EXPECT_TRUE(vornal::test::waitFor([] { return rfTimeOk() == 0; }));
    // The feeder runs with -n 0 and keeps going until it is stopped here.
    feeder.terminate();
    task.terminate();
}

}  // namespace
