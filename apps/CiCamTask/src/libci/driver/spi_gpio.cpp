// The bridges' SPI bus and GPIO lines.
#include "spi_gpio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <platform/log.h>
#include <platform/paths.h>
#include <platform/ticks.h>

#include "../libci_internal.h"

const char* const SPI_DEVICE_PATH = "/dev/spidev0.0";

namespace {

const char* const SPI_MODALIAS = "/sys/bus/spi/devices/spi0.0/modalias";
const char* const GPIO_EXPORT = "/sys/class/gpio/export";
const char* const GPIO_UNEXPORT = "/sys/class/gpio/unexport";
// Selects the SPI_LOG traces of this file through ci_trace; the value is a debug-category mask
// bit.
constexpr uint32_t DBG_SPI = 0x10;

// The one SPI descriptor every spi_* call here uses, so spi_open must run before
// spi_set_mode_speed, spi_write_frame or spi_read; -1 while closed.
int g_spi = -1;
// Value file of the bridge IRQ line kept open by irq_line_open; while it is -1, irq_line_wait
// returns -EBADF and irq_line_read opens the file for each read.
int g_irqFd = -1;
int g_irqWatch = -1;  // inotify descriptor on the value file, under the platform root

#define SPI_LOG(...) ci_trace(DBG_SPI, LOG_DEBUG, __VA_ARGS__)

// The 64-byte buffer fits the longest leaf used here ("direction") with a multi-digit line number;
// the result goes through vornal::rootedPath like every path in this file.
std::string gpioFile(int gpio, const char* leaf) {
    char path[64];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/%s", gpio, leaf);
    return vornal::rootedPath(path);
}

// A sysfs attribute takes the whole text of one write (a plain file under
// the platform root is truncated to match).
int writeText(const std::string& path, const char* text) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return -errno;
    const size_t n = std::strlen(text);
    const ssize_t w = write(fd, text, n);
    // errno is saved before close, which could overwrite it when the write failed.
    const int e = errno;
    close(fd);
    if (w < 0) return -e;
    if (static_cast<size_t>(w) != n) return -EIO;
    return 0;
}

int writeNumber(const char* file, int gpio) {
    // Only 0 to 999 are written, so the text always fits the 8-byte buffer; negative numbers are
    // refused before sysfs sees them.
    if (gpio < 0 || gpio > 999) return -EINVAL;
    char text[8];
    std::snprintf(text, sizeof text, "%d", gpio);
    return writeText(vornal::rootedPath(file), text);
}

}  // namespace

bool spi_hardware_present() { return access(vornal::rootedPath(SPI_MODALIAS).c_str(), R_OK) == 0; }

int spi_open() {
    // On failure g_spi keeps the negative result, so the caller gets it back and later SPI calls
    // fail on the bad descriptor.
    g_spi = spidev_open(SPI_DEVICE_PATH, O_RDWR);
    if (g_spi < 0) SPI_LOG("Failed to open SPI device (%d)", errno);
    return g_spi;
}

void spi_close() {
    if (g_spi >= 0) spidev_close(g_spi);
    g_spi = -1;
}

int spi_descriptor() { return g_spi; }

int spi_set_mode_speed(uint8_t mode, uint32_t hz) {
    if (mode > 3) {
        SPI_LOG("Unknown SPI Mode (%u)", mode);
        return -1;
    }
    if (spidev_set_mode(g_spi, mode) < 0) {
        SPI_LOG("Failed to set SPI mode (%d)", errno);
        return -1;
    }
    if (spidev_set_speed(g_spi, hz) < 0) {
        SPI_LOG("Failed to set SPI speed (%d)", errno);
        return -1;
    }
    uint8_t readMode = 0;
    uint32_t readSpeed = 0;
    // A failed readback is only logged: the mode and speed writes already succeeded, so the result
    // stays 0.
    if (spidev_get_mode(g_spi, &readMode) < 0 || spidev_get_speed(g_spi, &readSpeed) < 0) {
        SPI_LOG("Failed to readback SPI parameters");
        return 0;
    }
    SPI_LOG("SPI Mode %u - Speed %u", readMode, readSpeed);
    return 0;
}

// The header is always 4 bytes; a null payload or zero length sends the header alone, otherwise
// both go out in one message, e.g. length 10 must report 14 bytes.
int spi_write_frame(const uint8_t* header, const uint8_t* payload, uint32_t length) {
    spidev_transfer t[2];
    t[0].tx = header;
    t[0].len = 4;
    unsigned count = 1;
    if (payload != nullptr && length != 0) {
        t[1].tx = payload;
        t[1].len = length;
        count = 2;
    } else {
        // Zeroing length makes the size check below expect exactly the 4 header bytes.
        length = 0;
    }
    const int n = spidev_message(g_spi, t, count);
    if (n < 0) {
        SPI_LOG("Failed to write (%d)", errno);
        return -1;
    }
    if (static_cast<uint32_t>(n) != 4 + length) {
        SPI_LOG("SPI write mismatch %d/%u", n, 4 + length);
        return -1;
    }
    return 0;
}

int spi_read(uint8_t* buffer, uint32_t n) {
    spidev_transfer t;
    t.rx = buffer;
    t.len = n;
    const int got = spidev_message(g_spi, &t, 1);
    if (got < 0) {
        SPI_LOG("SPI read failed (%d)", errno);
        return -1;
    }
    // A short read is logged but not refused: the caller gets the byte count and must compare it
    // with n.
    if (static_cast<uint32_t>(got) != n) SPI_LOG("SPI read mismatch %d/%u", got, n);
    return got;
}

int spi_message(const spidev_transfer* transfers, unsigned count) { return spidev_message(g_spi, transfers, count); }

int spi_bridge_open(uint8_t mode, uint32_t hz) {
    if (spi_open() < 0) {
        SPI_LOG("Failed to open SPI device (%d)", errno);
        return -1;
    }
    return spi_set_mode_speed(mode, hz) == 0 ? 0 : -1;
}

int GPIOExport(int gpio) {
    // A direction file that is already readable and writable means the line is exported, so no
    // second export is written.
    if (access(gpioFile(gpio, "direction").c_str(), R_OK | W_OK) == 0) return 0;
    return writeNumber(GPIO_EXPORT, gpio);
}

int GPIOUnexport(int gpio) { return writeNumber(GPIO_UNEXPORT, gpio); }

int GPIODirection(int gpio, int out) {
    static const char* const texts[] = {"in", "out"};
    if (out < 0 || out > 1) return -EINVAL;
    return writeText(gpioFile(gpio, "direction"), texts[out]);
}

int GPIOEdge(int gpio, int edge) {
    static const char* const texts[] = {"none", "rising", "falling", "both"};
    if (edge < 0 || edge > 3) return -EINVAL;
    return writeText(gpioFile(gpio, "edge"), texts[edge]);
}

int GPIOValueFd(int gpio) {
    const int fd = open(gpioFile(gpio, "value").c_str(), O_RDWR | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

// A negative fd makes the call open and close the value file itself; pread at offset 0 reads the
// file from its start without needing a seek.
int GPIORead(int fd, int gpio) {
    const bool own = fd < 0;
    if (own) {
        fd = GPIOValueFd(gpio);
        if (fd < 0) return fd;
    }
    char text[4] = {};
    const ssize_t n = pread(fd, text, 3, 0);
    const int e = errno;
    if (own) close(fd);
    if (n < 0) return -e;
    // An empty or unreadable value is no level at all, not a low line.
    if (n == 0 || text[0] < '0' || text[0] > '9') return -EIO;
    int value = 0;
    // Digits are read until the first non-digit, so "1\n" gives 1 and "10" gives 10.
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

int GPIOWrite(int fd, int gpio, int value) {
    if (value < 0 || value > 1) return -EINVAL;
    const bool own = fd < 0;
    if (own) {
        fd = GPIOValueFd(gpio);
        if (fd < 0) return fd;
    }
    const char text = value != 0 ? '1' : '0';
    const ssize_t n = pwrite(fd, &text, 1, 0);
    const int e = errno;
    if (own) close(fd);
    if (n < 0) return -e;
    return n == 1 ? 0 : -EIO;
}

// Both lines are exported and given 100 ms, then IRQ becomes an input on falling edges (edge index
// 2) and reset an output driven low.
int gpio_lines_setup_cimax() {
    int r;
    if ((r = GPIOExport(GPIO_BRIDGE_RESET)) < 0) return r;
    if ((r = GPIOExport(GPIO_BRIDGE_IRQ)) < 0) return r;
    vornal::sleep_ms(100);
    if ((r = GPIODirection(GPIO_BRIDGE_IRQ, 0)) < 0) return r;
    if ((r = GPIOEdge(GPIO_BRIDGE_IRQ, 2)) < 0) return r;
    if ((r = GPIODirection(GPIO_BRIDGE_RESET, 1)) < 0) return r;
    return GPIOWrite(-1, GPIO_BRIDGE_RESET, 0);
}

// Unlike the CIMaX order, reset is made an output and driven low before the IRQ line is
// configured, with no pause after export.
int gpio_lines_setup_ecp5() {
    int r;
    if ((r = GPIOExport(GPIO_BRIDGE_IRQ)) < 0) return r;
    if ((r = GPIOExport(GPIO_BRIDGE_RESET)) < 0) return r;
    if ((r = GPIODirection(GPIO_BRIDGE_RESET, 1)) < 0) return r;
    if ((r = GPIOWrite(-1, GPIO_BRIDGE_RESET, 0)) < 0) return r;
    if ((r = GPIODirection(GPIO_BRIDGE_IRQ, 0)) < 0) return r;
    return GPIOEdge(GPIO_BRIDGE_IRQ, 2);
}

int irq_line_open() {
    // Closing first lets a second open replace the descriptors instead of leaking them.
    irq_line_close();
    g_irqFd = GPIOValueFd(GPIO_BRIDGE_IRQ);
    if (g_irqFd < 0) {
        const int r = g_irqFd;
        g_irqFd = -1;
        return r;
    }
    // Under a non-empty headend root the value file is watched with inotify for writes, and
    // irq_line_wait polls that watch instead of the line itself.
    if (!vornal::headendRoot().empty()) {
        g_irqWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (g_irqWatch < 0 ||
            inotify_add_watch(g_irqWatch, gpioFile(GPIO_BRIDGE_IRQ, "value").c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
            const int e = errno;
            irq_line_close();
            return -e;
        }
    }
    return 0;
}

void irq_line_close() {
    if (g_irqFd >= 0) close(g_irqFd);
    if (g_irqWatch >= 0) close(g_irqWatch);
    g_irqFd = -1;
    g_irqWatch = -1;
}

void gpio_lines_release() {
    GPIOUnexport(GPIO_BRIDGE_IRQ);
    GPIOUnexport(GPIO_BRIDGE_RESET);
}

// Returns a positive count on an event, 0 on timeout or an interrupted poll, and a negative errno
// otherwise.
int irq_line_wait(int timeoutMs) {
    if (g_irqFd < 0) return -EBADF;
    if (g_irqWatch >= 0) {
        pollfd p{g_irqWatch, POLLIN, 0};
        const int r = poll(&p, 1, timeoutMs);
        if (r < 0) return errno == EINTR ? 0 : -errno;
        if (r > 0) {
            char events[1024];
            // The watch is non-blocking, so this drains every queued event; the next wait then
            // returns only on a new write.
            while (read(g_irqWatch, events, sizeof events) > 0) {
            }
        }
        return r;
    }
    // A sysfs GPIO value file signals an edge configured by GPIOEdge as POLLPRI|POLLERR.
    pollfd p{g_irqFd, POLLPRI | POLLERR, 0};
    const int r = poll(&p, 1, timeoutMs);
    if (r < 0) return errno == EINTR ? 0 : -errno;
    return r;
}

int irq_line_read() { return GPIORead(g_irqFd, GPIO_BRIDGE_IRQ); }

int reset_line_write(int value) { return GPIOWrite(-1, GPIO_BRIDGE_RESET, value); }

// One descriptor serves the whole pulse: 20 ms wait, reset high, 20 ms, reset low, 20 ms; the
// first failing write stops the sequence and its code is returned.
int cimax_reset_pulse() {
    const int fd = GPIOValueFd(GPIO_BRIDGE_RESET);
    if (fd < 0) return fd;
    int r;
    vornal::sleep_ms(20);
    if ((r = GPIOWrite(fd, GPIO_BRIDGE_RESET, 1)) == 0) {
        vornal::sleep_ms(20);
        if ((r = GPIOWrite(fd, GPIO_BRIDGE_RESET, 0)) == 0) vornal::sleep_ms(20);
    }
    close(fd);
    return r;
}

void bridge_sleep_us(uint32_t us) {
    // Microseconds are split into seconds and nanoseconds, e.g. 1500000 gives 1 s and 500000000
    // ns.
    timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    // nanosleep writes the time still left back into t, so a signal restarts the sleep for only
    // the remainder.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}
