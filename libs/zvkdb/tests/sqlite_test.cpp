// The local SQLite connection: opening, faults, row ids, busy time-out
// against another process, transaction bookkeeping and the idle roll-back.
#include <chrono>
#include <cstdio>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zvkdb/CSqlite3.h>
#include <zvkdb/DbLog.h>
#include <zvkdb/Tables.h>

#include "helpers.h"

using namespace vornaldb;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = zvkdbtest::makeFixtureDatabase(root);
        db.reset(CSqlite3::openDb(path));
    }
    int count(const std::string& table) {
        return std::stoi(zvkdbtest::cli(path, "SELECT count(*) FROM " + table + ";"));
    }
    void exec(const std::string& sql) {
        int id = 0;
        db->execQuery(sql, id, NO_TABLE, DEFAULT_TIMEOUT_MS);
        ASSERT_FALSE(db->fault) << sql << " code " << db->faultCode;
    }

    vornal::test::ScratchRoot root;
    std::string path;
    std::unique_ptr<CSqlite3> db;
};

// Another process that holds an exclusive lock on a database until released
// (or for two minutes at most, should the test stop first).
class LockHolder {
public:
    LockHolder(const std::string& db, const std::string& folder)
        : marker_(folder + "/locked"), release_(folder + "/release") {
        using vornal::test::shellQuote;
        const std::string script =
            "(echo 'BEGIN EXCLUSIVE;'; echo '.shell touch " + marker_ + "'; n=0; while [ ! -e " +
            shellQuote(release_) + " ] && [ $n -lt 2400 ]; do sleep 0.05; n=$((n+1)); done; echo 'COMMIT;') | sqlite3 " +
            shellQuote(db);
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        locked_ = vornal::test::waitFor([this] { return exists(marker_); });
    }
    ~LockHolder() { wait(); }
    bool locked() const { return locked_; }
    void release() {
        if (FILE* f = std::fopen(release_.c_str(), "w")) std::fclose(f);
    }
    // Releases the lock and waits for the holder's end; its wait status.
    int wait() {
        int status = -1;
        if (pid_ > 0) {
            release();
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return status;
    }

private:
    std::string marker_, release_;
    pid_t pid_ = -1;
    bool locked_ = false;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

namespace {

// Opens path with the lines it logs and what it prints on standard output
// sent to standard error, where a death test reads them.
void openShowingMessages(const std::string& path) {
    vornal::setLogCapture([](int priority, const std::string& line) {
        std::fprintf(stderr, "log %d: %s\n", priority, line.c_str());
    });
    std::fflush(stdout);
    dup2(2, 1);
    CSqlite3::openDb(path);
}

}  // namespace

TEST(SqliteOpen, MissingFileOrEmptyPathEndsTheProcessAndCreatesNothing) {
    vornal::test::ScratchRoot root;
    // SQLITE_CANTOPEN, logged at error priority and printed.
    std::string missing = root.path() + "/DB/none.sqlite";
    EXPECT_EXIT(openShowingMessages(missing), ::testing::ExitedWithCode(1),
                "log 3: Error abriendo base de datos: [^\n]*/DB/none\\.sqlite : 14 \\. Saliendo\\.\\.\\.\n"
                "(.*\n)?Error abriendo base de datos: [^\n]*/DB/none\\.sqlite : 14\\. Saliendo\\.\\.\\.\n");
    EXPECT_FALSE(exists(missing));
    EXPECT_EXIT(CSqlite3::openDb(root.path() + "/none.sqlite"), ::testing::ExitedWithCode(1), "");
    EXPECT_FALSE(exists(root.path() + "/none.sqlite"));
    EXPECT_EXIT(openShowingMessages(""), ::testing::ExitedWithCode(1),
                "log 3: Error abriendo base de datos:  : [^\n]+\\. Saliendo\\.\\.\\.\n"
                "(.*\n)?Error abriendo base de datos:  : [^\n]+\\. Saliendo\\.\\.\\.\n");
}

TEST_F(SqliteTest, FaultDescribesTheLastOperationOnly) {
    zvkdbtest::LogCapture log;
    ResultSet missing;
    db->getTable("SELECT * FROM NoSuchTable", missing, DEFAULT_TIMEOUT_MS);
    EXPECT_TRUE(db->fault);
    EXPECT_EQ(SQLITE_ERROR, db->faultCode);
    EXPECT_EQ(0, missing.nRows);
    EXPECT_TRUE(log.contains(
        "SQLITE_CHECK_SET_RESULT query : SELECT * FROM NoSuchTable saliendo por error : 1", LOG_ERR));

    ResultSet empty;
    db->getTable("SELECT * FROM Web", empty, DEFAULT_TIMEOUT_MS);
    EXPECT_FALSE(db->fault);
    EXPECT_EQ(0, db->faultCode);
    EXPECT_EQ(0, empty.nRows);

    exec("INSERT INTO Web (Refrescar, Log) VALUES ('1', NULL)");
    ResultSet one;
    db->getTable("SELECT idWeb, Refrescar, Log FROM Web", one, DEFAULT_TIMEOUT_MS);
    ASSERT_EQ(2, one.nRows);
    EXPECT_STREQ("Refrescar", one.cell(0, 1));
    EXPECT_STREQ("1", one.cell(1, 1));
    EXPECT_EQ(nullptr, one.cell(1, 2));
}

TEST_F(SqliteTest, RowIdIsTheLastInsertOfTheConnection) {
    int id = -1;
    db->execQuery("INSERT INTO Versiones (Nombre, Version) VALUES ('a', 1)", id, "Versiones", 5000);
    EXPECT_EQ(1, id);
    db->execQuery("INSERT INTO Versiones (Nombre, Version) VALUES ('b', 1)", id, "Versiones", 5000);
    EXPECT_EQ(2, id);
    id = -1;
    db->execQuery("UPDATE Versiones SET Version = 2 WHERE idVersion = 1", id, "Versiones", 5000);
    EXPECT_EQ(2, id);
    id = -7;
    db->execQuery("INSERT INTO NoSuchTable VALUES (1)", id, NO_TABLE, 5000);
    EXPECT_TRUE(db->fault);
    EXPECT_EQ(-7, id);
}

TEST_F(SqliteTest, MoreRowsThanTheLimitIsAFault) {
    zvkdbtest::LogCapture log;
    const std::string rows =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < %d) SELECT x FROM c";
    char query[200];
    std::snprintf(query, sizeof query, rows.c_str(), ResultSet::MAX_ROWS);
    ResultSet full;
    db->getTable(query, full, DEFAULT_TIMEOUT_MS);
    EXPECT_FALSE(db->fault);
    EXPECT_EQ(ResultSet::MAX_ROWS + 1, full.nRows);

    std::snprintf(query, sizeof query, rows.c_str(), ResultSet::MAX_ROWS + 1);
    ResultSet tooMany;
    db->getTable(query, tooMany, DEFAULT_TIMEOUT_MS);
    EXPECT_TRUE(db->fault);
    EXPECT_EQ(FAULT_TOO_MANY_ROWS, db->faultCode);
    EXPECT_EQ(0, tooMany.nRows);
    EXPECT_EQ(nullptr, tooMany.cells);
    EXPECT_TRUE(log.contains("saliendo por error : 10001", LOG_ERR));
}

// The rows a walk hands over, as texts (a null cell as "<null>").
void collectRow(void* rows, int nCols, const char* const* cells) {
    std::vector<std::string> row;
    for (int c = 0; c < nCols; ++c) row.push_back(cells[c] != nullptr ? cells[c] : "<null>");
    static_cast<std::vector<std::vector<std::string>>*>(rows)->push_back(row);
}

// A walked query answers what getTable answers: the same rows (names first),
// the same fault, for every statement form, width change and failure; cell
// texts byte for byte as SQLite prints them (integers at their extremes,
// reals holding whole numbers, digits stored as text); the same again when
// the statement of the last walk is run a second time, also after its table
// changed or went away; and with empty_result_callbacks on.
TEST_F(SqliteTest, AWalkedQueryAnswersWhatGetTableAnswers) {
    exec("INSERT INTO Web (Refrescar, Log) VALUES ('1', NULL)");
    exec("INSERT INTO Web (Refrescar, Log) VALUES ('', 'x')");
    exec("INSERT INTO Web (Refrescar, Log) VALUES (-9223372036854775807 - 1, 9223372036854775807)");
    exec("INSERT INTO Web (Refrescar, Log) VALUES ('007', 2.0)");
    char tooMany[200], full[200];
    const char* recursive = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < %d) SELECT x FROM c";
    std::snprintf(full, sizeof full, recursive, ResultSet::MAX_ROWS);
    std::snprintf(tooMany, sizeof tooMany, recursive, ResultSet::MAX_ROWS + 1);
    auto compare = [&](const std::string& query) {
        SCOPED_TRACE(query.substr(0, 60));
        ResultSet table;
        db->getTable(query, table, DEFAULT_TIMEOUT_MS);
        const bool fault = db->fault;
        const int code = db->faultCode;
        std::vector<std::vector<std::string>> expected;
        for (int r = 0; r < table.nRows; ++r) {
            std::vector<std::string> row;
            for (int c = 0; c < table.nCols; ++c) row.push_back(table.cell(r, c) != nullptr ? table.cell(r, c) : "<null>");
            expected.push_back(row);
        }

        std::vector<std::vector<std::string>> walked;
        const bool answered = db->walkTable(query, &collectRow, &walked, DEFAULT_TIMEOUT_MS);
        EXPECT_EQ(fault, db->fault);
        EXPECT_EQ(code, db->faultCode);
        EXPECT_EQ(!fault, answered);
        if (!answered) walked.clear();
        EXPECT_EQ(expected, walked);
    };
    const std::vector<std::string> queries = {
        "SELECT idWeb, Refrescar, Log FROM Web",
        "SELECT * FROM Web WHERE 0",
        "SELECT 1 AS a, 2 AS b; SELECT 3, 4",
        "SELECT * FROM Web WHERE 0; SELECT 5 AS five",
        "SELECT 1; SELECT 1, 2",
        "SELECT * FROM NoSuchTable",
        "SELECT 1; SELECT * FROM NoSuchTable",
        "SELECT x'41004243', 0.1, 1e300, -7, 9223372036854775807",
        "SELECT -9223372036854775807 - 1, -1, 0, 9, 10, -10, 99, 100, -100, 1000000007, 4294967296",
        "SELECT -9223372036854775808, 2.0, -0.0, 1e20, CAST(3 AS REAL), '12', '-0', x'3132', NULL",
        "SELECT Refrescar, typeof(Refrescar), Log * 1, -idWeb FROM Web",
        "  ; -- nothing\n",
        "SELECT 6 -- a comment after the statement",
        full,
        tooMany,
    };
    for (int pass = 0; pass < 2; ++pass)
        for (const std::string& query : queries) compare(query);

    const std::string kept = "SELECT * FROM Web";
    compare(kept);
    compare(kept);
    exec("ALTER TABLE Web ADD COLUMN Extra INTEGER DEFAULT -5");
    compare(kept);
    exec("DROP TABLE Web");
    compare(kept);

    exec("PRAGMA empty_result_callbacks = 1");
    for (const char* query : {"SELECT 1 AS a WHERE 0", "SELECT 1 AS a WHERE 0; SELECT 2, 3",
                                     "SELECT 1 AS a; SELECT 2 AS b WHERE 0"})
        compare(query);
}

// A connection for one thread goes without SQLite's own lock and works as
// any other.
TEST_F(SqliteTest, AConnectionForOneThreadGoesWithoutSqlitesLock) {
    EXPECT_NE(nullptr, sqlite3_db_mutex(db->db));
    std::unique_ptr<CSqlite3> one(CSqlite3::openDb(path, CSqlite3::Threads::One));
    EXPECT_EQ(nullptr, sqlite3_db_mutex(one->db));
    int id = 0;
    one->execQuery("INSERT INTO Web (Refrescar) VALUES (3)", id, NO_TABLE, DEFAULT_TIMEOUT_MS);
    ASSERT_FALSE(one->fault) << one->faultCode;
    std::vector<std::vector<std::string>> walked;
    EXPECT_TRUE(one->walkTable("SELECT Refrescar FROM Web WHERE idWeb = " + std::to_string(id), &collectRow,
                               &walked, DEFAULT_TIMEOUT_MS));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"Refrescar"}, {"3"}}), walked);
}

TEST_F(SqliteTest, ALockHeldByAnotherProcessTimesOutWithTheBusyCode) {
    LockHolder holder(path, root.path());
    ASSERT_TRUE(holder.locked());

    // The call's own time-out, not the standing 5000 ms (bound loosely: a
    // loaded machine stretches every wait).
    auto start = std::chrono::steady_clock::now();
    ResultSet rs;
    db->getTable("SELECT * FROM Web", rs, 300);
    double waited = secondsSince(start);
    EXPECT_TRUE(db->fault);
    EXPECT_EQ(SQLITE_BUSY, db->faultCode);
    EXPECT_GE(waited, 0.25);
    EXPECT_LT(waited, 4.0);

    int id = 0;
    db->execQuery("INSERT INTO Web (Refrescar) VALUES (1)", id, "Web", 200);
    EXPECT_EQ(SQLITE_BUSY, db->faultCode);

    // Back on the standing 5000 ms the next statement outlasts the lock,
    // released half a second into its wait.
    start = std::chrono::steady_clock::now();
    std::thread releaser([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        holder.release();
    });
    db->execQuery("INSERT INTO Web (Refrescar) VALUES (1)", id, "Web", DEFAULT_TIMEOUT_MS);
    releaser.join();
    EXPECT_FALSE(db->fault) << db->faultCode;
    EXPECT_GE(secondsSince(start), 0.5);
    EXPECT_EQ(0, holder.wait());
}

TEST_F(SqliteTest, TransactionsAreTrackedByTheExactStatements) {
    zvkdbtest::LogCapture log;
    db->beginTransaction();
    EXPECT_FALSE(db->fault);
    EXPECT_TRUE(db->inTransaction);
    exec("INSERT INTO Web (Refrescar) VALUES (1)");
    db->Commit();
    EXPECT_FALSE(db->inTransaction);
    // The line gives the whole seconds between BEGIN and COMMIT, whatever
    // second boundaries fell between them.
    const auto spent = [&] { return std::to_string(db->transactionEnd - db->transactionStart); };
    EXPECT_GE(db->transactionEnd, db->transactionStart);
    EXPECT_TRUE(log.contains("COMMIT: Tiempo de transaccion : " + spent(), LOG_DEBUG)) << log.all();
    EXPECT_EQ(1, count("Web"));

    db->Rollback();  // nothing open: only a fault
    EXPECT_TRUE(db->fault);
    EXPECT_TRUE(log.contains("ROLLBACK: Tiempo de transaccion : " + spent(), LOG_DEBUG)) << log.all();

    // The connection's own state counts, whatever the statement's text.
    for (const char* begin : {"begin transaction", "BEGIN TRANSACTION;", "BEGIN"}) {
        exec(begin);
        EXPECT_TRUE(db->inTransaction) << begin;
        exec("ROLLBACK");
        EXPECT_FALSE(db->inTransaction) << begin;
    }
}

TEST_F(SqliteTest, IdleTransactionIsRolledBackAfterTheLimit) {
    time_t now = 1000;
    db->setClock([&now] { return now; });
    zvkdbtest::LogCapture log;

    db->beginTransaction();
    now = 1005;
    exec("INSERT INTO Web (Refrescar) VALUES (1)");
    now = 1025;  // 20 s of silence: kept
    db->checkBDBlocked();
    EXPECT_TRUE(db->inTransaction);
    EXPECT_FALSE(log.contains("Desbloqueando BBDD"));

    // A read counts as activity; failing statements do not (a BEGIN refused
    // "within a transaction", a bad statement), or a peer retrying would keep
    // a transaction whose owner is gone alive for good.
    ResultSet rs;
    db->getTable("SELECT * FROM Web", rs, DEFAULT_TIMEOUT_MS);
    now = 1040;
    for (const char* failing : {"BEGIN TRANSACTION", "SELECT nocolumn FROM Web"}) {
        int id = 0;
        db->execQuery(failing, id, NO_TABLE, DEFAULT_TIMEOUT_MS);
        EXPECT_TRUE(db->fault) << failing;
        db->getTable(failing, rs, DEFAULT_TIMEOUT_MS);
        EXPECT_TRUE(db->fault) << failing;
    }
    EXPECT_TRUE(db->inTransaction);
    now = 1045;
    db->checkBDBlocked();
    EXPECT_TRUE(db->inTransaction);

    now = 1046;
    db->checkBDBlocked();
    EXPECT_FALSE(db->inTransaction);
    EXPECT_TRUE(log.contains("Desbloqueando BBDD", LOG_INFO));
    EXPECT_EQ(0, count("Web"));

    // Nothing open: nothing to do.
    now = 5000;
    db->checkBDBlocked();
    EXPECT_FALSE(db->fault);
}

TEST_F(SqliteTest, TransactionEndedBySqliteItselfIsForgotten) {
    time_t now = 1000;
    db->setClock([&now] { return now; });
    db->beginTransaction();
    // Ended behind the bookkeeping's back, as SQLite does after some errors.
    sqlite3_exec(db->db, "ROLLBACK", nullptr, nullptr, nullptr);
    now = 1100;
    db->checkBDBlocked();
    EXPECT_FALSE(db->inTransaction);
}

TEST_F(SqliteTest, AbandonedTransactionIsReleasedForOtherProcesses) {
    db->setIdleLimit(0);
    db->beginTransaction();
    exec("INSERT INTO Versiones (Nombre, Version) VALUES ('x', 1)");
    exec("UPDATE Versiones SET Version = 2");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    db->checkBDBlocked();
    EXPECT_FALSE(db->inTransaction);

    int status = -1;
    std::string out = zvkdbtest::cli(path, "INSERT INTO Versiones (Nombre, Version) VALUES ('y', 5);"
                                           "SELECT Nombre, Version FROM Versiones;",
                                     &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("'y',5\n", out);
}

TEST_F(SqliteTest, SecretValuesStayOutOfTheLog) {
    zvkdbtest::LogCapture log;
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    exec("INSERT INTO ScramblingKeysGlobal (Mode, System, Odd, Even) VALUES (1, 'VS', '" + key +
         "', 'it''s " + key + "')");
    exec("UPDATE usuario SET clave = 'hunter2' WHERE usuario = 'admin'");
    exec("UPDATE Entradas SET ClaveDescifrarSITASK = 'ABCDEF0123' WHERE idEntrada = 1");
    int id = 0;
    db->execQuery("UPDATE ScramblingKeys SET Odd = '" + key + "' WHERE nocolumn = 1", id, NO_TABLE,
                  DEFAULT_TIMEOUT_MS);
    ASSERT_TRUE(db->fault);
    std::string all = log.all();
    for (const char* secret : {"00112233445566778899AABBCCDDEEFF", "hunter2", "ABCDEF0123"})
        EXPECT_EQ(std::string::npos, all.find(secret)) << all;
    EXPECT_TRUE(log.contains("execQuery query : UPDATE usuario SET clave = '***' WHERE usuario = '***'"));

    exec("INSERT INTO Versiones (Nombre, Version) VALUES ('Entradas', 3)");
    EXPECT_TRUE(log.contains("VALUES ('Entradas', 3)"));
}

// Every way of opening a transaction is rolled back when idle, and the rest
// of that transaction is refused until the caller begins again or rolls
// back: nothing of it lands, neither before nor after the roll-back.
TEST_F(SqliteTest, AnyOpenedTransactionIsRolledBackWhenIdleAndItsRestRefused) {
    struct Opening {
        const char* statement;
        bool throughGetTable;
    };
    const Opening openings[] = {{"BEGIN", false},           {"BEGIN IMMEDIATE", false},
                                {"begin transaction;", false}, {"  Begin Exclusive ; ", false},
                                {"BEGIN", true},            {"SAVEPOINT s1", false}};
    time_t now = 1000;
    db->setClock([&now] { return now; });
    for (const Opening& o : openings) {
        SCOPED_TRACE(o.statement);
        int id = 0;
        if (o.throughGetTable) {
            ResultSet rs;
            db->getTable(o.statement, rs, DEFAULT_TIMEOUT_MS);
        } else {
            db->execQuery(o.statement, id, NO_TABLE, DEFAULT_TIMEOUT_MS);
        }
        ASSERT_FALSE(db->fault) << db->faultCode;
        EXPECT_TRUE(db->inTransaction);
        exec("INSERT INTO Versiones (Nombre, Version) VALUES ('before', 1)");
        now += 21;
        db->checkBDBlocked();
        EXPECT_FALSE(db->inTransaction);

        // The caller goes on with its transaction: refused, COMMIT too.
        for (const char* later : {"INSERT INTO Versiones (Nombre, Version) VALUES ('after', 2)",
                                  "COMMIT", "END"}) {
            db->execQuery(later, id, NO_TABLE, DEFAULT_TIMEOUT_MS);
            EXPECT_TRUE(db->fault) << later;
            EXPECT_EQ(CSqlite3::FAULT_TRANSACTION_ABANDONED, db->faultCode) << later;
        }
        ResultSet read;
        db->getTable("SELECT * FROM Versiones", read, DEFAULT_TIMEOUT_MS);
        EXPECT_EQ(CSqlite3::FAULT_TRANSACTION_ABANDONED, db->faultCode);
        EXPECT_EQ("", zvkdbtest::cli(path, "SELECT Nombre FROM Versiones;"));

        // Its ROLLBACK (or a new BEGIN) ends the refusal.
        db->execQuery("rollback", id, NO_TABLE, DEFAULT_TIMEOUT_MS);
        exec("INSERT INTO Versiones (Nombre, Version) VALUES ('later', 3)");
        exec("DELETE FROM Versiones");
    }
}

TEST_F(SqliteTest, AConfinedConnectionTouchesNoOtherFile) {
    db->confine();
    const std::string other = root.path() + "/copy.sqlite";
    // Refused by the authorizer (SQLITE_AUTH) or by SQLite's own switches.
    const std::string refused[] = {
        "VACUUM INTO '" + other + "'",
        "ATTACH DATABASE '" + other + "' AS other",
        "ATTACH 'file:" + other + "?mode=rwc' AS other",
        "SELECT fts3_tokenizer('simple')",
        "SELECT hex(FTS3_TOKENIZER('porter'))",
        "SELECT load_extension('" + other + "')",
        "PRAGMA temp_store_directory = '" + root.path() + "'",
        "PRAGMA temp_store = FILE",
        // Settings of the connection, kept for every later caller.
        "PRAGMA locking_mode = EXCLUSIVE",
        "PRAGMA main.journal_mode = OFF",
        "PRAGMA synchronous = OFF",
        "PRAGMA query_only = 1",
        "PRAGMA max_page_count = 1",
        "PRAGMA writable_schema = ON",
        "PRAGMA foreign_keys",
    };
    for (const std::string& sql : refused) {
        int id = 0;
        db->execQuery(sql, id, NO_TABLE, DEFAULT_TIMEOUT_MS);
        EXPECT_TRUE(db->fault) << sql;
        EXPECT_TRUE(db->faultCode == SQLITE_AUTH || db->faultCode == SQLITE_ERROR) << sql;
        ResultSet rs;
        db->getTable(sql, rs, DEFAULT_TIMEOUT_MS);
        EXPECT_TRUE(db->fault) << sql;
        EXPECT_EQ(0, rs.nRows) << sql;
        EXPECT_FALSE(exists(other)) << sql;
    }
    // The database's own work goes on, compaction included, and the sqlite3
    // CLI writes beside it at once.
    exec("INSERT INTO Versiones (Nombre, Version) VALUES ('x', 1)");
    exec("VACUUM");
    EXPECT_EQ(1, count("Versiones"));
    int status = -1;
    zvkdbtest::cli(path, "INSERT INTO Versiones (Nombre, Version) VALUES ('cli', 2);", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(2, count("Versiones"));
    // The table descriptions stay readable.
    for (const char* sql : {"PRAGMA table_info(Versiones)", "PRAGMA main.index_list('Versiones')",
                            "SELECT name FROM pragma_table_info('Versiones')"}) {
        ResultSet rs;
        db->getTable(sql, rs, DEFAULT_TIMEOUT_MS);
        EXPECT_FALSE(db->fault) << sql << " " << db->faultCode;
    }
}

TEST_F(SqliteTest, AStatementOverTheTimeLimitIsInterrupted) {
    db->setStatementTimeLimit(300);
    const auto start = std::chrono::steady_clock::now();
    ResultSet rs;
    db->getTable("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                 "SELECT count(*) FROM c",
                 rs, DEFAULT_TIMEOUT_MS);
    EXPECT_EQ(SQLITE_INTERRUPT, db->faultCode);
    int id = 0;
    db->execQuery("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                  "INSERT INTO Versiones (Nombre, Version) SELECT 'n', x FROM c",
                  id, NO_TABLE, DEFAULT_TIMEOUT_MS);
    EXPECT_EQ(SQLITE_INTERRUPT, db->faultCode);
    EXPECT_LT(secondsSince(start), 30.0);
    // The next statement gets its own time.
    exec("INSERT INTO Versiones (Nombre, Version) VALUES ('x', 1)");
    EXPECT_EQ(1, count("Versiones"));
}

TEST(SqliteOpen, AFileThatIsNotADatabaseEndsTheProcess) {
    vornal::test::ScratchRoot root;
    root.write("/text.sqlite", std::string(4096, 'x'));
    EXPECT_EXIT(openShowingMessages(root.file("/text.sqlite")), ::testing::ExitedWithCode(1),
                "Error abriendo base de datos: [^\n]*/text\\.sqlite : 26 \\. Saliendo");
}

// Statements on the tables that hold secrets lose every literal, whatever
// its form; other statements are logged whole.
TEST(DbLog, SecretsLeaveNoLiteralInTheLog) {
    struct Case {
        const char* sql;
        const char* logged;
    };
    const Case cases[] = {
        {"INSERT INTO usuario VALUES (7, 'admin', 'hunter2', 1, 0, 'S355', 1)",
         "INSERT INTO usuario VALUES (***, '***', '***', ***, ***, '***', ***)"},
        {"insert into \"ScramblingKeys\" select 1, 2, 3, \"VS\", x'00AB', 4.5e3, -7, 8, 9, 10, 11, 12",
         "insert into \"***\" select ***, ***, ***, \"***\", x'***', ***, -***, ***, ***, ***, ***, ***"},
        {"UPDATE usuario SET session = 1234567 WHERE idUsuario = 1",
         "UPDATE usuario SET session = *** WHERE idUsuario = ***"},
        {"UPDATE [Entradas] SET ClaveDescifrarSITASK = 0xDEADBEEF",
         "UPDATE [Entradas] SET ClaveDescifrarSITASK = ***"},
        {"INSERT INTO Versiones (Nombre, Version) VALUES ('usuario', 3)",
         "INSERT INTO Versiones (Nombre, Version) VALUES ('usuario', 3)"},
        // Bare words where a value stands: SQLite takes them for names, the
        // caller meant a secret.
        {"UPDATE usuario SET clave = SECRETA09 WHERE idUsuario = 1",
         "UPDATE usuario SET clave = *** WHERE idUsuario = ***"},
        {"SELECT * FROM usuario WHERE clave IN (Bare1, 'q') OR clave NOT LIKE bare2 AND session==bare3",
         "SELECT * FROM usuario WHERE clave IN (***, '***') OR clave NOT LIKE *** AND session==***"},
        {"INSERT INTO usuario (idUsuario, clave) VALUES (2, upper(bare4)) -- NULL",
         "INSERT INTO usuario (***, ***) VALUES (***, upper(***)) -- NULL"},
        // A column after a comma of a SET list keeps its name.
        {"UPDATE EntradasGlobal SET TSID = 5,ONID = 7, clave = bare5 WHERE idEntradasGlobal = 3",
         "UPDATE EntradasGlobal SET TSID = ***,ONID = ***, clave = *** WHERE idEntradasGlobal = ***"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.logged, loggableStatement(c.sql));
    for (const char* secret :
         {"hunter2", "S355", "1234567", "DEADBEEF", "00AB", "SECRETA09", "Bare1", "bare2", "bare3", "bare4", "bare5"}) {
        for (const Case& c : cases) {
            if (std::string(c.sql).find(secret) != std::string::npos) {
                EXPECT_EQ(std::string::npos, loggableStatement(c.sql).find(secret)) << c.sql;
            }
        }
    }
}

TEST(DbLog, DatabaseErrorsUseTheCommonForm) {
    zvkdbtest::LogCapture log;
    logDatabaseError(4, 5, "network", 120);
    logDatabaseError(0, -505, "sync", 7);
    EXPECT_TRUE(log.contains("Error accesing database (4). Code error : 5 in file network, line 120\n",
                             LOG_ERR));
    EXPECT_TRUE(log.contains("Error accesing database. Code error : -505 in file sync, line 7\n",
                             LOG_ERR));
}
