// The daemon's loop in simulated time: the status posted once per interval
// and at once when it changes, the turns paced a minute apart without real
// waiting, the connection flag's 600 s of grace, the turn's rows shared
// between results posted again and commands due, results kept while the
// server is not ready for seven days of turns whatever the clock does, and
// a turn that a server which does not answer, or answers slowly, holds up
// for one post's time-out only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
        // The daemon's clock: it moves when the daemon sleeps, and by what
        // its requests took so far when a test says (requestsTook).
        vornal::setReloj(
            [this] {
                return vornal::Instante{} + std::chrono::hours(1) + elapsed_ +
                       (requestsTook ? requestsTook() : std::chrono::milliseconds(0));
            },
            [this](std::chrono::milliseconds pause) {
                sleeps.push_back(pause.count());
                elapsed_ += pause;
            });
    }
    void TearDown() override {
        // A test that ended early leaves no clock of its own behind.
        requestsTook = nullptr;
        vornal::platformtime::setClock(nullptr);
        vornal_remote_control::CurlManager::setConnectTimeout(std::chrono::milliseconds(0));
        AgentFixture::TearDown();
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
    // The time the daemon's requests have taken so far, on its clock; never
    // less than before.
    std::function<std::chrono::milliseconds()> requestsTook;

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
// longest first, and each is given up, as its error result posted once,
// within a few turns of RESULT_WAIT_LIMIT_S (turns a day apart once all
// have been posted).
TEST_F(LoopTest, RefusedResultsTakeTheirShareAndAreGivenUpInTime) {
    using vornal_remote_control::RESULT_WAIT_LIMIT_S;
    using vornal_remote_control::TURN_GAP_LIMIT_S;
    using vornal_remote_control::TURN_ROWS_LIMIT;
    activate(server->base(), 1);
    const int64_t now = 1718395200;
    int64_t clock = now;
    vornal::platformtime::setClock([&clock] { return clock; });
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
    std::map<int, int> errors;               // error results posted per command id
    const int waited = 3;                    // turns at the first time; then a day between turns
    const int days = static_cast<int>(RESULT_WAIT_LIMIT_S / TURN_GAP_LIMIT_S);  // turns of a day the span takes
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
                                      if (body.find("<error>") != std::string::npos) ++errors[ids.back()];
                                  }
                                  postedBy.push_back(ids);
                                  server->clearReceived();
                                  if (turn >= waited) clock += TURN_GAP_LIMIT_S;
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

    EXPECT_EQ(cli("SELECT id FROM RCCommand"), "") << "every refused result given up";
    EXPECT_LE(turn, waited + days + 2) << "within two turns of the span's end";
    for (int id = 1; id <= refused; ++id) EXPECT_EQ(errors[id], 1) << "result " << id << ": its error posted once";
    EXPECT_EQ(errors[scheduled], 1);
    for (int id : {1, refused, scheduled}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(last.count(id), 1u);
        EXPECT_THAT(remotecmd_test::pythonReads(root.path(), last[id]),
                    ::testing::IsSupersetOf(std::vector<std::string>{
                        "commandResult/commandId=" + std::to_string(id), "commandResult/result=0",
                        "commandResult/errors/error/text=Invalid value: result refused by the server for " +
                            std::to_string(RESULT_WAIT_LIMIT_S / 3600) + " hours (HTTP 500)"}));
    }
}

// A result the server refuses while it is not ready (5xx, 401, 403, 408,
// 429) is kept and the same result posted again at each turn until it is
// taken; another 4xx refuses it for good, and its error result goes in the
// same turn.
TEST_F(LoopTest, AResultWaitsWhileTheServerIsNotReadyAndIsRefusedForGoodByAnother4xx) {
    activate(server->base(), 1);
    int64_t clock = 1718395200;
    vornal::platformtime::setClock([&clock] { return clock; });
    struct Case {
        long code;
        int refusals;  // turns the server answers the result with code
        bool waits;
    };
    const Case cases[] = {
        {503, 15, true}, {500, 2, true}, {401, 1, true}, {403, 1, true}, {408, 1, true},
        {429, 1, true},  {400, 1, false}, {404, 1, false}, {413, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        nlohmann::json answers = nlohmann::json::array();
        for (int i = 0; i < c.refusals; ++i) answers.push_back({{"code", c.code}});
        answers.push_back({{"code", 200}});
        server->script({{"status", {{{"body", replyWith(51, "getScheduledCommands")}}, {{"body", ""}}}},
                        {"commandResult", answers},
                        {"case", c.code}});
        server->clearReceived();
        std::vector<std::vector<std::string>> postedBy;  // result bodies, per turn
        turns(c.refusals + 3, [&](int) {
            std::vector<std::string> bodies;
            for (const auto& request : posts("commandResult")) bodies.push_back(request["body"]);
            postedBy.push_back(bodies);
            server->clearReceived();
            clock += 60;
        });
        ASSERT_FALSE(postedBy.empty());
        ASSERT_FALSE(postedBy[0].empty());
        const std::string own = postedBy[0][0];
        EXPECT_THAT(remotecmd_test::pythonReads(root.path(), own), ::testing::Contains("commandResult/result=1"));
        std::vector<size_t> perTurn;
        for (const auto& bodies : postedBy) perTurn.push_back(bodies.size());
        if (c.waits) {
            // Refused in each of the first turns, taken in the next one.
            std::vector<size_t> expected(static_cast<size_t>(c.refusals) + 1, 1u);
            expected.resize(postedBy.size(), 0u);
            EXPECT_THAT(perTurn, ElementsAreArray(expected));
            for (const auto& bodies : postedBy)
                for (const std::string& body : bodies) EXPECT_EQ(body, own) << "the command's own result again";
        } else {
            std::vector<size_t> expected(postedBy.size(), 0u);
            expected[0] = 2;
            EXPECT_THAT(perTurn, ElementsAreArray(expected));
            if (postedBy[0].size() == 2) {
                EXPECT_THAT(remotecmd_test::pythonReads(root.path(), postedBy[0][1]),
                            ::testing::IsSupersetOf(std::vector<std::string>{
                                "commandResult/commandId=51", "commandResult/result=0",
                                "commandResult/errors/error/text=Invalid value: result refused by the server (HTTP " +
                                    std::to_string(c.code) + ")"}));
            }
        }
        EXPECT_EQ(cli("SELECT id FROM RCCommand"), "");
    }
    vornal::platformtime::setClock(nullptr);
}

// A result the server keeps waiting is posted again until RESULT_WAIT_LIMIT_S
// has passed since the first wait, in turns a day apart; then its error
// result is posted once and its row goes.  Rows stored by older code, which
// kept a count of refusals (1 to 10) or a due time there, wait the same
// span; one that kept the Unix time its wait began waits what is left of
// the span, and one whose wait began later than the turns (the clock has
// been set back since) waits the whole span from the first turn.
TEST_F(LoopTest, AResultKeptWaitingIsGivenUpAsItsErrorOnlyAfterTheSpan) {
    using vornal_remote_control::RESULT_WAIT_LIMIT_S;
    activate(server->base(), 1);
    const int64_t start = 1718395200;
    const int64_t day = 24 * 3600;
    int64_t clock = start;
    vornal::platformtime::setClock([&clock] { return clock; });
    const std::map<int, std::string> stored = {{1, "0"},
                                               {2, "-1"},
                                               {3, "-9"},
                                               {4, "-10"},
                                               {5, "1718000000"},
                                               {6, std::to_string(-(start - 3 * day))},
                                               {7, std::to_string(-(start + 30 * day))}};
    for (const auto& [id, nextTime] : stored) {
        const std::string n = std::to_string(id);
        ASSERT_EQ(cliRun("INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) VALUES (" + n +
                         ", 2, " + nextTime + ", '', '<?xml version=\"1.0\" encoding=\"utf-8\"?><command><id>" + n +
                         "</id><data><getScheduledCommands/></data></command>', '<?xml version=\"1.0\" "
                         "encoding=\"utf-8\"?><commandResult><commandId>" + n +
                         "</commandId><result>1</result><errors/><data/></commandResult>')"),
                  0);
    }
    server->script({{"status", {{"body", ""}}}, {"commandResult", {{"code", 503}}}});
    // The turns: at the first wait, a day apart until a minute before the
    // span is over, as it ends, and a minute later.
    std::vector<int64_t> at;
    for (int64_t d = 0; d * day < RESULT_WAIT_LIMIT_S; ++d) at.push_back(start + d * day);
    const size_t ends = at.size() + 2;  // the turn at which the span ends (from 1)
    for (int64_t offset : {-60, 0, 60}) at.push_back(start + RESULT_WAIT_LIMIT_S + offset);
    std::map<int, std::vector<std::string>> postedBy;  // per command id: "own" or "error", turn by turn
    turns(static_cast<int>(at.size()), [&](int turn) {
        for (const auto& request : posts("commandResult")) {
            const std::string body = request["body"];
            postedBy[commandIdIn(body)].push_back(std::to_string(turn) +
                                                  (body.find("<error>") == std::string::npos ? " own" : " error"));
        }
        server->clearReceived();
        if (turn < static_cast<int>(at.size())) clock = at[static_cast<size_t>(turn)];
    });
    vornal::platformtime::setClock(nullptr);
    // Its own result at every turn until the span's end, then its error.
    auto givenUpAt = [](size_t turn) {
        std::vector<std::string> posted;
        for (size_t t = 1; t <= turn; ++t) posted.push_back(std::to_string(t) + " own");
        posted.push_back(std::to_string(turn) + " error");
        return posted;
    };
    for (const auto& [id, nextTime] : stored) {
        SCOPED_TRACE("stored with nextTime " + nextTime);
        // Waiting 3 days before the first turn: given up 4 days of turns later.
        EXPECT_EQ(postedBy[id], givenUpAt(id == 6 ? 5 : ends));
    }
    EXPECT_EQ(cli("SELECT id FROM RCCommand"), "");
}

// A finished row of command id, its own result stored, no refusal yet.
std::string finishedRow(int id) {
    const std::string n = std::to_string(id);
    return "INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) VALUES (" + n +
           ", 2, 0, '', '<?xml version=\"1.0\" encoding=\"utf-8\"?><command><id>" + n +
           "</id><data><getScheduledCommands/></data></command>', '<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<commandResult><commandId>" + n + "</commandId><result>1</result><errors/><data/></commandResult>');";
}

// The turns of days and weeks by which a result kept waiting is given up:
// a suite of their own, for their length.
class TurnClockTest : public LoopTest {};

// The clock set a month forward or back (the headend takes its time from
// outside) while the server keeps a result waiting: it is neither given up
// nor kept, and reaches the server once it takes it.  503 at the first
// turn, the clock stepped, 503 again, then 200.
TEST_F(TurnClockTest, AStepOfTheClockGivesUpNoWaitingResult) {
    activate(server->base(), 1);
    const int64_t start = 1718395200;
    const int64_t month = 30 * 24 * 3600;
    for (int64_t step : {month, -month}) {
        SCOPED_TRACE(step > 0 ? "set a month forward" : "set a month back");
        ASSERT_EQ(cliRun("DELETE FROM RCCommand; DROP TABLE IF EXISTS RCTurnClock; " + finishedRow(21)), 0);
        int64_t clock = start;
        vornal::platformtime::setClock([&clock] { return clock; });
        server->script({{"status", {{"body", ""}}},
                        {"commandResult", {{{"code", 503}}, {{"code", 503}}, {{"code", 200}}}},
                        {"step", step}});
        server->clearReceived();
        std::vector<std::vector<std::string>> postedBy;  // "own" or "error" per result posted, turn by turn
        std::vector<long> answered;                      // what the server answered, post by post
        turns(3, [&](int turn) {
            std::vector<std::string> posted;
            for (const auto& request : posts("commandResult")) {
                const std::string body = request["body"];
                EXPECT_EQ(commandIdIn(body), 21);
                posted.push_back(body.find("<error>") == std::string::npos ? "own" : "error");
            }
            postedBy.push_back(posted);
            server->clearReceived();
            clock += turn == 1 ? step : 60;
        });
        vornal::platformtime::setClock(nullptr);
        using Posts = std::vector<std::string>;
        EXPECT_THAT(postedBy, ElementsAre(Posts{"own"}, Posts{"own"}, Posts{"own"}))
            << "refused, refused, taken";
        EXPECT_EQ(cli("SELECT id FROM RCCommand"), "");
    }
}

// A result the server keeps waiting at every turn, turns three hours apart
// for eight days, is given up as its error, posted once, after seven days of
// turns: a step of the clock counts as at most TURN_GAP_LIMIT_S (a month
// forward: one day where the turns took three hours) and a step back as
// nothing.
TEST_F(TurnClockTest, AWaitingResultIsGivenUpAfterSevenDaysOfTurnsWhateverTheClockDoes) {
    activate(server->base(), 1);
    const int64_t start = 1718395200;
    const int64_t hour = 3600;
    const int64_t month = 30 * 24 * hour;
    const int turnsOfEightDays = 8 * 8 + 1;
    struct Case {
        const char* name;
        int64_t step;     // the clock's step after the turn of day 2
        int64_t givenUp;  // hours of turns after the first refusal when its error goes
    };
    const Case cases[] = {
        {"a clock that keeps time", 0, 168},
        {"set a month forward on day 2", month, 168 - 21},
        {"set a month back on day 2", -month, 168 + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cliRun("DELETE FROM RCCommand; DROP TABLE IF EXISTS RCTurnClock; " + finishedRow(22)), 0);
        int64_t clock = start;
        vornal::platformtime::setClock([&clock] { return clock; });
        server->script({{"status", {{"body", ""}}}, {"commandResult", {{"code", 503}}}});
        server->clearReceived();
        std::vector<int64_t> own;    // hours of turns at which its own result was posted
        std::vector<int64_t> error;  // and its error
        turns(turnsOfEightDays, [&](int turn) {
            const int64_t hours = 3 * (turn - 1);
            for (const auto& request : posts("commandResult"))
                (request["body"].get<std::string>().find("<error>") == std::string::npos ? own : error)
                    .push_back(hours);
            server->clearReceived();
            clock += 3 * hour + (hours == 48 ? c.step : 0);
        });
        vornal::platformtime::setClock(nullptr);
        std::vector<int64_t> everyTurn;
        for (int64_t h = 0; h <= c.givenUp; h += 3) everyTurn.push_back(h);
        EXPECT_EQ(own, everyTurn) << "its own result at every turn until then";
        EXPECT_THAT(error, ElementsAre(c.givenUp)) << "its error once";
        EXPECT_EQ(cli("SELECT id FROM RCCommand"), "");
    }
}

// A turn clock whose row was edited by hand to hold no reading it can go
// on from starts again at the turn's Unix time: a result the server keeps
// waiting, at turns a day apart, is still given up as its error after seven
// days of turns, neither at once nor never.
TEST_F(TurnClockTest, AWaitingResultIsGivenUpWhateverTheTurnClockRowHolds) {
    using vornal_remote_control::RESULT_WAIT_LIMIT_S;
    using vornal_remote_control::TURN_GAP_LIMIT_S;
    activate(server->base(), 1);
    const int64_t start = 1718395200;
    const std::string readings[] = {"'abc'", "9223372036854775807", "0"};
    const int days = static_cast<int>(RESULT_WAIT_LIMIT_S / TURN_GAP_LIMIT_S);
    for (const std::string& reading : readings) {
        SCOPED_TRACE("reading " + reading);
        ASSERT_EQ(cliRun("DELETE FROM RCCommand; DROP TABLE IF EXISTS RCTurnClock; CREATE TABLE RCTurnClock (id "
                         "INTEGER PRIMARY KEY, reading INTEGER NOT NULL, wallTime INTEGER NOT NULL); INSERT INTO "
                         "RCTurnClock VALUES (1, " + reading + ", " + std::to_string(start) + "); " + finishedRow(23)),
                  0);
        int64_t clock = start;
        vornal::platformtime::setClock([&clock] { return clock; });
        server->script({{"status", {{"body", ""}}}, {"commandResult", {{"code", 503}}}, {"reading", reading}});
        server->clearReceived();
        std::vector<std::string> postedBy;  // "<turn> own" or "<turn> error"
        turns(days + 2, [&](int turn) {
            for (const auto& request : posts("commandResult"))
                postedBy.push_back(std::to_string(turn) +
                                   (request["body"].get<std::string>().find("<error>") == std::string::npos ? " own"
                                                                                                            : " error"));
            server->clearReceived();
            clock += TURN_GAP_LIMIT_S;
        });
        vornal::platformtime::setClock(nullptr);
        std::vector<std::string> expected;
        for (int turn = 1; turn <= days + 1; ++turn) expected.push_back(std::to_string(turn) + " own");
        expected.push_back(std::to_string(days + 1) + " error");
        EXPECT_EQ(postedBy, expected);
        EXPECT_EQ(cli("SELECT id FROM RCCommand"), "");
    }
}

// A server that answers each result post after 110 s, refusing it (503;
// the request's time-out is 120 s), with 2 or 8 results waiting: the turn's
// posts of results stop once they have taken RESEND_SPAN_S, the others wait
// for the next turn, and a command due now runs within that span and one
// post's time-out of the turn's start.  The daemon's clock moves 110 s with
// every result the server receives.
TEST_F(LoopTest, ASlowServerDelaysNoDueCommand) {
    using vornal_remote_control::REQUEST_TIMEOUT_S;
    using vornal_remote_control::RESEND_SPAN_S;
    activate(server->base(), 1);
    const int64_t now = 1718395200;
    vornal::platformtime::setClock([now] { return now; });
    const std::chrono::seconds answeredAfter{110};
    size_t earlier = 0;  // results received in the cases before
    requestsTook = [&] { return std::chrono::milliseconds(answeredAfter * (earlier + posts("commandResult").size())); };
    const int due = 100;
    for (int waiting : {2, 8}) {
        SCOPED_TRACE(std::to_string(waiting) + " results waiting");
        std::string rows = "DELETE FROM RCCommand;";
        for (int id = 1; id <= waiting; ++id) rows += finishedRow(id);
        rows += "INSERT INTO RCCommand(commandId, status, nextTime, schedule, command) VALUES (" + std::to_string(due) +
                ", 4, " + std::to_string(now) + ", '2024-06-14T20:00:00', '<?xml version=\"1.0\" "
                "encoding=\"utf-8\"?><command><id>" + std::to_string(due) +
                "</id><data><getScheduledCommands/></data></command>')";
        ASSERT_EQ(cliRun(rows), 0);
        server->script({{"status", {{"body", ""}}}, {"commandResult", {{"code", 503}}}});
        std::vector<std::vector<int>> postedBy;  // command ids posted, turn by turn
        turns(2, [&](int) {
            std::vector<int> ids;
            for (const auto& request : posts("commandResult")) ids.push_back(commandIdIn(request["body"]));
            postedBy.push_back(ids);
            earlier += ids.size();
            server->clearReceived();
        });
        ASSERT_EQ(postedBy.size(), 2u);
        const auto ran = std::find(postedBy[0].begin(), postedBy[0].end(), due);
        ASSERT_NE(ran, postedBy[0].end()) << "the due command ran";
        const auto before = static_cast<int64_t>(ran - postedBy[0].begin());
        EXPECT_EQ(before, 1) << "results posted before the due command ran";
        EXPECT_LE(before * answeredAfter.count(), RESEND_SPAN_S + REQUEST_TIMEOUT_S)
            << "s from the turn's start until it ran";
        // The others wait for the next turn, which takes them up where the
        // first one left off.
        ASSERT_FALSE(postedBy[1].empty());
        EXPECT_EQ(std::count(postedBy[0].begin(), postedBy[0].end(), postedBy[1][0]), 0)
            << "the next turn posts one not posted yet";
        EXPECT_EQ(cli("SELECT count(*) AS n FROM RCCommand WHERE status = 2"),
                  "[{\"n\":" + std::to_string(waiting + 1) + "}]\n")
            << "every result kept";
    }
}

// A listening socket of 127.0.0.1 whose accept queue is full: the kernel
// drops the SYNs of a new connection, whose set-up then hangs until the
// client's time-out.
class Unreachable {
public:
    Unreachable() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        // The one place of the queue, taken.
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        address_ = address;
    }
    ~Unreachable() {
        for (int fd : {probe_, filler_, listener_})
            if (fd >= 0) ::close(fd);
    }
    // Whether a connection set-up to it does not complete within 300 ms.
    bool hangs() {
        probe_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe_ < 0 || address_.sin_port == 0) return false;
        if (::connect(probe_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0 ||
            errno != EINPROGRESS)
            return false;
        pollfd waiting{probe_, POLLOUT, 0};
        return ::poll(&waiting, 1, 300) == 0;
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(ntohs(address_.sin_port)) + "/"; }

private:
    int listener_ = -1;
    int filler_ = -1;
    int probe_ = -1;
    sockaddr_in address_{};
};

// With the server unreachable (a connection set-up hangs until its
// time-out), the first result posted again that gets no answer ends the
// turn's posts of results: the other results wait for a later turn, the
// commands due run at once and their results are kept for a later turn;
// the status is still posted.
TEST_F(LoopTest, AnUnreachableServerDelaysNoDueCommand) {
    Unreachable unreachable;
    ASSERT_TRUE(unreachable.hangs());
    activate(unreachable.url(), 1);
    const int64_t now = 1718395200;
    const int waiting = 8;
    const int due = 5;
    ASSERT_EQ(cliRun("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(waiting + due) +
                     ") INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) SELECT i, "
                     "CASE WHEN i <= " + std::to_string(waiting) + " THEN 2 ELSE 4 END, CASE WHEN i <= " +
                     std::to_string(waiting) + " THEN 0 ELSE " + std::to_string(now) +
                     " END, '', '<?xml version=\"1.0\" encoding=\"utf-8\"?><command><id>' || i || '</id><data>"
                     "<getScheduledCommands/></data></command>', '<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                     "<commandResult><commandId>' || i || '</commandId><result>1</result><errors/><data/>"
                     "</commandResult>' FROM n"),
              0);
    const std::chrono::seconds timeout{3};
    vornal_remote_control::CurlManager::setConnectTimeout(timeout);
    vornal::platformtime::setClock([now] { return now; });

    logged.clear();
    const auto began = std::chrono::steady_clock::now();
    vornal::AgentState state;
    vornal::LoopState loop;
    EXPECT_TRUE(vornal::runTurn(state, loop));
    const auto turn = std::chrono::steady_clock::now() - began;

    // What the turn tried, in order, from its own lines: each request as it
    // is made, and the start of the due commands.
    const std::string requesting = "Requesting: " + unreachable.url();
    std::vector<std::string> tried;
    for (const auto& line : logged) {
        if (line.text == requesting + "commandResult") tried.push_back("result");
        if (line.text == requesting + "status") tried.push_back("status");
        if (line.text == "Checking if there are pending commands") tried.push_back("due commands");
    }
    EXPECT_THAT(tried, ElementsAre("result", "due commands", "status"))
        << "one result post before the due commands ran, none after";
    // A loose guard: the turn takes two time-outs and its work; a post of
    // every result waiting would take eight more.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(turn).count(),
              std::chrono::duration_cast<std::chrono::milliseconds>(5 * timeout).count())
        << "ms the turn took";
    EXPECT_EQ(cli("SELECT status, count(*) AS n FROM RCCommand GROUP BY status"),
              "[{\"status\":2,\"n\":" + std::to_string(waiting + due) + "}]\n")
        << "every result kept for a later turn";
    EXPECT_EQ(flag(), "0\n") << "the status was posted, and not answered";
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
