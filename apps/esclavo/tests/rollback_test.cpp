// A transaction that the controller opened and then left idle is rolled
// back by the agent, without waiting for another call, and the database is
// free again for the module's other processes.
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
    const std::vector<std::string> replies = callAgent({
        R"J(["ExecQuery", ["ConfDB", "NO_TABLE", "BEGIN TRANSACTION"]])J",
        R"J(["ExecQuery", ["ConfDB", "configuracionWeb", "INSERT INTO configuracionWeb (nombre) VALUES ('lost')"]])J",
        R"J(["ExecQuery", ["TempDB", "NO_TABLE", "BEGIN TRANSACTION"]])J",
        R"J(["ExecQuery", ["TempDB", "Web", "INSERT INTO Web (Refrescar) VALUES (1)"]])J",
    });
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[1], "[0, 1]");
    EXPECT_EQ(otherWriter(a.module.file(vornal::DB_TEMP_LOCAL)), SQLITE_BUSY);

    // More than 20 s without a statement, and no call at all meanwhile.
    ASSERT_TRUE(waitFor([&] { return readText(a.err).find("Desbloqueando BBDD") != std::string::npos &&
                                     otherWriter(a.module.file(vornal::DB_TEMP_LOCAL)) == SQLITE_OK; },
                        20000 + PATIENT_WAIT_MS))
        << readText(a.err);
    const std::vector<std::string> after = callAgent({
        R"J(["GetTable", ["ConfDB", "SELECT count(*) FROM configuracionWeb"]])J",
        R"J(["GetTable", ["TempDB", "SELECT Refrescar FROM Web"]])J",
    });
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], R"J([0, [[{"base64": "count(*)"}], [{"base64": "0"}]]])J");
    EXPECT_EQ(after[1], R"J([0, [[{"base64": "Refrescar"}], [{"base64": "7"}]]])J");
}

}  // namespace
