// The database methods' work on the module's three databases.
#include <sqlite3.h>

#include <string>
#include <vector>

#include <xmlrpc-c/base.h>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>
#include <testsupport/testsupport.h>
#include <zvkdb/Schema.h>

#include "MetodosBBDD.h"
#include "esclavo.h"

namespace {

using vornal::test::ScratchRoot;

// The schema script runs on a file in the scratch root. The ASSERTs return only from this helper,
// so a failure here does not stop SetUp.
void makeDatabase(const ScratchRoot& root, const std::string& boardPath)
{
    const std::string file = root.file(boardPath);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, vornaldb::createAllTablesScript().c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

class Databases : public ::testing::Test {
protected:
    // The files are built first, then opened by board path into the global handles that the
    // workers use.
    void SetUp() override
    {
        makeDatabase(root, vornal::DB_CONFIG_LOCAL);
        makeDatabase(root, vornal::DB_TEMP_LOCAL);
        makeDatabase(root, vornal::DB_TEMP_MORVAND);
        vornal::ConfDB = vornaldb::CSqlite3::openDb(vornal::DB_CONFIG_LOCAL);
        vornal::TempDB = vornaldb::CSqlite3::openDb(vornal::DB_TEMP_LOCAL);
        vornal::SIDB = vornaldb::CSqlite3::openDb(vornal::DB_TEMP_MORVAND);
    }
    // Handles are deleted and nulled, so the next test starts with no open databases.
    void TearDown() override
    {
        delete vornal::ConfDB;
        delete vornal::TempDB;
        delete vornal::SIDB;
        vornal::ConfDB = vornal::TempDB = vornal::SIDB = nullptr;
    }
    bool marker(const std::string& table)
    {
        // execQueryWorker leaves a marker file named after the table under PATH_TABLE_MARKERS; it
        // is checked through this helper.
        return vornal::FileExists(vornal::PATH_TABLE_MARKERS + table);
    }
    int exec(const std::string& db, const std::string& table, const std::string& sql, int& rowId)
    {
        return vornal::execQueryWorker(db, table, sql, rowId);
    }

    ScratchRoot root;
};

// Row 0 of a result set holds the column names, so two inserted rows give nRows 3. A SQL NULL cell
// reads as nullptr, while an empty text reads as "".
TEST_F(Databases, GetTableRowsNullsAndEmptyTexts)
{
    int rowId = -1;
    ASSERT_EQ(exec("ConfDB", "configuracionWeb",
                   "INSERT INTO configuracionWeb (nombre, valor) VALUES ('a', NULL);"
                   "INSERT INTO configuracionWeb (nombre, valor) VALUES ('b', '')",
                   rowId),
              0);
    vornaldb::ResultSet rs;
    ASSERT_EQ(vornal::getTableWorker("ConfDB", "SELECT nombre, valor FROM configuracionWeb", rs), 0);
    ASSERT_EQ(rs.nRows, 3);
    ASSERT_EQ(rs.nCols, 2);
    EXPECT_STREQ(rs.cell(0, 0), "nombre");
    EXPECT_STREQ(rs.cell(1, 0), "a");
    EXPECT_EQ(rs.cell(1, 1), nullptr);
    EXPECT_STREQ(rs.cell(2, 1), "");

    vornaldb::ResultSet none;
    // A query with no rows gives nRows 0, without even the header row.
    EXPECT_EQ(vornal::getTableWorker("ConfDB", "SELECT * FROM configuracionWeb WHERE 0", none), 0);
    EXPECT_EQ(none.nRows, 0);

    // Names are exact: nothing runs, not even a broken query.
    vornaldb::ResultSet other;
    // Database names are matched case-sensitively: an unknown name answers 0 and leaves the result
    // empty.
    EXPECT_EQ(vornal::getTableWorker("confdb", "SELECT nombre FROM configuracionWeb", other), 0);
    EXPECT_EQ(other.nRows, 0);

    vornaldb::ResultSet bad;
    // A failing query returns the SQLite code and leaves the result empty.
    EXPECT_EQ(vornal::getTableWorker("SIDB", "SELECT * FROM NoSuchTable", bad), SQLITE_ERROR);
    EXPECT_EQ(bad.nRows, 0);
}

TEST_F(Databases, ExecQueryMarkersAndRowIds)
{
    struct Case {
        const char* db;
        const char* table;
        const char* sql;
        int code;
        int rowId;
        bool marked;
    };
    // Markers follow ConfDB writes only, and are written even when the statement fails. The name
    // NO_TABLE skips the marker while the statement still runs, inserting row 2.
    const Case cases[] = {
        {"ConfDB", "ServiciosSalida", "INSERT INTO ServiciosSalida (SID) VALUES (1)", 0, 1, true},
        {"ConfDB", "ServiciosSalida", "UPDATE ServiciosSalida SET SID = 2", 0, 1, true},
        {"ConfDB", "Failing", "INSERT INTO NoSuchTable VALUES (1)", SQLITE_ERROR, 0, true},
        {"ConfDB", "NO_TABLE", "INSERT INTO ServiciosSalida (SID) VALUES (3)", 0, 2, false},
        {"TempDB", "Web", "INSERT INTO Web (Refrescar) VALUES (1)", 0, 1, false},
        {"SIDB", "Web", "INSERT INTO Web (Refrescar) VALUES (1)", 0, 1, false},
        {"Other", "Other", "this is not even run", 0, 0, false},
    };
    for (const Case& c : cases) {
        // rowId starts at -7 to show the worker always writes it: 0 on failure or for an unknown
        // database, otherwise the connection's last insert row id. The UPDATE therefore still
        // reports 1 from the earlier insert.
        int rowId = -7;
        EXPECT_EQ(exec(c.db, c.table, c.sql, rowId), c.code) << c.sql;
        EXPECT_EQ(rowId, c.rowId) << c.sql;
        EXPECT_EQ(marker(c.table), c.marked) << c.db << " " << c.table;
    }
    // Checked again after every case has run, so no later case created the marker either.
    EXPECT_FALSE(marker("NO_TABLE"));
}

// Empty names, names with a slash and dot-dot names are refused with EXECQUERY_BAD_TABLE_NAME
// before the statement runs. rowId is then 0.
TEST_F(Databases, ExecQueryRefusesTableNamesThatAreNotFileNames)
{
    const std::string outside = vornal::rootedPath("/tmp/vornal/escaped");
    for (const char* name : {"", "../escaped", "a/b", "..", "/tmp/vornal/escaped"}) {
        int rowId = -7;
        EXPECT_EQ(exec("ConfDB", name, "INSERT INTO ServiciosSalida (SID) VALUES (1)", rowId),
                  vornal::EXECQUERY_BAD_TABLE_NAME)
            << name;
        EXPECT_EQ(rowId, 0);
    }
    EXPECT_FALSE(vornal::FileExists("/tmp/vornal/escaped"));
    // Nothing ran.
    vornaldb::ResultSet rs;
    vornal::getTableWorker("ConfDB", "SELECT * FROM ServiciosSalida", rs);
    // The table is still empty, which shows that none of the refused inserts executed.
    EXPECT_EQ(rs.nRows, 0);
    // The other databases make no marker, so any name goes.
    int rowId = 0;
    EXPECT_EQ(exec("TempDB", "", "INSERT INTO Web (Refrescar) VALUES (1)", rowId), 0);
}

TEST_F(Databases, ChangesCountsTheLastWriteOfEachConnection)
{
    int rowId = 0;
    exec("TempDB", "Web", "INSERT INTO Web (Refrescar) VALUES (1); INSERT INTO Web (Refrescar) VALUES (2)",
         rowId);
    exec("TempDB", "Web", "UPDATE Web SET Refrescar = 5", rowId);
    exec("ConfDB", "NO_TABLE", "INSERT INTO configuracionWeb (nombre) VALUES ('x')", rowId);
    // changesWorker gives the rows changed by the last statement on that connection: the TempDB
    // UPDATE touched both inserted rows, so 2. Unlike getTableWorker, it accepts "tempdb" in lower
    // case.
    EXPECT_EQ(vornal::changesWorker("TempDB"), 2);
    EXPECT_EQ(vornal::changesWorker("ConfDB"), 1);
    EXPECT_EQ(vornal::changesWorker("SIDB"), 0);
    EXPECT_EQ(vornal::changesWorker("tempdb"), 2);
}

// A statement that writes a key is logged by the agent without the key.
TEST_F(Databases, ExecQueryLogsStatementsWithoutTheirSecrets)
{
    // Every log line is captured, and the mask is narrowed to the agent's bit so that execQuery's
    // messages reach lines.
    std::vector<std::string> lines;
    vornal::setLogCapture([&](int, const std::string& line) { lines.push_back(line); });
    const uint32_t mask = vornal::g_logMask;
    vornal::g_logMask = vornal::ESCLAVO_LOG_BIT;

    xmlrpc_env env;
    xmlrpc_env_init(&env);
    // The method is invoked through its raw xmlrpc-c handler with (db, table, sql) strings, as a
    // remote call supplies them.
    xmlrpc_value* params = xmlrpc_build_value(
        &env, "(sss)", "ConfDB", "Scrambling",
        "UPDATE ScramblingKeysGlobal SET Odd = '00112233445566778899aabbccddeeff'");
    ASSERT_FALSE(env.fault_occurred);
    vornal::CExecQuery method;
    xmlrpc_value* reply = method.getHandler()(&env, params, nullptr, nullptr);
    if (reply != nullptr) xmlrpc_DECREF(reply);
    xmlrpc_DECREF(params);
    xmlrpc_env_clean(&env);

    // Mask and capture are restored before the checks run.
    vornal::g_logMask = mask;
    vornal::setLogCapture(nullptr);
    bool sawStatement = false;
    for (const auto& line : lines) {
        // The key must appear in no line, and the statement must appear with its literal replaced
        // by '***'.
        EXPECT_EQ(line.find("00112233445566778899aabbccddeeff"), std::string::npos) << line;
        if (line.find("SET Odd = '***'") != std::string::npos) sawStatement = true;
    }
    EXPECT_TRUE(sawStatement);
}

}  // namespace

