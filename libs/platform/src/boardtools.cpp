// Board tools: run and read, or started in the background.
#include "platform/boardtools.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/paths.h"

extern char** environ;

namespace vornal {

// Returns -1 on a null out, an empty path, or a pipe or spawn failure; otherwise 0, even when the
// tool fails. *exitStatus receives the exit code, or -1 after a signal or a failed wait. Standard
// input and error are shared with the caller.
int runBoardTool(const std::string& path, const std::vector<std::string>& args,
                 std::string* out, int* exitStatus) {
    if (out == nullptr || path.empty()) return -1;
    const std::string tool = rootedPath(path);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    // Both ends are close-on-exec so the tool does not inherit the read end; the dup2 onto
    // standard output yields a descriptor without that flag, so only the write end survives exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end at once, or read below would never see end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }

    std::string collected;
    char buf[512];
    // Reads until end of file. An error other than EINTR also ends the loop, and what was read so
    // far is still returned with 0.
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            collected.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fds[0]);

    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (exitStatus != nullptr)
        *exitStatus = (w == pid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;

    *out = std::move(collected);
    return 0;
}

namespace {

// In a child just forked: standard input from /dev/null, every descriptor
// above standard error closed (neither sockets nor databases go with the
// program), then the program.  Only async-signal-safe calls: the caller may
// have threads.  Never returns.
[[noreturn]] void execInChild(char* const* argv) {
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);
        if (devnull > STDERR_FILENO) close(devnull);
    }
    // When close_range fails, the loop closes descriptors 3 to 1023 only.
    if (close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 1024; fd++) close(fd);
    }
    execv(argv[0], argv);
    // execv searches no PATH, so argv[0] must be a path; a failed exec exits with 255.
    _exit(255);
}

// argv as the C form, built before any fork.
std::vector<char*> cArgv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

// Forks twice: the middle child forks the worker and exits at once, so the caller reaps only the
// middle child and the worker never stays as its zombie. Returns 0 when the middle child exits 0,
// that is, when the second fork worked; a failing exec in the worker goes unreported.
int launchDetached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return 1;
    std::vector<char*> c = cArgv(argv);
    const pid_t middle = fork();
    if (middle < 0) return 1;
    if (middle == 0) {
        const pid_t worker = fork();
        // _exit skips atexit handlers and stdio flushes of the state copied from the parent.
        if (worker != 0) _exit(worker < 0 ? 1 : 0);
        execInChild(c.data());
    }
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// Forks once; the caller must reap the child with childRunning or waitProgram. Returns -1 for an
// empty argv or a failed fork.
pid_t startChild(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::vector<char*> c = cArgv(argv);
    const pid_t child = fork();
    if (child == 0) execInChild(c.data());
    return child < 0 ? -1 : child;
}

// Returns true only while the child has not exited. The first poll after exit reaps it, so later
// calls return false.
bool childRunning(pid_t pid) {
    if (pid <= 0) return false;
    pid_t w;
    do {
        w = waitpid(pid, nullptr, WNOHANG);
    } while (w < 0 && errno == EINTR);
    return w == 0;
}

int launchBoardTool(const std::string& path, const std::vector<std::string>& args) {
    // An empty path gives an empty argv[0], which launchDetached refuses with 1.
    std::vector<std::string> argv{rootedPath(path)};
    argv.insert(argv.end(), args.begin(), args.end());
    return launchDetached(argv);
}

// A name containing '/' is returned without any check. An empty PATH entry means the current
// directory: "/a::/b" tries /a/name, ./name and /b/name. Returns "" when none is an executable
// regular file.
std::string programOnPath(const std::string& name) {
    if (name.empty()) return "";
    if (name.find('/') != std::string::npos) return name;
    const char* env = ::getenv("PATH");
    const std::string path = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        const size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos) return "";
        start = end + 1;
    }
}

// in < 0 means /dev/null; out or err < 0 leaves the caller's descriptor in place. A failed exec
// exits the child with 127, which waitProgram reports.
pid_t spawnProgram(const std::vector<std::string>& argv, int in, int out, int err) {
    if (argv.empty() || argv[0].empty()) return -1;
    const std::string program =
        argv[0].find('/') != std::string::npos ? rootedPath(argv[0]) : programOnPath(argv[0]);
    if (program.empty()) return -1;
    std::vector<std::string> words = argv;
    words[0] = program;
    std::vector<char*> c = cArgv(words);
    const pid_t child = fork();
    if (child != 0) return child < 0 ? -1 : child;
    // In the child: only async-signal-safe calls from here on.
    const int devnull = open("/dev/null", O_RDWR);
    // Lift the descriptors above standard error first, so that moving one
    // into place never closes another.
    int fds[3] = {in >= 0 ? in : devnull, out, err};
    for (int& fd : fds) {
        // Example: with in = 5 and out = 0, dup2(5, 0) would replace descriptor 0 before it could
        // be moved to 1; lifting 0 to a free number above 2 first avoids this.
        if (fd >= 0 && fd <= STDERR_FILENO) fd = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    }
    for (int target = 0; target < 3; target++) {
        // After lifting, no source equals its target, so every dup2 really copies and clears
        // close-on-exec, letting even O_CLOEXEC descriptors reach the program.
        if (fds[target] >= 0) dup2(fds[target], target);
    }
    // This also closes the lifted copies and /dev/null.
    if (close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 1024; fd++) close(fd);
    }
    execv(c[0], c.data());
    _exit(127);
}

// Returns the exit code, or 128 plus the signal, so SIGKILL gives 137; -1 for a pid <= 0 or a
// failed wait.
int waitProgram(pid_t pid) {
    if (pid <= 0) return -1;
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace vornal
