// What every report shares.
#include "report_common.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <set>
#include <thread>

namespace vornal {
namespace slotstatus {

// brokenTag checks each tag's definition count against 32 per word. A tag with 2 words holds at
// most 64 definitions, and one with 3 holds 96.
const BlockKind kBlockKinds[8] = {{"module", 2}, {"rfin", 3},    {"ipin", 3},    {"cam", 2},
                                  {"fta", 2},    {"rfmod", 2},   {"mptsout", 2}, {"sptsout", 2}};

void line(const std::string& prefix, const char* format, ...) {
    std::fputs(prefix.c_str(), stdout);
    std::fputc(' ', stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

void text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

void loadAlarms(const Context& c, shm_alarms& alarms) {
    // Does nothing when no definitions are set in the context.
    if (c.definitions) alarms.loadAlarms(*c.definitions);
}

void alarmLines(const Context& c, const std::string& prefix, const shm_alarms& a) {
    // Codes of the bits set in the active bitmap and clear in the mask one.
    std::set<unsigned long> codes;
    // A null active or mask bitmap yields no codes, so the alarm line reads "None".
    for (uint32_t w = 0; w < a.alarmWords && a.activeAlarms && a.maskAlarms; ++w) {
        const uint32_t active = __atomic_load_n(a.activeAlarms + w, __ATOMIC_SEQ_CST);
        const uint32_t mask = __atomic_load_n(a.maskAlarms + w, __ATOMIC_SEQ_CST);
        for (unsigned b = 0; b < 32; ++b) {
            // A bit counts when it is active and not masked. With active 0b1010 and mask 0b0010,
            // only bit 3 counts, giving index 32*w+3.
            if (!((active & ~mask) >> b & 1)) continue;
            const std::size_t index = 32 * w + b;
            // A bit beyond the loaded definition list is recorded as 0xFFFFFFFF. The set also
            // orders the codes and merges repeats.
            codes.insert(index < a.alarmList.size() ? a.alarmList[index].id : 0xFFFFFFFFul);
        }
    }
    auto definition = [&a](unsigned long code) {
        auto it = a.alarmList.findAlarmItFromID(code);
        // A code with no definition gets a default-constructed alarm for its name and description.
        return it == a.alarmList.end() ? vornalAlarm::alarm() : *it;
    };
    const Settings& s = c.settings;
    // Without the alarm-list setting, all codes go on one line. With it, each code gets its own
    // prefixed line followed by its description.
    if (!s.alarmList) {
        line(prefix, "Alarms: ");
        if (codes.empty()) text("None");
        for (unsigned long code : codes) {
            if (s.numeric)
                text("%06lu ", code);
            else
                text("%s ", definition(code).name.c_str());
        }
        text("\n");
        return;
    }
    line(prefix, "Alarms Start\n");
    for (unsigned long code : codes) {
        const vornalAlarm::alarm d = definition(code);
        if (s.numeric)
            line(prefix, "%06lu ", code);
        else
            line(prefix, "%s ", d.name.c_str());
        text("(%s)\n", d.description.c_str());
    }
    line(prefix, "Alarms End\n");
}

void timeInState(const std::string& prefix, const uint32_t t[4], const char* third, const char* fourth) {
    float sum = 0;
    for (int i = 0; i < 4; ++i) sum += static_cast<float>(t[i]);
    // No time counted yet: every share is 0 rather than a division by zero.
    auto share = [sum](uint32_t v) { return sum > 0 ? 100.0 * v / sum : 0.0; };
    line(prefix, "Inactive Time: %lu sec (%.2f%%)\n", static_cast<unsigned long>(t[0]), share(t[0]));
    line(prefix, "Nominal Time: %lu sec (%.2f%%)\n", static_cast<unsigned long>(t[1]), share(t[1]));
    line(prefix, "%s Time: %lu sec (%.2f%%)\n", third, static_cast<unsigned long>(t[2]), share(t[2]));
    line(prefix, "%s Time: %lu sec (%.2f%%)\n", fourth, static_cast<unsigned long>(t[3]), share(t[3]));
}

namespace {
std::string format(const char* f, unsigned value) {
    char buffer[32];
    // snprintf truncates anything longer than the 32-byte buffer.
    std::snprintf(buffer, sizeof buffer, f, value);
    return buffer;
}
}  // namespace

// Values are masked before formatting: id16 of 0x12345 prints 0x2345. The decimal form of pid pads
// to four digits, so 33 prints 0033.
std::string id16(const Settings& s, unsigned value) { return format(s.decimal ? "%u" : "0x%04x", value & 0xFFFF); }
std::string id8(const Settings& s, unsigned value) { return format(s.decimal ? "%u" : "0x%02x", value & 0xFF); }
std::string pid(const Settings& s, unsigned value) { return format(s.decimal ? "%04u" : "0x%04x", value & 0xFFFF); }

std::string dotted(uint32_t address) {
    // htonl turns the host-order number into the network order in_addr expects, so 0xC0A80001
    // prints as 192.168.0.1.
    const in_addr a{htonl(address)};
    char buffer[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buffer, sizeof buffer) ? buffer : "Invalid";
}

int retried(const std::function<int()>& read) {
    int value = -1;
    // The sleep follows every failed attempt, including the last, so a read that always fails
    // takes about 3.1 seconds.
    for (int attempt = 0; attempt < 31; ++attempt) {
        value = read();
        if (value >= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return value;
}

void counters(const shared_memory_block& b, std::size_t offset, uint32_t out[4]) {
    // The four counters are consecutive 4-byte fields starting at offset.
    for (int i = 0; i < 4; ++i) out[i] = b.load_field<uint32_t>(offset + 4 * i);
}

}  // namespace slotstatus
}  // namespace vornal
