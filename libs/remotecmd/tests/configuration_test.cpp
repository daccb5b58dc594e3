// The configuration document: the Get's sections and its database failures,
// the Set's transaction, its result for the documents it accepts and
// refuses, the table versions it raises and the country service it starts,
// over fixture databases read back with the sqlite3 CLI and python3.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/files.h>
#include <platform/opendb.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/core/DbExec.h>

#include "commands_fixture.h"

using namespace vornal_remote_control;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace remotecmd_test {
namespace {

class ConfigurationTest : public CommandsFixture {
protected:
    std::string dump(const std::string& database) {
        std::string out;
        EXPECT_EQ(runCommand("sqlite3 " + shellQuote(root.file(database)) + " .dump", &out), 0);
        return out;
    }
    std::vector<std::string> reads(Command& command) { return pythonReads(root.path(), command.getResultXML()); }
    std::vector<std::string> errorCodes(Command& command) {
        std::vector<std::string> codes;
        for (const std::string& line : reads(command))
            if (line.rfind("commandResult/errors/error/id=", 0) == 0) codes.push_back(line.substr(30));
        return codes;
    }
    std::string resultOf(Command& command) {
        for (const std::string& line : reads(command))
            if (line.rfind("commandResult/result=", 0) == 0) return line.substr(21);
        return "?";
    }
};

TEST_F(ConfigurationTest, AGetWritesTheElevenSectionsInOrderAndNoScramblings) {
    auto get = commandFrom("<command><id>5</id><data><GetConfiguration/></data></command>");
    get->run();
    EXPECT_EQ(resultOf(*get), "1") << "no error";
    EXPECT_THAT(errorCodes(*get), IsEmpty());
    std::vector<std::string> sections;
    const std::string prefix = "commandResult/data/getConfigurationResult/configuration/";
    for (const std::string& line : reads(*get))
        if (line.rfind(prefix, 0) == 0) sections.push_back(line.substr(prefix.size()));
    EXPECT_THAT(sections, ElementsAre("identification=", "regional=", "multibase=", "dvbNetworks=", "SAP=",
                                      "SAPGroups=", "lnbList=", "diseqcs=", "preferredLanguages=",
                                      "channelMappingList=", "modules="));
    auto* configuration = static_cast<CmdGetConfiguration&>(*get).getConfigurationXML();
    ASSERT_NE(configuration, nullptr);
    EXPECT_EQ(std::string(configuration->name()), "configuration");
}

// Without either database, or with the settings unreadable, the run is
// repeated and answers no document: an empty configuration is no success.
TEST_F(ConfigurationTest, AGetThatCannotReadLeavesTheDocumentOut) {
    const std::vector<std::string> breakages = {
        "rm " + shellQuote(root.file(vornal::DB_TEMP_GLOBAL)),
        "rm " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL)),
        "sqlite3 " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL)) + " 'DROP TABLE configuracionWebGlobal'",
    };
    for (const std::string& breakage : breakages) {
        SCOPED_TRACE(breakage);
        for (const std::string& db : {vornal::DB_CONFIG_GLOBAL, vornal::DB_TEMP_GLOBAL})
            ASSERT_EQ(runCommand("rm -f " + shellQuote(root.file(db)) + " && " +
                                 shellQuote(std::getenv("ZVKDB_SCHEMA_PROGRAM")) + " | sqlite3 " +
                                 shellQuote(root.file(db))),
                      0);
        ASSERT_EQ(runCommand(breakage), 0);
        logged.clear();
        auto get = commandFrom("<command><id>5</id><data><getConfiguration/></data></command>");
        get->run();
        EXPECT_EQ(resultOf(*get), "0");
        EXPECT_THAT(errorCodes(*get), ElementsAre("102"));
        for (const std::string& line : reads(*get)) EXPECT_EQ(line.find("getConfigurationResult"), std::string::npos);
        const auto texts = loggedTexts();
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [](const std::string& t) { return t.rfind("Command run resulted in a DB error", 0) == 0; }),
                  10)
            << "ten more runs";
    }
}

struct SetCase {
    const char* what;
    std::string request;        // inside <setConfiguration>
    std::string result;  // as the server reads it: 1 without errors, 0 with them
    std::vector<std::string> errors;
    std::vector<std::string> texts;
};

TEST_F(ConfigurationTest, ASetAnswersWhatItAcceptsAndRefusesAndWritesNothingHere) {
    const SetCase cases[] = {
        {"an empty document", "<configuration/>", "1", {}, {}},
        {"empty sections in any case, twice, and an unknown one",
         "<configuration><Identification/><MODULES>\n </MODULES><scramblings></scramblings><modules/>"
         "<weather/></configuration>",
         "1", {}, {}},
        {"the document's name in capitals", "<CONFIGURATION/>", "0", {"101"}, {"Invalid command"}},
        {"no document", "<other/>", "0", {"101"}, {"Invalid command"}},
        {"a section with content", "<configuration><regional/><lnbList><lnb/></lnbList><SAP>x</SAP></configuration>",
         "0", {"101", "202"}, {"Invalid command: lnbList not available", "Could not set configuration"}},
        {"text in a section", "<configuration><SAP> 1 </SAP></configuration>", "0", {"101", "202"},
         {"Invalid command: SAP not available", "Could not set configuration"}},
    };
    sql(vornal::DB_CONFIG_GLOBAL,
        "INSERT INTO configuracionWebGlobal(nombre, valor) VALUES ('pais', 'ES');"
        "INSERT INTO Versiones(Nombre, Version) VALUES ('PaisCabecera', 4);");
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto set = commandFrom("<command><id>9</id><data><setConfiguration>" + c.request +
                               "</setConfiguration></data></command>");
        set->run();
        EXPECT_EQ(resultOf(*set), c.result);
        EXPECT_THAT(errorCodes(*set), ElementsAreArray(c.errors));
        EXPECT_THAT(errorTexts(*set), ElementsAreArray(c.texts));
        EXPECT_THAT(reads(*set), ::testing::Contains("commandResult/data/setConfigurationResult="));
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
    }
}

TEST_F(ConfigurationTest, ASetThatCannotOpenTheDatabaseIsRepeated) {
    ASSERT_EQ(runCommand("rm " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL))), 0);
    auto set = commandFrom("<command><id>9</id><data><setConfiguration><configuration/></setConfiguration></data></command>");
    set->run();
    EXPECT_EQ(resultOf(*set), "0");
    EXPECT_THAT(errorTexts(*set), ElementsAre("Could not access database: Could not open DB"));
    EXPECT_FALSE(vornal::FileExists(vornal::DB_CONFIG_GLOBAL)) << "never created";
}

// The versions of what a Set changed: raised by one in the transaction,
// made at 1 where there is no row, other modules' rows left alone.
TEST_F(ConfigurationTest, ChangedVersionsAreRaisedByOneOrMadeAtOne) {
    sql(vornal::DB_CONFIG_GLOBAL,
        "INSERT INTO Versiones(Nombre, Version) VALUES ('LNBlistGlobal', 7), ('DISEqC', NULL), ('PaisCabecera', 2);"
        "INSERT INTO VersionesModulos(Nombre, Version, MAC) VALUES "
        "('NimGlobal', 3, 'AA:01'), ('NimGlobal', 5, 'AA:02'), ('EntradasGlobal', 0, 'AA:01');");
    ChangedVersions changed;
    changed.headend(vornal::TABLE_LNB_LIST_GLOBAL);
    changed.headend(vornal::TABLE_DISEQC);
    changed.headend(vornal::TABLE_SAP_GLOBAL);
    changed.headend(vornal::TABLE_LNB_LIST_GLOBAL);  // once per run, however often
    changed.module(vornal::TABLE_NIM_GLOBAL, "AA:01");
    changed.module(vornal::TABLE_IPTV_OTT_GLOBAL, "AA:01");
    sqlite3* db = openDb(vornal::DB_CONFIG_GLOBAL);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dbExec(db, "BEGIN IMMEDIATE TRANSACTION"), 0);
    ASSERT_TRUE(changed.raise(db));
    ASSERT_EQ(dbExec(db, "COMMIT"), 0);
    sqlite3_close(db);
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Nombre, Version FROM Versiones ORDER BY Nombre"),
              "[{\"Nombre\":\"DISEqC\",\"Version\":1},\n{\"Nombre\":\"LNBlistGlobal\",\"Version\":8},\n"
              "{\"Nombre\":\"PaisCabecera\",\"Version\":2},\n{\"Nombre\":\"SAPGlobal\",\"Version\":1}]\n");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Nombre, MAC, Version FROM VersionesModulos ORDER BY Nombre, MAC"),
              "[{\"Nombre\":\"EntradasGlobal\",\"MAC\":\"AA:01\",\"Version\":0},\n"
              "{\"Nombre\":\"IptvOttGlobal\",\"MAC\":\"AA:01\",\"Version\":1},\n"
              "{\"Nombre\":\"NimGlobal\",\"MAC\":\"AA:01\",\"Version\":4},\n"
              "{\"Nombre\":\"NimGlobal\",\"MAC\":\"AA:02\",\"Version\":5}]\n");

    // A write that fails is reported, and the caller rolls everything back.
    sql(vornal::DB_CONFIG_GLOBAL,
        "CREATE TRIGGER refuse BEFORE INSERT ON VersionesModulos BEGIN SELECT RAISE(FAIL, 'refused'); END;");
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    ChangedVersions failing;
    failing.headend(vornal::TABLE_DISEQC);
    failing.module(vornal::TABLE_NIM_GLOBAL, "BB:01");
    db = openDb(vornal::DB_CONFIG_GLOBAL);
    ASSERT_EQ(dbExec(db, "BEGIN IMMEDIATE TRANSACTION"), 0);
    EXPECT_FALSE(failing.raise(db));
    dbExec(db, "ROLLBACK");
    sqlite3_close(db);
    EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
}

// The country's service through systemctl from PATH, its words as
// arguments: 1 only for exit status 0.
TEST_F(ConfigurationTest, TheCountryChangeStartsItsServiceWithoutAShell) {
    const std::string calls = root.path() + "/systemctl.calls";
    root.write("/bin/systemctl", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done >> " + shellQuote(calls) +
                                     "\nexit $(cat " + shellQuote(root.path() + "/systemctl.status") + ")\n");
    ASSERT_EQ(::chmod(root.file("/bin/systemctl").c_str(), 0755), 0);
    CmdSetConfiguration set(nullptr);
    for (const auto& [status, answer] : std::vector<std::pair<std::string, int>>{{"0", 1}, {"3", 0}}) {
        root.write("/systemctl.status", status);
        EXPECT_EQ(set.applyCountryChanged(), answer) << status;
    }
    std::string text;
    ASSERT_TRUE(vornal::readFILEtoString(calls, text));
    EXPECT_EQ(text, "[--no-block]\n[start]\n[tot_gen.service]\n[--no-block]\n[start]\n[tot_gen.service]\n");
}

}  // namespace
}  // namespace remotecmd_test
