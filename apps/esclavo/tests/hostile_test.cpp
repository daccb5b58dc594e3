// The agent under attack by a hostile client on the chassis network: each
// attack, replayed by a Python peer, leaves the agent serving the
// controller's calls in time, within bounded memory and without a sanitizer
// report.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <constants/platform.h>
#include <moduleipc/zvkStatusAlarm.h>
#include <testsupport/testsupport.h>

#include "agent_fixture.h"
#include "running_agent.h"

namespace {

using namespace esclavo_test;

// Resident memory of a process, in KiB.
long residentKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// One attack and the controller's call beside it: the JSON line of the peer.
std::string attack(const std::string& name, const std::string& stolenDir)
{
    std::string out;
    vornal::test::runCommand("STOLEN_DIR=" + vornal::test::shellQuote(stolenDir) + " " +
                                 vornal::test::shellQuote(vornal::test::python()) + " " +
                                 vornal::test::shellQuote(vornal::test::requiredEnv("ESCLAVO_HOSTILE_PEER")) +
                                 " http://127.0.0.1:8087/RPC2 " + name,
                             &out);
    return out;
}

TEST(HostileClient, EveryAttackLeavesTheAgentServingTheController)
{
    // Memory is measured for the agent, not for the sanitizer's quarantine of
    // freed blocks (256 MiB by default, filled by any long query).
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           (std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=16").c_str(), 1);
    RunningAgent a;
    ASSERT_TRUE(portOpen(8087)) << readText(a.err);
    const std::string stolen = a.module.root().path();

    // Attack, and what the peer must report of it (the refusal fault of the
    // XML screening is -503; SQL refusals answer SQLite's codes 23 or 1, a
    // query over SQLite's memory 7, one over the time limit 9).
    struct Case {
        const char* name;
        const char* outcome;
    };
    const Case cases[] = {
        {"i8", R"J("attack": [-503, -503, -503, -503, -503, -503])J"},
        {"entities", R"J("attack": [-503])J"},
        {"screen", R"J("attack": [-503, -503, -503, -503, -503, -503, -503, -503])J"},
        {"pragma", R"J("attack": [23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 0, 0, 0])J"},
        {"sql", R"J("attack": [23, 23, 23, 23, 1, 1, 1, 1, 1, 1, 7])J"},
        {"slow", R"J("attack": true)J"},
        {"noread", R"J("attack": true)J"},
        {"idle", R"J("attack": 500)J"},
        {"endless", R"J("attack": [9, true])J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The SQL attack runs under strace: the agent opens no file but its
        // databases meanwhile.
        const bool traced = std::string(c.name) == "sql";
        const std::string trace = a.module.file("/tmp/sql.trace");
        const std::string tracerPid = a.module.file("/tmp/strace.pid");
        if (traced) {
            ASSERT_EQ(0, vornal::test::runCommand(
                             "strace -f -qq -e trace=accept4,open,openat,creat,rename,unlink -o " +
                             vornal::test::shellQuote(trace) + " -p " +
                             std::to_string(a.agent->pid()) + " >/dev/null 2>&1 & echo $! > " +
                             vornal::test::shellQuote(tracerPid)));
            ASSERT_TRUE(waitFor([&] { return access(trace.c_str(), F_OK) == 0; }, 10000));
            usleep(500000);
        }
        const std::string line = attack(c.name, stolen);
        if (traced) {
            const pid_t tracer = std::atoi(readText(tracerPid).c_str());
            ASSERT_GT(tracer, 0);
            kill(tracer, SIGTERM);
            waitFor([&] { return kill(tracer, 0) != 0; }, 10000);
            // Attached while the calls came in.
            EXPECT_NE(readText(trace).find("accept4("), std::string::npos);
            std::istringstream lines(readText(trace));
            for (std::string l; std::getline(lines, l);) {
                const size_t q = l.find('"');
                if (q == std::string::npos)
                    continue;
                const std::string path = l.substr(q + 1, l.find('"', q + 1) - q - 1);
                bool database = false;
                for (const std::string& db :
                     {vornal::DB_CONFIG_LOCAL, vornal::DB_TEMP_LOCAL, vornal::DB_TEMP_MORVAND})
                    database = database || path.rfind(a.module.file(db), 0) == 0;
                EXPECT_TRUE(database) << l;
            }
        }
        EXPECT_NE(line.find(c.outcome), std::string::npos) << line;
        if (std::string(c.name) == "pragma") {
            // The connection kept no lock: the module's other writers go on at once.
            std::string out;
            EXPECT_EQ(0, vornal::test::runCommand(
                             "sqlite3 " + vornal::test::shellQuote(a.module.file(vornal::DB_CONFIG_LOCAL)) +
                                 " 'INSERT INTO hostil VALUES (2); SELECT count(*) FROM hostil;' 2>&1",
                             &out))
                << out;
            EXPECT_EQ("2\n", out);
        }
        EXPECT_NE(line.find(R"J("answered": true)J"), std::string::npos) << line;
        EXPECT_NE(line.find(R"J("after": true)J"), std::string::npos) << line;
        ASSERT_TRUE(a.agent->running()) << readText(a.err);
        std::fprintf(stderr, "after %s: %ld KiB resident\n", c.name, residentKiB(a.agent->pid()));
    }
    // Secrets in any literal form stay out of the agent's and the library's
    // lines, also for a statement that fails.
    callAgent({
        R"J(["ExecQuery", ["ConfDB", "usuario", "INSERT INTO usuario VALUES (9, 'op', 's3cr3tpw', 1, 0, \"sess42x\", 1)"]])J",
        R"J(["ExecQuery", ["ConfDB", "usuario", "UPDATE usuario SET session = 987654321 WHERE nocolumn = 'op'"]])J",
        R"J(["GetTable", ["ConfDB", "SELECT * FROM usuario WHERE clave = 's3cr3tpw'"]])J",
        R"J(["ExecQuery", ["ConfDB", "usuario", "UPDATE usuario SET clave = SECRETA09 WHERE idUsuario = 9"]])J",
    });
    for (const char* secret : {"s3cr3tpw", "sess42x", "987654321", "SECRETA09"})
        EXPECT_EQ(readText(a.err).find(secret), std::string::npos) << secret;
    EXPECT_NE(readText(a.err).find("INSERT INTO usuario VALUES (***"), std::string::npos);

    // A lock word naming a thread that does not exist (a crashed or foreign
    // writer's): the status call answers with that block unavailable, again
    // and again.
    {
        shm_cam_zvkStatus cam(1);
        ASSERT_EQ(0, cam.link_to_shared_memory());
        ASSERT_NE(0, cam.load_field<uint8_t>(vornal::shm::Cam::CAMINFO_VERSION));
        __atomic_store_n(reinterpret_cast<int*>(static_cast<void*>(cam.mutex_at(vornal::shm::Cam::CAM_MUTEX))),
                         999999, __ATOMIC_SEQ_CST);
    }
    const std::string status = R"J(["GetAlarmasEstadoControlador", [0]])J";
    const std::vector<std::string> replies = callAgent({status, status});
    ASSERT_EQ(2u, replies.size());
    for (const std::string& reply : replies)
        EXPECT_EQ(0, nlohmann::json::parse(reply).at(0)) << reply;
    ASSERT_TRUE(a.agent->running()) << readText(a.err);
    EXPECT_NE(readText(a.err).find("mutex held by thread 999999, which does not exist; block unavailable"),
              std::string::npos);

    EXPECT_FALSE(access((stolen + "/stolen.sqlite").c_str(), F_OK) == 0);
    EXPECT_FALSE(access((stolen + "/stolen2.sqlite").c_str(), F_OK) == 0);
    const long rss = residentKiB(a.agent->pid());
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, 512 * 1024) << "KiB";
    const std::string log = readText(a.err);
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

}  // namespace
