// A module's own network set-up: the configuration file of one interface,
// the per-interface DHCP ranges of dnsmasq, the access point of hostapd, and
// the checks of addresses, netmasks and interface settings.
//
// Files are rewritten only when their content changes, and the interface or
// the DHCP server is restarted only after such a rewrite.  Commands run
// without a shell, looked up on PATH.  Nothing is kept between calls.
//
// The library links none of the platform's libraries: the program that
// loads it provides log_function, createDirectory, get_cached_module_slot
// and rootedPath (every board path is placed under HEADEND_ROOT).
#ifndef NETSETUP_NETWORK_H
#define NETSETUP_NETWORK_H

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace vornal {
namespace network {

enum InterfaceMode : int32_t { MANUAL = 0, DHCP = 1, STATIC = 2 };

struct InterfaceConfig {
    int32_t mode = MANUAL;  // an InterfaceMode; any other value is invalid
    std::string address;    // static mode: dotted IPv4 address
    std::string netmask;    // static mode: dotted IPv4 netmask
    std::string gateway;    // static mode: dotted IPv4 gateway, empty for none
};

struct DHCPRange {
    std::string start;  // first address handed out
    std::string end;    // last address handed out
};

// isValidConfig codes.
enum ConfigCheck : int {
    CONFIG_VALID = 0,
    CONFIG_INVALID_MODE = 1,
    CONFIG_INVALID_ADDRESS = 2,
    CONFIG_INVALID_NETMASK = 3,
    CONFIG_INVALID_GATEWAY = 4,
};

// File primitives (paths under HEADEND_ROOT).  Both throw std::runtime_error
// "Could not read from file: <path>" / "Could not write to file: <path>".
// A link, a file that is not regular or one larger than 1 MiB is not read;
// a link is not written through.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// False when the file already holds exactly text; otherwise writes it and
// returns true.  A file that cannot be read counts as different; a write
// failure throws as writeFile does.
bool checkOrWriteFile(const std::string& path, const std::string& text);

// True for 1 to 15 characters of [A-Za-z0-9._-]: the names the operations
// below accept (any other name changes nothing and gives false).
bool isValidInterfaceName(const std::string& interfaceName);

// "iface <if> inet ..." for the mode; empty for a mode that is not one of
// the three.
std::string generateNetworkIFFile(const std::string& interfaceName, const InterfaceConfig& config);
bool stopInterface(const std::string& interfaceName);
bool restartInterface(const std::string& interfaceName);
// Writes /etc/network/interfaces.<if> when the settings changed and restarts
// the interface (a manual one is taken down first).  Settings that fail
// isValidConfig are refused: false, nothing written or run.
bool configureInterface(const std::string& interfaceName, const InterfaceConfig& config);

// Validators.  The text forms take dotted IPv4 texts; a text that does not
// convert, or that holds a blank or a control character, makes them false.
bool isValidNetmask(in_addr netmask);
bool isValidNetmask(const std::string& netmask);
bool isValidIP(in_addr address);
bool isValidIP(const std::string& address);
bool isValidIP(in_addr address, in_addr netmask);
bool isValidIP(const std::string& address, const std::string& netmask);
bool areValidIPs(in_addr address, in_addr other, in_addr netmask);
bool areValidIPs(const std::string& address, const std::string& other, const std::string& netmask);
int isValidConfig(const InterfaceConfig& config);

std::string generateDHCPRangeFile(const std::string& interfaceName, const DHCPRange& range,
                                  const std::string& tag);
bool restartDHCPServer();
// Removes /etc/dnsmasq.d/if-<if>.conf and restarts the DHCP server; a
// missing file is nothing to do (true, no restart).
bool removeDHCPRange(const std::string& interfaceName);
// Writes /etc/dnsmasq.d/if-<if>.conf when it changed and then restarts the
// DHCP server.
bool configureDHCPRange(const std::string& interfaceName, const DHCPRange& range,
                        const std::string& tag);
// The half of the subnet of address that address does not lie in; throws
// std::runtime_error for bad input or an empty range.
DHCPRange getDHCPRange(const std::string& address, const std::string& netmask);

// The last four hexadecimal digits of the control interface's MAC address,
// in upper case.
std::string getCtrlMACLastBytes();
// Sets the access point's name from address (empty, or a dotted IPv4
// address) and the MAC tail in /etc/hostapd.conf.  False for another
// address or when the file cannot be edited.
bool setHostapdIPAddress(std::string address);
// Enables, names and restarts the access point, or disables and stops it.
bool configureHostapd(bool enable, const std::string& address);

}  // namespace network
}  // namespace vornal

#endif
