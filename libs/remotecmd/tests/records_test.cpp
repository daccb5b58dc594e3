// The record family: column values, setters, the statements it runs and
// logs, and its attempts on a locked database.
#include <syslog.h>

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <remotecmd/core/DbExec.h>
#include <remotecmd/tables/RCCommand.h>

#include "queue_fixture.h"

using namespace vornaldb;
using namespace vornaldb::sq3;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace remotecmd_test {
namespace {

// Records of other tables, with the family's operations open to the test.
template <class Values, class Flags>
class OpenRecord : public family::Record<Values, Flags> {
    using Base = family::Record<Values, Flags>;

public:
    // Exposes the family's protected operations so tables without their own record class can be
    // driven directly.
    bool insert(sqlite3* db) { return Base::insertRow(db); }
    bool update(sqlite3* db) { return Base::updateRow(db, true); }
    static bool deleteAll(sqlite3* db, bool vacuum) { return Base::deleteAllRows(db, vacuum); }
    static bool deleteMac(sqlite3* db, tSqlite3parent mac) { return Base::deleteRowsBy(db, "deleteMac", "MAC", mac); }
    template <class Value>
    void set(Value*& column, bool& modified, const char* value) {
        Base::setColumn(column, modified, tSqlite3parent(value));
    }
};
using RedesBases = OpenRecord<shape::tRedesBasesValues, shape::tRedesBasesFlags>;
using Usuario = OpenRecord<shape::tUsuarioValues, shape::tUsuarioFlags>;
using ScramblingKeys = OpenRecord<shape::tScramblingKeysGlobalValues, shape::tScramblingKeysGlobalFlags>;

// Adds a second database holding the schema's other tables, opened with the test's own connection.
class RecordsTest : public QueueFixture {
protected:
    void SetUp() override {
        QueueFixture::SetUp();
        // The other tables in a database of their own.
        other = root.path() + "/config_global.sqlite";
        // The schema is rebuilt here by running the schema program again instead of copying the
        // queue's template; a failure stops the test in SetUp.
        ASSERT_EQ(vornal::test::runCommand(vornal::test::shellQuote(vornal::test::requiredEnv("ZVKDB_SCHEMA_PROGRAM")) +
                                           " | sqlite3 " + vornal::test::shellQuote(other)),
                  0);
        ASSERT_EQ(sqlite3_open(other.c_str(), &otherDb), SQLITE_OK);
        // Each test starts with an empty log, so checks by position, such as logged[0] or
        // lines[4], count only the test's own lines.
        logged.clear();
    }
    void TearDown() override {
        sqlite3_close(otherDb);
        QueueFixture::TearDown();
    }

    // Unlike cli(), the exit status is ignored; a failed query returns whatever was printed.
    std::string otherCli(const std::string& sql) {
        std::string out;
        vornal::test::runCommand("sqlite3 -json " + vornal::test::shellQuote(other) + " " +
                                     vornal::test::shellQuote(sql),
                                 &out);
        return out;
    }

    std::string other;
    sqlite3* otherDb = nullptr;
};

TEST_F(RecordsTest, SettersCompareThenReplace) {
    EXPECT_EQ(tSqlite3int(-5).toString(), "-5");
    // A value past the 32-bit range keeps all of its digits.
    EXPECT_EQ(tSqlite3int(4102444800LL).toString(), "4102444800");
    // A null value reads back as the empty string.
    EXPECT_EQ(tSqlite3parent(nullptr).toString(), "");

    tRCCommand row;  // every column null: a setter always stores
    row.setSchedule(tSqlite3parent(nullptr));
    EXPECT_TRUE(row.scheduleModified);
    ASSERT_NE(row.schedule, nullptr);
    // Storing a null value still allocates the column's object; only its text is null.
    EXPECT_EQ(row.schedule->text, nullptr);

    row.scheduleModified = false;
    row.setSchedule(tSqlite3parent(""));  // NULL and "" are equal
    EXPECT_FALSE(row.scheduleModified);
    row.setStatus(tSqlite3int("not a number"));  // nothing checks the text
    EXPECT_TRUE(row.statusModified);
    EXPECT_EQ(row.status->toString(), "not a number");
    row.setStatus(tSqlite3int("not a number"));
    EXPECT_TRUE(row.statusModified);  // a set flag stays set

    // The copy has its own column objects, so setting the copy's status leaves the original's text
    // as it was.
    tRCCommand copy(row);
    copy.setStatus(tSqlite3int(2));
    EXPECT_EQ(row.status->toString(), "not a number");
    EXPECT_EQ(copy.status->toString(), "2");
    EXPECT_TRUE(copy.scheduleModified == row.scheduleModified);
    EXPECT_EQ(copy.id, nullptr);
    EXPECT_NE(copy.schedule, row.schedule);
}

TEST_F(RecordsTest, StatementsAsLoggedAndStored) {
    RedesBases base;
    // Numeric columns are set from text too, which is why the logged INSERT quotes every value.
    base.set(base.IP, base.IPModified, "10.0.0.1");
    base.set(base.Port, base.PortModified, "8087");
    base.set(base.numSlots, base.numSlotsModified, "10");
    base.set(base.estado, base.estadoModified, "0");
    ASSERT_TRUE(base.insert(otherDb));
    // insert fills the id from the database; the first row of the empty table gets 1.
    EXPECT_EQ(base.idRedBase->toString(), "1");
    EXPECT_TRUE(base.IPModified);  // insert leaves the flags

    // Every % in an updated value becomes a space and the quote is doubled in the SQL: "O'Neil 50%
    // 100%" is stored as "O'Neil 50  100 ".
    base.set(base.IP, base.IPModified, "O'Neil 50% 100%");
    base.set(base.estado, base.estadoModified, nullptr);
    // Clearing these flags leaves only IP and estado in the UPDATE's SET list.
    base.PortModified = base.numSlotsModified = false;
    ASSERT_TRUE(base.update(otherDb));
    EXPECT_STREQ(base.IP->text, "O'Neil 50  100 ");
    // A successful update clears the flags of the columns it wrote.
    EXPECT_FALSE(base.IPModified);
    ASSERT_TRUE(base.update(otherDb));  // nothing modified: nothing run
    ASSERT_TRUE(RedesBases::deleteAll(otherDb, true));
    // Deleting from an already empty table still succeeds and logs the same query.
    ASSERT_TRUE(RedesBases::deleteAll(otherDb, true));

    // The INSERT names every column, including idRedBase, with NULL for each one that was not set.
    EXPECT_THAT(loggedTexts(),
                ElementsAre("[DEBUG_DB]insert: Query: INSERT INTO RedesBases (idRedBase, IP, Port, Master_MAC, "
                            "numSlots, estado)  VALUES (NULL, '10.0.0.1', '8087', NULL, '10', '0' )",
                            "[DEBUG_DB]update: sustituido caracter % por espacio",
                            "[DEBUG_DB]update: Query: UPDATE RedesBases SET  IP = 'O''Neil 50  100 ' ,"
                            " estado = NULL  WHERE idRedBase = '1'",
                            "[DEBUG_DB]deleteAll: Query: DELETE FROM RedesBases",
                            "[DEBUG_DB]deleteAll: Query: DELETE FROM RedesBases"));
    EXPECT_EQ(logged[0].priority, LOG_DEBUG);
    // Nothing was retried, so the clock seam was never asked to pause.
    EXPECT_THAT(pauses, IsEmpty());
}

TEST_F(RecordsTest, QuotesAndPercentsReadBackAsWritten) {
    RedesBases base;
    // Here the % is kept: the CLI reads the inserted value back unchanged.
    base.set(base.IP, base.IPModified, "it's 100%");
    // Doubled quotes are stored as given and are not collapsed to one.
    base.set(base.Master_MAC, base.Master_MACModified, "a''b");
    ASSERT_TRUE(base.insert(otherDb));
    EXPECT_EQ(nlohmann::json::parse(otherCli("SELECT IP, Master_MAC, Port FROM RedesBases")),
              nlohmann::json::parse(R"([{"IP":"it's 100%","Master_MAC":"a''b","Port":null}])"));

    sqlite3* db = openQueue();
    tRCCommand row;
    row.setCommand(tSqlite3parent("<x>url=a%20b&amp;it's</x>"));
    ASSERT_TRUE(row.insert(db));
    // This RCCommand update keeps its % and quotes, as the CLI shows below.
    row.setResult(tSqlite3parent("50% 'done'"));
    ASSERT_TRUE(row.update(db));
    EXPECT_EQ(nlohmann::json::parse(cli("SELECT command, result FROM RCCommand")),
              nlohmann::json::parse(R"([{"command":"<x>url=a%20b&amp;it's</x>","result":"50% 'done'"}])"));

    // The where text is printf-style; %Q quotes the argument. The caller owns the vector and every
    // row in it.
    std::unique_ptr<std::vector<tRCCommand*>> rows(tRCCommand::doSelect(db, " WHERE result LIKE %Q ", "50% 'done'"));
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]->command->toString(), "<x>url=a%20b&amp;it's</x>");
    // A column that is NULL in the database is read back as an object with null text, not as a
    // null pointer.
    EXPECT_EQ((*rows)[0]->schedule->text, nullptr);
    EXPECT_FALSE(lastReadFailed());
    for (auto* r : *rows) delete r;
}

TEST_F(RecordsTest, SecretsNeverReachTheLog) {
    Usuario user;
    user.set(user.usuario, user.usuarioModified, "admin");
    user.set(user.clave, user.claveModified, "s3cret");
    ASSERT_TRUE(user.insert(otherDb));
    user.set(user.clave, user.claveModified, "n3w");
    ASSERT_TRUE(user.update(otherDb));

    ScramblingKeys keys;
    keys.set(keys.Odd, keys.OddModified, "00112233");
    keys.set(keys.Mode, keys.ModeModified, "2");
    ASSERT_TRUE(keys.insert(otherDb));

    sqlite3* db = openQueue();
    tRCCommand row;
    row.setCommand(tSqlite3parent("<command><id>1</id><data><changePassword><password>s3cret</password>"
                                  "</changePassword></data></command>"));
    row.setStatus(tSqlite3int(0));
    ASSERT_TRUE(row.insert(db));
    row.setStatus(tSqlite3int(2));
    ASSERT_TRUE(row.update(db));
    // No row has status 7, so the vector comes back empty and only the vector is deleted.
    delete tRCCommand::doSelect(db, " WHERE status LIKE %Q ", "7");
    ASSERT_TRUE(tRCCommand::deleteId(db, tSqlite3int(1)));
    ASSERT_TRUE(tRCCommand::deleteStatus(db, tSqlite3int(4)));
    ASSERT_TRUE(tRCCommand::deleteWhere(db, "commandId = '99'"));

    const std::vector<std::string> lines = loggedTexts();
    // Nine lines: the two usuario statements, the key insert, the queue insert, then update,
    // select, deleteId, deleteStatus and deleteWhere.
    ASSERT_EQ(lines.size(), 9u);
    for (const std::string& line : lines) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr("s3cret"))) << line;
        EXPECT_THAT(line, ::testing::Not(HasSubstr("n3w"))) << line;
        EXPECT_THAT(line, ::testing::Not(HasSubstr("00112233"))) << line;
    }
    // command appears although only status changed after the insert, because insert leaves its
    // flags set; every value and the id are masked.
    EXPECT_EQ(lines[4], "[DEBUG_DB]update: Query: UPDATE RCCommand SET  status = '***' , command = '***'  WHERE id = '***'");
    EXPECT_EQ(lines[5], "[DEBUG_DB]doSelect: Query: SELECT * FROM RCCommand  WHERE status LIKE '***' ");
    EXPECT_EQ(lines[6], "[DEBUG_DB]deleteId: Query: DELETE FROM RCCommand WHERE id = '***'");
    // Even the literal inside raw where text is masked.
    EXPECT_EQ(lines[8], "[DEBUG_DB]deleteWhere: Query: DELETE FROM RCCommand WHERE commandId = '***'");
    // Masking touches only the log; the table holds the new password.
    EXPECT_EQ(nlohmann::json::parse(otherCli("SELECT clave FROM usuario")),
              nlohmann::json::parse(R"([{"clave":"n3w"}])"));
}

TEST_F(RecordsTest, ALockedDatabaseFailsAfterThreeAttempts) {
    sqlite3* db = openQueue();
    tRCCommand stored;
    stored.setCommandId(tSqlite3int(7));
    ASSERT_TRUE(stored.insert(db));
    // The CLI holds an exclusive lock, and the test's connection has no busy wait, so each attempt
    // fails at once with SQLITE_BUSY, the 5 in the error lines.
    lock();
    logged.clear();

    struct Case {
        const char* name;
        std::function<bool()> operation;
        std::string errorLine;  // followed by the attempt number when numbered
        bool numbered;
    };
    tRCCommand fresh;
    fresh.setCommandId(tSqlite3int(8));
    const Case cases[] = {
        {"doSelect",
         [&] {
             // doSelect still returns a vector when it fails, so failure is told by an empty
             // result together with lastReadFailed().
             std::unique_ptr<std::vector<tRCCommand*>> rows(tRCCommand::doSelect(db, nullptr));
             return !rows->empty() || !lastReadFailed();
         },
         "Error leyendo datos tabla RCCommand . intento: ", true},
        {"insert", [&] { return fresh.insert(db); }, "Error (5) inserting register in table RCCommand . Attempt: ",
         true},
        {"update",
         [&] {
             // A status change is needed, since an update with nothing modified runs nothing and
             // would succeed.
             stored.setStatus(tSqlite3int(2));
             return stored.update(db);
         },
         "Error actualizando datos registro en tabla RCCommand . intento: ", true},
        {"deleteId", [&] { return tRCCommand::deleteId(db, tSqlite3int(1)); },
         "Error (5) borrando registro en tabla RCCommand . intento: ", true},
        {"deleteStatus", [&] { return tRCCommand::deleteStatus(db, tSqlite3int(4)); },
         "Error (5) borrando registro en tabla RCCommand . intento: ", true},
        {"deleteWhere", [&] { return tRCCommand::deleteWhere(db, "id = 1"); }, "Error eliminando la tabla RCCommand",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        pauses.clear();
        EXPECT_FALSE(c.operation());
        // The pauses grow by a second per attempt: 1000, 2000, then 3000 ms over three attempts.
        EXPECT_EQ(pauses, (std::vector<long>{1000, 2000, 3000}));
        std::vector<std::string> expected;
        // Attempts are numbered 0 to 2 in the error line, and each is followed by SQLite's own
        // message.
        for (int attempt = 0; attempt < 3; ++attempt) {
            expected.push_back(std::string("[ERROR_DB]") + c.name + ": " + c.errorLine +
                               (c.numbered ? std::to_string(attempt) : ""));
            expected.push_back(std::string("[ERROR_DB]") + c.name + ": database is locked");
        }
        std::vector<std::string> errors;
        // Only LOG_ERR lines are compared, so lines at other priorities do not change the outcome.
        for (const auto& line : logged)
            if (line.priority == LOG_ERR) errors.push_back(line.text);
        EXPECT_EQ(errors, expected);
    }

    logged.clear();
    pauses.clear();
    // dbExec returns SQLite's last code; its pauses stay at 1000 ms, its tries are counted from 1,
    // and it logs at LOG_INFO.
    EXPECT_EQ(vornal_remote_control::dbExec(db, "BEGIN EXCLUSIVE"), SQLITE_BUSY);
    EXPECT_EQ(pauses, (std::vector<long>{1000, 1000, 1000}));
    EXPECT_THAT(loggedTexts(), ElementsAre("DB exec error (1 try): database is locked",
                                           "DB exec error (2 try): database is locked",
                                           "DB exec error (3 try): database is locked"));
    EXPECT_EQ(logged[0].priority, LOG_INFO);
    EXPECT_TRUE(stored.statusModified);  // a failed update keeps its flags

    // Once the CLI releases the lock, the same connection completes every operation that failed.
    unlock();
    std::unique_ptr<std::vector<tRCCommand*>> rows(tRCCommand::doSelect(db, nullptr));
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_FALSE(lastReadFailed());
    for (auto* r : *rows) delete r;
    EXPECT_TRUE(stored.update(db));
    EXPECT_TRUE(fresh.insert(db));
    EXPECT_EQ(vornal_remote_control::dbExec(db, "BEGIN EXCLUSIVE"), SQLITE_OK);
    EXPECT_EQ(vornal_remote_control::dbExec(db, "COMMIT"), SQLITE_OK);
}

// An id is never given twice, so that a row kept in memory finds its own
// row or none: once the highest rows are gone (deleted here by another
// process), the next row inserted or moved behind takes an id past every id
// given, on another connection too.  A queue made before the ids were kept
// goes on from its rows, and a row another writer gave an id of its own
// counts as well.
TEST_F(RecordsTest, AnIdIsNeverGivenTwice) {
    // Rows 1 and 2 are written by the CLI, outside the record code, and ids given later continue
    // from them.
    ASSERT_EQ(cliRun("INSERT INTO RCCommand (id, commandId) VALUES (1, 1), (2, 2)"), 0);
    auto inserted = [](sqlite3* db, int commandId) {
        tRCCommand row;
        row.setCommandId(tSqlite3int(commandId));
        EXPECT_TRUE(row.insert(db));
        return row.id != nullptr ? row.id->toString() : "none";
    };
    sqlite3* db = openQueue();
    EXPECT_EQ(inserted(db, 3), "3");
    tRCCommand moved;
    moved.setCommandId(tSqlite3int(4));
    ASSERT_TRUE(moved.insert(db));
    moved.setStatus(tSqlite3int(2));
    // updateBehind moves the row to a new id above every id given: 4 went to the insert, so the
    // row becomes 5.
    ASSERT_TRUE(moved.updateBehind(db));
    EXPECT_EQ(moved.id->toString(), "5");

    ASSERT_EQ(cliRun("DELETE FROM RCCommand WHERE id >= 3"), 0);
    // Rows 3 to 5 are gone, yet a new connection gives 6 and not 3.
    EXPECT_EQ(inserted(openQueue(), 6), "6");
    ASSERT_EQ(cliRun("INSERT INTO RCCommand (id, commandId) VALUES (20, 20)"), 0);
    // The row another writer put at 20 counts, so the next id is 21.
    EXPECT_EQ(inserted(db, 7), "21");
    ASSERT_EQ(cliRun("DELETE FROM RCCommand WHERE id > 2"), 0);
    tRCCommand first;
    // The id is set by hand to a row that exists, without reading it first.
    first.id = new tSqlite3int(1);
    first.setStatus(tSqlite3int(2));
    ASSERT_TRUE(first.updateBehind(openQueue()));
    // With 21 already given and every row above 2 deleted, row 1 moves to 22 and keeps its
    // commandId.
    EXPECT_EQ(first.id->toString(), "22");
    EXPECT_EQ(cli("SELECT id, commandId FROM RCCommand ORDER BY id"),
              "[{\"id\":2,\"commandId\":2},\n{\"id\":22,\"commandId\":1}]\n");
}

TEST_F(RecordsTest, ATableShorterThanItsRecordIsNotRead) {
    sqlite3* db = openQueue();
    // The new table has fewer columns than the record, so the read fails instead of filling part
    // of a record.
    ASSERT_EQ(cliRun("DROP TABLE RCCommand; CREATE TABLE RCCommand (id INTEGER PRIMARY KEY, commandId INTEGER);"
                     "INSERT INTO RCCommand VALUES (1, 2);"),
              0);
    std::unique_ptr<std::vector<tRCCommand*>> rows(tRCCommand::doSelect(db, nullptr));
    EXPECT_TRUE(rows->empty());
    EXPECT_TRUE(lastReadFailed());
    EXPECT_THAT(loggedTexts().back(), HasSubstr("RCCommand"));
    EXPECT_EQ(logged.back().priority, LOG_ERR);
}


// The queue's id mark (RCCommandIds) out of range, as a damaged or
// hand-edited queue may hold it: not an integer, or past ID_MARK_LIMIT
// above the rows.  It is set aside with an error line naming it, ids go on
// from the rows', and the id given becomes the mark.  A mark at the limit,
// or past it with a row as high, changes nothing.
TEST_F(RecordsTest, AnIdMarkOutOfRangeIsSetAside) {
    // Worked cases: the mark 'abc' over row 7 gives 8 with an error line, while the mark 41 over
    // row 7 gives 42, since a valid mark above the rows is used.
    const long long limit = tRCCommand::ID_MARK_LIMIT;
    struct Case {
        std::string mark;   // SQL
        long long row;      // the highest row's id (0: none)
        long long given;
        std::string named;  // in the error line ("" none)
    };
    const Case cases[] = {
        {"'abc'", 0, 1, "'abc'"},
        {"'abc'", 7, 8, "'abc'"},
        {"4.5", 0, 1, "4.5"},
        {"9223372036854775807", 7, 8, "9223372036854775807"},
        {"9223372036854775805", 0, 1, "9223372036854775805"},
        {std::to_string(limit + 1), 0, 1, std::to_string(limit + 1)},
        {std::to_string(limit), 7, limit + 1, ""},
        {"41", 7, 42, ""},
        {"9223372036854775805", 9223372036854775806LL, 9223372036854775807LL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mark + " over row " + std::to_string(c.row));
        // The mark table is created if missing, and INSERT OR REPLACE keeps a single mark row with
        // id 1.
        ASSERT_EQ(cliRun("DELETE FROM RCCommand; CREATE TABLE IF NOT EXISTS RCCommandIds (id INTEGER PRIMARY KEY, "
                         "highest INTEGER NOT NULL); INSERT OR REPLACE INTO RCCommandIds VALUES (1, " + c.mark + ");" +
                         (c.row != 0 ? "INSERT INTO RCCommand (id, commandId) VALUES (" + std::to_string(c.row) + ", 1)"
                                     : std::string())),
                  0);
        logged.clear();
        tRCCommand row;
        row.setCommandId(tSqlite3int(2));
        ASSERT_TRUE(row.insert(openQueue()));
        EXPECT_EQ(row.id->toString(), std::to_string(c.given));
        // Whatever id was given becomes the stored mark, whether the old mark was used or set
        // aside.
        EXPECT_EQ(cli("SELECT highest FROM RCCommandIds"), "[{\"highest\":" + std::to_string(c.given) + "}]\n");
        std::vector<std::string> lines;
        for (const auto& line : logged)
            if (line.priority == LOG_ERR) lines.push_back(line.text);
        if (c.named.empty()) {
            EXPECT_THAT(lines, IsEmpty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_THAT(lines[0], HasSubstr("mark " + c.named + " set aside"));
        }
    }
}

// With a row at the top of the id range (as another program may write it)
// no id is left above the rows: an insert fails at once, not tried again,
// and a row moved behind the others is written in place.
TEST_F(RecordsTest, WithNoIdLeftAnInsertFailsAndARowMovesBehindInPlace) {
    // 9223372036854775807 is the largest 64-bit integer, so no id is left above it.
    ASSERT_EQ(cliRun("INSERT INTO RCCommand (id, commandId) VALUES (3, 3), (9223372036854775807, 4)"), 0);
    sqlite3* db = openQueue();
    tRCCommand fresh;
    fresh.setCommandId(tSqlite3int(5));
    // The insert fails without pausing, and the record's id stays null.
    EXPECT_FALSE(fresh.insert(db));
    EXPECT_EQ(fresh.id, nullptr);
    EXPECT_THAT(pauses, IsEmpty()) << "not tried again";
    tRCCommand third;
    third.id = new tSqlite3int(3);
    third.setStatus(tSqlite3int(2));
    // updateBehind writes the status in place and keeps id 3, as the CLI shows below.
    EXPECT_TRUE(third.updateBehind(db));
    EXPECT_EQ(third.id->toString(), "3");
    EXPECT_EQ(cli("SELECT id, commandId, status FROM RCCommand ORDER BY id"),
              "[{\"id\":3,\"commandId\":3,\"status\":2},\n"
              "{\"id\":9223372036854775807,\"commandId\":4,\"status\":null}]\n");
}

}  // namespace
}  // namespace remotecmd_test
