// The daemon's loop in simulated time: the status posted once per interval
// and at once when it changes, the turns paced a minute apart without real
// waiting, and the connection flag's 600 s of grace.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/reloj.h>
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

}  // namespace
}  // namespace remoteagent_test
