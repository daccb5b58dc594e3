// The daemon's loop in simulated time: the status posted once per interval
// and at once when it changes, the turns paced a minute apart without real
// waiting, the connection flag's 600 s of grace, and the turn's rows shared
// between results posted again and commands due.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/reloj.h>
#include <platform/timefuncs.h>
#include <remotecmd/settings/RemoteAgentConfig.h>
#include <remotecmd/transport/CurlManager.h>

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

// Stored rows, finished or due, are taken a bounded number a turn, together:
// the turn goes on to post its status and the rest wait for later turns.
TEST_F(LoopTest, ATurnTakesABoundedNumberOfStoredRowsBeforeItsStatus) {
    using vornal_remote_control::TURN_ROWS_LIMIT;
    activate(server->base(), 1);
    vornal::platformtime::setClock([] { return int64_t{1718395200}; });
    const std::string inner = "<data><removeScheduledCommands><id>0</id></removeScheduledCommands></data>";
    auto schedule = [&](int count) {
        std::string commands;
        for (int i = 1; i <= count; ++i) commands += "<command><id>" + std::to_string(i) + "</id>" + inner + "</command>";
        return "<statusReply><commands><command><id>1000</id><data><scheduleCommands>"
               "<datetime>2024-05-01T03:00:00</datetime><commands>" +
               commands + "</commands></scheduleCommands></data></command></commands></statusReply>";
    };
    // count rows of this status, commandIds from first on.
    auto stored = [&](int status, int first, int count) {
        ASSERT_EQ(cliRun("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) +
                         " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(first + count - 1) +
                         ") INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) SELECT i, " +
                         std::to_string(status) +
                         ", 0, '', '<?xml version=\"1.0\" encoding=\"utf-8\"?><command><id>' || i || '</id>" + inner +
                         "</command>', '<?xml version=\"1.0\" encoding=\"utf-8\"?><commandResult><commandId>' || i || "
                         "'</commandId><result>1</result><errors/><data/></commandResult>' FROM n"),
                  0);
    };
    const std::string quiet = "<statusReply><commands/></statusReply>";
    const size_t bound = TURN_ROWS_LIMIT;
    struct Case {
        std::string name;
        std::function<void()> setUp;
        std::string firstReply;
        std::vector<size_t> beforeStatus;  // results posted before the status, per turn
        std::string left;                  // rows then left, by status
    };
    const Case cases[] = {
        {"a schedule of 500 due now", [] {}, schedule(500), {0, bound, bound},
         R"([{"status":4,"n":)" + std::to_string(500 - 2 * bound) + "}]"},
        {"a schedule of 10,000", [] {}, schedule(10000), {0}, "[]"},
        {"500 results not delivered", [&] { stored(2, 1, 500); }, quiet, {bound, bound},
         R"([{"status":2,"n":)" + std::to_string(500 - 2 * bound) + "}]"},
        {"finished and due together", [&] { stored(2, 1, 40); stored(4, 41, 500); }, quiet, {bound, bound},
         R"([{"status":4,"n":)" + std::to_string(540 - 2 * bound) + "}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        c.setUp();
        server->clearReceived();
        server->script({{"status", {{{"body", c.firstReply}}, {{"body", quiet}}}}});
        std::vector<size_t> beforeStatus;
        std::vector<size_t> statuses;
        std::vector<nlohmann::json> firstResults;
        turns(static_cast<int>(c.beforeStatus.size()), [&](int turn) {
            const auto requests = server->received();
            if (turn == 1) firstResults = posts("commandResult");
            size_t results = 0;
            while (results < requests.size() && requests[results]["path"] != "/status") ++results;
            beforeStatus.push_back(results);
            statuses.push_back(posts("status").size());
            server->clearReceived();
        });
        EXPECT_THAT(beforeStatus, ElementsAreArray(c.beforeStatus));
        EXPECT_THAT(statuses, Each(1u)) << "every turn posts its status";
        const std::string left = cli("SELECT status, count(*) AS n FROM RCCommand GROUP BY status");
        EXPECT_EQ(left.empty() ? nlohmann::json::array() : nlohmann::json::parse(left), nlohmann::json::parse(c.left));
        if (c.name == "a schedule of 10,000") {
            // Answered with an error result.
            ASSERT_EQ(firstResults.size(), 1u);
            EXPECT_THAT(remotecmd_test::pythonReads(root.path(), firstResults[0]["body"]),
                        ::testing::IsSupersetOf(std::vector<std::string>{"commandResult/commandId=1000", "commandResult/result=0",
                                                 "commandResult/errors/error/text=Invalid value: more than " +
                                                     std::to_string(vornal_remote_control::SCHEDULED_COMMANDS_LIMIT) +
                                                     " commands"}));
        }
    }
    vornal::platformtime::setClock(nullptr);
}

// The command id of a posted result, read from our own document.
int commandIdIn(const std::string& body) {
    const size_t at = body.find("<commandId>");
    return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 11);
}

// Results the server keeps refusing with HTTP 500 take no more than their
// share of a turn: a command scheduled for now runs within two turns, every
// refused result is posted again within a few turns, the ones waiting
// longest first, and each is given up, as its error result, after a bounded
// number of refusals.
TEST_F(LoopTest, RefusedResultsTakeTheirShareAndAreGivenUpInTime) {
    using vornal_remote_control::RESULT_REFUSALS_LIMIT;
    using vornal_remote_control::TURN_ROWS_LIMIT;
    activate(server->base(), 1);
    const int64_t now = 1718395200;
    vornal::platformtime::setClock([now] { return now; });
    const int refused = static_cast<int>(TURN_ROWS_LIMIT) + 6;
    const int scheduled = 1000;
    ASSERT_EQ(cliRun("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(refused) +
                     ") INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) SELECT i, 2, 0, '', "
                     "'<?xml version=\"1.0\" encoding=\"utf-8\"?><command><id>' || i || '</id><data>"
                     "<getScheduledCommands/></data></command>', '<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                     "<commandResult><commandId>' || i || '</commandId><result>1</result><errors/><data/>"
                     "</commandResult>' FROM n;"
                     "INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) VALUES (" +
                     std::to_string(scheduled) + ", 4, " + std::to_string(now) +
                     ", '2024-06-14T20:00:00', '<?xml version=\"1.0\" encoding=\"utf-8\"?><command><id>" +
                     std::to_string(scheduled) + "</id><data><getScheduledCommands/></data></command>', '')"),
              0);
    server->script({{"status", {{"body", "<statusReply><commands/></statusReply>"}}},
                    {"commandResult", {{"code", 500}}}});

    std::vector<std::vector<int>> postedBy;  // command ids posted, per turn
    std::map<int, std::string> last;         // the last body posted per command id
    vornal::AgentState state;
    int turn = 0;
    const int turnsAtMost = 40;
    EXPECT_EQ(vornal::runLoop(state,
                              [&] {
                                  ++turn;
                                  std::vector<int> ids;
                                  for (const auto& request : posts("commandResult")) {
                                      const std::string body = request["body"];
                                      ids.push_back(commandIdIn(body));
                                      last[ids.back()] = body;
                                  }
                                  postedBy.push_back(ids);
                                  server->clearReceived();
                                  return turn < turnsAtMost && cli("SELECT id FROM RCCommand") != "";
                              }),
              0);
    vornal::platformtime::setClock(nullptr);

    auto firstTurnOf = [&](int id) {
        for (size_t t = 0; t < postedBy.size(); ++t)
            if (std::find(postedBy[t].begin(), postedBy[t].end(), id) != postedBy[t].end()) return static_cast<int>(t + 1);
        return 0;
    };
    const int ran = firstTurnOf(scheduled);
    EXPECT_GE(ran, 1) << "the scheduled command ran";
    EXPECT_LE(ran, 2) << "within two turns";
    for (int id = 1; id <= refused; ++id) {
        const int first = firstTurnOf(id);
        EXPECT_GE(first, 1) << "result " << id << " posted again";
        EXPECT_LE(first, 3) << "result " << id << " within three turns";
    }
    // The results not reached in the first turn go first in the second.
    ASSERT_GE(postedBy.size(), 2u);
    const std::set<int> reached(postedBy[0].begin(), postedBy[0].end());
    bool behind = false;
    for (int id : postedBy[1]) {
        if (reached.count(id) != 0) {
            behind = true;
        } else {
            EXPECT_FALSE(behind) << "result " << id << " waited longest";
        }
    }
    EXPECT_LT(reached.size(), static_cast<size_t>(refused + 1)) << "not all in one turn";

    EXPECT_EQ(cli("SELECT id FROM RCCommand"), "") << "every refused result given up within " << turn << " turns";
    std::map<int, int> times;
    for (const auto& ids : postedBy)
        for (int id : ids) ++times[id];
    for (const auto& [id, count] : times) EXPECT_LE(count, RESULT_REFUSALS_LIMIT + 1) << "result " << id;
    for (int id : {1, refused, scheduled}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(last.count(id), 1u);
        EXPECT_THAT(remotecmd_test::pythonReads(root.path(), last[id]),
                    ::testing::IsSupersetOf(std::vector<std::string>{
                        "commandResult/commandId=" + std::to_string(id), "commandResult/result=0",
                        "commandResult/errors/error/text=Invalid value: result refused by the server " +
                            std::to_string(RESULT_REFUSALS_LIMIT) + " times (HTTP 500)"}));
    }
}

// A command kept in the turn's queue finds its own row or none, never
// another command's: ids of rows gone are not given again.  Turn 1: the
// server refuses the results of two status commands.  Turn 2: it takes
// results; its reply to result 1 carries command 100, which the queue's
// reader runs at once; the status reply carries commands 201 on, and the
// reply to result 201 carries command 300.  Every command runs once, its
// result taken once: 100's not again, 300's too.  With 3 to 7 status
// commands, as the ids line up with any of them.
TEST_F(LoopTest, AQueuedCommandNeverRunsInAnotherCommandsPlace) {
    activate(server->base(), 1);
    auto reply = [](const std::vector<int>& ids) {
        std::string text = "<statusReply><commands>";
        for (int id : ids)
            text += "<command><id>" + std::to_string(id) + "</id><data><getScheduledCommands/></data></command>";
        return text + "</commands></statusReply>";
    };
    for (int count = 3; count <= 7; ++count) {
        SCOPED_TRACE(std::to_string(count) + " status commands");
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        server->clearReceived();
        server->script({{"status", {{"body", reply({1, 2})}}}, {"commandResult", {{"code", 500}}}});
        std::vector<int> fromStatus;
        for (int i = 1; i <= count; ++i) fromStatus.push_back(200 + i);
        std::vector<std::multiset<int>> taken;  // command ids posted, per turn
        turns(2, [&](int turn) {
            std::multiset<int> ids;
            for (const auto& request : posts("commandResult")) ids.insert(commandIdIn(request["body"].get<std::string>()));
            taken.push_back(ids);
            server->clearReceived();
            if (turn == 1)
                server->script({{"status", {{"body", reply(fromStatus)}}},
                                {"commandResult",
                                 {{{"body", reply({100})}}, {{"body", ""}}, {{"body", ""}}, {{"body", reply({300})}},
                                  {{"body", ""}}}}});
        });
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0], (std::multiset<int>{1, 2})) << "refused, left to post again";
        std::multiset<int> once = {1, 2, 100, 300};
        once.insert(fromStatus.begin(), fromStatus.end());
        EXPECT_EQ(taken[1], once) << "each command's result taken once";
        EXPECT_EQ(cli("SELECT commandId FROM RCCommand"), "");
    }
}

}  // namespace
}  // namespace remoteagent_test
