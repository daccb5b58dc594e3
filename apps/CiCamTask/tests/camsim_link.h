#pragma once
// The slot driver between the stack's physical layer and camsim's link
// socket, for the tests and the bench that run the stack against camsim:
// each slot's buffer size is negotiated, camsim's connect and data records
// are posted as the driver's, and blocks written go out as data records.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libci/libci.h"
#include "libci/libci_internal.h"
#include "slots/cam_slot.h"

namespace camsim_link {

// A connected Unix socket of type at path, -1 when nobody listens.
inline int connectUnix(const std::string& path, int type) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int g_fd = -1;
inline std::thread g_reader;

inline void readRecords(uint8_t slots) {
    libci_sync();
    for (uint8_t slot = 0; slot < slots; ++slot) {
        const uint8_t negotiate[4] = {1, slot, 0xFF, 0xFD};
        if (send(g_fd, negotiate, sizeof negotiate, MSG_NOSIGNAL) != sizeof negotiate) return;
    }
    std::vector<uint8_t> buf(70000);
    for (;;) {
        const ssize_t n = recv(g_fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        const uint8_t slot = buf[1];
        if (buf[0] == 1 && n >= 4) {
            set_cam_to_inserted(slot);
            post_drv_connect(slot, (buf[2] << 8) | buf[3]);
        } else if (buf[0] == 2 && n > 2) {
            uint8_t* lpdu = static_cast<uint8_t*>(os_malloc(n - 2));
            std::memcpy(lpdu, buf.data() + 2, n - 2);
            if (post_drv_data(slot, lpdu, static_cast<uint16_t>(n - 2)) != 0) os_free(lpdu);
        }
    }
}

// Connects to the camsim serving in dir and negotiates its slots; the
// number of slots, or -1.
inline int open(const std::string& dir, uint8_t slots) {
    g_fd = connectUnix(dir + "/lpdu.sock", SOCK_SEQPACKET);
    if (g_fd < 0) return -1;
    g_reader = std::thread(&readRecords, slots);
    return slots;
}

inline int close() {
    if (g_fd >= 0) shutdown(g_fd, SHUT_RDWR);
    if (g_reader.joinable()) g_reader.join();
    if (g_fd >= 0) ::close(g_fd);
    g_fd = -1;
    return 0;
}

inline int write(uint8_t slot, uint8_t* lpdu, uint32_t length) {
    std::vector<uint8_t> record = {2, slot};
    record.insert(record.end(), lpdu, lpdu + length);
    // A written block is the driver's to free; a failed write leaves it to
    // the caller.
    if (send(g_fd, record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size())) return -1;
    os_free(lpdu);
    return 0;
}

}  // namespace camsim_link
