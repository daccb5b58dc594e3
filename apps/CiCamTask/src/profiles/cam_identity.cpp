// CAM and host identity: the CAM information files, the vendor data of the
// private resources in the published status, the host identity and the NDS
// challenge answers of the board's outside programs (run without a shell,
// found on PATH).
#include "cam_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include <thrift/protocol/TDebugProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <platform/boardtools.h>
#include <platform/log.h>
#include <platform/paths.h>

#include "../libci/driver/module_info.h"

using namespace vornal::thrift::ci_module;

namespace {

// The most output of an outside program that is read.
constexpr size_t MAX_PROGRAM_OUTPUT = 64 * 1024;

// The host-identity hash: fixed for good, so a host keeps its identity.
constexpr uint64_t SERIAL_SEED = 0x6A09E667F3BCC908ULL;
// Each input byte is multiplied by this value in host_serial_hash before it is mixed into the
// running 64-bit state.
constexpr uint32_t SERIAL_MULTIPLIER = 0x9E3779B1U;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 512-byte stack buffer first; vsnprintf returns the full length it needed, so
// longer text is formatted a second time into a string of that size. For example, 600 characters
// of output give n = 600, a 601-byte string, then a resize to 600. The va_list is started again
// because the first vsnprintf consumed it.
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[512];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // A negative result is an encoding error, and the caller gets an empty string.
    if (n < 0) return "";
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Runs argv (no shell; a bare name from PATH) and reads its standard output,
// at most MAX_PROGRAM_OUTPUT bytes: false when it could not be started.
bool run_program(const std::vector<std::string>& argv, std::string& out) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends from leaking into programs spawned later; fds[1] is handed to
    // spawnProgram as the child's output.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = vornal::spawnProgram(argv, -1, fds[1]);
    // The parent must drop its own write end, or read would never see end-of-file after the child
    // exits.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    char chunk[127];
    for (;;) {
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 is end-of-file; any error other than EINTR also ends the read.
        if (n <= 0) break;
        out.append(chunk, static_cast<size_t>(n));
        // The check comes after the append, so the last chunk can carry the text past the limit by
        // fewer than 127 bytes.
        if (out.size() >= MAX_PROGRAM_OUTPUT) break;
    }
    // The read end is closed before the wait, so a child still writing gets a closed-pipe error
    // instead of blocking on a full pipe.
    close(fds[0]);
    vornal::waitProgram(pid);
    return true;
}

// Gives -1 for any character that is not a hexadecimal digit, and the caller maps that to 0xF0 or
// 0xFF.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Partial writes are resumed from where they stopped, and EINTR is retried. Any other failure, or
// a write of zero bytes, gives false.
bool write_all(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

VornalAPIData vendor_api_data(unsigned slot, const vendor_api_record& record) {
    VornalAPIData data;
    // The record's text may lack a terminator, so the last byte of the copy is always forced to
    // NUL; a fully filled field therefore loses its final character.
    char serial[sizeof record.camSerialText];
    std::memcpy(serial, record.camSerialText, sizeof serial);
    serial[sizeof serial - 1] = '\0';
    log_function(3, "cicamtask", "Chain%d: CAM Serial [%s]", static_cast<int>(slot), serial);
    char smc[24];
    // The value is zero-padded to ten digits, so 12345 becomes "0000012345". 24 bytes hold the 20
    // digits of the largest 64-bit value.
    std::snprintf(smc, sizeof smc, "%010llu", static_cast<unsigned long long>(record.smcSerial));
    log_function(3, "cicamtask", "Chain%d: SmartCard Serial [%s]", static_cast<int>(slot), smc);
    data.smcSerialNumber = smc;
    data.camSerialNumber = serial;
    data.providerId = record.providerId;
    data.camHwVersion = record.camHwVersion;
    data.camFwVersion = record.camFwVersion;
    data.ssu_state = record.ssuState;
    data.subscriptionHoursRemaining = record.subscriptionHoursLeft;
    // The three OUI bytes are read most significant first: {0x00, 0x1A, 0x2B} gives 0x001A2B.
    data.ndsSSUData.oui = (record.ssuOui[0] << 16) | (record.ssuOui[1] << 8) | record.ssuOui[2];
    // The length is clamped to the data array, and both masks are cut to that same length, so all
    // three strings have equal size.
    const size_t n = std::min<size_t>(record.selectorLen, sizeof record.selectorData);
    data.ndsSSUData.selector_data.assign(reinterpret_cast<const char*>(record.selectorData), n);
    data.ndsSSUData.selector_mask_p.assign(reinterpret_cast<const char*>(record.selectorMaskP), n);
    data.ndsSSUData.selector_mask_n.assign(reinterpret_cast<const char*>(record.selectorMaskN), n);
    return data;
}

void write_cam_info_file(unsigned slot, const module_information& info, const std::vector<uint16_t>* caids,
                         const storedCamProfile* stored) {
    char name[40];
    std::snprintf(name, sizeof name, "/var/tmp/CAMinfo%u.txt", slot);
    // Never through a link planted in that shared folder, never a non-file.
    const int fd = open(vornal::rootedPath(name).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        0644);
    if (fd < 0) return;
    struct stat st;
    // The file is truncated only after fstat shows a regular file, which is why O_TRUNC is not in
    // the open flags. The O_NONBLOCK flag keeps the open itself from hanging on a FIFO.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
        close(fd);
        return;
    }
    std::string text;
    text += format("CIS Manufacturer Name: \"%s\"\n", info.cis_manufacturer.c_str());
    text += format("CIS Module Name: \"%s\"\n", info.cis_product.c_str());
    text += format("CIS Product Info 1: \"%s\"\n", info.cis_info_1.c_str());
    text += format("CIS Product Info 2: \"%s\"\n", info.cis_info_2.c_str());
    text += format("CIS Manufacturer ID: 0x%04x\n", info.manufacturer_id);
    text += format("CIS Card ID: 0x%04x\n", info.card_id);
    text += format("AppInfo Name: \"%s\"\n", info.app_menu.c_str());
    text += format("AppInfo Manufacturer: 0x%04x\n", info.app_manufacturer);
    text += format("AppInfo Manufacturer Code: 0x%04x\n", info.app_manufacturer_code);
    if (caids != nullptr && !caids->empty()) {
        text += "CAM CAIDs:";
        for (size_t i = 0; i < caids->size(); ++i) {
            // The first 15 CAIDs share one line. Each later one starts its own indented line, so
            // with 17 CAIDs the 16th and 17th each stand alone.
            text += i < 15 ? " " : "\n          ";
            text += format("0x%04x", (*caids)[i]);
        }
        text += "\n";
    }
    if (stored != nullptr) text += "MatchingProfileDump:\n\n" + profile_debug_text(*stored);
    write_all(fd, text);
    close(fd);
}

std::string profile_debug_text(const storedCamProfile& stored) {
    try {
        // The buffer starts at 1024 bytes, and the Thrift memory buffer grows as the debug text
        // needs.
        auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(1024);
        apache::thrift::protocol::TDebugProtocol protocol(buffer);
        stored.write(&protocol);
        return buffer->getBufferAsString();
    } catch (const std::exception&) {
        return "";
    }
}

// Arithmetic wraps modulo 2^64. Each byte b adds (h >> 23) XOR (b * multiplier) to h, and the
// final XOR with h << 37 mixes the high bits. An empty text hashes the seed alone.
uint64_t host_serial_hash(const std::string& text) {
    uint64_t h = SERIAL_SEED;
    for (const unsigned char b : text) {
        const uint64_t m = static_cast<uint64_t>(b) * SERIAL_MULTIPLIER;
        h = h + ((h >> 23) ^ m);
    }
    return h ^ (h << 37);
}

uint64_t read_host_serial_id() {
    std::string out;
    if (!run_program({"SERIAL"}, out)) return 0;
    // Only the text before the "\nOK\n" marker is hashed, so "ABC123\nOK\n" hashes "ABC123".
    // Output without the marker counts as a failure and gives 0.
    const size_t ok = out.find("\nOK\n");
    if (ok == std::string::npos) return 0;
    return host_serial_hash(out.substr(0, ok));
}

void compute_nds_challenge_answer(const uint8_t* challenge, size_t length, uint8_t* answer, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // Each challenge byte becomes two uppercase hex digits, high nibble first, so 0x3A gives "3A".
    for (size_t i = 0; i < length; ++i) {
        hex += digits[challenge[i] >> 4];
        hex += digits[challenge[i] & 15];
    }
    log_function(7, "cicamtask", "Call to %s", ("ndsChallenge " + hex).c_str());
    std::string out;
    std::vector<std::string> argv = {"ndsChallenge"};
    // An empty challenge runs the program with no argument at all.
    if (!hex.empty()) argv.push_back(hex);
    if (!run_program(argv, out)) return;
    log_function(7, "cicamtask", "Returned %s", out.c_str());
    // Two characters a byte; anything but a hexadecimal digit reads as 0xF in
    // the high position and 0xFF in the low one.
    for (size_t i = 0, o = 0; o < size && i + 1 < out.size(); i += 2, ++o) {
        const int high = hex_value(out[i]);
        const int low = hex_value(out[i + 1]);
        uint8_t byte = high < 0 ? 0xF0 : static_cast<uint8_t>(high << 4);
        byte = low < 0 ? 0xFF : static_cast<uint8_t>(byte | low);
        answer[o] = byte;
    }
}
