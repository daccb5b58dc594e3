// IPv4 address values, internal VLAN addresses and stream URLs.
#include "netsetup/addresses.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <regex.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <platform/log.h>
#include <platform/moduleslot.h>

namespace vornal {
namespace network {

namespace {

// Given as the module argument of every log_function call in this file.
const char* const NO_MODULE = nullptr;

const uint32_t FIRST_MULTICAST = 0xE0000001u;  // 224.0.0.1
const uint32_t LAST_MULTICAST = 0xEFFFFFFEu;   // 239.255.255.254

const char* const VLAN_INTERFACE = "ethInt.100";
const char* const DEFAULT_VLAN_PREFIX = "172.30.5.";
// An FPGA's host number is its slot plus this offset. Slot 3 gives host 19 on the VLAN /24, while
// the SITARA address for the same slot uses host 3.
const int FPGA_HOST_OFFSET = 16;

// Groups: 1 protocol, 2 dotted address, 3-6 its bytes, 7 the port.
const char* const URL_PATTERN =
    "(udp?|rtp?|http)://?((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)"
    "\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)?):([0-9]+)?";
// The whole match plus the pattern's seven groups; every regmatch_t array used here has this size.
const int URL_GROUPS = 8;

// The /24 prefix of the internal VLAN ("a.b.c."); false (prefix left at
// the default) when the interface's address cannot be read.
bool getNetwork24Address(std::string& prefix)
{
    // Set before any failure, so callers get a usable prefix even when false is returned.
    prefix = DEFAULT_VLAN_PREFIX;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr {};
    // At most IFNAMSIZ-1 bytes are copied, and the zero-initialized ifreq keeps the name
    // terminated.
    std::strncpy(ifr.ifr_name, VLAN_INTERFACE, IFNAMSIZ - 1);
    ifr.ifr_addr.sa_family = AF_INET;
    if (ioctl(fd, SIOCGIFADDR, &ifr) != 0) {
        close(fd);
        return false;
    }
    sockaddr_in sin{};
    // SIOCGIFADDR fills ifr_addr as a generic sockaddr; copying it into a sockaddr_in reaches the
    // IPv4 address field.
    std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    std::string text = inet_ntoa(sin.sin_addr);
    prefix = text.substr(0, text.rfind('.') + 1);
    log_function(LOG_DEBUG, NO_MODULE, "[%s] %s", "getNetwork24Address", prefix.c_str());
    close(fd);
    return true;
}

bool vlanAddress(const char* operation, uint8_t slot, int hostOffset, std::string& address)
{
    // Only slots 1 to 12 have addresses. The check runs before any socket work, and a refused slot
    // leaves address untouched.
    if (slot < 1 || slot > 12) {
        log_function(LOG_ERR, NO_MODULE, "[%s] Slot out of range [%d]!", operation, slot);
        return false;
    }
    std::string prefix;
    const bool found = getNetwork24Address(prefix);
    if (!found)
        log_function(LOG_ERR, NO_MODULE, "[%s] Cannot get Internal VLAN network addr!", operation);
    // Written even when the lookup failed, using the default prefix, so the string overloads hand
    // out a fallback address along with false.
    address = prefix + std::to_string(slot + hostOffset);
    return found;
}

bool vlanNumber(const char* operation, uint8_t slot, int hostOffset, uint32_t& address)
{
    std::string text;
    const bool found = vlanAddress(operation, slot, hostOffset, text);
    // On success the text is turned into a host-order number. On a failed lookup the number output
    // is left untouched, unlike the string output.
    if (found) {
        in_addr a{};
        inet_aton(text.c_str(), &a);
        address = ntohl(a.s_addr);
    }
    return found;
}

// Truncated to uint8_t; vlanAddress still refuses anything outside 1 to 12.
uint8_t ownSlot() { return static_cast<uint8_t>(get_cached_module_slot()); }

const char* const SITARA = "NICIP_VLAN_Int_getSITARA_IPAddress";
const char* const FPGA = "NICIP_VLAN_Int_getFPGA_IPAddress";

// The compiled URL pattern, made once.
const regex_t* urlPattern()
{
    static regex_t pattern;
    // The static local is initialized once, thread-safely, on the first call. If regcomp fails,
    // every call returns null and parseURL refuses every URL.
    static const bool compiled = regcomp(&pattern, URL_PATTERN, REG_EXTENDED) == 0;
    return compiled ? &pattern : nullptr;
}

std::string group(const std::string& text, const regmatch_t& m)
{
    // POSIX regexec marks a group that took no part in the match with rm_so -1; such a group reads
    // as an empty string.
    if (m.rm_so < 0)
        return "";
    return text.substr(static_cast<size_t>(m.rm_so), static_cast<size_t>(m.rm_eo - m.rm_so));
}

}  // namespace

IPAddress::IPAddress(const std::string& text)
{
    in_addr a{};
    // inet_aton also accepts shorthand and octal forms. On failure, address and valid keep their
    // initial values, which the tests show printing as 0.0.0.0.
    if (inet_aton(text.c_str(), &a) != 0) {
        // Kept in host order, so comparisons and ++ work on the numeric value.
        address = ntohl(a.s_addr);
        valid = true;
    }
}

std::string IPAddress::toString() const
{
    in_addr a{};
    a.s_addr = htonl(address);
    return inet_ntoa(a);
}

bool IPAddress::isValidMulticastIP() const
{
    return valid && address >= FIRST_MULTICAST && address <= LAST_MULTICAST;
}

bool IPAddress::isValidMulticastIP(const IPAddress& low, const IPAddress& high) const
{
    // Both bounds must themselves be multicast, and the range is inclusive. A low bound above the
    // high bound matches nothing.
    return low.isValidMulticastIP() && high.isValidMulticastIP() && valid && low.address <= address &&
           address <= high.address;
}

bool IPAddress::isValidMulticastIP(const std::string& low, const std::string& high) const
{
    return isValidMulticastIP(IPAddress(low), IPAddress(high));
}

IPAddress& IPAddress::operator++()
{
    if (valid)
        ++address;
    return *this;
}

IPAddress IPAddress::operator++(int)
{
    // Copies before stepping, so the old value is returned as postfix ++ requires.
    IPAddress before(*this);
    ++*this;
    return before;
}

IPAddress IPAddress::getNext() const
{
    IPAddress next(*this);
    return ++next;
}

// The form wanted by in_addr.s_addr and sockaddr fields, which take network byte order.
uint32_t IPAddress::getBytesNetwork() const { return htonl(address); }

// SITARA addresses use the slot itself as host number, and FPGA ones use slot plus
// FPGA_HOST_OFFSET. Overloads without a slot use ownSlot, and the uint32_t overloads return host
// order.
bool NICIP_VLAN_Int_getSITARA_IPAddress(uint8_t slot, std::string& address)
{
    return vlanAddress(SITARA, slot, 0, address);
}

bool NICIP_VLAN_Int_getSITARA_IPAddress(std::string& address)
{
    return vlanAddress(SITARA, ownSlot(), 0, address);
}

bool NICIP_VLAN_Int_getSITARA_IPAddress(uint8_t slot, uint32_t& address)
{
    return vlanNumber(SITARA, slot, 0, address);
}

bool NICIP_VLAN_Int_getSITARA_IPAddress(uint32_t& address)
{
    return vlanNumber(SITARA, ownSlot(), 0, address);
}

bool NICIP_VLAN_Int_getFPGA_IPAddress(uint8_t slot, std::string& address)
{
    return vlanAddress(FPGA, slot, FPGA_HOST_OFFSET, address);
}

bool NICIP_VLAN_Int_getFPGA_IPAddress(std::string& address)
{
    return vlanAddress(FPGA, ownSlot(), FPGA_HOST_OFFSET, address);
}

bool NICIP_VLAN_Int_getFPGA_IPAddress(uint8_t slot, uint32_t& address)
{
    return vlanNumber(FPGA, slot, FPGA_HOST_OFFSET, address);
}

bool NICIP_VLAN_Int_getFPGA_IPAddress(uint32_t& address)
{
    return vlanNumber(FPGA, ownSlot(), FPGA_HOST_OFFSET, address);
}

bool parseURL(const std::string& url, URLStrings& strings, URLDecoded& decoded)
{
    std::string lower = url;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    log_function(LOG_NOTICE, NO_MODULE, "[%s] Checking URL: [%s]", "parseURL", lower.c_str());

    regmatch_t m[URL_GROUPS];
    const regex_t* pattern = urlPattern();
    // regexec stops at the first NUL of c_str, so an embedded NUL is refused outright. The pattern
    // is not anchored, so the match counts only if it starts at 0 and ends at the string's end.
    const bool whole = pattern != nullptr && lower.find('\0') == std::string::npos &&
                       regexec(pattern, lower.c_str(), URL_GROUPS, m, 0) == 0 && m[0].rm_so == 0 &&
                       static_cast<size_t>(m[0].rm_eo) == lower.size();
    // The pattern lets the fourth byte and the port be empty: such a URL is
    // as malformed as one that does not match.
    long port = 0;
    bool portFits = false;
    // The port group may be unmatched (rm_so -1) or empty; in either case portFits stays false.
    if (whole && m[7].rm_so >= 0 && m[7].rm_eo > m[7].rm_so) {
        const std::string digits = group(lower, m[7]);
        errno = 0;
        // Read in base 10. Anything above INT_MAX is refused, so 2147483647 passes and 2147483648
        // does not, and a value beyond long sets ERANGE.
        port = std::strtol(digits.c_str(), nullptr, 10);
        portFits = errno == 0 && port <= INT_MAX;
    }
    // Every refusal returns here, before strings or decoded are touched, so callers keep their
    // previous values.
    if (!whole || m[6].rm_so < 0 || m[6].rm_eo == m[6].rm_so || !portFits) {
        log_function(LOG_ERR, NO_MODULE, "[%s] Malformed URL: [%s]", "parseURL", lower.c_str());
        return false;
    }
    for (int g = 0; g < URL_GROUPS; g++)
        log_function(LOG_WARNING, NO_MODULE, "[%s] %d: %s", "parseURL", g, group(lower, m[g]).c_str());

    // The pattern's udp? and rtp? also match "ud" and "rt". Those fill every field, set OTHER and
    // return false.
    bool accepted = true;
    strings.protocol = group(lower, m[1]);
    if (strings.protocol == "udp")
        decoded.protocol = UDP;
    else if (strings.protocol == "rtp")
        decoded.protocol = RTP;
    else if (strings.protocol == "http")
        decoded.protocol = HTTP;
    else {
        decoded.protocol = OTHER;
        accepted = false;
    }
    strings.address = group(lower, m[2]);
    uint32_t ip = 0;
    for (int g = 3; g <= 6; g++)
        ip = (ip << 8) | static_cast<uint32_t>(std::strtol(group(lower, m[g]).c_str(), nullptr, 10));
    decoded.ip = ip;
    strings.port = group(lower, m[7]);
    // Only the low 16 bits are kept. Port 70000 becomes 4464 (70000 - 65536), while strings.port
    // still says 70000.
    decoded.port = static_cast<uint16_t>(port);
    return accepted;
}

// Like the two wrappers below, parses into throwaway records and keeps only the acceptance result
// and the record the caller asked for.
bool checkURL(const std::string& url)
{
    URLStrings strings;
    URLDecoded decoded;
    return parseURL(url, strings, decoded);
}

bool getDecodedURL(const std::string& url, URLDecoded& decoded)
{
    URLStrings strings;
    return parseURL(url, strings, decoded);
}

bool getDecodedURLStrings(const std::string& url, URLStrings& strings)
{
    URLDecoded decoded;
    return parseURL(url, strings, decoded);
}

}  // namespace network
}  // namespace vornal
