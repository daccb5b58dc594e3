// A simulated module for the agent's process tests: a scratch platform root
// with the three databases made by the schema generator, the stand-in module
// processes, and the agent itself; calls go through Python's XML-RPC client.
#ifndef ESCLAVO_TESTS_AGENT_FIXTURE_H
#define ESCLAVO_TESTS_AGENT_FIXTURE_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <testsupport/testsupport.h>

namespace esclavo_test {

std::string agentProgram();      // $ESCLAVO
std::string simulatorProgram();  // $MODULESIM

// Scratch root with logging of the agent's messages on standard error and
// the three databases.
class ModuleRoot {
public:
    explicit ModuleRoot(bool withDatabases = true);
    const vornal::test::ScratchRoot& root() const { return root_; }
    std::string file(const std::string& boardPath) const { return root_.file(boardPath); }

private:
    vornal::test::ScratchRoot root_;
};

// A child process with its standard output and error in files.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& outFile,
            const std::string& errFile);
    ~Process();
    pid_t pid() const { return pid_; }
    bool running();
    // Waits up to ms for the end; the exit code, or -1 when still running or
    // killed by a signal.
    int waitExit(int ms);
    void terminate();

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

using vornal::test::PATIENT_WAIT_MS;
using vornal::test::waitFor;

// True when something accepts TCP connections on 127.0.0.1:port.
bool portOpen(unsigned port);

// Runs "modulesim ctl command"; its exit status.
int simCtl(const std::string& command);

// The replies to calls ([method, [params...]] as JSON text each), one JSON
// line each, from one Python client session.
std::vector<std::string> callAgent(const std::vector<std::string>& calls);

std::string readText(const std::string& path);

}  // namespace esclavo_test

#endif
