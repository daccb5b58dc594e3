// The tuning wait against each behaviour of the stand-in tuner, with and
// without the wait-for-lock flag, called with Python's XML-RPC client (three
// of the cases wait the whole 15 s).
#include <string>

#include <gtest/gtest.h>

#include "agent_suite.h"

namespace {

using namespace esclavo_test;

TEST(TuningWait, EachTunerBehaviourGivesItsAnswer)
{
    RunningAgent a;
    struct Case {
        const char* behaviour;
        bool wait;
        const char* reply;
    } cases[] = {
        {"locks", false, "[0]"},  {"locks", true, "[0]"},    {"nolock", false, "[0]"},
        {"nolock", true, "[-3]"}, {"deaf", false, "[-3]"},   {"deaf", true, "[-3]"},
    };
    int frequency = 474000;
    for (const Case& c : cases) {
        ASSERT_EQ(0, simCtl(std::string("tuner 2 ") + c.behaviour));
        frequency += 8000;
        const std::string params =
            "[" + std::to_string(frequency) + ", 8, 1, 2, {\"bool\": " + (c.wait ? "1" : "0") + "}]";
        EXPECT_EQ(call("SintonizarCanalTerr", params), c.reply) << c.behaviour << " wait " << c.wait;
    }
    // The record stays written after a wait that ran out.
    EXPECT_NE(readText(a.err).find("TuneChannelTerr: Input 2 Config change detected"), std::string::npos);
}

}  // namespace
