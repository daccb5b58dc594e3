// Commands from the server's names and from the queue, and their rows in the
// queue as the sqlite3 CLI sees them.
#include <sys/stat.h>
#include <syslog.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <typeindex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <platform/opendb.h>
#include <platform/reloj.h>
#include <remotecmd/commands/Credentials.h>
#include <remotecmd/commands/Firmware.h>
#include <remotecmd/commands/ModuleReset.h>
#include <remotecmd/commands/OtaLinkage.h>
#include <remotecmd/commands/Scheduling.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/commands/Unavailable.h>
#include <remotecmd/commands/VsecureCamList.h>
#include <remotecmd/parser/CommandParser.h>
#include <remotecmd/status/StatusReply.h>
#include <remotecmd/transport/CurlManager.h>

#include "queue_fixture.h"

using namespace vornal_remote_control;
using vornaldb::sq3::tRCCommand;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace remotecmd_test {
namespace {

const char DECLARATION[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// A command parsed from text whose document is gone when it returns.
std::shared_ptr<Command> fromXml(std::string xml) {
    rapidxml::xml_document<char> doc;
    doc.parse<0>(&xml[0]);
    return parseCommandFromXML(doc.first_node());
}

std::string parseFailure(const std::string& xml) {
    try {
        fromXml(xml);
    } catch (const InvalidCommandError& e) {
        return std::string("invalid: ") + e.what();
    } catch (const CommandParsingError& e) {
        return std::string("parsing: ") + e.what();
    }
    return "(parsed)";
}

class PersistenceTest : public QueueFixture {
protected:
    // The document in canonical form as python3's xml.etree writes it.
    std::string canonical(const std::string& xml) {
        const std::string file = root.path() + "/document.xml";
        std::ofstream(file, std::ios::binary) << xml;
        std::string out;
        EXPECT_EQ(vornal::test::runCommand(
                      vornal::test::shellQuote(vornal::test::python()) +
                          " -c 'import sys, xml.etree.ElementTree as E; "
                          "sys.stdout.write(E.canonicalize(from_file=sys.argv[1]))' " +
                          vornal::test::shellQuote(file),
                      &out),
                  0);
        return out;
    }

    nlohmann::json rows() {
        const std::string out = cli("SELECT * FROM RCCommand ORDER BY id");
        return out.empty() ? nlohmann::json::array() : nlohmann::json::parse(out);
    }

    std::vector<std::shared_ptr<Command>> rebuilt(const char* status) {
        sqlite3* db = openQueue();
        std::unique_ptr<std::vector<tRCCommand*>> stored(tRCCommand::doSelect(db, " WHERE status LIKE %Q ", status));
        std::vector<std::shared_ptr<Command>> commands;
        for (tRCCommand* row : *stored) {
            std::unique_ptr<tRCCommand> owned(row);
            commands.push_back(parseCommandFromDB(row));
        }
        return commands;
    }
};

TEST_F(PersistenceTest, NamesSelectTheirClassWhateverTheirCase) {
    const std::pair<const char*, std::type_index> cases[] = {
        {"GETCONFIGURATION", typeid(CmdGetConfiguration)},
        {"setconfiguration", typeid(CmdSetConfiguration)},
        {"DownloadFirmwareUpgrade", typeid(CmdDownloadFirmwareUpgrade)},
        {"applyFirmwareUpgrade", typeid(CmdApplyFirmwareUpgrade)},
        {"ResetModules", typeid(CmdResetModules)},
        {"RESETcamMODULES", typeid(CmdResetCAMModules)},
        {"scheduleCommands", typeid(CmdScheduleCommands)},
        {"getscheduledcommands", typeid(CmdGetScheduledCommands)},
        {"removeScheduledCommands", typeid(CmdRemoveScheduledCommands)},
        {"getVSecureCAMList", typeid(CmdGetVsecureCAMList)},
        {"setVsecureCAMList", typeid(CmdSetVsecureCAMList)},
        {"regenerateVsecureScramblingKey", typeid(CmdRegenerateVsecureScramblingKey)},
        {"regenerateSslCertificate", typeid(CmdRegenerateSSLCertificate)},
        {"startOTAFirmwareUpgrade", typeid(CmdStartOTAFirmwareUpgrade)},
        {"stopTvCamOtaFirmwareUpgrade", typeid(CmdStopTVCAMOTAFirmwareUpgrade)},
        {"changePassword", typeid(CmdChangePassword)},
    };
    // The commands not built yet answer that they are not available.
    const std::set<std::type_index> unavailable = {
#define REMOTECMD_TYPE_OF(cls, name) typeid(cls),
        REMOTECMD_UNAVAILABLE_COMMANDS(REMOTECMD_TYPE_OF)
#undef REMOTECMD_TYPE_OF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        auto command = fromXml(std::string("<command><id>3</id><data><") + c.first + "/></data></command>");
        const Command& object = *command;
        EXPECT_EQ(std::type_index(typeid(object)), c.second);
        if (unavailable.count(c.second) == 0) continue;
        command->run();
        EXPECT_THAT(command->getErrors(), ElementsAre(ERR_INVALID_COMMAND));
        EXPECT_THAT(command->getResultXML(), HasSubstr("<text>Invalid command: Not available in this version</text>"));
    }
    auto reset = fromXml("<command><id>3</id><data><resetModules/></data></command>");
    reset->run();
    EXPECT_THAT(reset->getResultXML(), HasSubstr("<data>\n\t\t<resetModulesResult/>\n\t</data>"));

    EXPECT_EQ(parseFailure("<command><id>1</id><data><ReBoot/></data></command>"), "invalid: ReBoot");
    EXPECT_EQ(parseFailure("<command><id>1</id><data><resetModulesX/></data></command>"), "invalid: resetModulesX");
    EXPECT_EQ(parseFailure("<command><data><resetModules/></data></command>"), "parsing: 'command' has no 'id'");
    EXPECT_EQ(parseFailure("<command><reset/></command>"), "parsing: 'command' has no 'data'");
    EXPECT_EQ(parseFailure("<command><ID>1</ID><DATA/></command>"), "parsing: 'data' has no command");
}

TEST_F(PersistenceTest, ACommandLivesInOneRow) {
    auto command = fromXml(
        "<command>\n  <id>42</id>\n  <data><resetModules><modules><module>zvnslot1</module></modules>"
        "<url>http://h/fw%20v2.tar</url></resetModules></data>\n</command>");
    ASSERT_TRUE(command->saveToDB());
    const int64_t dbId = command->getDbId();
    EXPECT_GT(dbId, 0);

    const std::string commandText = std::string(DECLARATION) +
                                    "<command><id>42</id><data><resetModules><modules><module>zvnslot1</module>"
                                    "</modules><url>http://h/fw%20v2.tar</url></resetModules></data></command>";
    nlohmann::json stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["id"], dbId);
    EXPECT_EQ(stored[0]["commandId"], 42);
    EXPECT_EQ(stored[0]["status"], 0);
    EXPECT_EQ(stored[0]["nextTime"], 0);
    EXPECT_EQ(stored[0]["schedule"], "");
    EXPECT_EQ(stored[0]["command"], commandText);
    EXPECT_EQ(stored[0]["result"], std::string(DECLARATION) +
                                       "<commandResult><id>zvnslot0</id><mac>00:11:22:aa:bb:cc</mac>"
                                       "<serialNumber>SN0001</serialNumber><commandId>42</commandId>"
                                       "<result>1</result><errors/><data/></commandResult>");

    // Scheduled beyond 2038, saved again: the same row.
    command->setStatus(STATUS_SCHEDULED);
    command->setNextTime(4102444800LL);
    command->setSchedule("2100-01-01 00:00:00");
    ASSERT_TRUE(command->saveToDB());
    EXPECT_EQ(command->getDbId(), dbId);
    stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["status"], 4);
    EXPECT_EQ(stored[0]["nextTime"], 4102444800LL);
    EXPECT_EQ(stored[0]["command"], commandText);  // its '%' kept

    // A scheduled row comes back with a fresh result, whatever the column holds.
    ASSERT_EQ(cliRun("UPDATE RCCommand SET result = '<commandResult><result>0</result></commandResult>'"), 0);
    auto scheduled = rebuilt("4");
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(std::type_index(typeid(*scheduled[0])), std::type_index(typeid(CmdResetModules)));
    EXPECT_EQ(scheduled[0]->getId(), 42);
    EXPECT_EQ(scheduled[0]->getDbId(), dbId);
    EXPECT_EQ(scheduled[0]->getStatus(), STATUS_SCHEDULED);
    EXPECT_EQ(scheduled[0]->getNextTime(), 4102444800LL);
    EXPECT_EQ(scheduled[0]->getSchedule(), "2100-01-01 00:00:00");
    EXPECT_TRUE(scheduled[0]->getErrors().empty());

    // Run and saved finished: the stored outcome comes back.
    scheduled[0]->run();
    ASSERT_TRUE(scheduled[0]->saveToDB());
    auto finished = rebuilt("2");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]->getStatus(), STATUS_FINISHED);
    // No module table under this root: the run ends on the database error.
    EXPECT_THAT(finished[0]->getErrors(), ElementsAre(ERR_DB_ACCESS));
    EXPECT_EQ(finished[0]->getResultXML(), scheduled[0]->getResultXML());
    EXPECT_THAT(finished[0]->getResultXML(), HasSubstr("<resetModulesResult/>"));

    // Delivered: the row goes.
    finished[0]->setStatus(STATUS_DELIVERED);
    EXPECT_TRUE(finished[0]->saveToDB());
    EXPECT_TRUE(rows().empty());
    EXPECT_THAT(loggedTexts(), ::testing::Contains("Deleting command from DB"));

    // Never stored and delivered: nothing to delete.
    auto never = fromXml("<command><id>5</id><data><changePassword/></data></command>");
    never->setStatus(STATUS_DELIVERED);
    EXPECT_TRUE(never->saveToDB());
}

TEST_F(PersistenceTest, RowsThatHoldNoCommandAreRejected) {
    struct Case {
        const char* name;
        std::string insert;
        std::string failure;
    };
    const Case cases[] = {
        {"null command", "INSERT INTO RCCommand (status, command) VALUES (0, NULL)", "'RCCommand' row has no command"},
        {"declaration only",
         std::string("INSERT INTO RCCommand (status, command) VALUES (0, '") + DECLARATION + "')",
         "'RCCommand' row has no command"},
        {"finished without result",
         "INSERT INTO RCCommand (status, command, result) VALUES (2, "
         "'<command><id>1</id><data><resetModules/></data></command>', NULL)",
         "'RCCommand' row has no result"},
        {"finished with an empty result",
         "INSERT INTO RCCommand (status, command, result) VALUES (2, "
         "'<command><id>1</id><data><resetModules/></data></command>', '  ')",
         "'RCCommand' row has no result"},
        {"unknown command", "INSERT INTO RCCommand (status, command) VALUES (0, "
                            "'<command><id>1</id><data><reboot/></data></command>')",
         "reboot"},
        {"malformed", "INSERT INTO RCCommand (status, command) VALUES (0, '<command><id>1</command>')", "parse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cliRun("DELETE FROM RCCommand; " + c.insert), 0);
        sqlite3* db = openQueue();
        std::unique_ptr<std::vector<tRCCommand*>> stored(tRCCommand::doSelect(db, nullptr));
        ASSERT_EQ(stored->size(), 1u);
        std::unique_ptr<tRCCommand> row((*stored)[0]);
        std::string failure;
        try {
            parseCommandFromDB(row.get());
        } catch (const CommandParsingError& e) {
            failure = e.what();
        } catch (const InvalidCommandError& e) {
            failure = e.what();
        } catch (const rapidxml::parse_error&) {
            failure = "parse";
        }
        EXPECT_EQ(failure, c.failure);
    }
}

TEST_F(PersistenceTest, AFailedSaveLeavesTheCommandAsItWas) {
    auto command = fromXml("<command><id>9</id><data><resetModules/></data></command>");
    lock();
    EXPECT_FALSE(command->saveToDB());
    EXPECT_EQ(command->getDbId(), 0);
    unlock();
    EXPECT_TRUE(rows().empty());
    // A reader keeps the insert from being committed: the row is gone with
    // the transaction, so the command must insert again next time.
    lock(false);
    EXPECT_FALSE(command->saveToDB());
    EXPECT_EQ(command->getDbId(), 0);
    unlock();
    EXPECT_TRUE(rows().empty());
    ASSERT_TRUE(command->saveToDB());
    EXPECT_EQ(rows().size(), 1u);

    // No database: nothing saved, nothing created.
    ASSERT_EQ(::unlink(queueFile().c_str()), 0);
    EXPECT_FALSE(command->saveToDB());
    EXPECT_EQ(openDb(COMMAND_QUEUE_DB), nullptr);
    struct stat st {};
    EXPECT_NE(::stat(queueFile().c_str(), &st), 0);
}

// A write to a queue that another process holds (the sqlite3 CLI, BEGIN
// EXCLUSIVE) is tried whole three times, 1, 2 and 3 s apart through the
// clock seam, each failed try logged with its number in the insert's or
// update's own line: still locked, it fails and the command keeps the row id
// it had.  A lock released between tries lets the write through.
TEST_F(PersistenceTest, AWriteToALockedQueueIsTriedWholeThreeTimes) {
    const std::string inserting = "[ERROR_DB]insert: Error (5) inserting register in table RCCommand . Attempt: ";
    const std::string updating = "[ERROR_DB]update: Error actualizando datos registro en tabla RCCommand . intento: ";
    struct Case {
        const char* name;
        bool stored;           // the command has its row: the write is an update
        size_t releasedAfter;  // the pause after which the lock goes (0: held throughout)
        std::string line;      // the failed try's line before its number
    };
    const Case cases[] = {
        {"an insert, held", false, 0, inserting},
        {"an insert, released after its first try", false, 1, inserting},
        {"a finished row, released after its second try", true, 2, updating},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        auto command = fromXml("<command><id>9</id><data><resetModules/></data></command>");
        if (c.stored) {
            ASSERT_TRUE(command->saveToDB());
            command->setStatus(STATUS_FINISHED);
        }
        const int64_t before = command->getDbId();
        pauses.clear();
        logged.clear();
        vornal::setReloj(nullptr, [&](std::chrono::milliseconds pause) {
            pauses.push_back(pause.count());
            if (pauses.size() == c.releasedAfter) unlock();
        });
        lock();
        const bool saved = command->saveToDB();
        unlock();

        std::vector<long> expectedPauses;
        std::vector<std::string> expectedLines;
        for (size_t i = 0; i < (c.releasedAfter == 0 ? 3 : c.releasedAfter); ++i) {
            expectedPauses.push_back(1000 * static_cast<long>(i + 1));
            expectedLines.push_back(c.line + std::to_string(i));
            expectedLines.push_back(c.line.substr(0, c.line.find(':') + 1) + " database is locked");
        }
        std::vector<std::string> lines;
        for (const auto& line : logged)
            if (line.priority == LOG_ERR) lines.push_back(line.text);
        EXPECT_EQ(pauses, expectedPauses);
        EXPECT_EQ(lines, expectedLines);
        const std::string stored = cli("SELECT id, status FROM RCCommand");
        if (c.releasedAfter == 0) {
            EXPECT_FALSE(saved);
            EXPECT_EQ(command->getDbId(), before) << "no row id";
            EXPECT_EQ(stored, "");
            continue;
        }
        EXPECT_TRUE(saved);
        EXPECT_NE(command->getDbId(), before);
        EXPECT_EQ(stored, "[{\"id\":" + std::to_string(command->getDbId()) + ",\"status\":" +
                              std::to_string(c.stored ? STATUS_FINISHED : STATUS_NEW) + "}]\n");
    }
    vornal::setReloj(nullptr, nullptr);
}

// A command keeps what it was sent: stored on one line, read back and stored
// again any number of times, its text stays byte for byte what was stored
// first, which is what the server sent, and python3 reads it as the server's.
TEST_F(PersistenceTest, ACommandIsStoredAsItCameAndReadsBackTheSame) {
    auto pairs = [](int levels, int count) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += "<b>";
        for (int i = 0; i < count; ++i) text += "x<a/>";
        for (int i = 0; i < levels; ++i) text += "</b>";
        return text;
    };
    auto sent = [](int id, const std::string& body) {
        return "<command><id>" + std::to_string(id) + "</id><data><resetModules>" + body +
               "</resetModules></data></command>";
    };
    const std::string cases[] = {
        sent(1, pairs(40, 2000)),
        sent(2, "<t k=\"v&amp;w\" q='a\"b'>x&lt;y<a/>&quot;q&quot; &apos;s&apos; &amp;<![CDATA[<raw> & \"]]></t>"),
        sent(3, "<m> lead <a/> trail </m><n>\n\tx\n</n>"),
    };
    for (const std::string& xml : cases) {
        SCOPED_TRACE(xml.substr(0, 80));
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        auto command = fromXml(xml);
        ASSERT_TRUE(command->saveToDB());
        EXPECT_EQ(rows()[0]["command"], DECLARATION + xml);
        for (int reload = 1; reload <= 3; ++reload) {
            SCOPED_TRACE(reload);
            ASSERT_EQ(cliRun("UPDATE RCCommand SET status = 0"), 0);
            auto again = rebuilt("0");
            ASSERT_EQ(again.size(), 1u);
            ASSERT_TRUE(again[0]->saveToDB());
            EXPECT_EQ(rows()[0]["command"], DECLARATION + xml);
        }
        const std::string stored = rows()[0]["command"];
        EXPECT_EQ(canonical(stored), canonical(xml));
    }
}

// A command past the stored bound is kept as its id and name only, stored
// finished with its refusal: nothing ever runs it, not even after a reload.
TEST_F(PersistenceTest, ARefusedCommandIsStoredFinishedAndNeverRun) {
    ASSERT_EQ(cliRun("INSERT INTO RCCommand (commandId, status, nextTime, schedule, command, result) VALUES (9, 4, 0, "
                     "'x', '<command><id>9</id><data><resetModules/></data></command>', '')"),
              0);
    auto removal = fromXml("<command><id>5</id><data><removeScheduledCommands><note>" +
                           std::string(STORED_COMMAND_LIMIT_BYTES / 6 + 1, '\'') +
                           "</note></removeScheduledCommands></data></command>");
    EXPECT_EQ(removal->getStatus(), STATUS_FINISHED);
    ASSERT_TRUE(removal->saveToDB());
    nlohmann::json stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1]["status"], 2);
    EXPECT_EQ(stored[1]["command"],
              std::string(DECLARATION) + "<command><id>5</id><data><removeScheduledCommands/></data></command>");
    EXPECT_THAT(stored[1]["result"].get<std::string>(),
                HasSubstr("<text>Invalid value: command of more than " + std::to_string(STORED_COMMAND_LIMIT_BYTES) +
                          " bytes</text>"));

    // Put back as new, it is not run: the waiting row stays.
    removal->setStatus(STATUS_NEW);
    ASSERT_TRUE(removal->saveToDB());
    EXPECT_EQ(rows()[1]["status"], 2);
    removal->run();
    auto finished = rebuilt("2");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_THAT(finished[0]->getErrors(), ElementsAre(ERR_INVALID_VALUE));
    EXPECT_EQ(rows()[0]["commandId"], 9);
    EXPECT_EQ(rows().size(), 2u);
}

// A command's texts are stored with their length: a result holding a NUL
// (none of ours does) is stored whole, not cut at it.
TEST_F(PersistenceTest, TextsAreStoredWithEveryByte) {
    class Echo : public CmdResetModules {
    public:
        using CmdResetModules::CmdResetModules;
        void runCommand() override {
            rapidxml::xml_node<char>* held = mResult.allocate_node("held", nullptr);
            held->value(mResult.allocate_string("a?b"), 3);
            held->value()[1] = '\0';
            mResult.setData(held);
        }
    };
    std::string xml = "<command><id>4</id><data><resetModules/></data></command>";
    rapidxml::xml_document<char> doc;
    doc.parse<0>(&xml[0]);
    Echo command(doc.first_node());
    command.run();
    ASSERT_TRUE(command.saveToDB());
    const std::string stored = nlohmann::json::parse(cli("SELECT hex(result) AS h FROM RCCommand"))[0]["h"];
    EXPECT_NE(stored.find("3C68656C643E610062"), std::string::npos) << "<held>a, NUL, b";
    EXPECT_NE(stored.find("3C2F636F6D6D616E64526573756C743E"), std::string::npos) << "</commandResult>";
}

// A command holding a character XML 1.0 forbids, in any form the parser
// takes (a reference, decimal or hexadecimal, or the byte itself; in a text,
// an attribute or a CDATA section), or bytes that are not UTF-8, is refused
// with error 103 before it runs or is stored: it keeps its id and name only.
// The characters XML allows, to the edges of their ranges and of UTF-8's
// forms, are stored whole.
TEST_F(PersistenceTest, ACharacterXmlForbidsOrBytesNotUtf8RefuseTheCommand) {
    const char* const forbidden = "command holding a character that XML 1.0 forbids";
    const char* const notUtf8 = "command holding bytes that are not UTF-8";
    struct Case {
        std::string body;
        const char* refusal;  // null: stored
    };
    const Case cases[] = {
        {"<p>a&#0;b</p>", forbidden},
        {"<p>a&#x0;b</p>", forbidden},
        {"<p>&#1;</p>", forbidden},
        {"<p>&#x1F;</p>", forbidden},
        {"<p>&#x;</p>", forbidden},                   // no digits: a NUL
        {"<p>&#x10000000000000000;</p>", forbidden},  // round to a NUL
        {"<p>&#xD800;</p>", forbidden},
        {"<p>&#xFFFE;</p>", forbidden},
        {"<p>&#65535;</p>", forbidden},
        {"<p k=\"&#11;\"/>", forbidden},
        {std::string("<p>a\x01") + "b</p>", forbidden},
        {"<p k='\x1b'/>", forbidden},
        {"<p><![CDATA[\x0c]]></p>", forbidden},
        {"<p>\xed\xa0\x80</p>", forbidden},
        {"<p>a\xff" "b</p>", notUtf8},              // a byte no UTF-8 holds
        {"<p>\xc0\x80</p>", notUtf8},               // a NUL, overlong
        {"<p>\x80</p>", notUtf8},                   // a lone continuation byte
        {"<p>\xc3</p>", notUtf8},                   // cut short: at the end of a text
        {"<p>\xe2\x82" "x</p>", notUtf8},           // and before another character
        {"<p k='\xf0\x9f\x98'/>", notUtf8},         // and in an attribute
        {"<p>\xe0\x80\xaf</p>", notUtf8},           // '/', overlong in three bytes
        {"<p>\xf0\x80\x80\xaf</p>", notUtf8},       // and in four
        {"<p>\xf4\x90\x80\x80</p>", notUtf8},       // past U+10FFFF
        {"<p><![CDATA[\xf5\x80\x80\x80]]></p>", notUtf8},
        {"<p \xf8k='v'/>", notUtf8},                // in a name
        {"<p>&#9;&#xA;&#xD;&#x20;&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;</p>", nullptr},
        {"<p k=\"\t\">\t\n\r \xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf</p>", nullptr},
        {"<p k='\xc3\xa9'>\xc2\x80\xdf\xbf\xe0\xa0\x80\xe2\x82\xac\xf0\x90\x80\x80\xf0\x9f\x98\x80</p>", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        std::string xml = "<command><id>7</id><data><getVsecureCAMList>" + c.body + "</getVsecureCAMList></data></command>";
        rapidxml::xml_document<char> doc;
        doc.parse<0>(&xml[0]);
        std::string printed = DECLARATION;
        rapidxml::print(std::back_inserter(printed), *doc.first_node(), rapidxml::print_no_indenting);
        auto command = parseCommandFromXML(doc.first_node());
        ASSERT_TRUE(command->saveToDB());
        std::string hex;
        for (unsigned char byte : c.refusal != nullptr ? std::string(DECLARATION) +
                                                             "<command><id>7</id><data><getVsecureCAMList/></data></command>"
                                                       : printed) {
            static const char digits[] = "0123456789ABCDEF";
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
        const nlohmann::json stored = nlohmann::json::parse(cli("SELECT status, hex(command) AS text FROM RCCommand"));
        EXPECT_EQ(stored[0]["text"], hex) << "stored whole";
        if (c.refusal == nullptr) {
            EXPECT_THAT(command->getRefusal(), ::testing::IsEmpty());
            EXPECT_EQ(stored[0]["status"], 0);
            continue;
        }
        EXPECT_EQ(stored[0]["status"], 2);
        EXPECT_EQ(command->getStatus(), STATUS_FINISHED);
        EXPECT_THAT(command->getErrors(), ElementsAre(ERR_INVALID_VALUE));
        EXPECT_THAT(command->getResultXML(), HasSubstr(std::string("<text>Invalid value: ") + c.refusal + "</text>"));
        command->run();
        EXPECT_THAT(command->getErrors(), ElementsAre(ERR_INVALID_VALUE)) << "never run";
    }
}

// Every row counts toward the queue's bounds, finished ones too: with
// QUEUE_ROWS_LIMIT rows, a command received finds no room (a reply's
// command is refused), nor does a result without a row; a row already there
// is written again.
TEST_F(PersistenceTest, NoRowPassesTheQueuesRowBound) {
    ASSERT_EQ(cliRun("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(QUEUE_ROWS_LIMIT) +
                     ") INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) SELECT i, 2, 0, '', "
                     "'<command><id>' || i || '</id><data><resetModules/></data></command>', "
                     "'<commandResult><commandId>' || i || '</commandId><result>1</result><errors/><data/>"
                     "</commandResult>' FROM n"),
              0);
    auto count = [this] { return nlohmann::json::parse(cli("SELECT count(*) AS n FROM RCCommand"))[0]["n"].get<size_t>(); };
    auto received = fromXml("<command><id>9</id><data><resetModules/></data></command>");
    EXPECT_FALSE(received->saveToDB());
    received->run();
    EXPECT_FALSE(received->saveToDB());
    EXPECT_EQ(count(), QUEUE_ROWS_LIMIT);

    StatusReply reply("<statusReply><commands><command><id>8</id><data><resetModules/></data></command>"
                      "</commands></statusReply>");
    ASSERT_EQ(reply.getCommands().size(), 1u);
    Command& refused = *reply.getCommands().front();
    EXPECT_EQ(refused.getRefusal(), "the command queue is full");
    EXPECT_EQ(refused.getStatus(), STATUS_FINISHED) << "never run";
    EXPECT_THAT(refused.getResultXML(), HasSubstr("<text>Invalid value: the command queue is full</text>"));
    EXPECT_EQ(count(), QUEUE_ROWS_LIMIT);

    auto kept = rebuilt("2");
    ASSERT_EQ(kept.size(), QUEUE_ROWS_LIMIT);
    EXPECT_TRUE(kept[0]->saveToDB());
    EXPECT_EQ(count(), QUEUE_ROWS_LIMIT);

    ASSERT_EQ(cliRun("DELETE FROM RCCommand WHERE commandId = 1"), 0);
    EXPECT_TRUE(received->saveToDB());
    EXPECT_EQ(count(), QUEUE_ROWS_LIMIT);
}


// A command whose row went meanwhile (withdrawn by another hand, here the
// sqlite3 CLI): stored finished, it gets a row anew, so that its result is
// kept to be posted until the server takes it; stored new or waiting, the
// write is no success and nothing comes back.
TEST_F(PersistenceTest, AWriteWhoseRowIsGoneIsNoSuccess) {
    struct Case {
        CommandStatus status;
        bool stored;
    };
    const Case cases[] = {{STATUS_FINISHED, true}, {STATUS_NEW, false}, {STATUS_SCHEDULED, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        auto command = fromXml("<command><id>9</id><data><getScheduledCommands/></data></command>");
        ASSERT_TRUE(command->saveToDB());
        const int64_t first = command->getDbId();
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        if (c.status == STATUS_FINISHED)
            command->run();
        else
            command->setStatus(c.status);
        EXPECT_EQ(command->saveToDB(), c.stored);
        const nlohmann::json stored = rows();
        if (c.stored) {
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0]["commandId"], 9);
            EXPECT_EQ(stored[0]["status"], 2);
            EXPECT_EQ(stored[0]["id"], command->getDbId());
            EXPECT_GT(command->getDbId(), first) << "a new id";
            EXPECT_THAT(stored[0]["result"].get<std::string>(), HasSubstr("<getScheduledCommandsResult/>"));
        } else {
            EXPECT_TRUE(stored.empty());
            EXPECT_EQ(command->getDbId(), first) << "the command keeps its state";
        }
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
    }
}


// A command of the server's reply that cannot get a row in the queue (its
// inserts refused, here by a trigger of the sqlite3 CLI) is refused, never
// run: a command without a row would lose its result with the first post
// that fails.  One refused already keeps its own refusal.
TEST_F(PersistenceTest, AReplysCommandThatCannotBeStoredIsRefused) {
    ASSERT_EQ(cliRun("CREATE TRIGGER refuse BEFORE INSERT ON RCCommand BEGIN SELECT RAISE(FAIL, 'refused'); END;"), 0);
    StatusReply reply("<statusReply><commands><command><id>8</id><data><resetModules/></data></command>"
                      "<command><id>9</id><data><getVsecureCAMList>&#0;</getVsecureCAMList></data></command>"
                      "</commands></statusReply>");
    ASSERT_EQ(reply.getCommands().size(), 2u);
    Command& refused = *reply.getCommands().front();
    EXPECT_EQ(refused.getRefusal(), "the command queue cannot store it");
    EXPECT_EQ(refused.getStatus(), STATUS_FINISHED) << "never run";
    EXPECT_THAT(refused.getResultXML(), HasSubstr("<text>Invalid value: the command queue cannot store it</text>"));
    EXPECT_EQ(reply.getCommands().back()->getRefusal(), "command holding a character that XML 1.0 forbids");
    EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace remotecmd_test
