// The status report over fixture databases as python3 reads it, the alarm
// codes, a module's alarms through a recorded client, and the server's reply
// served by the stand-in and queued as the sqlite3 CLI sees it.
#include <dirent.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <constants/platform.h>
#include <platform/files.h>
#include <remotecmd/settings/RemoteAgentConfig.h>
#include <remotecmd/status/Status.h>
#include <remotecmd/status/StatusReply.h>
#include <remotecmd/transport/CurlManager.h>

#include "queue_fixture.h"
#include "transport_fixture.h"

using namespace vornal_remote_control;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace remotecmd_test {
namespace {

// Counts the entries of /proc/self/fd, including the one opendir itself holds; two counts taken
// the same way can be compared, and a rise shows a descriptor left open.
int openDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

// Prints a node with no indentation, or gives "" for a null node, so an alarms tree compares as a
// single string.
std::string printed(const rapidxml::xml_node<char>* node) {
    std::string text;
    if (node != nullptr) rapidxml::print(std::back_inserter(text), *node, rapidxml::print_no_indenting);
    return text;
}

class StatusTest : public QueueFixture {
protected:
    // Both global databases are built before each test by piping the schema program's SQL into
    // sqlite3 at their paths under the scratch root; the program's path comes from
    // ZVKDB_SCHEMA_PROGRAM.
    void SetUp() override {
        QueueFixture::SetUp();
        for (const std::string& db : {vornal::DB_CONFIG_GLOBAL, vornal::DB_TEMP_GLOBAL})
            ASSERT_EQ(runCommand(shellQuote(vornal::test::requiredEnv("ZVKDB_SCHEMA_PROGRAM")) + " | sqlite3 " +
                                 shellQuote(root.file(db))),
                      0);
    }

    // Runs one SQL text against the config database through the sqlite3 command line and fails the
    // test on a nonzero exit.
    void configSql(const std::string& sql) {
        ASSERT_EQ(runCommand("sqlite3 " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL)) + " " + shellQuote(sql)), 0);
    }

    // The report as python3's xml.etree reads it: "path=text" per element.
    std::vector<std::string> pythonReads(const std::string& xml) {
        // The report is written to a file under the root, read by result_reader.py through python,
        // and its output is split into one string per line.
        const std::string file = root.path() + "/report.xml";
        std::ofstream(file) << xml;
        std::string out;
        EXPECT_EQ(runCommand(shellQuote(vornal::test::python()) + " " +
                                 shellQuote(vornal::test::sourceDir() + "/libs/remotecmd/tests/result_reader.py") +
                                 " " + shellQuote(file),
                             &out),
                  0);
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST_F(StatusTest, ReportHoldsTheIdentityAndOneModulePerRowInTableOrder) {
    // A fresh identity read whose hostname holds '&', which the report must write as "&amp;".
    RemoteAgentConfig::cleanUp();
    writeIdentity("SN0001\n", "00:11:22:aa:bb:cc\n", "XTQ-230\n", "cabecera & co\n");
    readIdentity();
    {
        // With no module rows the report holds empty alarms and modules elements and
        // configurationChanged 0; the expected text also fixes the tab indentation and the blank
        // line at the end.
        Status empty;
        EXPECT_EQ(empty.getXML(),
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                  "<status>\n"
                  "\t<id>cabecera &amp; co</id>\n"
                  "\t<mac>00:11:22:aa:bb:cc</mac>\n"
                  "\t<serialNumber>SN0001</serialNumber>\n"
                  "\t<headendStatus>\n"
                  "\t\t<alarms/>\n"
                  "\t\t<configurationChanged>0</configurationChanged>\n"
                  "\t\t<modules/>\n"
                  "\t</headendStatus>\n"
                  "</status>\n\n");
    }
    // Ids against the insertion order: the rows come as the table gives them.
    configSql("INSERT INTO RedesModulos (idRedMod, MAC, NumeroSerie) VALUES (7, '00:aa:00:00:00:07', 'S<7>&');"
              "INSERT INTO RedesModulos (idRedMod, MAC, NumeroSerie) VALUES (3, '00:aa:00:00:00:03', 'S3');"
              "INSERT INTO RedesModulos (idRedMod, MAC, NumeroSerie) VALUES (5, NULL, NULL);");
    // Rows inserted as 7, 3, 5 are expected as 3, 5, 7; the NULL row 5 gives empty mac and
    // serialNumber, and python reading "S<7>&" back unchanged shows it was escaped.
    Status report;
    EXPECT_THAT(pythonReads(report.getXML()),
                ElementsAreArray({"status=", "status/id=cabecera & co", "status/mac=00:11:22:aa:bb:cc",
                                  "status/serialNumber=SN0001", "status/headendStatus=",
                                  "status/headendStatus/alarms=", "status/headendStatus/configurationChanged=0",
                                  "status/headendStatus/modules=", "status/headendStatus/modules/module=",
                                  "status/headendStatus/modules/module/mac=00:aa:00:00:00:03",
                                  "status/headendStatus/modules/module/serialNumber=S3",
                                  "status/headendStatus/modules/module=",
                                  "status/headendStatus/modules/module/mac=",
                                  "status/headendStatus/modules/module/serialNumber=",
                                  "status/headendStatus/modules/module=",
                                  "status/headendStatus/modules/module/mac=00:aa:00:00:00:07",
                                  "status/headendStatus/modules/module/serialNumber=S<7>&"}));
    // Checks the raw text as well: a module sits three tabs deep and its children four.
    EXPECT_NE(report.getXML().find("\t\t\t<module>\n\t\t\t\t<mac>00:aa:00:00:00:03</mac>\n"), std::string::npos);
}

TEST_F(StatusTest, AMissingDatabaseIsReportedAndLeavesNoConnectionOpen) {
    // Taken once before both cases, so each case's count is compared with the starting count.
    const int before = openDescriptors();
    struct Case {
        std::string missing;
        std::string error;
    };
    for (const Case& c : {Case{vornal::DB_TEMP_GLOBAL, "Could not open temp global DB"},
                          Case{vornal::DB_CONFIG_GLOBAL, "Could not open conf global DB"}}) {
        // The first case removes only the temp database; the second then has both missing yet
        // expects the config error, which shows the config database is tried first.
        ASSERT_TRUE(vornal::DeleteFile(c.missing));
        try {
            // The constructor is expected to throw; reaching the next line is a failure.
            Status report;
            ADD_FAILURE() << "no error for " << c.missing;
        } catch (const CouldNotOpenDBError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_THAT(loggedTexts(), Contains(c.error));
        // The count matching the start shows a failed constructor closes any database it had
        // already opened.
        EXPECT_EQ(openDescriptors(), before) << c.missing;
    }
}

// Codes next to known ones (1, 300, 307, 405) fall to "Unknown Alarm"; hex2dec takes either letter
// case, gives 4294967295 for "123456789", a value past 32 bits, and gives 0 for text with no hex
// digits or for empty text.
TEST(AlarmCodes, TextsAndHexadecimalNumbers) {
    const std::pair<int, const char*> alarms[] = {{0, "No alarm"},
                                                  {200, "No communication with module"},
                                                  {303, "Input 1 no sync"},
                                                  {506, "CAM alarm: There are services not being decrypted"},
                                                  {1, "Unknown Alarm"},
                                                  {300, "Unknown Alarm"},
                                                  {307, "Unknown Alarm"},
                                                  {405, "Unknown Alarm"}};
    for (const auto& [code, text] : alarms) EXPECT_STREQ(alarmStr(static_cast<AlarmCode>(code)), text) << code;
    const std::pair<const char*, uint32_t> numbers[] = {
        {"1A", 26}, {"ff", 255}, {"FFFFFFFF", 4294967295u}, {"123456789", 4294967295u}, {"zz", 0}, {"", 0}};
    for (const auto& [text, value] : numbers) EXPECT_EQ(static_cast<uint32_t>(hex2dec(text)), value) << text;
}

TEST_F(StatusTest, ModuleAlarmsComeFromTheClientRunWithoutAShell) {
    // As used here, the recording program stands in for the client under the root, records each
    // run's arguments and exits with the status set by setExitStatus.
    vornal::test::RootedRecordingProgram client(root, XMLRPCCALL_PROGRAM);
    Status report;
    // The host holds quotes and a command substitution; it is recorded as part of one argument and
    // no /INJECTED file appears, so no shell read it.
    const std::string host = "10.0.0.2\" $(touch INJECTED) '";
    // 0x141 reaches the call as the character 'A', as the recorded first argument "A" followed by
    // the host shows.
    EXPECT_EQ(report.getModuleAlarms(0x141, host, "key"), nullptr);  // succeeded: nothing maps to a code yet
    client.setExitStatus(1);
    // A client exit status of 1 becomes the single alarm 200, "No communication with module".
    EXPECT_EQ(printed(report.getModuleAlarms('s', "10.0.0.3", "key")),
              "<alarms><alarm><type>200</type><text>No communication with module</text></alarm></alarms>");
    using Run = std::vector<std::string>;
    EXPECT_EQ(client.runs(), (std::vector<Run>{{"A" + host, "GetTable", "TempDB", "alarmasEstado", "WHERE 1"},
                                               {"s10.0.0.3", "GetTable", "TempDB", "alarmasEstado", "WHERE 1"}}));
    EXPECT_FALSE(vornal::FileExists("/INJECTED"));
    ::unlink(root.file(XMLRPCCALL_PROGRAM).c_str());  // no client at all
    // With no client program at all an alarms tree is still returned.
    EXPECT_NE(report.getModuleAlarms('s', "10.0.0.4", "key"), nullptr);

    // The client's table output: rows read wherever they stand, the file
    // removed; a link in its place is not followed.
    root.write(ALARM_TABLE_FILE,
               "a:2:{i:0;O:15:\"tAlarmasEstadoE\":2:{s:7:\"fnombre\";s:4:\"temp\";s:6:\"fvalor\";s:2:\"41\";}"
               "i:1;O:15:\"tAlarmasEstadoE\":2:{s:7:\"fnombre\";s:3:\"fan\";s:6:\"fvalor\";s:1:\"0\";}}\n"
               "O:15:\"tAlarmasEstadoE\":2:{s:7:\"fnombre\";s:4:\"temp\";s:6:\"fvalor\";s:2:\"43\";}\n"
               "s:7:\"nothing\";");
    // Pairs are taken from inside the array and from the object after it, and the plain string
    // adds nothing; the later "temp" value 43 replaces the earlier 41.
    EXPECT_EQ(report.parseAlarms(), (std::map<std::string, std::string>{{"temp", "43"}, {"fan", "0"}}));
    // The file is removed once parsed, so the next call finds nothing and gives an empty map.
    EXPECT_FALSE(vornal::FileExists(ALARM_TABLE_FILE));
    EXPECT_THAT(report.parseAlarms(), IsEmpty());
    root.write("/elsewhere", "O:15:\"tAlarmasEstadoE\":2:{s:7:\"fnombre\";s:1:\"x\";s:6:\"fvalor\";s:1:\"y\";}\n");
    ASSERT_EQ(::symlink(root.file("/elsewhere").c_str(), root.file(ALARM_TABLE_FILE).c_str()), 0);
    // A symbolic link in the file's place is not read, and the file it names is left in place.
    EXPECT_THAT(report.parseAlarms(), IsEmpty());
    EXPECT_TRUE(vornal::FileExists("/elsewhere"));
}

// The reply's cases: how many commands are taken and the line logged.
TEST_F(StatusTest, ReplyTakesTheCommandsOfItsCommandsElement) {
    const std::string good = "<command><id>9</id><data><resetModules/></data></command>";
    struct Case {
        std::string reply;
        size_t commands;
        std::vector<std::pair<int, std::string>> lines;
    };
    // Element names for the reply and its commands element are matched in any letter case, but a
    // child spelled "Command" is passed over with no line; a missing commands element logs at
    // LOG_INFO, a missing or unparsable root at LOG_WARNING, and a child without data at LOG_ERR
    // while the good command is still taken.
    const Case cases[] = {
        {"<STATUSREPLY><Commands/></STATUSREPLY>", 0, {}},
        {"<?xml version=\"1.0\"?><!-- x --><StatusReply><COMMANDS>" + good + "</COMMANDS></StatusReply>", 1, {}},
        {"<statusReply/>", 0, {{LOG_INFO, "XML parsing error: no 'commands' node."}}},
        {"", 0, {{LOG_WARNING, "XML parsing error: no 'statusReply' node."}}},
        {"hello", 0, {{LOG_WARNING, "XML parsing error: expected <\n"}}},
        {"<statusReply><commands>", 0, {{LOG_WARNING, "XML parsing error: unexpected end of data\n"}}},
        {"<statusReply><commands><Command><id>1</id><data><resetModules/></data></Command></commands></statusReply>",
         0,
         {}},
        {"<statusReply><commands><other/>" + good + "<other/></commands></statusReply>",
         1,
         {{LOG_ERR, "Command parsing error: 'command' has no 'data'"}}},
    };
    for (const Case& c : cases) {
        logged.clear();
        StatusReply reply(c.reply);
        EXPECT_EQ(reply.getCommands().size(), c.commands) << c.reply;
        std::vector<std::pair<int, std::string>> lines;
        // Only lines naming a parsing error or "Invalid" are compared, so other lines logged while
        // queuing do not matter.
        for (const LogLine& line : logged)
            if (line.text.find("parsing error") != std::string::npos || line.text.find("Invalid") != std::string::npos)
                lines.emplace_back(line.priority, line.text);
        EXPECT_EQ(lines, c.lines) << c.reply;
    }
    // The two single-command cases each queued one command, so the queue table holds 2 rows.
    EXPECT_EQ(cli("SELECT count(*) AS n FROM RCCommand"), "[{\"n\":2}]\n");

    // A copy parses the reply again: its commands are its own, queued again.
    StatusReply first("<statusReply><commands>" + good + "</commands></statusReply>");
    // Copying parses the text again: the 2 rows for id 9 from the loop, plus one from first and
    // one from copy, make the 4 counted below.
    StatusReply copy(first);
    ASSERT_EQ(copy.getCommands().size(), 1u);
    // Different pointers show the copy holds Command objects of its own rather than sharing the
    // original's.
    EXPECT_NE(copy.getCommands().front(), first.getCommands().front());
    EXPECT_EQ(cli("SELECT count(*) AS n FROM RCCommand WHERE commandId = 9"), "[{\"n\":4}]\n");
}

// A reply served over HTTPS: the good commands are queued at status 0, the
// others logged.
class ServedReply : public TransportFixture {
protected:
    // Builds the command queue database from the schema program before each test, so accepted
    // commands have a table to land in.
    void SetUp() override {
        TransportFixture::SetUp();
        ASSERT_EQ(runCommand(shellQuote(vornal::test::requiredEnv("ZVKDB_SCHEMA_PROGRAM")) + " | sqlite3 " +
                             shellQuote(root.file(COMMAND_QUEUE_DB))),
                  0);
    }
};

TEST_F(ServedReply, GoodCommandsAreQueuedAndTheOthersLogged) {
    // Of the four commands, 42 has an unknown name and the third has no id; 43's name in capitals
    // is still accepted.
    server->script({{"status",
                     {{"body",
                       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<statusReply><commands>"
                       "<command><id>41</id><data><resetCAMModules><modules/></resetCAMModules></data></command>"
                       "<command><id>42</id><data><bogusCommand/></data></command>"
                       "<command><data><changePassword/></data></command>"
                       "<command><id>43</id><data><GETSCHEDULEDCOMMANDS/></data></command>"
                       "</commands></statusReply>"}}}});
    CurlMemoryStruct* reply = nullptr;
    // A zero return means success; the reply is owned here and freed below with
    // deleteCurlMemoryStruct.
    ASSERT_EQ(CurlManager::httpRequest((server->base() + "status").c_str(), &reply, "<status/>"), 0);
    std::list<std::shared_ptr<Command>> commands;
    {
        // parsed is destroyed at the end of this block while the list keeps its shared pointers.
        StatusReply parsed(reply->memory);
        commands = parsed.getCommands();
    }
    deleteCurlMemoryStruct(reply);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands.front()->getId(), 41);  // still valid after the reply went
    EXPECT_EQ(commands.back()->getId(), 43);

    std::string out;
    // Reads the queue with the sqlite3 command line in JSON, ordered by id: only 41 and 43 are
    // expected, each at status 0.
    ASSERT_EQ(runCommand("sqlite3 -json " + shellQuote(root.file(COMMAND_QUEUE_DB)) +
                             " 'SELECT commandId, status FROM RCCommand ORDER BY id'",
                         &out),
              0);
    EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(R"([{"commandId":41,"status":0},
                                                                  {"commandId":43,"status":0}])"));
    EXPECT_THAT(loggedTexts(), Contains("Invalid command: bogusCommand"));
    EXPECT_THAT(loggedTexts(), Contains("Command parsing error: 'command' has no 'id'"));
}

}  // namespace
}  // namespace remotecmd_test
