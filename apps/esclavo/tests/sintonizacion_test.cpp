// The tuning and scan methods against the running agent and the stand-in
// tuner, called with Python's XML-RPC client: the record the tuner takes,
// byte for byte, the answers of each tuner behaviour, and a scan from its
// request to its report.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <testsupport/testsupport.h>

#include "agent_suite.h"

namespace {

using namespace esclavo_test;
using vornal::test::runCommand;
using vornal::test::shellQuote;

// The configuration the stand-in tuner of RF input index last took, in hex.
std::string tuned(int index)
{
    std::string out;
    runCommand(shellQuote(simulatorProgram()) + " ctl tuned " + std::to_string(index), &out);
    return out.rfind("ok ", 0) == 0 ? out.substr(3, 72) : out;
}

void diseqcRows(const RunningAgent& a, int rows)
{
    std::string statements = "DELETE FROM DiSEqC;";
    for (int i = 1; i <= rows; i++)
        statements += "INSERT INTO DiSEqC (idDiSEqC) VALUES (" + std::to_string(i) + ");";
    runCommand("sqlite3 " + shellQuote(a.module.file(vornal::DB_CONFIG_LOCAL)) + " " + shellQuote(statements));
}

// One agent for the tuning and the scan of RF input 1.
class TuningAndScan : public AgentSuite {};

TEST_F(TuningAndScan, TheTunerTakesTheMaintenanceRecordByteForByte)
{
    RunningAgent& a = *agent_;
    const std::string before = tuned(1);
    struct Case {
        const char* method;
        const char* params;
        int diseqcRows;  // rows of DiSEqC before the call, -1: as they are
        const char* record;
    } cases[] = {
        // frequency MHz, symbol rate, maintenance, input, polarity, band, position, multiswitch inputs, wait
        {"SintonizarCanalSat", "[1100, 27500, 1, 1, 0, 0, 0, 0, {\"bool\": 0}]", -1,
         "010000000000000000000000e0c81000ffffffffffffffff000000000000000000000000"},
        {"SintonizarCanalSat", "[1200, 27500, 1, 1, 1, 1, 3, 2, {\"bool\": 0}]", -1,
         "010000000000000000000000804f1200ffffffffffffffff000000000000000402000000"},
        {"SintonizarCanalSat", "[1300, 22000, 1, 1, 0, 1, 3, 16, {\"bool\": 1}]", -1,
         "01000000000000000000000020d61300ffffffffffffffff000000000000001c02000000"},
        {"SintonizarCanalSat", "[1400, 27500, 1, 1, 0, 0, 1, 200, {\"bool\": 0}]", 6,
         "010000000000000000000000c05c1500ffffffffffffffff000000000000001c00000000"},
        {"SintonizarCanalSat", "[1500, 27500, 1, 1, 0, 0, 2, 200, {\"bool\": 0}]", 3,
         "01000000000000000000000060e31600ffffffffffffffff000000000000000401000000"},
        {"SintonizarCanalSat", "[1600, 27500, 1, 1, 0, 0, 2, -1, {\"bool\": 0}]", 3,
         "010000000000000000000000006a1800ffffffffffffffff000000000000000401000000"},
        {"SintonizarCanalSat", "[2150, 45000, 1, 1, 0, 0, 0, 0, {\"bool\": 0}]", -1,
         "01000000000000000000000070ce2000ffffffffffffffff000000000000000000000000"},
        // frequency kHz, bandwidth, maintenance, input, wait
        {"SintonizarCanalTerr", "[474000, 8, 1, 1, {\"bool\": 0}]", -1,
         "010000010000000000000000903b0700ffffffffffffffff000000000008000000000000"},
        {"SintonizarCanalTerr", "[858000, 263, 1, 1, {\"bool\": 1}]", -1,
         "01000001000000000000000090170d00ffffffffffffffff000000000007000000000000"},
    };
    for (const Case& c : cases) {
        if (c.diseqcRows >= 0)
            diseqcRows(a, c.diseqcRows);
        EXPECT_EQ(call(c.method, c.params), "[0]") << c.params;
        EXPECT_EQ(tuned(1), c.record) << c.params;
    }
    const std::string last = cases[sizeof cases / sizeof cases[0] - 1].record;

    // Out of range with maintenance on: 0 and nothing written.
    for (const char* params : {"[949, 27500, 1, 1, 0, 0, 0, 0, {\"bool\": 0}]",
                               "[1100, 1999, 1, 1, 0, 0, 0, 0, {\"bool\": 0}]",
                               "[2151, 27500, 1, 1, 0, 0, 0, 0, {\"bool\": 0}]"})
        EXPECT_EQ(call("SintonizarCanalSat", params), "[0]") << params;
    for (const char* params : {"[46999, 8, 1, 1, {\"bool\": 0}]", "[858001, 8, 1, 1, {\"bool\": 0}]"})
        EXPECT_EQ(call("SintonizarCanalTerr", params), "[0]") << params;
    EXPECT_EQ(tuned(1), last);
    // The same record again: 0 at once, the slot unchanged.
    EXPECT_EQ(call("SintonizarCanalTerr", "[858000, 263, 1, 1, {\"bool\": 1}]"), "[0]");

    // Maintenance off: the tuner is back on its own configuration; twice.
    EXPECT_EQ(call("SintonizarCanalTerr", "[0, 0, 0, 1, {\"bool\": 1}]"), "[0]");
    EXPECT_EQ(tuned(1), before);
    EXPECT_EQ(call("SintonizarCanalSat", "[0, 0, 0, 1, 0, 0, 0, 0, {\"bool\": 1}]"), "[0]");

    // No such input: 33 is none, 3 has no block on this module.
    for (const char* input : {"33", "3", "0"})
        EXPECT_EQ(call("SintonizarCanalTerr", std::string("[474000, 8, 1, ") + input + ", {\"bool\": 0}]"),
                  "[-1001]")
            << input;
    EXPECT_NE(readText(a.err).find("Error on init of nim_shm 33. Exiting"), std::string::npos);
}

// The reply [0, "<text>"] of getScanReport for a text.
std::string reportReply(const std::string& text)
{
    std::string quoted;
    for (char ch : text)
        quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    return "[0, \"" + quoted + "\"]";
}

TEST_F(TuningAndScan, ScanRequestedFollowedCancelledAndReported)
{
    ASSERT_EQ(0, simCtl("tuner 1 deaf"));
    const std::string first = call("InitInputScan", "[1, 1, 3]");
    const int tag = std::atoi(first.c_str() + 1);
    ASSERT_GE(tag, 32) << first;
    ASSERT_LE(tag, 47) << first;
    const std::string t = std::to_string(tag);
    const std::string other = std::to_string(tag == 47 ? 32 : tag + 1);
    EXPECT_EQ(call("InitInputScan", "[1, 1, 3]"), "[-1]");  // pending
    EXPECT_EQ(call("StatusInputScan", "[1, " + t + "]"), "[110]");
    EXPECT_EQ(call("StatusInputScan", "[1, " + other + "]"), "[-2]");
    EXPECT_EQ(call("CancelInputScan", "[1]"), "[0]");

    // The tuner comes back, takes the reset and the scan and ends it with 0.
    ASSERT_EQ(0, simCtl("tuner 1 locks"));
    EXPECT_TRUE(waitFor([&] { return call("StatusInputScan", "[1, " + t + "]") == "[0]"; }, 10000));
    EXPECT_EQ(call("StatusInputScan", "[1, " + other + "]"), "[-1]");  // none pending

    EXPECT_EQ(call("getScanReport", "[1, " + t + "]"),
              reportReply(
                  "{\"idScan\": " + t +
                  ", \"report\": [{\"bandwidth\": 8000, \"cellId\": 258, \"cn\": 300, \"frequency\": 474000, "
                  "\"isDvb\": true, \"level\": -40, \"muxes\": [{\"id\": 0, \"onid\": 8916, \"services\": "
                  "[{\"name\": \"Scanned service\", \"sid\": 101}, {\"name\": \"Segundo servicio\", \"sid\": 102}], "
                  "\"sqi\": 90, \"tsid\": 100}, {\"id\": 1, \"sqi\": -5}, {\"id\": 2, \"services\": [], \"sqi\": 70, "
                  "\"tsid\": 7}], \"ssi\": 80}, {\"bandwidth\": 8000, \"cn\": 290, \"frequency\": 482000, "
                  "\"isDvb\": false, \"level\": -41, \"ssi\": 60}]}"));

    // Refusals.
    EXPECT_EQ(call("InitInputScan", "[1, 256, 3]"), "[-5]");  // scan type with low byte 0
    for (const char* c : {R"J(["InitInputScan", [33, 1, 3]])J", R"J(["StatusInputScan", [3, 32]])J",
                          R"J(["CancelInputScan", [0]])J", R"J(["getScanReport", [33, 1]])J"}) {
        const auto replies = callAgent({c});
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], "[-1001]") << c;
    }
}

TEST(Scan, ReportWithoutATunerServiceIsRefused)
{
    // RF input 9 has a block but no tuner port.
    RunningAgent a(nullptr, {}, R"J({"rfInputs": 9, "ipInputs": 0, "cams": 0, "rfOutputs": 0,
        "mptsOutputs": 0, "sptsOutputs": 0})J");
    EXPECT_EQ(call("getScanReport", "[9, 33]"), "[-1002]");
    EXPECT_EQ(call("getScanReport", "[2, 33]").rfind("[0, ", 0), 0u);
    EXPECT_TRUE(a.agent->running());
}

}  // namespace
