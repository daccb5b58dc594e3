/*
 * Works out facts about this board. Slot numbers come from an interface name, a host name or a
 * marker file, and host names and phone-home IDs from the sysfs MAC and model values. It also
 * gives model codes and RF port counts, the CPU and FPGA backplane addresses, and IPv4 conversions
 * between text and numbers. The functions are independent of each other. Most failures give a
 * fixed fallback (0, -1, empty text or the default addresses) instead of throwing. Paths checked
 * for existence go through rootedPath.
 */
#include "headendcommon/identity.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#include <platform/boardtools.h>
#include <platform/paths.h>
#include <platform/strings.h>

#include <constants/platform.h>

namespace vornal {

const std::string CMD_BACKPLANE_SUBNET = "/usr/bin/zvknet-backplane-subnet";
const std::string BACKPLANE_SUBNET_ARG = "vlan500_ips";
const std::string DEFAULT_CPU_IP_ADDRESS = "192.168.184.249";
const std::string DEFAULT_FPGA_IP_ADDRESS = "192.168.184.248";

namespace {

void removeNulAndNewline(std::string& s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\0' || c == '\n'; }),
            s.end());
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool isIpv4(const std::string& text) {
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

// Loopback counts as slot 1. Otherwise the name must start with PREFIX_NET_INTERFACE, and only the
// digits right after it count. Prefix plus "3" or "3x" gives 3, no digits gives 0, and a number
// above 9 gives -1.
int getSlotNumber(std::string ifname) {
    if (ifname == IF_LOOPBACK) return 1;
    const std::string& prefix = PREFIX_NET_INTERFACE;
    if (prefix.empty() || !startsWith(ifname, prefix)) return -1;
    ifname.erase(0, prefix.size());
    // Digits only: strtoul would also take a sign or leading blanks.
    size_t digits = 0;
    while (digits < ifname.size() && std::isdigit(static_cast<unsigned char>(ifname[digits])))
        ++digits;
    if (digits == 0) return 0;
    const unsigned long value = std::strtoul(ifname.substr(0, digits).c_str(), nullptr, 10);
    return value <= 9 ? static_cast<int>(value) : -1;
}

// stoi accepts leading blanks, a sign and trailing text. It throws on no digits or on overflow,
// which gives -1. A number from 0 to 9 is shifted up by one, so prefix plus "0" gives slot 1.
int getSlotNumberFromZvknetHost(std::string host) {
    const std::string& prefix = PREFIX_SLOT_HOST;
    if (prefix.empty() || !startsWith(host, prefix)) return -1;
    host.erase(0, prefix.size());
    int value;
    try {
        value = std::stoi(host);
    } catch (const std::exception&) {
        return -1;
    }
    if (value < 0 || value > 9) return -1;
    return value + 1;
}

// Polls once a second for the marker file. With N attempts the file is checked N times, and 0 is
// returned after the Nth wait; with 0 attempts it is checked once. An interrupted sleep resumes
// with the time left. The number in the file must be 0 to 10; an unreadable or out-of-range value
// gives 0.
int getDetectedSlot(unsigned int attempts) {
    const std::string marker = rootedPath(FILE_DETECTED_SLOT);
    for (;;) {
        if (checkIfFileExists(marker)) break;
        if (attempts == 0) return 0;
        --attempts;
        timespec req{1, 0};
        timespec rem{};
        while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
        if (attempts == 0) return 0;
    }
    std::ifstream in(marker);
    long value = 0;
    if (!(in >> value)) return 0;
    if (value < 0 || value > 10) return 0;
    return static_cast<int>(value);
}

std::string getSysfsSingleString(const std::string& path) {
    std::string value = getSysfsValue<std::string>(path);
    removeNulAndNewline(value);
    return value;
}

// Builds the model name, a dash and the fourth to sixth colon-separated MAC fields as read, plus
// ".local" unless told not to. Fewer than six fields logs to stderr and gives empty text.
std::string getHostnameFromSysfs(bool withoutLocalSuffix) {
    std::string mac = getSysfsValue<std::string>(DT_MAC);
    std::string model = getSysfsValue<std::string>(DT_MODELO);
    removeNulAndNewline(mac);
    removeNulAndNewline(model);

    std::vector<std::string> parts;
    splitString(mac, ':', parts);
    if (parts.size() < 6) {
        std::cerr << "Could not read MAC" << std::endl;
        return std::string();
    }
    std::string host = model + "-" + parts[3] + parts[4] + parts[5];
    if (!withoutLocalSuffix) host += ".local";
    return host;
}

// Variant 1 gets one prefix and every other value the other. Colons are removed and letters
// lowered.
std::string getPhoneHomeId(unsigned short variant, std::string mac) {
    const std::string prefix = (variant == 1) ? "qrv-" : "xtq-";
    ReplaceAll(mac, ":", "");
    for (char& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return prefix + mac;
}

int getNumModeloModulo(const std::string& model) {
    if (model == MODEL_XTQ_210) return MODEL_CODE_XTQ_210;
    if (model == MODEL_XTQ_230) return MODEL_CODE_XTQ_230;
    if (model == MODEL_XTQ_330) return MODEL_CODE_XTQ_330;
    if (model == MODEL_WQY_230) return MODEL_CODE_WQY_230;
    if (model == MODEL_XTQ_310) return MODEL_CODE_XTQ_310;
    return MODEL_CODE_UNKNOWN;
}

int getTipoCabecera(unsigned short modelCode) {
    return modelCode == MODEL_CODE_WQY_230 ? 1 : 0;
}

int getTipoCabecera(const std::string& model) {
    return getTipoCabecera(static_cast<unsigned short>(getNumModeloModulo(model)));
}

// Every model code except the two six-port ones gives 4, unknown codes included.
int getNumSalidasRFModulo(unsigned short modelCode) {
    return (modelCode == MODEL_CODE_XTQ_330 || modelCode == MODEL_CODE_XTQ_310) ? 6 : 4;
}

int getNumEntradasRFModulo(unsigned short modelCode) {
    return getNumSalidasRFModulo(modelCode);
}

// The tool's output must be two IPv4 texts split at the first blank. Anything else falls back to
// the default pair, including a failed tool or a third field, which stays in the second text and
// fails the check. Always returns 0, so the result does not show which pair was used.
int getCpuAndFpgaIpAddress(std::string& cpu, std::string& fpga) {
    std::string output;
    if (runBoardTool(CMD_BACKPLANE_SUBNET, {BACKPLANE_SUBNET_ARG}, &output) == 0) {
        removeNulAndNewline(output);
        const size_t blank = output.find(' ');
        if (blank != std::string::npos) {
            std::string c = output.substr(0, blank);
            std::string f = output.substr(blank + 1);
            if (isIpv4(c) && isIpv4(f)) {
                cpu = std::move(c);
                fpga = std::move(f);
                return 0;
            }
        }
    }
    cpu = DEFAULT_CPU_IP_ADDRESS;
    fpga = DEFAULT_FPGA_IP_ADDRESS;
    return 0;
}

const char* getSitaskMulticastAddress() {
    return "232.0.1.1";
}

int getNetworInterfaceStatus(std::string ifname, std::string& out) {
    // The interface name is passed as one argument, never through a shell.
    return runBoardTool(CMD_EXTERNAL_NET_CONFIG, {"-j", "-I", ifname}, &out);
}

// Host byte order. Empty or unparsable text gives 0, which cannot be told apart from the all-zero
// address.
unsigned long ip4StringToInt(const std::string& address) {
    if (address.empty()) return 0;
    in_addr a;
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return 0;
    return ntohl(a.s_addr);
}

// unsigned long may be wider than 32 bits; such values give empty text.
std::string intToIp4String(unsigned long address) {
    if (address > 0xFFFFFFFFUL) return std::string();  // not an IPv4 address
    in_addr a;
    a.s_addr = htonl(static_cast<uint32_t>(address));
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return std::string();
    return std::string(buf);
}

// True when the top four bits are 1110, the IPv4 multicast block.
bool ipIsMulticast(unsigned int address) {
    return address >= 0xE0000000U && address <= 0xEFFFFFFFU;
}

// Unparsable text becomes 0 and so is not multicast.
bool pIsMulticast(const std::string& address) {
    return ipIsMulticast(static_cast<unsigned int>(ip4StringToInt(address)));
}

bool checkIfFileExists(const std::string& path) {
    struct stat st;
    return stat(rootedPath(path).c_str(), &st) == 0;
}

}  // namespace vornal

// Runs command through the shell with popen and collects all of its output. Returns 0 however the
// command exits, because the pclose status is dropped. Returns -1 for null arguments or when popen
// fails, and out is left untouched then.
int read_file(const char* command, std::string* out) {
    if (command == nullptr || out == nullptr) return -1;
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr) return -1;
    out->clear();
    char buf[128];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf - 1, pipe)) > 0) out->append(buf, n);
    pclose(pipe);
    return 0;
}
