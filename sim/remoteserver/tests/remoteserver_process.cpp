// Certificates, starting, scripting, reading and ending the remote-management
// server stand-in for a test.
#include "remoteserver_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <testsupport/testsupport.h>

using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace remoteserver_test {

// Both scripts are taken from the source tree.
std::string remoteServerScript() { return vornal::test::sourceDir() + "/sim/remoteserver/remoteserver.py"; }
std::string makeCertsScript() { return vornal::test::sourceDir() + "/sim/remoteserver/make-certs.sh"; }

// Runs make-certs.sh into folder with its stdout discarded. made_ is true only when the script
// exits 0.
Certificates::Certificates(const std::string& folder) : folder_(folder) {
    made_ = runCommand(shellQuote(makeCertsScript()) + " " + shellQuote(folder) + " >/dev/null") == 0;
}

// Creates root/vornal, then copies the generated vornal/certs into it with cp -a. The chain is
// joined by &&, so the result is true only if both commands succeed.
bool Certificates::installUnit(const std::string& root) const {
    return runCommand("mkdir -p " + shellQuote(root + "/vornal") + " && cp -a " +
                      shellQuote(folder_ + "/vornal/certs") + " " + shellQuote(root + "/vornal/")) == 0;
}

Certificates* makeSuiteCertificates(const std::string& prefix) {
    // Made once: the openssl CLI takes a while.
    const char* tmp = std::getenv("TMPDIR");
    // The directory goes under TMPDIR, or /tmp when it is unset, named after the prefix.
    std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
    // Returns nullptr when no directory could be made; the caller owns the result.
    if (::mkdtemp(folder.data()) == nullptr) return nullptr;
    return new Certificates(folder);
}

// Takes the pointer by reference so the caller's pointer is reset to null. A null pointer is a
// no-op.
void dropSuiteCertificates(Certificates*& certificates) {
    if (certificates == nullptr) return;
    // The folder name is copied before the object is deleted, since the name lives in the object;
    // the directory is removed last.
    const std::string folder = certificates->folder();
    delete certificates;
    certificates = nullptr;
    runCommand("rm -rf " + shellQuote(folder));
}

// Besides the certificate, key, client CA and credentials, the control directory goes to both the
// script and startPortPeer.
RemoteServerProcess::RemoteServerProcess(const std::string& control, const ServerOptions& o) : control_(control) {
    std::vector<std::string> args = {vornal::test::python(), remoteServerScript(), "--control", control,
                                     "--cert", o.cert, "--key", o.key, "--client-ca", o.clientCa,
                                     "--user", o.user, "--password", o.password};
    const vornal::test::PortPeer peer = vornal::test::startPortPeer(args, control);
    pid_ = peer.pid;
    port_ = peer.port;
}

RemoteServerProcess::~RemoteServerProcess() {
    vornal::test::stopPortPeer(pid_);
}

// An HTTPS base on loopback, ending in a slash.
std::string RemoteServerProcess::base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

// Written to a temporary file and then renamed, so the server never reads a partial script.json.
void RemoteServerProcess::script(const nlohmann::json& script) const {
    const std::string tmp = control_ + "/script.json.tmp";
    {
        std::ofstream out(tmp);
        out << script.dump();
    }
    std::rename(tmp.c_str(), (control_ + "/script.json").c_str());
}

// Parses each non-empty line of the record as one request. A missing file gives an empty list.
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
