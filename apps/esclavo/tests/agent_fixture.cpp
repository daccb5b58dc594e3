/*
 * Supports the agent's process tests. It provides a scratch root with the agent's logging
 * configured, optionally filled with the three schema databases. It also provides forked child
 * processes whose output goes to files and that are reaped, or killed, when destroyed. The
 * remaining helpers are a loopback TCP probe and helpers that drive the simulator's control
 * command and a Python XML-RPC client. Program names come from environment variables, with plain
 * names as fallbacks.
 */
#include "agent_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <constants/platform.h>
#include <zvkdb/Schema.h>

namespace esclavo_test {

using vornal::test::runCommand;
using vornal::test::shellQuote;

std::string agentProgram()
{
    const char* p = std::getenv("ESCLAVO");
    return p != nullptr ? p : "esclavo";
}

std::string simulatorProgram()
{
    const char* p = std::getenv("MODULESIM");
    return p != nullptr ? p : "modulesim";
}

ModuleRoot::ModuleRoot(bool withDatabases)
{
    // The variable is set in this process, so every child forked afterwards inherits it.
    setenv("HEADEND_LOG_STDERR", "1", 1);
    root_.write("/etc/vornal/logging.conf", "esclavo = 0x10\n");
    root_.file("/var/run/.keep");  // the folder of the pid files
    if (!withDatabases)
        return;
    // Fixture databases from the schema generator, as the module has them.
    const std::string schema = vornal::test::requiredEnv("ZVKDB_SCHEMA_PROGRAM");
    for (const std::string& db :
         {vornal::DB_CONFIG_LOCAL, vornal::DB_TEMP_LOCAL, vornal::DB_TEMP_MORVAND})
        runCommand(shellQuote(schema) + " | sqlite3 " + shellQuote(root_.file(db)));
}

Process::Process(const std::vector<std::string>& argv, const std::string& outFile,
                 const std::string& errFile)
{
    // In the child, stdout and stderr are redirected before execv. Exit code 126 means a redirect
    // failed, and 127 means execv failed; execv does no PATH search, so a bare name must exist
    // relative to the working directory.
    pid_ = fork();
    if (pid_ == 0) {
        if (!freopen(outFile.c_str(), "w", stdout) || !freopen(errFile.c_str(), "w", stderr))
            _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
}

Process::~Process() { terminate(); }

// Polls once without blocking, so a child that has ended is reaped here and running turns false.
bool Process::running() { return waitExit(0) == -1 && !ended_; }

int Process::waitExit(int ms)
{
    if (pid_ <= 0)
        return -1;
    if (!ended_) {
        // waitFor repeats the non-blocking reap until it succeeds or ms runs out. The status is
        // kept, so later calls answer without waiting again.
        waitFor(
            [this] {
                if (waitpid(pid_, &status_, WNOHANG) == pid_)
                    ended_ = true;
                return ended_;
            },
            ms);
    }
    if (!ended_)
        return -1;
    // A child killed by a signal also gives -1, the same as one still running; ended_ is what
    // tells them apart.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void Process::terminate()
{
    if (pid_ > 0 && !ended_) {
        // Sends SIGTERM and allows 5 s of grace, then sends SIGKILL and does a blocking reap so no
        // zombie is left.
        kill(pid_, SIGTERM);
        if (waitExit(5000) == -1 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
        // Set even after a kill, so the destructor's later call does nothing.
        ended_ = true;
    }
}

bool portOpen(unsigned port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only a completed connect counts; a refused or failed connection answers false. The socket is
    // closed either way.
    const bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

int simCtl(const std::string& command)
{
    return runCommand(shellQuote(simulatorProgram()) + " ctl " + command + " >/dev/null");
}

std::vector<std::string> callAgent(const std::vector<std::string>& calls)
{
    // Joins the call texts into one JSON array: calls a and b become "[a, b]".
    std::string list = "[";
    for (size_t i = 0; i < calls.size(); i++)
        list += (i ? ", " : "") + calls[i];
    list += "]";
    const std::string peer = vornal::test::requiredEnv("ESCLAVO_PEER");
    std::string out;
    runCommand("printf '%s' " + shellQuote(list) + " | " + shellQuote(vornal::test::python()) + " " +
                   shellQuote(peer) + " http://127.0.0.1:8087/RPC2",
               &out);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace esclavo_test
