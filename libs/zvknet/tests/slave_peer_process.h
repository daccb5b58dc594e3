// Runs slave_peer.py (on 127.0.0.1 with an ephemeral port unless told
// otherwise) for the length of a test, and gives access to its control
// directory.
#ifndef ZVKNET_TESTS_SLAVE_PEER_PROCESS_H
#define ZVKNET_TESTS_SLAVE_PEER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zvknet_test {

class SlavePeerProcess {
public:
    // control: the peer's control directory (created); confDb etc.: SQLite
    // files of the module databases, or empty.
    SlavePeerProcess(const std::string& control, const std::string& confDb,
                     const std::string& tempDb = "", const std::string& sidb = "");
    // The same on that address and port (0: an ephemeral one).
    SlavePeerProcess(const std::string& control, const std::string& host, unsigned short port,
                     const std::string& confDb, const std::string& tempDb, const std::string& sidb);
    ~SlavePeerProcess();

    unsigned short port() const { return port_; }
    bool running() const { return port_ != 0; }
    // The peer's process (a test may stop and continue it).
    pid_t pid() const { return pid_; }

    // Replaces script.json (the peer reads it on every request).
    void script(const nlohmann::json& script) const;
    // Requests received so far, oldest first.
    std::vector<nlohmann::json> received() const;
    nlohmann::json lastReceived() const;
    void clearReceived() const;

    const std::string& control() const { return control_; }

private:
    std::string control_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

// Path of the peer script.
std::string slavePeerScript();

}  // namespace zvknet_test

#endif
