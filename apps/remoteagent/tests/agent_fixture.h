#pragma once
// A master unit for the daemon: its identity, command queue and global
// databases under a scratch root, its certificates, and the server
// stand-in; the program run with its streams kept.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <remoteserver_process.h>

#include "commands_fixture.h"

namespace remoteagent_test {

struct ProgramRun {
    int code;
    std::string out;
    std::string err;
};

class AgentFixture : public remotecmd_test::CommandsFixture {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The settings file: active, this interval, the server's URL and the
    // credentials it expects.
    void activate(const std::string& url, int interval = 1);
    std::unique_ptr<remoteserver_test::RemoteServerProcess> startServer(const std::string& name,
                                                                        const std::string& cert);
    // The program with these arguments (a shell word list), and these
    // variables (NAME=value words) added to its environment.
    ProgramRun run(const std::string& arguments, const std::string& environment = "");
    // The connection flag as the sqlite3 CLI reads it.
    std::string flag();
    // The requests to one endpoint of the server.
    std::vector<nlohmann::json> posts(const std::string& endpoint);
    // A status reply carrying one command <id>id</id> of this element.
    static std::string replyWith(int id, const std::string& element);

    static remoteserver_test::Certificates* certificates;
    std::unique_ptr<remoteserver_test::RemoteServerProcess> server;
};

}  // namespace remoteagent_test
