#include "testsupport/testsupport.h"
#include "testsupport/scratch.h"

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vornal {
namespace test {

namespace {
std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string(fallback);
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

// Creates the folders of path one by one, by their own paths.
void makeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos) break;
    }
}

// Removes a folder and what it holds by its own path, whatever platform root
// is set, without following symbolic links.
void removeTree(const std::string& path) {
    ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}
}  // namespace

std::string scratchParent() {
    const std::string parent = env("TMPDIR", "");
    return parent.empty() ? "/tmp" : parent;
}

std::string makeScratchFolder(const std::string& prefix) {
    std::string path = scratchParent() + "/" + prefix + "XXXXXX";
    return ::mkdtemp(path.data()) != nullptr ? path : std::string();
}

int makeScratchFile(const std::string& prefix, std::string* path) {
    std::string made = scratchParent() + "/" + prefix + "XXXXXX";
    const int fd = ::mkostemp(made.data(), O_CLOEXEC);
    if (fd >= 0 && path != nullptr) *path = made;
    return fd;
}

ScratchRoot::ScratchRoot() {
    path_ = makeScratchFolder("headend-test-");
    if (path_.empty()) throw std::runtime_error("mkdtemp failed");
    const char* prev = std::getenv("HEADEND_ROOT");
    if (prev != nullptr) {
        hadPrevious_ = true;
        previous_ = prev;
    }
    ::setenv("HEADEND_ROOT", path_.c_str(), 1);
}

ScratchRoot::~ScratchRoot() {
    removeTree(path_);
    if (hadPrevious_) {
        ::setenv("HEADEND_ROOT", previous_.c_str(), 1);
    } else {
        ::unsetenv("HEADEND_ROOT");
    }
}

std::string ScratchRoot::file(const std::string& absolute) const {
    std::string full = path_ + absolute;
    auto slash = full.rfind('/');
    if (slash != std::string::npos && slash > 0) makeFolders(full.substr(0, slash));
    return full;
}

void ScratchRoot::write(const std::string& absolute, const std::string& text) const {
    std::ofstream out(file(absolute), std::ios::binary | std::ios::trunc);
    out << text;
}

bool waitFor(const std::function<bool()>& condition, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

RecordingProgram::RecordingProgram(const std::string& name) {
    dir_ = makeScratchFolder("headend-program-");
    if (dir_.empty()) throw std::runtime_error("mkdtemp failed");
    name_ = name;
    const std::string program = dir_ + "/" + name;
    {
        std::ofstream out(program, std::ios::trunc);
        out << "#!/bin/sh\n"
            << "echo \"$*\" >> " << shellQuote(dir_ + "/calls") << "\n"
            << "exit $(cat " << shellQuote(dir_ + "/status") << " 2>/dev/null || echo 0)\n";
    }
    ::chmod(program.c_str(), 0755);
    previousPath_ = env("PATH", "/usr/bin:/bin");
    ::setenv("PATH", (dir_ + ":" + previousPath_).c_str(), 1);
}

RecordingProgram::~RecordingProgram() {
    ::setenv("PATH", previousPath_.c_str(), 1);
    for (const char* file : {"/calls", "/status"}) ::unlink((dir_ + file).c_str());
    ::unlink((dir_ + "/" + name_).c_str());
    ::rmdir(dir_.c_str());
}

void RecordingProgram::setExitStatus(int status) const {
    std::ofstream out(dir_ + "/status", std::ios::trunc);
    out << status << "\n";
}

std::vector<std::string> RecordingProgram::calls() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

RootedRecordingProgram::RootedRecordingProgram(const ScratchRoot& root, const std::string& boardPath)
    : record_(root.path() + "/.recorded" + boardPath) {
    makeFolders(record_);
    // A run takes the next free number by making its folder (atomic, so
    // runs at the same time keep apart) and writes its arguments into it.
    const std::string dir = shellQuote(record_);
    root.write(boardPath, "#!/bin/sh\n"
                          "n=1\n"
                          "while ! mkdir " + dir + "/$n 2>/dev/null; do n=$((n + 1)); done\n"
                          "if [ $# -gt 0 ]; then printf '%s\\n' \"$@\"; fi > " + dir + "/$n/args.tmp\n"
                          "mv " + dir + "/$n/args.tmp " + dir + "/$n/args\n"
                          "exit $(cat " + dir + "/status 2>/dev/null || echo 0)\n");
    ::chmod(root.file(boardPath).c_str(), 0755);
}

void RootedRecordingProgram::setExitStatus(int status) const {
    std::ofstream out(record_ + "/status", std::ios::trunc);
    out << status << "\n";
}

std::vector<std::vector<std::string>> RootedRecordingProgram::runs() const {
    std::vector<std::vector<std::string>> all;
    for (int n = 1;; ++n) {
        const std::string run = record_ + "/" + std::to_string(n);
        struct stat st {};
        if (::stat(run.c_str(), &st) != 0) break;
        std::vector<std::string> args;
        std::ifstream in(run + "/args");
        for (std::string line; std::getline(in, line);) args.push_back(line);
        all.push_back(args);
    }
    return all;
}

int runCommand(const std::string& command, std::string* output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buf[4096];
    size_t n;
    std::string out;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int status = ::pclose(pipe);
    if (output != nullptr) *output = out;
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string shellQuote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

std::string sourceDir() { return env("HEADEND_SOURCE_DIR", "."); }
std::string binaryDir() { return env("HEADEND_BINARY_DIR", "."); }
std::string python() { return env("HEADEND_PYTHON", "/usr/bin/python3"); }
std::string pythonBindingsDir() { return env("HEADEND_PY_BINDINGS", ""); }

std::string requiredEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr)
        throw std::runtime_error(std::string(name) + " is not set: CTest sets it (ctest -V -R TEST prints "
                                 "the test's environment)");
    return v;
}

PortPeer startPortPeer(const std::vector<std::string>& args, const std::string& control) {
    mkdir(control.c_str(), 0755);
    std::remove((control + "/port").c_str());
    PortPeer peer;
    peer.pid = fork();
    if (peer.pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Its port once it listens, unless it ends first.
    waitFor([&] {
        std::ifstream in(control + "/port");
        unsigned p = 0;
        if (in >> p) {
            peer.port = static_cast<unsigned short>(p);
            return true;
        }
        int status = 0;
        if (peer.pid > 0 && waitpid(peer.pid, &status, WNOHANG) == peer.pid) peer.pid = -1;
        return peer.pid <= 0;
    });
    return peer;
}

void stopPortPeer(int& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    pid = -1;
}

bool hostsOnLoopback(const std::string& names) {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    std::string path;
    const int fd = makeScratchFile("headend-hosts-", &path);
    if (fd < 0) return false;
    const std::string hosts = "127.0.0.1 localhost " + names + "\n";
    const bool written = write(fd, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
    close(fd);
    const bool mounted = written && mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    unlink(path.c_str());
    return mounted;
}

}  // namespace test
}  // namespace vornal
