// The agent as a process: command line, single-instance guard, start-up
// failures, and the controller's calls served to a Python XML-RPC client.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <constants/platform.h>
#include <platform/files.h>

#include "agent_fixture.h"
#include "running_agent.h"

namespace {

using namespace esclavo_test;
using vornal::test::runCommand;
using vornal::test::shellQuote;

// The exit code and the captured standard output and error of one run of the agent.
struct AgentRun {
    int code;
    std::string out, err;
};

// The arguments are appended unquoted, so the shell splits "-p /var/run/other.pid" into two words;
// each run overwrites the previous run's output files.
AgentRun runAgent(const ModuleRoot& m, const std::string& args)
{
    AgentRun r;
    const std::string out = m.file("/tmp/run.out"), err = m.file("/tmp/run.err");
    r.code = runCommand(shellQuote(agentProgram()) + " " + args + " >" + shellQuote(out) + " 2>" +
                        shellQuote(err));
    r.out = readText(out);
    r.err = readText(err);
    return r;
}

TEST(CommandLine, VersionHelpAndUnknownOptions)
{
    ModuleRoot m;
    const std::string prog = agentProgram();

    // -v answers and exits before the single-instance guard runs, so no pid file is created and
    // nothing is logged.
    AgentRun v = runAgent(m, "-v");
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "\nVersion: 1.5.5\n");
    EXPECT_EQ(v.err, "");  // nothing logged
    EXPECT_FALSE(vornal::FileExists("/var/run/esclavo.pid"));
    EXPECT_EQ(runAgent(m, "--version").out, v.out);

    AgentRun h = runAgent(m, "--help");
    EXPECT_EQ(h.code, 0);
    // rfind(..., 0) == 0 checks that the usage line is a prefix of the output.
    EXPECT_EQ(h.out.rfind("usage: " + prog + " [ -pdvh ] \n", 0), 0u) << h.out;
    EXPECT_NE(h.out.find("\n   [ -p ] [ --pidfile ] (type=STRING, default=/var/run/esclavo.pid)\n"),
              std::string::npos);
    EXPECT_NE(h.out.find("\n\t Ruta del fichero sqlite que contiene los parametros temporales "
                         "actuales.\n <modelo> (type=STRING, obligatorio) \n\t Modelo del equipo.\n\n"),
              std::string::npos);
    // The last 20 characters are "Modelo del equipo." (18) plus two newlines, so the help ends
    // with the description of the required positional argument.
    EXPECT_EQ(h.out.substr(h.out.size() - 20), "Modelo del equipo.\n\n");

    // -p without its value fails like an unknown option: exit 1, empty standard output and a
    // single hint on standard error.
    for (const char* bad : {"-x", "--nope", "-p"}) {
        AgentRun e = runAgent(m, bad);
        EXPECT_EQ(e.code, 1) << bad;
        EXPECT_EQ(e.out, "") << bad;
        EXPECT_EQ(e.err, "Try `" + prog + " --help' for more information.\n") << bad;
    }
}

TEST(SingleInstance, LivePidRefusesAndLeavesTheFile)
{
    ModuleRoot m;
    // The test's own pid is alive, so the agent has to refuse and leave the file exactly as it
    // was.
    const std::string mine = std::to_string(getpid()) + "\n";
    m.root().write("/var/run/esclavo.pid", mine);
    AgentRun r = runAgent(m, "");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out,
              "El programa ya esta siendo ejecutado, no se permiten multiples instancias, "
              "saliendo...\n");
    EXPECT_EQ(readText(m.file("/var/run/esclavo.pid")), mine);

    // The same through -p with another file.
    m.root().write("/var/run/other.pid", mine);
    // Exits 1 as well, which shows the guard reads whichever pid file -p names.
    EXPECT_EQ(runAgent(m, "-p /var/run/other.pid").code, 1);
}

TEST(StartUp, MissingDatabaseOrModuleBlockEndsWithOne)
{
    {
        ModuleRoot noDatabases(false);
        AgentRun r = runAgent(noDatabases, "");
        EXPECT_EQ(r.code, 1);
        // The database failure is reported on standard output, not in the log.
        EXPECT_NE(r.out.find("Error abriendo base de datos: "), std::string::npos) << r.out;
    }
    ModuleRoot m;  // databases, but no module processes: no module block
    AgentRun r = runAgent(m, "");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("esclavo: EXIT FAILURE!!"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("HEADEND::: Impossible to configure the esclavo process. Restarting process"),
              std::string::npos);
    // The start-up ends before the server is started.
    EXPECT_EQ(r.err.find("INICIAMOS EL SERVIDOR"), std::string::npos);
}

TEST(Serving, ControllerCallsFromPython)
{
    // A pid of 0 makes the agent warn and then write its own pid, which the next lines check.
    RunningAgent a("0\n");  // a manipulated pid file: warned about, then replaced
    ASSERT_TRUE(portOpen(8087)) << readText(a.err);
    EXPECT_EQ(readText(a.module.file("/var/run/esclavo.pid")), std::to_string(a.agent->pid()) + "\n");
    const std::string log = readText(a.err);
    EXPECT_NE(log.find("¿Pid file manipulado?"), std::string::npos);
    EXPECT_NE(log.find("Modelo : 99"), std::string::npos);
    // The methods are bound in name order, InitInputScan once.
    const size_t first = log.find("Arrancado el servicio Xmlrpc : ActualizaIdentificacion");
    const size_t last = log.find("Arrancado el servicio Xmlrpc : wrFicheroTablasSI");
    EXPECT_NE(first, std::string::npos);
    EXPECT_LT(first, last);
    // Searching again from just past the first match must fail, so InitInputScan is bound exactly
    // once.
    EXPECT_EQ(log.find("InitInputScan", log.find("InitInputScan") + 1), std::string::npos);

    const std::vector<std::string> calls = {
        R"J(["ExecQuery", ["ConfDB", "configuracionWeb", "INSERT INTO configuracionWeb (nombre, valor) VALUES ('identificacion_equipo', 'Rack 1')"]])J",
        R"J(["ExecQuery", ["ConfDB", "configuracionWeb", "INSERT INTO configuracionWeb (nombre, valor) VALUES ('vacio', NULL)"]])J",
        R"J(["Changes", ["ConfDB"]])J",
        R"J(["GetTable", ["ConfDB", "SELECT nombre, valor FROM configuracionWeb ORDER BY idConfiguracion", "ignored"]])J",
        R"J(["ExecQuery", ["TempDB", "Web", "INSERT INTO Web (Refrescar) VALUES (1)"]])J",
        R"J(["ExecQuery", ["ConfDB", "ServiciosSalida", "INSERT INTO NoSuchTable VALUES (1)"]])J",
        R"J(["ExecQuery", ["ConfDB", "configuracionWeb", "UPDATE configuracionWeb SET valor = 'x' WHERE nombre = 'vacio'"]])J",
        R"J(["GetTable", ["ConfDB", "SELECT * FROM configuracionWeb WHERE 0"]])J",
        R"J(["GetTable", ["confdb", "SELECT 1"]])J",
        R"J(["Changes", ["Other"]])J",
        R"J(["Changes", [5]])J",
        R"J(["resetCAM", [1]])J",
        R"J(["configureSAP", [1]])J",
        R"J(["ExecQuery", ["ConfDB", "../escaped", "DELETE FROM configuracionWeb"]])J",
        R"J(["GetTable", ["ConfDB", "SELECT count(*) FROM configuracionWeb"]])J",
        R"J(["GetTable", ["SIDB", "SELECT '' AS e, NULL AS n"]])J",
    };
    // Matched to calls by index. ExecQuery answers [status, row id of the last INSERT], so the
    // failed INSERT into NoSuchTable gives [1, 0], and the UPDATE still reports 2. "../escaped" is
    // refused with -4001 and deletes nothing, which the count of 2 two entries later confirms.
    // Text comes back as base64 objects, and NULL comes back as null.
    const std::vector<std::string> expected = {
        "[0, 1]",
        "[0, 2]",
        "[0, 1]",
        R"J([0, [[{"base64": "nombre"}, {"base64": "valor"}], [{"base64": "identificacion_equipo"}, {"base64": "Rack 1"}], [{"base64": "vacio"}, null]]])J",
        "[0, 1]",
        "[1, 0]",
        "[0, 2]",  // the row id of the last INSERT
        "[0, []]",
        "[0, []]",
        "[0, 2]",
        "FAULT -501",
        "FAULT -506",
        "FAULT -502",  // parameters that do not match: nothing written
        "[-4001]",
        R"J([0, [[{"base64": "count(*)"}], [{"base64": "2"}]]])J",
        R"J([0, [[{"base64": "e"}, {"base64": "n"}], [{"base64": ""}, null]]])J",
    };
    const std::vector<std::string> replies = callAgent(calls);
    ASSERT_EQ(replies.size(), expected.size()) << readText(a.err);
    for (size_t i = 0; i < expected.size(); i++) {
        // For "FAULT -501", substr(6) gives "-501", and the reply must begin with {"fault": -501,
        // followed by the fault string.
        if (expected[i].rfind("FAULT ", 0) == 0)
            EXPECT_EQ(replies[i].rfind("{\"fault\": " + expected[i].substr(6) + ",", 0), 0u)
                << calls[i] << " -> " << replies[i];
        else
            EXPECT_EQ(replies[i], expected[i]) << calls[i];
    }
    // Markers: ConfDB tables only, failed statements too, never NO_TABLE or
    // another database; nothing outside the marker folder.
    EXPECT_TRUE(vornal::FileExists(vornal::PATH_TABLE_MARKERS + "configuracionWeb"));
    // The marker follows the table argument, not the statement, so it exists even though the
    // INSERT into NoSuchTable failed.
    EXPECT_TRUE(vornal::FileExists(vornal::PATH_TABLE_MARKERS + "ServiciosSalida"));
    // Web belongs to TempDB, so it gets no marker.
    EXPECT_FALSE(vornal::FileExists(vornal::PATH_TABLE_MARKERS + "Web"));
    EXPECT_FALSE(vornal::FileExists("/tmp/vornal/escaped"));
    EXPECT_TRUE(a.agent->running());
}

TEST(Serving, ControllerStatusFollowsTheModule)
{
    // In daemon mode: the started process ends at once with 0 and the
    // detached agent serves and owns the pid file.
    RunningAgent a(nullptr, {"--deamon"});
    // The started process only forks: it must exit 0 while the detached child goes on to serve, so
    // the pid in the file differs from a.agent->pid().
    EXPECT_EQ(a.agent->waitExit(PATIENT_WAIT_MS), 0);
    ASSERT_TRUE(waitFor([] { return portOpen(8087); })) << readText(a.err);
    EXPECT_GT(a.pidFromFile(), 0) << readText(a.err);
    EXPECT_NE(a.pidFromFile(), a.agent->pid());
    EXPECT_NE(readText(a.err).find("Entering daemon mode..."), std::string::npos);
    // These values reappear unchanged under "temperature", including the negative one.
    ASSERT_EQ(simCtl("set module 1 pcb_temp 45500"), 0);
    ASSERT_EQ(simCtl("set module 1 cpu_temp 52000"), 0);
    ASSERT_EQ(simCtl("set module 1 fpga_temp -1500"), 0);

    const std::string call = R"J(["GetAlarmasEstadoControlador", [0]])J";
    // The reply's first element must be 0; the second is itself a JSON text, which is returned for
    // parsing.
    auto status = [&](const std::vector<std::string>& replies, size_t i) {
        nlohmann::json reply = nlohmann::json::parse(replies.at(i));
        EXPECT_EQ(reply.at(0), 0) << replies[i];
        return reply.at(1).get<std::string>();
    };
    std::vector<std::string> replies = callAgent({call});
    ASSERT_EQ(replies.size(), 1u);
    const std::string quiet = status(replies, 0);
    nlohmann::json doc = nlohmann::json::parse(quiet);
    EXPECT_EQ(doc["alarms"], nlohmann::json::array());
    EXPECT_EQ(doc["inrf"].size(), 2u);
    EXPECT_EQ(doc["inrf"][1]["id"], 2);
    EXPECT_EQ(doc["inip"].size(), 1u);
    EXPECT_EQ(doc["inip"][0]["id"], 257);
    // CAMs by their numbers, which the controller files their statuses by.
    ASSERT_EQ(doc["cam"].size(), 2u);
    EXPECT_EQ(doc["cam"][0]["id"], 1);
    EXPECT_EQ(doc["cam"][1]["id"], 2);
    EXPECT_EQ(doc["outputNIT"], 0);
    // json11's text: members in key order, ", " and ": ", whole temperatures.
    EXPECT_NE(quiet.find("\"temperature\": {\"cpu\": 52000, \"fpga\": -1500, \"pcb\": 45500}}"),
              std::string::npos)
        << quiet;
    // The prefix shows that the keys are sorted ("alarms" before "cam") and that each CAM entry
    // begins with "bitrate".
    EXPECT_EQ(quiet.rfind("{\"alarms\": [], \"cam\": [{\"bitrate\": ", 0), 0u) << quiet;

    // Alarms raised in the blocks by the module's processes.
    ASSERT_EQ(simCtl("alarmid set rfin 1 101"), 0);
    ASSERT_EQ(simCtl("alarmid set ipin 1 200"), 0);
    ASSERT_EQ(simCtl("alarmid set module 1 14"), 0);
    ASSERT_EQ(simCtl("alarmid set sptsout 1 600"), 0);
    replies = callAgent({call});
    ASSERT_EQ(replies.size(), 1u);
    doc = nlohmann::json::parse(status(replies, 0));
    // rfin and ipin alarms both fold into "inputs", and the four alarms yield three categories.
    EXPECT_EQ(doc["alarms"], nlohmann::json::parse(R"J(["modules", "inputs", "outputs"])J"));
    EXPECT_EQ(doc["outputNIT"], 1);

    // A masked alarm is not active.
    ASSERT_EQ(simCtl("alarmid mask sptsout 1 600"), 0);
    ASSERT_EQ(simCtl("alarmid clear module 1 14"), 0);
    replies = callAgent({call});
    doc = nlohmann::json::parse(status(replies, 0));
    // After the sptsout alarm is masked and the module alarm is cleared, only "inputs" remains,
    // and outputNIT drops back to 0.
    EXPECT_EQ(doc["alarms"], nlohmann::json::parse(R"J(["inputs"])J"));
    EXPECT_EQ(doc["outputNIT"], 0);
}

}  // namespace
