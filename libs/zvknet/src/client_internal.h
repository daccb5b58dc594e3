// Helpers shared by the client's source files.
#ifndef ZVKNET_CLIENT_INTERNAL_H
#define ZVKNET_CLIENT_INTERNAL_H

#include <string>

namespace vornal {

// Logs what the call timer's signal handler saw during the last call.
void logSignalSeen();

// Six bytes as "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X".
std::string formatMac(const unsigned char* bytes);

}  // namespace vornal

#endif
