// Single running instance of a program on its pid file.
#include "platform/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/paths.h"

namespace {

// The pid written in the file, 0 when there is none or no readable number.
long readPid(const std::string& path) {
    // O_NONBLOCK keeps the open from blocking if a FIFO sits at the path; O_NOFOLLOW refuses a
    // symlink.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    struct stat st{};
    char text[32] = {};
    ssize_t got = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    // Reads at most 31 bytes. strtol skips leading blanks and ignores anything after the digits,
    // so "123x" gives 123 and "abc" gives 0.
    return end != text ? pid : 0;
}

// The own pid into the file; with printPid on standard output as well, once
// the file is open.
bool writePid(const std::string& path, bool printPid) {
    // The 0644 mode is further reduced by the umask; an existing file is truncated.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (printPid) {
        std::printf("%d\n", static_cast<int>(getpid()));
        std::fflush(stdout);
    }
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    struct stat st{};
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && write(fd, text, static_cast<size_t>(n)) == n;
    close(fd);
    return ok;
}

}  // namespace

// Stops the process with exit status 1 when the pid file names another live process; otherwise it
// writes its own pid. kill with signal 0 only probes, and it fails with EPERM for another user's
// process, which is then taken as not running. An unrelated process that happens to hold a stale
// pid also causes a refusal. A failure to write the file is only warned about.
void EvitarMultiplesInstancias(std::string pidfile, const std::string& program,
                               const vornal::InstanceGuardVoice& voice) {
    auto say = [&voice](int priority, const char* format, auto... args) {
        char line[1024];
        // Messages longer than 1023 characters are cut.
        std::snprintf(line, sizeof line, format, args...);
        if (voice.log != nullptr)
            voice.log(priority, line);
        else
            vornal::logSys(priority, "%s", line);
    };
    // The default /var/run/<program>.pid is also rooted below.
    if (pidfile.empty()) pidfile = "/var/run/" + program + ".pid";
    if (voice.announcePidfile) say(LOG_INFO, "Usando como pidfile: %s", pidfile.c_str());
    const std::string path = vornal::rootedPath(pidfile);

    const long pid = readPid(path);
    // A file with no usable number only gets a warning and is overwritten below.
    if (pid < 1) {
        if (access(path.c_str(), F_OK) == 0)
            say(LOG_WARNING, "%s",
                "¿Pid file manipulado?, no contiene datos esperados. Puede haber problemas si existen "
                "multiples instancias.");
    } else if (pid != getpid() && kill(static_cast<pid_t>(pid), 0) == 0) {
        const char* text = "El programa ya esta siendo ejecutado, no se permiten multiples instancias, saliendo...";
        say(voice.refusalPriority, "%s", text);
        // The refusal also goes to standard output so a user running from a terminal sees it.
        std::printf("%s\n", text);
        std::fflush(stdout);
        std::exit(1);
    }

    if (!writePid(path, voice.printPid))
        say(LOG_WARNING,
            "No se puede crear el pidfile: %s, se continua pero puede provocar errores si existen "
            "multiples instancias",
            pidfile.c_str());
    say(LOG_INFO, "Programa ejecutandose con pid: %d", static_cast<int>(getpid()));
}
