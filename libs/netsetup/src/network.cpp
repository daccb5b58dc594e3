// Interface, DHCP range and access-point configuration, and the address
// checks they rely on.
#include "netsetup/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>

// posix_spawnp takes the environment explicitly; passing environ gives children this process's
// PATH and other variables.
extern char** environ;

namespace vornal {
namespace network {

namespace {

const char* const MODULE = "libnetsetup";
const char* const NETWORK_DIR = "/etc/network";
const char* const NETWORK_IF_PREFIX = "/etc/network/interfaces.";
const char* const DNSMASQ_DIR = "/etc/dnsmasq.d";
const char* const HOSTAPD_FILE = "/etc/hostapd.conf";
const char* const CTRL_MAC_FILE = "/sys/class/net/ethCtrl/address";
// Used for each directory created here; a non-zero result from createDirectory is treated as
// failure.
const mode_t CONFIG_DIR_MODE = 0755;
// Configuration files are small; anything larger is not one of ours.
const off_t MAX_FILE_SIZE = 1 << 20;

// wlan0 gives /etc/dnsmasq.d/if-wlan0.conf. Callers check the name with isValidInterfaceName
// first, so the path cannot leave the directory.
std::string dhcpRangeFile(const std::string& interfaceName)
{
    return std::string(DNSMASQ_DIR) + "/if-" + interfaceName + ".conf";
}

// Runs program (looked up on PATH) with args, without a shell, and waits for
// it: true when it exited with status 0.
bool run(const std::string& program, const std::vector<std::string>& args)
{
    // argv points into program and args, which outlive the spawn because run waits for the child
    // before returning.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // No shell is involved, so each argument reaches the program as it is. A spawn error returns
    // false.
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    // Retries when a signal interrupts the wait; any other error returns false without reading a
    // status.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    // A child killed by a signal counts as a failure, just like a non-zero exit.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool systemctl(const std::string& action, const std::string& unit)
{
    return run("systemctl", {action, unit});
}

// A dotted IPv4 text as inet_aton reads it, refused when it carries a blank
// or a control character (inet_aton would stop there and ignore the rest).
bool toAddress(const std::string& text, in_addr& out)
{
    for (unsigned char c : text)
        if (std::isspace(c) || std::iscntrl(c))
            return false;
    return inet_aton(text.c_str(), &out) != 0;
}

std::string dotted(uint32_t hostOrder)
{
    in_addr a{};
    a.s_addr = htonl(hostOrder);
    return inet_ntoa(a);
}

}  // namespace

std::string readFile(const std::string& path)
{
    // O_NOFOLLOW makes open fail when the final path component is a symbolic link, so a link is
    // never read through.
    const int fd = open(rootedPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // Directories, devices and files larger than MAX_FILE_SIZE are refused before reading. Each
    // failure closes fd and throws runtime_error naming the path.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_FILE_SIZE) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("Could not read from file: " + path);
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    // read returns 0 at end of file, EINTR retries, and other errors throw. The size is checked
    // again while reading in case the file grew after fstat.
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            throw std::runtime_error("Could not read from file: " + path);
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > static_cast<size_t>(MAX_FILE_SIZE)) {
            close(fd);
            throw std::runtime_error("Could not read from file: " + path);
        }
    }
    close(fd);
    return text;
}

void writeFile(const std::string& path, const std::string& text)
{
    // Created with mode 0644 (less the umask) or truncated. O_NOFOLLOW refuses a link as the last
    // component, and missing directories are not created.
    const int fd = open(rootedPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0644);
    if (fd < 0)
        throw std::runtime_error("Could not write to file: " + path);
    size_t done = 0;
    // write may take only part of the text, so the loop resumes at done. A zero return throws
    // instead of looping forever.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("Could not write to file: " + path);
        }
        done += static_cast<size_t>(n);
    }
    // close can report data that did not reach the file, so its error throws like a write error.
    if (close(fd) != 0)
        throw std::runtime_error("Could not write to file: " + path);
}

// Returns true when it wrote and false when the file already held exactly text. A read failure
// counts as a difference, but a write failure throws to the caller.
bool checkOrWriteFile(const std::string& path, const std::string& text)
{
    try {
        if (readFile(path) == text)
            return false;
    } catch (const std::runtime_error&) {
        // Unreadable: different.
    }
    writeFile(path, text);
    return true;
}

bool isValidInterfaceName(const std::string& interfaceName)
{
    // Allows 1 to 15 characters (IFNAMSIZ less the terminator) made of letters, digits, dot,
    // underscore and dash. No separator, blank, newline or shell character can reach a path, unit
    // name or config line.
    if (interfaceName.empty() || interfaceName.size() > 15)
        return false;
    for (unsigned char c : interfaceName)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

// Does no validation itself, because configureInterface checks the name and config first. An
// unknown mode gives an empty string.
std::string generateNetworkIFFile(const std::string& interfaceName, const InterfaceConfig& config)
{
    std::string text = "iface " + interfaceName + " inet ";
    switch (config.mode) {
    case MANUAL:
        return text + "manual\n";
    case DHCP:
        return text + "dhcp\n";
    case STATIC:
        text += "static\n";
        text += "    address " + config.address + "\n";
        text += "    netmask " + config.netmask + "\n";
        if (!config.gateway.empty())
            text += "    gateway " + config.gateway + "\n";
        return text;
    default:
        return "";
    }
}

bool stopInterface(const std::string& interfaceName)
{
    if (!isValidInterfaceName(interfaceName))
        return false;
    log_function(LOG_NOTICE, MODULE, "Stopping network interface: %s", interfaceName.c_str());
    return run("ifconfig", {interfaceName, "down"});
}

bool restartInterface(const std::string& interfaceName)
{
    if (!isValidInterfaceName(interfaceName))
        return false;
    log_function(LOG_NOTICE, MODULE, "Restarting network interface: %s", interfaceName.c_str());
    return systemctl("restart", "ifup@" + interfaceName + ".service");
}

bool configureInterface(const std::string& interfaceName, const InterfaceConfig& config)
{
    log_function(LOG_DEBUG, MODULE, "Configuring network interface: %s", interfaceName.c_str());
    // Checking before any file work means a bad name or setting writes nothing and runs nothing.
    if (!isValidInterfaceName(interfaceName) || isValidConfig(config) != CONFIG_VALID)
        return false;
    if (createDirectory(NETWORK_DIR, CONFIG_DIR_MODE) != 0)
        return false;
    bool changed = false;
    try {
        changed = checkOrWriteFile(NETWORK_IF_PREFIX + interfaceName,
                                   generateNetworkIFFile(interfaceName, config));
    } catch (const std::runtime_error&) {
        return false;
    }
    // Unchanged settings skip the restart entirely, so repeated calls with the same config run no
    // commands.
    if (!changed)
        return true;
    // Manual mode is brought down first. Its result is ignored, and the restart's result is what
    // gets returned.
    if (config.mode == MANUAL)
        stopInterface(interfaceName);
    return restartInterface(interfaceName);
}

bool isValidNetmask(in_addr netmask)
{
    const uint32_t m = ntohl(netmask.s_addr);
    return m != 0xFFFFFFFFu && ((~m) & (0u - m)) == 0;
}

bool isValidNetmask(const std::string& netmask)
{
    in_addr m{};
    return toAddress(netmask, m) && isValidNetmask(m);
}

// Only the all-zero address is refused.
bool isValidIP(in_addr address) { return address.s_addr != 0; }

bool isValidIP(const std::string& address)
{
    in_addr a{};
    return toAddress(address, a) && isValidIP(a);
}

bool isValidIP(in_addr address, in_addr netmask)
{
    const uint32_t a = ntohl(address.s_addr), m = ntohl(netmask.s_addr);
    const uint32_t network = a & m, broadcast = a | ~m;
    return network < a && a < broadcast;
}

bool isValidIP(const std::string& address, const std::string& netmask)
{
    in_addr a{}, m{};
    return toAddress(address, a) && toAddress(netmask, m) && isValidIP(a, m);
}

bool areValidIPs(in_addr address, in_addr other, in_addr netmask)
{
    const uint32_t a = ntohl(address.s_addr), o = ntohl(other.s_addr), m = ntohl(netmask.s_addr);
    const uint32_t network = a & m, broadcast = a | ~m;
    return a != o && network < a && a < broadcast && network < o && o < broadcast;
}

bool areValidIPs(const std::string& address, const std::string& other, const std::string& netmask)
{
    in_addr a{}, o{}, m{};
    return toAddress(address, a) && toAddress(other, o) && toAddress(netmask, m) &&
           areValidIPs(a, o, m);
}

int isValidConfig(const InterfaceConfig& config)
{
    // Manual and DHCP need no address fields; any other non-static mode gives CONFIG_INVALID_MODE.
    if (config.mode != STATIC)
        return config.mode == MANUAL || config.mode == DHCP ? CONFIG_VALID : CONFIG_INVALID_MODE;
    // Checks run in order, and the first one to fail picks the code: address parse, then netmask,
    // then address against mask, then gateway.
    in_addr a{}, m{}, g{};
    if (!toAddress(config.address, a))
        return CONFIG_INVALID_ADDRESS;
    if (!toAddress(config.netmask, m) || !isValidNetmask(m))
        return CONFIG_INVALID_NETMASK;
    if (!isValidIP(a, m))
        return CONFIG_INVALID_ADDRESS;
    // An empty gateway is allowed. A given one must parse, differ from the address and lie inside
    // the same subnet.
    if (!config.gateway.empty() && (!toAddress(config.gateway, g) || !areValidIPs(a, g, m)))
        return CONFIG_INVALID_GATEWAY;
    return CONFIG_VALID;
}

std::string generateDHCPRangeFile(const std::string& interfaceName, const DHCPRange& range,
                                  const std::string& tag)
{
    // Leases last two hours, and the optional tag goes between the interface and the start
    // address. The range strings are not checked here.
    std::string text = "interface=" + interfaceName + "\n";
    text += "dhcp-range=interface:" + interfaceName;
    if (!tag.empty())
        text += ",tag:" + tag;
    text += "," + range.start + "," + range.end + ",2h\n";
    return text;
}

bool restartDHCPServer()
{
    log_function(LOG_NOTICE, MODULE, "Restarting DHCP server");
    return systemctl("restart", "dnsmasq");
}

bool removeDHCPRange(const std::string& interfaceName)
{
    log_function(LOG_DEBUG, MODULE, "Removing DHCP range for: %s", interfaceName.c_str());
    if (!isValidInterfaceName(interfaceName))
        return false;
    // unlink on a directory fails with an error other than ENOENT, which is reported as failure
    // without a restart.
    if (unlink(rootedPath(dhcpRangeFile(interfaceName)).c_str()) != 0)
        // Only a range that is not there is nothing to do.
        return errno == ENOENT;
    return restartDHCPServer();
}

bool configureDHCPRange(const std::string& interfaceName, const DHCPRange& range,
                        const std::string& tag)
{
    log_function(LOG_DEBUG, MODULE, "Configuring DHCP range for: %s", interfaceName.c_str());
    if (!isValidInterfaceName(interfaceName))
        return false;
    if (createDirectory(DNSMASQ_DIR, CONFIG_DIR_MODE) != 0)
        return false;
    bool changed = false;
    try {
        changed = checkOrWriteFile(dhcpRangeFile(interfaceName),
                                   generateDHCPRangeFile(interfaceName, range, tag));
    } catch (const std::runtime_error&) {
        return false;
    }
    // The server restarts only when the file's contents changed.
    return changed ? restartDHCPServer() : true;
}

DHCPRange getDHCPRange(const std::string& address, const std::string& netmask)
{
    in_addr ia{}, im{};
    if (!toAddress(address, ia))
        throw std::runtime_error("Invalid IP address: " + address);
    if (!toAddress(netmask, im))
        throw std::runtime_error("Invalid netmask address: " + netmask);
    const uint32_t a = ntohl(ia.s_addr), m = ntohl(im.s_addr);
    const uint32_t network = a & m, broadcast = a | ~m;
    // Same rule as isValidIP with a mask, but thrown as runtime_error naming both texts.
    if (!(network < a && a < broadcast))
        throw std::runtime_error("Invalid IP address / netmask: " + address + "/" + netmask);
    const uint32_t half = (broadcast - network) / 2;
    uint32_t start, end;
    if (a - network > half) {
        start = network + 1;
        end = a - 1;
    } else {
        start = a + 1;
        end = broadcast - 1;
    }
    DHCPRange range{dotted(start), dotted(end)};
    if (end < start)
        throw std::runtime_error("Insuficient DHCP range for IP address / netmask: " + address + "/" +
                                 netmask + " (" + range.start + " - " + range.end + ")");
    return range;
}

std::string getCtrlMACLastBytes()
{
    std::string text;
    try {
        text = readFile(CTRL_MAC_FILE);
    } catch (const std::runtime_error&) {
        return "";
    }
    text = text.substr(0, text.find('\n'));
    std::string tail;
    for (char c : text)
        if (c != ':')
            tail += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Only the first line counts; colons are dropped and letters uppercased. 00:11:22:aa:bb:cc
    // becomes 001122AABBCC, and the last four characters, BBCC, are returned. Fewer than five
    // characters are returned whole, and an unreadable file gives an empty string.
    return tail.size() >= 5 ? tail.substr(tail.size() - 4) : tail;
}

bool setHostapdIPAddress(std::string address)
{
    in_addr unused{};
    // With AF_INET, inet_pton takes only four dotted decimal parts, so shorthand such as 1.2.3 or
    // any extra character is refused before the name is built. An empty address is allowed and
    // leaves the address out of the name.
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &unused) != 1)
        return false;
    std::string ssid = "VORNAL_QELO_";
    if (!address.empty()) {
        for (char& c : address)
            if (c == '.')
                c = '_';
        ssid += address + "_";
    }
    ssid += getCtrlMACLastBytes();

    std::string text;
    try {
        text = readFile(HOSTAPD_FILE);
    } catch (const std::runtime_error&) {
        return false;
    }
    const std::string wanted = "ssid=" + ssid;
    // Already named: any line holding the setting.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // A substring match, so the setting anywhere in a line counts. The file is then neither
        // rewritten nor renamed, and true is returned.
        if (text.substr(start, end - start).find(wanted) != std::string::npos)
            return true;
        start = end + 1;
    }
    // Every line that starts with ssid= takes the new name.
    std::string edited;
    start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool lastLine = end == std::string::npos;
        if (lastLine)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // bssid= lines do not start with ssid= and are kept. A file with no ssid= line at all is
        // still rewritten, unchanged.
        if (line.compare(0, 5, "ssid=") == 0)
            line = wanted;
        edited += line;
        // Newlines are restored between lines, and a final newline is kept if the file had one.
        if (!lastLine)
            edited += '\n';
        start = end + 1;
    }
    // Replaced, not written through: a new file renamed over the old one.
    const std::string temporary = std::string(HOSTAPD_FILE) + ".netsetup";
    try {
        // A leftover temporary is removed first, and the result of that unlink is ignored.
        unlink(rootedPath(temporary).c_str());
        writeFile(temporary, edited);
    } catch (const std::runtime_error&) {
        return false;
    }
    // The new file keeps the old one's rights (it may hold a passphrase).
    struct stat st {};
    if (stat(rootedPath(HOSTAPD_FILE).c_str(), &st) == 0)
        chmod(rootedPath(temporary).c_str(), st.st_mode & 07777);
    // On one file system rename swaps the name in a single step, so readers never see a
    // half-written file. On failure the temporary is removed and false is returned.
    if (rename(rootedPath(temporary).c_str(), rootedPath(HOSTAPD_FILE).c_str()) != 0) {
        unlink(rootedPath(temporary).c_str());
        return false;
    }
    return true;
}

bool configureHostapd(bool enable, const std::string& address)
{
    if (!enable) {
        // Both steps are always attempted, even when disabling fails.
        const bool disabled = systemctl("disable", "hostapd");
        const bool stopped = systemctl("stop", "hostapd");
        return disabled && stopped;
    }
    const bool enabled = systemctl("enable", "hostapd");
    // The renaming result is ignored and the service restarts either way; only enable and restart
    // decide the return value.
    setHostapdIPAddress(address);
    const bool restarted = systemctl("restart", "hostapd");
    return enabled && restarted;
}

}  // namespace network
}  // namespace vornal
