// The agent running over a simulated module, ready for calls.
#ifndef ESCLAVO_TESTS_RUNNING_AGENT_H
#define ESCLAVO_TESTS_RUNNING_AGENT_H

#include <memory>

#include <platform/files.h>

#include "agent_fixture.h"

namespace esclavo_test {

const char* const kModuleDescription =
    R"J({"rfInputs": 2, "ipInputs": 1, "cams": 1, "ftaChains": 0, "rfOutputs": 1,
        "mptsOutputs": 1, "sptsOutputs": 1})J";

struct RunningAgent {
    ModuleRoot module;
    std::unique_ptr<Process> simulator;
    std::unique_ptr<Process> agent;
    std::string out, err;

    // pidfileText: what the pid file holds before the start (none when null).
    explicit RunningAgent(const char* pidfileText = nullptr)
    {
        module.root().write("/etc/vornal/modulesim.json", kModuleDescription);
        simulator.reset(new Process({simulatorProgram(), "-d",
                                     module.file("/etc/vornal/modulesim.json"), "-p", "50"},
                                    module.file("/tmp/sim.out"), module.file("/tmp/sim.err")));
        waitFor([] { return vornal::FileExists("/tmp/vornal/modulesim/ready"); }, 10000);
        simCtl("freeze");
        if (pidfileText != nullptr)
            module.root().write("/var/run/esclavo.pid", pidfileText);
        out = module.file("/tmp/esclavo.out");
        err = module.file("/tmp/esclavo.err");
        // Positional arguments are accepted and not read.
        agent.reset(new Process({agentProgram(), "configDB", "tmpDB", "modelo"}, out, err));
        waitFor([this] { return portOpen(8087) || !agent->running(); }, 20000);
    }
};

}  // namespace esclavo_test

#endif
