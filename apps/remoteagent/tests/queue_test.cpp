// The command queue through the daemon's turns in simulated time: a removal
// of waiting commands never takes the row of the command that runs it, so
// its result is posted until the server takes it; a queue whose id mark is
// out of range goes on giving ids, and one with no id left runs no command
// without a row.
#include <syslog.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <platform/reloj.h>
#include <platform/timefuncs.h>

#include "agent_fixture.h"
#include "remoteagent.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsSupersetOf;

namespace remoteagent_test {
namespace {

const char DECLARATION[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
const char QUIET[] = "<statusReply><commands/></statusReply>";

// A result post of the turns: its command id (read from our own document),
// the turn and the body.
struct Posted {
    int commandId;
    int turn;
    std::string body;
};

class QueueTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        // The daemon's clocks: the steady one moves only when the daemon
        // sleeps, the Unix time stands at now.
        vornal::setReloj([this] { return vornal::Instante{} + std::chrono::hours(1) + elapsed_; },
                         [this](std::chrono::milliseconds pause) { elapsed_ += pause; });
        vornal::platformtime::setClock([this] { return now; });
    }
    void TearDown() override {
        vornal::platformtime::setClock(nullptr);
        AgentFixture::TearDown();
    }

    // count turns of the loop; the result posts of each are added to posted
    // (the server's record cleared after each), then after(turn) runs.
    void turns(int count, const std::function<void(int)>& after = [](int) {}) {
        vornal::AgentState state;
        int turn = 0;
        EXPECT_EQ(vornal::runLoop(state,
                                  [&] {
                                      notePosts(++turn);
                                      after(turn);
                                      return turn < count;
                                  }),
                  0);
    }
    void notePosts(int turn) {
        for (const auto& request : posts("commandResult")) {
            const std::string body = request["body"];
            const size_t at = body.find("<commandId>");
            posted.push_back({at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 11), turn, body});
        }
        server->clearReceived();
    }
    // The posts of one command's result per turn, over count turns.
    std::vector<int> postsPerTurn(int commandId, int count) const {
        std::vector<int> perTurn(static_cast<size_t>(count), 0);
        for (const Posted& p : posted)
            if (p.commandId == commandId && p.turn >= 1 && p.turn <= count) ++perTurn[static_cast<size_t>(p.turn - 1)];
        return perTurn;
    }
    // A status reply carrying these commands: {id, element}.
    static std::string reply(const std::vector<std::pair<int, std::string>>& commands) {
        std::string text = "<statusReply><commands>";
        for (const auto& [id, element] : commands)
            text += "<command><id>" + std::to_string(id) + "</id><data>" + element + "</data></command>";
        return text + "</commands></statusReply>";
    }
    // A waiting row of the queue, written by the sqlite3 CLI.
    void waitingRow(int commandId, int64_t nextTime, const std::string& schedule, const std::string& element) {
        ASSERT_EQ(cliRun("INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) VALUES (" +
                         std::to_string(commandId) + ", 4, " + std::to_string(nextTime) + ", '" + schedule + "', '" +
                         DECLARATION + "<command><id>" + std::to_string(commandId) + "</id><data>" + element +
                         "</data></command>', '')"),
                  0);
    }
    nlohmann::json rows() {
        const std::string out = cli("SELECT commandId, status FROM RCCommand ORDER BY commandId");
        return out.empty() ? nlohmann::json::array() : nlohmann::json::parse(out);
    }

    int64_t now = 1718395200;  // 2024-06-14T20:00:00Z
    std::vector<Posted> posted;

private:
    std::chrono::milliseconds elapsed_{0};
};

// A removal of waiting commands run from the queue (a waiting row due a
// minute ago, or one that a schedule of the status reply stored for then)
// keeps its own row, whether it withdraws every waiting command, names
// itself or names another: its result is posted again until the server
// takes it.  The server refuses the first two result posts with 503 and
// takes the rest.
TEST_F(QueueTest, ARemovalKeepsItsOwnRowUntilItsResultIsTaken) {
    activate(server->base(), 1);
    const std::string all = "<removeScheduledCommands/>";
    const std::string itself = "<removeScheduledCommands><id>77</id></removeScheduledCommands>";
    const std::string other = "<removeScheduledCommands><id>78</id></removeScheduledCommands>";
    const std::string listing = "<getScheduledCommands/>";
    const std::string aMinuteAgo = "2024-06-14T19:59:00";
    struct Case {
        const char* name;
        std::string removal;       // command 77's element
        bool scheduled;            // 77 and 78 stored by a schedule, both due; else 78 waits for 2030
        std::vector<int> posts;    // 77's result posts per turn
        nlohmann::json left;       // rows left after the turns
    };
    const nlohmann::json none = nlohmann::json::array();
    const Case cases[] = {
        {"every waiting command", all, false, {1, 1, 1, 0}, none},
        {"itself", itself, false, {1, 1, 1, 0}, nlohmann::json::parse(R"([{"commandId":78,"status":4}])")},
        {"another", other, false, {1, 1, 1, 0}, none},
        {"every waiting command, scheduled", all, true, {1, 1, 1, 0}, none},
        // 78 runs after it, its result refused once too.
        {"itself, scheduled", itself, true, {1, 1, 0, 0}, none},
    };
    const int count = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        if (c.scheduled) {
            const std::string schedule = "<scheduleCommands><datetime>" + aMinuteAgo +
                                         "</datetime><commands><command><id>77</id><data>" + c.removal +
                                         "</data></command><command><id>78</id><data>" + listing +
                                         "</data></command></commands></scheduleCommands>";
            server->script({{"status", {{{"body", reply({{76, schedule}})}}, {{"body", QUIET}}}}, {"case", c.name}});
            turns(1);
            ASSERT_EQ(rows(), nlohmann::json::parse(R"([{"commandId":77,"status":4},{"commandId":78,"status":4}])"))
                << "the schedule stored";
        } else {
            waitingRow(77, now - 60, aMinuteAgo, c.removal);
            waitingRow(78, 1893456000, "2030-01-01T00:00:00", listing);
        }
        posted.clear();
        server->clearReceived();
        server->script({{"status", {{"body", QUIET}}},
                        {"commandResult", {{{"code", 503}}, {{"code", 503}}, {{"code", 200}}}},
                        {"case", c.name}});
        turns(count);

        EXPECT_THAT(postsPerTurn(77, count), ElementsAreArray(c.posts));
        // The server takes the third result post and every one after it.
        std::vector<std::string> taken;
        for (size_t i = 2; i < posted.size(); ++i)
            if (posted[i].commandId == 77) taken.push_back(posted[i].body);
        EXPECT_EQ(taken.size(), 1u) << "77's result taken once";
        for (const std::string& body : taken)
            EXPECT_THAT(remotecmd_test::pythonReads(root.path(), body),
                        IsSupersetOf(std::vector<std::string>{"commandResult/commandId=77", "commandResult/result=1",
                                                              "commandResult/data/removeScheduledCommandsResult="}));
        EXPECT_EQ(rows(), c.left);
    }
}

// A queue whose id mark (RCCommandIds) is not an integer, or too near the
// top of the range to give many more ids, as a damaged or hand-edited queue
// may hold it: the mark is set aside with an error line naming it, and ids
// go on from the rows'.  The two commands of a status reply are stored, run
// once each, and their results posted again after one 503 each.
TEST_F(QueueTest, AnIdMarkOutOfRangeIsSetAside) {
    activate(server->base(), 1);
    const std::string listing = "<getScheduledCommands/>";
    struct Case {
        std::string mark;   // SQL
        std::string named;  // in the error line
    };
    const Case cases[] = {
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775805", "9223372036854775805"},
        {"'abc'", "'abc'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mark);
        ASSERT_EQ(cliRun("DELETE FROM RCCommand; CREATE TABLE IF NOT EXISTS RCCommandIds (id INTEGER PRIMARY KEY, "
                         "highest INTEGER NOT NULL); INSERT OR REPLACE INTO RCCommandIds VALUES (1, " +
                         c.mark + ")"),
                  0);
        logged.clear();
        posted.clear();
        server->clearReceived();
        server->script({{"status", {{{"body", reply({{11, listing}, {12, listing}})}}, {{"body", QUIET}}}},
                        {"commandResult", {{{"code", 503}}, {{"code", 503}}, {{"code", 200}}}},
                        {"case", c.mark}});
        nlohmann::json afterFirst;
        turns(2, [&](int turn) {
            if (turn == 1) afterFirst = rows();
        });
        EXPECT_EQ(afterFirst, nlohmann::json::parse(R"([{"commandId":11,"status":2},{"commandId":12,"status":2}])"))
            << "both stored, their results kept";
        EXPECT_THAT(postsPerTurn(11, 2), ElementsAre(1, 1)) << "run once, posted again once";
        EXPECT_THAT(postsPerTurn(12, 2), ElementsAre(1, 1)) << "run once, posted again once";
        EXPECT_EQ(posted.size(), 4u);
        EXPECT_EQ(rows(), nlohmann::json::array()) << "both taken";
        bool named = false;
        for (const auto& line : logged)
            named = named || (line.priority == LOG_ERR && line.text.find("mark " + c.named) != std::string::npos);
        EXPECT_TRUE(named) << "an error line names the mark";
        EXPECT_EQ(cli("SELECT typeof(highest) = 'integer' AND highest < 1000 AS sane FROM RCCommandIds"),
                  "[{\"sane\":1}]\n")
            << "the mark given again from the rows";
    }
}

// A queue holding a row at the very top of the id range (as another program
// may write it) has no id left above its rows: that row, finished, is
// written in place and posted again until the server takes it, and the
// commands of a status reply, which cannot get a row, are not run: the
// server gets their error results.
TEST_F(QueueTest, WithNoIdLeftNoCommandRunsWithoutARow) {
    activate(server->base(), 1);
    const std::string top = "9223372036854775807";
    ASSERT_EQ(cliRun("INSERT INTO RCCommand(id, commandId, status, nextTime, schedule, command, result) VALUES (" +
                     top + ", 5, 2, 0, '', '" + DECLARATION +
                     "<command><id>5</id><data><getScheduledCommands/></data></command>', '" + DECLARATION +
                     "<commandResult><commandId>5</commandId><result>1</result><errors/><data/></commandResult>')"),
              0);
    const std::string listing = "<getScheduledCommands/>";
    server->script({{"status", {{{"body", reply({{11, listing}, {12, listing}})}}, {{"body", QUIET}}}},
                    {"commandResult", {{{"code", 503}}, {{"code", 200}}}}});
    std::string afterFirst;
    turns(2, [&](int turn) {
        if (turn == 1) afterFirst = cli("SELECT id, commandId, status FROM RCCommand");
    });
    EXPECT_EQ(afterFirst, "[{\"id\":" + top + ",\"commandId\":5,\"status\":2}]\n") << "kept in place";
    EXPECT_THAT(postsPerTurn(5, 2), ElementsAre(1, 1));
    for (int id : {11, 12}) {
        SCOPED_TRACE(id);
        EXPECT_THAT(postsPerTurn(id, 2), ElementsAre(1, 0));
        for (const Posted& p : posted) {
            if (p.commandId != id) continue;
            EXPECT_THAT(remotecmd_test::pythonReads(root.path(), p.body),
                        IsSupersetOf(std::vector<std::string>{
                            "commandResult/result=0", "commandResult/data/getScheduledCommandsResult=",
                            "commandResult/errors/error/text=Invalid value: the command queue is full"}))
                << "refused, not run";
        }
    }
    EXPECT_EQ(rows(), nlohmann::json::array());
}

}  // namespace
}  // namespace remoteagent_test
