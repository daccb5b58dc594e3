#pragma once
// Character devices of the board driven by ioctl requests (the FPGA's
// register access, the RF attenuator and PLL, the DAC): open, ioctl, close.
//
// On the board these are the kernel's device files and requests.  With
// HEADEND_ROOT set, the device path placed under the root is a Unix
// sequenced-packet socket served by a device stand-in, and every request
// becomes one exchange on it:
//
//   request: u32 request number, u32 record length, the record
//   answer:  i32 result, i32 errno, u32 record length, the record
//
// (host byte order).  The record is the request's argument: _IOC_SIZE bytes
// of the number, at most CHARDEV_MAX_RECORD; the answer's record is copied
// back into the caller's argument for requests that read.  An ioctl whose
// answer does not come within CHARDEV_ANSWER_TIMEOUT_MS fails with ETIMEDOUT.
#include <cstddef>
#include <cstdint>

namespace vornal {

constexpr std::size_t CHARDEV_MAX_RECORD = 256;
constexpr int CHARDEV_ANSWER_TIMEOUT_MS = 10000;

// The messages of the exchange.
struct ChardevRequest {
    uint32_t request;
    uint32_t length;
};
struct ChardevAnswer {
    int32_t result;
    int32_t error;
    uint32_t length;
};

}  // namespace vornal

// Opens the device (flags as open(2)); a descriptor, or -1 with errno set.
int chardev_open(const char* path, int flags);
// One request on a descriptor of chardev_open; as ioctl(2): the driver's
// result, or -1 with errno set.
int chardev_ioctl(int fd, unsigned long request, void* arg);
// Closes a descriptor of chardev_open; as close(2).
int chardev_close(int fd);
