#pragma once
// Register access of the module FPGA through its character device: ready
// test, 16-bit register reads and writes, the identity registers and the
// indirect access to a modulator core's 32-bit registers through its window.
// Failed accesses throw fpga_exception.
#include <cstdint>

namespace vornal {

extern const char* const FPGA_DEVICE;  // "/dev/fpga0"

// FPGA registers of the daemon.
enum : uint32_t {
    FPGA_REG_SOC = 4,                 // bits 8-15: system-on-chip model
    FPGA_REG_RF_OUTPUTS = 22,         // bits 0-7: RF outputs present
    FPGA_REG_UPC_VERSION_LOW = 320,
    FPGA_REG_UPC_VERSION_HIGH = 322,
    FPGA_REG_UPC_SELECT = 328,        // (channel & 0xF) << 8
    FPGA_REG_UPC_FREQ_LOW = 336,
    FPGA_REG_UPC_FREQ_HIGH = 338,
    FPGA_REG_UPC_GAIN = 340,          // 0 mutes the selected channel
    FPGA_REG_OUTPUT_GAIN = 342,
};

// Modulator core window of channel index (0-based) and its offsets.
constexpr uint32_t coreWindow(unsigned index) { return 0x2480 + 0x200 * index; }
enum : uint32_t {
    WINDOW_VERSION_LOW = 0,
    WINDOW_VERSION_HIGH = 2,
    WINDOW_CAPABILITIES = 4,          // bit 0: the core supports the 2K mode only
    WINDOW_COMMAND = 8,               // 16 write, 32 read, then 0
    WINDOW_STATUS = 12,
    WINDOW_ADDRESS = 16,
    WINDOW_DATA_LOW = 18,
    WINDOW_DATA_HIGH = 20,
    WINDOW_READ_LOW = 22,
    WINDOW_READ_HIGH = 24,
};

// 0, or -1 when the device cannot be opened.
int fpga_open();
// Positive ready, 0 not ready, negative error.
int fpga_ready();
uint32_t fpga_read(uint32_t address);
void fpga_write(uint32_t address, uint32_t value);
void fpga_close();

uint32_t fpga_soc_model();
uint32_t fpga_rf_outputs_present();

void core_write(uint32_t window, uint32_t reg, uint32_t value);
uint32_t core_read(uint32_t window, uint32_t reg);

}  // namespace vornal
