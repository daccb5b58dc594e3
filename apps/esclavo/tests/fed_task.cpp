// The real PSI/SI task of RF input 1 fed with the headend library's tables: the stream, the task and its peer.
#include "fed_task.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <testsupport/testsupport.h>

#include "sitask_test_support.h"

namespace esclavo_test {

using vornal::test::runCommand;
using vornal::test::shellQuote;

// Builds the module description from the two input counts alone, with every other count zero; for
// example, (2, 1) gives {"rfInputs": 2, "ipInputs": 1, "cams": 0, ...}.
std::string inputsOnlyModule(int rfInputs, int ipInputs)
{
    return "{\"rfInputs\": " + std::to_string(rfInputs) + ", \"ipInputs\": " + std::to_string(ipInputs) +
           ", \"cams\": 0, \"ftaChains\": 0, \"rfOutputs\": 0, \"mptsOutputs\": 0, \"sptsOutputs\": 0}";
}

FedTask::FedTask(const ModuleRoot& module, int64_t time) : module_(module)
{
    const vornal::test::ScratchRoot& root = module.root();
    // Writes an executable script into the scratch root that prints a pair of loopback addresses
    // whenever the task runs this program.
    root.write("/usr/bin/zvknet-backplane-subnet", "#!/bin/sh\necho '127.0.0.1 127.0.0.1'\n");
    ::chmod(root.file("/usr/bin/zvknet-backplane-subnet").c_str(), 0755);
    task_.reset(new Process({sitest::program("SITASK"), "-s", "1"}, root.file("/tmp/sitask.out"),
                            root.file("/tmp/sitask.err")));
    // If port 9200 never opens, or the restart call gets no answer, the constructor returns early:
    // ready_ stays false, no feeder is started, and the destructor has only the task to end.
    if (!waitFor([] { return portOpen(9200); }) || ask(R"([["sitaskRestart", 1]])").empty())
        return;

    const std::vector<uint8_t> stream = sitest::headendTablesStream(time);
    const std::string file = root.file("/tmp/si.ts");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    // Played over and over, so that no table times out while a test reads it.
    feeder_.reset(new Process({sitest::program("FPGASIM"), "-r", "200000", "-n", "0", "rf:1=" + file},
                              root.file("/tmp/fpgasim.out"), root.file("/tmp/fpgasim.err")));
    // Complete once both lists are whole and the time is kept.
    ready_ = waitFor([this] {
        const std::string a = ask(R"([["getDvbNetworks"], ["getDvbMuxes"], ["getMuxTime"]])");
        last_ = a;
        // The time is the answer's last line, found by the newline before the final character
        // (size() - 2 skips the trailing newline); atoll must read a positive number from it.
        return a.find("[[64, 12289, 4], [65, 12544, 2]]") != std::string::npos &&
               a.find("[[66, 1, 8916, 8], [70, 512, 8917, 3]]") != std::string::npos &&
               std::atoll(a.c_str() + a.rfind('\n', a.size() - 2) + 1) > 0;
    });
}

FedTask::~FedTask()
{
    // The feeder is ended before the task, and each only if it was started.
    if (feeder_)
        feeder_->terminate();
    if (task_)
        task_->terminate();
}

// Every call overwrites the same /tmp/ask.json in the module root, then pipes it to the peer
// script against port 9200; the exit status is dropped, so a failure shows only as an empty or
// partial answer.
std::string FedTask::ask(const std::string& calls) const
{
    const std::string in = module_.file("/tmp/ask.json");
    std::ofstream(in) << calls;
    const std::string script = vornal::test::sourceDir() + "/apps/sitask/tests/sitask_peer.py";
    std::string out;
    runCommand(shellQuote(vornal::test::python()) + " " + shellQuote(script) + " ask 9200 < " + shellQuote(in), &out);
    return out;
}

void FedTask::stop() const
{
    ask(R"([["sitaskStop"]])");
}

}  // namespace esclavo_test
