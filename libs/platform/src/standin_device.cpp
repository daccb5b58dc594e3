// Device descriptors that are connections to a stand-in's socket under the platform root.
#include "platform/standin_device.h"

#include <fcntl.h>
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

namespace vornal {
namespace {

std::mutex g_lock;
// Shared by all threads under g_lock; lets isStandInDevice tell these sockets from descriptors
// opened with open().
std::set<int> g_standIns;  // descriptors that are sockets to a stand-in

int connectStandIn(const std::string& path) {
    sockaddr_un address{};
    // sun_path must hold the path and its NUL, so a path of exactly sizeof sun_path is refused.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close can overwrite errno, so connect's error is saved and restored for the caller.
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_standIns.insert(fd);
    return fd;
}

}  // namespace

int openStandInDevice(const char* path, int flags) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // With no root set, the path is opened as a file; otherwise lstat must find a socket under the
    // root, not following a final symlink, or ENODEV.
    if (headendRoot().empty()) return open(path, flags | O_CLOEXEC);
    const std::string rooted = rootedPath(path);
    struct stat st{};
    if (lstat(rooted.c_str(), &st) != 0) return -1;
    if (!S_ISSOCK(st.st_mode)) {
        errno = ENODEV;
        return -1;
    }
    return connectStandIn(rooted);
}

bool isStandInDevice(int fd) {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_standIns.count(fd) != 0;
}

int closeStandInDevice(int fd) {
    {
        // Erased before closing, so a number reused by another thread after close is never taken
        // for one of these sockets.
        std::lock_guard<std::mutex> guard(g_lock);
        g_standIns.erase(fd);
    }
    return close(fd);
}

}  // namespace vornal
