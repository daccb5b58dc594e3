#pragma once
// The bridges' bus and lines: one process-wide SPI descriptor of
// /dev/spidev0.0 (mode, speed, framed writes and plain reads), the GPIO
// sysfs lines 111 (the bridge's reset or configuration line, output) and 7
// (its interrupt, input, falling edge, active low).
#include <cstdint>

#include <platform/spidev.h>

constexpr int GPIO_BRIDGE_RESET = 111;
constexpr int GPIO_BRIDGE_IRQ = 7;

extern const char* const SPI_DEVICE_PATH;  // "/dev/spidev0.0"

// SPI.  Log lines only with the debug bit 0x10.
bool spi_hardware_present();  // the SPI sysfs entry is readable
int spi_open();               // the descriptor, or negative
void spi_close();
int spi_descriptor();
int spi_set_mode_speed(uint8_t mode, uint32_t hz);  // 0, or -1 (a mode above 3 before any request)
// One message of the header (4 bytes) and, when length is not 0, the payload.
int spi_write_frame(const uint8_t* header, const uint8_t* payload, uint32_t length);
// One transfer receiving n bytes: the count received, or -1.
int spi_read(uint8_t* buffer, uint32_t n);
// One message of transfers on the open descriptor: as spidev_message.
int spi_message(const spidev_transfer* transfers, unsigned count);
int spi_bridge_open(uint8_t mode, uint32_t hz);  // open, mode and speed: 0, or -1

// GPIO sysfs: 0 or a value, else the negative errno of the failed call.
int GPIOExport(int gpio);
int GPIOUnexport(int gpio);
int GPIODirection(int gpio, int out);  // 0 "in", 1 "out"
int GPIOEdge(int gpio, int edge);      // 0 "none", 1 "rising", 2 "falling", 3 "both"
int GPIOValueFd(int gpio);
int GPIORead(int fd, int gpio);               // fd < 0: the value file is opened for the call
int GPIOWrite(int fd, int gpio, int value);  // likewise

// The bridge lines.
int gpio_lines_setup_cimax();  // export 111 and 7, 7 input falling, 111 output 0
int gpio_lines_setup_ecp5();
int irq_line_open();
void irq_line_close();
void gpio_lines_release();  // unexport 7 and 111
// Waits for an edge on the interrupt line: the poll result (0 on time-out)
// or the negative errno.  Under the platform root the value file is a plain
// file: the wait is for a change of it.
int irq_line_wait(int timeoutMs);
int irq_line_read();
int reset_line_write(int value);
int cimax_reset_pulse();

// A sleep of microseconds (the short waits of the bus protocols).
void bridge_sleep_us(uint32_t us);
