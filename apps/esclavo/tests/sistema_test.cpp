// The system and file methods against the running agent, called with
// Python's XML-RPC client: identity from fixture files and rows made with the
// sqlite3 CLI, an input's stream time against python3-thrift's reading of
// the real PSI/SI task fed by fpgasim, board commands reaching recording stand-ins, the
// FPGA image, the web refresh flag and a table of file cases.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <headendcommon/identity.h>
#include <platform/files.h>
#include <testsupport/testsupport.h>

#include "agent_suite.h"
#include "fed_task.h"

namespace {

using namespace esclavo_test;
using vornal::test::runCommand;
using vornal::test::shellQuote;

std::string sql(const RunningAgent& a, const std::string& db, const std::string& statement)
{
    std::string out;
    runCommand("sqlite3 " + shellQuote(a.module.file(db)) + " " + shellQuote(statement), &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A board program that records its arguments, one per line, in
// /tmp/<name>.args of the platform root.
void recordingProgram(const RunningAgent& a, const std::string& boardPath)
{
    const std::string name = boardPath.substr(boardPath.rfind('/') + 1);
    const std::string path = a.module.file(boardPath);
    a.module.root().write(boardPath, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HEADEND_ROOT/tmp/" + name +
                                         ".args.tmp\"\nmv \"$HEADEND_ROOT/tmp/" + name + ".args.tmp\" \"$HEADEND_ROOT/tmp/" +
                                         name + ".args\"\n");
    chmod(path.c_str(), 0755);
}

std::string recorded(const RunningAgent& a, const std::string& name)
{
    const std::string file = "/tmp/" + name + ".args";
    if (!waitFor([&] { return vornal::FileExists(file); }, 5000))
        return "(not run)";
    return readText(a.module.file(file));
}

// One agent for the tests that need no module of their own.
class SystemMethods : public AgentSuite {};

TEST_F(SystemMethods, IdentityFromTheBoardFilesAndTheLabelRow)
{
    RunningAgent& a = *agent_;
    a.module.root().write(vornal::FILE_HOSTNAME, "modulo-3\n");
    a.module.root().write(vornal::FILE_CURRENT_VERSION, "2.4.1  \n");
    a.module.root().write(vornal::DT_SERIAL, std::string("SN0042\0", 7));
    a.module.root().write(vornal::DT_HW_VERSION, "B2\n");
    a.module.root().write(vornal::DT_MAC, "00:11:22:33:44:55\n");
    const int model = vornal::getNumModeloModulo("");
    auto identity = [&](const std::string& label) {
        return "[0, \"modulo-3\", \"" + label + "\", \"00:11:22:33:44:55\", " + std::to_string(model) +
               ", \"SN0042\", \"B2\", \"2.4.1\"]";
    };
    struct Case {
        const char* rows;  // statements run before the call
        std::string label;
    } cases[] = {
        {"", "modulo-3"},  // no row: the host name
        {"INSERT INTO configuracionWeb (nombre, valor) VALUES ('identificacion_equipo', 'Rack 1, slot 3');",
         "Rack 1, slot 3"},
        {"UPDATE configuracionWeb SET valor = NULL;", "NULL"},
        {"UPDATE configuracionWeb SET valor = '';", "modulo-3"},
    };
    for (const Case& c : cases) {
        sql(a, vornal::DB_CONFIG_LOCAL, c.rows);
        EXPECT_EQ(call("ActualizaIdentificacion", "[]"), identity(c.label)) << c.rows;
    }

    vornal::DeleteFile(vornal::FILE_CURRENT_VERSION);
    EXPECT_EQ(call("ActualizaIdentificacion", "[]"), "[-90]");
    a.module.root().write(vornal::FILE_CURRENT_VERSION, "2.4.1\n");
    vornal::DeleteFile(vornal::FILE_HOSTNAME);
    EXPECT_EQ(call("ActualizaIdentificacion", "[]"), "[-90]");
    a.module.root().write(vornal::FILE_HOSTNAME, "modulo-3\n");
    sql(a, vornal::DB_CONFIG_LOCAL, "ALTER TABLE configuracionWeb RENAME TO otra;");
    EXPECT_EQ(call("ActualizaIdentificacion", "[]"), "[-90]");
    EXPECT_NE(readText(a.err).find("HEADEND::: IMPOSSIBLE TO GET THE LABELNAME"), std::string::npos);
    sql(a, vornal::DB_CONFIG_LOCAL, "ALTER TABLE otra RENAME TO configuracionWeb;");
}

// The stream time the PSI/SI task of RF input 1 gives python3-thrift.
long long taskTime(const FedTask& task)
{
    const std::string out = task.ask(R"([["getMuxTime"]])");
    return out.empty() ? -1 : std::atoll(out.c_str());
}

// The time of a reply [0, t]; -1 for any other reply.
long long replyTime(const std::string& reply)
{
    if (reply.rfind("[0, ", 0) != 0)
        return -1;
    return std::atoll(reply.c_str() + 4);
}

TEST(StreamTime, IsThePsiSiTasksTimeUntilItHasNone)
{
    RunningAgent a(nullptr, {}, inputsOnlyModule(2, 1).c_str());
    EXPECT_EQ(call("RdHora", "[1]"), "[-10001]") << "no task yet";
    FedTask task(a.module, static_cast<int64_t>(::time(nullptr)));
    ASSERT_TRUE(task.ready()) << task.lastAnswer() << readText(a.module.file("/tmp/sitask.err"));

    const long long before = taskTime(task);
    const long long t = replyTime(call("RdHora", "[1]"));
    const long long after = taskTime(task);
    ASSERT_GT(before, 0);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(call("RdHora", "[\"1\"]").rfind("{\"fault\": ", 0), 0u);
    // A port nobody serves (RF 2, IP 257), no task port at all (RF 9, IP 384) and numbers that are no input.
    for (const char* input : {"2", "257", "9", "384", "385", "0"})
        EXPECT_EQ(call("RdHora", std::string("[") + input + "]"), "[-10001]") << input;
    // Withdrawn time: the task stopped.
    task.stop();
    EXPECT_EQ(call("RdHora", "[1]"), "[-10001]");
}

TEST_F(SystemMethods, BoardCommandsReachTheirProgramsWithTheirArguments)
{
    RunningAgent& a = *agent_;
    for (const std::string& p : {vornal::CMD_NTP_UPDATE, std::string("/usr/bin/reset_fd"),
                                 std::string("/usr/bin/systemd-run")})
        recordingProgram(a, p);

    EXPECT_EQ(call("UpdateNTP", "[]"), "[0]");
    EXPECT_EQ(recorded(a, "vornalntpupdate"), "\n");  // printf of no argument
    EXPECT_EQ(call("ResetFactoryEsclavo", "[1, \"ignored; touch /tmp/x\"]"), "[0]");
    EXPECT_EQ(recorded(a, "reset_fd"), "\n");

    // The FPGA image follows the soc_variant fixture.
    a.module.root().write(vornal::SYS_FPGA_SOC_VARIANT, "1\n");
    EXPECT_EQ(call("get_FPGA_SOC", "[]"), "[1, 0]");
    EXPECT_EQ(call("Change_FPGA_SOC", "[1]"), "[0]");
    EXPECT_EQ(call("Change_FPGA_SOC", "[2, \"extra\"]"), "[0]");
    EXPECT_EQ(recorded(a, "systemd-run"), "/usr/bin/changeFPGASOC.sh\n2\n");
    vornal::DeleteFile("/tmp/systemd-run.args");
    // Unreadable: (0, 1), and a switch is not refused.
    for (const char* variant : {"abc\n", "", "-1\n"}) {
        a.module.root().write(vornal::SYS_FPGA_SOC_VARIANT, variant);
        EXPECT_EQ(call("get_FPGA_SOC", "[]"), "[0, 1]") << variant;
    }
    vornal::DeleteFile(vornal::SYS_FPGA_SOC_VARIANT);
    EXPECT_EQ(call("get_FPGA_SOC", "[]"), "[0, 1]");
    EXPECT_EQ(call("Change_FPGA_SOC", "[0]"), "[0]");
    EXPECT_EQ(recorded(a, "systemd-run"), "/usr/bin/changeFPGASOC.sh\n0\n");

    // The script's line runs through the shell.
    EXPECT_EQ(call("EjecutarScript", "[\"echo hola > \\\"$HEADEND_ROOT/tmp/script.out\\\"\"]"), "[0]");
    EXPECT_TRUE(waitFor([] { return vornal::FileExists("/tmp/script.out"); }, 5000));
    EXPECT_EQ(readText(a.module.file("/tmp/script.out")), "hola\n");

    EXPECT_EQ(call("CheckSincronizado", "[7]"), "[0]");
    EXPECT_TRUE(a.agent->running());
}

TEST_F(SystemMethods, WebRefreshUpdatesEveryRowOfWeb)
{
    RunningAgent& a = *agent_;
    sql(a, vornal::DB_TEMP_LOCAL, "INSERT INTO Web (Refrescar, EstadoPendienteWR) VALUES (0, 0), (3, 0);");
    EXPECT_EQ(call("ActualizaRefrescoWeb", "[7]"), "[0]");
    EXPECT_EQ(sql(a, vornal::DB_TEMP_LOCAL, "SELECT Refrescar, EstadoPendienteWR FROM Web;"), "7|1\n7|1");
    EXPECT_FALSE(vornal::FileExists(vornal::PATH_TABLE_MARKERS + "Web"));
    // A refused update answers SQLite's code (19, constraint).
    sql(a, vornal::DB_TEMP_LOCAL,
        "CREATE TRIGGER no_refresh BEFORE UPDATE ON Web BEGIN SELECT RAISE(FAIL, 'no'); END;");
    EXPECT_EQ(call("ActualizaRefrescoWeb", "[8]"), "[19]");
    EXPECT_EQ(sql(a, vornal::DB_TEMP_LOCAL, "SELECT DISTINCT Refrescar FROM Web;"), "7");
}

TEST_F(SystemMethods, FilesFetchAndDeleteFollowTheFlags)
{
    RunningAgent& a = *agent_;
    auto make = [&](const std::string& path, const char* text) { a.module.root().write(path, text); };
    const std::string fifo = a.module.file("/tmp/files/fifo");
    mkfifo(fifo.c_str(), 0644);
    runCommand("mkdir -p " + shellQuote(a.module.file("/tmp/files/folder")));
    a.module.root().write("/tmp/files/large", std::string(1048577, 'x'));
    struct Case {
        const char* method;
        const char* path;
        int flag;          // RecibirArchivo's delete flag
        const char* setUp; // text written first, or null for none
        const char* reply;
        bool remains;
    } cases[] = {
        {"RecibirArchivo", "/tmp/files/a", 0, "hola\n", R"J([0, {"base64": "hola\n"}])J", true},
        {"RecibirArchivo", "/tmp/files/a", 2, "hola\n", R"J([0, {"base64": "hola\n"}])J", true},
        {"RecibirArchivo", "/tmp/files/a", 1, "hola\n", R"J([0, {"base64": "hola\n"}])J", false},
        {"RecibirArchivo", "/tmp/files/empty", 0, "", R"J([1, {"base64": ""}])J", true},
        {"RecibirArchivo", "/tmp/files/empty", 1, "", R"J([1, {"base64": ""}])J", false},
        {"RecibirArchivo", "/tmp/files/missing", 0, nullptr, R"J([1, {"base64": ""}])J", false},
        {"RecibirArchivo", "/tmp/files/missing", 1, nullptr, R"J([1, {"base64": ""}])J", false},
        {"RecibirArchivo", "/tmp/files/fifo", 0, nullptr, R"J([1, {"base64": ""}])J", true},
        {"RecibirArchivo", "/tmp/files/folder", 0, nullptr, R"J([1, {"base64": ""}])J", true},
        // Over the 1 MiB a reply may hold: refused and kept.
        {"RecibirArchivo", "/tmp/files/large", 1, nullptr, R"J([1, {"base64": ""}])J", true},
        {"BorrarArchivo", "/tmp/files/b", 0, "x", "[0]", false},
        {"BorrarArchivo", "/tmp/files/missing", 0, nullptr, "[1]", false},
    };
    for (const Case& c : cases) {
        if (c.setUp != nullptr)
            make(c.path, c.setUp);
        const std::string params = std::string("[\"") + c.path + "\"" +
                                   (std::string(c.method) == "RecibirArchivo" ? ", " + std::to_string(c.flag) : "") +
                                   "]";
        EXPECT_EQ(call(c.method, params), c.reply) << c.method << " " << c.path << " " << c.flag;
        struct stat st;
        EXPECT_EQ(lstat(a.module.file(c.path).c_str(), &st) == 0, c.remains) << c.path << " " << c.flag;
    }
    EXPECT_NE(readText(a.err).find("Impossible to delete the file /tmp/files/missing"), std::string::npos);
    EXPECT_NE(readText(a.err).find("/tmp/files/large de 1048577 bytes"), std::string::npos);
    EXPECT_TRUE(a.agent->running());
}

}  // namespace
