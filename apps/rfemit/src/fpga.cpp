// Register access of the module FPGA.
#include "fpga.h"

#include <fcntl.h>

#include <cerrno>

#include <platform/chardev.h>

#include "exceptions.h"

namespace vornal {

const char* const FPGA_DEVICE = "/dev/fpga0";

namespace {

constexpr unsigned long FPGA_IOCTL_READY = 0x6603;       // 'f', 3, no argument
constexpr unsigned long FPGA_IOCTL_READ = 0xC0086604;    // 'f', 4, read-write, 8 bytes
constexpr unsigned long FPGA_IOCTL_WRITE = 0x40086604;   // 'f', 4, write, 8 bytes

struct register_access {
    uint32_t address;
    uint32_t value;
};

// The one descriptor every access in this file goes through; -1 while closed, and fpga_close sets
// it back to -1, so a second close does nothing.
int g_fpga = -1;

}  // namespace

int fpga_open() {
    g_fpga = chardev_open(FPGA_DEVICE, O_RDWR);
    // Only the sign is returned; the descriptor itself stays in g_fpga for the other calls.
    return g_fpga < 0 ? -1 : 0;
}

int fpga_ready() { return chardev_ioctl(g_fpga, FPGA_IOCTL_READY, nullptr); }

uint32_t fpga_read(uint32_t address) {
    register_access r{address, 0};
    // errno is read right after the failed ioctl and negated, so the exception carries minus the
    // system error number and the address that failed.
    if (chardev_ioctl(g_fpga, FPGA_IOCTL_READ, &r) != 0) throw fpga_exception(-errno, address, "Read error");
    // Registers are 16 bits wide, so only the low half of the returned word is kept.
    return r.value & 0xFFFF;
}

void fpga_write(uint32_t address, uint32_t value) {
    // Only 16 bits reach the register, which is why core_write splits a 32-bit value into two
    // writes.
    register_access r{address, value & 0xFFFF};
    if (chardev_ioctl(g_fpga, FPGA_IOCTL_WRITE, &r) != 0) throw fpga_exception(-errno, address, "Write error");
}

void fpga_close() {
    if (g_fpga != -1) chardev_close(g_fpga);
    g_fpga = -1;
}

// fpga_read already masked to 16 bits, so the shift leaves bits 8-15 as a value from 0 to 255.
uint32_t fpga_soc_model() { return fpga_read(FPGA_REG_SOC) >> 8; }

uint32_t fpga_rf_outputs_present() { return fpga_read(FPGA_REG_RF_OUTPUTS) & 0xFF; }

// Register number, low half, high half, then command 16 followed by 0; for example 0x12345678 goes
// out as 0x5678 and 0x1234.
void core_write(uint32_t window, uint32_t reg, uint32_t value) {
    fpga_write(window + WINDOW_ADDRESS, reg);
    fpga_write(window + WINDOW_DATA_LOW, value & 0xFFFF);
    fpga_write(window + WINDOW_DATA_HIGH, value >> 16);
    fpga_write(window + WINDOW_COMMAND, 16);
    fpga_write(window + WINDOW_COMMAND, 0);
}

// Command 32 then 0 latches the register, and the two 16-bit halves are joined as high << 16 |
// low.
uint32_t core_read(uint32_t window, uint32_t reg) {
    fpga_write(window + WINDOW_ADDRESS, reg);
    fpga_write(window + WINDOW_COMMAND, 32);
    fpga_write(window + WINDOW_COMMAND, 0);
    const uint32_t low = fpga_read(window + WINDOW_READ_LOW);
    const uint32_t high = fpga_read(window + WINDOW_READ_HIGH);
    return high << 16 | low;
}

}  // namespace vornal
