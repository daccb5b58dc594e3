// A transaction that the controller opened and then left idle is rolled
// back by the agent, without waiting for another call, the database is free
// again for the module's other processes, and no later statement of that
// transaction lands.
#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include <constants/platform.h>

#include "agent_fixture.h"
#include "running_agent.h"

namespace {

using namespace esclavo_test;

// A write from another connection, as the module's database manager makes
// them; its SQLite code.
int otherWriter(const std::string& file)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        return -1;
    sqlite3_busy_timeout(db, 200);
    const int rc = sqlite3_exec(db, "INSERT INTO Web (Refrescar) VALUES (7)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc;
}

TEST(IdleTransaction, RolledBackAfterTwentySecondsOfSilence)
{
    // A pid file that cannot be written only costs a warning.
    RunningAgent a(nullptr, {"-p", "/var/run/missing/esclavo.pid"});
    ASSERT_TRUE(portOpen(8087)) << readText(a.err);
    EXPECT_NE(readText(a.err).find("No se puede crear el pidfile: /var/run/missing/esclavo.pid, se "
                                   "continua pero puede provocar errores si existen multiples "
                                   "instancias"),
              std::string::npos);
    // Transactions opened in three forms other than "BEGIN TRANSACTION", one
    // of them through GetTable.
    const std::vector<std::string> replies = callAgent({
        R"J(["ExecQuery", ["ConfDB", "NO_TABLE", "begin transaction;"]])J",
        R"J(["ExecQuery", ["ConfDB", "configuracionWeb", "INSERT INTO configuracionWeb (nombre) VALUES ('lost')"]])J",
        R"J(["ExecQuery", ["TempDB", "NO_TABLE", "BEGIN IMMEDIATE"]])J",
        R"J(["ExecQuery", ["TempDB", "Web", "INSERT INTO Web (Refrescar) VALUES (1)"]])J",
        R"J(["GetTable", ["SIDB", "BEGIN"]])J",
        R"J(["ExecQuery", ["SIDB", "Web", "INSERT INTO Web (Refrescar) VALUES (2)"]])J",
    });
    ASSERT_EQ(replies.size(), 6u);
    EXPECT_EQ(replies[1], "[0, 1]");
    EXPECT_EQ(replies[4], "[0, []]");
    EXPECT_EQ(otherWriter(a.module.file(vornal::DB_TEMP_LOCAL)), SQLITE_BUSY);
    EXPECT_EQ(otherWriter(a.module.file(vornal::DB_TEMP_MORVAND)), SQLITE_BUSY);

    // More than 20 s without a statement, and no call at all meanwhile. The
    // databases are freed one after the other: each takes its one write once
    // it is free, and not again while the wait goes on for the other.
    bool localWritten = false;
    bool morvandWritten = false;
    ASSERT_TRUE(waitFor(
        [&] {
            if (readText(a.err).find("Desbloqueando BBDD") == std::string::npos)
                return false;
            if (!localWritten)
                localWritten = otherWriter(a.module.file(vornal::DB_TEMP_LOCAL)) == SQLITE_OK;
            if (!morvandWritten)
                morvandWritten = otherWriter(a.module.file(vornal::DB_TEMP_MORVAND)) == SQLITE_OK;
            return localWritten && morvandWritten;
        },
        20000 + PATIENT_WAIT_MS))
        << readText(a.err);

    // The controller, unaware, goes on with its transaction: nothing of it
    // lands, its COMMIT fails, and its ROLLBACK lets the next work through.
    const std::vector<std::string> after = callAgent({
        R"J(["ExecQuery", ["ConfDB", "configuracionWeb", "INSERT INTO configuracionWeb (nombre) VALUES ('half')"]])J",
        R"J(["ExecQuery", ["ConfDB", "NO_TABLE", "COMMIT"]])J",
        R"J(["GetTable", ["TempDB", "SELECT Refrescar FROM Web"]])J",
        R"J(["ExecQuery", ["ConfDB", "NO_TABLE", "ROLLBACK"]])J",
        R"J(["GetTable", ["ConfDB", "SELECT count(*) FROM configuracionWeb"]])J",
        R"J(["ExecQuery", ["TempDB", "NO_TABLE", "ROLLBACK"]])J",
        R"J(["GetTable", ["TempDB", "SELECT Refrescar FROM Web"]])J",
    });
    ASSERT_EQ(after.size(), 7u);
    EXPECT_EQ(after[0], "[4, 0]");
    EXPECT_EQ(after[1], "[4, 0]");
    EXPECT_EQ(after[2], "[4, []]");
    EXPECT_EQ(after[4], R"J([0, [[{"base64": "count(*)"}], [{"base64": "0"}]]])J");
    EXPECT_EQ(after[6], R"J([0, [[{"base64": "Refrescar"}], [{"base64": "7"}]]])J");

    // What the module's other processes see.
    const auto cli = [&](const std::string& db, const std::string& sql) {
        std::string out;
        vornal::test::runCommand("sqlite3 " + vornal::test::shellQuote(a.module.file(db)) + " " +
                                     vornal::test::shellQuote(sql),
                                 &out);
        return out;
    };
    EXPECT_EQ(cli(vornal::DB_CONFIG_LOCAL, "SELECT count(*) FROM configuracionWeb;"), "0\n");
    EXPECT_EQ(cli(vornal::DB_TEMP_LOCAL, "SELECT Refrescar FROM Web;"), "7\n");
    EXPECT_EQ(cli(vornal::DB_TEMP_MORVAND, "SELECT Refrescar FROM Web;"), "7\n");
}

}  // namespace
