// hiddev calls on the board's device files, or on a simulated MCP2221 bridge
// described by a regular file under the platform root.
#include "platform/hiddev.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/hiddev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"

namespace vornal {

namespace {

const unsigned REPORT_BYTES = 64;
const unsigned REPORT_ID = 0;  // the bridge's only report of each kind

struct SimulatedBridge {
    std::string record;
    int vendor = 0x04D8;
    int product = 0x00DD;
    std::string productString;
    int statusCode = 0;
    std::string hw, fw;
    unsigned adc[3] = {0, 0, 0};
    bool hasSerial = false;
    std::string serial;
    int serialLength = -1;
    // Defaults to 1 when the key is absent, zero or negative, so output[0] always exists for
    // answer() to read.
    unsigned outputFields = 1;
    std::set<std::string> fails;
    // The output report's values per field (kept between sends, as the
    // kernel keeps them), and the values set since it was last sent.
    std::vector<std::vector<int>> output;
    // Usage index to value, only for usages set since the last HIDIOCSREPORT; record() empties it
    // after each send.
    std::map<unsigned, std::vector<int>> pending;
    // Filled by answer() after each send and read back through HIDIOCGUSAGE.
    unsigned char input[REPORT_BYTES] = {};

    bool failsAt(const char* step) const { return fails.count(step) != 0; }
};

// Guards g_bridges and is held for the whole simulated ioctl, so calls on the same simulated
// bridge never interleave.
std::mutex g_mutex;
std::map<int, std::unique_ptr<SimulatedBridge>> g_bridges;

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Reads "key = value" lines; text after '#' is dropped, lines without '=' and unknown keys are
// skipped, and strtol base 0 takes hex, so "vendor = 0x04D8 # mcp" gives 1240. Returns null only
// when the file cannot be opened; keys not given keep the struct defaults.
std::unique_ptr<SimulatedBridge> parse(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    if (!in) return nullptr;
    auto b = std::make_unique<SimulatedBridge>();
    b->record = hiddevUsagesRecord(name);
    for (std::string line; std::getline(in, line);) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        const long number = std::strtol(value.c_str(), nullptr, 0);
        if (key == "vendor") b->vendor = static_cast<int>(number);
        else if (key == "product") b->product = static_cast<int>(number);
        else if (key == "product_string") b->productString = value;
        else if (key == "status_code") b->statusCode = static_cast<int>(number);
        else if (key == "hw") b->hw = value;
        else if (key == "fw") b->fw = value;
        else if (key == "adc") {
            std::istringstream words(value);
            // Up to three whitespace-separated decimal words, in channel order.
            for (unsigned& a : b->adc) words >> a;
        } else if (key == "serial") {
            b->hasSerial = true;
            b->serial = value;
        } else if (key == "serial_length") b->serialLength = static_cast<int>(number);
        else if (key == "output_fields") b->outputFields = number > 0 ? static_cast<unsigned>(number) : 1;
        else if (key == "fail") {
            std::istringstream words(value);
            // Each word names an ioctl step that should fail, matched by failsAt() ("open",
            // "devinfo", "setusage" and so on).
            for (std::string w; words >> w;) b->fails.insert(w);
        }
    }
    // Sized only after all lines are read, so output_fields may appear anywhere in the file; every
    // field starts with 64 zeros.
    b->output.assign(b->outputFields, std::vector<int>(REPORT_BYTES, 0));
    return b;
}

// The bridge's answer to the command in the output report's first field.
void answer(SimulatedBridge& b) {
    // Cleared first so bytes from an earlier answer never show through a shorter one.
    std::memset(b.input, 0, sizeof b.input);
    const int command = b.output[0][0];
    const int sub = b.output[0][1];
    if (command == 0x10) {
        b.input[0] = 0x10;
        b.input[1] = static_cast<unsigned char>(b.statusCode);
        for (size_t i = 0; i < 2; ++i) {
            b.input[46 + i] = i < b.hw.size() ? static_cast<unsigned char>(b.hw[i]) : 0;
            b.input[48 + i] = i < b.fw.size() ? static_cast<unsigned char>(b.fw[i]) : 0;
        }
        for (size_t c = 0; c < 3; ++c) {
            // ADC values are stored low byte first: adc 1023 puts 0xFF at byte 50 and 0x03 at byte
            // 51.
            b.input[50 + 2 * c] = static_cast<unsigned char>(b.adc[c] & 0xFF);
            b.input[51 + 2 * c] = static_cast<unsigned char>((b.adc[c] >> 8) & 0xFF);
        }
    } else if (command == 0xB0 && sub == 0x04) {
        b.input[0] = 0xB0;
        if (!b.hasSerial) {
            b.input[1] = 0x01;  // not readable
            return;
        }
        // Unless serial_length overrides it, the length byte counts two header bytes plus two per
        // character: serial "AB" gives 6, with 'A' at byte 4 and 'B' at byte 6, the odd bytes left
        // zero.
        b.input[2] = static_cast<unsigned char>(b.serialLength >= 0 ? b.serialLength : 2 + 2 * b.serial.size());
        b.input[3] = 0x03;
        for (size_t i = 0; i < b.serial.size() && 4 + 2 * i < REPORT_BYTES; ++i)
            b.input[4 + 2 * i] = static_cast<unsigned char>(b.serial[i]);
    } else {
        b.input[0] = static_cast<unsigned char>(command);
        b.input[1] = 0x01;  // unknown command
    }
}

// Appends one line per send to the usages record: each pending field as "field:hex,hex,...",
// fields in ascending order, unset gaps below the highest set usage written as 00, e.g. usages 0
// and 2 set to 0x10 and 0x05 give "0:10,00,05"; a send with nothing set writes "-".
void record(SimulatedBridge& b) {
    std::string line;
    for (const auto& [field, values] : b.pending) {
        if (!line.empty()) line += ' ';
        line += std::to_string(field) + ":";
        for (size_t i = 0; i < values.size(); ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(values[i]) & 0xFF);
            line += (i > 0 ? "," : "") + std::string(hex);
        }
    }
    b.pending.clear();
    const std::string path = rootedPath(b.record);
    const size_t slash = path.rfind('/');
    // The record's directory is created on demand so the first send can append.
    if (slash != std::string::npos) createDirectory(path.substr(0, slash), 0755);
    std::ofstream(path, std::ios::app) << (line.empty() ? "-" : line) << "\n";
}

int fail() {
    errno = EIO;
    return -1;
}

// Answers each hiddev ioctl from the bridge state; requests it does not know fail with ENOTTY, as
// a non-hiddev descriptor would.
int simulate(SimulatedBridge& b, unsigned long request, void* arg) {
    switch (request) {
    case HIDIOCINITREPORT:
        return b.failsAt("initreport") ? fail() : 0;
    case HIDIOCGDEVINFO: {
        if (b.failsAt("devinfo")) return fail();
        auto* info = static_cast<hiddev_devinfo*>(arg);
        std::memset(info, 0, sizeof *info);
        info->bustype = 3;  // USB
        info->vendor = static_cast<__s16>(b.vendor);
        info->product = static_cast<__s16>(b.product);
        info->num_applications = 1;
        return 0;
    }
    case HIDIOCGSTRING: {
        auto* s = static_cast<hiddev_string_descriptor*>(arg);
        // Only string index 2 is answered; the return is the copied length, cut to fit the value
        // buffer with its terminator.
        if (b.failsAt("string") || s->index != 2) return fail();
        std::memset(s->value, 0, sizeof s->value);
        std::strncpy(s->value, b.productString.c_str(), sizeof s->value - 1);
        return static_cast<int>(std::strlen(s->value));
    }
    case HIDIOCGREPORTINFO: {
        auto* r = static_cast<hiddev_report_info*>(arg);
        const bool out = r->report_type == HID_REPORT_TYPE_OUTPUT;
        if (r->report_type != HID_REPORT_TYPE_INPUT && !out) return fail();
        if (b.failsAt(out ? "outrepinfo" : "inrepinfo")) return fail();
        // Any request for the next report fails with EINVAL, so the single report is found only
        // when asked for directly.
        if ((r->report_id & ~HID_REPORT_ID_MASK) == HID_REPORT_ID_NEXT) {
            errno = EINVAL;  // one report of each kind
            return -1;
        }
        r->report_id = REPORT_ID;
        // Input reports always have one field; output reports have output_fields.
        r->num_fields = out ? b.outputFields : 1;
        return 0;
    }
    case HIDIOCGFIELDINFO: {
        auto* f = static_cast<hiddev_field_info*>(arg);
        const unsigned fields = f->report_type == HID_REPORT_TYPE_OUTPUT ? b.outputFields : 1;
        if (b.failsAt("fieldinfo") || f->field_index >= fields) return fail();
        const hiddev_field_info asked = *f;
        std::memset(f, 0, sizeof *f);
        f->report_type = asked.report_type;
        f->report_id = asked.report_id;
        f->field_index = asked.field_index;
        f->maxusage = REPORT_BYTES;
        f->flags = HID_FIELD_VARIABLE;
        f->logical_maximum = 255;
        return 0;
    }
    case HIDIOCSUSAGE: {
        auto* u = static_cast<hiddev_usage_ref*>(arg);
        if (b.failsAt("setusage") || u->report_type != HID_REPORT_TYPE_OUTPUT || u->field_index >= b.outputFields ||
            u->usage_index >= REPORT_BYTES)
            return fail();
        // The full output keeps values across sends, while pending tracks only what was set for
        // the record.
        b.output[u->field_index][u->usage_index] = u->value & 0xFF;
        std::vector<int>& set = b.pending[u->field_index];
        if (set.size() <= u->usage_index) set.resize(u->usage_index + 1, 0);
        set[u->usage_index] = u->value & 0xFF;
        return 0;
    }
    case HIDIOCSREPORT: {
        auto* r = static_cast<hiddev_report_info*>(arg);
        if (b.failsAt("setreport") || r->report_type != HID_REPORT_TYPE_OUTPUT) return fail();
        // Recording comes before answering so the record holds this send's values; answer() then
        // reads the command from output field 0, usages 0 and 1.
        record(b);
        answer(b);
        return 0;
    }
    case HIDIOCGUCODE:
    case HIDIOCGUSAGE: {
        auto* u = static_cast<hiddev_usage_ref*>(arg);
        const bool code = request == HIDIOCGUCODE;
        if (b.failsAt(code ? "ucode" : "usage") || u->report_type != HID_REPORT_TYPE_INPUT || u->field_index != 0 ||
            u->usage_index >= REPORT_BYTES)
            return fail();
        if (code)
            u->usage_code = 0xFF000001u + u->usage_index;  // the bridge's vendor page
        else
            u->value = b.input[u->usage_index];
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

}  // namespace

// Only the device's base name is kept: "/dev/usb/hiddev0" gives "/tmp/hiddev/hiddev0.usages",
// which record() roots under the platform root before writing.
std::string hiddevUsagesRecord(const std::string& devicePath) {
    const size_t slash = devicePath.rfind('/');
    return "/tmp/hiddev/" + (slash == std::string::npos ? devicePath : devicePath.substr(slash + 1)) + ".usages";
}

int hiddevOpen(const std::string& devicePath) {
    const std::string path = rootedPath(devicePath);
    struct stat st;
    // Without a headend root, or when the rooted path is missing or not a regular file, the real
    // device is opened and no bridge is made.
    if (headendRoot().empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<SimulatedBridge> bridge = parse(path, devicePath);
    // A bridge file that cannot be read, or one listing "open" among its failures, makes the open
    // fail with EACCES.
    if (bridge == nullptr || bridge->failsAt("open")) {
        errno = EACCES;
        return -1;
    }
    // A real descriptor keeps the number unique while the device is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Keyed by descriptor, so hiddevIoctl and hiddevClose find the bridge by fd alone.
    g_bridges[fd] = std::move(bridge);
    return fd;
}

int hiddevIoctl(int fd, unsigned long request, void* arg) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_bridges.find(fd);
        // Descriptors with no bridge fall through to the real ioctl below.
        if (it != g_bridges.end()) return simulate(*it->second, request, arg);
    }
    return ::ioctl(fd, request, arg);
}

int hiddevClose(int fd) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Erased before close so a later open that reuses the number cannot inherit this bridge.
        g_bridges.erase(fd);
    }
    return ::close(fd);
}

}  // namespace vornal
