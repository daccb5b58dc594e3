/*
 * Client end of the rfsim control channel: it connects to the Unix stream socket under the
 * platform root, writes one command line and collects whatever the server writes back until the
 * server closes the connection. One deadline covers the whole exchange, and the answer comes back
 * with its trailing newlines removed.
 */
#include "control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <platform/paths.h>

namespace rfsim {

const std::string CONTROL_SOCKET = "/tmp/vornal/rfsim/control";
const std::string FPGA_DEVICE = "/dev/fpga0";
const std::string RFEMIT_DEVICE = "/dev/rfemit0";
const std::string DAC_DEVICE = "/dev/dac0";

bool sendControl(const std::string& command, std::string& answer, int timeoutMs) {
    answer.clear();
    const std::string path = vornal::rootedPath(CONTROL_SOCKET);
    sockaddr_un address{};
    // sun_path must hold the path and its terminating NUL, so a path as long as the buffer is
    // refused before any socket is made.
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const std::string line = command + "\n";
    // Each step runs only if the one before succeeded; MSG_NOSIGNAL turns a closed peer into a
    // failed send instead of SIGPIPE.
    ok = ok && send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    // One deadline for the whole answer: each poll waits only for the time still left, so a server
    // that trickles bytes cannot stretch the wait past timeoutMs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ok) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            ok = false;
            break;
        }
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) ok = false;
        // A read of 0 means the server closed the connection, which ends the answer; a read error
        // ends it as a failure.
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    // A timeout fails even when part of an answer arrived, and an empty answer also counts as
    // failure.
    return ok && !answer.empty();
}

}  // namespace rfsim
