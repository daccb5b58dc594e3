// The service manager notices: the started notice and the restart of a service.
#include "platform/service.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

// Returns 0 when NOTIFY_SOCKET is unset or empty, or once "READY=1" went out whole; -1 for a path
// too long or not starting with '/' or '@', or a failed socket or send.
int SignalServiceIsStarted()
{
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (socketName == nullptr || socketName[0] == '\0')
        return 0;
    const size_t len = std::strlen(socketName);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    if (len >= sizeof addr.sun_path || (socketName[0] != '/' && socketName[0] != '@'))
        return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketName, len);
    // A leading '@' names an abstract socket, so its first byte becomes NUL; addrLen counts only
    // len path bytes, leaving the trailing NUL out.
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0';
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    static const char kReady[] = "READY=1";
    const socklen_t addrLen =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
    const ssize_t sent = sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL,
                                reinterpret_cast<const struct sockaddr*>(&addr), addrLen);
    close(fd);
    return sent == static_cast<ssize_t>(sizeof kReady - 1) ? 0 : -1;
}

// Runs "systemctl restart name", found through PATH, and waits: the exit status, 128 plus the
// signal if killed (signal 9 gives 137), or -1 if it cannot start or wait.
int RestartService(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return -1;
    std::string command = "systemctl", action = "restart", service = name;
    // posix_spawnp wants writable char pointers, so the words are copied into strings that live
    // until the spawn returns.
    char* argv[] = {&command[0], &action[0], &service[0], nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    // A wait cut short by a signal is retried; any other failure returns -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}
