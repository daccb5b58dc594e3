// The daemon as a program, one turn (-o) at a time: its command line and
// single instance, the inactive turn, a status exchange carrying a
// getConfiguration and its document sent back as a setConfiguration, a
// result the server refused, an untrusted server and a command that comes
// back in a result reply; a schedule or a removal killed at any moment of
// its turn.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <constants/platform.h>
#include <platform/files.h>
#include <platform/log.h>
#include <remotecmd/transport/CurlManager.h>

#include "agent_fixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace remoteagent_test {
namespace {

const char REFUSAL[] = "El programa ya esta siendo ejecutado, no se permiten multiples instancias, saliendo...\n";

class ProgramTest : public AgentFixture {
protected:
    std::vector<std::string> reads(const std::string& xml) { return remotecmd_test::pythonReads(root.path(), xml); }
    std::string queueRows() { return cli("SELECT id, commandId, status FROM RCCommand"); }

    // One turn under time(1), its log on standard error.  Under the
    // sanitizer the program's start takes most of a turn's peak and freed
    // memory is held back unless told otherwise: a turn is held against a
    // plain turn measured the same way.
    ProgramRun measuredRun() {
        return run("-o", "HEADEND_LOG_STDERR=1 ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=0 /usr/bin/time "
                         "-f peak=%M");
    }
    static long peakKb(const ProgramRun& r) {
        const size_t at = r.err.rfind("peak=");
        return at == std::string::npos ? -1L : std::stol(r.err.substr(at + 5));
    }
    long plainTurnKb() {
        server->script({{"status", {{"body", "<statusReply><commands/></statusReply>"}}}});
        const long kb = peakKb(measuredRun());
        EXPECT_GT(kb, 0);
        return kb;
    }
    // A reply served from a file of the scratch root.
    nlohmann::json served(const std::string& name, const std::string& body) {
        root.write("/" + name, body);
        return {{"file", root.file("/" + name)}};
    }
    // The texts of the errors of a posted result, as python3 reads them.
    std::vector<std::string> errorsOf(const nlohmann::json& request) {
        std::vector<std::string> texts;
        for (const std::string& line : reads(request["body"]))
            if (line.rfind("commandResult/errors/error/text=", 0) == 0) texts.push_back(line.substr(32));
        return texts;
    }
    std::string commandIdOf(const nlohmann::json& request) {
        for (const std::string& line : reads(request["body"]))
            if (line.rfind("commandResult/commandId=", 0) == 0) return line.substr(24);
        return "";
    }
    // levels <b> elements around count "x<a/>".
    static std::string pairs(int levels, int count) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += "<b>";
        text.reserve(text.size() + 5 * static_cast<size_t>(count) + 4 * levels);
        for (int i = 0; i < count; ++i) text += "x<a/>";
        for (int i = 0; i < levels; ++i) text += "</b>";
        return text;
    }
};

TEST_F(ProgramTest, CommandLineAndSingleInstance) {
    std::ifstream fixture(vornal::test::sourceDir() + "/libs/remotecmd/tests/fixtures/usage.txt", std::ios::binary);
    const std::string usage((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(usage.empty());
    const std::string program = vornal::test::requiredEnv("REMOTEAGENT");
    const std::string live = std::to_string(getpid()) + "\n";
    struct Case {
        std::string arguments;
        std::string pidfile;  // holding a live pid first ("" none)
        int code;
        std::string out;
        std::string err;  // contained
    };
    const Case cases[] = {
        {"-v -o", "", 0, "\nVersion: 1.5.1\n", ""},
        {"--version -p /var/run/x.pid", "", 0, "\nVersion: 1.5.1\n", ""},
        {"-h", "", 0, "usage: " + program + usage, ""},
        {"-q", "", 1, "", "Try `" + program + " --help' for more information.\n"},
        {"--pidfile", "", 1, "", "Try `" + program + " --help' for more information.\n"},
        {"-o", "/var/run/remoteagent.pid", 1, REFUSAL, ""},
        {"-o -p /var/run/other.pid", "/var/run/other.pid", 1, REFUSAL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        if (!c.pidfile.empty()) root.write(c.pidfile, live);
        const ProgramRun r = run(c.arguments);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_THAT(r.err, HasSubstr(c.err));
        if (!c.pidfile.empty()) {
            std::string kept;
            ASSERT_TRUE(vornal::readFILEtoString(c.pidfile, kept));
            EXPECT_EQ(kept, live) << "left to its owner";
            ASSERT_EQ(std::remove(root.file(c.pidfile).c_str()), 0);
        }
    }
    EXPECT_EQ(server->received().size(), 0u);

    // Without its identity one turn cannot run: -o ends with status 1.
    ASSERT_EQ(std::remove(root.file(vornal::DT_SERIAL).c_str()), 0);
    EXPECT_EQ(run("-o").code, 1);
}

TEST_F(ProgramTest, InactiveTheFlagReadsZeroAndTheServerHearsNothing) {
    // No settings file: the installation has not switched remote management on.
    ProgramRun r = run("-o");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(flag(), "0\n");
    EXPECT_EQ(server->received().size(), 0u);
    EXPECT_EQ(r.out, std::to_string(std::stoi(r.out)) + "\n") << "only the pid";

    // Without the global database the flag writer makes none.
    ASSERT_EQ(std::remove(root.file(vornal::DB_CONFIG_GLOBAL).c_str()), 0);
    EXPECT_EQ(run("-o").code, 0);
    EXPECT_FALSE(vornal::FileExists(vornal::DB_CONFIG_GLOBAL));
}

TEST_F(ProgramTest, AStatusExchangeRunsTheServersGetConfiguration) {
    activate(server->base());
    server->script({{"status", {{"body", replyWith(21, "getConfiguration")}}}});
    for (const char* arguments : {"-o", "-o -x"}) {
        SCOPED_TRACE(arguments);
        server->clearReceived();
        const ProgramRun r = run(arguments);
        EXPECT_EQ(r.code, 0) << r.err;

        const auto requests = server->received();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& request : requests) {
            EXPECT_EQ(request["method"], "POST");
            EXPECT_EQ(request["subject"], "O=Headend, CN=headend-unit") << "the unit's client certificate";
            EXPECT_EQ(request["authorized"], true);
            EXPECT_EQ(request["type"], "application/xml");
        }
        EXPECT_EQ(requests[0]["path"], "/status");
        const auto status = reads(requests[0]["body"]);
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(status[0], "status=");
        EXPECT_THAT(status, ::testing::Contains("status/id=zvnslot0"));

        EXPECT_EQ(requests[1]["path"], "/commandResult");
        std::vector<std::string> sections;
        std::string commandId;
        for (const std::string& line : reads(requests[1]["body"])) {
            const std::string prefix = "commandResult/data/getConfigurationResult/configuration/";
            if (line.rfind(prefix, 0) == 0 && line.find('/', prefix.size()) == std::string::npos)
                sections.push_back(line.substr(prefix.size()));
            if (line.rfind("commandResult/commandId=", 0) == 0) commandId = line.substr(24);
        }
        EXPECT_EQ(commandId, "21");
        EXPECT_THAT(sections, ElementsAre("identification=", "regional=", "multibase=", "dvbNetworks=", "SAP=",
                                          "SAPGroups=", "lnbList=", "diseqcs=", "preferredLanguages=",
                                          "channelMappingList=", "modules="));
        EXPECT_EQ(flag(), "1\n");
        EXPECT_EQ(queueRows(), "");

        // Replies and results reach standard output only with -x.
        const bool shown = std::string(arguments).find("-x") != std::string::npos;
        EXPECT_EQ(r.out.find("<statusReply>") != std::string::npos, shown);
        EXPECT_EQ(r.out.find("<commandResult>") != std::string::npos, shown);
    }
}

// The server's getConfiguration document sent back as its setConfiguration:
// the rows stay, and a second getConfiguration gives the same document (its
// output NIT date apart), a module with its input, output, service,
// interface and remapping included.
TEST_F(ProgramTest, TheServersDocumentSentBackSetsNothingNewAndReadsTheSame) {
    sql(vornal::DB_CONFIG_GLOBAL,
        "INSERT INTO RedesCabecera(idRed, NombreRed, NID, ONID_Out, LCN_Mode, Block_PIDs, estado) VALUES"
        " (1, 'Net & one', 100, 200, 2, 5, 0);"
        "INSERT INTO SAPGlobal(idSAP, Mode, IP, User, Time, Estado) VALUES (1, 1, 239, 'sap', 30, 0);"
        "INSERT INTO Versiones(Nombre, Version) VALUES ('RedesCabecera', 6);"
        "INSERT INTO RedesModulos(idRedMod, MAC, HostName, Base, Host, Modelo, Master, Atenuacion, estado) VALUES"
        " (1, 'AA:00:00:00:00:01', 'zvnslot1', 1, '1', 30, 1, 5, 0);"
        "INSERT INTO EntradasGlobal(idEntradasGlobal, MAC, tipoEntrada, Activo, fk_idEntrada, Estado) VALUES"
        " (10, 'AA:00:00:00:00:01', 0, 1, 1, 0);"
        "INSERT INTO NimGlobal(idNimGlobal, MAC, Frequency, banda_FI, Polaridad, FrecOscilador, fe, STANDBY,"
        " fk_idLNBlistGlobal, DiSEqC, fk_idEntradasGlobal, fk_idNim, StreamID, Estado) VALUES"
        " (100, 'AA:00:00:00:00:01', 1250, 1, 1, 10600, 11850, 0, 0, 0, 10, 1, -2, 0);"
        "INSERT INTO SalidasLogicasGlobal VALUES (1, 'AA:00:00:00:00:01', 100, 200, 1, 3, 4, 1, 1, 0);"
        "INSERT INTO RFEmitGlobal VALUES (10, 'AA:00:00:00:00:01', 1, 306000, 6900, NULL, NULL, NULL, 4, NULL, 0, 1,"
        " 1, 1, 0);"
        "INSERT INTO ServiciosSalidaGlobal(idSSG, MAC, OSID, SID, NombreSalida, fk_idSalidasLogicas, LCN, IdiomaAudio,"
        " IdiomaOtros, EstadoBorrado, EstadoServicio) VALUES (30, 'AA:00:00:00:00:01', 10, 1001, 'Out & A', 1, 7,"
        " 'spa', 'eng', 0, 0);"
        "INSERT INTO PIDsSalidaGlobal VALUES (40, 'AA:00:00:00:00:01', 30, 1, 1, 1, 1, 1, 2, 0, '', 100, 1, 0);"
        "INSERT INTO networkConfigurationGlobal VALUES (50, 'AA:00:00:00:00:01', 'eth0', 1, 1, 0, '10.0.0.5',"
        " '255.255.255.0', '10.0.0.1', '8.8.8.8', NULL, NULL, 0);"
        "INSERT INTO RemappingPIDsGlobal VALUES (60, 'AA:00:00:00:00:01', 100, 200, 1, 1);");
    sql(vornal::DB_TEMP_GLOBAL, "INSERT INTO ModulosCabecera(MAC, FWVersion) VALUES ('AA:00:00:00:00:01', '2.1');");
    // Sent back, an input is written again (its Estado): the rest stays.
    const std::string rows = "SELECT idRed, NombreRed, NID, ONID_Out, LCN_Mode, Block_PIDs FROM RedesCabecera;"
                             "SELECT * FROM SAPGlobal; SELECT Version FROM Versiones WHERE Nombre = 'RedesCabecera';"
                             "SELECT * FROM RedesModulos; SELECT * FROM NimGlobal;"
                             "SELECT idEntradasGlobal, MAC, tipoEntrada, Activo, fk_idEntrada FROM EntradasGlobal;"
                             "SELECT * FROM SalidasLogicasGlobal; SELECT * FROM RFEmitGlobal;"
                             "SELECT * FROM ServiciosSalidaGlobal; SELECT * FROM PIDsSalidaGlobal;"
                             "SELECT * FROM networkConfigurationGlobal;"
                             "SELECT MAC, input_pid, output_pid, origen, Estado FROM RemappingPIDsGlobal";
    const std::string before = json(vornal::DB_CONFIG_GLOBAL, rows);
    activate(server->base());

    // One turn per command: the result it posted, as python3 reads it.
    auto turn = [&](const std::string& reply) {
        server->clearReceived();
        server->script({{"status", {{"body", reply}}}});
        const ProgramRun r = run("-o");
        EXPECT_EQ(r.code, 0) << r.err;
        const auto results = posts("commandResult");
        EXPECT_EQ(results.size(), 1u) << r.err;
        return results.empty() ? std::string() : results[0]["body"].get<std::string>();
    };
    auto document = [&](const std::string& body) {
        std::string lines;
        const std::string prefix = "commandResult/data/getConfigurationResult/configuration/";
        for (const std::string& line : reads(body))
            if (line.rfind(prefix, 0) == 0 && line.find("/OutputNITDate") == std::string::npos)
                lines += line.substr(prefix.size()) + "\n";
        return lines;
    };

    const std::string first = turn(replyWith(21, "getConfiguration"));
    const auto firstDocument = document(first);
    EXPECT_THAT(firstDocument, HasSubstr("\ndvbNetworks/dvbNetwork/name=Net & one\n"));
    EXPECT_THAT(firstDocument, HasSubstr("\nmodules/module/swVersion=2.1\n"));
    EXPECT_THAT(firstDocument, HasSubstr("\nmodules/module/inputs/input/frequency=11850\n"));
    EXPECT_THAT(firstDocument, HasSubstr("\nmodules/module/inputs/input/band=22Khz\n"));
    EXPECT_THAT(firstDocument, HasSubstr("\nmodules/module/outputs/output/RF/constellation=256 QAM\n"));
    EXPECT_THAT(firstDocument, HasSubstr("\nmodules/module/services/service/outputName=Out & A\n"));
    EXPECT_THAT(firstDocument, HasSubstr("\nmodules/module/services/service/pidOrders/pidOrder/PID=100\n"));
    EXPECT_THAT(firstDocument, HasSubstr("\nmodules/module/networks/network/interface=eth0\n"));
    EXPECT_THAT(firstDocument, HasSubstr("\nmodules/module/remappingPIDs/remappingPID/output_pid=200\n"));
    const auto open = first.find("<configuration>");
    const auto close = first.find("</configuration>");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    const std::string sent = first.substr(open, close + std::string("</configuration>").size() - open);

    const std::string setting = turn("<statusReply><commands><command><id>22</id><data><setConfiguration>" +
                                       sent + "</setConfiguration></data></command></commands></statusReply>");
    const auto setResult = reads(setting);
    EXPECT_THAT(setResult, ::testing::Contains("commandResult/commandId=22"));
    EXPECT_THAT(setResult, ::testing::Contains("commandResult/result=1"));
    EXPECT_THAT(setResult, Not(::testing::Contains(HasSubstr("commandResult/errors/error/id="))));
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, rows), before);

    const auto secondDocument = document(turn(replyWith(23, "getConfiguration")));
    EXPECT_EQ(secondDocument, firstDocument);
    EXPECT_EQ(queueRows(), "");
}

TEST_F(ProgramTest, ARefusedResultIsKeptAndTheSameBodyPostedAgain) {
    activate(server->base());
    server->script({{"status", {{{"body", replyWith(31, "getConfiguration")}}, {{"body", ""}}}},
                    {"commandResult", {{{"code", 500}}, {{"code", 200}}}}});
    EXPECT_EQ(run("-o").code, 0);
    EXPECT_EQ(cli("SELECT commandId, status FROM RCCommand"), "[{\"commandId\":31,\"status\":2}]\n")
        << "finished, not delivered";
    EXPECT_EQ(flag(), "1\n") << "a result delivery is no connection event";

    EXPECT_EQ(run("-o").code, 0);
    const auto results = posts("commandResult");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1]["body"], results[0]["body"]) << "delivered again, not run again";
    EXPECT_EQ(queueRows(), "");
}

// The row of a delivered result that cannot be removed stays finished: the
// server is sent the same result again, the command is not run again.
TEST_F(ProgramTest, ADeliveredRowThatCannotGoIsDeliveredAgain) {
    activate(server->base());
    server->script({{"status", {{{"body", replyWith(41, "getConfiguration")}}, {{"body", ""}}}}});
    ASSERT_EQ(cliRun("CREATE TRIGGER keep BEFORE DELETE ON RCCommand BEGIN SELECT RAISE(FAIL, 'kept'); END;"), 0);
    EXPECT_EQ(run("-o").code, 0);
    EXPECT_EQ(cli("SELECT commandId, status FROM RCCommand"), "[{\"commandId\":41,\"status\":2}]\n");

    ASSERT_EQ(cliRun("DROP TRIGGER keep"), 0);
    EXPECT_EQ(run("-o").code, 0);
    const auto results = posts("commandResult");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1]["body"], results[0]["body"]);
    EXPECT_EQ(queueRows(), "");
}

// A status that cannot be built is not posted and says nothing about the
// server.
TEST_F(ProgramTest, AStatusThatCannotBeBuiltIsNotPosted) {
    activate(server->base());
    ASSERT_EQ(std::remove(root.file(vornal::DB_TEMP_GLOBAL).c_str()), 0);
    EXPECT_EQ(run("-o").code, 0);
    EXPECT_EQ(server->received().size(), 0u);
    EXPECT_EQ(flag(), "\n") << "no connection event";
}

TEST_F(ProgramTest, AServerTheUnitDoesNotTrustReceivesNothing) {
    auto untrusted = startServer("untrusted", "untrusted");
    ASSERT_TRUE(untrusted->running());
    activate(untrusted->base());
    EXPECT_EQ(run("-o").code, 0);
    EXPECT_EQ(untrusted->received().size(), 0u) << "no request passed the handshake";
    EXPECT_EQ(flag(), "0\n");
}

// A command in the reply to a result delivered again is stored as new and
// queued; the turn's reader of new commands runs it, and the queue does not
// run it a second time.
TEST_F(ProgramTest, ACommandFromAResultReplyRunsOnce) {
    activate(server->base());
    cliRun("INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) VALUES (7, 2, 0, '', "
           "'<?xml version=\"1.0\" encoding=\"utf-8\"?><command><id>7</id><data><getConfiguration/></data></command>', "
           "'<?xml version=\"1.0\" encoding=\"utf-8\"?><commandResult><id>zvnslot0</id><commandId>7</commandId>"
           "<result>1</result><errors/><data/></commandResult>')");
    server->script({{"commandResult", {{{"body", replyWith(8, "getScheduledCommands")}}, {{"body", ""}}}}});
    EXPECT_EQ(run("-o").code, 0);
    std::vector<std::string> delivered;
    for (const auto& request : posts("commandResult"))
        for (const std::string& line : reads(request["body"]))
            if (line.rfind("commandResult/commandId=", 0) == 0) delivered.push_back(line.substr(24));
    EXPECT_THAT(delivered, ElementsAre("7", "8"));
    EXPECT_EQ(queueRows(), "");
}

// A result the server refuses with a 4xx status is given up at once: its
// error result is posted in its place, and the row goes whether the server
// takes that or refuses it too.
TEST_F(ProgramTest, AResultRefusedWithAClientErrorIsGivenUpAsItsError) {
    activate(server->base());
    struct Case {
        const char* name;
        nlohmann::json answers;
        const char* code;
    };
    const Case cases[] = {
        {"413, then taken", {{{"code", 413}}, {{"code", 200}}}, "413"},
        {"404 every time", {{"code", 404}}, "404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->clearReceived();
        server->script({{"status", {{{"body", replyWith(51, "getScheduledCommands")}}, {{"body", ""}}}},
                        {"commandResult", c.answers}});
        ASSERT_EQ(run("-o").code, 0);
        auto results = posts("commandResult");
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(commandIdOf(results[0]), "51");
        EXPECT_THAT(errorsOf(results[0]), IsEmpty());
        EXPECT_EQ(commandIdOf(results[1]), "51");
        EXPECT_THAT(errorsOf(results[1]),
                    ElementsAre(std::string("Invalid value: result refused by the server (HTTP ") + c.code + ")"));
        EXPECT_THAT(reads(results[1]["body"]), ::testing::Contains("commandResult/data/getScheduledCommandsResult="));
        EXPECT_EQ(queueRows(), "");

        server->clearReceived();
        ASSERT_EQ(run("-o").code, 0);
        EXPECT_EQ(posts("commandResult").size(), 0u) << "nothing left to post";
    }
}

// A command holding a character XML 1.0 forbids (a NUL, written &#0;) is
// refused with error 103 before it runs, and so is a schedule holding one:
// nothing of either is stored cut.  A waiting row cut short before (as an
// older queue may hold one) is left out of a listing, which still answers
// 1.  Refused once, every command's own outcome reaches the server again.
TEST_F(ProgramTest, ANulInACommandIsRefusedAndCutsNothing) {
    activate(server->base());
    const std::string vsecDb = "/vornal/DB/vsec_global.sqlite";
    ASSERT_EQ(runCommand(shellQuote(vornal::test::requiredEnv("ZVKDB_SCHEMA_PROGRAM")) + " | sqlite3 " +
                         shellQuote(root.file(vsecDb))),
              0);
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    ASSERT_EQ(cliRun("INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) VALUES "
                     "(70, 4, 1893456000, '2030-01-01T00:00:00', '" + declaration +
                     "<command><id>70</id><data><resetModules/></data></command>', ''), "
                     "(71, 4, 1893456000, '2030-01-01T00:00:00', '" + declaration +
                     "<command><id>71</id><data><getVsecureCAMList>a', '')"),
              0);
    const std::string reply =
        "<statusReply><commands>"
        "<command><id>61</id><data><getVsecureCAMList>a&#0;b</getVsecureCAMList></data></command>"
        "<command><id>62</id><data><scheduleCommands><datetime>2030-01-01T00:00:00</datetime><commands>"
        "<command><id>63</id><data><resetModules/></data></command>"
        "<command><id>64</id><data><getVsecureCAMList>&#0;</getVsecureCAMList></data></command>"
        "</commands></scheduleCommands></data></command>"
        "<command><id>65</id><data><getScheduledCommands/></data></command>"
        "</commands></statusReply>";
    server->script({{"status", {{{"body", reply}}, {{"body", ""}}}},
                    {"commandResult", {{{"code", 500}}, {{"code", 500}}, {{"code", 500}}, {{"code", 200}}}}});
    const std::string refusal = "Invalid value: command holding a character that XML 1.0 forbids";

    ASSERT_EQ(run("-o").code, 0);
    const auto first = posts("commandResult");
    ASSERT_EQ(first.size(), 3u);
    std::map<std::string, std::string> outcome;
    for (const auto& result : first) outcome[commandIdOf(result)] = result["body"];
    ASSERT_EQ(outcome.size(), 3u);
    EXPECT_THAT(errorsOf(first[0]), ElementsAre(refusal));
    EXPECT_THAT(errorsOf(first[1]), ElementsAre(refusal));
    EXPECT_THAT(errorsOf(first[2]), IsEmpty());
    std::vector<std::string> listed;
    for (const std::string& line : reads(first[2]["body"]))
        if (line.rfind("commandResult/data/getScheduledCommandsResult/scheduledCommand/command/id=", 0) == 0)
            listed.push_back(line.substr(line.find('=') + 1));
    EXPECT_THAT(reads(first[2]["body"]), ::testing::Contains("commandResult/result=1"));
    EXPECT_THAT(listed, ElementsAre("70")) << "the row cut short left out";

    // What is stored is whole: the refused commands as their id and name.
    EXPECT_EQ(cli("SELECT commandId, status FROM RCCommand WHERE instr(CAST(command AS BLOB), x'00') > 0"), "");
    EXPECT_EQ(nlohmann::json::parse(cli("SELECT commandId, status, command FROM RCCommand WHERE commandId IN (61, 62) "
                                        "ORDER BY commandId")),
              nlohmann::json::array(
                  {{{"commandId", 61}, {"status", 2},
                    {"command", declaration + "<command><id>61</id><data><getVsecureCAMList/></data></command>"}},
                   {{"commandId", 62}, {"status", 2},
                    {"command", declaration + "<command><id>62</id><data><scheduleCommands/></data></command>"}}}));
    EXPECT_EQ(cli("SELECT count(*) AS n FROM RCCommand WHERE status = 4"), "[{\"n\":2}]\n") << "nothing scheduled";

    server->clearReceived();
    ASSERT_EQ(run("-o").code, 0);
    const auto again = posts("commandResult");
    ASSERT_EQ(again.size(), 3u);
    for (const auto& result : again) {
        SCOPED_TRACE(commandIdOf(result));
        EXPECT_EQ(result["body"], outcome[commandIdOf(result)]) << "its own outcome again";
    }
    EXPECT_EQ(cli("SELECT commandId FROM RCCommand ORDER BY commandId"), "[{\"commandId\":70},\n{\"commandId\":71}]\n");
}

// Documents the server must not be able to use against the daemon, each
// through one turn: refused with the line of a reply that does not parse,
// nothing queued (a stored row is answered with its error and goes), the
// turn ended normally and its peak memory not far above a plain turn's; the
// next turn posts its status and runs what the server sends then.
// Each deep form in each place a document is parsed: a status reply, a
// setConfiguration inside it, the reply to a result, the public-key reply
// and a stored command row.
TEST_F(ProgramTest, ADeepOrLargeDocumentIsRefusedAndTheTurnEnds) {
    activate(server->base());
    root.write(vornal::LOG_CONFIG_FILE, "remoteagent = 0x10\n");
    const int levels = 100000;
    std::string open;
    std::string close;
    for (int i = 0; i < levels; ++i) open += "<a>", close += "</a>";
    enum Place { STATUS_REPLY, SET_CONFIGURATION, RESULT_REPLY, PUBLIC_KEY_REPLY, STORED_ROW };
    struct Case {
        std::string document;
        Place place;
        std::string line;  // logged
    };
    std::vector<Case> cases;
    const std::string tooDeep = "XML parsing error: reply nested deeper than 64 levels";
    // Nested elements behind a construct the parser ends at its first '>',
    // in every place.
    for (const char* head : {"<!x[>", "<![x[>", "<!-x[>"}) {
        const std::string deep = head + open + close;
        cases.push_back({deep, STATUS_REPLY, tooDeep});
        cases.push_back({deep, SET_CONFIGURATION, tooDeep});
        cases.push_back({deep, RESULT_REPLY, tooDeep});
        cases.push_back({deep, PUBLIC_KEY_REPLY, "Could not parse 'getVsecureCAMPublicKeyReply'"});
        cases.push_back({deep, STORED_ROW, "Command parsing error: 'RCCommand' row nested too deeply"});
    }
    // Nested elements alone, and behind quotes in an element's name.
    cases.push_back({open + close, STATUS_REPLY, tooDeep});
    cases.push_back({open + close, SET_CONFIGURATION, tooDeep});
    cases.push_back({open + close, STORED_ROW, "Command parsing error: 'RCCommand' row nested too deeply"});
    cases.push_back({"<e\">" + open + close, STATUS_REPLY, tooDeep});
    // 15 MiB of empty elements.
    std::string many;
    for (size_t size = 0; size < 15 * 1024 * 1024; size += 4) many += "<a/>";
    cases.push_back({many, STATUS_REPLY,
                     "XML parsing error: reply of more than " +
                         std::to_string(vornal_remote_control::DOCUMENT_NODES_LIMIT) + " nodes"});

    // time(1) reports a run's peak resident size.  Under the sanitizer the
    // program's start takes most of it and freed memory is held back unless
    // told otherwise, so a turn is held against a plain turn's peak with
    // nothing held back: refused, the 15 MiB reply costs its few copies;
    // parsed, it took hundreds of MB.
    const std::string measured =
        "HEADEND_LOG_STDERR=1 ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=0 /usr/bin/time -f peak=%M";
    auto peakKb = [](const ProgramRun& r) {
        const size_t at = r.err.rfind("peak=");
        return at == std::string::npos ? -1L : std::stol(r.err.substr(at + 5));
    };
    server->script({{"status", {{"body", "<statusReply><commands/></statusReply>"}}}});
    const long plainKb = peakKb(run("-o", measured));
    ASSERT_GT(plainKb, 0);

    const std::string vsecDb = "/vornal/DB/vsec_global.sqlite";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document.substr(0, 12) + " in place " + std::to_string(c.place));
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        const std::string inReply = "<statusReply>" + c.document + "<commands/></statusReply>";
        nlohmann::json script = {{"status", {{{"body", inReply}}, {{"body", replyWith(7, "getScheduledCommands")}}}}};
        if (c.place == SET_CONFIGURATION)
            script["status"][0]["body"] = "<statusReply><commands><command><id>5</id><data><setConfiguration>"
                                          "<configuration>" + c.document + "</configuration></setConfiguration>"
                                          "</data></command></commands></statusReply>";
        if (c.place == RESULT_REPLY) {
            script["status"][0]["body"] = replyWith(8, "getScheduledCommands");
            script["commandResult"] = {{{"body", inReply}}, {{"body", ""}}};
        }
        if (c.place == PUBLIC_KEY_REPLY) {
            script["status"][0]["body"] = "";
            script["getVsecureCAMPublicKey"] = {{"body", "<getVsecureCAMPublicKeyReply>" + c.document +
                                                             "</getVsecureCAMPublicKeyReply>"}};
            ASSERT_EQ(runCommand(shellQuote(std::getenv("ZVKDB_SCHEMA_PROGRAM")) + " | sqlite3 " +
                                 shellQuote(root.file(vsecDb))),
                      0);
            sql(vsecDb, "INSERT INTO VSecure(Fabricante, idCliente, K_Publica, Reintentos, Error) "
                        "VALUES ('P', 'TV1', NULL, 0, 0)");
        }
        if (c.place == STORED_ROW) {
            script["status"][0]["body"] = "";
            root.write("/row.sql", "INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) "
                                   "VALUES (6, 0, 0, '', '<command><id>6</id><data><setConfiguration>"
                                   "<configuration>" + c.document + "</configuration></setConfiguration></data>"
                                   "</command>', '');\n");
            ASSERT_EQ(runCommand("sqlite3 " + shellQuote(queueFile()) + " < " + shellQuote(root.file("/row.sql"))), 0);
        }
        server->clearReceived();
        server->script(script);
        ProgramRun r = run("-o", measured);
        EXPECT_EQ(r.code, 0) << r.err.substr(0, 2000);
        EXPECT_THAT(r.err, HasSubstr(c.line));
        EXPECT_LT(peakKb(r), plainKb + 100 * 1024) << "kB at the peak";
        EXPECT_EQ(posts("status").size(), 1u);
        // A stored row that cannot be read is answered once with its error
        // and goes.
        EXPECT_EQ(posts("commandResult").size(), c.place == RESULT_REPLY || c.place == STORED_ROW ? 1u : 0u);
        EXPECT_EQ(cli("SELECT commandId FROM RCCommand"), "") << "nothing queued";

        // The next turn: the status posted again and the server's command run.
        server->clearReceived();
        r = run("-o");
        EXPECT_EQ(r.code, 0);
        const auto requests = server->received();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[0]["path"], "/status");
        EXPECT_EQ(posts("commandResult").size(), 1u);
        if (c.place == PUBLIC_KEY_REPLY) {
            ASSERT_EQ(std::remove(root.file(vsecDb).c_str()), 0);
        }
    }
}

// A reply carrying thousands of commands is taken a batch at a time (the
// server sends the rest again), and the replies to the results fill a
// bounded queue that a turn runs a bounded number of: every turn ends and
// the next one posts its status first.
TEST_F(ProgramTest, CommandsAreTakenInBoundedBatches) {
    using vornal_remote_control::QUEUED_COMMANDS_LIMIT;
    using vornal_remote_control::REPLY_COMMANDS_LIMIT;
    activate(server->base());
    auto many = [](int count) {
        std::string reply = "<statusReply><commands>";
        for (int i = 1; i <= count; ++i)
            reply += "<command><id>" + std::to_string(i) + "</id><data><getScheduledCommands/></data></command>";
        return reply + "</commands></statusReply>";
    };
    auto countRows = [&] {
        const std::string out = cli("SELECT count(*) AS n FROM RCCommand");
        return out.empty() ? -1 : std::stoi(out.substr(out.find(':') + 1));
    };

    // 10,000 in a status reply: a batch a turn.
    server->script({{"status", {{"body", many(10000)}}}});
    for (int turn = 0; turn < 2; ++turn) {
        SCOPED_TRACE(turn);
        server->clearReceived();
        const ProgramRun r = run("-o");
        EXPECT_EQ(r.code, 0);
        const auto requests = server->received();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0]["path"], "/status");
        EXPECT_EQ(posts("commandResult").size(), REPLY_COMMANDS_LIMIT);
        EXPECT_EQ(countRows(), 0);
    }

    // Every result answered with more commands: the turn runs a bounded
    // number from its queue and ends; what is left waits in the command
    // queue, run by the next turn, which posts its status all the same.
    ASSERT_GT(REPLY_COMMANDS_LIMIT, 0u);
    server->clearReceived();
    server->script({{"status", {{"body", replyWith(1, "getScheduledCommands")}}},
                    {"commandResult", {{"body", many(REPLY_COMMANDS_LIMIT + 8)}}}});
    ProgramRun r = run("-o");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(posts("commandResult").size(), 1 + QUEUED_COMMANDS_LIMIT);
    const int left = countRows();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, static_cast<int>(QUEUED_COMMANDS_LIMIT));
    server->clearReceived();
    r = run("-o");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(posts("status").size(), 1u);
    EXPECT_EQ(posts("commandResult").size(), left + 1 + QUEUED_COMMANDS_LIMIT);
}

// What one turn may cost in memory and time, and what the queue keeps: the
// tests that measure a turn have their own suite.
class ProgramCostTest : public ProgramTest {};

// Replies within every bound, each through one turn: a command too long to
// be stored is answered with its refusal, one that fits runs; neither costs
// the turn much more than a few times the reply's size.
TEST_F(ProgramCostTest, AReplyWithinTheBoundsCostsAFewTimesItsSize) {
    activate(server->base());
    const long plainKb = plainTurnKb();
    auto command = [](const std::string& parameters) {
        return "<statusReply><commands><command><id>9</id><data><getScheduledCommands>" + parameters +
               "</getScheduledCommands></data></command></commands></statusReply>";
    };
    const std::string refused = "Invalid value: command of more than " +
                                std::to_string(vornal_remote_control::STORED_COMMAND_LIMIT_BYTES) + " bytes";
    struct Case {
        const char* name;
        std::string reply;
        std::string error;  // "" when it runs
        long extraKb;       // the bound on its peak over a plain turn's
    };
    auto times = [](size_t bytes, size_t factor) { return static_cast<long>(factor * bytes / 1024); };
    const std::string quotes = command("<p>" + std::string(4 * 1024 * 1024, '"') + "</p>");
    const std::string greater = command("<p>" + std::string(15 * 1024 * 1024, '>') + "</p>");
    // Stored as "&quot;", just within the stored bound: the row holds six
    // times the reply.
    const std::string nearBound = command("<p>" + std::string(2700000, '"') + "</p>");
    // 5 levels to <getScheduledCommands>, 52 more.
    const std::string mixed = command(pairs(52, 240000));
    const Case cases[] = {
        {"4 MiB of quotes", quotes, refused, times(quotes.size(), 8)},
        {"15 MiB of '>'", greater, refused, times(greater.size(), 8)},
        {"2.7 MB of quotes", nearBound, "", times(nearBound.size(), 20)},
        // Its nodes are what it costs, about 100 bytes each parsed, in the
        // reply and in the command's copy.
        {"240,000 text and element pairs 57 levels down", mixed, "", 140 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        server->clearReceived();
        server->script({{"status", served("reply.xml", c.reply)}});
        const ProgramRun r = measuredRun();
        EXPECT_EQ(r.code, 0) << r.err.substr(0, 2000);
        EXPECT_LE(peakKb(r) - plainKb, c.extraKb) << "kB over a plain turn's " << plainKb;
        const auto results = posts("commandResult");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(commandIdOf(results[0]), "9");
        if (c.error.empty())
            EXPECT_THAT(errorsOf(results[0]), IsEmpty());
        else
            EXPECT_THAT(errorsOf(results[0]), ElementsAre(c.error));
        EXPECT_EQ(queueRows(), "");
    }
}

// A command whose result the server refuses is kept, read back and kept
// again at every turn: its stored text is what the server sent, and stays
// so.
TEST_F(ProgramCostTest, AStoredCommandReadsBackTheSameAfterReloads) {
    activate(server->base());
    const std::string sent = "<command><id>12</id><data><getScheduledCommands>" + pairs(37, 20000) +
                             "</getScheduledCommands></data></command>";
    server->script({{"status", {{{"body", "<statusReply><commands>" + sent + "</commands></statusReply>"}},
                                {{"body", ""}}}},
                    {"commandResult", {{"code", 500}}}});
    std::string posted;
    for (int turn = 1; turn <= 4; ++turn) {
        SCOPED_TRACE(turn);
        server->clearReceived();
        ASSERT_EQ(run("-o").code, 0);
        const auto results = posts("commandResult");
        ASSERT_EQ(results.size(), 1u);
        if (turn == 1) posted = results[0]["body"];
        EXPECT_EQ(results[0]["body"], posted) << "the same result again";
        std::string stored;
        ASSERT_EQ(runCommand("sqlite3 " + shellQuote(queueFile()) + " 'SELECT command FROM RCCommand WHERE status = 2'",
                             &stored),
                  0);
        const std::string expected = "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + sent + "\n";
        EXPECT_EQ(stored.size(), expected.size()) << "bytes stored";
        EXPECT_TRUE(stored == expected)
            << "first difference at byte "
            << std::mismatch(stored.begin(), stored.end(), expected.begin(), expected.end()).first - stored.begin();
    }
}

// Three schedules of one 15 MiB command are each refused and leave the
// queue within its bounds.  Waiting rows stored too large for a listing (as
// a queue may hold them from before) give a listing turn that ends soon
// with a small error result, delivered once.
TEST_F(ProgramCostTest, HugeSchedulesAreRefusedAndTheirListingStaysSmall) {
    activate(server->base());
    const long plainKb = plainTurnKb();
    const std::string schedule =
        "<statusReply><commands><command><id>30</id><data><scheduleCommands><datetime>2030-01-01T00:00:00</datetime>"
        "<commands><command><id>31</id><data><resetModules><p>" +
        std::string(15 * 1024 * 1024, '"') +
        "</p></resetModules></data></command></commands></scheduleCommands></data></command></commands>"
        "</statusReply>";
    server->script({{"status", served("schedule.xml", schedule)}});
    for (int turn = 1; turn <= 3; ++turn) {
        SCOPED_TRACE(turn);
        server->clearReceived();
        ASSERT_EQ(run("-o").code, 0);
        const auto results = posts("commandResult");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_THAT(errorsOf(results[0]),
                    ElementsAre("Invalid value: command of more than " +
                                std::to_string(vornal_remote_control::STORED_COMMAND_LIMIT_BYTES) + " bytes"));
    }
    EXPECT_EQ(queueRows(), "");

    // Three waiting rows of 20 MiB each.
    ASSERT_EQ(cliRun("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3) "
                     "INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) "
                     "SELECT 40 + i, 4, 1893456000, '2030-01-01T00:00:00', '<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                     "<command><id>' || (40 + i) || '</id><data><resetModules><p>' || "
                     "replace(hex(zeroblob(3495253)), '00', '&quot;') || '</p></resetModules></data></command>', "
                     "'' FROM n"),
              0);
    server->clearReceived();
    server->script({{"status", {{{"body", replyWith(50, "getScheduledCommands")}}, {{"body", ""}}}}});
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun r = measuredRun();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 10) << "seconds the turn took";
    EXPECT_LT(peakKb(r) - plainKb, 300 * 1024) << "kB over a plain turn's " << plainKb;
    auto results = posts("commandResult");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(commandIdOf(results[0]), "50");
    EXPECT_THAT(errorsOf(results[0]),
                ElementsAre("Invalid value: listing of more than " +
                            std::to_string(vornal_remote_control::RESULT_LIMIT_BYTES) + " bytes"));

    // Nothing finished is left to be sent again.
    server->clearReceived();
    ASSERT_EQ(run("-o").code, 0);
    EXPECT_EQ(posts("commandResult").size(), 0u);
    EXPECT_EQ(cli("SELECT count(*) AS n FROM RCCommand WHERE status <> 4"), "[{\"n\":0}]\n");
}

// Listings of one 14 MiB waiting command whose results the server keeps
// refusing: every finished row counts toward the queue's bounds, the listing
// that would pass them is kept as its error result, and the queue stays
// within them over the turns.  A turn holds the listings of its reply one at
// a time.
TEST_F(ProgramCostTest, RefusedListingsOfAHugeCommandKeepTheQueueWithinItsBounds) {
    using vornal_remote_control::QUEUE_BYTES_LIMIT;
    activate(server->base());
    const long plainKb = plainTurnKb();
    const size_t huge = 14 * 1024 * 1024;
    ASSERT_EQ(cliRun("INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) VALUES (80, 4, "
                     "1893456000, '2030-01-01T00:00:00', '<?xml version=\"1.0\" encoding=\"utf-8\"?><command><id>80</id>"
                     "<data><resetModules><p>' || hex(zeroblob(" + std::to_string(huge / 2) +
                     ")) || '</p></resetModules></data></command>', '')"),
              0);
    auto listings = [](int first, int count) {
        std::string reply = "<statusReply><commands>";
        for (int id = first; id < first + count; ++id)
            reply += "<command><id>" + std::to_string(id) + "</id><data><getScheduledCommands/></data></command>";
        return reply + "</commands></statusReply>";
    };
    auto queueBytes = [&] {
        const auto n = nlohmann::json::parse(cli("SELECT total(length(CAST(command AS BLOB)) + "
                                                 "length(CAST(result AS BLOB)) + length(CAST(schedule AS BLOB))) AS n "
                                                 "FROM RCCommand"));
        return n[0]["n"].get<double>();
    };
    int next = 81;
    for (int count : {6, 1, 1}) {
        SCOPED_TRACE(next);
        server->clearReceived();
        server->script({{"status", {{"body", listings(next, count)}}}, {"commandResult", {{"code", 500}}}});
        next += count;
        const ProgramRun r = measuredRun();
        ASSERT_EQ(r.code, 0);
        EXPECT_LE(queueBytes(), 80.0 * 1024 * 1024);
        // A result is printed, posted and stored with a few copies at a time,
        // one listing after the other: not the six of a reply at once.
        EXPECT_LE(peakKb(r) - plainKb, static_cast<long>(6 * huge / 1024)) << "kB over a plain turn's " << plainKb;
    }
    EXPECT_LE(queueBytes(), static_cast<double>(QUEUE_BYTES_LIMIT));
    // Every listing is kept to be posted again, whole or as its error.
    EXPECT_EQ(cli("SELECT count(*) AS n FROM RCCommand WHERE status = 2"), "[{\"n\":8}]\n");
    EXPECT_NE(cli("SELECT commandId FROM RCCommand WHERE result LIKE '%past the command queue%'"), "");
}

// A queue row that cannot be rebuilt is answered with its error result (a
// finished one with the result it holds: its own outcome), kept finished
// while the server refuses that, and removed once it is delivered: it is
// neither read again at every turn nor lost.
TEST_F(ProgramCostTest, ARowThatCannotBeLoadedIsKeptUntilItsErrorIsDelivered) {
    activate(server->base());
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "<a>";
    for (int i = 0; i < 100; ++i) deep += "</a>";
    auto stored = [](const std::string& body) {
        return "'<command><id>6</id><data><resetModules>' || " + body + " || '</resetModules></data></command>'";
    };
    struct Case {
        const char* name;
        int status;
        std::string command;  // SQL
        std::string error;    // "" for the stored result, which holds none
    };
    const Case cases[] = {
        {"new, too deep", 0, stored("'" + deep + "'"), "Invalid command: 'RCCommand' row nested too deeply"},
        {"due, too large", 4, stored("replace(hex(zeroblob(1100000)), '00', '<a/>')"),
         "Invalid command: 'RCCommand' row too large"},
        {"finished, too deep", 2, stored("'" + deep + "'"), ""},
        {"malformed", 0, "'<command><id>6</command>'", "Invalid command: Could not parse command from DB"},
        {"cut short", 0, "'<command><id>6</id><data><getVsecureCAMList>a'",
         "Invalid command: Could not parse command from DB"},
        {"no such command", 0, "'<command><id>6</id><data><reboot/></data></command>'", "Invalid command: reboot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Its own script (the case named in it): the turns start again.
        server->script({{"status", {{"body", ""}}},
                        {"commandResult", {{{"code", 500}}, {{"code", 200}}}},
                        {"case", c.name}});
        ASSERT_EQ(cliRun("DELETE FROM RCCommand; INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, "
                         "result) VALUES (6, " + std::to_string(c.status) + ", 0, '', " + c.command +
                         ", '<commandResult><commandId>6</commandId><result>1</result><errors/><data/></commandResult>')"),
                  0);
        std::string first;
        for (int turn = 1; turn <= 3; ++turn) {
            SCOPED_TRACE(turn);
            server->clearReceived();
            ASSERT_EQ(run("-o").code, 0);
            const auto results = posts("commandResult");
            ASSERT_EQ(results.size(), turn <= 2 ? 1u : 0u);
            if (turn == 1) {
                first = results[0]["body"];
                EXPECT_EQ(commandIdOf(results[0]), "6");
                if (c.error.empty()) {
                    EXPECT_THAT(errorsOf(results[0]), IsEmpty());
                } else {
                    EXPECT_THAT(errorsOf(results[0]), ElementsAre(c.error));
                }
                EXPECT_EQ(cli("SELECT commandId, status FROM RCCommand"), "[{\"commandId\":6,\"status\":2}]\n")
                    << "refused: kept finished";
            } else {
                if (turn == 2) {
                    EXPECT_EQ(results[0]["body"], first) << "the same outcome";
                }
                EXPECT_EQ(queueRows(), "");
            }
        }
    }
}

// A result stored too large to be posted (as a queue may hold it from
// before) is posted as its error, and that error is what is kept when the
// post fails.
TEST_F(ProgramCostTest, AResultTooLargeForAnyPostIsKeptAsItsError) {
    activate(server->base());
    const size_t size = vornal_remote_control::RESULT_LIMIT_BYTES + 1024;
    ASSERT_EQ(cliRun("INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) VALUES (8, 2, 0, "
                     "'', '<command><id>8</id><data><getScheduledCommands/></data></command>', "
                     "'<commandResult><commandId>8</commandId><result>1</result><errors/><data><getScheduledCommandsResult>"
                     "<p>' || hex(zeroblob(" + std::to_string(size / 2) + ")) || '</p></getScheduledCommandsResult>"
                     "</data></commandResult>')"),
              0);
    server->script({{"status", {{"body", ""}}}, {"commandResult", {{{"code", 500}}, {{"code", 200}}}}});
    const std::string error = "Invalid value: result of more than " +
                              std::to_string(vornal_remote_control::RESULT_LIMIT_BYTES) + " bytes";
    ASSERT_EQ(run("-o").code, 0);
    auto results = posts("commandResult");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_LT(results[0]["body"].get<std::string>().size(), 1024u);
    EXPECT_THAT(errorsOf(results[0]), ElementsAre(error));
    const std::string kept = cli("SELECT length(result) < 1024 AS small, status FROM RCCommand");
    EXPECT_EQ(kept, "[{\"small\":1,\"status\":2}]\n");

    server->clearReceived();
    ASSERT_EQ(run("-o").code, 0);
    results = posts("commandResult");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_THAT(errorsOf(results[0]), ElementsAre(error));
    EXPECT_EQ(queueRows(), "");
}

// A turn reads only the rows it may deliver, one at a time: a queue of many
// large finished rows costs it about one row, not all of them.
TEST_F(ProgramCostTest, ATurnReadsOnlyTheRowsItMayUse) {
    activate(server->base());
    const long plainKb = plainTurnKb();
    ASSERT_EQ(cliRun("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                     "INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) "
                     "SELECT i, 2, 0, '', '<command><id>' || i || '</id><data><getScheduledCommands/></data></command>', "
                     "'<commandResult><commandId>' || i || '</commandId><result>1</result><errors/><data>"
                     "<getScheduledCommandsResult><p>' || hex(zeroblob(131072)) || '</p></getScheduledCommandsResult>"
                     "</data></commandResult>' FROM n"),
              0);
    server->clearReceived();
    server->script({{"status", {{"body", ""}}}, {"commandResult", {{"code", 500}}}});
    const ProgramRun r = measuredRun();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(posts("commandResult").size(), vornal_remote_control::TURN_ROWS_LIMIT);
    // 100 MiB of results in the queue, 256 KiB each.
    EXPECT_LT(peakKb(r) - plainKb, 32 * 1024) << "kB over a plain turn's " << plainKb;
    EXPECT_EQ(cli("SELECT count(*) AS n FROM RCCommand"), "[{\"n\":400}]\n");
}

// What a kill leaves: the turns that kill the daemon at each moment it can
// be reached have their own suite.
class ProgramKillTest : public ProgramTest {
protected:
    // One turn (-o) of the kill driver, killed as it starts statement at on
    // its command queue (0: never), on a queue made fresh and then filled by
    // fill, the server answering as script says: its exit status, and what
    // it wrote to standard error in *err (the statements of a whole turn,
    // which statementsOf reads).
    int killedAt(long at, const std::function<void()>& fill, const nlohmann::json& script, std::string* err = nullptr) {
        std::remove((queueFile() + "-journal").c_str());
        remotecmd_test::makeSchemaDatabase(queueFile());
        fill();
        server->clearReceived();
        server->script(script);
        const std::string errFile = root.path() + "/driver.err";
        const int code = runCommand("env REMOTEAGENT_KILL_AT=" + std::to_string(at) + " " +
                                    shellQuote(vornal::test::requiredEnv("REMOTEAGENT_KILL_DRIVER")) +
                                    " -o > /dev/null 2> " + shellQuote(errFile));
        if (err != nullptr) vornal::readFILEtoString(errFile, *err);
        return code;
    }
    static long statementsOf(const std::string& err) {
        const size_t counted = err.rfind("queue statements: ");
        return counted == std::string::npos ? -1 : std::stol(err.substr(counted + 18));
    }
};

// A turn whose status reply carries a schedule, killed (SIGKILL) at every
// moment it can be reached: as it starts each statement on its command
// queue.  No two waiting rows share a command id then; after the next turn
// each of the schedule's commands waits once and the schedule's result has
// reached the server.  A schedule killed before it was stored is lost with
// the turn, and the server sends it again.
TEST_F(ProgramKillTest, AScheduleKilledAtAnyMomentStoresItsCommandsOnce) {
    activate(server->base());
    std::string commands;
    for (int id : {91, 92, 93})
        commands += "<command><id>" + std::to_string(id) + "</id><data><getScheduledCommands/></data></command>";
    const std::string schedule = "<statusReply><commands><command><id>90</id><data><scheduleCommands>"
                                 "<datetime>2030-01-01T00:00:00</datetime><commands>" +
                                 commands + "</commands></scheduleCommands></data></command></commands></statusReply>";
    const std::string quiet = "<statusReply><commands/></statusReply>";
    const nlohmann::json killedTurn = {{"status", {{{"body", schedule}}, {{"body", quiet}}}}};
    // The schedule's results posted since the server's record was cleared,
    // found in our own document; each text kept for python3 to read.
    std::set<std::string> bodies;
    auto scheduleResults = [&] {
        size_t posted = 0;
        for (const auto& request : posts("commandResult")) {
            const std::string body = request["body"];
            if (body.find("<commandId>90</commandId>") == std::string::npos) continue;
            bodies.insert(body);
            ++posted;
        }
        return posted;
    };
    const std::string rows = "SELECT commandId, status FROM RCCommand ORDER BY commandId";
    const std::string waitingOnce =
        "[{\"commandId\":91,\"status\":4},\n{\"commandId\":92,\"status\":4},\n{\"commandId\":93,\"status\":4}]\n";

    std::string err;
    ASSERT_EQ(killedAt(0, [] {}, killedTurn, &err), 0) << err;
    const long statements = statementsOf(err);
    ASSERT_GT(statements, 0) << err;
    EXPECT_EQ(cli(rows), waitingOnce);
    EXPECT_EQ(scheduleResults(), 1u);

    for (long at = 1; at <= statements; ++at) {
        SCOPED_TRACE("killed at queue statement " + std::to_string(at) + " of " + std::to_string(statements));
        EXPECT_EQ(killedAt(at, [] {}, killedTurn), 128 + SIGKILL);
        const size_t posted = scheduleResults();
        const nlohmann::json left = nlohmann::json::parse(
            cli("SELECT (SELECT count(*) FROM (SELECT 1 FROM RCCommand WHERE status = 4 GROUP BY commandId "
                "HAVING count(*) > 1)) AS twice, (SELECT count(*) FROM RCCommand WHERE commandId = 90) AS stored"))[0];
        EXPECT_EQ(left["twice"], 0) << "commands waiting twice";
        server->clearReceived();
        server->script({{"status", {{"body", left["stored"] != 0 || posted != 0 ? quiet : schedule}}}});
        const ProgramRun next = run("-o");
        ASSERT_EQ(next.code, 0) << next.err;
        EXPECT_EQ(cli(rows), waitingOnce);
        EXPECT_GE(posted + scheduleResults(), 1u) << "the schedule's result reached the server";
    }
    // Every result of the schedule posted is its whole success.
    for (const std::string& body : bodies) {
        EXPECT_THAT(reads(body), ::testing::IsSupersetOf(std::vector<std::string>{"commandResult/commandId=90",
                                                                                   "commandResult/result=1"}));
        EXPECT_THAT(errorsOf(nlohmann::json{{"body", body}}), IsEmpty());
    }
}


// A turn that runs a removal of waiting commands from the queue (due a
// minute ago; another command waits for 2030), killed at every statement on
// its command queue, then two turns with a server that takes every result:
// the removal's result reaches the server whatever the moment, and what it
// withdrew stays withdrawn.  Withdrawing every waiting command, its result
// taken in the killed turn; naming itself, its result refused there (503).
TEST_F(ProgramKillTest, ARemovalKilledAtAnyMomentDeliversItsResult) {
    activate(server->base());
    const std::string quiet = "<statusReply><commands/></statusReply>";
    struct Case {
        const char* name;
        std::string removal;  // command 77's element
        int answer;           // to result posts in the killed turn
        std::string left;     // rows after the two turns
    };
    const Case cases[] = {
        {"every waiting command, taken", "<removeScheduledCommands/>", 200, ""},
        {"itself, refused", "<removeScheduledCommands><id>77</id></removeScheduledCommands>", 503,
         "[{\"commandId\":78,\"status\":4}]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
        auto fill = [&] {
            ASSERT_EQ(cliRun("INSERT INTO RCCommand(commandId, status, nextTime, schedule, command, result) VALUES "
                             "(77, 4, strftime('%s', 'now') - 60, '', '" + declaration + "<command><id>77</id><data>" +
                             c.removal + "</data></command>', ''), (78, 4, 1893456000, '2030-01-01T00:00:00', '" +
                             declaration + "<command><id>78</id><data><getScheduledCommands/></data></command>', '')"),
                      0);
        };
        const nlohmann::json killedTurn = {
            {"status", {{"body", quiet}}}, {"commandResult", {{"code", c.answer}}}, {"case", c.name}};
        auto results = [&] {
            size_t posted = 0;
            for (const auto& request : posts("commandResult"))
                if (request["body"].get<std::string>().find("<commandId>77</commandId>") != std::string::npos) ++posted;
            return posted;
        };
        std::string err;
        ASSERT_EQ(killedAt(0, fill, killedTurn, &err), 0) << err;
        const long statements = statementsOf(err);
        ASSERT_GT(statements, 0) << err;
        EXPECT_EQ(results(), 1u);

        for (long at = 1; at <= statements; ++at) {
            SCOPED_TRACE("killed at queue statement " + std::to_string(at) + " of " + std::to_string(statements));
            EXPECT_EQ(killedAt(at, fill, killedTurn), 128 + SIGKILL);
            const size_t taken = c.answer == 200 ? results() : 0;
            server->clearReceived();
            server->script({{"status", {{"body", quiet}}}, {"case", "taking"}});
            for (int turn = 0; turn < 2; ++turn) {
                const ProgramRun next = run("-o");
                ASSERT_EQ(next.code, 0) << next.err;
            }
            EXPECT_GE(taken + results(), 1u) << "77's result reached the server";
            EXPECT_EQ(cli("SELECT commandId, status FROM RCCommand ORDER BY commandId"), c.left);
        }
    }
}

}  // namespace
}  // namespace remoteagent_test
