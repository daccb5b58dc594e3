// Background commands of the slave agent, through the platform's launcher.
#include "launchScript.h"

#include <unistd.h>

#include <cstdlib>

#include <platform/boardtools.h>
#include <platform/log.h>
#include <platform/paths.h>

#include "esclavo.h"

namespace vornal {

namespace {

// Starts argv through the platform's background launcher; what is the
// command line the log names.  0 when the process was created, 1 when not.
int launchLogged(const std::string& what, const std::vector<std::string>& argv)
{
    slaveLog(LOG_DEBUG, "Ejecutamos script '%s' en el esclavo", what.c_str());
    if (launchDetached(argv) != 0) {
        slaveLog(LOG_ERR, "No se pudo crear el proceso hijo para lanzar el script");
        return 1;
    }
    slaveLog(LOG_DEBUG, "Continuamos con el proceso PADRE, esto es, el esclavo");
    return 0;
}

// Runs the file at path with args as its arguments (argv[0] the path); shown
// is what the log line names.
int launchArgv(const std::string& path, const std::string& shown, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{path};
    std::string line = shown;
    for (const std::string& a : args) {
        argv.push_back(a);
        line += " " + a;
    }
    return launchLogged(line, argv);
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

int launchScript(const std::string& command)
{
    return launchLogged(command, {"/bin/sh", "-c", command});
}

int launchProgram(const std::string& program, const std::vector<std::string>& args)
{
    return launchArgv(rootedPath(program), program, args);
}

int launchTool(const std::string& program, const std::vector<std::string>& args)
{
    return launchArgv(findOnPath(program), program, args);
}

}  // namespace vornal
