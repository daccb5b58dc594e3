/*
 * Runs the Python peer script as a child process for one test and talks to it only through files
 * in its control directory. The constructors build its command line from the control directory,
 * host, port and whichever database paths are non-empty, and keep the process id and port that the
 * start call reports; the destructor stops that process. script() publishes script.json for the
 * peer, and the other methods read or delete the received.jsonl log.
 */
#include "slave_peer_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <testsupport/testsupport.h>

namespace zvknet_test {

std::string slavePeerScript()
{
    return vornal::test::sourceDir() + "/libs/zvknet/tests/slave_peer.py";
}

// Port 0 leaves the choice of port to the peer, and port() then returns the one that was reported
// back.
SlavePeerProcess::SlavePeerProcess(const std::string& control, const std::string& confDb,
                                   const std::string& tempDb, const std::string& sidb)
    : SlavePeerProcess(control, "127.0.0.1", 0, confDb, tempDb, sidb)
{
}

SlavePeerProcess::SlavePeerProcess(const std::string& control, const std::string& host,
                                   unsigned short port, const std::string& confDb,
                                   const std::string& tempDb, const std::string& sidb)
    : control_(control)
{
    std::vector<std::string> args = {vornal::test::python(), slavePeerScript(), "--control",
                                     control, "--host", host, "--port", std::to_string(port)};
    // An empty path leaves its flag off the command line altogether.
    if (!confDb.empty())
        args.insert(args.end(), {"--confdb", confDb});
    if (!tempDb.empty())
        args.insert(args.end(), {"--tempdb", tempDb});
    if (!sidb.empty())
        args.insert(args.end(), {"--sidb", sidb});

    const vornal::test::PortPeer peer = vornal::test::startPortPeer(args, control);
    pid_ = peer.pid;
    port_ = peer.port;
}

SlavePeerProcess::~SlavePeerProcess()
{
    vornal::test::stopPortPeer(pid_);
}

void SlavePeerProcess::script(const nlohmann::json& script) const
{
    // The script is written under a temporary name and then renamed, so a peer reading between
    // steps sees the old or the new script, never a partial one.
    std::string tmp = control_ + "/script.json.tmp";
    {
        std::ofstream out(tmp);
        out << script.dump();
    }
    std::rename(tmp.c_str(), (control_ + "/script.json").c_str());
}

std::vector<nlohmann::json> SlavePeerProcess::received() const
{
    std::vector<nlohmann::json> out;
    std::ifstream in(control_ + "/received.jsonl");
    std::string line;
    // Blank lines are skipped, and a malformed line makes parse throw.
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(nlohmann::json::parse(line));
    return out;
}

nlohmann::json SlavePeerProcess::lastReceived() const
{
    auto all = received();
    return all.empty() ? nlohmann::json() : all.back();
}

void SlavePeerProcess::clearReceived() const
{
    // The result of remove is ignored, so a missing file is no error here.
    std::remove((control_ + "/received.jsonl").c_str());
}

}  // namespace zvknet_test
