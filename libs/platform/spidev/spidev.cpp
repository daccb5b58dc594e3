// The SPI bus of the board, or the exchange with a bus stand-in under the platform root.
#include "platform/spidev.h"

#include <linux/spi/spidev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/standin_device.h"

namespace {

// Sends the request and takes the answer, whose record must be exactly
// `expected` bytes long; the answer's record is copied to `in`.
int exchange(int fd, const std::vector<unsigned char>& out, unsigned char* in, std::size_t expected) {
    // A sequenced-packet send keeps the request as one record, and a short count counts as
    // failure. MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return -1;
    pollfd p{fd, POLLIN, 0};
    int ready;
    // Retries poll when a signal interrupts it; each retry waits the full answer timeout again.
    do {
        ready = poll(&p, 1, vornal::SPIDEV_ANSWER_TIMEOUT_MS);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (ready < 0) return -1;
    // The buffer is one byte longer than a correct answer, so a longer record is caught. With
    // expected 4 it is 12+4+1 = 17 bytes; a correct answer fills 16, and a 5-byte record arrives
    // as 17 and is refused.
    std::vector<unsigned char> answerBytes(sizeof(vornal::SpidevAnswer) + expected + 1);
    const ssize_t got = recv(fd, answerBytes.data(), answerBytes.size(), 0);
    vornal::SpidevAnswer answer{};
    // Covers an answer shorter than its head as well as a failed or empty recv; each is reported
    // as EIO.
    if (got < static_cast<ssize_t>(sizeof answer)) {
        errno = EIO;
        return -1;
    }
    std::memcpy(&answer, answerBytes.data(), sizeof answer);
    if (answer.result < 0) {
        errno = answer.error != 0 ? answer.error : EIO;
        return -1;
    }
    // Both the declared length and the bytes actually received must equal what the request
    // expects. This catches a head that claims 4 bytes but carries only 3 (15 bytes received
    // instead of 16).
    if (answer.length != expected || static_cast<std::size_t>(got) != sizeof answer + expected) {
        errno = EIO;
        return -1;
    }
    // The record is copied out only after every check has passed, so a rejected answer leaves the
    // destination untouched.
    if (expected != 0) std::memcpy(in, answerBytes.data() + sizeof answer, expected);
    return answer.result;
}

std::vector<unsigned char> header(uint32_t op, uint32_t value, uint32_t count) {
    const vornal::SpidevRequest r{op, value, count};
    std::vector<unsigned char> out(sizeof r);
    std::memcpy(out.data(), &r, sizeof r);
    return out;
}

// A write expects an empty record, and any non-negative result becomes 0.
int simulatedSet(int fd, uint32_t op, uint32_t value) { return exchange(fd, header(op, value, 0), nullptr, 0) < 0 ? -1 : 0; }

// A read-back expects exactly a four-byte u32 record, copied into value.
int simulatedGet(int fd, uint32_t op, uint32_t* value) {
    unsigned char in[4];
    if (exchange(fd, header(op, 0, 0), in, sizeof in) < 0) return -1;
    std::memcpy(value, in, sizeof in);
    return 0;
}

// Totals count a transfer's length only in the directions that have a buffer. In the message test,
// one 4-byte send and 3+2 receives give sent 4 and received 5.
int simulatedMessage(int fd, const spidev_transfer* transfers, unsigned count) {
    std::size_t sent = 0;
    std::size_t received = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (transfers[i].tx != nullptr) sent += transfers[i].len;
        if (transfers[i].rx != nullptr) received += transfers[i].len;
    }
    // Checked before anything is sent, so an oversized message never reaches the bus.
    if (sent > vornal::SPIDEV_MAX_BYTES || received > vornal::SPIDEV_MAX_BYTES) {
        errno = EMSGSIZE;
        return -1;
    }
    std::vector<unsigned char> out = header(vornal::SPIDEV_MESSAGE, 0, count);
    for (unsigned i = 0; i < count; ++i) {
        const spidev_transfer& t = transfers[i];
        const vornal::SpidevTransferHead h{
            t.len, t.speed_hz, t.delay_usecs, t.bits_per_word,
            static_cast<uint8_t>((t.tx != nullptr ? vornal::SPIDEV_TX : 0) | (t.rx != nullptr ? vornal::SPIDEV_RX : 0) |
                                 (t.cs_change != 0 ? vornal::SPIDEV_CS_CHANGE : 0))};
        const auto* p = reinterpret_cast<const unsigned char*>(&h);
        out.insert(out.end(), p, p + sizeof h);
    }
    // Send bytes follow all the heads, concatenated in transfer order; transfers without tx add
    // nothing here.
    for (unsigned i = 0; i < count; ++i)
        if (transfers[i].tx != nullptr) out.insert(out.end(), transfers[i].tx, transfers[i].tx + transfers[i].len);
    std::vector<unsigned char> in(received);
    const int result = exchange(fd, out, in.data(), received);
    if (result < 0) return -1;
    std::size_t at = 0;
    // Spreads the received record over the receiving transfers in order. The offset advances by
    // each one's length, and nothing is written to transfers without rx.
    for (unsigned i = 0; i < count; ++i) {
        if (transfers[i].rx == nullptr) continue;
        if (transfers[i].len != 0) std::memcpy(transfers[i].rx, in.data() + at, transfers[i].len);
        at += transfers[i].len;
    }
    return result;
}

}  // namespace

int spidev_open(const char* path, int flags) { return vornal::openStandInDevice(path, flags); }

int spidev_set_mode(int fd, uint8_t mode) {
    if (vornal::isStandInDevice(fd)) return simulatedSet(fd, vornal::SPIDEV_WR_MODE, mode);
    return ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0 ? -1 : 0;
}

int spidev_get_mode(int fd, uint8_t* mode) {
    if (mode == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (vornal::isStandInDevice(fd)) {
        uint32_t value = 0;
        if (simulatedGet(fd, vornal::SPIDEV_RD_MODE, &value) < 0) return -1;
        *mode = static_cast<uint8_t>(value);
        return 0;
    }
    return ioctl(fd, SPI_IOC_RD_MODE, mode) < 0 ? -1 : 0;
}

int spidev_set_speed(int fd, uint32_t hz) {
    if (vornal::isStandInDevice(fd)) return simulatedSet(fd, vornal::SPIDEV_WR_MAX_SPEED, hz);
    return ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &hz) < 0 ? -1 : 0;
}

int spidev_get_speed(int fd, uint32_t* hz) {
    if (hz == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (vornal::isStandInDevice(fd)) return simulatedGet(fd, vornal::SPIDEV_RD_MAX_SPEED, hz);
    return ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, hz) < 0 ? -1 : 0;
}

// These checks apply to both paths, and the count bound is what lets the fixed-size array below
// hold every transfer.
int spidev_message(int fd, const spidev_transfer* transfers, unsigned count) {
    if (transfers == nullptr || count == 0 || count > vornal::SPIDEV_MAX_TRANSFERS) {
        errno = EINVAL;
        return -1;
    }
    if (vornal::isStandInDevice(fd)) return simulatedMessage(fd, transfers, count);
    spi_ioc_transfer board[vornal::SPIDEV_MAX_TRANSFERS];
    // Zeroing leaves every kernel field not set below at 0.
    std::memset(board, 0, sizeof board);
    for (unsigned i = 0; i < count; ++i) {
        board[i].tx_buf = reinterpret_cast<uintptr_t>(transfers[i].tx);
        board[i].rx_buf = reinterpret_cast<uintptr_t>(transfers[i].rx);
        board[i].len = transfers[i].len;
        board[i].speed_hz = transfers[i].speed_hz;
        board[i].delay_usecs = transfers[i].delay_usecs;
        board[i].bits_per_word = transfers[i].bits_per_word;
        board[i].cs_change = transfers[i].cs_change;
    }
    // The ioctl result is returned as is: the bytes transferred, or -1 with errno.
    return ioctl(fd, SPI_IOC_MESSAGE(count), board);
}

int spidev_close(int fd) { return vornal::closeStandInDevice(fd); }
