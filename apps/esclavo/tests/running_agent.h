// The agent running over a simulated module, ready for calls.
#ifndef ESCLAVO_TESTS_RUNNING_AGENT_H
#define ESCLAVO_TESTS_RUNNING_AGENT_H

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <platform/files.h>

#include "agent_fixture.h"

namespace esclavo_test {

const char* const kModuleDescription =
    R"J({"rfInputs": 2, "ipInputs": 1, "cams": 2, "ftaChains": 0, "rfOutputs": 1,
        "mptsOutputs": 1, "sptsOutputs": 1})J";

struct RunningAgent {
    ModuleRoot module;
    std::unique_ptr<Process> simulator;
    std::unique_ptr<Process> agent;
    std::string out, err;

    // pidfileText: what the pid file holds before the start (none when
    // null); options: the agent's options; description: the simulated
    // module's.
    explicit RunningAgent(const char* pidfileText = nullptr,
                          const std::vector<std::string>& options = {},
                          const char* description = kModuleDescription)
    {
        module.root().write("/etc/vornal/modulesim.json", description);
        simulator.reset(new Process({simulatorProgram(), "-d",
                                     module.file("/etc/vornal/modulesim.json"), "-p", "50"},
                                    module.file("/tmp/sim.out"), module.file("/tmp/sim.err")));
        waitFor([this] {
            return vornal::FileExists("/tmp/vornal/modulesim/ready") || !simulator->running();
        });
        simCtl("freeze");
        if (pidfileText != nullptr)
            module.root().write("/var/run/esclavo.pid", pidfileText);
        out = module.file("/tmp/esclavo.out");
        err = module.file("/tmp/esclavo.err");
        std::vector<std::string> argv = {agentProgram()};
        argv.insert(argv.end(), options.begin(), options.end());
        // Positional arguments are accepted and not read.
        for (const char* positional : {"configDB", "tmpDB", "modelo"})
            argv.push_back(positional);
        agent.reset(new Process(argv, out, err));
        waitFor([this] { return portOpen(8087) || !agent->running(); });
    }

    // The pid the agent wrote into the default pid file (a daemon's differs
    // from the process started here); 0 when none.
    pid_t pidFromFile() const
    {
        return static_cast<pid_t>(std::atoi(readText(module.file("/var/run/esclavo.pid")).c_str()));
    }

    // A detached agent is stopped and waited for, so that the next test
    // finds the port, the blocks and the root free.
    ~RunningAgent()
    {
        const pid_t daemonPid = pidFromFile();
        if (daemonPid <= 0 || daemonPid == agent->pid())
            return;
        kill(daemonPid, SIGTERM);
        if (!waitFor([daemonPid] { return kill(daemonPid, 0) != 0; })) {
            kill(daemonPid, SIGKILL);
            waitFor([daemonPid] { return kill(daemonPid, 0) != 0; });
        }
    }
};

}  // namespace esclavo_test

#endif
