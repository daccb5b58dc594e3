#pragma once
// The hiddev interface of the USB power units: open, ioctl and close.
//
// On the board these are the kernel's device file and ioctls.  With
// HEADEND_ROOT set, a regular file in the place of the device file stands for
// a simulated MCP2221 USB-to-I2C bridge and the calls answer from it.  The
// file holds "key = value" lines ('#' starts a comment):
//
//   vendor = 0x04D8             USB vendor id (default 0x04D8)
//   product = 0x00DD            USB product id (default 0x00DD)
//   product_string = JVR-160    string descriptor 2
//   status_code = 0             byte 1 of the status answer (0: success)
//   hw = A1                     hardware revision, two characters
//   fw = 12                     firmware revision, two characters
//   adc = 512 256 100           ADC channels 0, 1 and 2
//   serial = SN0001             USB serial number (absent: not readable)
//   serial_length = 14          byte 2 of the serial answer (default
//                               2 + 2 * characters)
//   output_fields = 1           fields of the output report
//   fail = devinfo string       steps that fail: open initreport devinfo
//                               string outrepinfo inrepinfo fieldinfo
//                               setusage setreport ucode usage
//
// The bridge answers the command in the first field of the output report.
// Every output report sent is recorded as one line in
// "/tmp/hiddev/<device file name>.usages" under the root: the usage values
// set since the previous send, per field, in hex ("0:10,00 1:10,00"), or "-".
#include <string>

namespace vornal {

// Where the usages sent to a simulated device are recorded.
std::string hiddevUsagesRecord(const std::string& devicePath);

// Opens the device file read-only; a descriptor, or -1 with errno set.
int hiddevOpen(const std::string& devicePath);
// One hiddev request (HIDIOC...) on a descriptor of hiddevOpen; as ioctl(2).
int hiddevIoctl(int fd, unsigned long request, void* arg);
// Closes a descriptor of hiddevOpen.
int hiddevClose(int fd);

}  // namespace vornal
