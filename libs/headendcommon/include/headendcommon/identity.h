#pragma once
// Who and where the module is: slot, host name, model code, backplane
// addresses and a few address and file helpers.  None of these functions
// keeps state or throws; failures are folded into the results.
#include <fstream>
#include <string>

#include <platform/paths.h>

namespace vornal {

// Model codes given by getNumModeloModulo.
enum : int {
    MODEL_CODE_XTQ_210 = 1,
    MODEL_CODE_XTQ_230 = 3,
    MODEL_CODE_XTQ_330 = 4,
    MODEL_CODE_WQY_230 = 7,
    MODEL_CODE_XTQ_310 = 9,
    MODEL_CODE_UNKNOWN = 99,
};

// Board tool that prints "<cpu address> <fpga address>" of the backplane.
extern const std::string CMD_BACKPLANE_SUBNET;      // "/usr/bin/zvknet-backplane-subnet"
extern const std::string BACKPLANE_SUBNET_ARG;      // "vlan500_ips"
extern const std::string DEFAULT_CPU_IP_ADDRESS;    // "192.168.184.249"
extern const std::string DEFAULT_FPGA_IP_ADDRESS;   // "192.168.184.248"

// Slot of the module behind a chassis-network interface: 1 for "lo", the
// number behind the interface prefix when it is 0..9, else -1.
int getSlotNumber(std::string ifname);

// Slot of a module from its chassis host name: the number n (0..9) behind the
// slot host prefix gives n + 1; anything else -1.
int getSlotNumberFromZvknetHost(std::string host);

// Waits up to `attempts` one-second polls for the detected-slot marker and
// returns the slot it holds (0..10); 0 when missing or out of range.
int getDetectedSlot(unsigned int attempts);

// First whitespace-delimited word of a file read as T; T() when the file
// cannot be opened or holds nothing.
template <typename T>
T getSysfsValue(const std::string& path) {
    T value{};
    std::ifstream in(rootedPath(path));
    if (!in.is_open()) return T{};
    if (!(in >> value)) return T{};
    return value;
}

// First word of a device-tree or sysfs file with every NUL and newline
// removed; "" when it cannot be read.
std::string getSysfsSingleString(const std::string& path);

// "<model>-<last three MAC octets>", plus ".local" unless withoutLocalSuffix.
// "" when the MAC cannot be read.
std::string getHostnameFromSysfs(bool withoutLocalSuffix);

// "qrv-" (variant 1) or "xtq-" followed by the MAC without ':' in lower case.
std::string getPhoneHomeId(unsigned short variant, std::string mac);

int getNumModeloModulo(const std::string& model);
int getTipoCabecera(unsigned short modelCode);
int getTipoCabecera(const std::string& model);
int getNumSalidasRFModulo(unsigned short modelCode);
int getNumEntradasRFModulo(unsigned short modelCode);

// CPU and FPGA addresses on the backplane subnet; the defaults when the board
// tool fails or prints something unusable.  Always returns 0.
int getCpuAndFpgaIpAddress(std::string& cpu, std::string& fpga);

// Multicast group on which the FPGA copies the inputs.
const char* getSitaskMulticastAddress();

// Status JSON of a network interface from the platform's network tool.
// 0 when the tool ran (its output in out), -1 when it could not be started.
int getNetworInterfaceStatus(std::string ifname, std::string& out);

unsigned long ip4StringToInt(const std::string& address);
std::string intToIp4String(unsigned long address);
bool ipIsMulticast(unsigned int address);
bool pIsMulticast(const std::string& address);

// True when stat() of the path succeeds (files and directories).
bool checkIfFileExists(const std::string& path);

}  // namespace vornal

// Runs a shell command and collects its standard output into *out (cleared
// first).  -1 when the pipe cannot be opened (out untouched), else 0; the
// command's exit status is not looked at.
int read_file(const char* command, std::string* out);
