// Certificates, starting, scripting, reading and ending the remote-management
// server stand-in for a test.
#include "remoteserver_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <testsupport/testsupport.h>

using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace remoteserver_test {

std::string remoteServerScript() { return vornal::test::sourceDir() + "/sim/remoteserver/remoteserver.py"; }
std::string makeCertsScript() { return vornal::test::sourceDir() + "/sim/remoteserver/make-certs.sh"; }

Certificates::Certificates(const std::string& folder) : folder_(folder) {
    made_ = runCommand(shellQuote(makeCertsScript()) + " " + shellQuote(folder) + " >/dev/null") == 0;
}

bool Certificates::installUnit(const std::string& root) const {
    return runCommand("mkdir -p " + shellQuote(root + "/vornal") + " && cp -a " +
                      shellQuote(folder_ + "/vornal/certs") + " " + shellQuote(root + "/vornal/")) == 0;
}

RemoteServerProcess::RemoteServerProcess(const std::string& control, const ServerOptions& o) : control_(control) {
    mkdir(control.c_str(), 0755);
    std::remove((control + "/port").c_str());
    std::vector<std::string> args = {vornal::test::python(), remoteServerScript(), "--control", control,
                                     "--cert", o.cert, "--key", o.key, "--client-ca", o.clientCa,
                                     "--user", o.user, "--password", o.password};
    pid_ = fork();
    if (pid_ == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Its port once it listens, unless it ends first.
    vornal::test::waitFor([this] {
        std::ifstream in(control_ + "/port");
        unsigned p = 0;
        if (in >> p) {
            port_ = static_cast<unsigned short>(p);
            return true;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0;
    });
}

RemoteServerProcess::~RemoteServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string RemoteServerProcess::base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

void RemoteServerProcess::script(const nlohmann::json& script) const {
    const std::string tmp = control_ + "/script.json.tmp";
    {
        std::ofstream out(tmp);
        out << script.dump();
    }
    std::rename(tmp.c_str(), (control_ + "/script.json").c_str());
}

std::vector<nlohmann::json> RemoteServerProcess::received() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(control_ + "/received.jsonl");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

void RemoteServerProcess::clearReceived() const { std::remove((control_ + "/received.jsonl").c_str()); }

}  // namespace remoteserver_test
