// The headend's table records: their statements name the Part's columns in
// the tables' order, and they read and write the configuration and run-time
// databases as the sqlite3 CLI sees them.
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/opendb.h>
#include <remotecmd/tables/HeadendTables.h>

#include "queue_fixture.h"

using namespace vornaldb;
using namespace vornaldb::sq3;
using ::testing::Contains;
using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace remotecmd_test {
namespace {

// Fixture that gives each test a configuration database and a run-time database, both built from
// the schema program's SQL, plus an open sqlite3 handle to each.
class HeadendTables : public QueueFixture {
protected:
    // The base SetUp runs first because it provides `root`, which the schema step writes into.
    void SetUp() override {
        QueueFixture::SetUp();
        // For each database file, the SQL printed by the program named in ZVKDB_SCHEMA_PROGRAM is
        // piped into the sqlite3 CLI. A non-zero exit stops the test before any handle is opened.
        for (const std::string& file : {vornal::DB_CONFIG_GLOBAL, vornal::DB_TEMP_GLOBAL})
            ASSERT_EQ(runCommand(shellQuote(vornal::test::requiredEnv("ZVKDB_SCHEMA_PROGRAM")) + " | sqlite3 " +
                                 shellQuote(root.file(file))),
                      0);
        // The handles are opened only after the schema exists, so the records find every table.
        config = openDb(vornal::DB_CONFIG_GLOBAL);
        temp = openDb(vornal::DB_TEMP_GLOBAL);
        ASSERT_NE(config, nullptr);
        ASSERT_NE(temp, nullptr);
        // Lines logged while the databases were built and opened are dropped, so a test sees only
        // what its own calls log.
        logged.clear();
    }
    // Both handles are closed before the base TearDown runs.
    void TearDown() override {
        sqlite3_close(config);
        sqlite3_close(temp);
        QueueFixture::TearDown();
    }

    // Runs the sqlite3 CLI on one database with one SQL argument and returns its stdout, one row
    // per line. For example, a count of one comes back as "1\n". A failing exit is recorded as a
    // test failure, but the output is still returned.
    std::string cliOf(const std::string& file, const std::string& sql) {
        std::string out;
        EXPECT_EQ(runCommand("sqlite3 " + shellQuote(root.file(file)) + " " + shellQuote(sql), &out), 0);
        return out;
    }

    // Owned by the fixture; null until SetUp opens them.
    sqlite3* config = nullptr;
    sqlite3* temp = nullptr;
};

// A record of T inserted with every value absent; its first column then.
template <class T, class First>
std::string insertedId(sqlite3* db, First first) {
    // A default-built record has every field absent, so each value in its insert becomes NULL.
    T record;
    EXPECT_TRUE(record.insert(db));
    // `first` picks the record's key field, which the insert is expected to fill in. A key left
    // unset yields "(null)", which fails the comparison instead of dereferencing null.
    return first(record) != nullptr ? first(record)->toString() : "(null)";
}

// Every table starts empty, so each insert must return id 1 and log its statement with every
// column listed.
TEST_F(HeadendTables, InsertsNameEveryColumnInTheTablesOrder) {
    struct Case {
        std::function<std::string()> insert;  // the new row's id
        std::string statement;                // as given, %Q for each value
    };
    // Each case inserts into a different table. The keys-table case has no statement to compare,
    // because that table's statements are logged masked.
    const Case cases[] = {
        {[&] { return insertedId<tRedesBases>(config, [](tRedesBases& r) { return r.idRedBase; }); },
         "INSERT INTO RedesBases (idRedBase, IP, Port, Master_MAC, numSlots, estado)  VALUES (%Q, %Q, %Q, %Q, %Q, %Q )"},
        {[&] { return insertedId<tRedesCabecera>(config, [](tRedesCabecera& r) { return r.idRed; }); },
         "INSERT INTO RedesCabecera (idRed, NombreRed, NID, ONID_Out, NIT_Patron, Version_NIT_Patron, "
         "Tipo_NIT_Patron, Auto_Service_List, LCN_Offset, LCN_Mode, Force_ServiceName, EITpfschedule, NIT_Version, "
         "NIT_Data_Source, CI_TV_Type, LG_comp_VSecure, Block_PIDs, Decrypt_PIDs, CellID, TTL, Fixed_PMT_PID, estado) "
         " VALUES (%Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q, %Q )"},
        {[&] { return insertedId<tConfiguracionWebGlobal>(config, [](tConfiguracionWebGlobal& r) { return r.idConfiguracionGlobal; }); },
         "INSERT INTO configuracionWebGlobal (idConfiguracionGlobal, nombre, valor, aplicarBackup)  VALUES (%Q, %Q, "
         "%Q, %Q )"},
        {[&] { return insertedId<tChannelMappingList>(config, [](tChannelMappingList& r) { return r.idChannelMappingList; }); },
         "INSERT INTO ChannelMappingList (idChannelMappingList, ChannelMappingName, Selected, json, Estado)  VALUES "
         "(%Q, %Q, %Q, %Q, %Q )"},
        {[&] { return insertedId<tAudioLanguageListGlobal>(config, [](tAudioLanguageListGlobal& r) { return r.idALLG; }); },
         "INSERT INTO AudioLanguageListGlobal (idALLG, AudioCode)  VALUES (%Q, %Q )"},
        {[&] { return insertedId<tScramblingGlobal>(config, [](tScramblingGlobal& r) { return r.idScrambling; }); },
         "INSERT INTO ScramblingGlobal (idScrambling, ScramblingName, Mode, Estado)  VALUES (%Q, %Q, %Q, %Q )"},
        {[&] { return insertedId<tScramblingKeysGlobal>(config, [](tScramblingKeysGlobal& r) { return r.idScramblingKeys; }); },
         ""},  // a keys table: its statements are logged masked

    };
    for (const Case& c : cases) {
        // Cleared per case so `Contains` can match only this insert's statement.
        logged.clear();
        // Each table is empty beforehand, so the generated key is 1. The expected statement is
        // printed as context if this fails.
        EXPECT_EQ(c.insert(), "1") << c.statement;  // the new row id, in the first column
        if (c.statement.empty()) continue;
        std::string expected = c.statement;
        // Every %Q becomes NULL because no value was set. For example, "VALUES (%Q, %Q )" becomes
        // "VALUES (NULL, NULL )". Each search restarts at the beginning, which ends because "NULL"
        // contains no %Q.
        for (size_t at = expected.find("%Q"); at != std::string::npos; at = expected.find("%Q"))
            expected.replace(at, 2, "NULL");
        EXPECT_THAT(loggedTexts(), Contains("[DEBUG_DB]insert: Query: " + expected));
    }
    // The CLI, which uses a separate connection, must see exactly one row in each of the seven
    // tables. This shows every insert reached the file.
    for (const char* table : {"RedesBases", "RedesCabecera", "ChannelMappingList", "AudioLanguageListGlobal",
                              "configuracionWebGlobal", "ScramblingGlobal", "ScramblingKeysGlobal"})
        EXPECT_EQ(cliOf(vornal::DB_CONFIG_GLOBAL, std::string("SELECT count(*) FROM ") + table), "1\n") << table;
    // Each deleteAll must report success. ChannelMappingList is the only one given `true`.
    EXPECT_TRUE(tRedesBases::deleteAll(config, false));
    EXPECT_TRUE(tRedesCabecera::deleteAll(config, false));
    EXPECT_TRUE(tChannelMappingList::deleteAll(config, true));
    EXPECT_TRUE(tAudioLanguageListGlobal::deleteAll(config, false));
    // Adding the four counts lets one comparison prove all four tables are empty.
    EXPECT_EQ(cliOf(vornal::DB_CONFIG_GLOBAL,
                    "SELECT (SELECT count(*) FROM RedesBases) + (SELECT count(*) FROM RedesCabecera) + "
                    "(SELECT count(*) FROM ChannelMappingList) + (SELECT count(*) FROM AudioLanguageListGlobal)"),
              "0\n");
}

TEST_F(HeadendTables, ModulesAreReadAndWrittenByTheirKeys) {
    // The rows are written by the CLI, so the records read data they did not write themselves.
    cliOf(vornal::DB_CONFIG_GLOBAL,
          "INSERT INTO RedesModulos (idRedMod, MAC, Host, ResetFactory, estado) VALUES (3, '00:aa', 'h3', 0, 0);"
          "INSERT INTO RedesModulos (idRedMod, MAC, Host, ResetFactory, estado) VALUES (4, '00:bb', 'h4', 0, 0);"
          "INSERT INTO ScramblingKeysGlobal (idScramblingKeys, System, Mode) VALUES (8, 'DVB-CSA', 1);");
    // The doubled quote is SQL escaping; the stored MAC holds a single quote.
    cliOf(vornal::DB_TEMP_GLOBAL, "INSERT INTO ModulosCabecera (idModulo, MAC, Modificado) VALUES (5, 'O''Neil', 1)");

    // doSelect returns a heap vector of heap records, handed to freeVector when `modules` goes out
    // of scope. LIKE with no wildcard in "00:bb" matches only row 4.
    std::unique_ptr<std::vector<tRedesModulos*>, void (*)(std::vector<tRedesModulos*>*)> modules(
        tRedesModulos::doSelect(config, " WHERE MAC LIKE %Q ", "00:bb"), &tRedesModulos::freeVector);
    ASSERT_EQ(modules->size(), 1u);
    tRedesModulos& module = *modules->front();
    EXPECT_EQ(module.Host->toString(), "h4");
    // A field is replaced by deleting its value, assigning a new one and raising its Modified
    // flag. The logged UPDATE sets only the two flagged columns and keys on idRedMod '4'.
    delete module.ResetFactory;
    module.ResetFactory = new tSqlite3int(1);
    module.ResetFactoryModified = true;
    delete module.estado;
    module.estado = new tSqlite3int(2);
    module.estadoModified = true;
    // Cleared so the match below can only be this update's statement.
    logged.clear();
    ASSERT_TRUE(module.update(config));
    EXPECT_THAT(loggedTexts(), Contains("[DEBUG_DB]update: Query: UPDATE RedesModulos SET  ResetFactory = '1' , "
                                        "estado = '2'  WHERE idRedMod = '4'"));
    // Row 3 keeps its zeros, so the WHERE clause reached only row 4.
    EXPECT_EQ(cliOf(vornal::DB_CONFIG_GLOBAL, "SELECT idRedMod, ResetFactory, estado FROM RedesModulos"),
              "3|0|0\n4|1|2\n");

    // Every column of the run-time table, the value holding a quote found.
    std::unique_ptr<std::vector<tModulosCabecera*>> rows(
        tModulosCabecera::doSelect(temp, " WHERE MAC LIKE %Q ", "O'Neil"));
    // The value holding a quote goes through %Q and still finds its row.
    ASSERT_EQ(rows->size(), 1u);
    // The unique_ptr on the vector deletes only the vector, so the record it holds is given an
    // owner of its own here.
    std::unique_ptr<tModulosCabecera> row(rows->front());
    EXPECT_EQ(row->idModulo->toString(), "5");
    EXPECT_EQ(row->Modificado->toString(), "1");  // the 19th column
    // A column the insert left out still reads back as a value object, and its text is empty.
    EXPECT_EQ(row->HWOptions->toString(), "");

    // The setters of the keys table write what they set, in column order.
    std::unique_ptr<std::vector<tScramblingKeysGlobal*>> keys(
        tScramblingKeysGlobal::doSelect(config, " WHERE System LIKE %Q ", "DVB-CSA"));
    ASSERT_EQ(keys->size(), 1u);
    std::unique_ptr<tScramblingKeysGlobal> key(keys->front());
    // The setters are called in a different order from the columns. The logged SET list still
    // follows column order (Odd, Date, Estado), and every value, the key included, is masked as
    // '***'.
    key->setEstado(tSqlite3int(1));
    key->setDate(tSqlite3parent("2026-12-14"));
    key->setOdd(tSqlite3parent("0011"));
    key->setMode(tSqlite3int(1));  // unchanged: not written
    logged.clear();
    ASSERT_TRUE(key->update(config));
    EXPECT_THAT(loggedTexts(), Contains("[DEBUG_DB]update: Query: UPDATE ScramblingKeysGlobal SET  Odd = '***' , "
                                        "Date = '***' , Estado = '***'  WHERE idScramblingKeys = '***'"));
    // The CLI sees the real values that the log hides.
    EXPECT_EQ(cliOf(vornal::DB_CONFIG_GLOBAL, "SELECT Odd, Date, Estado FROM ScramblingKeysGlobal"),
              "0011|2026-12-14|1\n");
}

}  // namespace
}  // namespace remotecmd_test
