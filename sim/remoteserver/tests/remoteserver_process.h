// The remote-management server stand-in (remoteserver.py) for the length of
// a test, and the certificates it and the unit use (make-certs.sh).
#ifndef SIM_REMOTESERVER_PROCESS_H
#define SIM_REMOTESERVER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace remoteserver_test {

// The files make-certs.sh makes under a folder: the unit's at their board
// paths below it, the server's side in remoteserver/.
class Certificates {
public:
    // Makes them all under folder; made() tells whether it worked.
    explicit Certificates(const std::string& folder);

    bool made() const { return made_; }
    const std::string& folder() const { return folder_; }
    // A file of the server's side: "ca.crt", "server.key", "untrusted.crt"...
    std::string server(const std::string& name) const { return folder_ + "/remoteserver/" + name; }
    // Copies the unit's files (key, CSR, client certificate, CA bundle, CA
    // folder) to their board paths under root.
    bool installUnit(const std::string& root) const;

private:
    std::string folder_;
    bool made_ = false;
};

// Certificates made once for a test suite, in a scratch folder of their own
// named after prefix under $TMPDIR (or /tmp): nullptr when the folder cannot
// be made. dropSuiteCertificates removes them with their folder.
Certificates* makeSuiteCertificates(const std::string& prefix);
void dropSuiteCertificates(Certificates*& certificates);

struct ServerOptions {
    std::string cert;      // the server's certificate and key
    std::string key;
    std::string clientCa;  // what client certificates must chain to
    std::string user = "headend";
    std::string password = "s3cr3t";
};

class RemoteServerProcess {
public:
    // Listens on an ephemeral port of 127.0.0.1; control is its control
    // directory (created).
    RemoteServerProcess(const std::string& control, const ServerOptions& options);
    ~RemoteServerProcess();
    RemoteServerProcess(const RemoteServerProcess&) = delete;
    RemoteServerProcess& operator=(const RemoteServerProcess&) = delete;

    unsigned short port() const { return port_; }
    bool running() const { return port_ != 0; }
    // "https://127.0.0.1:<port>/", the base URL the unit is given.
    std::string base() const;
    const std::string& control() const { return control_; }

    // Replaces script.json (resource -> reply or list of replies); the turns
    // start again.
    void script(const nlohmann::json& script) const;
    // Requests received so far, oldest first.
    std::vector<nlohmann::json> received() const;
    void clearReceived() const;

private:
    std::string control_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

std::string remoteServerScript();
std::string makeCertsScript();

}  // namespace remoteserver_test

#endif
