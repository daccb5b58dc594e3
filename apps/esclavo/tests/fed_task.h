// The real PSI/SI task of RF input 1, fed in a loop by fpgasim with a stream carrying the headend library's tables and a
// TDT, for the agent's input SI reader to read.
#ifndef ESCLAVO_TESTS_FED_TASK_H
#define ESCLAVO_TESTS_FED_TASK_H

#include <cstdint>
#include <memory>
#include <string>

#include "agent_fixture.h"

namespace esclavo_test {

// The description of a module with the given inputs and nothing else.
std::string inputsOnlyModule(int rfInputs, int ipInputs);

class FedTask {
public:
    // Starts `sitask -s 1` on the module's root and feeds it the headend library's tables and a TDT of `time`
    // (sitest::headendTablesStream), played over and over. ready() tells whether the task took the tables and the
    // time.
    FedTask(const ModuleRoot& module, int64_t time);
    ~FedTask();
    bool ready() const { return ready_; }
    // The task's last answer on its lists and time, for a failure's message.
    const std::string& lastAnswer() const { return last_; }
    // The task's own answers, with python3-thrift, to a JSON list of calls.
    std::string ask(const std::string& calls) const;
    // Withdraws the time: the task stops.
    void stop() const;

private:
    const ModuleRoot& module_;
    std::unique_ptr<Process> task_;
    std::unique_ptr<Process> feeder_;
    bool ready_ = false;
    std::string last_;
};

}  // namespace esclavo_test

#endif
