// rfsim: the RF devices of a module (the FPGA, the RF driver's attenuator and
// PLL, the DAC) for the RF output daemon, served under the platform root.
//
//   rfsim                 serves HEADEND_ROOT/dev/fpga0, /dev/rfemit0 and
//                         /dev/dac0 (each a sequenced-packet socket; see
//                         platform/chardev.h) until SIGTERM or SIGINT; prints
//                         "ready" once they listen.
//   rfsim ctl COMMAND...  sends one command to the running rfsim and prints
//                         its answer (status 0 when it starts with "ok").
//
// Commands (OUT is an output number from 1):
//   ping | clear (empties the record) | dump [KIND...] (the record, or its
//     lines of the kinds fpga, core, rfemit, dac, open, close)
//   ready N            the FPGA's answer to the ready test (1)
//   soc VALUE          register 4, the system-on-chip model in bits 8-15 (0x0100)
//   present N          register 22, the RF outputs present (2)
//   caps OUT VALUE     the core's capabilities word (bit 0: 2K mode only)
//   nostart OUT on|off the core never starts
//   sync OUT good|bad  the core's input sync
//   underflow OUT      one input underflow
//   overflow OUT once|on|off   one output overflow, or a lasting one
//   started OUT        "ok 1" while the core runs
//   pll N              the PLL status answered (1 locked)
//   dac N [REACQUIRED] the DAC status (5 locked) and its re-acquisition count
//   atten              the attenuation last set ("ok none" before any)
//   fail fpga read|write ADDRESS|any ERRNO | fail fpga ready ERRNO
//   fail rfemit pll|atten ERRNO | fail dac status ERRNO | fail clear
//
// Record lines: "open fpga", "fpga ready 1", "fpga R 4 0x0100",
// "fpga W 328 0x0100", "core 1 W 260 0x000e0003" (a core register reached
// through the window's latch), "rfemit atten 63", "rfemit pll 1",
// "dac status 5 0"; a failed access ends in " errno N".
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <platform/chardev.h>
#include <platform/files.h>
#include <platform/paths.h>

#include "control.h"
#include "model.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// A control connection must send its line within this time.
constexpr int CONTROL_DEADLINE_MS = 5000;
constexpr std::size_t CONTROL_LINE_MAX = 4096;

int listenOn(const std::string& path, int type) {
    const std::string rooted = vornal::rootedPath(path);
    vornal::createDirectory(path.substr(0, path.rfind('/')), 0755);
    struct stat st{};
    if (lstat(rooted.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(rooted.c_str());
    sockaddr_un a{};
    if (rooted.size() >= sizeof a.sun_path) return -1;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, rooted.c_str(), rooted.size() + 1);
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

struct Client {
    int fd;
    bool control;
    rfsim::Device device;
    std::string line;
    std::chrono::steady_clock::time_point since;
};

int serve() {
    if (vornal::headendRoot().empty()) {
        std::fprintf(stderr, "rfsim: HEADEND_ROOT must name the simulated module's root\n");
        return 2;
    }
    struct Listener {
        int fd;
        bool control;
        rfsim::Device device;
        std::string path;
    };
    std::vector<Listener> listeners = {
        {-1, false, rfsim::Device::Fpga, rfsim::FPGA_DEVICE},
        {-1, false, rfsim::Device::Rfemit, rfsim::RFEMIT_DEVICE},
        {-1, false, rfsim::Device::Dac, rfsim::DAC_DEVICE},
        {-1, true, rfsim::Device::Fpga, rfsim::CONTROL_SOCKET},
    };
    for (Listener& l : listeners) {
        l.fd = listenOn(l.path, l.control ? SOCK_STREAM : SOCK_SEQPACKET);
        if (l.fd < 0) {
            std::fprintf(stderr, "rfsim: cannot listen on %s: %s\n", l.path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("ready\n");
    std::fflush(stdout);

    rfsim::Model model;
    std::vector<Client> clients;
    while (!g_stop) {
        std::vector<pollfd> fds;
        for (const Listener& l : listeners) fds.push_back({l.fd, POLLIN, 0});
        for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const int fd = accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            clients.push_back({fd, listeners[i].control, listeners[i].device, {}, std::chrono::steady_clock::now()});
            if (!listeners[i].control) model.opened(listeners[i].device);
        }
        const auto now = std::chrono::steady_clock::now();
        std::vector<Client> kept;
        for (std::size_t k = 0; k < clients.size(); ++k) {
            Client& c = clients[k];
            const short events = k + listeners.size() < fds.size() ? fds[k + listeners.size()].revents : 0;
            bool keep = true;
            if (c.control) {
                if (events & (POLLIN | POLLHUP)) {
                    char buffer[1024];
                    const ssize_t n = read(c.fd, buffer, sizeof buffer);
                    if (n > 0) c.line.append(buffer, static_cast<std::size_t>(n));
                    const std::size_t end = c.line.find('\n');
                    if (end != std::string::npos || n <= 0) {
                        const std::string answer = model.command(c.line.substr(0, end)) + "\n";
                        for (std::size_t sent = 0; sent < answer.size();) {
                            const ssize_t w = write(c.fd, answer.data() + sent, answer.size() - sent);
                            if (w <= 0) break;
                            sent += static_cast<std::size_t>(w);
                        }
                        keep = false;
                    } else if (c.line.size() > CONTROL_LINE_MAX) {
                        keep = false;
                    }
                }
                if (now - c.since > std::chrono::milliseconds(CONTROL_DEADLINE_MS)) keep = false;
            } else if (events & (POLLIN | POLLHUP | POLLERR)) {
                uint8_t in[sizeof(vornal::ChardevRequest) + vornal::CHARDEV_MAX_RECORD];
                const ssize_t n = recv(c.fd, in, sizeof in, 0);
                vornal::ChardevRequest r{};
                if (n >= static_cast<ssize_t>(sizeof r)) std::memcpy(&r, in, sizeof r);
                if (n < static_cast<ssize_t>(sizeof r) || r.length > vornal::CHARDEV_MAX_RECORD ||
                    static_cast<std::size_t>(n) != sizeof r + r.length) {
                    keep = false;  // gone, or not speaking the exchange
                } else {
                    uint8_t out[sizeof(vornal::ChardevAnswer) + vornal::CHARDEV_MAX_RECORD];
                    uint8_t* record = out + sizeof(vornal::ChardevAnswer);
                    std::memcpy(record, in + sizeof r, r.length);
                    int error = 0;
                    const int result = model.request(c.device, r.request, record, r.length, &error);
                    const vornal::ChardevAnswer a{result, result < 0 ? error : 0, r.length};
                    std::memcpy(out, &a, sizeof a);
                    send(c.fd, out, sizeof a + r.length, MSG_NOSIGNAL);
                }
                if (!keep) model.closed(c.device);
            }
            if (keep) kept.push_back(c);
            else close(c.fd);
        }
        clients.swap(kept);
    }
    for (Client& c : clients) close(c.fd);
    for (Listener& l : listeners) {
        close(l.fd);
        unlink(vornal::rootedPath(l.path).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) {
        std::string command;
        for (int i = 2; i < argc; ++i) command += (i > 2 ? " " : "") + std::string(argv[i]);
        std::string answer;
        if (command.empty() || !rfsim::sendControl(command, answer)) {
            std::fprintf(stderr, "rfsim: no answer\n");
            return 1;
        }
        std::printf("%s\n", answer.c_str());
        return answer.compare(0, 2, "ok") == 0 ? 0 : 1;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s | %s ctl COMMAND...\n", argv[0], argv[0]);
        return 2;
    }
    return serve();
}
