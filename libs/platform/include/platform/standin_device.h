// Board devices played by a stand-in: under the platform root a device node is
// a Unix socket, and every descriptor opened there is a connection to it.
#pragma once

namespace vornal {

// Opens a device: on the board the node itself (open with O_CLOEXEC added);
// under the platform root a connection to the stand-in's socket at the rooted
// path (ENODEV when something else stands there).
int openStandInDevice(const char* path, int flags);

// Whether the descriptor is a connection to a device stand-in.
bool isStandInDevice(int fd);

// Closes a descriptor opened by openStandInDevice.
int closeStandInDevice(int fd);

}  // namespace vornal
