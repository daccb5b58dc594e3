#include "launchScript.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <platform/log.h>
#include <platform/paths.h>

#include "esclavo.h"

namespace vornal {

namespace {

// Forks a detached process that runs exec (which only returns on failure):
// 0 when it was created, 1 when not.
template <class Exec>
int launchDetached(const std::string& what, Exec exec)
{
    slaveLog(LOG_DEBUG, "Ejecutamos script '%s' en el esclavo", what.c_str());
    const pid_t middle = fork();
    if (middle < 0) {
        slaveLog(LOG_ERR, "No se pudo crear el proceso hijo para lanzar el script");
        return 1;
    }
    if (middle == 0) {
        // Only async-signal-safe calls from here on: the agent has threads.
        const pid_t worker = fork();
        if (worker != 0)
            _exit(worker < 0 ? 1 : 0);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            if (devnull > STDERR_FILENO)
                close(devnull);
        }
        // Neither the listening socket nor the databases go with the command,
        // so a long command never keeps the port from a restarted agent.
        if (close_range(3, ~0U, 0) != 0) {
            for (int fd = 3; fd < 1024; fd++)
                close(fd);
        }
        exec();
        _exit(255);
    }
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        slaveLog(LOG_ERR, "No se pudo crear el proceso hijo para lanzar el script");
        return 1;
    }
    slaveLog(LOG_DEBUG, "Continuamos con el proceso PADRE, esto es, el esclavo");
    return 0;
}

}  // namespace

int launchScript(const std::string& command)
{
    return launchDetached(command, [&command] {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    });
}

namespace {

// Runs the file at path with args as its arguments (argv[0] the path); shown
// is what the log line names.
int launchArgv(const std::string& path, const std::string& shown, const std::vector<std::string>& args)
{
    // Everything the child needs is made before the fork.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    std::string line = shown;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
        line += " " + a;
    }
    argv.push_back(nullptr);
    return launchDetached(line, [&path, &argv] { execv(path.c_str(), argv.data()); });
}

// The first executable file named program in the directories of PATH; the
// name itself when there is none (its run then fails).
std::string findOnPath(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char* env = std::getenv("PATH");
    const std::string dirs = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return program;
        start = end + 1;
    }
}

}  // namespace

int launchProgram(const std::string& program, const std::vector<std::string>& args)
{
    return launchArgv(rootedPath(program), program, args);
}

int launchTool(const std::string& program, const std::vector<std::string>& args)
{
    return launchArgv(findOnPath(program), program, args);
}

}  // namespace vornal
