#pragma once
// The control channel of rfsim: a Unix stream socket under the platform
// root; one command line per connection, answered and closed.
#include <string>

namespace rfsim {

extern const std::string CONTROL_SOCKET;  // "/tmp/vornal/rfsim/control"
// The device files served, under the root.
extern const std::string FPGA_DEVICE;     // "/dev/fpga0"
extern const std::string RFEMIT_DEVICE;   // "/dev/rfemit0"
extern const std::string DAC_DEVICE;      // "/dev/dac0"

// Sends one command to the running rfsim and gets its answer; false when it
// cannot be reached or does not answer within timeoutMs.
bool sendControl(const std::string& command, std::string& answer, int timeoutMs = 10000);

}  // namespace rfsim
