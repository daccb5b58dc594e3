// Runs the push-agent stand-in (pushagent.py) for the length of a test and
// gives access to its script and its record of requests.
#ifndef SIM_PUSHAGENT_PROCESS_H
#define SIM_PUSHAGENT_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pushagent_test {

class PushAgentProcess {
public:
    // Listens on that address and port (0: an ephemeral one); control is its
    // control directory (created).
    PushAgentProcess(const std::string& control, const std::string& address = "127.0.0.1",
                     unsigned short port = 0);
    ~PushAgentProcess();
    PushAgentProcess(const PushAgentProcess&) = delete;
    PushAgentProcess& operator=(const PushAgentProcess&) = delete;

    unsigned short port() const { return port_; }
    bool running() const { return port_ != 0; }
    // "http://<address>:<port>/api/push", the base the controller is given.
    std::string base() const;

    // Replaces script.json: resource -> reply or list of replies
    // ({"code", "body", "delay"}); the turns start again.
    void script(const nlohmann::json& script) const;
    // Requests received so far, oldest first: {"method", "path", "body", "type"}.
    std::vector<nlohmann::json> received() const;
    void clearReceived() const;

private:
    std::string control_;
    std::string address_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

// Path of the stand-in.
std::string pushAgentScript();

// A port on 127.0.0.1 where nothing listens (an agent that refuses).
unsigned short closedPort();

}  // namespace pushagent_test

#endif
