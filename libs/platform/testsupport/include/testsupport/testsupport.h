#pragma once
// Helpers shared by the tests.
#include <functional>
#include <string>
#include <vector>

namespace vornal {
namespace test {

// A scratch directory that is the platform root (HEADEND_ROOT) while it
// lives.  At its end the directory is removed, then the previous root is
// restored; roots may nest.
class ScratchRoot {
public:
    ScratchRoot();
    ~ScratchRoot();
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;

    const std::string& path() const { return path_; }
    // path() + absolute, creating the parent folders of the file.
    std::string file(const std::string& absolute) const;
    // Writes text into path() + absolute, creating folders.
    void write(const std::string& absolute, const std::string& text) const;

private:
    std::string path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// How long a test waits for something that is bound to happen soon (a
// started program getting ready, a state the program reaches on its next
// turn): long enough for a machine loaded by sanitizers and a parallel suite
// (sixteen tests on two cores), and never spent when the thing happens.
const int PATIENT_WAIT_MS = 120000;

// Looks at condition every few milliseconds until it holds or ms have passed
// on the steady clock; whether it held.
bool waitFor(const std::function<bool()>& condition, int ms = PATIENT_WAIT_MS);

// A recording stand-in of a program, first on PATH while it lives: every run
// appends its arguments (one line, separated by blanks) to a record and exits
// with the status set by setExitStatus (0 at first).
class RecordingProgram {
public:
    explicit RecordingProgram(const std::string& name);
    ~RecordingProgram();
    RecordingProgram(const RecordingProgram&) = delete;
    RecordingProgram& operator=(const RecordingProgram&) = delete;

    void setExitStatus(int status) const;
    // The argument lines of the runs so far.
    std::vector<std::string> calls() const;

private:
    std::string dir_;
    std::string name_;
    std::string previousPath_;
};

// A recording stand-in of a board program at its board path under a scratch
// root (what rootedPath makes of the path): every run keeps its arguments,
// one per line, and exits with the status set by setExitStatus (0 at
// first).  The program and its record go with the root.
class RootedRecordingProgram {
public:
    RootedRecordingProgram(const ScratchRoot& root, const std::string& boardPath);
    RootedRecordingProgram(const RootedRecordingProgram&) = delete;
    RootedRecordingProgram& operator=(const RootedRecordingProgram&) = delete;

    void setExitStatus(int status) const;
    // The arguments of every run so far, oldest run first.
    std::vector<std::vector<std::string>> runs() const;

private:
    std::string record_;  // one folder per run: <n>/args
};

// Runs a command through the shell; output gets its standard output when
// not null.  Returns the exit status (-1 when it could not run).
int runCommand(const std::string& command, std::string* output = nullptr);

// Quotes text for a POSIX shell.
std::string shellQuote(const std::string& text);

std::string sourceDir();          // HEADEND_SOURCE_DIR
std::string binaryDir();          // HEADEND_BINARY_DIR
std::string python();             // HEADEND_PYTHON, /usr/bin/python3 by default
std::string pythonBindingsDir();  // HEADEND_PY_BINDINGS

// A variable CTest gives the test (a program's or a peer's path): its value;
// unset (the test run by hand), a std::runtime_error whose text names it.
std::string requiredEnv(const char* name);

// A peer program started without a shell (args[0] is its path) that writes
// the port it listens on to CONTROL/port: its pid and that port once it
// listens; when it ends first, pid -1 and port 0.
struct PortPeer {
    int pid = -1;
    unsigned short port = 0;
};
PortPeer startPortPeer(const std::vector<std::string>& args, const std::string& control);

// Ends a peer started above with SIGTERM and waits for it; pid becomes -1.
void stopPortPeer(int& pid);

// Gives this process a private mount namespace whose /etc/hosts names the
// given hosts (space-separated) 127.0.0.1, beside localhost.  Call it from
// main while the process has a single thread; false when the namespace or
// the mount is refused.
bool hostsOnLoopback(const std::string& names);

}  // namespace test
}  // namespace vornal
