// The modules section of the configuration document and their inputs: the
// Get over three modules with inputs of the four types, documents matched
// to the modules by MAC, place or role, the words of the tuning settings,
// satellite frequencies completed from the DiSEqC positions and LNBs, and
// the loop-through input mode; databases made with the sqlite3 CLI, results
// read with python3's xml.etree.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <constants/platform.h>
#include <remotecmd/commands/Configuration.h>

#include "configuration_fixture.h"

using namespace vornal_remote_control;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace remotecmd_test {
namespace {

// Module 1's MAC; moduleDocument gives this MAC model 30, matching its seeded row, the only
// model-30 module.
const char M1[] = "AA:00:00:00:00:01";
// Module 2's MAC, a model-31 module with a terrestrial input 1 and a cable input 2; module 3's MAC
// is written out where it is used.
const char M2[] = "AA:00:00:00:00:02";

// Three modules: a satellite master with one input, a terrestrial and
// cable module, an IP module in the second base; software versions in the
// temporary database, one of them under the MAC in small letters.
const char MODULES[] =
    "INSERT INTO RedesModulos(idRedMod, MAC, HostName, Base, Host, LabelName, Modelo, Master, HWVersion, FWVersion,"
    " NumeroSerie, ConfigModoEntrada, ConfigModoSalida, Atenuacion, estado) VALUES"
    " (1, 'AA:00:00:00:00:01', 'zvnslot1', 1, '1', 'Sat', 30, 1, 'h1', 'x', 'S1', 0, 0, 5, 0),"
    " (2, 'AA:00:00:00:00:02', 'zvnslot2', 1, '2', 'Ter', 31, 0, 'h2', 'x', 'S2', 0, 0, 0, 0),"
    " (3, 'AA:00:00:00:00:03', 'zvnslot3', 2, '1', 'Ip', 31, 0, 'h3', 'x', 'S3', 0, 0, NULL, 0);"
    "INSERT INTO EntradasGlobal(idEntradasGlobal, MAC, tipoEntrada, TSID, ONID, Activo, fk_idEntrada,"
    " DescifrarSITASK, ClaveDescifrarSITASK, Estado) VALUES"
    " (10, 'AA:00:00:00:00:01', 0, 1, 2, 1, 1, 0, NULL, 0),"
    " (20, 'AA:00:00:00:00:02', 1, 3, 4, 1, 1, 0, NULL, 0),"
    " (21, 'AA:00:00:00:00:02', 2, 5, 6, 0, 2, 1, 'k&y', 0),"
    " (30, 'AA:00:00:00:00:03', 3, 7, 8, 1, 1, 0, NULL, 0);"
    "INSERT INTO NimGlobal(idNimGlobal, MAC, Frequency, SymbolRate, banda_FI, Polaridad, FrecOscilador, fe, STANDBY,"
    " fk_idLNBlistGlobal, DiSEqC, fk_idEntradasGlobal, fk_idNim, ModoPLS, ScramblingID, StreamID, Estado) VALUES"
    " (100, 'AA:00:00:00:00:01', 1250, 27500, 0, NULL, 9750, 11000, 0, 0, 0, 10, 1, 0, 0, -2, 0);"
    "INSERT INTO NimCOFDMGlobal(idNimCOFDMGlobal, MAC, Frequency, Bandwidth, Hierarchy, PLP_ID, trackingStatusEn,"
    " TSID_Tracking, ONID_Tracking, AlimentacionPrevio, STANDBY, fk_idEntradasGlobal, fk_idNimCOFDM, Estado) VALUES"
    " (200, 'AA:00:00:00:00:02', 474000, 2, 0, NULL, 1, 0, 0, 1, 0, 20, 1, 0);"
    "INSERT INTO NimQAMGlobal(idNimQAMGlobal, MAC, Frequency, SymbolRate, Constelacion, STANDBY, fk_idEntradasGlobal,"
    " fk_idNimQAM, Estado) VALUES (210, 'AA:00:00:00:00:02', 306000, 6900, 7, 0, 21, 1, 0);"
    "INSERT INTO IptvOttGlobal(idIptvOttGlobal, MAC, fk_idEntradasGlobal, fk_idIptvOtt, Protocol, IpAddress, IpPort,"
    " Url, STANDBY, Estado) VALUES (300, 'AA:00:00:00:00:03', 30, 1, 1, '239.1.1.1', 1234, NULL, 0, 0);"
    "INSERT INTO DiSEqCGlobal(idDiSEqCGlobal, Nombre, Posicion, Orbita, Polaridad, Banda, BandaSatelite,"
    " FrecOscilador, Estado) VALUES (1, 'Astra', 2, 192, 0, 0, 0, 9750, 0);"
    "INSERT INTO LNBlistGlobal(idLNBlistGlobal, Type, Nombre, Orbita, BandaSatelite, Polarizacion, NumBandas,"
    " FrecAlta, FrecBaja, FrecBanda, EstadoLNB) VALUES (3, 0, 'C single', 0, 1, 0, 1, 0, 0, 5150, 0),"
    " (4, 0, 'Ku universal', 0, 0, 0, 2, 10600, 9750, 0, 0);"
    "INSERT INTO VersionesModulos(Nombre, Version, MAC) VALUES ('RedesModulos', 4, 'AA:00:00:00:00:01'),"
    " ('NimGlobal', 2, 'AA:00:00:00:00:01');"
    // The headend-wide settings a headend has, so that a whole document
    // sent back changes none of them.
    "INSERT INTO configuracionWebGlobal(nombre, valor) VALUES ('codtimezone', 'es'), ('idtimezone', 'ES'),"
    " ('subtimezone', 'Europe/Madrid');"
    "INSERT INTO SAPGlobal(idSAP, Mode, IP, User, Time, Estado) VALUES (1, 1, 239, 'sap', 30, 0);";
const char VERSIONS[] =
    "INSERT INTO ModulosCabecera(MAC, FWVersion) VALUES ('AA:00:00:00:00:01', '2.1'), ('aa:00:00:00:00:01', '2.2'),"
    " ('AA:00:00:00:00:02', '3.0'), ('AA:00:00:00:00:09', 'other');";

// Each test starts from the three seeded modules; the helpers build one-module Set documents and
// read back the satellite tuner row.
class ModulesSectionTest : public ConfigurationFixture {
protected:
    // Seeding happens in SetUp so that every test, and every case loop inside one, starts from the
    // same rows.
    void SetUp() override {
        // The base fixture's SetUp runs before any insert, so the sql calls below write into its
        // databases.
        ConfigurationFixture::SetUp();
        // Modules, inputs, tuning rows, DiSEqC positions, LNBs and headend-wide settings go into
        // the global configuration database.
        sql(vornal::DB_CONFIG_GLOBAL, MODULES);
        // Versions go into the temporary database, which the Get reads for swVersion.
        sql(vornal::DB_TEMP_GLOBAL, VERSIONS);
    }
    // A document of one module (its MAC and model) holding the given
    // children.
    static std::string moduleDocument(const std::string& mac, const std::string& children) {
        // Only M1 gets model 30; every other MAC, including ones not in RedesModulos, gets 31,
        // which matches modules 2 and 3.
        return "<configuration><modules><module><mac>" + mac + "</mac><model>" + (mac == M1 ? "30" : "31") +
               "</model>" + children + "</module></modules></configuration>";
    }
    // Wraps one input's children in inputs/input inside a one-module document, for tests that
    // touch a single input.
    static std::string inputDocument(const std::string& mac, const std::string& input) {
        return moduleDocument(mac, "<inputs><input>" + input + "</input></inputs>");
    }
    // Selects six columns in the same order as the row lambda of the satellite test builds them,
    // so the JSON strings compare exactly.
    std::string nim(const std::string& where) {
        return json(vornal::DB_CONFIG_GLOBAL,
                    "SELECT Frequency, banda_FI, Polaridad, FrecOscilador, fe, Estado FROM NimGlobal WHERE " + where);
    }
};

// Checks the whole modules section as python3 flattens it, element by element and in order,
// against the seeded rows.
TEST_F(ModulesSectionTest, AGetWritesEveryModuleWithItsVersionsAndInputsInWords) {
    auto get = getConfiguration();
    // "1" is the result with no errors.
    EXPECT_EQ(resultOf(*get), "1");
    // networks comes before inputs in each module; the other four sections follow inputs.
    const std::vector<std::string> sections = {"module/networks=", "module/outputs=", "module/services=",
                                               "module/remappingPIDs=", "module/remappingServicios="};
    // Builds one module's expected lines: "module=", its identity lines, networks, the inputs
    // header, each input line, then the remaining sections.
    auto module = [&](std::vector<std::string> identity, std::vector<std::string> inputs) {
        std::vector<std::string> lines = {"module="};
        for (const auto& line : identity) lines.push_back("module/" + line);
        lines.push_back(sections[0]);
        lines.push_back("module/inputs=");
        for (const auto& line : inputs) lines.push_back("module/inputs/" + line);
        // Skips sections[0], which was already placed before inputs.
        lines.insert(lines.end(), sections.begin() + 1, sections.end());
        return lines;
    };
    std::vector<std::string> expected;
    // Codes appear as words. For module 1, the NULL Polaridad reads 13V, banda_FI 0 reads 0Khz,
    // and StreamID -2 and ModoPLS 0 read auto. For module 2, Bandwidth 2 reads "8 MHz", Hierarchy
    // 0 "High Priority", AlimentacionPrevio 1 "24V" and Constelacion 7 "Automatic". Module 3's
    // NULL Atenuacion reads as an empty attenuation.
    for (auto part : {
             module({"id=zvnslot1", "mac=AA:00:00:00:00:01", "isMaster=1", "name=Sat", "model=30", "base=1", "host=1",
                     "serialNumber=S1", "hwVersion=h1", "swVersion=2.1", "swVersion=2.2", "configModoEntrada=0",
                     "configModoSalida=0", "attenuation=5"},
                    {"input=", "input/inputId=1", "input/active=1", "input/type=0", "input/onid=2", "input/tsid=1",
                     "input/decryptsitask=0", "input/passworddecryptsitask=", "input/frequency=11000",
                     "input/diseqc=0", "input/lnb=0", "input/standby=0", "input/polarity=13V", "input/band=0Khz",
                     "input/frecOscillator=9750", "input/PLSmode=auto", "input/scramblingID=0",
                     "input/streamID=auto"}),
             module({"id=zvnslot2", "mac=AA:00:00:00:00:02", "isMaster=0", "name=Ter", "model=31", "base=1", "host=2",
                     "serialNumber=S2", "hwVersion=h2", "swVersion=3.0", "configModoEntrada=0", "configModoSalida=0",
                     "attenuation=0"},
                    {"input=", "input/inputId=1", "input/active=1", "input/type=1", "input/onid=4", "input/tsid=3",
                     "input/decryptsitask=0", "input/passworddecryptsitask=", "input/frequency=474000",
                     "input/bandwidth=8 MHz", "input/hierarchy=High Priority", "input/PLPID=", "input/autoScan=1",
                     "input/preAmpPower=24V", "input/standby=0", "input/onidScan=0", "input/tsidScan=0",
                     "input=", "input/inputId=2", "input/active=0", "input/type=2", "input/onid=6", "input/tsid=5",
                     "input/decryptsitask=1", "input/passworddecryptsitask=k&y", "input/frequency=306000",
                     "input/symbolRate=6900", "input/constellation=Automatic", "input/standby=0"}),
             module({"id=zvnslot3", "mac=AA:00:00:00:00:03", "isMaster=0", "name=Ip", "model=31", "base=2", "host=1",
                     "serialNumber=S3", "hwVersion=h3", "configModoEntrada=0", "configModoSalida=0", "attenuation="},
                    {"input=", "input/inputId=1", "input/active=1", "input/type=3", "input/onid=8", "input/tsid=7",
                     "input/decryptsitask=0", "input/passworddecryptsitask=", "input/IpAddress=239.1.1.1",
                     "input/IpPort=1234", "input/Protocol=1", "input/Url=", "input/standby=0"}),
         })
        expected.insert(expected.end(), part.begin(), part.end());
    // ElementsAreArray fails on any extra, missing or reordered line, so the order of sections and
    // inputs is part of the check.
    EXPECT_THAT(linesUnder(*get, "modules"), ElementsAreArray(expected));
}

// Sent back, the document reads the same; every input is written again
// (its active element always counts), a tuning row only where a code
// without a word came back as the word's (constellation 7 as "Automatic",
// 99).  A module without inputs is sent back as an empty element, which
// asks nothing.
TEST_F(ModulesSectionTest, TheDocumentSentBackReadsTheSame) {
    // Leaves module 3 with no inputs, to check that its empty inputs element is accepted when sent
    // back.
    sql(vornal::DB_CONFIG_GLOBAL, "DELETE FROM EntradasGlobal WHERE MAC = 'AA:00:00:00:00:03';");
    // The printed element of this first Get is both the document sent back and the reference for
    // the Get after the Set.
    auto first = getConfiguration();
    // NimQAMGlobal is left out because its Constelacion is expected to change, as checked below.
    const std::string tuning = "SELECT * FROM NimGlobal; SELECT * FROM NimCOFDMGlobal; SELECT * FROM IptvOttGlobal;"
                               "SELECT * FROM RedesModulos";
    const std::string before = json(vornal::DB_CONFIG_GLOBAL, tuning);
    // document() prints the Get's configuration element on one line, so the Set receives exactly
    // what the Get produced.
    auto set = setConfiguration(document(*first));
    EXPECT_EQ(resultOf(*set), "1");
    EXPECT_THAT(errorCodes(*set), IsEmpty());
    // The Get after the Set must print the same element byte for byte.
    EXPECT_EQ(document(*getConfiguration()), document(*first));
    // Frequencies, COFDM, IPTV and module rows are byte-identical, so a round trip writes none of
    // them.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, tuning), before);
    // Three inputs remain (10, 20, 21) after the delete; each is marked Estado 1 even though
    // nothing in it changed.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT group_concat(Estado) AS e FROM EntradasGlobal"),
              "[{\"e\":\"1,1,1\"}]\n");
    // Code 7 reads as "Automatic", which is stored back as 99, so this tuning row is rewritten
    // with Estado 1.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Constelacion, Estado FROM NimQAMGlobal"),
              "[{\"Constelacion\":99,\"Estado\":1}]\n");
    // The two modules that still have inputs each get an EntradasGlobal version row at 1; module 3
    // gets none.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL,
                   "SELECT MAC, Version FROM VersionesModulos WHERE Nombre = 'EntradasGlobal' ORDER BY MAC"),
              "[{\"MAC\":\"AA:00:00:00:00:01\",\"Version\":1},\n{\"MAC\":\"AA:00:00:00:00:02\",\"Version\":1}]\n");
}

// A document of another headend (other MACs, the same bases, hosts and
// models) applied module by module in the same place.
TEST_F(ModulesSectionTest, ADocumentOfAnotherHeadendIsAppliedByPlace) {
    // A document with the same bases, hosts and models but no known MAC, so modules must be
    // matched by place.
    std::string other = document(*getConfiguration());
    // Each MAC's leading "AA" becomes "BB". The length stays the same, and the next search starts
    // at the replaced text, which no longer matches, so the loop ends.
    for (size_t at = other.find("AA:00:00:00:00:0"); at != std::string::npos; at = other.find("AA:00:00:00:00:0", at))
        other.replace(at, 2, "BB");
    // Only module 1 has attenuation 5, so this finds its element.
    const size_t attenuation = other.find("<attenuation>5</attenuation>");
    ASSERT_NE(attenuation, std::string::npos);
    // 28 is the length of "<attenuation>5</attenuation>": 13 for the opening tag, 1 for the digit
    // and 14 for the closing tag.
    other.replace(attenuation, 28, "<attenuation>7</attenuation>");

    // The Set logs to stdout; the capture lets the test check the assignment counts and the logged
    // input.
    testing::internal::CaptureStdout();
    auto set = setConfiguration(other);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(resultOf(*set), "1");
    EXPECT_THAT(errorTexts(*set), IsEmpty());
    // All three headend modules and all three document modules are counted.
    EXPECT_THAT(out, HasSubstr("headendAssignedModules: 3\nxmlAssignedModules: 3\nnotAssignedModules: 3\n"));
    // The log line names the headend's MAC, not the document's BB MAC.
    EXPECT_THAT(out, HasSubstr("Processing: Module ConfigAA:00:00:00:00:01\n"));
    // Only module 1, whose attenuation changed, is marked estado 1; modules 2 and 3 received
    // identical settings and stay at 0.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT MAC, Atenuacion, estado FROM RedesModulos ORDER BY idRedMod"),
              "[{\"MAC\":\"AA:00:00:00:00:01\",\"Atenuacion\":7,\"estado\":1},\n"
              "{\"MAC\":\"AA:00:00:00:00:02\",\"Atenuacion\":0,\"estado\":0},\n"
              "{\"MAC\":\"AA:00:00:00:00:03\",\"Atenuacion\":null,\"estado\":0}]\n");
    // Only module 1's RedesModulos version moves, from 4 to 5.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL,
                   "SELECT MAC, Version FROM VersionesModulos WHERE Nombre = 'RedesModulos' ORDER BY MAC"),
              "[{\"MAC\":\"AA:00:00:00:00:01\",\"Version\":5}]\n");

    // The decryption key is never shown.
    EXPECT_THAT(out, HasSubstr("New INPUT parameters:  type: 2 onid: 6 tsid: 5 decryptsitask: 1 "
                               "passworddecryptsitask: *** frequency: 306000"));
    // The key "k&y" of input 21 must appear neither in stdout nor in any logged text.
    EXPECT_THAT(out, Not(HasSubstr("k&y")));
    // loggedTexts comes from the base fixture; each "New INPUT parameters" line there is checked
    // for the key as well.
    for (const std::string& line : loggedTexts())
        if (line.find("New INPUT parameters") != std::string::npos) {
            EXPECT_THAT(line, Not(HasSubstr("k&y")));
        }
}

// Which module an element is given, or why none; nothing is written when
// the section fails.
TEST_F(ModulesSectionTest, ElementsAreMatchedByMacPlaceOrRoleOrRefused) {
    // Attenuations are compared only when errors is empty. Every case must leave the dump as it
    // was: failures by writing nothing, successes after the undo below.
    struct Case {
        const char* what;
        std::string modules;
        std::vector<std::string> errors;
        std::string attenuations;  // after a success
    };
    // Model 31 and not master fits modules 2 and 3, so at most two such elements can be placed.
    const std::string element31 = "<model>31</model><isMaster>0</isMaster>";
    // In the fourth case base 1/host 1 holds model-30 module 1, so the element goes to the first
    // free model-31 module, module 2, whose attenuation becomes 3. In the fifth case the first
    // element takes module 3, leaving its NULL attenuation, and the second falls back to role and
    // gives module 2 an attenuation of 9.
    const Case cases[] = {
        {"a known MAC with another model, another of its model free",
         "<module><mac>AA:00:00:00:00:02</mac><model>30</model><isMaster>1</isMaster></module>",
         {"Invalid module family/model: AA:00:00:00:00:02", "Could not set configuration"}, ""},
        {"more elements than modules of their model",
         "<module>" + element31 + "</module><module>" + element31 + "</module><module>" + element31 + "</module>",
         {"Could not find module", "Could not set configuration"}, ""},
        {"another element than module", "<module><mac>AA:00:00:00:00:02</mac>" + element31 + "</module><slot/>",
         {"Invalid command", "Could not set configuration"}, ""},
        {"an unknown MAC whose place holds another model: the first free module of its role",
         "<module><mac>CC:01</mac>" + element31 + "<base>1</base><host>1</host><attenuation>3</attenuation></module>",
         {},
         "[{\"Atenuacion\":5},\n{\"Atenuacion\":3},\n{\"Atenuacion\":null}]\n"},
        {"the same MAC twice: the second by role",
         "<module><mac>AA:00:00:00:00:03</mac>" + element31 + "</module><module><mac>AA:00:00:00:00:03</mac>" +
             element31 + "<attenuation>9</attenuation></module>",
         {},
         "[{\"Atenuacion\":5},\n{\"Atenuacion\":9},\n{\"Atenuacion\":null}]\n"},
    };
    // A single snapshot for all cases, which only holds because each success is undone below.
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto set = setConfiguration("<configuration><modules>" + c.modules + "</modules></configuration>");
        // errorTexts is compared in order, so the specific message must come before the general
        // one.
        EXPECT_THAT(errorTexts(*set), ElementsAreArray(c.errors));
        if (c.errors.empty()) {
            EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Atenuacion FROM RedesModulos ORDER BY idRedMod"),
                      c.attenuations);
            // Both successes write only module 2; resetting its attenuation and estado and
            // dropping its version rows restores the snapshot.
            sql(vornal::DB_CONFIG_GLOBAL, "UPDATE RedesModulos SET Atenuacion = 0, estado = 0 WHERE idRedMod = 2;"
                                          "DELETE FROM VersionesModulos WHERE MAC = 'AA:00:00:00:00:02';");
        }
        // A refused section leaves the whole database as it was, including the modules matched
        // before the failure.
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
    }
    // A model that is not the module's stops the module: its settings stay.
    auto set = setConfiguration(moduleDocument(
        M1, "<isMaster>1</isMaster><base>1</base><host>1</host><attenuation>6</attenuation><model>31</model>"));
    // Only the general message appears here, unlike the family/model error for a known MAC.
    EXPECT_THAT(errorTexts(*set), ElementsAre("Could not set configuration"));
    EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
}

// Two parts: the arithmetic of getfeFromfi alone, then whole Sets that fill the tuning row from
// the DiSEqC row, the LNB or the document.
TEST_F(ModulesSectionTest, SatelliteFrequenciesCompleteFromTheDiseqcOrLnb) {
    // getfeFromfi alone: the sum inside a satellite window, else the
    // oscillator above the band.
    const int arithmetic[][3] = {{1250, 9750, 11000}, {1150, 5150, 4000}, {1100, 10600, 11700}, {2150, 10600, 8450},
                                 {1, 10600, 10601},   {1, 3400, 3401},    {1400, 19000, 20400}, {2000, 19200, 17200}};
    // In {1250, 9750} the sum 11000 is taken. In {2150, 10600} the sum 12750 is not taken, and the
    // expected 8450 is 10600 - 2150; likewise 19200 - 2000 gives 17200.
    for (const auto& [fi, oscillator, fe] : arithmetic) {
        EXPECT_EQ(CmdSetConfiguration::getfeFromfi(fi, oscillator), fe) << fi << " " << oscillator;
    }

    // An empty row marks a case whose IF is refused.
    struct Case {
        const char* what;
        std::string children;  // of input 1 of the satellite module
        std::string row;       // Frequency, banda_FI, Polaridad, FrecOscilador, fe, Estado; "" refused
    };
    // Polarity is passed as text so that "null" can be written for a NULL Polaridad.
    auto row = [](int frequency, int band, const char* polarity, int oscillator, int fe) {
        return "[{\"Frequency\":" + std::to_string(frequency) + ",\"banda_FI\":" + std::to_string(band) +
               ",\"Polaridad\":" + polarity + ",\"FrecOscilador\":" + std::to_string(oscillator) +
               ",\"fe\":" + std::to_string(fe) + ",\"Estado\":1}]\n";
    };
    // IF = fe - oscillator, e.g. 11000 - 9750 = 1250, or 5150 - 4000 = 1150 when the oscillator is
    // above the band. Position 2 overrides the document's 22Khz and 18V with its own band 0 and
    // polarity 0. A new LNB alone keeps IF 1250 and gives fe = 1250 + 10600 = 11850. 950 and 2150
    // pass, 949 and 2151 are refused, and standby accepts 3250.
    const Case cases[] = {
        {"DiSEqC position 2: its oscillator, low band, 13 V",
         "<diseqc>2</diseqc><frequency>11000</frequency><band>22Khz</band><polarity>18V</polarity>",
         row(1250, 0, "0", 9750, 11000)},
        {"single-band LNB in the high band", "<lnb>3</lnb><band>22Khz</band><frequency>4000</frequency>",
         row(1150, 1, "null", 5150, 4000)},
        {"two-band LNB, high band", "<lnb>4</lnb><band>22KHZ</band><frequency>11700</frequency>",
         row(1100, 1, "null", 10600, 11700)},
        {"a new LNB only: the IF stands, the satellite frequency follows", "<lnb>4</lnb><band>22khz</band>",
         row(1250, 1, "null", 10600, 11850)},
        {"IF 950", "<frequency>10700</frequency>", row(950, 0, "null", 9750, 10700)},
        {"IF 2150", "<frequency>11900</frequency>", row(2150, 0, "null", 9750, 11900)},
        {"IF 949", "<frequency>10699</frequency>", ""},
        {"IF 2151", "<frequency>11901</frequency>", ""},
        {"a tuner in standby takes any IF", "<standby>1</standby><frequency>13000</frequency>",
         row(3250, 0, "null", 9750, 13000)},
        {"a position without a row: the document's oscillator",
         "<diseqc>5</diseqc><frecOscillator>10000</frecOscillator><frequency>11200</frequency>",
         row(1200, 0, "null", 10000, 11200)},
        {"an oscillator above the band", "<frecOscillator>5150</frecOscillator><frequency>3700</frequency>",
         row(1450, 0, "null", 5150, 3700)},
    };
    // Restores row 100 to its seed with Estado 0, so each case starts from the same tuner and the
    // Estado of 1 is that case's own write.
    const std::string reset = "UPDATE NimGlobal SET Frequency = 1250, banda_FI = 0, Polaridad = NULL, "
                              "FrecOscilador = 9750, fe = 11000, STANDBY = 0, fk_idLNBlistGlobal = 0, DiSEqC = 0, "
                              "Estado = 0;";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sql(vornal::DB_CONFIG_GLOBAL, reset);
        // Taken after the reset, so a refused case can be compared against this state.
        const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
        testing::internal::CaptureStdout();
        auto set = setConfiguration(inputDocument(M1, "<inputId>1</inputId><type>0</type>" + c.children));
        // The captured output is discarded; capturing only keeps the log out of the test output.
        testing::internal::GetCapturedStdout();
        if (c.row.empty()) {
            EXPECT_THAT(errorTexts(*set),
                        ElementsAre("Invalid module input: Resulting intermediate frequency is out of range. Please "
                                    "check frequency and diseqc/band values.",
                                    "Could not set configuration"));
            EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
        } else {
            EXPECT_THAT(errorTexts(*set), IsEmpty());
            EXPECT_EQ(nim("idNimGlobal = 100"), c.row);
            // Each successful case raises the NimGlobal version from 2 to 3.
            EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Version FROM VersionesModulos WHERE Nombre = 'NimGlobal'"),
                      "[{\"Version\":3}]\n");
            // Puts the version back to 2 so the next case again expects 3.
            sql(vornal::DB_CONFIG_GLOBAL, "UPDATE VersionesModulos SET Version = 2 WHERE Nombre = 'NimGlobal';");
        }
    }

    // A DiSEqC table that cannot be read fails the input, never a wrong
    // oscillator.
    sql(vornal::DB_CONFIG_GLOBAL, reset + "ALTER TABLE DiSEqCGlobal RENAME TO Gone;");
    // Taken after the DiSEqCGlobal table was renamed, so the refused Set can be compared against
    // this state.
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    // Position 2 exists only in the renamed table, so reading it must fail.
    auto set = setConfiguration(inputDocument(M1, "<inputId>1</inputId><type>0</type><diseqc>2</diseqc>"));
    EXPECT_THAT(errorTexts(*set),
                ElementsAre("Could not access database: Could not read DiSEqCGlobal", "Could not set configuration"));
    // The failed read writes nothing.
    EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
}

// Words outside their tables, and the section's structure, refused with
// their messages; nothing of the document stays.
TEST_F(ModulesSectionTest, InvalidInputsAreRefusedWithTheirMessages) {
    // Each case is one bad input child, refused with its own message and followed by the general
    // one.
    struct Case {
        std::string mac;
        std::string inputs;  // the children of inputs
        std::string error;
    };
    // Each of these prefixes also sets tsid 99, so any partial write would show up in the dump.
    // The input element is left open for the bad child.
    const std::string sat = "<input><inputId>1</inputId><type>0</type><tsid>99</tsid>";
    const std::string ter = "<input><inputId>1</inputId><type>1</type><tsid>99</tsid>";
    const std::string cable = "<input><inputId>2</inputId><type>2</type><tsid>99</tsid>";
    // The preAmpPower case is reported as previousFeed. Type 1 on M1 fails as not found because M1
    // only has a satellite input 1. InputId with a capital letter counts as no inputId field, and
    // an entrada sibling is reported as a missing input element.
    const Case cases[] = {
        {M1, sat + "<active>2</active></input>", "Invalid module input: Invalid value for module/input/active"},
        {M1, sat + "<active>-1</active></input>", "Invalid module input: Invalid value for module/input/active"},
        {M1, sat + "<active>yes</active></input>", "Invalid module input: Invalid value for module/input/active"},
        {M1, sat + "<streamID>3x</streamID></input>", "Invalid module input: Invalid value for module/input/streamID"},
        {M1, "<input><inputId>1</inputId><type>0</type><tsid>x</tsid></input>",
         "Invalid module input: Invalid value for module/input/tsid"},
        {"AA:00:00:00:00:03", "<input><inputId>1</inputId><type>3</type><IpPort>80x</IpPort></input>",
         "Invalid module input: Invalid value for module/input/IpPort"},
        {M1, sat + "<band>x</band></input>", "Invalid module input: Invalid value for module/input/band"},
        {M1, sat + "<polarity>V</polarity></input>", "Invalid module input: Invalid value for module/input/polarity"},
        {M1, sat + "<PLSmode>none</PLSmode></input>", "Invalid module input: Invalid value for module/input/PLSmode"},
        {M2, ter + "<bandwidth>5 MHz</bandwidth></input>",
         "Invalid module input: Invalid value for module/input/bandwidth"},
        {M2, ter + "<hierarchy>x</hierarchy></input>", "Invalid module input: Invalid value for module/input/hierarchy"},
        {M2, ter + "<preAmpPower>5V</preAmpPower></input>",
         "Invalid module input: Invalid value for module/input/previousFeed"},
        {M2, cable + "<constellation>1024 QAM</constellation></input>",
         "Invalid module input: Invalid value for module/input/constellation"},
        {M1, "<input><inputId>1</inputId><type>4</type></input>", "Invalid module input: Input type should be 0, 1, 2 or 3"},
        {M1, "<input><inputId>1</inputId><type>-1</type></input>",
         "Invalid module input: Input type should be 0, 1, 2 or 3"},
        {M1, "<input><InputId>1</InputId><type>0</type></input>", "Invalid module input: Input has no inputId field"},
        {M1, "<input><inputId>1</inputId></input>", "Invalid module input: Input has no type field"},
        {M1, "<input><inputId>9</inputId><type>0</type></input>", "Invalid module input: Input could not be found"},
        {M1, "<input><inputId>1</inputId><type>1</type></input>", "Invalid module input: Input could not be found"},
        {M1, sat + "</input><entrada/>", "Invalid command: No input element found"},
    };
    // One snapshot for all cases, since none of them may write anything.
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    // The loop checks that each input is refused without writing anything.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs);
        testing::internal::CaptureStdout();
        auto set = setConfiguration(moduleDocument(c.mac, "<inputs>" + c.inputs + "</inputs>"));
        // The captured output is discarded; capturing only keeps the log out of the test output.
        testing::internal::GetCapturedStdout();
        EXPECT_THAT(errorTexts(*set), ElementsAre(c.error, "Could not set configuration"));
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
    }

    // A module without inputs refuses any input element.
    sql(vornal::DB_CONFIG_GLOBAL, "DELETE FROM EntradasGlobal WHERE MAC = 'AA:00:00:00:00:03';");
    // With no EntradasGlobal rows for module 3, any input element is refused as a database error.
    auto set = setConfiguration(inputDocument("AA:00:00:00:00:03", "<inputId>1</inputId><type>3</type>"));
    EXPECT_THAT(errorTexts(*set),
                ElementsAre("Could not access database: No module inputs found", "Could not set configuration"));
}

// Words are read in any letter case; a word is only checked for the type
// that uses it.
TEST_F(ModulesSectionTest, WordsAreStoredAsTheirCodes) {
    // Each case is one input document and the query that reads back what it stored.
    struct Case {
        std::string mac;
        std::string input;
        std::string query;
        std::string rows;
    };
    // Stored codes: 22KHZ becomes 1, AUTO -2, Gold 2 and 18v 1; " 3 " becomes 3 and "07" becomes
    // 7. "64 qam" becomes 2, and band is ignored for a cable input. PLPID auto becomes -2, "6 mhz"
    // 0, 12v 2 and "LOW PRIORITY" 1. An empty active stores 0, an empty key stores "", and
    // frequency is ignored for an IP input.
    const Case cases[] = {
        {M1, "<inputId>1</inputId><type>0</type><band>22KHZ</band>", "SELECT banda_FI FROM NimGlobal",
         "[{\"banda_FI\":1}]\n"},
        {M1, "<inputId>1</inputId><type>0</type><streamID>AUTO</streamID><PLSmode>Gold</PLSmode><polarity>18v</polarity>",
         "SELECT StreamID, ModoPLS, Polaridad FROM NimGlobal", "[{\"StreamID\":-2,\"ModoPLS\":2,\"Polaridad\":1}]\n"},
        {M1, "<inputId>1</inputId><type>0</type><streamID> 3 </streamID><scramblingID>07</scramblingID>",
         "SELECT StreamID, ScramblingID FROM NimGlobal", "[{\"StreamID\":3,\"ScramblingID\":7}]\n"},
        {M2, "<inputId>2</inputId><type>2</type><constellation>64 qam</constellation><band>x</band>",
         "SELECT Constelacion, Estado FROM NimQAMGlobal", "[{\"Constelacion\":2,\"Estado\":1}]\n"},
        {M2, "<inputId>1</inputId><type>1</type><PLPID>auto</PLPID><bandwidth>6 mhz</bandwidth>"
             "<preAmpPower>12v</preAmpPower><hierarchy>LOW PRIORITY</hierarchy>",
         "SELECT PLP_ID, Bandwidth, AlimentacionPrevio, Hierarchy FROM NimCOFDMGlobal",
         "[{\"PLP_ID\":-2,\"Bandwidth\":0,\"AlimentacionPrevio\":2,\"Hierarchy\":1}]\n"},
        {M2, "<inputId>2</inputId><type>2</type><active/><TSID>12</TSID><passworddecryptsitask/>",
         "SELECT Activo, TSID, ClaveDescifrarSITASK, Estado FROM EntradasGlobal WHERE idEntradasGlobal = 21",
         "[{\"Activo\":0,\"TSID\":12,\"ClaveDescifrarSITASK\":\"\",\"Estado\":1}]\n"},
        {"AA:00:00:00:00:03", "<inputId>1</inputId><type>3</type><frequency>5</frequency><Url>http://a/b</Url>",
         "SELECT IpAddress, Url, Estado FROM IptvOttGlobal",
         "[{\"IpAddress\":\"239.1.1.1\",\"Url\":\"http://a/b\",\"Estado\":1}]\n"},
    };
    // The database is not reset between cases; each query reads only the columns its own case set.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        testing::internal::CaptureStdout();
        auto set = setConfiguration(inputDocument(c.mac, c.input));
        testing::internal::GetCapturedStdout();
        // Each case must be accepted with no errors.
        EXPECT_THAT(errorTexts(*set), IsEmpty());
        EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, c.query), c.rows);
    }
    // "64 qam" reads back in the table's own case.
    EXPECT_THAT(linesUnder(*getConfiguration(), "modules"), ::testing::Contains("module/inputs/input/constellation=64 QAM"));
}

// Input mode 4 feeds the tuner after the first, in fk_idNim order, from
// the first: its reception settings, with the satellite frequency from its
// own IF.
TEST_F(ModulesSectionTest, TheLoopModeCopiesTheFirstTunersReceptionToTheTunersOfItsMask) {
    // Tuner 100 gets LNB 4, high band, polarity 1 and oscillator 10600. Three tuners are added
    // with fk_idNim 3, 2 and 4, so 102 (fk_idNim 2) is the tuner after the first.
    sql(vornal::DB_CONFIG_GLOBAL,
        "UPDATE NimGlobal SET fk_idLNBlistGlobal = 4, banda_FI = 1, Polaridad = 1, FrecOscilador = 10600 "
        "WHERE idNimGlobal = 100;"
        "INSERT INTO NimGlobal(idNimGlobal, MAC, Frequency, banda_FI, Polaridad, FrecOscilador, fe, STANDBY,"
        " fk_idLNBlistGlobal, DiSEqC, fk_idNim, Estado) VALUES"
        " (101, 'AA:00:00:00:00:01', 1300, 0, 0, 9750, 11050, 0, 0, 2, 3, 0),"
        " (102, 'AA:00:00:00:00:01', 1100, 0, 0, 9750, 10850, 0, 0, 2, 2, 0),"
        " (103, 'AA:00:00:00:00:01', 1400, 0, 0, 9750, 11150, 0, 0, 2, 4, 0);");
    // Every tuner except 102 must stay as it was, including 101 and 103.
    const std::string others = "SELECT * FROM NimGlobal WHERE idNimGlobal <> 102";
    const std::string before = json(vornal::DB_CONFIG_GLOBAL, others);
    testing::internal::CaptureStdout();
    // The document sets only configModoEntrada 4 on M1.
    auto set = setConfiguration(moduleDocument(M1, "<configModoEntrada>4</configModoEntrada>"));
    testing::internal::GetCapturedStdout();
    EXPECT_THAT(errorTexts(*set), IsEmpty());
    // 102 keeps its own Frequency 1100 and takes band 1, polarity 1, oscillator 10600, LNB 4 and
    // DiSEqC 0 from 100, so fe = 1100 + 10600 = 11700.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL,
                   "SELECT Frequency, banda_FI, Polaridad, FrecOscilador, fe, fk_idLNBlistGlobal, DiSEqC, Estado "
                   "FROM NimGlobal WHERE idNimGlobal = 102"),
              "[{\"Frequency\":1100,\"banda_FI\":1,\"Polaridad\":1,\"FrecOscilador\":10600,\"fe\":11700,"
              "\"fk_idLNBlistGlobal\":4,\"DiSEqC\":0,\"Estado\":1}]\n");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, others), before);
    // The new mode is stored on module 1, which is marked estado 1.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT ConfigModoEntrada, estado FROM RedesModulos WHERE idRedMod = 1"),
              "[{\"ConfigModoEntrada\":4,\"estado\":1}]\n");
    // NimGlobal goes from 2 to 3 and RedesModulos from 4 to 5, and no other version row is added.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Nombre, Version FROM VersionesModulos ORDER BY Nombre"),
              "[{\"Nombre\":\"NimGlobal\",\"Version\":3},\n{\"Nombre\":\"RedesModulos\",\"Version\":5}]\n");

    // A module without tuners cannot take a loop mode.
    const std::string settled = dump(vornal::DB_CONFIG_GLOBAL);
    // M2 has no NimGlobal rows, so even mode 1 is refused.
    auto refused = setConfiguration(moduleDocument(M2, "<configModoEntrada>1</configModoEntrada>"));
    EXPECT_THAT(errorTexts(*refused),
                ElementsAre("Could not access database: No module nim found", "Could not set configuration"));
    // The refused Set leaves the database as it was after the loop mode was applied.
    EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), settled);
}

}  // namespace
}  // namespace remotecmd_test
