#include "platform/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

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
