// A module board for the CI task as a program.
#include "bridge_board.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <headendcommon/userlog.h>
#include <platform/files.h>

namespace bridge_test {

namespace {

// Starts a child running args[0] by path (execv does no PATH search) with args as its argv, and
// returns its pid to the caller, or -1 when fork fails. With errFile given, the child's stdout and
// stderr both go to that file and HEADEND_LOG_STDERR=1 is set first. A child whose exec fails
// exits with status 127.
pid_t spawn(const std::vector<std::string>& args, const std::string& errFile = "") {
    const pid_t pid = fork();
    if (pid == 0) {
        if (!errFile.empty()) {
            // O_TRUNC empties the file, so each Board's task.log holds only its own run; if open
            // fails the child keeps the parent's streams.
            const int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 2);
                dup2(fd, 1);
            }
            setenv("HEADEND_LOG_STDERR", "1", 1);
        }
        // argv points into the strings of args; the child holds them until execv replaces its
        // image.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// pid <= 0 means never started, or already reaped by finish or kill; setting -1 after the wait
// makes a second call do nothing, so the destructor can follow finish().
void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// A missing or unreadable file yields an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Order matters: the config files are written before any simulator reads them, modulesim and
// camsim start, both ready markers are awaited, the ctlBefore commands go to camsim, and the task
// starts last and only if everything before it succeeded.
Board::Board(const std::vector<std::string>& camsimArgs, const std::vector<std::string>& ctlBefore, bool withTask,
             const std::vector<std::string>& taskArgs) {
    dir_ = root_.path() + "/camsim";
    mkdir(dir_.c_str(), 0700);
    // Driver, bus and frame lines of the task on its standard error.
    root_.write("/etc/vornal/logging.conf", "cicamtask = 0x7ff0\n");
    // modulesim's config; the same file is passed to it by path below.
    root_.write("/etc/vornal/modulesim.json", R"({"cams": 2})");
    // Without the task, modulesim is never spawned, so modulesim_ stays -1 and the destructor
    // skips it.
    if (withTask)
        modulesim_ = spawn({vornal::test::requiredEnv("MODULESIM"), "-d", root_.file("/etc/vornal/modulesim.json"), "-p", "20"});
    std::vector<std::string> args = {vornal::test::python(), vornal::test::sourceDir() + "/sim/camsim/camsim.py",
                                     "serve", "--dir", dir_, "--root", root_.path()};
    args.insert(args.end(), camsimArgs.begin(), camsimArgs.end());
    camsim_ = spawn(args);
    // Waits for camsim's ready file and, with the task, for modulesim's too; ready_ is false if
    // they do not appear within waitFor's limit.
    ready_ = vornal::test::waitFor([this, withTask] {
        return vornal::FileExists(dir_ + "/ready") &&
               (!withTask || vornal::FileExists(root_.path() + "/tmp/vornal/modulesim/ready"));
    });
    // Any reply but "ok", including "no camsim", marks the board not ready, which also keeps the
    // task from starting.
    for (const auto& c : ctlBefore)
        if (ctl(c) != "ok") ready_ = false;
    if (ready_ && withTask) {
        std::vector<std::string> task = {vornal::test::requiredEnv("CICAMTASK")};
        task.insert(task.end(), taskArgs.begin(), taskArgs.end());
        // The task's stdout and stderr go to task.log, which log() and logHas() read.
        task_ = spawn(task, root_.path() + "/task.log");
    }
}

// The task is stopped first, then the simulators it talks to.
Board::~Board() {
    stop(task_);
    stop(camsim_);
    stop(modulesim_);
}

// Each command opens a new connection to camsim's ctl.sock, sends one line and reads until a
// newline or end of stream. It returns the first reply line without its newline, "no camsim" when
// the socket cannot be reached, and an empty string when the write is short.
std::string Board::ctl(const std::string& command) const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = dir_ + "/ctl.sock";
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return "no camsim";
    }
    const std::string line = command + "\n";
    std::string reply;
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char buf[256];
        ssize_t n;
        while (reply.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, n);
    }
    close(fd);
    // With no newline in the reply, find gives npos and the whole reply is returned.
    return reply.substr(0, reply.find('\n'));
}

// camsim's journal holds one JSON object per line; lines that do not parse are skipped, because
// parse without exceptions returns a discarded value.
std::vector<json> Board::journal() const {
    std::vector<json> out;
    std::ifstream in(dir_ + "/journal");
    for (std::string l; std::getline(in, l);) {
        json j = json::parse(l, nullptr, false);
        if (!j.is_discarded()) out.push_back(j);
    }
    return out;
}

// Reads modulesim's notification journal and keeps, in file order, the state of every entry on
// this port whose arguments carry statusCAM.
std::vector<int> Board::states(int port) const {
    std::vector<int> out;
    std::ifstream in(root_.path() + "/tmp/vornal/modulesim/ci-notify.journal");
    for (std::string l; std::getline(in, l);) {
        const json j = json::parse(l, nullptr, false);
        if (j.is_discarded() || j["port"] != port || !j["arguments"].contains("statusCAM")) continue;
        out.push_back(j["arguments"]["statusCAM"]["camStatus"]["state"].get<int>());
    }
    return out;
}

// Same journal as states(); only notifyBitrateChange calls on the port count.
std::vector<int> Board::bitrates(int port) const {
    std::vector<int> out;
    std::ifstream in(root_.path() + "/tmp/vornal/modulesim/ci-notify.journal");
    for (std::string l; std::getline(in, l);) {
        const json j = json::parse(l, nullptr, false);
        if (j.is_discarded() || j["port"] != port || j["call"] != "notifyBitrateChange") continue;
        out.push_back(j["arguments"]["newBitrate"].get<int>());
    }
    return out;
}

// Runs ci_control.py through the shell with both the script path and the JSON quoted, and with its
// stderr discarded. A non-zero exit gives "", otherwise stdout with its trailing newlines removed.
std::string Board::call(int port, const std::string& callJson) const {
    std::string out;
    const std::string command = vornal::test::python() + " " +
                                vornal::test::shellQuote(vornal::test::sourceDir() +
                                                         "/apps/CiCamTask/tests/ci_control.py") +
                                " " + std::to_string(port) + " " + vornal::test::shellQuote(callJson) + " 2>/dev/null";
    if (vornal::test::runCommand(command, &out) != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string Board::log() const { return slurp(root_.path() + "/task.log"); }

// Returns -1 when no task runs, when waitpid fails, or when the task ended by a signal instead of
// an exit; task_ is cleared either way, so the destructor does not signal it again.
int Board::finish(bool terminate) {
    if (task_ <= 0) return -1;
    if (terminate) ::kill(task_, SIGTERM);
    int status = 0;
    const pid_t r = waitpid(task_, &status, 0);
    task_ = -1;
    if (r <= 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// SIGKILL cannot be caught, so the task ends even if it ignores SIGTERM; the wait reaps it.
void Board::kill() {
    if (task_ <= 0) return;
    ::kill(task_, SIGKILL);
    waitpid(task_, nullptr, 0);
    task_ = -1;
}

// Starts userlog_server.py with its stdout on a pipe and blocks until the child writes its first
// output or exits. If pipe() fails, no child starts and ready_ stays false.
UserLogMaster::UserLogMaster(const std::string& eventsFile) : events_(eventsFile) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        const std::string script = vornal::test::sourceDir() + "/apps/controlador/tests/userlog_server.py";
        const std::string python = vornal::test::python();
        execl(python.c_str(), python.c_str(), script.c_str(), "--events", events_.c_str(), "--host",
              vornal::USER_LOG_MASTER_HOST.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its copy of the write end, so a child that dies without writing gives end
    // of stream instead of a blocked read.
    close(fds[1]);
    char line[16] = {};
    // At most 15 bytes are read, keeping the buffer's last zero as the terminator; ready only when
    // that output begins with "ready".
    ready_ = read(fds[0], line, sizeof line - 1) > 0 && std::string(line).rfind("ready", 0) == 0;
    close(fds[0]);
}

UserLogMaster::~UserLogMaster() { stop(pid_); }

// Same line-by-line parsing as Board::journal, over the events file the server was given.
std::vector<json> UserLogMaster::events() const {
    std::vector<json> out;
    std::ifstream in(events_);
    for (std::string l; std::getline(in, l);) {
        json j = json::parse(l, nullptr, false);
        if (!j.is_discarded()) out.push_back(j);
    }
    return out;
}

// value() with defaults makes entries that lack tpdu, slot or dir fail the match instead of
// throwing.
bool transportConnected(const std::vector<json>& journal, int slot) {
    for (const auto& j : journal)
        if (j.value("tpdu", "") == "T_C_T_C_reply" && j.value("slot", -1) == slot && j.value("dir", "") == "module")
            return true;
    return false;
}

}  // namespace bridge_test
