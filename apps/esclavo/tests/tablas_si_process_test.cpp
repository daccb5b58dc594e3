// The SI table file and SAP methods against the running agent, called with
// Python's XML-RPC client: an input's sections and summaries against what
// python3-thrift gets from the same real PSI/SI task, fed by fpgasim; the headend's tables made by
// libdvbpsi's generators stored as rows the sqlite3 CLI shows and records
// python3-thrift's JSON protocol reads back as libdvbpsi's decoders read the
// sections; SAP reaching a recording service manager first on PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <constants/platform.h>
#include <platform/files.h>
#include <testsupport/scratch.h>
#include <testsupport/testsupport.h>

#include "agent_suite.h"
#include "fed_task.h"
#include "out_tables_types.h"
#include "tables.h"

namespace {

using namespace esclavo_test;
using vornal::test::runCommand;
using vornal::test::shellQuote;
namespace dvb = vornal::thrift::dvb_tables;

// The output table's name, which is also the name of its marker file under PATH_TABLE_MARKERS.
const std::string kTable = "TablasDVBSalida";

// Two lowercase digits per byte, high nibble first; for example the byte 0x4A becomes "4a". Used
// to build the {"hex": ...} parameters.
std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Reverses toHex two digits at a time; a trailing odd digit is dropped because the loop needs both
// characters, so "4a0" gives the single byte 0x4A.
std::string fromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Sections are concatenated back to back with no separator, which is the blob form the agent takes
// and gives back.
std::string joinedSections(const std::list<std::string>& sections)
{
    std::string out;
    for (const std::string& s : sections)
        out += s;
    return out;
}

// Runs si_peer.py with the arguments and input; its output lines.
std::vector<std::string> peerLines(const RunningAgent& a, const std::string& arguments, const std::string& input)
{
    // The input is written to a file in the module's /tmp and fed to the script on stdin.
    const std::string in = a.module.file("/tmp/si_peer.in");
    std::ofstream(in, std::ios::binary) << input;
    const std::string peer = vornal::test::sourceDir() + "/apps/esclavo/tests/si_peer.py";
    std::string out;
    // The arguments are passed to the shell unquoted, so callers pass them already split into
    // words.
    runCommand(shellQuote(vornal::test::python()) + " " + shellQuote(peer) + " " + arguments + " < " +
                   shellQuote(in),
               &out);
    // One element per output line; the script answers each request on its own line.
    std::vector<std::string> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Joins the calls into one JSON list and has si_peer.py send them to the agent on port 8087; each
// reply comes back as one line, in call order.
std::vector<std::string> callSI(const RunningAgent& a, const std::vector<std::string>& calls)
{
    std::string list = "[";
    for (size_t i = 0; i < calls.size(); i++)
        list += (i ? ", " : "") + calls[i];
    return peerLines(a, "call http://127.0.0.1:8087/RPC2", list + "]");
}

// Wraps a single method and its parameters as a one-call list; an empty string when the script
// printed nothing.
std::string callOne(const RunningAgent& a, const std::string& method, const std::string& params)
{
    const auto lines = callSI(a, {"[\"" + method + "\", " + params + "]"});
    return lines.empty() ? "" : lines[0];
}

// Trailing newlines are stripped so a single value compares directly, while several rows keep the
// newlines between them.
std::string sql(const RunningAgent& a, const std::string& statement)
{
    std::string out;
    runCommand("sqlite3 " + shellQuote(a.module.file(vornal::DB_CONFIG_LOCAL)) + " " + shellQuote(statement), &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The "hex" of a reply [0, {"hex": h}]; "(reply)" for any other reply.
std::string replyHex(const std::string& reply)
{
    // The head is 13 characters and the reply ends with 3 more; for example [0, {"hex": "ab"}]
    // yields "ab", and [0, {"hex": ""}] yields an empty string.
    const std::string head = "[0, {\"hex\": \"";
    if (reply.rfind(head, 0) != 0 || reply.size() < head.size() + 3)
        return "(" + reply + ")";
    return reply.substr(head.size(), reply.size() - head.size() - 3);
}

// The tests that use agent_ share the suite's agent; the others start their own.
class SiTableMethods : public AgentSuite {};

// Builds its own module with inputs only and a PSI/SI task fed with the current time, then
// compares the agent's answers with the task's own answers.
TEST(InputSiTables, SectionsAndSummariesAreTheRealTasks)
{
    RunningAgent a(nullptr, {}, inputsOnlyModule(2, 1).c_str());
    FedTask fed(a.module, static_cast<int64_t>(::time(nullptr)));
    // On failure, shows the task's last answer and its stderr.
    ASSERT_TRUE(fed.ready()) << fed.lastAnswer() << readText(a.module.file("/tmp/sitask.err"));
    {
        const std::string source = "1";
        const std::string port = "9200";
        // The task on port 9200 lists its networks and its muxes, one line each.
        const auto lists = peerLines(a, "task " + port, R"([["networks"], ["muxes"]])");
        ASSERT_EQ(lists.size(), 2u) << port;
        // The task's own lists, [[tid, nid, version] ...] and [[tid, onid, tsid, version] ...].
        std::vector<std::vector<int>> networks, muxes;
        for (int k = 0; k < 2; k++) {
            std::string text = lists[k];
            // Brackets and commas become spaces so the stream reads plain integers; for example
            // [[64, 12289, 3]] reads as 64 12289 3.
            for (char& c : text)
                if (c == '[' || c == ']' || c == ',')
                    c = ' ';
            std::istringstream in(text);
            // Each network item holds 3 numbers (tid, nid, version) and each mux item holds 4
            // (tid, onid, tsid, version).
            const int width = k == 0 ? 3 : 4;
            // The loop stops at the first group that fails to start, and each complete group
            // becomes one item.
            for (std::vector<int> item(width); in >> item[0];) {
                for (int i = 1; i < width; i++)
                    in >> item[i];
                (k == 0 ? networks : muxes).push_back(item);
            }
        }
        ASSERT_EQ(networks.size(), 2u);
        ASSERT_EQ(muxes.size(), 2u);

        std::string asks = "[", calls;
        std::vector<std::string> rd;
        // Each NIT is asked of the task by table id and network id, and of the agent with the same
        // ids and two zeros.
        for (const auto& n : networks) {
            asks += "[\"nit\", " + std::to_string(n[0]) + ", " + std::to_string(n[1]) + "], ";
            rd.push_back("[\"RdFicheroTablasSI\", [" + source + ", " + std::to_string(n[0]) + ", " +
                         std::to_string(n[1]) + ", 0, 0]]");
        }
        // An SDT is asked as tid, tsid, onid, taken from m[0], m[2] and m[1]; the agent's call
        // carries 99 as its last value, and the reply must still equal the task's.
        for (const auto& m : muxes) {
            asks += "[\"sdt\", " + std::to_string(m[0]) + ", " + std::to_string(m[2]) + ", " +
                    std::to_string(m[1]) + "], ";
            rd.push_back("[\"RdFicheroTablasSI\", [" + source + ", " + std::to_string(m[0]) + ", " +
                         std::to_string(m[2]) + ", " + std::to_string(m[1]) + ", 99]]");
        }
        // A network the task does not have closes both lists, so there are 5 task lines.
        asks += "[\"nit\", 64, 39321]]";
        rd.push_back("[\"RdFicheroTablasSI\", [" + source + ", 64, 39321, 0, 0]]");
        // Summaries 1 and 2, appended after the five table calls.
        rd.push_back("[\"RdFicheroResumen\", [" + source + ", 1]]");
        rd.push_back("[\"RdFicheroResumen\", [" + source + ", 2]]");
        const auto task = peerLines(a, "task " + port, asks);
        const auto replies = callSI(a, rd);
        // 2 NITs, 2 SDTs and the unknown NIT from the task; the agent gives the same 5 answers
        // plus the 2 summaries.
        ASSERT_EQ(task.size(), 5u);
        ASSERT_EQ(replies.size(), 7u);
        // Each task line is already a quoted hex string, so it goes into the expected reply
        // verbatim.
        for (size_t i = 0; i < 5; i++)
            EXPECT_EQ(replies[i], "[0, {\"hex\": " + task[i] + "}]") << rd[i];
        // The actual NIT comes in two sections; an unknown network in none.
        const std::string nit = fromHex(replyHex(replies[0]));
        // The input's NIT must span exactly two sections.
        EXPECT_EQ(dvb::rawSectionsToList(nit).size(), 2u) << source;
        EXPECT_EQ(replies[4], "[0, {\"hex\": \"\"}]");
        // Summaries decode in Python to the task's lists.
        EXPECT_EQ(peerLines(a, "summary 1 " + replyHex(replies[5]), "").at(0), lists[0]);
        EXPECT_EQ(peerLines(a, "summary 2 " + replyHex(replies[6]), "").at(0), lists[1]);
    }
}

TEST_F(SiTableMethods, UnsupportedIdsAndInputsWithoutATaskAnswerTheirCodes)
{
    RunningAgent& a = *agent_;
    std::vector<std::string> calls = {
        R"(["RdFicheroTablasSI", [1, 67, 12289, 0, 0]])", R"(["RdFicheroTablasSI", [1, 0, 0, 0, 0]])",
        R"(["RdFicheroResumen", [1, 3]])",                R"(["RdFicheroResumen", [1, 0]])",
    };
    // On input 1, an unsupported table id answers -8050 and an unsupported summary kind answers
    // -9050.
    std::vector<std::string> expected = {"[-8050]", "[-8050]", "[-9050]", "[-9050]"};
    // RF 3 has a port nobody serves, RF 9 and IP 384 no port, 385 and 0 are
    // no input.
    for (const char* input : {"3", "9", "384", "385", "0"}) {
        const std::string s = input;
        calls.push_back("[\"RdFicheroTablasSI\", [" + s + ", 64, 12289, 0, 0]]");
        calls.push_back("[\"RdFicheroTablasSI\", [" + s + ", 70, 512, 8917, 0]]");
        calls.push_back("[\"RdFicheroResumen\", [" + s + ", 1]]");
        calls.push_back("[\"RdFicheroResumen\", [" + s + ", 2]]");
        for (const char* code : {"[-8002]", "[-8004]", "[-9001]", "[-9002]"})
            expected.push_back(code);
    }
    // Too few parameters, and an input given as a string; expected stops short of these two, which
    // are checked as faults below.
    calls.push_back(R"(["RdFicheroTablasSI", [1, 64]])");
    calls.push_back(R"(["RdFicheroResumen", ["1", 1]])");
    const auto replies = callSI(a, calls);
    ASSERT_EQ(replies.size(), calls.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(replies[i], expected[i]) << calls[i];
    EXPECT_EQ(replies[replies.size() - 2].rfind("{\"fault\": ", 0), 0u);
    EXPECT_EQ(replies.back().rfind("{\"fault\": ", 0), 0u);
    // The refusals and faults must leave the agent running.
    EXPECT_TRUE(a.agent->running());
}

// ---- The headend's tables, made by libdvbpsi.

dvb::Descriptor descriptor(int tag, const std::string& data)
{
    dvb::Descriptor d;
    d.tag = tag;
    d.data = data;
    return d;
}

// A NIT with table id 0x40 whose extension and network id are both 0x3001, with a name descriptor
// and transport streams 1 to 3, each carrying the same two fixed descriptors.
dvb::NIT nit(int version, const std::string& name)
{
    dvb::NIT t;
    t.tableId = 0x40;
    t.extension = t.networkId = 0x3001;
    t.version = version;
    t.currentNext = true;
    t.descriptors = {descriptor(0x40, name)};
    for (int ts = 1; ts <= 3; ts++) {
        dvb::NITTS e;
        e.tsid = ts;
        e.origNetworkId = 0x22D4;
        e.descriptors = {descriptor(0x41, std::string("\x00\x01\x01\x00\x02\x01", 6)),
                         descriptor(0x83, std::string("\x00\x01\xFC\x01", 4))};
        t.ts.push_back(e);
    }
    return t;
}

// Service ids start at 0x101; the EIT schedule is set on even services and free CA on multiples of
// 3, so with 3 services only 0x102 has a schedule and only 0x103 is scrambled.
dvb::SDT sdt(int tsid, int version, int services, const std::string& name)
{
    dvb::SDT t;
    t.tableId = 0x42;
    t.extension = tsid;
    t.version = version;
    t.currentNext = true;
    t.origNetworkId = 0x22D4;
    for (int i = 1; i <= services; i++) {
        dvb::SDTService s;
        s.serviceId = 0x100 + i;
        s.eitSchedule = i % 2 == 0;
        s.eitPresent = true;
        s.runningStatus = 4;
        s.freeCA = i % 3 == 0;
        const std::string service = name + " " + std::to_string(i);
        // Six fixed bytes, then a length byte and the service name, so the name starts at offset
        // 7, which is why the checks read substr(7).
        s.descriptors = {descriptor(0x48, std::string("\x01\x04Prov", 6) + static_cast<char>(service.size()) + service)};
        t.services.push_back(s);
    }
    return t;
}

// libdvbpsi writes 0x42 into every SDT it generates: an SDT other gets its
// table id (and CRC) here.
std::list<std::string> asOther(std::list<std::string> sections)
{
    // Changing the table id invalidates the section's CRC, so the CRC is recomputed after each
    // change.
    for (std::string& s : sections) {
        s[0] = 0x46;
        peer::fixCrc(s);
    }
    return sections;
}

template <class T>
T fromBinary(const std::string& bytes)
{
    // The buffer copies the bytes, so the const_cast only meets the constructor's signature and
    // nothing writes through it.
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())), static_cast<uint32_t>(bytes.size()),
        apache::thrift::transport::TMemoryBuffer::COPY);
    apache::thrift::protocol::TBinaryProtocol protocol(buffer);
    T t;
    t.read(&protocol);
    return t;
}

// The record of the row as python3-thrift's JSON protocol reads it.
template <class T>
T storedRecord(const RunningAgent& a, int type, int row)
{
    // The stored text goes through the Python JSON reader, which prints the record in binary as
    // hex; with no line, an empty T makes the comparison fail instead of crashing.
    const std::string text = sql(a, "SELECT datosTablaThrift FROM TablasDVBSalida WHERE idTablasDVBSalida = " +
                                        std::to_string(row) + ";");
    const auto lines = peerLines(a, "record " + std::to_string(type), text);
    EXPECT_EQ(lines.size(), 1u) << text;
    return lines.empty() ? T() : fromBinary<T>(fromHex(lines[0]));
}

// wrFicheroTablasSI of the blob; the marker is removed first.
std::string write(const RunningAgent& a, int type, int output, const std::string& blob)
{
    // Deleting the marker first means marker() then reflects only this write.
    vornal::DeleteFile(vornal::PATH_TABLE_MARKERS + kTable);
    return callOne(a, "wrFicheroTablasSI",
                   "[" + std::to_string(type) + ", " + std::to_string(output) + ", {\"hex\": \"" + toHex(blob) + "\"}]");
}

bool marker() { return vornal::FileExists(vornal::PATH_TABLE_MARKERS + kTable); }

const char* const kRows =
    "SELECT idTablasDVBSalida, fk_idSalidasLogicas, tipoTabla, Estado, EstadoPendienteWR, EstadoBorrado "
    "FROM TablasDVBSalida ORDER BY idTablasDVBSalida;";

TEST_F(SiTableMethods, EachRecordTypeIsStoredAndReadsBackAsItsSections)
{
    RunningAgent& a = *agent_;
    // Starts from an empty table, since the expected rows below are numbered from 1.
    sql(a, "DELETE FROM TablasDVBSalida;");
    const auto nitSections = peer::NitTable::generate(nit(3, "Red d'Or"));
    const auto sdt1 = peer::SdtTable::generate(sdt(1, 2, 3, "L'Uno"));
    const auto sdt2 = peer::SdtTable::generate(sdt(2, 5, 2, "Dos"));
    const auto other1 = asOther(peer::SdtTable::generate(sdt(0x20, 1, 2, "Otra")));
    const auto other2 = asOther(peer::SdtTable::generate(sdt(0x21, 7, 40, std::string(30, 'n'))));
    ASSERT_EQ(nitSections.size(), 1u);
    ASSERT_EQ(other1.size(), 1u);
    // 40 services with 30-character names do not fit in one section.
    ASSERT_GE(other2.size(), 2u);  // a sub-table of several sections
    // Two time offsets: ESP region 1 behind by 01:00, changing at MJD 0xE0C8
    // 01:00:00 to 02:00; "P'T" region 0 ahead by 00:00, no change known.
    const std::string lto = std::string("\xF0\x1C\x58\x1A", 4) + "ESP" +
                            std::string("\x07\x01\x00\xE0\xC8\x01\x00\x00\x02\x00", 10) + "P'T" +
                            std::string("\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10);

    struct Step {
        int type, output;
        std::string blob;
    } steps[] = {
        {0, 0, joinedSections(nitSections)},
        {1, 1, joinedSections(sdt1)},
        {1, 2, joinedSections(sdt2)},
        {2, 1, joinedSections(other1) + joinedSections(other2)},
        {5, 4, lto},
    };
    // Each write must answer 0 and recreate the marker.
    for (const Step& s : steps) {
        EXPECT_EQ(write(a, s.type, s.output, s.blob), "[0]") << s.type << " " << s.output;
        EXPECT_TRUE(marker()) << s.type;
    }
    // The row keys: the NIT and time offsets once for the module.
    EXPECT_EQ(sql(a, kRows), "1|0|0|0|1|0\n2|1|1|0|1|0\n3|2|1|0|1|0\n4|1|2|0|1|0\n5|0|5|0|1|0");

    // Each stored record must equal libdvbpsi's decoding of the same sections.
    EXPECT_EQ(storedRecord<dvb::NIT>(a, 0, 1), peer::NitTable::decode(nitSections).at(0));
    EXPECT_EQ(storedRecord<dvb::SDT>(a, 1, 2), peer::SdtTable::decode(sdt1).at(0));
    EXPECT_EQ(storedRecord<dvb::SDT>(a, 1, 3), peer::SdtTable::decode(sdt2).at(0));
    // The type-2 record holds the two SDT-other sub-tables in the order they were written.
    dvb::sdtOthers_file others;
    others.sdtOthers = {peer::SdtTable::decode(other1).at(0), peer::SdtTable::decode(other2).at(0)};
    EXPECT_EQ(storedRecord<dvb::sdtOthers_file>(a, 2, 4), others);
    EXPECT_EQ(others.sdtOthers[0].services[0].descriptors[0].data.substr(7), "Otra 1");
    // The second offset keeps default values apart from its country code.
    dvb::ltolist_file offsets;
    offsets.ltolist.resize(2);
    offsets.ltolist[0].countryCode = "ESP";
    offsets.ltolist[0].regionId = 1;
    offsets.ltolist[0].ltoPolarity = 1;
    offsets.ltolist[0].lto = 0x0100;
    offsets.ltolist[0].utcTimeOfChange = 0xE0C8010000;
    offsets.ltolist[0].ltoNext = 0x0200;
    offsets.ltolist[1].countryCode = "P'T";  // a quote in the record's text
    EXPECT_EQ(storedRecord<dvb::ltolist_file>(a, 5, 5), offsets);
    // Names holding quotes came back intact.
    EXPECT_EQ(storedRecord<dvb::SDT>(a, 1, 2).services.at(0).descriptors.at(0).data.substr(7), "L'Uno 1");

    // Updates: the first matching row gets the text and the pending flag, its
    // other columns kept; the other rows are untouched.
    sql(a, "UPDATE TablasDVBSalida SET Estado = 7, EstadoPendienteWR = 0, EstadoBorrado = 3;");
    // A new NIT sent for output 9 must update row 1 and leave its output column at 0, because the
    // NIT has one row for the module.
    const auto nitAgain = peer::NitTable::generate(nit(4, "Red nueva"));
    const auto sdt2Again = peer::SdtTable::generate(sdt(2, 6, 1, "Dos'"));
    EXPECT_EQ(write(a, 0, 9, joinedSections(nitAgain)), "[0]");
    // The SDT for output 2 updates row 3 only.
    EXPECT_EQ(write(a, 1, 2, joinedSections(sdt2Again)), "[0]");
    EXPECT_TRUE(marker());
    // Only rows 1 and 3 get the pending flag back, and Estado and EstadoBorrado keep their values
    // everywhere.
    EXPECT_EQ(sql(a, kRows), "1|0|0|7|1|3\n2|1|1|7|0|3\n3|2|1|7|1|3\n4|1|2|7|0|3\n5|0|5|7|0|3");
    EXPECT_EQ(storedRecord<dvb::NIT>(a, 0, 1), peer::NitTable::decode(nitAgain).at(0));
    EXPECT_EQ(storedRecord<dvb::SDT>(a, 1, 3), peer::SdtTable::decode(sdt2Again).at(0));
    // Row 2 still holds the first SDT.
    EXPECT_EQ(storedRecord<dvb::SDT>(a, 1, 2), peer::SdtTable::decode(sdt1).at(0));
}

TEST_F(SiTableMethods, FailuresWriteNothingAndMakeNoMarker)
{
    RunningAgent& a = *agent_;
    sql(a, "DELETE FROM TablasDVBSalida;");
    const std::string blob = joinedSections(peer::NitTable::generate(nit(3, "Red")));
    ASSERT_EQ(write(a, 0, 0, blob), "[0]");
    // A snapshot of the whole table that every failed case must leave as it is.
    const std::string before = sql(a, "SELECT * FROM TablasDVBSalida;");
    const std::string other = joinedSections(peer::NitTable::generate(nit(5, "Otra")));
    const std::string otherSdt = joinedSections(peer::SdtTable::generate(sdt(1, 1, 1, "Uno")));

    struct Case {
        const char* what;
        const char* setUp;  // run with the sqlite3 CLI first
        int type;
        std::string blob;
        const char* reply;
        const char* tearDown;
    } cases[] = {
        {"type 3", "", 3, other, "[-2001]", ""},
        {"type 4", "", 4, other, "[-2001]", ""},
        {"a cut section", "", 0, other.substr(0, other.size() - 2), "[-2002]", ""},
        {"no section", "", 1, "", "[-2002]", ""},
        {"an update refused",
         "CREATE TRIGGER refuse BEFORE UPDATE ON TablasDVBSalida BEGIN SELECT RAISE(ABORT, 'no'); END;", 0, other,
         "[19]", "DROP TRIGGER refuse;"},
        {"an insert refused",
         "CREATE TRIGGER refuse BEFORE INSERT ON TablasDVBSalida BEGIN SELECT RAISE(ABORT, 'no'); END;", 1, otherSdt,
         "[19]", "DROP TRIGGER refuse;"},
        {"the rows cannot be read", "ALTER TABLE TablasDVBSalida RENAME TO Apartada;", 0, other, "[1]",
         "ALTER TABLE Apartada RENAME TO TablasDVBSalida;"},
    };
    // The tear-down runs before the checks, so a renamed table is back in place when the snapshot
    // is compared; the write targets output 1 each time.
    for (const Case& c : cases) {
        sql(a, c.setUp);
        EXPECT_EQ(write(a, c.type, 1, c.blob), c.reply) << c.what;
        sql(a, c.tearDown);
        EXPECT_FALSE(marker()) << c.what;
        EXPECT_EQ(sql(a, "SELECT * FROM TablasDVBSalida;"), before) << c.what;
    }
    // A call with no blob parameter is a fault and must not leave a marker.
    EXPECT_EQ(callOne(a, "wrFicheroTablasSI", "[0, 0]").rfind("{\"fault\": ", 0), 0u);
    EXPECT_FALSE(marker());
    EXPECT_TRUE(a.agent->running());
}

// Puts a recording systemctl first on PATH, starts the agent with it, and checks the stored SAP
// file and the command the agent ran.
TEST(SapConfigurationOfTheAgent, StoresTheFileAndRunsTheServiceManagerFoundOnPath)
{
    const std::string dir = vornal::test::makeScratchFolder("esclavo-sap-");
    ASSERT_FALSE(dir.empty());
    const std::string standIn = dir + "/systemctl";
    {
        std::ofstream out(standIn);
        // Each argument is written in brackets to a temporary file that is then renamed, so the
        // checked file only appears once it is complete.
        out << "#!/bin/sh\nprintf '[%s]' \"$@\" > \"$HEADEND_ROOT/tmp/systemctl.tmp\"\n"
               "mv \"$HEADEND_ROOT/tmp/systemctl.tmp\" \"$HEADEND_ROOT/tmp/systemctl\"\n";
    }
    chmod(standIn.c_str(), 0755);
    const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
    {
        RunningAgent a;
        setenv("PATH", oldPath.c_str(), 1);
        a.module.root().write("/etc/.keep", "");
        const std::string file = "program rtp://239.0.0.1:5000 \"Uno\"\n";
        // Parameters 1 and 3 come with the file as hex; the file must land verbatim in
        // /etc/sap.cfg.
        EXPECT_EQ(callOne(a, "configureSAP", "[1, 3, {\"hex\": \"" + toHex(file) + "\"}]"), "[0]");
        EXPECT_EQ(readText(a.module.file("/etc/sap.cfg")), file);
        EXPECT_TRUE(waitFor([] { return vornal::FileExists("/tmp/systemctl"); }, 5000));
        EXPECT_EQ(readText(a.module.file("/tmp/systemctl")), "[restart][sapserver.service]");
        EXPECT_EQ(callOne(a, "configureSAP", "[1, 3]").rfind("{\"fault\": ", 0), 0u);
    }
    // Runs after the block has ended, so the agent has already been stopped.
    std::remove(standIn.c_str());
    rmdir(dir.c_str());
}

}  // namespace
