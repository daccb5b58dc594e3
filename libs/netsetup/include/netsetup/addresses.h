// IPv4 address values, the addresses of a module's CPU and FPGA on the
// chassis-internal VLAN, and the stream URLs accepted for IP inputs and
// outputs.  Failures are false results with a log line; nothing throws.
#ifndef NETSETUP_ADDRESSES_H
#define NETSETUP_ADDRESSES_H

#include <cstdint>
#include <string>

namespace vornal {
namespace network {

class IPAddress {
public:
    // Converted with inet_aton: valid with its value, or invalid and 0.
    explicit IPAddress(const std::string& text);
    IPAddress(const IPAddress& other) = default;
    IPAddress& operator=(const IPAddress& other) = default;

    // Dotted form of the value (0.0.0.0 for an invalid address).
    std::string toString() const;
    bool isValidIP() const { return valid; }
    // 224.0.0.1 to 239.255.255.254.
    bool isValidMulticastIP() const;
    // This address valid and within [low, high], both valid multicast
    // addresses.
    bool isValidMulticastIP(const IPAddress& low, const IPAddress& high) const;
    bool isValidMulticastIP(const std::string& low, const std::string& high) const;

    // Add 1 to a valid address (no carry check: 255.255.255.255 wraps).
    IPAddress& operator++();
    IPAddress operator++(int);
    IPAddress getNext() const;

    // Values compared; validity is not.
    bool operator==(const IPAddress& other) const { return address == other.address; }
    bool operator<(const IPAddress& other) const { return address < other.address; }

    uint32_t getBytesHost() const { return address; }
    uint32_t getBytesNetwork() const;

    uint32_t address = 0;  // host byte order
    bool valid = false;
};

// The CPU (host number = slot) and FPGA (slot + 16) addresses of the
// module in slot 1 to 12 on the internal VLAN, whose /24 prefix is read
// from the interface ethInt.100 (172.30.5. when it cannot be).  True when
// the prefix was read; the text forms still give the default-prefix address
// when it was not, the number forms then leave their output alone.  The
// forms without a slot take the module's own.
bool NICIP_VLAN_Int_getSITARA_IPAddress(uint8_t slot, std::string& address);
bool NICIP_VLAN_Int_getSITARA_IPAddress(std::string& address);
bool NICIP_VLAN_Int_getSITARA_IPAddress(uint8_t slot, uint32_t& address);
bool NICIP_VLAN_Int_getSITARA_IPAddress(uint32_t& address);
bool NICIP_VLAN_Int_getFPGA_IPAddress(uint8_t slot, std::string& address);
bool NICIP_VLAN_Int_getFPGA_IPAddress(std::string& address);
bool NICIP_VLAN_Int_getFPGA_IPAddress(uint8_t slot, uint32_t& address);
bool NICIP_VLAN_Int_getFPGA_IPAddress(uint32_t& address);

enum URLProtocol : int32_t { UDP = 0, RTP = 1, HTTP = 2, OTHER = 3 };

// The matched parts of a URL as texts (empty when absent).
struct URLStrings {
    std::string protocol;
    std::string address;
    std::string port;
};

struct URLDecoded {
    int32_t protocol = UDP;  // a URLProtocol
    uint32_t ip = 0;         // host byte order
    uint16_t port = 0;       // the port truncated to 16 bits
};

// protocol://a.b.c.d:port with protocol udp, rtp or http (in any case).
// True when accepted; a URL that does not match leaves the records alone.
bool parseURL(const std::string& url, URLStrings& strings, URLDecoded& decoded);
bool checkURL(const std::string& url);
bool getDecodedURL(const std::string& url, URLDecoded& decoded);
bool getDecodedURLStrings(const std::string& url, URLStrings& strings);

}  // namespace network
}  // namespace vornal

#endif
