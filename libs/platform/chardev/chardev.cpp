// Device access of the board, or the exchange with a device stand-in under the platform root.
#include "platform/chardev.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/paths.h"

namespace {

std::mutex g_lock;
std::set<int> g_simulated;  // descriptors that are sockets to a stand-in

bool simulated(int fd) {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_simulated.count(fd) != 0;
}

int connectStandIn(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_simulated.insert(fd);
    return fd;
}

int exchange(int fd, unsigned long request, void* arg) {
    const std::size_t size = _IOC_SIZE(request);
    if (size > vornal::CHARDEV_MAX_RECORD || (size != 0 && arg == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    unsigned char out[sizeof(vornal::ChardevRequest) + vornal::CHARDEV_MAX_RECORD];
    const vornal::ChardevRequest head{static_cast<uint32_t>(request), static_cast<uint32_t>(size)};
    std::memcpy(out, &head, sizeof head);
    if (size != 0) std::memcpy(out + sizeof head, arg, size);
    if (send(fd, out, sizeof head + size, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof head + size)) return -1;

    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, vornal::CHARDEV_ANSWER_TIMEOUT_MS);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (ready < 0) return -1;
    unsigned char in[sizeof(vornal::ChardevAnswer) + vornal::CHARDEV_MAX_RECORD];
    const ssize_t got = recv(fd, in, sizeof in, 0);
    vornal::ChardevAnswer answer{};
    if (got < static_cast<ssize_t>(sizeof answer)) {
        errno = EIO;
        return -1;
    }
    std::memcpy(&answer, in, sizeof answer);
    if (answer.length > size || static_cast<std::size_t>(got) != sizeof answer + answer.length) {
        errno = EIO;
        return -1;
    }
    if ((_IOC_DIR(request) & _IOC_READ) != 0 && answer.length != 0) std::memcpy(arg, in + sizeof answer, answer.length);
    if (answer.result < 0) errno = answer.error;
    return answer.result;
}

}  // namespace

int chardev_open(const char* path, int flags) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (vornal::headendRoot().empty()) return open(path, flags | O_CLOEXEC);
    const std::string rooted = vornal::rootedPath(path);
    struct stat st{};
    if (lstat(rooted.c_str(), &st) != 0) return -1;
    if (!S_ISSOCK(st.st_mode)) {
        errno = ENODEV;
        return -1;
    }
    return connectStandIn(rooted);
}

int chardev_ioctl(int fd, unsigned long request, void* arg) {
    if (simulated(fd)) return exchange(fd, request, arg);
    return ioctl(fd, request, arg);
}

int chardev_close(int fd) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_simulated.erase(fd);
    }
    return close(fd);
}
