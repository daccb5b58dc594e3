// Commands built from the server's <command> element and run with the
// database retry rule.
#include <syslog.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include <platform/reloj.h>
#include <remotecmd/core/Command.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/transport/CurlManager.h>

#include "identity_fixture.h"

using namespace vornal_remote_control;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace remotecmd_test {
namespace {

// A command whose runs do what the test scripts.
class ScriptedCommand : public Command {
public:
    // Passes the element straight to Command. A null element is accepted and gives a command with
    // zero and empty values.
    explicit ScriptedCommand(const rapidxml::xml_node<char>* element) : Command(element) {}

    // Each run records the status the command had while running and takes the next run number,
    // starting at 0. It replaces the result's data with a fresh empty testResult element before
    // the script adds errors, replaces data or throws. That lets the tests see whether earlier
    // runs' data survives a retry.
    void runCommand() override {
        statusWhileRunning.push_back(mStatus);
        int run = runs++;
        mResult.setData(mResult.allocate_node("testResult", nullptr));
        if (script) script(run, mResult);
    }

    // What each run does, given its 0-based number. When empty, runs only set the testResult data.
    std::function<void(int run, CommandResult& result)> script;
    // Number of times runCommand was called, so the retry count can be checked.
    int runs = 0;
    std::vector<CommandStatus> statusWhileRunning;
};

// Parses xml into its own document, builds the command from the top element
// and destroys the document and its text before returning.
std::unique_ptr<ScriptedCommand> buildFrom(const std::string& xml) {
    // rapidxml parses in place and needs a terminating null, so the text is copied into a writable
    // buffer that ends with '\0'.
    std::vector<char> text(xml.begin(), xml.end());
    text.push_back('\0');
    auto doc = std::make_unique<rapidxml::xml_document<char>>();
    doc->parse<0>(text.data());
    auto command = std::make_unique<ScriptedCommand>(doc->first_node());
    // The document is destroyed and the source text overwritten with 'x' (keeping the terminator).
    // Any pointer the command kept into either would then read garbage, which
    // TheCommandKeepsItsOwnCopy would catch.
    doc.reset();
    std::memset(text.data(), 'x', text.size() - 1);
    return command;
}

// Returns the CommandParsingError message, or "(built)" when parsing succeeds, which never equals
// an expected failure text. Other exceptions pass through to the test.
std::string buildFailure(const std::string& xml) {
    try {
        buildFrom(xml);
    } catch (const CommandParsingError& e) {
        return e.what();
    }
    return "(built)";
}

class CommandTest : public IdentityFixture {
protected:
    // Writes and reads the unit identity before each test. It installs a clock whose second
    // callback records each pause the code asks for, in milliseconds, so the retry waits can be
    // counted.
    void SetUp() override {
        IdentityFixture::SetUp();
        writeIdentity();
        readIdentity();
        vornal::setReloj(nullptr, [this](std::chrono::milliseconds pause) { pauses.push_back(pause.count()); });
    }
    // Clears both clock callbacks before the base fixture tears down, so no test keeps this
    // fixture's lambda after `this` is gone.
    void TearDown() override {
        vornal::setReloj(nullptr, nullptr);
        IdentityFixture::TearDown();
    }

    std::vector<long> pauses;
};

// Tag names match regardless of case and the top element's name is ignored. The id is read as its
// leading integer: "12abc" gives 12, " +8" gives 8, "-3" keeps its sign, and empty or non-numeric
// text gives 0. The id must be a direct child, and <data> must hold an element, not just
// whitespace. The result names the id as <commandId>.
TEST_F(CommandTest, ElementsGiveIdsOrTheirFault) {
    struct Case {
        std::string xml;
        std::string failure;  // "" when the command is built
        int id;
    };
    const Case cases[] = {
        {"<command><id>5</id><data><resetModules/></data></command>", "", 5},
        {"<Command><ID>7</ID><Data><resetModules/></Data></Command>", "", 7},
        {"<anything><iD>12abc</iD><DATA><resetModules/></DATA></anything>", "", 12},
        {"<command><id>-3</id><data><resetModules/></data></command>", "", -3},
        {"<command><id> +8</id><data><resetModules/></data></command>", "", 8},
        {"<command><id></id><data><resetModules/></data></command>", "", 0},
        {"<command><id/><data><resetModules/></data></command>", "", 0},
        {"<command><id>abc</id><data><resetModules/></data></command>", "", 0},
        {"<command><data><resetModules/></data></command>", "'command' has no 'id'", 0},
        {"<command><x><id>1</id></x><data><resetModules/></data></command>", "'command' has no 'id'", 0},
        {"<command/>", "'command' has no 'id'", 0},
        {"<command><id>1</id></command>", "'command' has no 'data'", 0},
        {"<command><id>1</id><data/></command>", "'data' has no command", 0},
        {"<command><id>1</id><data>\n  </data></command>", "'data' has no command", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        if (!c.failure.empty()) {
            EXPECT_EQ(buildFailure(c.xml), c.failure);
            continue;
        }
        auto command = buildFrom(c.xml);
        EXPECT_EQ(command->getId(), c.id);
        EXPECT_EQ(command->getStatus(), STATUS_NEW);
        ASSERT_NE(command->getCommandNode(), nullptr);
        EXPECT_STREQ(command->getCommandNode()->name(), "resetModules");
        EXPECT_THAT(command->getResultXML(), HasSubstr("<commandId>" + std::to_string(c.id) + "</commandId>"));
    }
    // Logged while building the "12abc" case.
    EXPECT_THAT(loggedTexts(), ::testing::Contains("New command id: 12"));
}

// "&amp;" is read back as "&". The values are checked after buildFrom has overwritten the source
// text, so they come from storage the command owns.
TEST_F(CommandTest, TheCommandKeepsItsOwnCopy) {
    auto command = buildFrom(
        "<command><id>9</id><data><changePassword><user>admin</user><password>a&amp;b</password>"
        "</changePassword></data></command>");
    const rapidxml::xml_node<char>* element = command->getCommandNode();
    ASSERT_NE(element, nullptr);
    EXPECT_STREQ(element->name(), "changePassword");
    EXPECT_STREQ(element->first_node("user")->value(), "admin");
    EXPECT_STREQ(element->first_node("password")->value(), "a&b");
}

// A command made from no element reports id 0, STATUS_NEW, no node, next time 0, database id 0 and
// an empty schedule.
TEST_F(CommandTest, AnEmptyCommand) {
    ScriptedCommand command(nullptr);
    EXPECT_EQ(command.getId(), 0);
    EXPECT_EQ(command.getStatus(), STATUS_NEW);
    EXPECT_EQ(command.getCommandNode(), nullptr);
    EXPECT_EQ(command.getNextTime(), 0);
    EXPECT_EQ(command.getDbId(), 0);
    EXPECT_EQ(command.getSchedule(), "");
}

// ERR_DB_ACCESS makes the command run again, up to 10 retries (11 runs), with a 1000 ms pause and
// a numbered LOG_ERR line before each retry. After the last retry the error stays in the result.
// Other codes are not retried on their own. When run 0 also has the database error, one retry
// happens and only the other code remains.
TEST_F(CommandTest, DatabaseErrorsAreRetried) {
    struct Case {
        const char* name;
        std::function<void(int, CommandResult&)> script;
        int runs;
        std::vector<ErrorCode> errors;
    };
    // Makes a script that adds the database error on runs 0 to failingRuns-1. For example,
    // dbErrorFor(1) fails run 0 only, so run 1 succeeds and 2 runs are expected.
    auto dbErrorFor = [](int failingRuns) {
        return [failingRuns](int run, CommandResult& result) {
            if (run < failingRuns) result.addError(ERR_DB_ACCESS, "run " + std::to_string(run));
        };
    };
    const Case cases[] = {
        {"no error", dbErrorFor(0), 1, {}},
        {"first run only", dbErrorFor(1), 2, {}},
        {"ten runs", dbErrorFor(10), 11, {}},
        {"always", dbErrorFor(1000), 11, {ERR_DB_ACCESS}},
        {"other code alone", [](int, CommandResult& r) { r.addError(ERR_INVALID_COMMAND, ""); }, 1,
         {ERR_INVALID_COMMAND}},
        {"other code beside 102",
         [](int run, CommandResult& r) {
             r.addError(ERR_INVALID_COMMAND, "");
             if (run == 0) r.addError(ERR_DB_ACCESS, "");
         },
         2, {ERR_INVALID_COMMAND}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's log and pauses persist across loop iterations, so they are cleared for
        // each case.
        logged.clear();
        pauses.clear();
        auto command = buildFrom("<command><id>4</id><data><test/></data></command>");
        command->script = c.script;
        command->run();
        EXPECT_EQ(command->runs, c.runs);
        EXPECT_THAT(command->statusWhileRunning, ::testing::Each(STATUS_RUNNING));
        EXPECT_EQ(command->getStatus(), STATUS_FINISHED);
        EXPECT_THAT(command->getErrors(), ElementsAreArray(c.errors));
        // One pause per retry, each of 1000 ms. For example, "ten runs" expects 10 pauses over 11
        // runs.
        EXPECT_EQ(pauses, std::vector<long>(c.runs - 1, 1000));

        std::vector<std::string> retryLines;
        for (const auto& line : logged)
            if (line.text.rfind("Command run resulted in a DB error.", 0) == 0) {
                EXPECT_EQ(line.priority, LOG_ERR);
                retryLines.push_back(line.text);
            }
        ASSERT_EQ(retryLines.size(), static_cast<size_t>(c.runs - 1));
        // Retry lines are numbered from 1. In the "always" case they go up to "Retrying (10)".
        for (size_t i = 0; i < retryLines.size(); ++i)
            EXPECT_EQ(retryLines[i], "Command run resulted in a DB error. Retrying (" + std::to_string(i + 1) + ")");

        // Only the last run's result stays.
        const std::string xml = command->getResultXML();
        // Counting every <testResult/> in the result shows that earlier runs' data was dropped,
        // leaving exactly one.
        size_t elements = 0;
        for (size_t at = xml.find("<testResult/>"); at != std::string::npos; at = xml.find("<testResult/>", at + 1))
            ++elements;
        EXPECT_EQ(elements, 1u);
        // The result element is 1 when no error remains and 0 otherwise.
        EXPECT_THAT(xml, HasSubstr(c.errors.empty() ? "<result>1</result>" : "<result>0</result>"));
        // Runs 0 to 10 each add "run N", and only the last run's error survives. So "run 10" is
        // present and "run 9" is absent.
        if (std::string(c.name) == "always") {
            EXPECT_THAT(xml, HasSubstr("Could not access database: run 10"));
            EXPECT_THAT(xml, ::testing::Not(HasSubstr("run 9<")));
        }
    }
}

// Run 0 adds the database error and throws, and a retry still follows. Run 1 throws without it, so
// the command stops after 2 runs. Only ERR_INVALID_COMMAND remains, carrying the exception's
// message.
TEST_F(CommandTest, AThrowingCommandEndsWithInvalidCommand) {
    auto command = buildFrom("<command><id>4</id><data><test/></data></command>");
    command->script = [](int run, CommandResult& result) {
        if (run == 0) result.addError(ERR_DB_ACCESS, "");
        throw std::runtime_error("no such table: RCCommand");
    };
    command->run();
    EXPECT_EQ(command->runs, 2);
    EXPECT_EQ(command->getStatus(), STATUS_FINISHED);
    EXPECT_THAT(command->getErrors(), ElementsAre(ERR_INVALID_COMMAND));
    EXPECT_THAT(command->getResultXML(), HasSubstr("<text>Invalid command: no such table: RCCommand</text>"));
}

TEST_F(CommandTest, RetryLinesFollowTheLogMask) {
    // A log mask of 0 leaves the retry itself in place (2 runs) but logs none of its lines.
    conf_log = 0;
    auto command = buildFrom("<command><id>4</id><data><test/></data></command>");
    command->script = [](int run, CommandResult& result) {
        if (run == 0) result.addError(ERR_DB_ACCESS, "");
    };
    command->run();
    EXPECT_EQ(command->runs, 2);
    EXPECT_THAT(logged, IsEmpty());
}

// A command whose queue text would pass its bound keeps its id and name only:
// it is finished from the start with its refusal and never run.
TEST_F(CommandTest, ACommandPastTheStoredBoundIsRefusedAndNeverRun) {
    // Each '"' is stored as "&quot;".
    const std::string wrapper = "<command><id>6</id><data><test><p></p></test></data></command>";
    // Room is what the limit leaves for the quotes after the XML declaration and the wrapper. Each
    // '"' takes 6 bytes once stored. For example, if room were 600, then 100 quotes fill it
    // exactly and 101 quotes need 606.
    const size_t room = STORED_COMMAND_LIMIT_BYTES - std::strlen("<?xml version=\"1.0\" encoding=\"utf-8\"?>") -
                        wrapper.size();
    struct Case {
        const char* name;
        size_t quotes;
        bool refused;
    };
    const Case cases[] = {
        {"at the bound", room / 6, false},
        {"one byte past it", room / 6 + 1, true},
        {"4 MiB of quotes", 4 * 1024 * 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        auto command = buildFrom("<command><id>6</id><data><test><p>" + std::string(c.quotes, '"') +
                                 "</p></test></data></command>");
        EXPECT_EQ(command->getId(), 6);
        ASSERT_NE(command->getCommandNode(), nullptr);
        EXPECT_STREQ(command->getCommandNode()->name(), "test");
        // A refused command keeps its element's name but loses the element's children.
        EXPECT_EQ(command->getCommandNode()->first_node() == nullptr, c.refused) << "its parameters dropped";
        command->run();
        // A refused command is finished without ever running. Its result still carries the
        // refusal, <testResult/> and the command id, and stays under 1024 bytes instead of echoing
        // the 4 MiB input.
        EXPECT_EQ(command->runs, c.refused ? 0 : 1);
        EXPECT_EQ(command->getStatus(), STATUS_FINISHED);
        const std::string result = command->getResultXML();
        if (!c.refused) {
            EXPECT_THAT(command->getErrors(), IsEmpty());
            continue;
        }
        EXPECT_THAT(command->getErrors(), ElementsAre(ERR_INVALID_VALUE));
        EXPECT_THAT(result, HasSubstr("<text>Invalid value: command of more than " +
                                      std::to_string(STORED_COMMAND_LIMIT_BYTES) + " bytes</text>"));
        EXPECT_THAT(result, HasSubstr("<testResult/>"));
        EXPECT_THAT(result, HasSubstr("<commandId>6</commandId>"));
        EXPECT_LT(result.size(), 1024u);
    }
}

// A result longer than a post may be, whether by its texts or by the
// indentation of a deep listing, is replaced by its error; the element that
// names the command stays.
TEST_F(CommandTest, AResultPastTheBoundBecomesItsError) {
    // Sets the data to one element holding `size` bytes of text.
    auto longText = [](size_t size) {
        return [size](int, CommandResult& result) {
            result.setData(result.allocate_node("text", std::string(size, 'x').c_str()));
        };
    };
    // 60 levels, then leaves: a few bytes each on one line, about 65 indented.
    auto deepLeaves = [](size_t leaves) {
        return [leaves](int, CommandResult& result) {
            rapidxml::xml_node<char>* parent = result.allocate_node("deep", nullptr);
            result.setData(parent);
            for (int level = 0; level < 60; ++level) {
                rapidxml::xml_node<char>* child = result.allocate_node("l", nullptr);
                parent->append_node(child);
                parent = child;
            }
            for (size_t i = 0; i < leaves; ++i) parent->append_node(result.allocate_node("a", nullptr));
        };
    };
    struct Case {
        const char* name;
        std::function<void(int, CommandResult&)> script;
        bool dropped;
    };
    const Case cases[] = {
        {"a text within the bound", longText(RESULT_LIMIT_BYTES - 4096), false},
        {"a text past it", longText(RESULT_LIMIT_BYTES + 1), true},
        {"deep leaves within it", deepLeaves(RESULT_LIMIT_BYTES / 80), false},
        {"deep leaves past it indented", deepLeaves(RESULT_LIMIT_BYTES / 60), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto command = buildFrom("<command><id>4</id><data><test/></data></command>");
        command->script = c.script;
        command->run();
        EXPECT_EQ(command->getStatus(), STATUS_FINISHED);
        const std::string result = command->getResultXML();
        // Every result, kept or replaced, stays within the limit.
        EXPECT_LE(result.size(), RESULT_LIMIT_BYTES);
        if (!c.dropped) {
            EXPECT_THAT(command->getErrors(), IsEmpty());
            // More than half the limit shows that the data was kept, not replaced by an error.
            EXPECT_GT(result.size(), RESULT_LIMIT_BYTES / 2);
            continue;
        }
        EXPECT_THAT(command->getErrors(), ElementsAre(ERR_INVALID_VALUE));
        EXPECT_THAT(result, HasSubstr("<text>Invalid value: result of more than " +
                                      std::to_string(RESULT_LIMIT_BYTES) + " bytes</text>"));
        EXPECT_THAT(result, HasSubstr("<testResult/>"));
        EXPECT_LT(result.size(), 1024u);
    }
}

}  // namespace
}  // namespace remotecmd_test
