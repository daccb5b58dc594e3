// The task's data alarms as the controller sees them: the slave agent's status method, called with Python's
// xmlrpc.client, over a simulated module whose input block the task raises an alarm in.
#include "sitask_test_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "running_agent.h"

namespace {

using sitest::TestInput;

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

}  // namespace
