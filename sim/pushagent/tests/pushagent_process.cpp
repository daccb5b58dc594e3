// Starting, scripting, reading and ending the push-agent stand-in for a test.
#include "pushagent_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <testsupport/testsupport.h>

namespace pushagent_test {

std::string pushAgentScript() { return vornal::test::sourceDir() + "/sim/pushagent/pushagent.py"; }

// startPortPeer is given the control directory along with the arguments. A port of 0 in its result
// leaves running() false.
PushAgentProcess::PushAgentProcess(const std::string& control, const std::string& address, unsigned short port)
    : control_(control), address_(address) {
    std::vector<std::string> args = {vornal::test::python(), pushAgentScript(), "--control", control,
                                     "--address", address, "--port", std::to_string(port)};
    const vornal::test::PortPeer peer = vornal::test::startPortPeer(args, control);
    pid_ = peer.pid;
    port_ = peer.port;
}

PushAgentProcess::~PushAgentProcess() {
    vornal::test::stopPortPeer(pid_);
}

std::string PushAgentProcess::base() const {
    return "http://" + address_ + ":" + std::to_string(port_) + "/api/push";
}

void PushAgentProcess::script(const nlohmann::json& script) const {
    // The script is written to a temporary file and then renamed over script.json. A rename within
    // one directory replaces the file in one step, so the agent never reads a half-written script.
    const std::string tmp = control_ + "/script.json.tmp";
    {
        std::ofstream out(tmp);
        out << script.dump();
    }
    std::rename(tmp.c_str(), (control_ + "/script.json").c_str());
}

// One JSON object per non-empty line. A missing file gives an empty list, and json::parse throws
// on a malformed line.
std::vector<nlohmann::json> PushAgentProcess::received() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(control_ + "/received.jsonl");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Removing the record makes received() return an empty list until new requests arrive.
void PushAgentProcess::clearReceived() const { std::remove((control_ + "/received.jsonl").c_str()); }

// Binds to port 0 on loopback so the kernel picks a free port, reads that port back, and closes
// the socket. Nothing then listens there, so connections to it are refused.
unsigned short closedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

}  // namespace pushagent_test
