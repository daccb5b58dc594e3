// Tests that share one running agent over the default simulated module, and
// a single call to it.
#ifndef ESCLAVO_TESTS_AGENT_SUITE_H
#define ESCLAVO_TESTS_AGENT_SUITE_H

#include <string>

#include <gtest/gtest.h>

#include "running_agent.h"

namespace esclavo_test {

class AgentSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { agent_ = new RunningAgent; }
    static void TearDownTestSuite()
    {
        delete agent_;
        agent_ = nullptr;
    }
    static inline RunningAgent* agent_ = nullptr;
};

// The reply of one call (params: the JSON list of its parameters).
inline std::string call(const std::string& method, const std::string& params)
{
    const auto replies = callAgent({"[\"" + method + "\", " + params + "]"});
    return replies.empty() ? "" : replies[0];
}

}  // namespace esclavo_test

#endif
