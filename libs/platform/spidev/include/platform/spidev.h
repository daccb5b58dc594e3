#pragma once
// The SPI bus of the board through the kernel's spidev interface: open, mode
// and speed, one message of transfers, close.
//
// On the board these are the device file and its ioctl requests.  With
// HEADEND_ROOT set, the device path placed under the root is a Unix
// sequenced-packet socket served by a bus stand-in (the peer on the far side
// of the bus), and every call is one exchange on it:
//
//   request: SpidevRequest, then `count` SpidevTransferHead records, then the
//            bytes sent by the transfers that send, in transfer order
//   answer:  SpidevAnswer, then `length` bytes: for a message the bytes
//            received by the transfers that receive, in transfer order; for
//            a read-back the u32 value
//
// (host byte order).  A message carries at most SPIDEV_MAX_TRANSFERS
// transfers and SPIDEV_MAX_BYTES bytes each way; an answer that does not
// come within SPIDEV_ANSWER_TIMEOUT_MS fails with ETIMEDOUT, and one whose
// length is not what the message receives fails with EIO.
#include <cstddef>
#include <cstdint>

namespace vornal {

constexpr unsigned SPIDEV_MAX_TRANSFERS = 16;
constexpr std::size_t SPIDEV_MAX_BYTES = 1 << 17;
constexpr int SPIDEV_ANSWER_TIMEOUT_MS = 10000;

enum SpidevOp : uint32_t {
    SPIDEV_WR_MODE = 1,
    SPIDEV_RD_MODE = 2,
    SPIDEV_WR_MAX_SPEED = 3,
    SPIDEV_RD_MAX_SPEED = 4,
    SPIDEV_MESSAGE = 5,
};

// The messages of the exchange.
struct SpidevRequest {
    uint32_t op;
    uint32_t value;  // the mode or speed written
    uint32_t count;  // transfers of a message
};
enum : uint8_t {
    SPIDEV_TX = 0x01,         // the transfer sends bytes
    SPIDEV_RX = 0x02,         // the transfer receives bytes
    SPIDEV_CS_CHANGE = 0x04,  // chip select changes after the transfer
};
struct SpidevTransferHead {
    uint32_t length;
    uint32_t speed_hz;
    uint16_t delay_usecs;
    uint8_t bits_per_word;
    uint8_t flags;
};
struct SpidevAnswer {
    int32_t result;
    int32_t error;
    uint32_t length;
};

}  // namespace vornal

// One transfer of a message; tx or rx may be null (a transfer with neither
// clocks out zeros).  As the kernel's spi_ioc_transfer.
struct spidev_transfer {
    const uint8_t* tx = nullptr;
    uint8_t* rx = nullptr;
    uint32_t len = 0;
    uint32_t speed_hz = 0;
    uint16_t delay_usecs = 0;
    uint8_t bits_per_word = 0;
    uint8_t cs_change = 0;
};

// Opens the device (flags as open(2)); a descriptor, or -1 with errno set.
int spidev_open(const char* path, int flags);
// The mode (SPI_MODE_0..3 and flag bits) and maximum speed: 0, or -1 with errno.
int spidev_set_mode(int fd, uint8_t mode);
int spidev_get_mode(int fd, uint8_t* mode);
int spidev_set_speed(int fd, uint32_t hz);
int spidev_get_speed(int fd, uint32_t* hz);
// One message of count transfers: the bytes transferred, or -1 with errno.
int spidev_message(int fd, const spidev_transfer* transfers, unsigned count);
// Closes a descriptor of spidev_open; as close(2).
int spidev_close(int fd);
