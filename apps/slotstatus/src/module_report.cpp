// The module report: RF mode, ports, FPGA network, temperatures, usage and uptime.
#include <moduleipc/shm_layout.h>
#include <platform/uptime.h>

#include "report_common.h"
#include "vocabulary.h"

namespace vornal {
namespace slotstatus {

namespace {

namespace L = vornal::shm;

// Current uptime and the sum of every recorded boot's, in seconds.
void uptimes(unsigned long& current, unsigned long& total) {
    const time_t now = read_uptime();
    const time_t boot = readbootid();
    add_urec(now, boot, read_sysinfo());
    read_records(boot);
    current = static_cast<unsigned long>(now);
    total = 0;
    // The loop ends only once del_urec has taken the head node off urec_list. Each node's utime is
    // added before it is removed.
    while (urec_list != nullptr) {
        total += static_cast<unsigned long>(urec_list->utime);
        del_urec(urec_list);
    }
}

}  // namespace

int moduleReport(Context& c) {
    shm_module_base& m = *c.module;
    const std::string P = "Module";
    const allowed_config_t& a = m.allowed_config();
    const Settings& s = c.settings;
    line(P, "Start\n");
    alarmLines(c, P, m);
    line(P, "RF mode: %s", words::rfMode(a.rfOutputType));
    // Guards the division below, so a module without RF groups prints no group part. The channel
    // count is the integer quotient truncated to 8 bits: 8 outputs in 2 groups print "RF Groups: 2
    // (4 channels)".
    if (a.rfOutputGroups != 0)
        text(" RF Groups: %u (%u channels)", a.rfOutputGroups,
             static_cast<unsigned>(static_cast<uint8_t>(a.rfOutputs / a.rfOutputGroups)));
    text("\n");
    if (a.hasRfInputMode) line(P, "RF Input Mode: %s\n", words::rfInputMode(m.load_field<uint8_t>(L::Module::RF_INPUT_MODE)));
    if (a.hasRj45) line(P, "RJ-45 Port: %s\n", words::rj45Link(m.getRj45LinkStatus()));
    if (s.verbose) {
        const uint32_t remuxer = m.load_field<uint32_t>(L::Module::REMUXER_STATE);
        // Bit 0 of the remuxer state decides whether the FPGA network line is printed at all.
        if (remuxer & 1) {
            const uint8_t mode = m.load_field<uint8_t>(L::Module::FPGA_NET_MODE);
            const uint32_t address = m.load_field<uint32_t>(L::Module::FPGA_IP);
            line(P, "FPGA IP: %s", words::fpgaIpMode(mode));
            // The address, mask and gateway are left off when the mode equals 6 or the address is
            // zero, but the FPGA IP line is still ended by the newline below.
            if (mode != 6 && address != 0)
                text(" Add: %s Mask: %s Gw: %s", dotted(address).c_str(),
                     dotted(m.load_field<uint32_t>(L::Module::FPGA_NETMASK)).c_str(),
                     dotted(m.load_field<uint32_t>(L::Module::FPGA_GATEWAY)).c_str());
            text("\n");
        }
        // Only the two low bits count: 3 prints "Configured and Remuxing", 1 prints "Configured",
        // and 0 or 2 print "Not Configured".
        line(P, "Remuxer: %s\n",
             (remuxer & 3) == 3 ? "Configured and Remuxing" : (remuxer & 3) == 1 ? "Configured" : "Not Configured");
        line(P, "RF PLL: %s\n", words::rfPll(m.load_field<uint8_t>(L::Module::RF_PLL_STATE)));
        line(P, "RF DAC: %s\n", words::rfDac(m.load_field<uint8_t>(L::Module::RF_DAC_STATE)));
        line(P, "RF Attenuation: %ld\n", static_cast<long>(m.load_field<int32_t>(L::Module::RF_ATTENUATION)));
        line(P, "CPU Temp: %ld\n", static_cast<long>(m.load_field<int32_t>(L::Module::CPU_TEMPERATURE)));
        line(P, "FPGA Temp: %ld\n", static_cast<long>(m.load_field<int32_t>(L::Module::FPGA_TEMPERATURE)));
        line(P, "PCB Temp: %ld\n", static_cast<long>(m.load_field<int32_t>(L::Module::PCB_TEMPERATURE)));
        line(P, "Fan RPM: %u\n", static_cast<unsigned>(m.load_field<uint8_t>(L::Module::FAN_RPM)));
        line(P, "CPU Usage: %u%%\n", static_cast<unsigned>(m.load_field<uint8_t>(L::Module::CPU_USAGE)));
        line(P, "RAM Usage: %u%%\n", static_cast<unsigned>(m.load_field<uint8_t>(L::Module::RAM_USAGE)));
        line(P, "Rootfs Usage: %u%%\n", static_cast<unsigned>(m.load_field<uint8_t>(L::Module::SYSTEM_USAGE)));
        line(P, "Storage Usage: %u%%\n", static_cast<unsigned>(m.load_field<uint8_t>(L::Module::STORAGE_USAGE)));
        // Both values are in seconds and are filled by uptimes, which sums every record it reads.
        unsigned long current = 0, total = 0;
        uptimes(current, total);
        // Integer division truncates to whole hours, so 7199 seconds prints as 1 hour.
        line(P, "Uptime: %u Hours\n", static_cast<unsigned>(current / 3600));
        line(P, "Total Uptime: %u Hours\n", static_cast<unsigned>(total / 3600));
        line(P, "Slot: %u\n", static_cast<unsigned>(m.load_field<uint8_t>(L::Module::SLOT)));
    }
    line(P, "End\n\n");
    return 0;
}

}  // namespace slotstatus
}  // namespace vornal
