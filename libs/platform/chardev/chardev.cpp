// Device access of the board, or the exchange with a device stand-in under the platform root.
#include "platform/chardev.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/standin_device.h"

namespace {

// Builds one packet of the request number, the record length taken from _IOC_SIZE and that many
// argument bytes, then waits for exactly one answer packet; a record over CHARDEV_MAX_RECORD, or a
// nonzero size with a null argument, fails with EINVAL before anything is sent.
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
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error rather than raise SIGPIPE; a
    // short send also counts as failure.
    if (send(fd, out, sizeof head + size, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof head + size)) return -1;

    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, vornal::CHARDEV_ANSWER_TIMEOUT_MS);
    } while (ready < 0 && errno == EINTR);
    // poll returning 0 means the timeout passed with nothing to read.
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (ready < 0) return -1;
    unsigned char in[sizeof(vornal::ChardevAnswer) + vornal::CHARDEV_MAX_RECORD];
    const ssize_t got = recv(fd, in, sizeof in, 0);
    vornal::ChardevAnswer answer{};
    // An answer shorter than its 12-byte header, including an empty read after the peer closed, is
    // EIO.
    if (got < static_cast<ssize_t>(sizeof answer)) {
        errno = EIO;
        return -1;
    }
    std::memcpy(&answer, in, sizeof answer);
    // The answer's record may be shorter than the request's but not longer, and must fill the
    // packet exactly: for an 8-byte request answered with length 8, got must be 12 + 8 = 20.
    if (answer.length > size || static_cast<std::size_t>(got) != sizeof answer + answer.length) {
        errno = EIO;
        return -1;
    }
    // Only requests with the read direction get the answer's record copied back; a write-only
    // request leaves its argument untouched.
    if ((_IOC_DIR(request) & _IOC_READ) != 0 && answer.length != 0) std::memcpy(arg, in + sizeof answer, answer.length);
    // errno is set only for a negative result; the result itself is returned unchanged, as ioctl
    // would.
    if (answer.result < 0) errno = answer.error;
    return answer.result;
}

}  // namespace

int chardev_open(const char* path, int flags) { return vornal::openStandInDevice(path, flags); }

int chardev_ioctl(int fd, unsigned long request, void* arg) {
    if (vornal::isStandInDevice(fd)) return exchange(fd, request, arg);
    return ioctl(fd, request, arg);
}

int chardev_close(int fd) { return vornal::closeStandInDevice(fd); }
