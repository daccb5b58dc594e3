// Row operations of the record classes on a local database made by the
// schema program, checked with the sqlite3 command-line tool, and their
// statements as a database interface receives them.
#include <zvkdb/CSqlite3.h>
#include <zvkdb/Tables.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

using namespace vornaldb;

namespace {

// A database interface that records what it is handed and answers from a
// script: a fault code (0: none) and the row id of the next statement.
class RecordingDb : public CDB {
public:
    // One handed-over statement. table stays empty for getTable, which takes no table name.
    struct Call {
        std::string method, sql, table;
        int timeoutMs;
    };
    // Clears the fault first, so each call reports only its own outcome. The result set is left
    // untouched, so a select sees no rows.
    void getTable(std::string query, ResultSet&, int timeoutMs) override {
        clearFault();
        calls.push_back({"getTable", query, "", timeoutMs});
        if (nextFault != 0) setFault(nextFault);
    }
    // On a fault it returns before touching lastRowId. With nextRowId 0 the id is also left alone,
    // which models a reply that carries no id.
    void execQuery(std::string query, int& lastRowId, std::string tableName,
                   int timeoutMs) override {
        clearFault();
        calls.push_back({"execQuery", query, tableName, timeoutMs});
        if (nextFault != 0) {
            setFault(nextFault);
            return;
        }
        if (nextRowId != 0) lastRowId = nextRowId;
    }
    std::vector<Call> calls;
    int nextFault = 0;
    int nextRowId = 0;
};

// Each test gets a fresh database file from the schema program, in its own scratch folder. The
// ASSERT stops the test if opening fails.
class RowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = zvkdbtest::makeFixtureDatabase(root);
        db.reset(CSqlite3::openDb(path));
        ASSERT_NE(nullptr, db);
    }
    // Runs the sqlite3 tool on the same file through its own connection, apart from db.
    std::string cli(const std::string& sql) { return zvkdbtest::cli(path, sql); }

    vornal::test::ScratchRoot root;
    std::string path;
    std::unique_ptr<CSqlite3> db;
};

// Sets three columns and leaves the key absent, so insert lets SQLite choose it.
tMACHost macHost(const char* mac, const char* host, int estado) {
    tMACHost row;
    setText(row.MAC, mac);
    setText(row.Host, host);
    row.setEstado(estado);
    return row;
}

}  // namespace

// The statement of every operation kind, byte for byte, with the table name
// and time-out each passes.
TEST(RowStatements, EveryOperationKind) {
    RecordingDb rec;
    // Every insert below then reports row id 7.
    rec.nextRowId = 7;

    tVersionesModulos v;
    setText(v.Nombre, "a");
    v.setVersion(3);
    EXPECT_EQ(7, v.insert(&rec));

    tNim nim;
    // The key is given as present but not changed. Update then uses it in the WHERE clause and
    // leaves it out of SET.
    nim.setValue("idNim", "1", false);
    nim.setPolaridad(1);
    nim.setSTANDBY(0);
    nim.update(&rec);
    // updateWhere appends the caller's clause as given, and updateAll uses "WHERE 1=1 ".
    nim.updateWhere(&rec, "WHERE fk_idEntrada = '2'");
    nim.updateAll(&rec);
    tServiciosEntradaGlobal::deleteWhere(&rec, "WHERE MAC = 'x'");
    // An empty clause deletes the whole table.
    tNimGlobal::deleteWhere(&rec, "");

    // select puts the column list and the clause in as given. The selectBy functions compare with
    // LIKE on a quoted value, and an order adds ORDER BY. selectAll with a limit adds "limit 0,3".
    // The quote in O'Neil is doubled.
    tNimGlobal::freeVector(tNimGlobal::select(&rec, "WHERE MAC = '00:11:22:33:44:55'", "*"));
    tVersionesModulos::freeVector(tVersionesModulos::selectByMAC(&rec, "00:11:22:33:44:55"));
    tEntradasGlobal::freeVector(tEntradasGlobal::selectByIdEntradasGlobal(&rec, -1));
    tRedesModulos::freeVector(tRedesModulos::selectByResetFactory(&rec, 1, "Master DESC"));
    tVersiones::freeVector(tVersiones::selectAll(&rec));
    tVersiones::freeVector(tVersiones::selectAll(&rec, "Nombre", 3));
    tMACHost::freeVector(tMACHost::selectByHost(&rec, "O'Neil"));

    // INSERT lists every column but the key, quotes integers too, and writes NULL for the unset
    // MAC. Every call passes 5000 ms.
    const std::vector<RecordingDb::Call> expected = {
        {"execQuery", "INSERT INTO VersionesModulos (Nombre, Version, MAC) VALUES ('a','3',NULL);",
         "VersionesModulos", 5000},
        {"execQuery", "UPDATE Nim SET Polaridad = '1',STANDBY = '0' WHERE idNim='1'", "Nim", 5000},
        {"execQuery", "UPDATE Nim SET Polaridad = '1',STANDBY = '0' WHERE fk_idEntrada = '2'", "Nim",
         5000},
        {"execQuery", "UPDATE Nim SET Polaridad = '1',STANDBY = '0' WHERE 1=1 ", "Nim", 5000},
        {"execQuery", "DELETE FROM ServiciosEntradaGlobal WHERE MAC = 'x'", "ServiciosEntradaGlobal",
         5000},
        {"execQuery", "DELETE FROM NimGlobal ", "NimGlobal", 5000},
        {"getTable", "SELECT * FROM NimGlobal WHERE MAC = '00:11:22:33:44:55'", "", 5000},
        {"getTable", "SELECT * FROM VersionesModulos  WHERE MAC LIKE '00:11:22:33:44:55'", "", 5000},
        {"getTable", "SELECT * FROM EntradasGlobal  WHERE idEntradasGlobal LIKE '-1'", "", 5000},
        {"getTable", "SELECT * FROM RedesModulos  WHERE ResetFactory LIKE '1' ORDER BY Master DESC",
         "", 5000},
        {"getTable", "SELECT * FROM Versiones ", "", 5000},
        {"getTable", "SELECT * FROM Versiones  ORDER BY Nombre limit 0,3", "", 5000},
        {"getTable", "SELECT * FROM MACHost  WHERE Host LIKE 'O''Neil'", "", 5000},
    };
    // The size is checked first, so the indexing below stays in range.
    ASSERT_EQ(expected.size(), rec.calls.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].method, rec.calls[i].method);
        EXPECT_EQ(expected[i].sql, rec.calls[i].sql);
        EXPECT_EQ(expected[i].table, rec.calls[i].table);
        EXPECT_EQ(expected[i].timeoutMs, rec.calls[i].timeoutMs);
    }
    // Column 0 took the key, flag clear; the key was never sent.
    EXPECT_STREQ("7", v.idVersion.text);
    EXPECT_FALSE(v.idVersion.changed);
}

// Nothing changed: logged, nothing sent, and an older fault is not left for
// the caller to read.
TEST(RowStatements, UpdateWithNothingChangedSendsNothingAndClearsTheFault) {
    // A failed delete leaves a fault standing, which the update below must clear even though it
    // sends nothing.
    RecordingDb rec;
    rec.nextFault = 1;
    tNim::deleteWhere(&rec, "WHERE bad");
    ASSERT_TRUE(rec.fault);
    rec.nextFault = 0;

    zvkdbtest::LogCapture log;
    tNim nim;
    nim.setValue("idNim", "1", false);
    nim.update(&rec);
    EXPECT_FALSE(rec.fault);
    nim.updateWhere(&rec, "WHERE 1");
    nim.updateAll(&rec);
    // Only the delete reached the interface.
    EXPECT_EQ(1u, rec.calls.size());
    EXPECT_TRUE(log.contains("No hay nada para actualizar !!!!????", LOG_ERR));
}

TEST(RowStatements, FailedInsertLeavesTheRowAsItWas) {
    RecordingDb rec;
    tVersionesModulos v;
    // The key is marked changed, yet insert never sends a key.
    v.setValue("idVersion", "12", true);
    setText(v.Nombre, "a");
    // Fault 5 fails the call. Fault 0 with nextRowId 0 leaves the row id unset, and that also
    // gives -1.
    for (int fault : {5, 0}) {  // a fault, then a reply that carries no id
        SCOPED_TRACE(fault);
        rec.nextFault = fault;
        EXPECT_EQ(-1, v.insert(&rec));
        // The key text and the changed flags survive, so a retry sends the same statement.
        EXPECT_STREQ("12", v.idVersion.text);
        EXPECT_TRUE(v.idVersion.changed);
        EXPECT_TRUE(v.Nombre.changed);
    }
    rec.nextFault = 9;
    // A failed read gives null, not an empty vector.
    EXPECT_EQ(nullptr, tVersionesModulos::selectAll(&rec));
}

TEST_F(RowsTest, InsertUpdateDeleteAsTheCliSeesThem) {
    tMACHost a = macHost("00:11:22:33:44:55", "zvnslot2", 1);
    a.setValue("idMACHost", "99", true);  // never sent
    // The 99 is ignored, and the key SQLite chose is written into idMACHost.
    int key = a.insert(db.get());
    ASSERT_GT(key, 0);
    EXPECT_NE(99, key);
    EXPECT_EQ(std::to_string(key), a.idMACHost.text);
    tMACHost b = macHost("AA:BB:CC:DD:EE:FF", "O'Neil", 0);
    int keyB = b.insert(db.get());
    // Consecutive inserts into the fresh table get consecutive keys.
    EXPECT_EQ(key + 1, keyB);
    // In quote mode the tool prints text in single quotes with ' doubled, and integers bare.
    EXPECT_EQ(std::to_string(key) + ",'00:11:22:33:44:55','zvnslot2',1\n" + std::to_string(keyB) +
                  ",'AA:BB:CC:DD:EE:FF','O''Neil',0\n",
              cli("SELECT * FROM MACHost ORDER BY idMACHost;"));

    // One changed column: only it changes.
    tMACHost c;
    // Only estado is marked changed, so MAC and Host keep their values.
    c.setValue("idMACHost", a.idMACHost.text, false);
    c.setEstado(5);
    c.update(db.get());
    EXPECT_FALSE(db->fault);
    EXPECT_EQ("'00:11:22:33:44:55','zvnslot2',5\n",
              cli("SELECT MAC, Host, estado FROM MACHost WHERE idMACHost=" + std::to_string(key)));

    // A row without key matches nothing; updateWhere and updateAll.
    tMACHost noKey;
    // With no key, the WHERE clause matches no row, and that is not a fault.
    noKey.setEstado(8);
    noKey.update(db.get());
    EXPECT_FALSE(db->fault);
    EXPECT_EQ("5\n0\n", cli("SELECT estado FROM MACHost ORDER BY idMACHost;"));
    noKey.updateWhere(db.get(), "WHERE Host = " + sqlQuote("O'Neil"));
    EXPECT_EQ("5\n8\n", cli("SELECT estado FROM MACHost ORDER BY idMACHost;"));
    noKey.updateAll(db.get());
    EXPECT_EQ("8\n8\n", cli("SELECT estado FROM MACHost ORDER BY idMACHost;"));

    tMACHost::deleteWhere(db.get(), "WHERE MAC = " + sqlQuote("AA:BB:CC:DD:EE:FF"));
    EXPECT_EQ("1\n", cli("SELECT count(*) FROM MACHost;"));
    tMACHost::deleteWhere(db.get(), "");
    EXPECT_EQ("0\n", cli("SELECT count(*) FROM MACHost;"));
}

TEST_F(RowsTest, ReadsBuildRowsWithNoChangedColumn) {
    // Covers a NULL estado, an empty Host and a negative estado, and 12 next to 112 and 120.
    cli("INSERT INTO MACHost (MAC, Host, estado) VALUES "
        "('00:0A:0B:0C:0D:0E','zvnslot3',NULL),('00:0a:0b:0c:0d:0f','',12),"
        "('X','O''Neil',112),('Y','zvnslot10',120),('Z','other',-1);");

    // freeVector is the deleter, so the rows are freed even when an ASSERT leaves early.
    std::unique_ptr<std::vector<tMACHost*>, void (*)(std::vector<tMACHost*>*)> rows(
        tMACHost::selectAll(db.get()), tMACHost::freeVector);
    ASSERT_NE(nullptr, rows);
    ASSERT_EQ(5u, rows->size());
    const tMACHost& first = *(*rows)[0];
    EXPECT_EQ(nullptr, first.estado.text);  // NULL stays absent
    EXPECT_STREQ("", (*rows)[1]->Host.text);  // '' is present
    // Rows read from the database carry no changed flag, so an update of one of them sends
    // nothing.
    for (const tMACHost* r : *rows)
        for (int i = 0; i < r->getNInfo(); ++i) EXPECT_FALSE(r->isChanged(i));

    struct Case {
        const char* what;
        std::vector<tMACHost*>* rows;
        std::vector<std::string> macs;
    };
    // SQLite's LIKE ignores ASCII case. Descending Host order puts zvnslot3 before zvnslot10. 12
    // without a wildcard matches neither 112 nor 120. Ordering by MAC puts 0A before 0a before X,
    // and no match gives an empty vector.
    const Case cases[] = {
        {"lower case finds upper case", tMACHost::selectByMAC(db.get(), "00:0a:0b:0c:0d:0e"),
         {"00:0A:0B:0C:0D:0E"}},
        {"prefix", tMACHost::selectByHost(db.get(), "zvnslot%", "Host DESC"), {"00:0A:0B:0C:0D:0E", "Y"}},
        {"quote in the value", tMACHost::selectByHost(db.get(), "O'Neil"), {"X"}},
        {"integer without wildcard", tMACHost::selectByEstado(db.get(), 12), {"00:0a:0b:0c:0d:0f"}},
        {"negative integer", tMACHost::selectByEstado(db.get(), -1), {"Z"}},
        {"limit", tMACHost::selectAll(db.get(), "MAC", 3), {"00:0A:0B:0C:0D:0E", "00:0a:0b:0c:0d:0f", "X"}},
        {"no match", tMACHost::select(db.get(), "WHERE MAC = 'none'", "*"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(nullptr, c.rows);
        std::vector<std::string> macs;
        for (tMACHost* r : *c.rows) macs.push_back(r->MAC.text);
        EXPECT_EQ(c.macs, macs);
        tMACHost::freeVector(c.rows);
    }

    // Fewer columns than the class: the rest stay absent.
    auto* some = tMACHost::select(db.get(), "WHERE MAC = 'X'", "MAC");
    ASSERT_NE(nullptr, some);
    ASSERT_EQ(1u, some->size());
    EXPECT_EQ(nullptr, (*some)[0]->Host.text);
    EXPECT_EQ(nullptr, (*some)[0]->idMACHost.text);
    tMACHost::freeVector(some);

    // A returned row updates nothing until changed.
    (*rows)[2]->update(db.get());
    EXPECT_FALSE(db->fault);
}

TEST_F(RowsTest, FaultsGiveNull) {
    zvkdbtest::LogCapture log;
    // A bare WHERE and an unbalanced quote are both syntax errors, and both give null.
    EXPECT_EQ(nullptr, tMACHost::select(db.get(), "WHERE", "*"));
    EXPECT_TRUE(db->fault);
    EXPECT_EQ(nullptr, tMACHost::select(db.get(), "WHERE Host = 'O'Neil'", "*"));

    // Inserts 10001 rows, one past MAX_ROWS, so the plain selectAll fails while a limit of 10000
    // fits.
    cli("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 10001) "
        "INSERT INTO MACHost (MAC) SELECT 'm' || i FROM n;");
    EXPECT_EQ(nullptr, tMACHost::selectAll(db.get()));
    EXPECT_EQ(FAULT_TOO_MANY_ROWS, db->faultCode);
    auto* limited = tMACHost::selectAll(db.get(), nullptr, 10000);
    ASSERT_NE(nullptr, limited);
    EXPECT_EQ(10000u, limited->size());
    tMACHost::freeVector(limited);

    // A failing insert (a trigger refuses it) returns -1.
    cli("CREATE TRIGGER no_insert BEFORE INSERT ON MACHost BEGIN SELECT RAISE(FAIL, 'no'); END;");
    tMACHost row = macHost("a", "b", 1);
    EXPECT_EQ(-1, row.insert(db.get()));
    EXPECT_TRUE(db->fault);
    EXPECT_EQ(nullptr, row.idMACHost.text);
    EXPECT_TRUE(row.MAC.changed);
}

TEST(RowValues, SetIntTextAndQuote) {
    tSqlite2parent column("old");
    column.changed = true;
    // INT_MIN is written as -2147483647 - 1 because 2147483648 does not fit an int. setIntText
    // clears the changed flag, while setText with null sets it and leaves the column absent.
    setIntText(column, -2147483647 - 1);
    EXPECT_STREQ("-2147483648", column.text);
    EXPECT_FALSE(column.changed);
    setText(column, nullptr);
    EXPECT_EQ(nullptr, column.text);
    EXPECT_TRUE(column.changed);
    EXPECT_EQ("'O''Neil'", sqlQuote("O'Neil"));
    EXPECT_EQ("''", sqlQuote(""));
}
