// The configuration document: the Get's sections and its database failures,
// the Set's transaction, its result for the documents it accepts and
// refuses, the table versions it raises and the country service it starts,
// over fixture databases read back with the sqlite3 CLI and python3.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidxml/rapidxml_print.hpp>

#include <constants/platform.h>
#include <constants/si_tables.h>
#include <headendcommon/si_nit.h>
#include <platform/files.h>
#include <platform/opendb.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/core/DbExec.h>
#include <remotecmd/tables/VSecure.h>

#include <testsupport/testsupport.h>

#include "commands_fixture.h"
#include "configuration_fixture.h"

using namespace vornal_remote_control;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace remotecmd_test {
namespace {

class ConfigurationTest : public ConfigurationFixture {};

// A Get asked for with a capitalised GetConfiguration element still succeeds. The test then checks
// that exactly the eleven top-level sections appear, in this order, and that no scramblings
// section appears, even though a Set accepts one.
TEST_F(ConfigurationTest, AGetWritesTheElevenSectionsInOrderAndNoScramblings) {
    auto get = commandFrom("<command><id>5</id><data><GetConfiguration/></data></command>");
    get->run();
    EXPECT_EQ(resultOf(*get), "1") << "no error";
    EXPECT_THAT(errorCodes(*get), IsEmpty());
    std::vector<std::string> sections;
    const std::string prefix = "commandResult/data/getConfigurationResult/configuration/";
    // rfind(prefix, 0) == 0 is a starts-with test. The second condition drops any deeper path. For
    // example, ".../configuration/identification=" is kept as "identification=", while
    // ".../configuration/identification/venue=v4" has a '/' after the prefix and is skipped.
    for (const std::string& line : reads(*get))
        if (line.rfind(prefix, 0) == 0 && line.find('/', prefix.size()) == std::string::npos)
            sections.push_back(line.substr(prefix.size()));
    EXPECT_THAT(sections, ElementsAre("identification=", "regional=", "multibase=", "dvbNetworks=", "SAP=",
                                      "SAPGroups=", "lnbList=", "diseqcs=", "preferredLanguages=",
                                      "channelMappingList=", "modules="));
    // The cast assumes commandFrom built a CmdGetConfiguration for this request.
    // getConfigurationXML must hand back the document root, which printed() in the derived
    // fixtures also relies on.
    auto* configuration = static_cast<CmdGetConfiguration&>(*get).getConfigurationXML();
    ASSERT_NE(configuration, nullptr);
    EXPECT_EQ(std::string(configuration->name()), "configuration");
}

// Without either database, or with the settings unreadable, the run is
// repeated and answers no document: an empty configuration is no success.
TEST_F(ConfigurationTest, AGetThatCannotReadLeavesTheDocumentOut) {
    // Each breakage is a shell command run against the fixture's root: delete the temporary
    // database, delete the configuration database, or drop the settings table that the
    // identification and regional sections read.
    const std::vector<std::string> breakages = {
        "rm " + shellQuote(root.file(vornal::DB_TEMP_GLOBAL)),
        "rm " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL)),
        "sqlite3 " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL)) + " 'DROP TABLE configuracionWebGlobal'",
    };
    for (const std::string& breakage : breakages) {
        SCOPED_TRACE(breakage);
        // Both databases are rebuilt from the schema before every breakage, so each case starts
        // whole and a file deleted by the previous case does not decide the next one.
        for (const std::string& db : {vornal::DB_CONFIG_GLOBAL, vornal::DB_TEMP_GLOBAL}) makeSchemaDatabase(root.file(db));
        ASSERT_EQ(runCommand(breakage), 0);
        // Clearing the log first means the count below covers only this Get's runs.
        logged.clear();
        auto get = commandFrom("<command><id>5</id><data><getConfiguration/></data></command>");
        get->run();
        EXPECT_EQ(resultOf(*get), "0");
        EXPECT_THAT(errorCodes(*get), ElementsAre("102"));
        for (const std::string& line : reads(*get)) EXPECT_EQ(line.find("getConfigurationResult"), std::string::npos);
        const auto texts = loggedTexts();
        // The DB-error message must start ten log lines. The test reads this as the command being
        // run again ten times after the first failure, each run hitting the same broken database.
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [](const std::string& t) { return t.rfind("Command run resulted in a DB error", 0) == 0; }),
                  10)
            << "ten more runs";
    }
}

// One Set request and its expected answer. errors and texts are compared in order and in full, so
// an extra or missing error fails the case.
struct SetCase {
    const char* what;
    std::string request;        // inside <setConfiguration>
    std::string result;  // as the server reads it: 1 without errors, 0 with them
    std::vector<std::string> errors;
    std::vector<std::string> texts;
};

// The Set is run against the same database for every case, so a refused document must roll back
// completely for the dump comparison to hold. Section names match in any case and unknown sections
// are ignored, but the document element itself must be lowercase "configuration".
TEST_F(ConfigurationTest, ASetAnswersWhatItAcceptsAndRefusesAndWritesNothingHere) {
    const SetCase cases[] = {
        {"an empty document", "<configuration/>", "1", {}, {}},
        {"empty sections in any case, twice, and an unknown one",
         "<configuration><Identification/><MODULES>\n </MODULES><modules/>"
         "<weather/></configuration>",
         "1", {}, {}},
        {"the document's name in capitals", "<CONFIGURATION/>", "0", {"101"}, {"Invalid command"}},
        {"no document", "<other/>", "0", {"101"}, {"Invalid command"}},
        {"a module for a headend without modules",
         "<configuration><regional/><modules><module/></modules><SAP>x</SAP></configuration>", "0",
         {"102", "202"}, {"Could not access database: No modules found", "Could not set configuration"}},
        {"text but no module in modules", "<configuration><modules> 1 </modules></configuration>", "1", {}, {}},
    };
    // The stored country and its version are there so that a regional write or a raised
    // PaisCabecera version would show up in the dump, even though the module case's empty regional
    // element has nothing to change.
    sql(vornal::DB_CONFIG_GLOBAL,
        "INSERT INTO configuracionWebGlobal(nombre, valor) VALUES ('pais', 'ES');"
        "INSERT INTO Versiones(Nombre, Version) VALUES ('PaisCabecera', 4);");
    // Taken once, before any case runs. Every case, whether accepted or refused, must leave the
    // configuration database byte-for-byte as this dump shows it.
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto set = commandFrom("<command><id>9</id><data><setConfiguration>" + c.request +
                               "</setConfiguration></data></command>");
        set->run();
        EXPECT_EQ(resultOf(*set), c.result);
        EXPECT_THAT(errorCodes(*set), ElementsAreArray(c.errors));
        EXPECT_THAT(errorTexts(*set), ElementsAreArray(c.texts));
        // The setConfigurationResult element is present in the answer whether the document was
        // accepted or refused.
        EXPECT_THAT(reads(*set), ::testing::Contains("commandResult/data/setConfigurationResult="));
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
    }
}

// With the configuration database gone, the Set answers 0 with the open failure as its only error
// text, and the failed open does not leave a new empty database behind.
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
    // Starting versions: LNBlistGlobal 7, DISEqC NULL, PaisCabecera 2 (never named below), and no
    // SAPGlobal row. The module rows give NimGlobal two MACs so that raising one can be told apart
    // from raising both.
    sql(vornal::DB_CONFIG_GLOBAL,
        "INSERT INTO Versiones(Nombre, Version) VALUES ('LNBlistGlobal', 7), ('DISEqC', NULL), ('PaisCabecera', 2);"
        "INSERT INTO VersionesModulos(Nombre, Version, MAC) VALUES "
        "('NimGlobal', 3, 'AA:01'), ('NimGlobal', 5, 'AA:02'), ('EntradasGlobal', 0, 'AA:01');");
    // Changes are collected first and written only by raise(), which runs inside the caller's
    // transaction. headend() names rows of Versiones; module() names a row of VersionesModulos by
    // table name and MAC.
    ChangedVersions changed;
    changed.headend(vornal::TABLE_LNB_LIST_GLOBAL);
    changed.headend(vornal::TABLE_DISEQC);
    changed.headend(vornal::TABLE_SAP_GLOBAL);
    // LNBlistGlobal is named twice but must move only from 7 to 8, not to 9.
    changed.headend(vornal::TABLE_LNB_LIST_GLOBAL);  // once per run, however often
    changed.module(vornal::TABLE_NIM_GLOBAL, "AA:01");
    changed.module(vornal::TABLE_IPTV_OTT_GLOBAL, "AA:01");
    sqlite3* db = openDb(vornal::DB_CONFIG_GLOBAL);
    ASSERT_NE(db, nullptr);
    // raise() opens no transaction of its own. The test takes the write lock and commits itself,
    // as the Set command does around all its sections.
    ASSERT_EQ(dbExec(db, "BEGIN IMMEDIATE TRANSACTION"), 0);
    ASSERT_TRUE(changed.raise(db));
    ASSERT_EQ(dbExec(db, "COMMIT"), 0);
    sqlite3_close(db);
    // Traced: DISEqC NULL becomes 1, LNBlistGlobal 7 becomes 8, PaisCabecera stays 2, and
    // SAPGlobal, which had no row, is inserted at 1. Rows come back sorted by name.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Nombre, Version FROM Versiones ORDER BY Nombre"),
              "[{\"Nombre\":\"DISEqC\",\"Version\":1},\n{\"Nombre\":\"LNBlistGlobal\",\"Version\":8},\n"
              "{\"Nombre\":\"PaisCabecera\",\"Version\":2},\n{\"Nombre\":\"SAPGlobal\",\"Version\":1}]\n");
    // Traced: NimGlobal for AA:01 goes from 3 to 4, while NimGlobal for AA:02 keeps 5 because the
    // MAC is part of the match. EntradasGlobal is untouched, and IptvOttGlobal for AA:01 is
    // inserted at 1.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Nombre, MAC, Version FROM VersionesModulos ORDER BY Nombre, MAC"),
              "[{\"Nombre\":\"EntradasGlobal\",\"MAC\":\"AA:01\",\"Version\":0},\n"
              "{\"Nombre\":\"IptvOttGlobal\",\"MAC\":\"AA:01\",\"Version\":1},\n"
              "{\"Nombre\":\"NimGlobal\",\"MAC\":\"AA:01\",\"Version\":4},\n"
              "{\"Nombre\":\"NimGlobal\",\"MAC\":\"AA:02\",\"Version\":5}]\n");

    // A write that fails is reported, and the caller rolls everything back.
    sql(vornal::DB_CONFIG_GLOBAL,
        "CREATE TRIGGER refuse BEFORE INSERT ON VersionesModulos BEGIN SELECT RAISE(FAIL, 'refused'); END;");
    // The dump is taken after the trigger exists, so the comparison below checks only the data
    // raise() touched.
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    ChangedVersions failing;
    failing.headend(vornal::TABLE_DISEQC);
    // BB:01 has no NimGlobal row, so raise() must insert one, and the trigger refuses that insert.
    failing.module(vornal::TABLE_NIM_GLOBAL, "BB:01");
    db = openDb(vornal::DB_CONFIG_GLOBAL);
    ASSERT_EQ(dbExec(db, "BEGIN IMMEDIATE TRANSACTION"), 0);
    // raise() reports the refused insert by returning false rather than stopping the process.
    // Whatever it had written earlier in the transaction, such as the DISEqC version, is undone
    // only by the caller's ROLLBACK.
    EXPECT_FALSE(failing.raise(db));
    dbExec(db, "ROLLBACK");
    sqlite3_close(db);
    EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
}

// The country's service through systemctl from PATH, its words as
// arguments: 1 only for exit status 0.
TEST_F(ConfigurationTest, TheCountryChangeStartsItsServiceWithoutAShell) {
    // The fake systemctl writes each argument on its own line, in brackets. A command line split
    // by a shell differently from the intended words would show up as different bracketed lines.
    // The script's exit status is read from a separate file, so one script serves both runs.
    const std::string calls = root.path() + "/systemctl.calls";
    root.write("/bin/systemctl", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done >> " + shellQuote(calls) +
                                     "\nexit $(cat " + shellQuote(root.path() + "/systemctl.status") + ")\n");
    // Without the execute bits the written script could not be run as a program.
    ASSERT_EQ(::chmod(root.file("/bin/systemctl").c_str(), 0755), 0);
    // A command with no request document is enough here, since only the country step is called
    // directly.
    CmdSetConfiguration set(nullptr);
    // The service's exit status decides the answer: "0" gives 1, and any other status, here "3",
    // gives 0.
    for (const auto& [status, answer] : std::vector<std::pair<std::string, int>>{{"0", 1}, {"3", 0}}) {
        root.write("/systemctl.status", status);
        EXPECT_EQ(set.applyCountryChanged(), answer) << status;
    }
    std::string text;
    ASSERT_TRUE(vornal::readFILEtoString(calls, text));
    // Both runs pass the same three separate words, and the recorded calls accumulate across the
    // two runs.
    EXPECT_EQ(text, "[--no-block]\n[start]\n[tot_gen.service]\n[--no-block]\n[start]\n[tot_gen.service]\n");
}


// The headend-wide settings of the identification and regional sections.
const char* const IDENTIFICATION_ELEMENTS[] = {
    "headendName", "location", "installationDate", "installationMode", "venue", "installerId", "installerPhone",
    "specialLanguages", "state", "suburb", "postCode", "street", "streetNumber", "systemType"};
// Index i of this array is the configuracionWebGlobal nombre of element i in
// IDENTIFICATION_ELEMENTS. For example, index 4 pairs venue with identificacion_venue, and
// specialLanguages is stored under its own name without the prefix.
const char* const IDENTIFICATION_KEYS[] = {
    "identificacion_cabecera", "identificacion_localizacion", "identificacion_fecha",
    "identificacion_installationMode", "identificacion_venue", "identificacion_installerId",
    "identificacion_installerPhone", "specialLanguages", "identificacion_state", "identificacion_suburb",
    "identificacion_postCode", "identificacion_street", "identificacion_number", "identificacion_systemType"};

// Adds stored identification, regional, SAP and version rows, plus helpers that run a Get or a Set
// and read back single settings, the version table or one section of a Get's answer.
class SettingsSectionsTest : public ConfigurationTest {
protected:
    // The base fixture's SetUp must run first, so the databases exist before these rows are
    // inserted.
    void SetUp() override {
        ConfigurationTest::SetUp();
        // Every setting with its own value, the venue NULL; a row whose key
        // only matches identificacion_venue through a wildcard comes first.
        std::string rows = "INSERT INTO configuracionWebGlobal(nombre, valor) VALUES ('identificacionXvenue', 'decoy');";
        // Setting i gets the value "v<i> & <x>", for example 'v0 & <x>' for
        // identificacion_cabecera. The '&' and '<' must survive XML printing and parsing. Index 4,
        // the venue, is stored as NULL instead.
        for (size_t i = 0; i < std::size(IDENTIFICATION_KEYS); ++i)
            rows += std::string("INSERT INTO configuracionWebGlobal(nombre, valor) VALUES ('") + IDENTIFICATION_KEYS[i] +
                    "', " + (i == 4 ? std::string("NULL") : "'v" + std::to_string(i) + " & <x>'") + ");";
        // The three timezone rows hold the regional section's values: the Get reads codtimezone as
        // language, idtimezone as country and subtimezone as timezone. The stored PaisCabecera 4
        // and Identificacion 2 let a raised version be seen as 5 or 3.
        rows += "INSERT INTO configuracionWebGlobal(nombre, valor) VALUES ('codtimezone', 'es'), ('idtimezone', 'ES'), "
                "('subtimezone', 'Europe/Madrid');"
                "INSERT INTO SAPGlobal(idSAP, Mode, IP, User, Time, Estado) VALUES (1, 1, 239, 'sap', 30, 0);"
                "INSERT INTO Versiones(Nombre, Version) VALUES ('PaisCabecera', 4), ('Identificacion', 2);";
        sql(vornal::DB_CONFIG_GLOBAL, rows);
    }
    std::shared_ptr<Command> get() {
        auto command = commandFrom("<command><id>5</id><data><getConfiguration/></data></command>");
        command->run();
        return command;
    }
    std::shared_ptr<Command> set(const std::string& document) {
        auto command = commandFrom("<command><id>9</id><data><setConfiguration>" + document +
                                   "</setConfiguration></data></command>");
        command->run();
        return command;
    }
    // Prints the Get's document without indentation, so it can be sent back as a Set document and
    // compared as a plain string between two Gets.
    static std::string printed(Command& command) {
        std::string out;
        rapidxml::print(std::back_inserter(out), *static_cast<CmdGetConfiguration&>(command).getConfigurationXML(),
                        rapidxml::print_no_indenting);
        return out;
    }
    // Every row stored under that exact nombre, as JSON. The tests expect an empty string when no
    // row matches.
    std::string setting(const std::string& key) {
        return json(vornal::DB_CONFIG_GLOBAL, "SELECT valor FROM configuracionWebGlobal WHERE nombre = '" + key + "'");
    }
    std::string versions() {
        return json(vornal::DB_CONFIG_GLOBAL, "SELECT Nombre, Version FROM Versiones ORDER BY Nombre");
    }
    // Keeps only the lines under the named section, with the section path cut off. For example,
    // ".../configuration/dvbNetworks/dvbNetwork/id=1" becomes "dvbNetwork/id=1".
    std::vector<std::string> section(Command& command, const std::string& name) {
        std::vector<std::string> lines;
        const std::string prefix = "commandResult/data/getConfigurationResult/configuration/" + name + "/";
        for (const std::string& line : reads(command))
            if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
        return lines;
    }
};

// The settings come out in the order of IDENTIFICATION_ELEMENTS, the decoy row is not among them,
// and sending the printed document back as a Set changes nothing and starts nothing.
TEST_F(SettingsSectionsTest, AGetWritesTheSettingsInTableOrderAndASetOfItChangesNothing) {
    auto first = get();
    EXPECT_EQ(resultOf(*first), "1");
    std::vector<std::string> identification;
    std::vector<std::string> regional;
    const std::string prefix = "commandResult/data/getConfigurationResult/configuration/";
    for (const std::string& line : reads(*first)) {
        if (line.rfind(prefix + "identification/", 0) == 0)
            identification.push_back(line.substr(prefix.size() + 15));
        if (line.rfind(prefix + "regional/", 0) == 0) regional.push_back(line.substr(prefix.size() + 9));
    }
    std::vector<std::string> expected;
    // Rebuilds the values SetUp stored, in the same order. The NULL venue gives "venue=" with no
    // text.
    for (size_t i = 0; i < std::size(IDENTIFICATION_ELEMENTS); ++i)
        expected.push_back(std::string(IDENTIFICATION_ELEMENTS[i]) + "=" +
                           (i == 4 ? std::string() : "v" + std::to_string(i) + " & <x>"));
    EXPECT_THAT(identification, ElementsAreArray(expected)) << "a NULL valor gives an element without text";
    EXPECT_THAT(regional, ElementsAre("language=es", "country=ES", "timezone=Europe/Madrid"));

    // The document sent back: nothing written, no version raised, no service.
    vornal::test::RecordingProgram systemctl("systemctl");
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    auto back = set(printed(*first));
    EXPECT_EQ(resultOf(*back), "1");
    EXPECT_THAT(errorCodes(*back), IsEmpty());
    EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
    EXPECT_THAT(systemctl.calls(), IsEmpty());
    // A Get after the round trip prints the same document, so the Set also stored nothing that
    // reads back differently.
    EXPECT_EQ(printed(*get()), printed(*first));
}

// One Set document and what it must leave behind. settings pairs a key with its rows' valor as
// JSON. versions is the whole Versiones table. systemctl lists the recorded calls, one per run, as
// their words joined by spaces.
struct SettingsCase {
    const char* what;
    std::string document;
    std::vector<std::pair<std::string, std::string>> settings;  // key, its rows' valor as JSON
    std::string versions;
    std::vector<std::string> systemctl;
};

TEST_F(SettingsSectionsTest, ASetWritesOnlyTheChangedSettingsAndRaisesTheirVersions) {
    // The three states Versiones can end in: nothing raised, PaisCabecera raised from 4 to 5, or
    // Identificacion raised from 2 to 3.
    const std::string unchangedVersions =
        "[{\"Nombre\":\"Identificacion\",\"Version\":2},\n{\"Nombre\":\"PaisCabecera\",\"Version\":4}]\n";
    const std::string regionalRaised =
        "[{\"Nombre\":\"Identificacion\",\"Version\":2},\n{\"Nombre\":\"PaisCabecera\",\"Version\":5}]\n";
    const std::string identificationRaised =
        "[{\"Nombre\":\"Identificacion\",\"Version\":3},\n{\"Nombre\":\"PaisCabecera\",\"Version\":4}]\n";
    // Traced: only the timezone differs from the stored rows, yet that alone raises PaisCabecera
    // and starts the service once. Values equal to what is stored, even under a capitalised
    // element name, raise and start nothing. An unknown element such as serialNumber is ignored.
    // Of two elements with the same name in any case, the last one wins, and an empty element
    // stores the empty text.
    const SettingsCase cases[] = {
        {"only the time zone",
         "<configuration><regional><language>es</language><country>ES</country><timezone>Atlantic/Canary</timezone>"
         "</regional></configuration>",
         {{"subtimezone", "[{\"valor\":\"Atlantic/Canary\"}]\n"}, {"idtimezone", "[{\"valor\":\"ES\"}]\n"}},
         regionalRaised,
         {"--no-block start tot_gen.service"}},
        {"regional values as stored",
         "<configuration><regional><language>es</language><TIMEZONE>Europe/Madrid</TIMEZONE></regional>"
         "</configuration>",
         {{"subtimezone", "[{\"valor\":\"Europe/Madrid\"}]\n"}},
         unchangedVersions,
         {}},
        {"the venue alone, the key's wildcard taken literally",
         "<configuration><identification><venue>Hall %_</venue><serialNumber>1</serialNumber></identification>"
         "</configuration>",
         // An updated value's '%' becomes a blank in the table layer.
         {{"identificacion_venue", "[{\"valor\":\"Hall  _\"}]\n"},
          {"identificacionXvenue", "[{\"valor\":\"decoy\"}]\n"},
          {"identificacion_cabecera", "[{\"valor\":\"v0 & <x>\"}]\n"}},
         identificationRaised,
         {}},
        {"names in any case, the last of two elements wins, an empty value",
         "<configuration><identification><HEADENDNAME>A</HEADENDNAME><headendName>B</headendName>"
         "<location/></identification></configuration>",
         {{"identificacion_cabecera", "[{\"valor\":\"B\"}]\n"}, {"identificacion_localizacion", "[{\"valor\":\"\"}]\n"}},
         identificationRaised,
         {}},
    };
    // The settings fixture before any case. Each case is checked against it and then restored from
    // it.
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.what);
        vornal::test::RecordingProgram systemctl("systemctl");
        auto command = set(c.document);
        EXPECT_EQ(resultOf(*command), "1");
        EXPECT_THAT(errorCodes(*command), IsEmpty());
        for (const auto& [key, rows] : c.settings) EXPECT_EQ(setting(key), rows) << key;
        EXPECT_EQ(versions(), c.versions);
        EXPECT_THAT(systemctl.calls(), ElementsAreArray(c.systemctl));
        // Back to the fixture for the next case.
        ASSERT_EQ(runCommand("rm " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL)) + " && printf '%s' " +
                             shellQuote(before) + " | sqlite3 " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL))),
                  0);
    }
}

// A key stored in other case is the same setting; one without a row gets
// one, and the same Set again writes nothing.
TEST_F(SettingsSectionsTest, ASettingIsFoundInAnyCaseOrMadeOnce) {
    // The state key is stored in capitals and the suburb row is removed, so one Set has to find a
    // setting stored under a key in a different case and also create a missing one.
    sql(vornal::DB_CONFIG_GLOBAL,
        "UPDATE configuracionWebGlobal SET nombre = 'IDENTIFICACION_STATE' WHERE nombre = 'identificacion_state';"
        "DELETE FROM configuracionWebGlobal WHERE nombre = 'identificacion_suburb';");
    const std::string document =
        "<configuration><identification><state>S</state><suburb>Sub</suburb></identification></configuration>";
    EXPECT_EQ(resultOf(*set(document)), "1");
    // The state keeps its stored capitalised nombre and gets the new value. The suburb gets a new
    // row under the lowercase key from IDENTIFICATION_KEYS.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL,
                   "SELECT nombre, valor FROM configuracionWebGlobal WHERE nombre LIKE '%state' OR nombre LIKE '%suburb'"
                   " ORDER BY nombre"),
              "[{\"nombre\":\"IDENTIFICACION_STATE\",\"valor\":\"S\"},\n"
              "{\"nombre\":\"identificacion_suburb\",\"valor\":\"Sub\"}]\n");
    const std::string after = dump(vornal::DB_CONFIG_GLOBAL);
    EXPECT_EQ(resultOf(*set(document)), "1");
    // The second identical Set must neither add a second suburb row nor write anything.
    EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), after);
}

// A settings table that cannot be read or written fails the section: the
// transaction is rolled back and the service is not started.
TEST_F(SettingsSectionsTest, ASettingThatCannotBeReadOrWrittenFailsTheSet) {
    // The identification change comes before the regional one. With the subtimezone write refused,
    // the venue write already made must be rolled back too.
    const std::string document =
        "<configuration><identification><venue>V</venue></identification>"
        "<regional><timezone>UTC</timezone></regional></configuration>";
    struct Breakage {
        const char* statements;
        std::vector<std::string> texts;
    };
    // The first breakage refuses only the subtimezone update. The second renames the settings
    // table, so reading it fails first and writing fails after. The expected texts list both
    // errors before the closing failure.
    const Breakage breakages[] = {
        {"CREATE TRIGGER refuse BEFORE UPDATE ON configuracionWebGlobal WHEN NEW.nombre = 'subtimezone' "
         "BEGIN SELECT RAISE(FAIL, 'refused'); END;",
         {"Could not access database: Could not set value", "Could not set configuration"}},
        {"ALTER TABLE configuracionWebGlobal RENAME TO other;",
         {"Could not access database: Could not read configuracionWebGlobal",
          "Could not access database: Could not set value", "Could not set configuration"}},
    };
    for (const Breakage& breakage : breakages) {
        SCOPED_TRACE(breakage.statements);
        // The breakages accumulate: the second is applied to the database the first case left,
        // trigger included.
        sql(vornal::DB_CONFIG_GLOBAL, breakage.statements);
        const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
        vornal::test::RecordingProgram systemctl("systemctl");
        auto command = set(document);
        EXPECT_EQ(resultOf(*command), "0");
        EXPECT_THAT(errorTexts(*command), ElementsAreArray(breakage.texts));
        // The unchanged dump shows the whole transaction was rolled back, not just the section
        // that failed.
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
        EXPECT_THAT(systemctl.calls(), IsEmpty());
    }
}


// The DVB networks, merged with their stored rows by their rules.
class DvbNetworksTest : public SettingsSectionsTest {
protected:
    // Network 1 has a value in every column, network 2 has zeros with NULL ONID_Out and
    // Fixed_PMT_PID, and network 3 is NULL everywhere except estado. The stored RedesCabecera
    // version is 6, so a raise shows as 7.
    void SetUp() override {
        SettingsSectionsTest::SetUp();
        sql(vornal::DB_CONFIG_GLOBAL,
            "INSERT INTO RedesCabecera(idRed, NombreRed, NID, ONID_Out, NIT_Patron, Version_NIT_Patron, Tipo_NIT_Patron,"
            " Auto_Service_List, LCN_Offset, LCN_Mode, Force_ServiceName, EITpfschedule, NIT_Version, NIT_Data_Source,"
            " CI_TV_Type, LG_comp_VSecure, Block_PIDs, Decrypt_PIDs, CellID, TTL, Fixed_PMT_PID, estado) VALUES"
            " (1, 'Net & one', 100, 200, 1, 3, 0, 1, 10, 2, 0, 1, 4, 1, 2, 0, 5, 2, 7, 64, 100, 0),"
            " (2, 'two', 101, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NULL, 0),"
            " (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
            " NULL, NULL, NULL, 0);"
            "INSERT INTO Versiones(Nombre, Version) VALUES ('RedesCabecera', 6);");
        // A network information section whose version_number is 13.
        root.write(vornal::PATH_SI_TABLE_FILES + vornal::SI_NIT_TABLE,
                   std::string("\x40\xF0\x0D\x00\x01\xDB\x00\x00", 8));
    }
    // A subset of RedesCabecera's columns, chosen to show which values a Set keeps, resets or
    // takes from the document.
    std::string networks() {
        return json(vornal::DB_CONFIG_GLOBAL,
                    "SELECT idRed, NombreRed, NID, ONID_Out, Version_NIT_Patron, LCN_Mode, Block_PIDs, Fixed_PMT_PID, "
                    "estado FROM RedesCabecera ORDER BY idRed");
    }
};

// Each network gives 30 lines. The bit columns are shown as three flags: Block_PIDs 5 (1+4) gives
// text=1, subtitles=0, data=1, and Decrypt_PIDs 2 gives only subtitles=1. The output NIT's version
// and date are repeated in every network.
TEST_F(DvbNetworksTest, AGetRendersEveryNetworkAndTheOutputNitAndASetOfItKeepsThem) {
    auto first = get();
    const auto lines = section(*first, "dvbNetworks");
    ASSERT_EQ(lines.size(), 3u * 30u) << ::testing::PrintToString(lines);
    const std::vector<std::string> one(lines.begin(), lines.begin() + 30);
    EXPECT_THAT(one, ElementsAre("dvbNetwork=", "dvbNetwork/id=1", "dvbNetwork/nid=100", "dvbNetwork/onidOut=200",
                                 "dvbNetwork/name=Net & one", "dvbNetwork/ciplusTVs=2", "dvbNetwork/cellID=7",
                                 "dvbNetwork/forceServiceName=0", "dvbNetwork/autoServiceList=1",
                                 "dvbNetwork/lcnOffset=10", "dvbNetwork/lcnMode=2", "dvbNetwork/tipoNITPatron=0",
                                 "dvbNetwork/nitPatron=1", "dvbNetwork/nitPatronVersion=3", "dvbNetwork/NITVersion=4",
                                 "dvbNetwork/NITVersionSource=1", "dvbNetwork/EITpfschedule=1",
                                 "dvbNetwork/lgCompVSecure=0", "dvbNetwork/TTL=64", "dvbNetwork/fixedPmtPid=100",
                                 "dvbNetwork/autoBlockPIDs=", "dvbNetwork/autoBlockPIDs/text=1",
                                 "dvbNetwork/autoBlockPIDs/subtitles=0", "dvbNetwork/autoBlockPIDs/data=1",
                                 "dvbNetwork/autoDecryptPIDs=", "dvbNetwork/autoDecryptPIDs/text=0",
                                 "dvbNetwork/autoDecryptPIDs/subtitles=1", "dvbNetwork/autoDecryptPIDs/data=0",
                                 "dvbNetwork/OutputVersionNIT=13", ::testing::StartsWith("dvbNetwork/OutputNITDate=")));
    // Networks 2 and 3 store a NULL Fixed_PMT_PID, and each gives an element with no text.
    EXPECT_THAT(lines, ::testing::Contains("dvbNetwork/fixedPmtPid=").Times(2)) << "NULL: no content";

    // Sent back: the template version kept, nothing written, no version.
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    // Sending the printed networks back must write nothing, even though the Get shows values that
    // are not columns, such as the output NIT version and date.
    auto back = set(printed(*first));
    EXPECT_EQ(resultOf(*back), "1");
    EXPECT_THAT(errorCodes(*back), IsEmpty());
    EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
    EXPECT_EQ(printed(*get()), printed(*first));

    // Without the file (or with one too short to hold a version): no date.
    for (const std::string& content : {std::string(), std::string("\x40\xF0\x0D", 3)}) {
        // rm -f is used because in the second pass the first pass has already removed the file.
        ASSERT_EQ(runCommand("rm -f " + shellQuote(root.file(vornal::PATH_SI_TABLE_FILES + vornal::SI_NIT_TABLE))), 0);
        if (!content.empty()) root.write(vornal::PATH_SI_TABLE_FILES + vornal::SI_NIT_TABLE, content);
        const auto without = section(*get(), "dvbNetworks");
        EXPECT_THAT(without, ::testing::Contains("dvbNetwork/OutputVersionNIT=Not Found").Times(3));
        EXPECT_EQ(std::count_if(without.begin(), without.end(),
                                [](const std::string& l) { return l.rfind("dvbNetwork/OutputNITDate", 0) == 0; }),
                  content.empty() ? 0 : 3);
    }
}

TEST_F(DvbNetworksTest, TheOutputNitVersionIsTheOneOfTheTableTheHeadendWrote) {
    // Built and written as the headend does, then adopted under its own name.
    vornal::tNIT nit("ESP", 100, "Net & one", 1, 2, 0x40);
    // The version given here must be the one the Get reports, read back from the file that
    // generarNIT writes.
    nit.version_number = 21;
    nit.generarNIT();
    const std::string dir = vornal::PATH_SI_TABLE_FILES;
    // The rename succeeds only if generarNIT left its table under the auxiliary name inside the
    // fixture's root. The file then takes the name the Get reads.
    ASSERT_EQ(std::rename(root.file(dir + vornal::SI_NIT_TABLE_AUX).c_str(),
                          root.file(dir + vornal::SI_NIT_TABLE).c_str()),
              0);

    const auto lines = section(*get(), "dvbNetworks");
    EXPECT_THAT(lines, ::testing::Contains("dvbNetwork/OutputVersionNIT=21").Times(3));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("dvbNetwork/OutputNITDate=", 0) == 0; }),
              3);
}

// A dvbNetworks section to send, and the network rows and RedesCabecera version expected
// afterwards.
struct NetworksCase {
    const char* what;
    std::string networks;  // inside <dvbNetworks>
    std::string rows;      // networks() afterwards
    std::string version;   // RedesCabecera's afterwards
};

// A stored network missing from the document is deleted, and an empty section deletes them all.
// Each accepted case raises the version from 6 to 7.
TEST_F(DvbNetworksTest, ASetKeepsTheDocumentsNetworksMergedByTheirRules) {
    // Traced for network 1: nid 0 keeps 100, the absent lcnMode resets 2 to 0, fixedPmtPid -1
    // keeps 100, and subtitles=1 sets bit 2 on the stored 5 to give 7. It is marked estado 1.
    // Network 3, sent under capitalised names with pid 0, keeps its NULLs and estado 0.
    const NetworksCase cases[] = {
        {"networks 1 and 3 of 1, 2, 3; zero nid kept, absent lcnMode reset, -1 pid kept",
         "<dvbNetwork><id>1</id><nid>0</nid><nitPatron>1</nitPatron><nitPatronVersion>3</nitPatronVersion>"
         "<fixedPmtPid>-1</fixedPmtPid><autoBlockPIDs><subtitles>1</subtitles></autoBlockPIDs></dvbNetwork>"
         "<DVBNETWORK><ID>3</ID><fixedPmtPid>0</fixedPmtPid></DVBNETWORK>",
         "[{\"idRed\":1,\"NombreRed\":\"Net & one\",\"NID\":100,\"ONID_Out\":200,\"Version_NIT_Patron\":3,"
         "\"LCN_Mode\":0,\"Block_PIDs\":7,\"Fixed_PMT_PID\":100,\"estado\":1},\n"
         "{\"idRed\":3,\"NombreRed\":null,\"NID\":null,\"ONID_Out\":null,\"Version_NIT_Patron\":null,"
         "\"LCN_Mode\":null,\"Block_PIDs\":null,\"Fixed_PMT_PID\":null,\"estado\":0}]\n",
         "7"},
        {"a new network, flags named in other case ignored, the older name of the version read too",
         "<dvbNetwork><id>9</id><name>new</name><nid>5</nid><nitPatron>1</nitPatron>"
         "<versionNITPatron>2</versionNITPatron><autoBlockPIDs><Text>1</Text><text>0</text></autoBlockPIDs>"
         "</dvbNetwork>",
         "[{\"idRed\":9,\"NombreRed\":\"new\",\"NID\":5,\"ONID_Out\":null,\"Version_NIT_Patron\":2,"
         "\"LCN_Mode\":null,\"Block_PIDs\":null,\"Fixed_PMT_PID\":null,\"estado\":1}]\n",
         "7"},
        {"an empty section empties the table", "", "", "7"},
        {"tipoNITPatron 1 allows a later nitPatron 7",
         "<dvbNetwork><id>3</id><tipoNITPatron>1</tipoNITPatron><nitPatron>7</nitPatron></dvbNetwork>"
         "<dvbNetwork><id>2</id><name>two</name><nid>101</nid></dvbNetwork>",
         "[{\"idRed\":2,\"NombreRed\":\"two\",\"NID\":101,\"ONID_Out\":null,\"Version_NIT_Patron\":0,"
         "\"LCN_Mode\":0,\"Block_PIDs\":0,\"Fixed_PMT_PID\":null,\"estado\":0},\n"
         "{\"idRed\":3,\"NombreRed\":null,\"NID\":null,\"ONID_Out\":null,\"Version_NIT_Patron\":null,"
         "\"LCN_Mode\":null,\"Block_PIDs\":null,\"Fixed_PMT_PID\":null,\"estado\":1}]\n",
         "7"},
    };
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    for (const NetworksCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto command = set("<configuration><dvbNetworks>" + c.networks + "</dvbNetworks></configuration>");
        EXPECT_EQ(resultOf(*command), "1");
        EXPECT_THAT(errorTexts(*command), IsEmpty());
        EXPECT_EQ(networks(), c.rows);
        EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Version FROM Versiones WHERE Nombre = 'RedesCabecera'"),
                  "[{\"Version\":" + c.version + "}]\n");
        // Restore the networks fixture before the next case, as in the settings test.
        ASSERT_EQ(runCommand("rm " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL)) + " && printf '%s' " +
                             shellQuote(before) + " | sqlite3 " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL))),
                  0);
    }
}

// A refused network fails the whole document: nothing written, also by the
// sections before it, and nothing started.
TEST_F(DvbNetworksTest, ARefusedNetworkFailsTheDocument) {
    // Each network document follows a regional timezone change, so the unchanged dump and the
    // empty systemctl record prove that the earlier section's write was rolled back. Elements are
    // checked in order: nitPatron 7 is refused when it comes before tipoNITPatron 1. A section
    // child that is not dvbNetwork gives a bare "Invalid command".
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"<dvbNetwork><id>1</id></dvbNetwork><dvbNetwork><id>2</id><tipoNITPatron>2</tipoNITPatron></dvbNetwork>",
         {"Invalid value: tipoNITPatron not allowed value detected", "Could not set configuration"}},
        {"<dvbNetwork><id>1</id><nitPatron>7</nitPatron><tipoNITPatron>1</tipoNITPatron></dvbNetwork>",
         {"Invalid value: nitPatron not allowed value detected", "Could not set configuration"}},
        {"<dvbNetwork><id>1</id><nitPatron>0</nitPatron><versionNITPatron>1</versionNITPatron></dvbNetwork>",
         {"Invalid value: versionNITPatron not allowed value detected", "Could not set configuration"}},
        {"<dvbNetwork><name>x</name></dvbNetwork>",
         {"Invalid command: dvbNetwork has no id field", "Could not set configuration"}},
        {"<dvbNetwork/>", {"Invalid command: dvbNetwork has no id field", "Could not set configuration"}},
        {"<dvbNetwork><id>1</id></dvbNetwork><network/>", {"Invalid command", "Could not set configuration"}},
    };
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    for (const auto& [networks, texts] : cases) {
        SCOPED_TRACE(networks);
        vornal::test::RecordingProgram systemctl("systemctl");
        auto command = set("<configuration><regional><timezone>UTC</timezone></regional><dvbNetworks>" + networks +
                           "</dvbNetworks></configuration>");
        EXPECT_EQ(resultOf(*command), "0");
        EXPECT_THAT(errorTexts(*command), ElementsAreArray(texts));
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
        EXPECT_THAT(systemctl.calls(), IsEmpty());
    }
}


// The LNB types and DiSEqC positions, their codes as words.
class SatelliteTest : public DvbNetworksTest {
protected:
    // The codes the Get turns into words, traced from these rows and the expected lines. Type 0, 1
    // and 2 are universal, quad and twin. BandaSatelite 0, 1 and 2 are Ku, C and Ka. Polarizacion
    // 1 is "circular left right" and 0 is "lineal". DiSEqC Polaridad 0 is vertical and 1 is
    // horizontal.
    void SetUp() override {
        DvbNetworksTest::SetUp();
        sql(vornal::DB_CONFIG_GLOBAL,
            "INSERT INTO LNBlistGlobal(idLNBlistGlobal, Type, Nombre, Orbita, BandaSatelite, Polarizacion, NumBandas,"
            " FrecAlta, FrecBaja, FrecBanda, EstadoLNB, EstadoBorrado) VALUES"
            " (1, 0, 'ku', 192, 0, 2, 2, 10600, 9750, 0, 0, 5),"
            " (4, 1, 'quad C', 130, 1, 1, 1, 0, 0, 5150, 0, NULL),"
            " (6, 2, 'ka', NULL, 2, 0, NULL, NULL, NULL, 20250, 0, NULL);"
            "INSERT INTO DiSEqCGlobal(idDiSEqCGlobal, Nombre, Posicion, Orbita, Polaridad, Banda, BandaSatelite,"
            " FrecOscilador, Estado) VALUES (3, 'A', 1, 192, 0, 9, 0, 9750, 0), (5, 'B', 2, 130, 1, 0, 1, 5150, 0);"
            "INSERT INTO Versiones(Nombre, Version) VALUES ('LNBlistGlobal', 1), ('DISEqC', 1);");
    }
    std::string lnbs() {
        return json(vornal::DB_CONFIG_GLOBAL, "SELECT * FROM LNBlistGlobal ORDER BY idLNBlistGlobal");
    }
    std::string diseqcs() {
        return json(vornal::DB_CONFIG_GLOBAL, "SELECT * FROM DiSEqCGlobal ORDER BY idDiSEqCGlobal");
    }
};

// The Ku LNB shows its low and high oscillators and band count, while the others show one band
// frequency and a polarization. A NULL orbit is shown as an empty element.
TEST_F(SatelliteTest, AGetShowsEachBandsOscillatorsAndASetOfItKeepsThem) {
    auto first = get();
    EXPECT_THAT(section(*first, "lnbList"),
                ElementsAre("lnb=", "lnb/id=1", "lnb/type=universal", "lnb/name=ku", "lnb/orbit=192",
                            "lnb/oscSatelliteBand=Ku", "lnb/oscLowFreq=9750", "lnb/oscHighFreq=10600",
                            "lnb/oscNumBands=2",  //
                            "lnb=", "lnb/id=4", "lnb/type=quad", "lnb/name=quad C", "lnb/orbit=130",
                            "lnb/oscSatelliteBand=C", "lnb/oscBandaFreq=5150", "lnb/polarization=circular left right",
                            "lnb=", "lnb/id=6", "lnb/type=twin", "lnb/name=ka", "lnb/orbit=",
                            "lnb/oscSatelliteBand=Ka", "lnb/oscBandaFreq=20250", "lnb/polarization=lineal"));
    EXPECT_THAT(section(*first, "diseqcs"),
                ElementsAre("diseqc=", "diseqc/id=3", "diseqc/position=1", "diseqc/name=A", "diseqc/orbit=192",
                            "diseqc/polarity=vertical", "diseqc/satelliteBand=Ku", "diseqc/freqOscillator=9750",
                            "diseqc=", "diseqc/id=5", "diseqc/position=2", "diseqc/name=B", "diseqc/orbit=130",
                            "diseqc/polarity=horizontal", "diseqc/satelliteBand=C", "diseqc/freqOscillator=5150"));

    // Sent back, the Ku LNB's polarization (not shown) goes back to lineal:
    // nothing reads it for Ku.
    auto back = set(printed(*first));
    EXPECT_EQ(resultOf(*back), "1");
    EXPECT_THAT(errorCodes(*back), IsEmpty());
    // The Ku LNB's stored Polarizacion 2 is not in the document, so it comes back as 0 and that
    // row gets EstadoLNB 1. Its EstadoBorrado 5 is kept, and the other two LNBs are untouched.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT idLNBlistGlobal, Polarizacion, EstadoLNB, EstadoBorrado "
                                             "FROM LNBlistGlobal ORDER BY 1"),
              "[{\"idLNBlistGlobal\":1,\"Polarizacion\":0,\"EstadoLNB\":1,\"EstadoBorrado\":5},\n"
              "{\"idLNBlistGlobal\":4,\"Polarizacion\":1,\"EstadoLNB\":0,\"EstadoBorrado\":null},\n"
              "{\"idLNBlistGlobal\":6,\"Polarizacion\":0,\"EstadoLNB\":0,\"EstadoBorrado\":null}]\n");
    EXPECT_EQ(printed(*get()), printed(*first));
    const std::string settled = dump(vornal::DB_CONFIG_GLOBAL);
    EXPECT_EQ(resultOf(*set(printed(*first))), "1");
    // After the first round trip has settled the Ku polarization, sending the same document again
    // writes nothing.
    EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), settled) << "a second time nothing changes";

    // A code without a word is shown empty, and refused when sent back.
    sql(vornal::DB_CONFIG_GLOBAL, "UPDATE LNBlistGlobal SET Type = 7 WHERE idLNBlistGlobal = 4;");
    auto odd = get();
    EXPECT_THAT(section(*odd, "lnbList"), ::testing::Contains("lnb/type="));
    auto refused = set(printed(*odd));
    EXPECT_THAT(errorTexts(*refused),
                ElementsAre("Invalid command: Invalid value for LNB/type", "Could not set configuration"));
}

TEST_F(SatelliteTest, ASetMergesEachEntryByItsRules) {
    // A Set document with the LNB and DiSEqC tables expected afterwards. An empty expectation
    // means the table is unchanged, unless both are empty, which means both tables were emptied.
    struct Case {
        const char* what;
        std::string document;
        std::string lnbs;     // "" : unchanged
        std::string diseqcs;  // "" : unchanged
        std::string versions;
    };
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    const std::string lnbsBefore = lnbs();
    const std::string diseqcsBefore = diseqcs();
    // Traced for LNB 4: id and name alone reset Type and BandaSatelite to 0, while its orbit 130
    // and FrecBanda 5150 stay. LNBs 1 and 6 are deleted. The new LNB 8 matches "QUAD" and "ku" in
    // any case. Only LNBlistGlobal goes from 1 to 2.
    const Case cases[] = {
        {"an LNB with only its id and name takes the defaults of its coded fields; a new one its own defaults",
         "<lnbList><lnb><id>4</id><name>renamed</name></lnb><LNB><ID>8</ID><TYPE>QUAD</TYPE>"
         "<oscSatelliteBand>ku</oscSatelliteBand></LNB></lnbList>",
         "[{\"idLNBlistGlobal\":4,\"Type\":0,\"Nombre\":\"renamed\",\"Orbita\":130,\"BandaSatelite\":0,"
         "\"Polarizacion\":0,\"NumBandas\":1,\"FrecAlta\":0,\"FrecBaja\":0,\"FrecBanda\":5150,\"EstadoLNB\":1,"
         "\"EstadoBorrado\":null},\n"
         "{\"idLNBlistGlobal\":8,\"Type\":1,\"Nombre\":\"\",\"Orbita\":0,\"BandaSatelite\":0,\"Polarizacion\":0,"
         "\"NumBandas\":1,\"FrecAlta\":0,\"FrecBaja\":0,\"FrecBanda\":0,\"EstadoLNB\":1,\"EstadoBorrado\":null}]\n",
         "",
         "[{\"Nombre\":\"DISEqC\",\"Version\":1},\n{\"Nombre\":\"LNBlistGlobal\",\"Version\":2}]\n"},
        {"a DiSEqC with its id and polarity; -1 keeps the position, 0 sets the oscillator",
         "<diseqcs><diseqc><id>3</id><polarity>left</polarity><position>-1</position>"
         "<freqOscillator>0</freqOscillator></diseqc><diseqc><id>0</id></diseqc></diseqcs>",
         "",
         "[{\"idDiSEqCGlobal\":0,\"Nombre\":\"\",\"Posicion\":0,\"Orbita\":0,\"Polaridad\":0,\"Banda\":0,"
         "\"BandaSatelite\":0,\"FrecOscilador\":0,\"Estado\":1},\n"
         "{\"idDiSEqCGlobal\":3,\"Nombre\":\"A\",\"Posicion\":1,\"Orbita\":192,\"Polaridad\":3,\"Banda\":9,"
         "\"BandaSatelite\":0,\"FrecOscilador\":0,\"Estado\":1}]\n",
         "[{\"Nombre\":\"DISEqC\",\"Version\":2},\n{\"Nombre\":\"LNBlistGlobal\",\"Version\":1}]\n"},
        {"empty sections empty the tables", "<lnbList/><diseqcs></diseqcs>", "", "",
         "[{\"Nombre\":\"DISEqC\",\"Version\":2},\n{\"Nombre\":\"LNBlistGlobal\",\"Version\":2}]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto command = set("<configuration>" + c.document + "</configuration>");
        EXPECT_EQ(resultOf(*command), "1");
        EXPECT_THAT(errorTexts(*command), IsEmpty());
        const bool emptied = c.lnbs.empty() && c.diseqcs.empty();
        // An empty expectation for only one table means that table must read as it did before any
        // case ran.
        EXPECT_EQ(lnbs(), emptied ? "" : c.lnbs.empty() ? lnbsBefore : c.lnbs);
        EXPECT_EQ(diseqcs(), emptied ? "" : c.diseqcs.empty() ? diseqcsBefore : c.diseqcs);
        EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL,
                       "SELECT Nombre, Version FROM Versiones WHERE Nombre IN ('DISEqC', 'LNBlistGlobal') ORDER BY 1"),
                  c.versions);
        ASSERT_EQ(runCommand("rm " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL)) + " && printf '%s' " +
                             shellQuote(before) + " | sqlite3 " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL))),
                  0);
    }
}

TEST_F(SatelliteTest, ARefusedEntryFailsTheDocument) {
    // Every document is preceded by an empty lnbList, which alone would empty the LNB table if
    // committed. The unchanged dump therefore also proves the rollback. An id of -1 counts as no
    // id.
    const std::pair<std::string, std::string> cases[] = {
        {"<lnbList><diseqc><id>1</id></diseqc></lnbList>", "Invalid command"},
        {"<lnbList><lnb><name>x</name></lnb></lnbList>", "Invalid command: lnb has no id field"},
        {"<lnbList><lnb><id>1</id><type>octo</type></lnb></lnbList>", "Invalid command: Invalid value for LNB/type"},
        {"<lnbList><lnb><id>1</id><oscSatelliteBand>X</oscSatelliteBand></lnb></lnbList>",
         "Invalid command: Invalid value for LNB/oscBandaSatelite"},
        {"<lnbList><lnb><id>1</id><polarization>v</polarization></lnb></lnbList>",
         "Invalid command: Invalid value for LNB/polarization"},
        {"<diseqcs><lnb/></diseqcs>", "Invalid command"},
        {"<diseqcs><diseqc><id>-1</id></diseqc></diseqcs>", "Invalid command: diseqc has no id field"},
        {"<diseqcs><diseqc/></diseqcs>", "Invalid command: diseqc has no id field"},
        {"<diseqcs><diseqc><id>3</id><polarity>up</polarity></diseqc></diseqcs>",
         "Invalid command: Invalid value for diseqc/polarity"},
        {"<diseqcs><diseqc><id>3</id><satelliteBand>L</satelliteBand></diseqc></diseqcs>",
         "Invalid command: Invalid value for diseqc/satelliteBand"},
    };
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    for (const auto& [document, text] : cases) {
        SCOPED_TRACE(document);
        auto command = set("<configuration><lnbList/>" + document + "</configuration>");
        EXPECT_EQ(resultOf(*command), "0");
        EXPECT_THAT(errorTexts(*command), ElementsAre(text, "Could not set configuration"));
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
    }
}

// An address, number or flag that does not parse is refused with the
// section's code, and nothing of the document is written.
TEST_F(SatelliteTest, AValueThatDoesNotParseIsRefused) {
    // Base 1 exists so that the multibase cases reach the check on the value rather than a missing
    // base.
    sql(vornal::DB_CONFIG_GLOBAL, "INSERT INTO RedesBases VALUES (1, '10.0.0.1', 4000, 'AA:01', 8, 0);");
    struct Case {
        std::string sections;
        std::string text;  // the section's error
    };
    // The error prefix depends on the section: SAP, dvbNetwork and scrambling errors start with
    // "Invalid value:", while multibase, lnb and diseqc errors start with "Invalid command:". Each
    // document gives only its section's error and the closing failure. A hex nid such as 0x10 is
    // not a number here.
    const Case cases[] = {
        {"<SAP><ip>999.1.1.1</ip><enabled>xyz</enabled></SAP>", "Invalid value: SAP/ip should be an address"},
        {"<SAP><ip>239.1.1.1x</ip></SAP>", "Invalid value: SAP/ip should be an address"},
        {"<SAP><Mode>xyz</Mode></SAP>", "Invalid value: SAP/Mode should be a number"},
        {"<SAP><time>30s</time></SAP>", "Invalid value: SAP/time should be a number"},
        {"<multibase><base><id>1</id><ip>10.0.0.256</ip></base></multibase>",
         "Invalid command: base/ip should be an address"},
        {"<multibase><base><id>1</id><port>http</port></base></multibase>",
         "Invalid command: base/port should be a number"},
        {"<dvbNetworks><dvbNetwork><id>1</id><nid>0x10</nid></dvbNetwork></dvbNetworks>",
         "Invalid value: dvbNetwork/nid should be a number"},
        {"<dvbNetworks><dvbNetwork><id>one</id></dvbNetwork></dvbNetworks>",
         "Invalid value: dvbNetwork/id should be a number"},
        {"<dvbNetworks><dvbNetwork><id>1</id><autoBlockPIDs><text>yes</text></autoBlockPIDs></dvbNetwork>"
         "</dvbNetworks>",
         "Invalid value: dvbNetwork/autoBlockPIDs/text should be 0 or 1"},
        {"<lnbList><lnb><id>1</id><oscLowFreq>9750MHz</oscLowFreq></lnb></lnbList>", "Invalid command: Invalid value for LNB"},
        {"<diseqcs><diseqc><id>3</id><position>first</position></diseqc></diseqcs>",
         "Invalid command: Invalid value for diseqc/position"},
        {"<scramblings><scrambling><name>a</name><active>xyz</active></scrambling></scramblings>",
         "Invalid value: scrambling/active should be 0/1"},
    };
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sections);
        auto command = set("<configuration><regional><timezone>UTC</timezone></regional>" + c.sections +
                           "</configuration>");
        EXPECT_EQ(resultOf(*command), "0");
        EXPECT_THAT(errorTexts(*command), ElementsAre(c.text, "Could not set configuration"));
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
    }
    // A stored value that is no address may be sent back as it is.
    sql(vornal::DB_CONFIG_GLOBAL, "UPDATE SAPGlobal SET IP = 'x'");
    // An IP equal to the stored value is accepted even though it is not an address. Mode " 2 "
    // with blanks around it is read as 2, and an empty time element stores 0.
    EXPECT_EQ(resultOf(*set("<configuration><SAP><ip>x</ip><Mode> 2 </Mode><time/></SAP></configuration>")), "1");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT IP, Mode, Time FROM SAPGlobal"),
              "[{\"IP\":\"x\",\"Mode\":2,\"Time\":0}]\n");
}

// The SAP settings row and the groups the IP outputs name by id.
TEST_F(SettingsSectionsTest, SapSettingsAreMergedIntoTheFirstRow) {
    struct Case {
        const char* what;
        std::string stored;  // SAPGlobal rows
        std::string sap;     // inside <SAP>
        std::string rows;
        bool raised;
    };
    // Traced: only ip replaces 2 with 239 and marks the row. With nothing given, the first row is
    // kept and the second dropped, which still raises the version. An empty table gets row 1 with
    // NULLs. Against NULL, Mode 0 and an empty User leave NULL, while TIME -1 keeps 30. Values as
    // stored raise no version.
    const Case cases[] = {
        {"only ip", "(3, 1, 2, 'u', 30, 0)", "<ip>239</ip>",
         "[{\"idSAP\":3,\"Mode\":1,\"IP\":239,\"User\":\"u\",\"Time\":30,\"Estado\":1}]\n", true},
        {"nothing given, a second row dropped", "(3, 1, 2, 'u', 30, 0), (4, 2, 2, 'v', 1, 0)", "",
         "[{\"idSAP\":3,\"Mode\":1,\"IP\":2,\"User\":\"u\",\"Time\":30,\"Estado\":0}]\n", true},
        {"an empty table", "", "",
         "[{\"idSAP\":1,\"Mode\":null,\"IP\":null,\"User\":null,\"Time\":null,\"Estado\":1}]\n", true},
        {"-1 and 0 against NULL, names in any case, an empty user against NULL",
         "(3, NULL, NULL, NULL, 30, 0)", "<MODE>0</MODE><TIME>-1</TIME><User/><IP>239.1.1.1</IP>",
         "[{\"idSAP\":3,\"Mode\":null,\"IP\":\"239.1.1.1\",\"User\":null,\"Time\":30,\"Estado\":1}]\n", true},
        {"as stored", "(3, 1, 2, 'u', 30, 0)", "<Mode>1</Mode><ip>2</ip><user>u</user><time>30</time>",
         "[{\"idSAP\":3,\"Mode\":1,\"IP\":2,\"User\":\"u\",\"Time\":30,\"Estado\":0}]\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from its own SAPGlobal rows and with no SAPGlobal version row, so a
        // raise shows as version 1.
        sql(vornal::DB_CONFIG_GLOBAL, "DELETE FROM SAPGlobal; DELETE FROM Versiones WHERE Nombre = 'SAPGlobal';" +
                                          (c.stored.empty() ? std::string()
                                                            : "INSERT INTO SAPGlobal VALUES " + c.stored + ";"));
        auto command = set("<configuration><SAP>" + c.sap + "</SAP></configuration>");
        EXPECT_EQ(resultOf(*command), "1");
        EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT * FROM SAPGlobal"), c.rows);
        EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Version FROM Versiones WHERE Nombre = 'SAPGlobal'"),
                  c.raised ? "[{\"Version\":1}]\n" : "");
    }
}

TEST_F(SettingsSectionsTest, SapGroupsKeepTheIdsOfTheirNames) {
    // The groups' ids never appear in the Get, only their names. The ids matter to the IP outputs
    // that refer to groups by id.
    sql(vornal::DB_CONFIG_GLOBAL,
        "INSERT INTO SAPGroupGlobal(idSAPGroupGlobal, GroupName, Estado) VALUES (5, 'A', 0), (7, 'C', 1);");
    auto first = get();
    EXPECT_THAT(section(*first, "SAPGroups"), ElementsAre("group=", "group/name=A", "group=", "group/name=C"));

    // The child element's name is not checked: <item> with <NAME> adds group B. The first A reuses
    // stored id 5, and the second A is a new group. C (id 7) is deleted, and new ids start at 8
    // rather than reusing 7.
    auto command = set("<configuration><SAPGroups><group><name>A</name></group><item><NAME>B</NAME></item>"
                       "<group><name>A</name></group></SAPGroups></configuration>");
    EXPECT_EQ(resultOf(*command), "1");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT * FROM SAPGroupGlobal ORDER BY idSAPGroupGlobal"),
              "[{\"idSAPGroupGlobal\":5,\"GroupName\":\"A\",\"Estado\":1},\n"
              "{\"idSAPGroupGlobal\":8,\"GroupName\":\"B\",\"Estado\":1},\n"
              "{\"idSAPGroupGlobal\":9,\"GroupName\":\"A\",\"Estado\":1}]\n")
        << "new groups past every stored id: an output naming 7 names none";
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT GroupName FROM SAPGroupGlobal WHERE idSAPGroupGlobal = 5"),
              "[{\"GroupName\":\"A\"}]\n")
        << "an output naming 5 still names A";
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Version FROM Versiones WHERE Nombre = 'SAPGroupGlobal'"),
              "[{\"Version\":1}]\n");

    // The same groups again: nothing moves.
    auto settled = get();
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    EXPECT_EQ(resultOf(*set(printed(*settled))), "1");
    EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);

    // A nameless group replaces all three. Its id is 10, past every id handed out before, and its
    // name is NULL.
    EXPECT_EQ(resultOf(*set("<configuration><SAPGroups><group/></SAPGroups></configuration>")), "1");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT * FROM SAPGroupGlobal"),
              "[{\"idSAPGroupGlobal\":10,\"GroupName\":null,\"Estado\":1}]\n");
    EXPECT_EQ(resultOf(*set("<configuration><SAPGroups/></configuration>")), "1");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT * FROM SAPGroupGlobal"), "");
}


// Lists the document gives whole: the preferred languages in their order,
// the channel mappings under the document's ids.
TEST_F(SettingsSectionsTest, ListsAreReplacedByTheDocumentsEntries) {
    // The languages keep the document's order and are read back by rowid. Mapping 9 is NULL in
    // every column but its id and Estado.
    sql(vornal::DB_CONFIG_GLOBAL,
        "INSERT INTO AudioLanguageListGlobal(AudioCode) VALUES ('eng'), ('fre');"
        "INSERT INTO ChannelMappingList VALUES (4, 'm4', 1, '{\"a\":1}', 2), (9, NULL, NULL, NULL, 0);");
    auto first = get();
    EXPECT_THAT(section(*first, "preferredLanguages"), ElementsAre("language=eng", "language=fre"));
    EXPECT_THAT(section(*first, "channelMappingList"),
                ElementsAre("channelMapping=", "channelMapping/id=4", "channelMapping/name=m4",
                            "channelMapping/selected=1", "channelMapping/json={\"a\":1}", "channelMapping=",
                            "channelMapping/id=9", "channelMapping/name=", "channelMapping/selected=",
                            "channelMapping/json="));

    // An empty LANGUAGE element is stored as the empty text. Mapping 7 replaces both stored
    // mappings under the document's id, with Estado 0. Both lists' versions are created at 1.
    auto command = set("<configuration><preferredLanguages><language>spa</language><LANGUAGE/></preferredLanguages>"
                       "<channelMappingList><channelMapping><id>7</id><selected>0</selected></channelMapping>"
                       "</channelMappingList></configuration>");
    EXPECT_EQ(resultOf(*command), "1");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT AudioCode FROM AudioLanguageListGlobal ORDER BY rowid"),
              "[{\"AudioCode\":\"spa\"},\n{\"AudioCode\":\"\"}]\n");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT * FROM ChannelMappingList"),
              "[{\"idChannelMappingList\":7,\"ChannelMappingName\":null,\"Selected\":0,\"json\":null,\"Estado\":0}]\n");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Nombre, Version FROM Versiones WHERE Nombre IN "
                                             "('AudioLanguageListGlobal', 'ChannelMappings') ORDER BY 1"),
              "[{\"Nombre\":\"AudioLanguageListGlobal\",\"Version\":1},\n{\"Nombre\":\"ChannelMappings\",\"Version\":1}]\n");

    // Sent back: a NULL column comes back as an empty element, stored as
    // the empty text; the document stays the same, and once settled nothing
    // moves.
    auto second = get();
    EXPECT_EQ(resultOf(*set(printed(*second))), "1");
    EXPECT_EQ(printed(*get()), printed(*second));
    const std::string settled = dump(vornal::DB_CONFIG_GLOBAL);
    EXPECT_EQ(resultOf(*set(printed(*second))), "1");
    EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), settled);

    // A wrong child in preferredLanguages has its own text, while one in channelMappingList gives
    // a bare "Invalid command". Each failing Set must leave the settled dump as it was.
    const std::pair<std::string, std::string> refused[] = {
        {"<preferredLanguages><language>x</language><lang>y</lang></preferredLanguages>",
         "Invalid command: language expected"},
        {"<channelMappingList><mapping/></channelMappingList>", "Invalid command"},
        {"<channelMappingList><channelMapping><name>n</name></channelMapping></channelMappingList>",
         "Invalid command: channelMapping has no id field"},
    };
    for (const auto& [document, text] : refused) {
        SCOPED_TRACE(document);
        auto failed = set("<configuration>" + document + "</configuration>");
        EXPECT_THAT(errorTexts(*failed), ElementsAre(text, "Could not set configuration"));
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), settled);
    }
}


// The scrambling system's two rows, then the key generator after the commit.
TEST_F(SettingsSectionsTest, ScramblingsWriteTheVSecureRowsAndRunTheKeyGenerator) {
    // Records every run of the key generator at its path inside root. The generator must run once,
    // with the key file as its only argument.
    vornal::test::RootedRecordingProgram generator(root, SCRAMBLING_KEY_GENERATOR);
    auto command = set("<configuration><scramblings><scrambling><name>X</name><active>1</active><mode>ODD</mode>"
                       "</scrambling></scramblings></configuration>");
    EXPECT_EQ(resultOf(*command), "1");
    EXPECT_THAT(errorTexts(*command), IsEmpty());
    // The stored scrambling name is VSecure whatever name the document gives, and mode ODD is
    // stored as 1. The key row starts with empty keys for the generator to fill.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT ScramblingName, Mode, Estado FROM ScramblingGlobal"),
              "[{\"ScramblingName\":\"VSecure\",\"Mode\":1,\"Estado\":1}]\n");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL,
                   "SELECT System, Mode, Frequency, Odd, Even, EK_Odd, K_Shared, Date, Estado FROM ScramblingKeysGlobal"),
              "[{\"System\":\"VSecure\",\"Mode\":1,\"Frequency\":0,\"Odd\":\"\",\"Even\":\"\",\"EK_Odd\":\"\","
              "\"K_Shared\":\"\",\"Date\":\"\",\"Estado\":1}]\n");
    EXPECT_THAT(generator.runs(), ElementsAre(ElementsAre(SCRAMBLING_KEY_FILE)));
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Nombre, Version FROM Versiones WHERE Nombre LIKE 'Scrambling%' "
                                             "ORDER BY 1"),
              "[{\"Nombre\":\"ScramblingGlobal\",\"Version\":1},\n{\"Nombre\":\"ScramblingKeysGlobal\",\"Version\":1}]\n");

    // A new odd key empties its encrypted form; a generator that fails
    // leaves the rows committed and the result failed.
    sql(vornal::DB_CONFIG_GLOBAL, "UPDATE ScramblingKeysGlobal SET EK_Odd = 'E', EK_Even = 'F', Estado = 0;");
    generator.setExitStatus(1);
    auto failing = set("<configuration><scramblings><scrambling><name>X</name><oddKey>00FF</oddKey>"
                       "<mode>odd</mode></scrambling></scramblings></configuration>");
    EXPECT_EQ(resultOf(*failing), "0");
    // With the generator exiting 1, the answer fails with code 911. The key rows are committed,
    // since the generator runs after the commit: Odd takes 00FF, EK_Odd is emptied, and EK_Even
    // keeps F.
    EXPECT_THAT(errorCodes(*failing), ElementsAre("911"));
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Odd, EK_Odd, EK_Even, Estado FROM ScramblingKeysGlobal"),
              "[{\"Odd\":\"00FF\",\"EK_Odd\":\"\",\"EK_Even\":\"F\",\"Estado\":1}]\n");
    EXPECT_EQ(generator.runs().size(), 2u);

    // Refused values write nothing and start nothing.
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    // An active value other than 0 or 1, an empty mode, or a missing name is refused before
    // anything is written, so the generator's run count stays at two.
    const std::pair<std::string, std::string> refused[] = {
        {"<scrambling><name>X</name><active>2</active></scrambling>",
         "Invalid value: scrambling/active should be 0/1"},
        {"<scrambling><name>X</name><mode></mode></scrambling>",
         "Invalid value: scrambling/mode should be even/odd/toggle"},
        {"<scrambling><active>1</active></scrambling>", "Invalid command: scrambling has no name field"},
        {"<other/>", "Invalid command"},
    };
    for (const auto& [document, text] : refused) {
        SCOPED_TRACE(document);
        auto command = set("<configuration><scramblings>" + document + "</scramblings></configuration>");
        EXPECT_THAT(errorTexts(*command), ElementsAre(text, "Could not set configuration"));
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
    }
    EXPECT_EQ(generator.runs().size(), 2u);
}


// The bases, merged with their stored rows under the document's ids.
// The real key generator at its board path: the key file written after the
// commit; a TV it cannot serve fails the set with the rows committed.
TEST_F(SettingsSectionsTest, ScramblingsRunTheRealKeyGeneratorWhichWritesTheKeyFile) {
    // The key generator's database and the directories it writes into are created inside root. The
    // real generator binary named by VSECUREKEYS is copied to the path the Set runs.
    makeSchemaDatabase(root.file(vornaldb::sq3::VSECURE_DB));
    root.write("/var/run/.keep", "");
    root.write("/vornal/datosWeb/ScramblingKeys/.keep", "");
    root.write("/vornal/bin/.keep", "");
    ASSERT_EQ(runCommand("cp " + shellQuote(vornal::test::requiredEnv("VSECUREKEYS")) + " " +
                         shellQuote(root.file(SCRAMBLING_KEY_GENERATOR))),
              0);

    auto command = set("<configuration><scramblings><scrambling><name>X</name><active>1</active><mode>ODD</mode>"
                       "</scrambling></scramblings></configuration>");
    EXPECT_EQ(resultOf(*command), "1");
    EXPECT_THAT(errorTexts(*command), IsEmpty());
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT ScramblingName, Mode, Estado FROM ScramblingGlobal"),
              "[{\"ScramblingName\":\"VSecure\",\"Mode\":1,\"Estado\":1}]\n");
    // The generator filled the keys the set left empty.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL,
                   "SELECT System, Mode, length(Odd) > 0 AS o, length(Even) > 0 AS e, length(K_Shared) > 0 AS k "
                   "FROM ScramblingKeysGlobal"),
              "[{\"System\":\"VSecure\",\"Mode\":1,\"o\":1,\"e\":1,\"k\":1}]\n");
    std::string keyFile;
    // Reads the key file, accepting at most 1 << 20 = 1048576 bytes.
    ASSERT_TRUE(vornal::readRegularFile(root.file(SCRAMBLING_KEY_FILE), 1 << 20, keyFile));
    EXPECT_THAT(keyFile, ::testing::HasSubstr("# Format: <TV ID > <Shared key> <Odd key> <Even key>"));

    // A TV whose public key is garbage: the generator fails, the new odd key
    // stays committed (the generator keeps it, in its own case).
    sql(vornaldb::sq3::VSECURE_DB,
        "INSERT INTO VSecure(Fabricante, idCliente, K_Publica, EK_Shared, estado) VALUES ('P', 'bb02', "
        "'not a modulus', '', 0);");
    auto failing = set("<configuration><scramblings><scrambling><name>X</name><oddKey>00112233445566778899AABBCCDDEEFF"
                       "</oddKey></scrambling></scramblings></configuration>");
    EXPECT_EQ(resultOf(*failing), "0");
    EXPECT_THAT(errorCodes(*failing), ElementsAre("911"));
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT upper(Odd) AS Odd FROM ScramblingKeysGlobal"),
              "[{\"Odd\":\"00112233445566778899AABBCCDDEEFF\"}]\n");
}

TEST_F(SettingsSectionsTest, BasesAreMergedUnderTheDocumentsIds) {
    // Base 2 is all NULL and base 10 has odd values. The Get shows six lines per base, 24 for the
    // four, and sending them back changes nothing.
    sql(vornal::DB_CONFIG_GLOBAL,
        "INSERT INTO RedesBases VALUES (1, '10.0.0.1', 4000, 'AA:01', 8, 0), (2, NULL, NULL, NULL, NULL, 0),"
        " (3, '10.0.0.3', NULL, 'AA:03', 4, 0), (10, 'x', 1, 'm', 1, 0);");
    auto first = get();
    EXPECT_THAT(section(*first, "multibase"),
                ::testing::IsSupersetOf({"base/id=1", "base/ip=10.0.0.1", "base/port=4000", "base/masterMac=AA:01",
                                         "base/numSlots=8"}));
    EXPECT_EQ(section(*first, "multibase").size(), 4u * 6u);
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    EXPECT_EQ(resultOf(*set(printed(*first))), "1");
    EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before) << "sent back, nothing changes";

    // Traced: port 0 keeps base 1's 4000 and leaves its estado 0. Base 3, sent under capitalised
    // names, gets port 5000 and an empty masterMac. New base 12 takes its ip and NULLs. Bases 2
    // and 10 are deleted.
    auto command = set("<configuration><multibase><base><id>1</id><port>0</port></base>"
                       "<BASE><ID>3</ID><port>5000</port><masterMac/></BASE><base><id>12</id><ip>10.0.0.12</ip></base>"
                       "</multibase></configuration>");
    EXPECT_EQ(resultOf(*command), "1");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT * FROM RedesBases ORDER BY idRedBase"),
              "[{\"idRedBase\":1,\"IP\":\"10.0.0.1\",\"Port\":4000,\"Master_MAC\":\"AA:01\",\"numSlots\":8,"
              "\"estado\":0},\n"
              "{\"idRedBase\":3,\"IP\":\"10.0.0.3\",\"Port\":5000,\"Master_MAC\":\"\",\"numSlots\":4,\"estado\":1},\n"
              "{\"idRedBase\":12,\"IP\":\"10.0.0.12\",\"Port\":null,\"Master_MAC\":null,\"numSlots\":null,\"estado\":1}]\n");

    const std::string merged = dump(vornal::DB_CONFIG_GLOBAL);
    // An id's wildcard finds no other base: "1_" is a new base, which the
    // table's integer key refuses.
    for (const std::string& refused : {std::string("<base><ip>x</ip></base>"), std::string("<base><id>1</id></base><b/>"),
                                       std::string("<base><id>1_</id></base>")}) {
        SCOPED_TRACE(refused);
        auto failed = set("<configuration><multibase>" + refused + "</multibase></configuration>");
        EXPECT_EQ(resultOf(*failed), "0");
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), merged);
    }
    // An empty multibase section deletes every base.
    EXPECT_EQ(resultOf(*set("<configuration><multibase/></configuration>")), "1");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT * FROM RedesBases"), "");
}

}  // namespace
}  // namespace remotecmd_test
