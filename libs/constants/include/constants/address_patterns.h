// Address pattern group: anchored regular expressions of a dotted IPv4
// address (four numbers 0 to 255 without leading zeros) and of a MAC address
// (six pairs of hexadecimal digits of either case joined by colons).
#ifndef VORNAL_CONSTANTS_ADDRESS_PATTERNS_H
#define VORNAL_CONSTANTS_ADDRESS_PATTERNS_H

#include <string>

namespace vornal {

inline const std::string RE_IP_ADDRESS{
    "^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])\\.){3}"
    "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])$"};
inline const std::string RE_MAC_ADDRESS{"^([0-9a-fA-F][0-9a-fA-F]:){5}([0-9a-fA-F][0-9a-fA-F])$"};

}  // namespace vornal

#endif  // VORNAL_CONSTANTS_ADDRESS_PATTERNS_H
