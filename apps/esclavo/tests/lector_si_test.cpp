// The input SI reader against the real PSI/SI task of RF input 1 fed by
// fpgasim: summaries, raw sections, the stream time, and every question
// failing for an input without a task.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/files.h>

#include "agent_fixture.h"
#include "fed_task.h"
#include "tablaSITASK.h"

namespace {

using namespace esclavo_test;
using Bytes = std::vector<uint8_t>;

struct SimulatedModule {
    ModuleRoot module{false};
    std::unique_ptr<Process> simulator;

    SimulatedModule()
    {
        module.root().write("/etc/vornal/modulesim.json", inputsOnlyModule(2, 1));
        simulator.reset(new Process({simulatorProgram(), "-d", module.file("/etc/vornal/modulesim.json")},
                                    module.file("/tmp/sim.out"), module.file("/tmp/sim.err")));
        const bool ready = waitFor([this] {
            return vornal::FileExists("/tmp/vornal/modulesim/ready") || !simulator->running();
        });
        EXPECT_TRUE(ready && simulator->running()) << "modulesim did not start";
    }
};

// The sections of a run of raw sections: (table id, section number, last
// section number) each; empty when the lengths do not add up.
std::vector<std::vector<int>> sections(const Bytes& raw)
{
    std::vector<std::vector<int>> out;
    for (std::size_t at = 0; at < raw.size();) {
        if (at + 8 > raw.size())
            return {};
        const std::size_t length = ((raw[at + 1] & 0x0F) << 8) | raw[at + 2];
        out.push_back({raw[at], raw[at + 6], raw[at + 7]});
        at += 3 + length;
        if (at > raw.size())
            return {};
    }
    return out;
}

TEST(InputSiReader, SummariesSectionsAndTimeFromTheTask)
{
    SimulatedModule m;
    const int64_t sent = static_cast<int64_t>(::time(nullptr));
    FedTask task(m.module, sent);
    ASSERT_TRUE(task.ready()) << task.lastAnswer() << readText(m.module.file("/tmp/sitask.err"));
    vornal::tablaSITASK rf(1);
    EXPECT_FALSE(rf.isIP());
    EXPECT_EQ(rf.taskPort(), 9200);

    Bytes nits, sdts, bats;
    ASSERT_TRUE(rf.getResumenNITs(nits));
    EXPECT_EQ(nits, (Bytes{0, 2, 0x40, 0x30, 0x01, 4, 0x41, 0x31, 0x00, 2}));
    ASSERT_TRUE(rf.getResumenSDTs(sdts));
    EXPECT_EQ(sdts, (Bytes{0, 2, 0x42, 0x22, 0xD4, 0x00, 0x01, 8, 0x46, 0x22, 0xD5, 0x02, 0x00, 3}));
    ASSERT_TRUE(rf.getResumenBATs(bats));
    EXPECT_EQ(bats, (Bytes{0, 0}));

    // The NIT actual comes in two sections; sections are appended.
    Bytes raw{0xAA};
    ASSERT_TRUE(rf.getNIT(raw, 0x40, 0x3001));
    ASSERT_EQ(raw[0], 0xAA);
    EXPECT_EQ(sections(Bytes(raw.begin() + 1, raw.end())),
              (std::vector<std::vector<int>>{{0x40, 0, 1}, {0x40, 1, 1}}));
    Bytes sdt;
    ASSERT_TRUE(rf.getSDT(sdt, 0x46, 0x0200, 0x22D5));
    EXPECT_EQ(sections(sdt), (std::vector<std::vector<int>>{{0x46, 0, 0}}));
    Bytes none;
    ASSERT_TRUE(rf.getSDT(none, 0x42, 0x0001, 0x22D5));  // another network's id
    EXPECT_TRUE(none.empty());

    int64_t t = 0;
    EXPECT_TRUE(rf.getHora(t));
    EXPECT_GE(t, sent);

    vornal::tablaSITASK ip(257);
    EXPECT_TRUE(ip.isIP());
    EXPECT_EQ(ip.taskPort(), 9208);
}

TEST(InputSiReader, EveryQuestionFailsWithoutATask)
{
    SimulatedModule m;
    // 3 and 257: a port nobody serves; 9 and 384: no port; 385 and 0: no input.
    for (uint32_t input : {3u, 257u, 9u, 384u, 385u, 0u}) {
        vornal::tablaSITASK r(input);
        Bytes out{1, 2};
        int64_t t = 7;
        EXPECT_FALSE(r.getHora(t)) << input;
        EXPECT_EQ(t, 7);
        EXPECT_FALSE(r.getNIT(out, 0x40, 0x3001)) << input;
        EXPECT_FALSE(r.getSDT(out, 0x42, 1, 0x22D4)) << input;
        EXPECT_FALSE(r.getResumenNITs(out)) << input;
        EXPECT_FALSE(r.getResumenSDTs(out)) << input;
        EXPECT_FALSE(r.getResumenBATs(out)) << input;
        EXPECT_EQ(out, (Bytes{1, 2})) << input;
    }
}

}  // namespace
