// The task's data alarms as the controller sees them: the slave agent's status method, called with Python's
// xmlrpc.client, over a simulated module whose input block the task (a test owner, or the real program) raises an
// alarm in.
#include "sitask_test_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <platform/paths.h>

#include <sys/stat.h>

#include <fstream>

#include "running_agent.h"

namespace {

using sitest::TestInput;
using vornal::test::runCommand;
using vornal::test::shellQuote;

nlohmann::json controllerAlarms() {
    const std::vector<std::string> replies =
        esclavo_test::callAgent({R"J(["GetAlarmasEstadoControlador", [0]])J"});
    if (replies.size() != 1) return nullptr;
    const nlohmann::json reply = nlohmann::json::parse(replies[0], nullptr, false);
    if (reply.is_discarded() || !reply.is_array() || reply.size() < 2 || reply[0] != 0) return nullptr;
    return nlohmann::json::parse(reply[1].get<std::string>())["alarms"];
}

TEST(InputAlarmStatus, ADataAlarmOfTheTaskListsTheInputsInTheControllerStatusWhileItIsUp) {
    esclavo_test::RunningAgent agent;  // modulesim writes its sample definitions, the task's alarms among them
    ASSERT_TRUE(esclavo_test::portOpen(8087)) << esclavo_test::readText(agent.err);
    std::unique_ptr<sitest::SitaskBlock> block = sitest::linkSitaskBlock(1, INPUT_IP);
    ASSERT_TRUE(block);
    std::shared_ptr<TestInput> input = TestInput::create(vornal::sitask::NO_UDP_PORT, block.get());
    const nlohmann::json none = nlohmann::json::array();
    const nlohmann::json inputs = nlohmann::json::parse(R"(["inputs"])");
    EXPECT_EQ(none, controllerAlarms());

    for (int second = 0; second < 89; ++second) input->tickSecond();
    EXPECT_EQ(none, controllerAlarms());
    input->tickSecond();  // the 90th second without packets
    EXPECT_EQ(inputs, controllerAlarms());
    input->counters().packetsTotal = 10;
    input->tickSecond();
    EXPECT_EQ(none, controllerAlarms());

    // Masked by the module: the task leaves it down.
    ASSERT_EQ(0, esclavo_test::simCtl("alarmid mask ipin 1 400"));
    for (int second = 0; second < 95; ++second) input->tickSecond();
    EXPECT_EQ(90, input->noDataSeconds());
    EXPECT_EQ(none, controllerAlarms());
    ASSERT_EQ(0, esclavo_test::simCtl("alarmid unmask ipin 1 400"));
    EXPECT_EQ(none, controllerAlarms());
}

// How many lines of modulesim's remultiplexer-input journal start with prefix.
size_t journalled(const std::string& prefix) {
    std::ifstream in(vornal::rootedPath("/tmp/vornal/modulesim/remuxer-input.journal"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// The task's control service called with python3-thrift ("restart PORT", "key PORT KEY").
int sitaskPeer(const std::string& arguments) {
    const std::string script = vornal::test::sourceDir() + "/apps/sitask/tests/sitask_peer.py";
    return runCommand("/usr/bin/python3 " + shellQuote(script) + " " + arguments);
}

TEST(InputAlarmStatus, ScrambledSiListsTheInputsUntilTheKeyBringsTheTablesBackAndFiveCleanSecondsPass) {
    esclavo_test::RunningAgent agent(nullptr, {}, R"J({"rfInputs": 1, "ipInputs": 0, "cams": 0, "ftaChains": 0,
        "rfOutputs": 0, "mptsOutputs": 0, "sptsOutputs": 0})J");
    ASSERT_TRUE(esclavo_test::portOpen(8087)) << esclavo_test::readText(agent.err);
    const vornal::test::ScratchRoot& root = agent.module.root();
    root.write("/usr/bin/zvknet-backplane-subnet", "#!/bin/sh\necho '127.0.0.1 127.0.0.1'\n");
    ::chmod(root.file("/usr/bin/zvknet-backplane-subnet").c_str(), 0755);

    // The fixture with every PSI/SI packet scrambled under one control word.
    const std::vector<uint8_t> fixture = sitest::buildFixture(root.path(), 3);
    ASSERT_FALSE(fixture.empty());
    const std::string word = sitest::bytes({0x11, 0x22, 0x33, 0x44, 0xA5, 0xB6, 0xC7, 0xD8});
    const std::vector<uint8_t> scrambled = sitest::scramble(fixture, sitest::fixtureSiPids(), word, 2);
    const std::string file = root.file("/streams/scrambled.ts");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(scrambled.data()), static_cast<std::streamsize>(scrambled.size()));
    }

    esclavo_test::Process task({sitest::program("SITASK"), "-s", "1"}, root.file("/tmp/sitask.out"),
                               root.file("/tmp/sitask.err"));
    ASSERT_TRUE(esclavo_test::waitFor([] { return journalled("1 sitaskStarted") == 1; }))
        << esclavo_test::readText(root.file("/tmp/sitask.err"));
    ASSERT_TRUE(esclavo_test::waitFor([] { return sitaskPeer("restart 9200") == 0; }));
    esclavo_test::Process feed({sitest::program("FPGASIM"), "-r", "2000000", "-n", "0", "rf:1=" + file},
                               root.file("/tmp/fpgasim.out"), root.file("/tmp/fpgasim.err"));

    // More than ten seconds of scrambled SI without a key.
    const nlohmann::json inputs = nlohmann::json::parse(R"(["inputs"])");
    ASSERT_TRUE(esclavo_test::waitFor([&] { return controllerAlarms() == inputs; }));
    EXPECT_EQ(0u, journalled("1 newPAT"));

    // The key brings the tables back; the alarm stays until five clean seconds have passed.
    ASSERT_EQ(0, sitaskPeer("key 9200 11223344A5B6C7D8"));
    ASSERT_TRUE(esclavo_test::waitFor([] { return journalled("1 newPMT") == 2 && journalled("1 newCAT") == 1; }));
    EXPECT_EQ(1u, journalled("1 newPAT"));
    EXPECT_EQ(inputs, controllerAlarms());
    EXPECT_TRUE(esclavo_test::waitFor([] { return controllerAlarms() == nlohmann::json::array(); }));
}

}  // namespace
