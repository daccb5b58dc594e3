#pragma once
// Helpers of the loopback Thrift tests: a Python peer process, raw TCP
// listeners, descriptor counts and log capture.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <platform/log.h>
#include <testsupport/testsupport.h>

namespace thrifttest {

inline int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Number of threads of this process whose name is name.
inline int threadsNamed(const std::string& name) {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string line;
            std::getline(comm, line);
            if (line == name) ++n;
        }
        closedir(d);
    }
    return n;
}

// The same once the threads so named that have ended are gone: a joined
// thread stays listed for a moment after pthread_join returns, while the
// kernel finishes its exit (the join wakes when the thread's id is cleared,
// before its task is released).  Waits at most waitMs for the count to
// reach 0.
inline int threadsNamedOnceEnded(const std::string& name, int waitMs = 10000) {
    vornal::test::waitFor([&] { return threadsNamed(name) == 0; }, waitMs);
    return threadsNamed(name);
}

inline long long millisSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Lines logged by this process while it lives.
class LogCapture {
public:
    LogCapture() {
        vornal::setLogCapture([this](int priority, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::to_string(priority) + " " + line);
        });
    }
    ~LogCapture() { vornal::setLogCapture({}); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The Python peer of thrift_peer.py, serving one service on one port.
class PyPeer {
public:
    PyPeer(const std::string& service, int port, bool missing = false) : root_() {
        log_ = root_.path() + "/peer.log";
        int out[2];
        if (pipe(out) != 0) ADD_FAILURE() << "pipe";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            const std::string py = vornal::test::python();
            const char* script = std::getenv("MODULEIPC_PEER");
            const std::string p = std::to_string(port);
            execl(py.c_str(), py.c_str(), script, service.c_str(), p.c_str(), log_.c_str(),
                  missing ? "missing" : "answer", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // Wait for the whole "ready" line: the peer dies if its pipe closes mid-line.
        std::string got;
        pollfd pfd{out[0], POLLIN, 0};
        while (got.find("ready\n") == std::string::npos && poll(&pfd, 1, vornal::test::PATIENT_WAIT_MS) > 0) {
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        ready_ = got.find("ready\n") != std::string::npos;
        EXPECT_TRUE(ready_) << "peer " << service << " did not start";
    }
    ~PyPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int connects() const {
        int n = 0;
        for (const auto& l : log())
            if (l == "connect") ++n;
        return n;
    }
    // Waits until a logged line starts with prefix.
    bool waitFor(const std::string& prefix) const {
        return vornal::test::waitFor([&] {
            for (const auto& l : log())
                if (l.compare(0, prefix.size(), prefix) == 0) return true;
            return false;
        });
    }

private:
    vornal::test::ScratchRoot root_;
    std::string log_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A listening TCP socket on address:port (no accept unless asked).
inline int listenOn(const char* address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when a TCP connection to address:port can be made.
inline bool canConnect(const char* address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace thrifttest
