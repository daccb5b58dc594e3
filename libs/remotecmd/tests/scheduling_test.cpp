// Commands kept for later: their queue rows as the sqlite3 CLI sees them,
// due times against `date -u`, listings read by python3's xml.etree.
#include <cstdlib>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <platform/reloj.h>
#include <platform/timefuncs.h>
#include <remotecmd/commands/Scheduling.h>
#include <remotecmd/parser/CommandParser.h>
#include <remotecmd/transport/CurlManager.h>

#include "commands_fixture.h"

using namespace vornal_remote_control;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace remotecmd_test {
namespace {

// Builds a scheduleCommands request with command id 1 around the given fields. Each case supplies
// its own datetime and commands children, or leaves them out.
std::string scheduleXml(const std::string& fields) {
    return "<command><id>1</id><data><scheduleCommands>" + fields + "</scheduleCommands></data></command>";
}

// Builds one command element with the given id and data body. It is used both for nested commands
// inside <commands> and for top-level requests.
std::string nested(int id, const std::string& body) {
    return "<command><id>" + std::to_string(id) + "</id><data>" + body + "</data></command>";
}

// Fixture that saves TZ in SetUp and restores it, along with the default clock, in TearDown. This
// way, tests that change the zone or fix the clock leave nothing behind for the next test.
class SchedulingTest : public CommandsFixture {
protected:
    void SetUp() override {
        CommandsFixture::SetUp();
        // The value is copied into a string at once, because the setenv calls in tests may leave
        // the pointer returned by getenv no longer valid.
        const char* tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        if (hadTz_) previousTz_ = tz;
    }
    void TearDown() override {
        // An absent TZ is unset again rather than set to an empty string. tzset then makes the
        // process's time-zone state follow the restored variable.
        if (hadTz_)
            ::setenv("TZ", previousTz_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        // setClock(nullptr) takes away any clock a test fixed, before the base fixture tears down.
        vornal::platformtime::setClock(nullptr);
        CommandsFixture::TearDown();
    }

    // Returns the rows in queue order as JSON, as the sqlite3 CLI prints them. The CLI prints
    // nothing for no rows, and nlohmann's parse throws on empty input, so that case becomes an
    // empty array.
    nlohmann::json rows(const std::string& columns = "commandId, status, nextTime, schedule") {
        const std::string out = cli("SELECT " + columns + " FROM RCCommand ORDER BY id");
        return out.empty() ? nlohmann::json::array() : nlohmann::json::parse(out);
    }

    // The seconds `date -u` gives for a date text.
    long long dateSeconds(const std::string& text) {
        std::string out;
        EXPECT_EQ(runCommand("date -u -d " + shellQuote(text) + " +%s", &out), 0) << text;
        return std::atoll(out.c_str());
    }

    // A waiting row stored by the test itself.
    void waiting(int commandId, int status, const std::string& schedule, const std::string& body) {
        // A waiting row is built like a received command and then saved directly, with the given
        // status and schedule and one fixed nextTime. This bypasses the scheduling code under
        // test.
        auto command = commandFrom(nested(commandId, body));
        command->setStatus(static_cast<CommandStatus>(status));
        command->setSchedule(schedule);
        command->setNextTime(1714532400);
        ASSERT_TRUE(command->saveToDB());
    }

private:
    bool hadTz_ = false;
    std::string previousTz_;
};

TEST_F(SchedulingTest, DueTimesAreReadAsUtcWhateverTheZoneAndTheClock) {
    // The clock is fixed far from any case, so the stored due times cannot depend on when the test
    // runs. The 1999 case is still accepted.
    vornal::platformtime::setClock([] { return int64_t{1900000000}; });
    struct Case {
        const char* datetime;
        const char* utc;  // the same moment for `date -u -d`
    };
    const Case cases[] = {
        {"2024-05-01T03:00:00", "2024-05-01 03:00:00"},
        {"2023-02-30T00:00:00", "2023-03-02 00:00:00"},  // rolls over into March
        {"2024-5-1T3:0:0", "2024-05-01 03:00:00"},
        {"2024-07-01T12:30:59", "2024-07-01 12:30:59"},  // summer time where the process lives
        {"1999-12-31T23:59:59", "1999-12-31 23:59:59"},  // long past: accepted
    };
    // Each zone, and then no TZ at all, must give the same stored seconds. This shows that parsing
    // does not use the local zone.
    for (const char* tz : {"America/New_York", "Asia/Kolkata", ""}) {
        if (*tz != '\0')
            ::setenv("TZ", tz, 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        // The queue is emptied for each zone, so stored[i] lines up with cases[i].
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        for (const Case& c : cases) {
            auto command = commandFrom(scheduleXml(std::string("<datetime>") + c.datetime + "</datetime><commands>" +
                                                   nested(7, "<resetCAMModules/>") + "</commands>"));
            command->run();
            EXPECT_THAT(command->getErrors(), IsEmpty()) << c.datetime;
        }
        const nlohmann::json stored = rows();
        ASSERT_EQ(stored.size(), std::size(cases)) << tz;
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(std::string(tz) + " " + cases[i].datetime);
            // The stored nextTime is the UTC reading of the datetime, including the out-of-range
            // day 30, which rolls over as `date` rolls it.
            EXPECT_EQ(stored[i]["nextTime"].get<long long>(), dateSeconds(cases[i].utc));
            // The schedule text is stored as sent, not normalised. For example, "2024-5-1T3:0:0"
            // stays in that form even though its time equals that of the first case.
            EXPECT_EQ(stored[i]["schedule"], cases[i].datetime);
            EXPECT_EQ(stored[i]["status"], 4);
            // The row stores the nested command's id, 7, not the id 1 of the scheduleCommands
            // request.
            EXPECT_EQ(stored[i]["commandId"], 7);
        }
        // Scheduling leaves TZ exactly as the test set it, or unset when it was unset.
        const char* after = std::getenv("TZ");
        if (*tz != '\0')
            EXPECT_STREQ(after, tz);
        else
            EXPECT_EQ(after, nullptr);
    }
}

TEST_F(SchedulingTest, ARequestThatCannotBeScheduledStoresNothing) {
    const std::string commands = "<commands>" + nested(7, "<resetCAMModules/>") + "</commands>";
    struct Case {
        std::string fields;
        std::vector<std::string> errors;
    };
    // Accepted datetimes are exactly YYYY-MM-DDThh:mm:ss with no zone suffix, and the tag names
    // are matched case-sensitively. An empty datetime is reported without ": <text>". The datetime
    // is checked before the presence of commands.
    const Case cases[] = {
        {commands, {"Invalid command: No 'datetime' field found."}},
        {"<datetime>2024-05-01 03:00:00</datetime>" + commands, {"Invalid datetime: 2024-05-01 03:00:00"}},
        {"<datetime>2024-05-01T03:00:00Z</datetime>" + commands, {"Invalid datetime: 2024-05-01T03:00:00Z"}},
        {"<datetime>2024-05-01T03:00</datetime>" + commands, {"Invalid datetime: 2024-05-01T03:00"}},
        {"<datetime></datetime>" + commands, {"Invalid datetime"}},
        {"<datetime/>", {"Invalid datetime"}},  // reported before the missing commands
        {"<DateTime>2024-05-01T03:00:00</DateTime>" + commands, {"Invalid command: No 'datetime' field found."}},
        {"<datetime>2024-05-01T03:00:00</datetime>", {"Invalid command: No 'commands' field found."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        auto command = commandFrom(scheduleXml(c.fields));
        command->run();
        EXPECT_THAT(errorTexts(*command), ElementsAreArray(c.errors));
        // Even when the request is refused, the result carries an empty scheduleCommandsResult
        // element under data.
        EXPECT_THAT(pythonReads(root.path(), command->getResultXML()),
                    ::testing::Contains("commandResult/data/scheduleCommandsResult="));
    }
    // None of the refused cases added a row, since rows() is read once after all of them.
    EXPECT_TRUE(rows().empty());

    // No child: nothing stored, nothing reported.
    auto empty = commandFrom(scheduleXml("<datetime>2024-05-01T03:00:00</datetime><commands/>"));
    empty->run();
    EXPECT_THAT(errorTexts(*empty), IsEmpty());
    EXPECT_TRUE(rows().empty());
}

// Lists past the bounds are refused whole: nothing stored, nothing deleted.
// The bounds count what the command would take: every child of <commands>
// whatever its name, every element from the first <id> on.
TEST_F(SchedulingTest, OversizedListsAreRefusedWholeAndChangeNothing) {
    // Concatenates one(i) for i from 1 to count; a count of 0 gives an empty string.
    auto times = [](size_t count, const std::function<std::string(size_t)>& one) {
        std::string all;
        for (size_t i = 1; i <= count; ++i) all += one(i);
        return all;
    };
    // Builds a schedule of count nested commands with ids 1 to count. The element name can be
    // changed to show that the bound counts children of any name.
    auto schedule = [&](size_t count, const char* element = "command") {
        return scheduleXml("<datetime>2024-05-01T03:00:00</datetime><commands>" + times(count, [&](size_t i) {
                               return std::string("<") + element + "><id>" + std::to_string(i) +
                                      "</id><data><resetCAMModules/></data></" + element + ">";
                           }) + "</commands>");
    };
    // Builds a removal with ids 1 to ids, followed by others elements of another name; each of
    // these counts toward the ids bound.
    auto removal = [&](size_t ids, size_t others) {
        return nested(3, "<removeScheduledCommands>" +
                             times(ids, [](size_t i) { return "<id>" + std::to_string(i) + "</id>"; }) +
                             times(others, [](size_t i) { return "<other>" + std::to_string(i) + "</other>"; }) +
                             "</removeScheduledCommands>");
    };
    const std::string tooMany = "Invalid value: more than " + std::to_string(SCHEDULED_COMMANDS_LIMIT) + " commands";
    // Leaves room for exactly two more rows. A schedule of three is refused and the row count
    // stays at nearlyFull, while a schedule of two brings it to QUEUE_ROWS_LIMIT exactly.
    const size_t nearlyFull = QUEUE_ROWS_LIMIT - 2;
    struct Case {
        std::string name;
        size_t waiting;  // rows of status 4 already queued, commandIds 1 to n
        std::string command;
        std::vector<std::string> errors;
        size_t rowsAfter;
    };
    // For removal the queue holds REMOVED_IDS_LIMIT + 1 waiting rows. removal(1,
    // REMOVED_IDS_LIMIT) has 1 + REMOVED_IDS_LIMIT counted elements, so it is refused.
    // removal(REMOVED_IDS_LIMIT, 0) deletes ids 1 to REMOVED_IDS_LIMIT and leaves one row.
    const Case cases[] = {
        {"ten thousand", 0, schedule(10000), {tooMany}, 0},
        {"one past the bound", 0, schedule(SCHEDULED_COMMANDS_LIMIT + 1), {tooMany}, 0},
        {"past the bound under other names", 0, schedule(SCHEDULED_COMMANDS_LIMIT + 1, "job"), {tooMany}, 0},
        {"past what the queue may hold", nearlyFull, schedule(3),
         {"Invalid value: the command queue cannot take 3 more commands"}, nearlyFull},
        {"filling the queue", nearlyFull, schedule(2), {}, QUEUE_ROWS_LIMIT},
        {"five hundred", 0, schedule(500), {}, 500},
        {"ids past the bound", REMOVED_IDS_LIMIT + 1, removal(REMOVED_IDS_LIMIT + 1, 0),
         {"Invalid value: more than " + std::to_string(REMOVED_IDS_LIMIT) + " ids"}, REMOVED_IDS_LIMIT + 1},
        {"ids past the bound under other names", REMOVED_IDS_LIMIT + 1, removal(1, REMOVED_IDS_LIMIT),
         {"Invalid value: more than " + std::to_string(REMOVED_IDS_LIMIT) + " ids"}, REMOVED_IDS_LIMIT + 1},
        {"ids up to the bound", REMOVED_IDS_LIMIT + 1, removal(REMOVED_IDS_LIMIT, 0), {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        // The recursive CTE numbers rows from 1 to waiting. It always yields at least 1, so the
        // final "waiting > 0" condition is what makes a count of zero insert nothing.
        ASSERT_EQ(cliRun("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                         std::to_string(c.waiting) +
                         ") INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) "
                         "SELECT i, 4, 0, 'x', '<command/>', '' FROM n WHERE " +
                         std::to_string(c.waiting) + " > 0"),
                  0);
        auto command = commandFrom(c.command);
        command->run();
        EXPECT_THAT(errorTexts(*command), ElementsAreArray(c.errors));
        // The row count after the command shows both outcomes: what was refused changed nothing,
        // and what was accepted stored or deleted exactly the expected rows.
        EXPECT_EQ(rows("count(*) AS n")[0]["n"].get<size_t>(), c.rowsAfter);
    }
}

// In each case the first nested command is accepted and the second is rejected. The third is valid
// but must not be stored, so only commandId 11 remains.
TEST_F(SchedulingTest, ARejectedNestedCommandEndsTheListThere) {
    const std::string datetime = "<datetime>2024-05-01T03:00:00</datetime>";
    struct Case {
        std::string second;
        std::string error;
    };
    const Case cases[] = {
        {nested(12, "<rebootEverything/>"), "Invalid command: rebootEverything"},
        {"<command><data><resetCAMModules/></data></command>", "Invalid command: 'command' has no 'id'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        auto command = commandFrom(scheduleXml(datetime + "<commands>" + nested(11, "<resetCAMModules/>") + c.second +
                                               nested(13, "<resetModules/>") + "</commands>"));
        command->run();
        EXPECT_THAT(errorTexts(*command), ElementsAre(c.error));
        EXPECT_EQ(rows("commandId, status"), nlohmann::json::parse(R"([{"commandId":11,"status":4}])"));
    }
}

TEST_F(SchedulingTest, AStoreThatFailsIsWithdrawnSoTheRetryStoresTheListOnce) {
    // The second command cannot be stored until the command's first retry.
    ASSERT_EQ(cliRun("CREATE TRIGGER refuse BEFORE INSERT ON RCCommand WHEN NEW.commandId = 12 "
                     "BEGIN SELECT RAISE(FAIL, 'refused'); END;"),
              0);
    // The second argument is called for each pause before a retry, and the pause is recorded. Once
    // a "Retrying" line has been logged, it drops the refusing trigger, so that the next attempt
    // can store all three.
    vornal::setReloj(nullptr, [this](std::chrono::milliseconds pause) {
        pauses.push_back(pause.count());
        for (const auto& line : logged)
            if (line.text.find("Retrying") != std::string::npos) {
                cliRun("DROP TRIGGER IF EXISTS refuse");
                break;
            }
    });
    auto command = commandFrom(scheduleXml("<datetime>2024-05-01T03:00:00</datetime><commands>" +
                                           nested(11, "<resetCAMModules/>") + nested(12, "<resetCAMModules/>") +
                                           nested(13, "<resetCAMModules/>") + "</commands>"));
    command->run();
    EXPECT_THAT(errorTexts(*command), IsEmpty());
    // Exactly one row per nested command. This means the rows stored by the failed first attempt
    // were removed before the retry stored them again.
    EXPECT_EQ(rows("commandId, status"),
              nlohmann::json::parse(
                  R"([{"commandId":11,"status":4},{"commandId":12,"status":4},{"commandId":13,"status":4}])"));
}

TEST_F(SchedulingTest, AScheduledScheduleCommandStoresItsOwnCommandsWhenItRuns) {
    auto command = commandFrom(scheduleXml(
        "<datetime>2024-05-01T03:00:00</datetime><commands>" +
        nested(20, "<scheduleCommands><datetime>2024-06-01T00:00:00</datetime><commands>" +
                       nested(21, "<resetCAMModules/>") + "</commands></scheduleCommands>") +
        "</commands>"));
    command->run();
    ASSERT_THAT(errorTexts(*command), IsEmpty());
    // Reads back the row of nested command 20 as the queue would when it falls due. doSelect's
    // vector and its element are both held in unique_ptrs, so the test releases them.
    sqlite3* db = openQueue();
    std::unique_ptr<std::vector<vornaldb::sq3::tRCCommand*>> stored(
        vornaldb::sq3::tRCCommand::doSelect(db, " WHERE commandId = 20"));
    ASSERT_EQ(stored->size(), 1u);
    std::unique_ptr<vornaldb::sq3::tRCCommand> row((*stored)[0]);
    // The stored row is turned back into a command and run. Only then are the commands of its own
    // schedule stored, with their own datetime.
    auto later = parseCommandFromDB(row.get());
    later->run();
    EXPECT_THAT(errorTexts(*later), IsEmpty());
    // Its own row is stored finished with them, behind them.
    EXPECT_EQ(rows(), nlohmann::json::parse(R"([{"commandId":21,"status":4,"nextTime":1717200000,
        "schedule":"2024-06-01T00:00:00"},{"commandId":20,"status":2,"nextTime":1714532400,
        "schedule":"2024-05-01T03:00:00"}])"));
}

TEST_F(SchedulingTest, ListingShowsTheWaitingCommandsOnly) {
    // Runs a listing and keeps the reader's lines under the data element, with the 19 characters
    // of "commandResult/data/" cut off.
    auto list = [this] {
        auto command = commandFrom(nested(3, "<getScheduledCommands/>"));
        command->run();
        EXPECT_THAT(errorTexts(*command), IsEmpty());
        std::vector<std::string> listing;
        for (const std::string& line : pythonReads(root.path(), command->getResultXML()))
            if (line.rfind("commandResult/data/", 0) == 0) listing.push_back(line.substr(19));
        return listing;
    };
    // Rows with status 0 and 2 are not listed; only status 4 counts as waiting, so the listing is
    // still empty.
    waiting(5, 0, "", "<resetModules/>");
    waiting(6, 2, "2024-05-01T03:00:00", "<resetModules/>");
    EXPECT_THAT(list(), ElementsAre("getScheduledCommandsResult="));

    // The stored body holds an escaped "&". The listing escapes it again, so python3 reads "a&b".
    waiting(7, 4, "2024-05-01T03:00:00", "<resetCAMModules><modules><mac>a&amp;b</mac></modules></resetCAMModules>");
    waiting(8, 4, "2023-02-30T00:00:00", "<changePassword/>");
    // A NULL schedule is listed as an empty datetime element; the row is not dropped.
    ASSERT_EQ(cliRun("UPDATE RCCommand SET schedule = NULL WHERE commandId = 8"), 0);
    // A row without a command element is left out, and so are rows that
    // cannot be listed: one cut short (as an older queue may hold one), one
    // holding a character XML forbids.  Both are logged.
    ASSERT_EQ(cliRun("INSERT INTO RCCommand (commandId, status, command) VALUES (9, 4, '<other/>'), "
                     "(10, 4, '<?xml version=\"1.0\" encoding=\"utf-8\"?><command><id>10</id><data>"
                     "<getVsecureCAMList>a'), "
                     "(11, 4, '<command><id>11</id><data><resetModules>' || char(1) || "
                     "'</resetModules></data></command>')"),
              0);
    // Only rows 7 and 8 appear, in queue order, each with its schedule and its stored command
    // copied below.
    EXPECT_THAT(list(), ElementsAreArray({
                            "getScheduledCommandsResult=",
                            "getScheduledCommandsResult/scheduledCommand=",
                            "getScheduledCommandsResult/scheduledCommand/datetime=2024-05-01T03:00:00",
                            "getScheduledCommandsResult/scheduledCommand/command=",
                            "getScheduledCommandsResult/scheduledCommand/command/id=7",
                            "getScheduledCommandsResult/scheduledCommand/command/data=",
                            "getScheduledCommandsResult/scheduledCommand/command/data/resetCAMModules=",
                            "getScheduledCommandsResult/scheduledCommand/command/data/resetCAMModules/modules=",
                            "getScheduledCommandsResult/scheduledCommand/command/data/resetCAMModules/modules/mac=a&b",
                            "getScheduledCommandsResult/scheduledCommand=",
                            "getScheduledCommandsResult/scheduledCommand/datetime=",
                            "getScheduledCommandsResult/scheduledCommand/command=",
                            "getScheduledCommandsResult/scheduledCommand/command/id=8",
                            "getScheduledCommandsResult/scheduledCommand/command/data=",
                            "getScheduledCommandsResult/scheduledCommand/command/data/changePassword=",
                        }));
    EXPECT_THAT(loggedTexts(), ::testing::Contains(::testing::StartsWith("Scheduled command 10 left out of the listing")));
    EXPECT_THAT(loggedTexts(), ::testing::Contains(::testing::StartsWith("Scheduled command 11 left out of the listing")));
}

// A schedule holding bytes that are not UTF-8 is refused with error 103
// and stores nothing; UTF-8 of every length is stored and listed.  The
// listing, beside a row not UTF-8 that an older queue may hold (left out),
// is a document python3 reads as the UTF-8 it says it is.
TEST_F(SchedulingTest, BytesNotUtf8AreRefusedAndTheListingStaysUtf8) {
    auto schedule = [](const std::string& mac) {
        return commandFrom(scheduleXml("<datetime>2030-01-01T00:00:00</datetime><commands>" +
                                       nested(7, "<resetCAMModules><modules><mac>" + mac +
                                                     "</mac></modules></resetCAMModules>") +
                                       "</commands>"));
    };
    // Three byte strings, each invalid as UTF-8; each must be refused before anything is stored.
    const char* const notUtf8[] = {"a\xff" "b", "\xc0\x80", "\x80"};
    for (size_t i = 0; i < std::size(notUtf8); ++i) {
        SCOPED_TRACE(i);
        auto command = schedule(notUtf8[i]);
        command->run();
        EXPECT_THAT(errorTexts(*command), ElementsAre("Invalid value: command holding bytes that are not UTF-8"));
        // The queue stays empty after each refusal.
        EXPECT_EQ(rows(), nlohmann::json::array()) << "nothing stored";
    }

    const std::string text = "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";  // é € 😀
    auto stored = schedule(text);
    stored->run();
    EXPECT_THAT(errorTexts(*stored), IsEmpty());
    // <command><id>9</id><data><resetModules>, 0xFF, </resetModules></data></command>
    ASSERT_EQ(cliRun("INSERT INTO RCCommand (commandId, status, command) VALUES (9, 4, CAST(x'" +
                     std::string("3C636F6D6D616E643E3C69643E393C2F69643E3C646174613E3C72657365744D6F64756C65733E") +
                     "FF" + "3C2F72657365744D6F64756C65733E3C2F646174613E3C2F636F6D6D616E643E" + "' AS TEXT))"),
              0);
    // The listing must leave out the row inserted directly with a byte that is not UTF-8, and
    // still list the stored command with its multi-byte text intact.
    auto list = commandFrom(nested(3, "<getScheduledCommands/>"));
    list->run();
    std::vector<std::string> listed;
    for (const std::string& line : pythonReads(root.path(), list->getResultXML()))
        if (line.rfind("commandResult/data/getScheduledCommandsResult/scheduledCommand/command/", 0) == 0)
            listed.push_back(line.substr(71));
    EXPECT_THAT(listed, ElementsAre("id=7", "data=", "data/resetCAMModules=", "data/resetCAMModules/modules=",
                                    "data/resetCAMModules/modules/mac=" + text));
    // The row left out is named in the log, together with the reason it was left out.
    EXPECT_THAT(loggedTexts(), ::testing::Contains("Scheduled command 9 left out of the listing: bytes that are not UTF-8"));
}

TEST_F(SchedulingTest, AListingOrRemovalWithoutTheQueueIsADatabaseError) {
    const char* const kinds[] = {"<getScheduledCommands/>", "<removeScheduledCommands/>"};
    auto errorsOf = [&](const char* body) {
        auto command = commandFrom(nested(3, body));
        command->run();
        return command->getErrors();
    };
    // A queue that cannot be read is not an empty one.
    ASSERT_EQ(cliRun("ALTER TABLE RCCommand RENAME TO Elsewhere"), 0);
    EXPECT_THAT(errorsOf(kinds[0]), ElementsAre(ERR_DB_ACCESS));
    EXPECT_THAT(errorsOf(kinds[1]), ElementsAre(ERR_DB_ACCESS));
    // With the queue file itself deleted, the outcome is the same: ERR_DB_ACCESS for both kinds.
    ASSERT_EQ(::unlink(queueFile().c_str()), 0);
    for (const char* body : kinds) EXPECT_THAT(errorsOf(body), ElementsAre(ERR_DB_ACCESS)) << body;
}

TEST_F(SchedulingTest, RemovalTakesWaitingRowsByIdTakenLiterally) {
    auto remove = [this](const std::string& body) {
        auto command = commandFrom(nested(3, "<removeScheduledCommands>" + body + "</removeScheduledCommands>"));
        command->run();
        return command->getErrors();
    };
    auto left = [this] {
        std::vector<std::string> ids;
        for (const auto& row : rows("commandId, status"))
            ids.push_back(std::to_string(row["commandId"].get<long long>()) + "/" +
                          std::to_string(row["status"].get<int>()));
        return ids;
    };
    // Two rows share commandId 7, one waiting (4) and one with status 2. Rows 10 (status 0) and
    // the others show what a removal may and may not take.
    waiting(7, 4, "a", "<resetModules/>");
    waiting(7, 2, "a", "<resetModules/>");
    waiting(8, 4, "a", "<resetModules/>");
    waiting(9, 4, "a", "<resetModules/>");
    waiting(10, 0, "a", "<resetModules/>");
    waiting(11, 4, "a", "<resetModules/>");

    // Each id is compared as a literal value. Quotes, SQL LIKE wildcards and an empty id match no
    // row, and none of them is an error.
    for (const char* literal : {"<id>7' OR '1'='1</id>", "<id>%</id>", "<id>_</id>", "<id>7%</id>", "<id/>"})
        EXPECT_THAT(remove(literal), IsEmpty()) << literal;
    EXPECT_THAT(left(), ElementsAre("7/4", "7/2", "8/4", "9/4", "10/0", "11/4"));

    // The first <id> and every element after it, whatever its name.
    EXPECT_THAT(remove("<note>8</note><id>7</id><other>9</other>"), IsEmpty());
    EXPECT_THAT(left(), ElementsAre("7/2", "8/4", "10/0", "11/4"));

    // A delete that fails undoes the ones before it.
    ASSERT_EQ(cliRun("CREATE TRIGGER keep BEFORE DELETE ON RCCommand WHEN OLD.commandId = 11 "
                     "BEGIN SELECT RAISE(FAIL, 'kept'); END;"),
              0);
    EXPECT_THAT(remove("<id>8</id><id>11</id>"), ElementsAre(ERR_DB_ACCESS));
    EXPECT_THAT(left(), ElementsAre("7/2", "8/4", "10/0", "11/4"));
    ASSERT_EQ(cliRun("DROP TRIGGER keep"), 0);

    // Without ids every waiting row goes, and no other.
    EXPECT_THAT(remove(""), IsEmpty());
    EXPECT_THAT(left(), ElementsAre("7/2", "10/0"));
}

// The queue is bounded in bytes as in rows: schedules of large commands are
// stored until the next would take the queue past its bytes, which is then
// refused whole; the sqlite3 CLI counts what the queue holds.
TEST_F(SchedulingTest, SchedulesStopWhereTheQueueWouldPassItsBytes) {
    // Sums the stored bytes of command, result and schedule, measured as BLOB lengths. SQL total()
    // returns a float, and 0.0 on an empty table, hence the read as a double.
    auto queueBytes = [this] {
        return rows("total(length(CAST(command AS BLOB)) + length(CAST(result AS BLOB)) + "
                    "length(CAST(schedule AS BLOB))) AS n")[0]["n"]
            .get<double>();
    };
    // Three commands of 5 MiB each: one schedule stays within its own
    // stored bound.
    std::string three;
    for (int id = 1; id <= 3; ++id)
        three += nested(id, "<resetCAMModules><p>" + std::string(5 * 1024 * 1024, 'x') + "</p></resetCAMModules>");
    // The number of 15 MiB schedules the byte bound admits, using integer division. The loop runs
    // one schedule past it, so the last pass must be refused.
    const size_t fits = QUEUE_BYTES_LIMIT / (15 * 1024 * 1024);
    for (size_t schedule = 1; schedule <= fits + 1; ++schedule) {
        SCOPED_TRACE(schedule);
        auto command = commandFrom(scheduleXml("<datetime>2030-01-01T00:00:00</datetime><commands>" + three +
                                               "</commands>"));
        // Building the command does not refuse it; the byte bound is checked only when it runs
        // against the queue as it is.
        ASSERT_THAT(command->getRefusal(), IsEmpty());
        command->run();
        const std::vector<std::string> errors = errorTexts(*command);
        if (schedule <= fits) {
            EXPECT_THAT(errors, IsEmpty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_THAT(errors[0], ::testing::StartsWith("Invalid value: the command queue cannot take "));
            EXPECT_THAT(errors[0], ::testing::EndsWith(" more bytes"));
        }
        // Each accepted schedule adds three rows. The refused one adds none, so the count stays at
        // 3 × fits.
        EXPECT_EQ(rows("count(*) AS n")[0]["n"].get<size_t>(), 3 * std::min(schedule, fits));
        EXPECT_LE(queueBytes(), static_cast<double>(QUEUE_BYTES_LIMIT));
    }
}

// A listing that could not be posted is refused before the rows are parsed:
// waiting commands holding more bytes than a result may, more nodes than a
// document may, or a deep listing whose indentation passes the result's
// bound.  A small listing is as ever.
TEST_F(SchedulingTest, AListingPastTheBoundsIsAnError) {
    // Inserts rows waiting rows with commandIds 1 to rows. Each row's resetModules body is the
    // given SQL expression, evaluated by sqlite3.
    auto fill = [this](int rows, const std::string& body) {
        ASSERT_EQ(cliRun("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                         std::to_string(rows) +
                         ") INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) "
                         "SELECT i, 4, 0, '2030-01-01T00:00:00', '<command><id>' || i || '</id><data><resetModules>' || " +
                         body + " || '</resetModules></data></command>', '' FROM n"),
                  0);
    };
    // count times what a replaces "00" with in hex(zeroblob(count)).
    auto repeated = [](size_t count, const std::string& what) {
        // hex(zeroblob(n)) is n pairs of "00", and replace turns each pair into what. For example,
        // repeated(2, "xx") gives "0000" and then "xxxx".
        return "replace(hex(zeroblob(" + std::to_string(count) + ")), '00', '" + what + "')";
    };
    std::string open;
    std::string close;
    // Fifty nested <b> levels, so each leaf inside them is indented deeply in the indented form.
    for (int i = 0; i < 50; ++i) open += "<b>", close += "</b>";
    struct Case {
        const char* name;
        int rows;
        std::string body;
        std::string error;  // "" for a listing
    };
    // "more bytes" gives 6 MiB a row, one row past what fits. "more nodes" gives 30 × 40000 =
    // 1,200,000 <a/> leaves. In "deep and long indented", the 30 rows hold RESULT_LIMIT_BYTES / 50
    // leaves in all. On one line these take about 4 × that, or 0.08 of the bound; indented they
    // take about 62 × that, or 1.24 of the bound, so only the indented form passes.
    const Case cases[] = {
        {"more bytes", static_cast<int>(RESULT_LIMIT_BYTES / (6 * 1024 * 1024) + 1), repeated(3 * 1024 * 1024, "xx"),
         "Invalid value: listing of more than " + std::to_string(RESULT_LIMIT_BYTES) + " bytes"},
        {"more nodes", 30, repeated(40000, "<a/>"),
         "Invalid value: listing of more than " + std::to_string(DOCUMENT_NODES_LIMIT) + " nodes"},
        // About 62 bytes a leaf indented, 4 on one line.
        {"deep and long indented", 30,
         "'" + open + "' || " + repeated(RESULT_LIMIT_BYTES / (30 * 50), "<a/>") + " || '" + close + "'",
         "Invalid value: result of more than " + std::to_string(RESULT_LIMIT_BYTES) + " bytes"},
        {"small", 3, "'<p>x</p>'", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        fill(c.rows, c.body);
        auto command = commandFrom(nested(3, "<getScheduledCommands/>"));
        command->run();
        const std::string result = command->getResultXML();
        // Whether listed or refused, the result document never exceeds the result bound.
        EXPECT_LE(result.size(), RESULT_LIMIT_BYTES);
        if (c.error.empty()) {
            EXPECT_THAT(errorTexts(*command), IsEmpty());
            size_t listed = 0;
            for (const std::string& line : pythonReads(root.path(), result))
                if (line == "commandResult/data/getScheduledCommandsResult/scheduledCommand/command/data/resetModules/p=x")
                    ++listed;
            EXPECT_EQ(listed, static_cast<size_t>(c.rows));
            continue;
        }
        EXPECT_THAT(errorTexts(*command), ElementsAre(c.error));
        // A refused listing still carries its empty result element and stays under 1024 bytes,
        // which shows that none of the rows was copied into it.
        EXPECT_THAT(pythonReads(root.path(), result), ::testing::Contains("commandResult/data/getScheduledCommandsResult="));
        EXPECT_LT(result.size(), 1024u);
    }
}

}  // namespace
}  // namespace remotecmd_test
