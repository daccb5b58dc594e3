// The daemon's loop in simulated time: the status posted once per interval
// and at once when it changes, the turns paced a minute apart without real
// waiting, and the connection flag's 600 s of grace.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/reloj.h>
#include <platform/timefuncs.h>
#include <remotecmd/settings/RemoteAgentConfig.h>

#include "agent_fixture.h"
#include "remoteagent.h"

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace remoteagent_test {
namespace {

class LoopTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        // The daemon's clock: it moves only when the daemon sleeps.
        vornal::setReloj([this] { return vornal::Instante{} + std::chrono::hours(1) + elapsed_; },
                         [this](std::chrono::milliseconds pause) {
                             sleeps.push_back(pause.count());
                             elapsed_ += pause;
                         });
    }

    // Turns of the loop; after each, after(turn) (turns counted from 1).
    void turns(int count, const std::function<void(int)>& after) {
        vornal::AgentState state;
        int turn = 0;
        EXPECT_EQ(vornal::runLoop(state,
                                  [&] {
                                      after(++turn);
                                      return turn < count;
                                  }),
                  0);
    }

    std::vector<long> sleeps;

private:
    std::chrono::milliseconds elapsed_{0};
};

TEST_F(LoopTest, TheStatusIsPostedOncePerIntervalAndAtOnceWhenItChanges) {
    activate(server->base(), 3);
    std::vector<int> postedOn;
    size_t seen = 0;
    turns(8, [&](int turn) {
        const size_t now = posts("status").size();
        if (now > seen) postedOn.push_back(turn);
        seen = now;
        // A module joins after the fifth turn: the report changes.
        if (turn == 5)
            sql(vornal::DB_CONFIG_GLOBAL,
                "INSERT INTO RedesModulos(MAC, NumeroSerie, estado) VALUES ('00:11:22:33:44:55', 'SN7', 1)");
    });
    EXPECT_THAT(postedOn, ElementsAre(1, 4, 6));
    EXPECT_THAT(sleeps, ElementsAreArray(std::vector<long>(7, 60000))) << "a minute between turns, simulated";
}

TEST_F(LoopTest, ALostServerKeepsTheFlagForSixHundredSeconds) {
    activate(server->base(), 1);
    server->script({{"status", {{{"code", 200}}, {{"code", 500}}}}});
    std::vector<std::string> flags;
    turns(12, [&](int turn) {
        flags.push_back(flag());
        if (turn == 11) server->script({{"status", {{"code", 200}}}});  // back again
    });
    // Turn k runs (k-1) minutes after the first contact.
    std::vector<std::string> expected(10, "1\n");
    expected.push_back("0\n");
    expected.push_back("1\n");
    EXPECT_THAT(flags, ElementsAreArray(expected));
    EXPECT_EQ(posts("status").size(), 12u) << "a failed post is tried again next turn";
}

// Commands waiting in the queue: a new one runs at once, a scheduled one due
// within 70 s after a sleep until its time, one due later on a later turn.
TEST_F(LoopTest, QueuedCommandsRunWhenTheyAreDue) {
    activate(server->base(), 1);
    const int64_t now = 1718395200;
    vornal::platformtime::setClock([&] { return now + std::chrono::duration_cast<std::chrono::seconds>(
                                                           vornal::ahora() - vornal::Instante{} - std::chrono::hours(1))
                                                           .count(); });
    const std::string command = "<?xml version=\"1.0\" encoding=\"utf-8\"?><command><id>%d</id><data>"
                                "<getScheduledCommands/></data></command>";
    auto row = [&](int id, int status, const std::string& nextTime) {
        char text[256];
        std::snprintf(text, sizeof text, command.c_str(), id);
        ASSERT_EQ(cliRun("INSERT INTO RCCommand(commandId, status, nextTime, schedule, command) VALUES (" +
                         std::to_string(id) + ", " + std::to_string(status) + ", " + nextTime + ", '', '" + text +
                         "')"),
                  0);
    };
    row(1, 4, std::to_string(now + 90));
    row(2, 4, std::to_string(now + 30));
    row(3, 0, "NULL");
    std::vector<std::vector<std::string>> deliveredBy;
    turns(2, [&](int) {
        std::vector<std::string> ids;
        for (const auto& request : posts("commandResult"))
            for (const std::string& line : remotecmd_test::pythonReads(root.path(), request["body"]))
                if (line.rfind("commandResult/commandId=", 0) == 0) ids.push_back(line.substr(24));
        deliveredBy.push_back(ids);
    });
    vornal::platformtime::setClock(nullptr);
    ASSERT_EQ(deliveredBy.size(), 2u);
    EXPECT_THAT(deliveredBy[0], ElementsAre("3", "2")) << "by due time: the new one (no time) first";
    EXPECT_THAT(deliveredBy[1], ElementsAre("3", "2", "1")) << "due 90 s ahead: taken a turn later";
    ASSERT_GE(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0], 30000) << "waits for the scheduled time";
    EXPECT_EQ(sleeps[1], 30000) << "the rest of the minute";
}

}  // namespace
}  // namespace remoteagent_test
