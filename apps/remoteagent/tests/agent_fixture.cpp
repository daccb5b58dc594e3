// A master unit for the daemon's tests.
#include "agent_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <constants/platform.h>
#include <platform/files.h>
#include <remotecmd/settings/RemoteAgentConfig.h>
#include <remotecmd/transport/CurlManager.h>

using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace remoteagent_test {

// The suite's certificates, shared by every test in the suite; null until SetUpTestSuite makes
// them, and dropped again by TearDownTestSuite.
remoteserver_test::Certificates* AgentFixture::certificates = nullptr;

void AgentFixture::SetUpTestSuite() { certificates = remoteserver_test::makeSuiteCertificates("remoteagent-certs"); }

void AgentFixture::TearDownTestSuite() { remoteserver_test::dropSuiteCertificates(certificates); }

void AgentFixture::SetUp() {
    CommandsFixture::SetUp();
    // Each test stops here if the suite's certificates were not made, before they are installed
    // under this test's scratch root.
    ASSERT_NE(certificates, nullptr);
    ASSERT_TRUE(certificates->made());
    ASSERT_TRUE(certificates->installUnit(root.path()));
    // The connection flag starts empty; flag() reads this row back after the daemon has run.
    sql(vornal::DB_CONFIG_GLOBAL,
        "INSERT INTO configuracionWebGlobal(nombre, valor) VALUES ('pais', 'ES'), ('servidorKORA_conectado', '');");
    root.write("/var/run/.keep", "");
    // The server process is started last, once the root holds its certificates and the databases
    // are seeded.
    server = startServer("server", "server");
    ASSERT_TRUE(server->running());
}

void AgentFixture::TearDown() {
    // Curl's shared state is cleaned up first, then the server process is dropped, then the base
    // fixture's teardown runs.
    vornal_remote_control::CurlManager::cleanUp();
    server.reset();
    CommandsFixture::TearDown();
}

void AgentFixture::activate(const std::string& url, int interval) {
    // The settings file is written and then set to mode 0600, so only its owner can read or write
    // it.
    root.write(vornal_remote_control::SETTINGS_FILE, "active=1\ninterval=" + std::to_string(interval) +
                                                         "\nurl=" + url + "\nusername=headend\npassword=s3cr3t\n");
    ::chmod(root.file(vornal_remote_control::SETTINGS_FILE).c_str(), 0600);
}

std::unique_ptr<remoteserver_test::RemoteServerProcess> AgentFixture::startServer(const std::string& name,
                                                                                  const std::string& cert) {
    // The cert argument names a key pair: "server" gives server.crt and server.key. The client CA
    // is always ca.crt, and the server's directory is root/name.
    remoteserver_test::ServerOptions options;
    options.cert = certificates->server(cert + ".crt");
    options.key = certificates->server(cert + ".key");
    options.clientCa = certificates->server("ca.crt");
    return std::make_unique<remoteserver_test::RemoteServerProcess>(root.path() + "/" + name, options);
}

ProgramRun AgentFixture::run(const std::string& arguments, const std::string& environment) {
    const std::string out = root.path() + "/agent.out";
    const std::string err = root.path() + "/agent.err";
    ProgramRun result;
    // For example, environment "A=1" and arguments "-x" give: env A=1 'prog' -x > 'root/agent.out'
    // 2> 'root/agent.err'. Only the program and the output files are quoted, so the arguments and
    // environment are split as shell words. Each run overwrites both files.
    result.code = runCommand((environment.empty() ? "" : "env " + environment + " ") + shellQuote(vornal::test::requiredEnv("REMOTEAGENT")) + " " + arguments + " > " + shellQuote(out) +
                             " 2> " + shellQuote(err));
    vornal::readFILEtoString(out, result.out);
    vornal::readFILEtoString(err, result.err);
    return result;
}

std::string AgentFixture::flag() {
    std::string out;
    // The result is the CLI's printed text with its newline, so the tests compare it with "1\n" or
    // "0\n".
    runCommand("sqlite3 " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL)) +
                   " \"SELECT valor FROM configuracionWebGlobal WHERE nombre = 'servidorKORA_conectado'\"",
               &out);
    return out;
}

std::vector<nlohmann::json> AgentFixture::posts(const std::string& endpoint) {
    std::vector<nlohmann::json> found;
    for (const auto& request : server->received()) {
        const std::string path = request["path"];
        // This is a suffix match, so "status" matches "/status" and any longer path ending in it.
        // Matches keep the order in which the server received them.
        if (path.size() >= endpoint.size() && path.compare(path.size() - endpoint.size(), endpoint.size(), endpoint) == 0)
            found.push_back(request);
    }
    return found;
}

// For example, replyWith(51, "getScheduledCommands") gives
// …<id>51</id><data><getScheduledCommands/></data>….
std::string AgentFixture::replyWith(int id, const std::string& element) {
    return "<statusReply><commands><command><id>" + std::to_string(id) + "</id><data><" + element +
           "/></data></command></commands></statusReply>";
}

}  // namespace remoteagent_test
