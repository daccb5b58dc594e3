// The CIMaX+ bridge: a common-interface controller chip serving both slots
// over SPI, with its reset and interrupt lines.  Every module operation is
// one command frame to the chip and one response frame from it.
#include "cimax.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <platform/log.h>
#include <platform/paths.h>
#include <platform/ticks.h>
#include <platform/watchdog.h>

#include "ci_driver.h"
#include "frame.h"
#include "../libci.h"
#include "../libci_internal.h"
#include "spi_gpio.h"

// Firmware image read by downloadFirmware after passing through vornal::rootedPath. File offsets
// equal chip addresses, so the file must reach at least offset 0xFFFF: bytes 0x8000–0xCFF9 and the
// six bytes at 0xFFFA are read.
const char* const CIMAX_FIRMWARE_PATH = "/lib/firmware/cimax_spidvb_211.bin";

// Every driver message goes through ci_trace under the DBG_DRIVER category at debug level.
#define CIMAX_LOG(...) ci_trace(DBG_DRIVER, LOG_DEBUG, __VA_ARGS__)

namespace {

// CIMAX_Init compares this against the mode the chip reports in register 0x0018. The link is
// rejected after ten mismatching resets.
constexpr uint8_t SPI_MODE = 3;
constexpr uint32_t SPI_HZ = 12000000;
// Largest value a 16-bit header length can carry, so g.payload can hold any response that
// getResponse accepts.
constexpr uint32_t PAYLOAD_MAX = 65535;
// RESPONSE_MS bounds module commands and event fetches. REGISTER_MS bounds register frames and the
// firmware start reply.
constexpr int RESPONSE_MS = 5000;
constexpr int REGISTER_MS = 200;
// Compared with an unsigned difference of vornal::ticks values, so a wrap of the tick counter
// during a wait still measures correctly.
constexpr uint32_t SCRIPT_WAIT_TICKS = 100;  // a wait entry gives up after 1 s

// Frame codes.
enum : uint8_t {
    CMD_RESET = 0x01,
    CMD_GET_CIS = 0x02,
    CMD_WRITE_COR = 0x03,
    CMD_NEGOTIATE = 0x04,
    CMD_WRITE_LPDU = 0x05,
    CMD_READ_LPDU = 0x06,
    CMD_GET_EVENT = 0x0D,
    CMD_DATA_STATUS = 0x0E,
    RSP_RESET_OK = 0x40,
    RSP_CIS = 0x41,
    RSP_COR_OK = 0x42,
    RSP_NEGOTIATED = 0x43,
    RSP_WRITE_OK = 0x44,
    RSP_STATUS = 0x45,
    RSP_LPDU = 0x46,
    RSP_NO_CAM = 0x49,
    RSP_ERROR = 0x4A,
    RSP_FW_STARTED = 0x4B,
    RSP_REG_READ = 0x4C,
    RSP_REG_WRITE = 0x4D,
    RSP_DATA = 0x4E,
    RSP_WRITE_BUSY = 0x54,
    RSP_NO_EVENT = 0x55,
    RSP_PENDING = 0x56,
    RSP_DATA_STATUS = 0x57,
    REG_WRITE = 0x7F,
    REG_READ = 0xFF,
};

// Per-channel state shared between the event thread, which writes it, and the slot entry points,
// which read it; hence the atomics. present and data are 0 or 1. irq mirrors the last successful
// WriteCor choice, and DataAvailable uses it to choose between the cached flag and polling.
struct cimax_channel {
    std::atomic<uint8_t> present{0};
    std::atomic<uint8_t> data{0};
    std::atomic<uint8_t> irq{1};
};

// Single driver state. header and payload hold the most recent response and are only meaningful to
// the code that holds intMutex across the exchange that filled them. asserted is the interrupt
// line level treated as active; clearState sets it to 0.
struct cimax_state {
    uint8_t asserted = 0;
    std::atomic<bool> terminating{false};
    cimax_channel channel[2];
    uint8_t header[4] = {};
    uint8_t payload[PAYLOAD_MAX] = {};
    os_thread* thread = nullptr;
    os_rendezvous* threadSync = nullptr;
    std::mutex intMutex;    // hIntMutex: one exchange on the bus at a time
    // Serialises CIMAX_Route_TS, whose read-modify-write of registers 0x022F and 0x0230 spans many
    // separately locked register frames.
    std::mutex routeMutex;  // hRouteMutex
};

cimax_state g;

// Indexed by channel, not slot. Because channelOf swaps them, slot 0 logs as "CamB".
const char* const CHANNEL_NAMES[2] = {"CamA", "CamB"};

// Applied in order by cimax_run_script after the firmware has started. The wait-to-be-set entries
// poll the register until the masked bits are all set, or fail the whole initialisation after
// SCRIPT_WAIT_TICKS.
const REG_OP INIT_SCRIPT[] = {
    {0x0000, 200, REG_OP_WAIT_MS},          {0x0048, 0x00, REG_OP_WRITE},        {0x0049, 0x3E, REG_OP_WRITE},
    {0x0048, 0x78, REG_OP_WRITE},           {0x0000, 10, REG_OP_WAIT_MS},        {0x022D, 0x00, REG_OP_WRITE},
    {0x022E, 0x00, REG_OP_WRITE},           {0x0221, 0x05, REG_OP_WRITE},        {0x0222, 0x7F, REG_OP_WRITE},
    {0x0223, 0x7F, REG_OP_WRITE},           {0x0231, 0x0F, REG_OP_WRITE},        {0x0227, 0x01, REG_OP_WRITE},
    {0x0229, 0x41, REG_OP_WRITE},           {0x0228, 0x01, REG_OP_WRITE},        {0x022A, 0x41, REG_OP_WRITE},
    {0x020D, 0x03, REG_OP_WRITE},           {0x0203, 0x00, REG_OP_WRITE},        {0x0202, 0x00, REG_OP_WRITE},
    {0x0210, 0x03, REG_OP_WRITE},           {0x0211, 0x03, REG_OP_WRITE},        {0x0203, 0x01, REG_OP_WRITE},
    {0x020B, 0x03, REG_OP_WRITE},           {0x020D, 0x01, REG_OP_WRITE},        {0x0202, 0x20, REG_OP_WAIT_TO_BE_SET},
    {0x0202, 0x08, REG_OP_LOGICAL_OR},      {0x0202, 0x08, REG_OP_WAIT_TO_BE_SET}, {0x0230, 0x00, REG_OP_WRITE},
    {0x022F, 0x00, REG_OP_WRITE},           {0x0000, 200, REG_OP_WAIT_MS},       {0x022F, 0x21, REG_OP_WRITE},
    {0x022E, 0xC6, REG_OP_WRITE},           {0x022D, 0x54, REG_OP_WRITE},
};
// Catches an accidental change to the table's length during edits.
static_assert(sizeof INIT_SCRIPT / sizeof INIT_SCRIPT[0] == 32, "initialisation script");

// Replays the 0x020D/0x0202 steps of INIT_SCRIPT, with a 100 ms pause between the two 0x020D
// writes, then waits for the same two status bits.
const REG_OP POWER_CYCLE_SCRIPT[] = {
    {0x020D, 0x03, REG_OP_WRITE},      {0x0000, 100, REG_OP_WAIT_MS},     {0x020D, 0x01, REG_OP_WRITE},
    {0x0202, 0x20, REG_OP_WAIT_TO_BE_SET}, {0x0202, 0x08, REG_OP_LOGICAL_OR}, {0x0202, 0x08, REG_OP_WAIT_TO_BE_SET},
};

// Indexed by slot, one row per slot. CIMAX_Route_TS passes the row length 16 directly, so rows
// must keep exactly 16 entries.
const REG_OP ROUTE_PREAMBLE[2][16] = {
    {{0x022D, 0xF8, REG_OP_LOGICAL_AND}, {0x022E, 0xFC, REG_OP_LOGICAL_AND}, {0x0221, 0x03, REG_OP_WRITE},
     {0x022D, 0x02, REG_OP_LOGICAL_OR},  {0x0227, 0x01, REG_OP_WRITE},       {0x0231, 0x01, REG_OP_WRITE},
     {0x0234, 0x01, REG_OP_WRITE},       {0x0231, 0x04, REG_OP_WRITE},       {0x0229, 0x41, REG_OP_WRITE},
     {0x0229, 0x48, REG_OP_WRITE},       {0x0234, 0x22, REG_OP_WRITE},       {0x0227, 0x20, REG_OP_WRITE},
     {0x02CB, 0x7F, REG_OP_WRITE},       {0x02CC, 0x0F, REG_OP_WRITE},       {0x0221, 0x01, REG_OP_WRITE},
     {0x022D, 0xF8, REG_OP_LOGICAL_AND}},
    {{0x022D, 0x8F, REG_OP_LOGICAL_AND}, {0x022E, 0xFB, REG_OP_LOGICAL_AND}, {0x0221, 0x0C, REG_OP_WRITE},
     {0x022D, 0x20, REG_OP_LOGICAL_OR},  {0x0228, 0x01, REG_OP_WRITE},       {0x0231, 0x02, REG_OP_WRITE},
     {0x0235, 0x01, REG_OP_WRITE},       {0x0231, 0x08, REG_OP_WRITE},       {0x022A, 0x41, REG_OP_WRITE},
     {0x022A, 0x48, REG_OP_WRITE},       {0x0235, 0x22, REG_OP_WRITE},       {0x0228, 0x20, REG_OP_WRITE},
     {0x02CB, 0x7F, REG_OP_WRITE},       {0x02CC, 0x0F, REG_OP_WRITE},       {0x0221, 0x04, REG_OP_WRITE},
     {0x022D, 0x8F, REG_OP_LOGICAL_AND}},
};
// Run last by CIMAX_Route_TS, after the gap remover and the two routing registers have been
// written. Indexed by slot.
const REG_OP ROUTE_CLOSING[2][2] = {
    {{0x022E, 0x02, REG_OP_LOGICAL_OR}, {0x022D, 0x04, REG_OP_LOGICAL_OR}},
    {{0x022E, 0x04, REG_OP_LOGICAL_OR}, {0x022D, 0x50, REG_OP_LOGICAL_OR}},
};

// Response codes whose header bytes 2–3 carry a big-endian payload length: 0x40–0x46, 0x49, 0x4A,
// 0x4E and 0x54–0x57.
bool sixteenBitLength(uint8_t code) {
    return (code >= 0x40 && code <= 0x46) || code == RSP_NO_CAM || code == RSP_ERROR || code == RSP_DATA ||
           (code >= 0x54 && code <= 0x57);
}
// Register and firmware-start replies, whose payload byte count sits in header byte 3 alone, so at
// most 255 bytes follow.
bool eightBitCount(uint8_t code) {
    return code == RSP_FW_STARTED || code == RSP_REG_READ || code == RSP_REG_WRITE || code == 0x51;
}

// Big-endian length from the last header; for example, bytes 0x01 0x02 give 258.
uint16_t payloadLength() { return static_cast<uint16_t>((g.header[2] << 8) | g.header[3]); }

// Waits for the interrupt line, then reads one response into g.header and
// g.payload: 4 + the payload length, or a negative value.  Under intMutex.
int getResponse(int timeoutMs) {
    // Each poll sleeps 50 µs, so there are 20 polls per millisecond. RESPONSE_MS gives a limit of
    // 100000 polls, about 5 s plus read time.
    const uint32_t limit = static_cast<uint32_t>(timeoutMs) * 20;
    for (uint32_t polls = 0;; ++polls) {
        const int level = irq_line_read();
        if (level < 0) return -1;
        // The line at the asserted level means the chip has a response ready to clock out.
        if (level == g.asserted) break;
        if (polls > limit) {
            CIMAX_LOG("%s: interrupt timed out", "getResponse");
            return -ESRCH;
        }
        bridge_sleep_us(50);
    }
    if (spi_read(g.header, 4) != 4) {
        CIMAX_LOG("%s: header reading error", "getResponse");
        return -ENOENT;
    }
    // Bit 7 only names the channel. Length decoding depends on the code alone.
    const uint8_t code = g.header[0] & 0x7F;
    uint32_t length;
    if (sixteenBitLength(code)) {
        length = payloadLength();
        if (length != 0 && spi_read(g.payload, length) != static_cast<int>(length)) {
            CIMAX_LOG("%s: CAM response payload reading error", "getResponse");
            return -ENOENT;
        }
    } else if (eightBitCount(code)) {
        length = g.header[3];
        if (length != 0 && spi_read(g.payload, length) != static_cast<int>(length)) {
            CIMAX_LOG("%s: register response payload reading error", "getResponse");
            return -ENOENT;
        }
    } else {
        CIMAX_LOG("%s: ***** invalid response!:0x%02x 0x%02x 0x%02x 0x%02x. *****", "getResponse", g.header[0],
                  g.header[1], g.header[2], g.header[3]);
        return -1;
    }
    // Total bytes read. A two-byte register read returns 6, which CIMAX_ReadRegister checks
    // against 4 + count.
    return static_cast<int>(4 + length);
}

// Checks the code with the channel bit and the 0x01 second byte of a module frame. A length of -1
// accepts any payload size.
bool isResponse(uint8_t channel, uint8_t code, int length) {
    return g.header[0] == (code | (channel != 0 ? 0x80 : 0)) && g.header[1] == 0x01 &&
           (length < 0 || payloadLength() == length);
}

// One module command and its response; under intMutex.
int accessCAM(uint8_t channel, uint8_t command, const uint8_t* payload, uint16_t length) {
    // Module frame header: command with bit 7 set for channel 1, then 0x01, then the big-endian
    // payload length. For example, channel 1 negotiating with 2 bytes sends 0x84 0x01 0x00 0x02.
    const uint8_t header[4] = {static_cast<uint8_t>(command | (channel != 0 ? 0x80 : 0)), 0x01,
                               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
    if (spi_write_frame(header, payload, length) != 0) return -ENOENT;
    const int r = getResponse(RESPONSE_MS);
    if (r < 0) {
        CIMAX_LOG("%s: getResponse failed (%d)", "accessCAM", r);
        return r;
    }
    const char* name = CHANNEL_NAMES[channel];
    // A reply for the other channel is only logged. The code checks below still run on it.
    if ((g.header[0] & 0x80) != (header[0] & 0x80))
        CIMAX_LOG("%s: camChain MISMATCH (expected %s)", "accessCAM", name);
    const uint8_t code = g.header[0] & 0x7F;
    const uint16_t n = payloadLength();
    // Replies whose second byte is not 0x01 skip the error-code checks. The caller's isResponse
    // then rejects them.
    if (g.header[1] != 0x01) return r;
    // Besides failing the command, NoCAM clears the channel's presence, so camDetect reports the
    // module gone without waiting for an event.
    if (code == RSP_NO_CAM && n == 0) {
        g.channel[channel].present = 0;
        CIMAX_LOG("%s: CAMNoCAM received", name);
        return -ENOMEM;
    }
    if (code == RSP_ERROR && n == 2) {
        // 12-bit error code taken from the low nibble of the first byte and the whole second byte;
        // for example, 0x04 0x01 gives 0x401.
        const uint16_t error = static_cast<uint16_t>((g.payload[0] & 0x0F) * 256 + g.payload[1]);
        CIMAX_LOG("%s: CAMError received: %s", name, cimax_error_text(error));
        CIMAX_LOG("%s: CAMError 0x%04x received", name, error);
        // Masking with 0xFFD ignores bit 1, so 0x401 and 0x403 (negotiation failures) become
        // -ENOTTY. All other codes, 0x402 included, become -EACCES.
        return (error & 0xFFD) == 0x401 ? -ENOTTY : -EACCES;
    }
    if (code == RSP_WRITE_BUSY && n == 0) {
        CIMAX_LOG("%s: CAMWriteBusy received", name);
        return -ENOTBLK;
    }
    if (code == RSP_PENDING && n == 1) {
        CIMAX_LOG("%s: CAMCmdPending received", name);
        return -EBUSY;
    }
    // Every other reply is passed on by its length. Each caller decides whether it is the expected
    // one.
    return r;
}

bool badSlot(uint8_t slot) { return slot > 1; }
// Slot 0 maps to channel 1 and slot 1 to channel 0. Frames, channel state and names use the
// channel. Route tables, bitrate registers and capture calls use the slot.
uint8_t channelOf(uint8_t slot) { return slot ^ 1; }

// Shared by the module operations for a well-formed reply of the wrong code or length.
int unexpected(const char* operation) {
    CIMAX_LOG("%s: Invalid response received", operation);
    return -EAGAIN;
}

// The arguments are ignored. Health means the driver has not begun terminating and register 0x004B
// reads back as 0.
int healthCheck(uint8_t, lldrv_slot*, uint32_t) {
    if (g.terminating) return -1;
    uint8_t revision = 0xFF;
    return CIMAX_ReadRegister(0x004B, &revision, 1) == 0 && revision == 0 ? 0 : -1;
}

// Reports the cached presence kept by the event thread and by NoCAM replies, with no bus traffic.
int camDetect(uint8_t slot, uint8_t* present) {
    if (badSlot(slot)) return -ECHILD;
    if (g.terminating) return -EEXIST;
    std::lock_guard<std::mutex> lock(g.intMutex);
    *present = g.channel[channelOf(slot)].present;
    return 0;
}

// Runs POWER_CYCLE_SCRIPT: 0 on success, -1 at the first failing entry.
int powerCycle() { return cimax_run_script(POWER_CYCLE_SCRIPT, sizeof POWER_CYCLE_SCRIPT / sizeof(REG_OP)); }

// Reads a little-endian 16-bit count (0x02C5 for slot 0, 0x02C7 for slot 1) and turns it into
// 81216 / count, capped at 255. A count of 1128 gives 72. A count of 0 gives 0. A failed read
// leaves 255 yet still returns 0.
int getBitrate(uint8_t slot, uint8_t* value) {
    if (badSlot(slot)) return -ECHILD;
    *value = 255;
    uint8_t rate[2];
    if (CIMAX_ReadRegister(slot == 0 ? 0x02C5 : 0x02C7, rate, 2) == 0) {
        const uint32_t reg = rate[0] + 256u * rate[1];
        *value = reg == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>(81216 / reg, 255));
    }
    return 0;
}

// A file region read whole at its offset.
bool readAt(int fd, uint8_t* buffer, size_t length, off_t offset) {
    return pread(fd, buffer, length, offset) == static_cast<ssize_t>(length);
}

// Writes one firmware chunk at its chip address, reading it from the same file offset. The chunk
// joins the running checksum before it is written, then it is read back and compared byte for
// byte. length must not exceed the 128-byte buffers.
int loadChunk(int fd, uint16_t address, uint8_t length, uint16_t& checksum) {
    uint8_t chunk[128];
    uint8_t back[128];
    if (!readAt(fd, chunk, length, address)) {
        CIMAX_LOG("%s: reading FW file failed", "downloadFW");
        return -1;
    }
    checksum = cimax_checksum(checksum, chunk, length);
    if (CIMAX_WriteRegister(address, chunk, length) != 0) {
        CIMAX_LOG("%s: write packet failed", "downloadFW");
        return -1;
    }
    if (CIMAX_ReadRegister(address, back, length) != 0) {
        CIMAX_LOG("%s: read packet failed!", "downloadFW");
        return -1;
    }
    if (std::memcmp(chunk, back, length) != 0) {
        CIMAX_LOG("%s: read/write data mismatch error at address 0x%02x", "downloadFW", address);
        return -1;
    }
    return 0;
}

// Takes intMutex itself because it sends a raw frame rather than a register access. An all-zero
// header must be answered by 0x4B with three zero bytes, which getResponse returns as 4.
int startFirmware() {
    std::lock_guard<std::mutex> lock(g.intMutex);
    const uint8_t start[4] = {0, 0, 0, 0};
    if (spi_write_frame(start, nullptr, 0) != 0) return -1;
    const int r = getResponse(REGISTER_MS);
    if (r < 0) {
        CIMAX_LOG("%s: getResponse failed (%d)", "initFW", r);
        return -1;
    }
    if (g.header[0] != RSP_FW_STARTED || g.header[1] != 0 || g.header[2] != 0 || g.header[3] != 0) {
        CIMAX_LOG("%s: Invalid response received", "initFW");
        return -1;
    }
    return 0;
}

int downloadFirmware() {
    CIMAX_LOG("Download CIMaX+ FW from %s", CIMAX_FIRMWARE_PATH);
    // O_NOFOLLOW and the S_ISREG check below refuse symbolic links and non-regular files.
    const int fd = open(vornal::rootedPath(CIMAX_FIRMWARE_PATH).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        CIMAX_LOG("%s: Opening FW file failed.", "downloadFW");
        return -1;
    }
    uint16_t checksum = 0;
    int r = 0;
    // 128-byte chunks from 0x8000 up to 0xCF80, then one 122-byte chunk ending at 0xCFF9: 160
    // chunks in all. The loop stops at the first failing chunk.
    for (uint32_t a = 0x8000; a < 0xCFFA && r == 0;) {
        const uint8_t chunk = a <= 0xCF7A ? 128 : static_cast<uint8_t>(0xCFFA - a);
        r = loadChunk(fd, static_cast<uint16_t>(a), chunk, checksum);
        a += chunk;
    }
    if (r == 0) {
        CIMAX_LOG("CIMAX+ Firmware Download OK. Load vector table");
        // The six bytes at 0xFFFA continue the same checksum, so the value written to 0x0080
        // covers code and vectors.
        r = loadChunk(fd, 0xFFFA, 6, checksum);
    }
    if (r == 0) {
        CIMAX_LOG("Vector table OK. Checking BistRom");
        const uint8_t boot[2] = {0x00, 0x50};
        // Checksum written low byte first.
        const uint8_t sum[2] = {static_cast<uint8_t>(checksum & 0xFF), static_cast<uint8_t>(checksum >> 8)};
        const uint8_t go = 0x0F;
        // The results of these three writes are not checked. The check that follows is only that
        // register 0x0009 reads 2 after 10 ms.
        CIMAX_WriteRegister(0x008D, boot, 2);
        CIMAX_WriteRegister(0x0080, sum, 2);
        CIMAX_WriteRegister(0x0082, &go, 1);
        vornal::sleep_ms(10);
        uint8_t check[2];
        uint8_t result = 0;
        if (CIMAX_ReadRegister(0x0041, check, 2) != 0 || CIMAX_ReadRegister(0x0009, &result, 1) != 0 ||
            result != 2) {
            CIMAX_LOG("%s: checking BistRom failed", "downloadFW");
            r = -1;
        }
    }
    if (r == 0) {
        CIMAX_LOG("BistRom OK. Start FW");
        r = startFirmware();
        if (r == 0)
            CIMAX_LOG("FW running OK");
        else
            CIMAX_LOG("%s: init FW failed", "downloadFW");
    }
    // Reached on every path after a successful open, so the descriptor is never leaked.
    close(fd);
    return r;
}

void* eventThread(void*) {
    uint8_t status[2];
    // Seeds presence before the rendezvous, so CIMAX_Init returns only once both channels reflect
    // the hardware. Byte 0 goes to channel 0 and byte 1 to channel 1.
    if (CIMAX_ReadRegister(0x0207, status, 2) == 0) {
        g.channel[0].present = status[0] & 1;
        g.channel[1].present = status[1] & 1;
        for (unsigned c = 0; c < 2; ++c) CIMAX_LOG("CamChain %s INS %u", CHANNEL_NAMES[c], g.channel[c].present.load());
    }
    os_rendezvous_wait(g.threadSync);
    // A handle of 0 means registration failed. The thread still runs, only without watchdog
    // supervision.
    const unsigned handle = watchdog_register_task();
    if (handle == 0) log_function(3, "cicamtask", "Couldn't register CIMAX+ SPI thread for WD");
    // Setting terminating also makes camDetect, DataAvailable and healthCheck fail from then on,
    // until clearState runs in CIMAX_Term.
    auto abort = [] {
        CIMAX_LOG("%s: thread aborted", "cimax+");
        g.terminating = true;
    };
    while (!g.terminating) {
        // The line is checked and any event is fetched under intMutex, so an event exchange never
        // interleaves with a caller's command frame.
        std::unique_lock<std::mutex> lock(g.intMutex);
        const int level = irq_line_read();
        if (level < 0) {
            abort();
            break;
        }
        if (level != g.asserted) {
            // Releases the bus before sleeping so slot operations can run while no event is
            // pending. The loop re-checks the level under the lock after each wake.
            lock.unlock();
            const int w = irq_line_wait(1000);
            if (w < 0) {
                CIMAX_LOG("%s: Interrupt wait failed (%d)", "cimax+", w);
                abort();
                break;
            }
            thread_alive(handle);
            continue;
        }
        // GET_EVENT goes out on channel 0 with no payload. The reply's bit 7 names the channel the
        // event belongs to.
        const uint8_t command[4] = {CMD_GET_EVENT, 0x01, 0x00, 0x00};
        if (spi_write_frame(command, nullptr, 0) != 0) {
            abort();
            break;
        }
        const int r = getResponse(RESPONSE_MS);
        if (r < 0) {
            CIMAX_LOG("%s: getResponse failed (%d)", "cimax+", r);
            abort();
            break;
        }
        const uint8_t code = g.header[0] & 0x7F;
        const uint8_t channel = g.header[0] >> 7;
        if (code == RSP_DATA) {
            g.channel[channel].data = 1;
            // Converting channel back to slot by XOR with 1 wakes the frame's waiter for the right
            // slot.
            LLDrv_Wake(channel ^ 1);
            thread_alive(handle);
        } else if (code == RSP_STATUS) {
            // Presence needs a payload whose first byte is exactly 1. An empty payload marks the
            // channel absent.
            g.channel[channel].present = payloadLength() >= 1 && g.payload[0] == 1 ? 1 : 0;
            LLDrv_Wake(channel ^ 1);
            thread_alive(handle);
        } else if (code == RSP_NO_EVENT) {
            CIMAX_LOG("%s: No Event", "cimax+");
        } else {
            CIMAX_LOG("%s: ***** INVALID message received :0x%02x 0x%02x 0x%02x 0x%02x. *****", "cimax+",
                      g.header[0], g.header[1], g.header[2], g.header[3]);
            abort();
            break;
        }
    }
    if (watchdog_unregister_task(handle) != 0) log_function(4, "cicamtask", "Couldn't unregister CIMAX+ SPI thread from WD");
    CIMAX_LOG("%s: thread exiting", "cimax+");
    return nullptr;
}

// Returns every field to its start value, including terminating. Called before CIMAX_Init opens
// anything and after CIMAX_Term has joined the thread. irq returns to 1, so DataAvailable uses
// cached flags until a WriteCor says otherwise.
void clearState() {
    g.asserted = 0;
    g.terminating = false;
    for (auto& c : g.channel) {
        c.present = 0;
        c.data = 0;
        c.irq = 1;
    }
    g.thread = nullptr;
    g.threadSync = nullptr;
}

// Shared teardown for every failure in CIMAX_Init after the SPI bridge opened, and for CIMAX_Term.
void releaseBus() {
    spi_close();
    irq_line_close();
    gpio_lines_release();
}

}  // namespace

// One shift step per byte. The new bit 0 is the byte's bit 0 XOR the parity of the checksum bits
// selected by 0x88B7. Bits 1–7 come from the byte XOR the shifted checksum, and the high byte from
// the shift alone. From 0, byte 0x01 gives 0x0001, then byte 0x00 gives 0x0003.
uint16_t cimax_checksum(uint16_t checksum, const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = bytes[i];
        const unsigned feedback = (b & 1u) ^ (__builtin_popcount(checksum & 0x88B7u) & 1u);
        const unsigned shifted = static_cast<unsigned>(checksum) << 1;
        checksum = static_cast<uint16_t>((shifted & 0xFF00u) | ((b ^ shifted) & 0xFEu) | feedback);
    }
    return checksum;
}

// Readable text for the 12-bit codes accessCAM extracts from CAMError replies. Unlisted codes fall
// back to a generic text.
const char* cimax_error_text(uint16_t code) {
    switch (code) {
    case 0x101: return "CAM not ready";
    case 0x201: return "CIS buffer not allocated";
    case 0x202: return "Bad CIS size (> 512 bytes)";
    case 0x203: return "CAM not activated";
    case 0x301: return "CAM not ready after software reset during write COR process";
    case 0x302: return "Checking of COR value failed";
    case 0x401: return "CAM not responding after SR bit is raised during buffer negociation phase";
    case 0x402: return "CAM buffer size length <> 2";
    case 0x403: return "CAM not ready to accept new buffer size negotiate during buffer negociation phase";
    case 0x601: return "LPDU not available";
    default: return "Unknown error code";
    }
}

// The divisor is (mbps + 863) / mbps. 72 gives 12, written as 12*4+2 = 50. A divisor above 63 is
// clamped to 63 and 254; 13 gives 67 and is clamped. Rates outside 13–108 get the 72 settings and
// are shown as 72.
cimax_gap_remover cimax_gap_remover_for(uint8_t mbps) {
    if (mbps >= 13 && mbps <= 108) {
        const unsigned divisor = (mbps + 863u) / mbps;
        if (divisor > 63) return {254, 63, mbps};
        return {static_cast<uint8_t>(divisor * 4 + 2), static_cast<uint8_t>(divisor), mbps};
    }
    return {50, 12, 72};
}

// Takes intMutex, so it must not be called by code already holding it; the mutex is not recursive.
// The reply must be 0x4D echoing both address bytes with a zero count. A failed send gives
// -ENOENT, a malformed reply -EIO.
int CIMAX_WriteRegister(uint16_t address, const uint8_t* bytes, uint8_t count) {
    std::lock_guard<std::mutex> lock(g.intMutex);
    const uint8_t header[4] = {REG_WRITE, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF),
                               count};
    if (spi_write_frame(header, bytes, count) != 0) return -ENOENT;
    const int r = getResponse(REGISTER_MS);
    if (r < 0) {
        CIMAX_LOG("%s: getResponse failed (%d)", "CIMAX_WriteRegister", r);
        return r;
    }
    if (g.header[0] != RSP_REG_WRITE || g.header[1] != header[1] || g.header[2] != header[2] || g.header[3] != 0) {
        CIMAX_LOG("%s: Invalid response received", "CIMAX_WriteRegister");
        return -EIO;
    }
    return 0;
}

// Same locking rule as CIMAX_WriteRegister. The reply must echo the address and count and carry
// exactly count bytes, or -ENXIO is returned. The buffer is only written on success.
int CIMAX_ReadRegister(uint16_t address, uint8_t* buffer, uint8_t count) {
    std::lock_guard<std::mutex> lock(g.intMutex);
    const uint8_t header[4] = {REG_READ, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF),
                               count};
    if (spi_write_frame(header, nullptr, 0) != 0) return -ENOENT;
    const int r = getResponse(REGISTER_MS);
    if (r < 0) {
        CIMAX_LOG("%s: getResponse failed (%d)", "CIMAX_ReadRegister", r);
        return r;
    }
    if (g.header[0] != RSP_REG_READ || g.header[1] != header[1] || g.header[2] != header[2] ||
        g.header[3] != count || r != 4 + count) {
        CIMAX_LOG("%s: Invalid response received", "CIMAX_ReadRegister");
        return -ENXIO;
    }
    std::memcpy(buffer, g.payload, count);
    return 0;
}

// Stops at the first failing entry and returns -1. Entries already applied stay in the chip. The
// names table is indexed by op value for failure messages.
int cimax_run_script(const REG_OP* entries, unsigned count) {
    static const char* const names[] = {"REG_OP_READ", "REG_OP_WRITE", "REG_OP_WAIT_TO_BE_SET",
                                        "REG_OP_WAIT_TO_BE_CLEARED", "REG_OP_WAIT_EQUAL", "REG_OP_LOGICAL_AND",
                                        "REG_OP_LOGICAL_OR"};
    CIMAX_LOG("Download CIMaX+ configuration(register settings)");
    for (unsigned i = 0; i < count; ++i) {
        const REG_OP& e = entries[i];
        // Only the low 8 bits of an entry's value are used as register data. WAIT_MS uses the full
        // value.
        const uint8_t value = static_cast<uint8_t>(e.value);
        uint8_t reg = 0;
        int r = 0;
        switch (e.op) {
        case REG_OP_READ:
            r = CIMAX_ReadRegister(e.address, &reg, 1);
            if (r == 0) CIMAX_LOG("Read operation: register 0x%04x = 0x%02x", e.address, reg);
            break;
        case REG_OP_WRITE:
            CIMAX_LOG("Write operation: register 0x%04x = 0x%02x", e.address, value);
            r = CIMAX_WriteRegister(e.address, &value, 1);
            break;
        case REG_OP_WAIT_TO_BE_SET:
        case REG_OP_WAIT_TO_BE_CLEARED:
        case REG_OP_WAIT_EQUAL: {
            static const char* const texts[] = {"Wait register to be set operation: register 0x%04x = 0x%02x",
                                                "Wait register to be cleared operation: register 0x%04x = 0x%02x",
                                                "Wait register to be equal operation: register 0x%04x = 0x%02x"};
            // Relies on the three wait ops being consecutive in the order names lists them.
            CIMAX_LOG(texts[e.op - REG_OP_WAIT_TO_BE_SET], e.address, value);
            const uint32_t start = vornal::ticks();
            // Polls back to back with no sleep. Each read is a full locked register exchange, so
            // other bus users can interleave between polls.
            for (;;) {
                r = CIMAX_ReadRegister(e.address, &reg, 1);
                if (r != 0) break;
                if (e.op == REG_OP_WAIT_TO_BE_SET && (reg & value) == value) break;
                if (e.op == REG_OP_WAIT_TO_BE_CLEARED && (reg & value) == 0) break;
                if (e.op == REG_OP_WAIT_EQUAL && reg == value) break;
                // A chip that never settles would hold the caller for ever
                // while spinning the bus.
                if (vornal::ticks() - start > SCRIPT_WAIT_TICKS) {
                    r = -ETIMEDOUT;
                    break;
                }
            }
            break;
        }
        case REG_OP_LOGICAL_AND:
        case REG_OP_LOGICAL_OR:
            CIMAX_LOG(e.op == REG_OP_LOGICAL_AND ? "Logical AND operation: register 0x%04x = 0x%02x"
                                                 : "Logical OR operation: register 0x%04x = 0x%02x",
                      e.address, value);
            r = CIMAX_ReadRegister(e.address, &reg, 1);
            if (r != 0) {
                CIMAX_LOG("FAILED at %s operation %u (reading). Code %d", names[e.op], i, r);
                return -1;
            }
            reg = e.op == REG_OP_LOGICAL_AND ? (reg & value) : (reg | value);
            r = CIMAX_WriteRegister(e.address, &reg, 1);
            if (r != 0) {
                CIMAX_LOG("FAILED at %s operation %u (writing). Code %d", names[e.op], i, r);
                return -1;
            }
            // AND and OR report their own failures above, so they bypass the shared check after
            // the switch.
            continue;
        case REG_OP_WAIT_MS:
            CIMAX_LOG("Wait for %d ms", e.value);
            vornal::sleep_ms(e.value);
            continue;
        default:
            CIMAX_LOG("Invalid operation 0x%02x", e.op);
            return -1;
        }
        if (r != 0) {
            CIMAX_LOG("FAILED at %s operation %u. Code %d", names[e.op], i, r);
            return -1;
        }
    }
    CIMAX_LOG("Cfg applied OK");
    return 0;
}

int CIMAX_Init() {
    CIMAX_LOG("%s: %u CAM mode", "CIMAX_Init", 2u);
    clearState();
    if (spi_bridge_open(SPI_MODE, SPI_HZ) != 0) {
        CIMAX_LOG("%s: SPI init failed", "CIMAX_Init");
        // GPIO and interrupt lines are not yet open, so only the SPI side is closed here.
        spi_close();
        return -1;
    }
    // r carries the first failure of GPIO setup or interrupt-line opening into the shared check
    // below.
    int r = gpio_lines_setup_cimax();
    if (r < 0) {
        vornal::logSys(LOG_CRIT, "GPIO Init failed (%d).", r);
    } else if ((r = irq_line_open()) < 0) {
        vornal::logSys(LOG_CRIT, "Interrupt Init failed (%d).", r);
    }
    if (r < 0) {
        CIMAX_LOG("%s: PIO init failed", "CIMAX_Init");
        releaseBus();
        return -1;
    }
    // Both slots are logged as powered off until the chip is running and the event thread is up.
    for (uint8_t s = 0; s < 2; ++s) capture_event(s, HW_POWER_OFF);

    uint8_t mode = 0;
    unsigned tries = 0;
    // Ten attempts at most. Each pulses reset, waits 50 ms and reads register 0x0018, where bits
    // 3–4 give the SPI mode. A read of 0x18 yields mode 3 and matches. A failing 0x0200 write is
    // only logged.
    for (;; ++tries) {
        if (cimax_reset_pulse() != 0) {
            CIMAX_LOG("%s: CIMAX+ reset failed", "CIMAX_Init");
            releaseBus();
            return -1;
        }
        vornal::sleep_ms(50);
        const uint8_t zero = 0;
        if (CIMAX_WriteRegister(0x0200, &zero, 1) != 0) CIMAX_LOG("%s: Failed to write IT_HOST_PIN_CFG on try %u", "CIMAX_Init", tries);
        uint8_t reg = 0;
        if (CIMAX_ReadRegister(0x0018, &reg, 1) != 0) {
            CIMAX_LOG("%s: Failed to read SPI mode. Retrying (%u)", "CIMAX_Init", tries);
        } else {
            mode = (reg >> 3) & 0x03;
            if (mode == SPI_MODE) break;
        }
        if (tries + 1 >= 10) {
            CIMAX_LOG("%s: SPI mode mismatch. Programmed %u. Detected %u", "CIMAX_Init", SPI_MODE, mode);
            releaseBus();
            return -1;
        }
    }
    uint8_t revision = 0;
    if (CIMAX_ReadRegister(0x004B, &revision, 1) != 0) {
        CIMAX_LOG("%s: Failed to read CIMAX+ revision", "CIMAX_Init");
        releaseBus();
        return -1;
    }
    CIMAX_LOG("%s: Cimax+ Rev %u, SPI mode %u", "CIMAX_Init", revision, mode);
    // Only logged. The line is not serviced until the event thread starts.
    if (irq_line_read() == g.asserted) CIMAX_LOG("%s: int line is asserted", "CIMAX_Init");
    if (downloadFirmware() != 0 || cimax_run_script(INIT_SCRIPT, sizeof INIT_SCRIPT / sizeof(REG_OP)) != 0) {
        releaseBus();
        return -1;
    }
    // Two parties: the event thread, after it seeds presence, and CIMAX_Init below.
    g.threadSync = os_rendezvous_create(2);
    if (g.threadSync == nullptr) {
        CIMAX_LOG("%s: hReadThreadSync init failed", "CIMAX_Init");
        releaseBus();
        return -1;
    }
    g.thread = os_thread_create(&eventThread, "cimax+", nullptr, OS_STACK_SIZE, -5, OS_SCHED_OTHER);
    if (g.thread == nullptr) {
        CIMAX_LOG("%s: hReadThread init failed", "CIMAX_Init");
        os_rendezvous_destroy(g.threadSync);
        g.threadSync = nullptr;
        releaseBus();
        return -1;
    }
    // Blocks until the event thread has read the initial presence. From here on it competes for
    // intMutex with the slot operations.
    os_rendezvous_wait(g.threadSync);
    for (uint8_t s = 0; s < 2; ++s) capture_event(s, HW_POWER_ON);
    CIMAX_LOG("%s: OK", "CIMAX_Init");
    return 0;
}

int CIMAX_Term() {
    // Set before the join so the event thread leaves its loop at the next check, at the latest
    // after its current interrupt wait returns.
    g.terminating = true;
    if (g.thread != nullptr) os_thread_join(g.thread);
    if (g.threadSync != nullptr) os_rendezvous_destroy(g.threadSync);
    releaseBus();
    // After release, clearState resets terminating, so a later CIMAX_Init starts fresh.
    clearState();
    CIMAX_LOG("%s: OK", "CIMAX_Term");
    for (uint8_t s = 0; s < 2; ++s) capture_event(s, HW_POWER_OFF);
    return 0;
}

int CIMAX_CAMReset(uint8_t slot) {
    if (badSlot(slot)) return -ECHILD;
    const uint8_t c = channelOf(slot);
    // Held across the whole reset exchange so the event thread cannot fetch an event between
    // command and reply.
    std::lock_guard<std::mutex> lock(g.intMutex);
    capture_event(slot, HW_RESET_ON);
    // Clearing the flag before the reset means data announced for the previous session is not
    // reported after it.
    g.channel[c].data = 0;
    const int r = accessCAM(c, CMD_RESET, nullptr, 0);
    if (r < 0) return r;
    if (isResponse(c, RSP_RESET_OK, 0)) {
        capture_event(slot, HW_READY_HIGH);
        capture_event(slot, HW_RESET_OFF);
        return 0;
    }
    capture_event(slot, HW_RESET_OFF);
    return unexpected("CIMAX_CAMReset");
}

int CIMAX_GetCIS(uint8_t slot, uint8_t* buffer, uint32_t size) {
    if (badSlot(slot)) return -ECHILD;
    const uint8_t c = channelOf(slot);
    std::lock_guard<std::mutex> lock(g.intMutex);
    const int r = accessCAM(c, CMD_GET_CIS, nullptr, 0);
    if (r < 0) return r;
    if (!isResponse(c, RSP_CIS, -1)) return unexpected("CIMAX_GetCIS");
    uint32_t n = payloadLength();
    // Oversized CIS data is truncated to the caller's buffer. The return value is the count
    // actually copied.
    if (n > size) {
        CIMAX_LOG("%s: CIS too big (%d)", CHANNEL_NAMES[c], static_cast<int>(n));
        n = size;
    }
    std::memcpy(buffer, g.payload, n);
    return static_cast<int>(n);
}

int CIMAX_WriteCor(uint8_t slot, uint16_t address, uint8_t* value, bool irq, int timeout) {
    if (badSlot(slot)) return -ECHILD;
    const uint8_t c = channelOf(slot);
    // Payload: big-endian COR address, the value (0 when none is given), two zero bytes, then 0x41
    // with interrupts or 0x40 without.
    uint8_t payload[7] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF),
                          value != nullptr ? *value : static_cast<uint8_t>(0), 0x00, 0x00,
                          static_cast<uint8_t>(irq ? 0x41 : 0x40), 0};
    uint16_t length = 6;
    // An optional timeout byte in 10 ms units, rounded up and capped at 63. 250 gives 26, and 1000
    // or more gives 63. A negative timeout leaves a six-byte payload.
    if (timeout >= 0) payload[length++] = static_cast<uint8_t>(std::min((timeout + 10) / 10, 63));
    std::lock_guard<std::mutex> lock(g.intMutex);
    const int r = accessCAM(c, CMD_WRITE_COR, payload, length);
    if (r < 0) return r;
    if (!isResponse(c, RSP_COR_OK, 0)) {
        CIMAX_LOG("%s: Invalid response receive", "CIMAX_WriteCor");
        return -EAGAIN;
    }
    // Only a confirmed write changes the mode, which decides whether DataAvailable polls the
    // module or trusts event flags.
    g.channel[c].irq = irq ? 1 : 0;
    return 0;
}

int CIMAX_Negotiate(uint8_t slot, uint16_t proposed) {
    if (badSlot(slot)) return -ECHILD;
    const uint8_t c = channelOf(slot);
    const uint8_t size[2] = {static_cast<uint8_t>(proposed >> 8), static_cast<uint8_t>(proposed & 0xFF)};
    std::lock_guard<std::mutex> lock(g.intMutex);
    const int r = accessCAM(c, CMD_NEGOTIATE, size, 2);
    if (r < 0) return r;
    // The reply must carry exactly two bytes, the module's chosen size.
    if (!isResponse(c, RSP_NEGOTIATED, 2)) return unexpected("CIMAX_Negotiate");
    capture_data(slot, CAP_HOST_TO_MODULE, g.payload, 2);
    // Big-endian size the module accepted; 0x04 0x00 returns 1024.
    return g.payload[0] * 256 + g.payload[1];
}

int CIMAX_WriteLPDU(uint8_t slot, const uint8_t* lpdu, uint16_t length) {
    if (badSlot(slot)) return -ECHILD;
    const uint8_t c = channelOf(slot);
    std::lock_guard<std::mutex> lock(g.intMutex);
    const int r = accessCAM(c, CMD_WRITE_LPDU, lpdu, length);
    if (r < 0) return r;
    if (isResponse(c, RSP_WRITE_OK, 0)) return 0;
    // A data-ready reply in place of the write acknowledgement becomes -EXDEV.
    if (isResponse(c, RSP_DATA, 0)) return -EXDEV;
    return unexpected("CIMAX_WriteLPDU");
}

int CIMAX_ReadLPDU(uint8_t slot, uint8_t* buffer, uint16_t size) {
    if (badSlot(slot)) return -ECHILD;
    const uint8_t c = channelOf(slot);
    std::lock_guard<std::mutex> lock(g.intMutex);
    const int r = accessCAM(c, CMD_READ_LPDU, nullptr, 0);
    if (r < 0) return r;
    if (!isResponse(c, RSP_LPDU, -1)) return unexpected("CIMAX_ReadLPDU");
    uint32_t n = payloadLength();
    if (n > size) {
        CIMAX_LOG("%s: LPDU too big (%d)", CHANNEL_NAMES[c], static_cast<int>(n));
        n = size;
    }
    std::memcpy(buffer, g.payload, n);
    // The flag is cleared after a successful read. A new RSP_DATA event sets it again.
    g.channel[c].data = 0;
    return static_cast<int>(n);
}

int CIMAX_DataAvailable(uint8_t slot, uint8_t* available) {
    if (badSlot(slot)) return -ECHILD;
    if (g.terminating) return -EEXIST;
    const uint8_t c = channelOf(slot);
    *available = 0;
    // In interrupt mode the event thread's flag answers without bus access or locking.
    if (g.channel[c].irq != 0) {
        *available = g.channel[c].data;
        return 0;
    }
    std::lock_guard<std::mutex> lock(g.intMutex);
    const int r = accessCAM(c, CMD_DATA_STATUS, nullptr, 0);
    if (r < 0) return r;
    if (!isResponse(c, RSP_DATA_STATUS, 1)) return unexpected("CIMAX_DataAvailable");
    *available = g.payload[0] >> 7;
    return 0;
}

int CIMAX_Route_TS(uint8_t slot, int mode) {
    if (badSlot(slot)) return -ECHILD;
    const char* name = CHANNEL_NAMES[channelOf(slot)];
    cimax_gap_remover gap{0, 0, 0};
    // Mode 0 bypasses the gap remover and writes 0 as its setting. Other modes derive it from the
    // module's maximum bitrate.
    if (mode == 0) {
        CIMAX_LOG("%s: CamChain %s - Route %u Gap Remover Bypassed", "CIMAX_Route_TS", name, static_cast<unsigned>(mode));
    } else {
        gap = cimax_gap_remover_for(ci_task().get_cam_max_bitrate(slot));
        CIMAX_LOG("%s: CamChain %s - Route %u Bitrate %u Gap Remover Divisor %u", "CIMAX_Route_TS", name,
                  static_cast<unsigned>(mode), gap.shown, gap.divisor);
    }
    std::lock_guard<std::mutex> lock(g.routeMutex);
    uint8_t a = 0, b = 0;
    // Both routing registers are read before the preamble runs and written back afterwards with
    // only this slot's fields changed.
    CIMAX_ReadRegister(0x0230, &a, 1);
    CIMAX_ReadRegister(0x022F, &b, 1);
    if (cimax_run_script(ROUTE_PREAMBLE[slot], 16) != 0) return -1;
    if (slot == 0) {
        // Slot 0 owns the low nibble of 0x022F and bits 4–6 of 0x0230. Mode 2 sets 0x05 and 0x60.
        // Modes other than 0–2 leave both fields cleared.
        b &= 0xF0;
        a &= 0x8F;
        if (mode == 0) b |= 0x01;
        if (mode == 1) b |= 0x01, a |= 0x60;
        if (mode == 2) b |= 0x05, a |= 0x60;
    } else {
        // Slot 1 owns the high nibble of 0x022F and bits 0–2 of 0x0230. Mode 2 sets 0x50 and 0x07.
        b &= 0x0F;
        a &= 0xF8;
        if (mode == 0) b |= 0x20;
        if (mode == 1) b |= 0x20, a |= 0x07;
        if (mode == 2) b |= 0x50, a |= 0x07;
    }
    // The results of these writes are not checked. Only the two scripts can make the call fail.
    CIMAX_WriteRegister(slot == 0 ? 0x0234 : 0x0235, &gap.value, 1);
    CIMAX_WriteRegister(0x0230, &a, 1);
    CIMAX_WriteRegister(0x022F, &b, 1);
    if (cimax_run_script(ROUTE_CLOSING[slot], 2) != 0) return -1;
    return 0;
}

void use_cimax_driver() {
    // Starts from a value-initialised table, so any operation not assigned below stays empty. The
    // frame then calls through these pointers, starting with Init.
    ci_driver = ci_driver_ops{};
    // CIMAX_Init succeeds only once the event thread runs, so interrupt-driven data flags are
    // available to the frame.
    ci_driver.buffer_size = 4096;
    ci_driver.per_slot_diagnostics = 0;
    ci_driver.irq_capable = 1;
    ci_driver.Init = &CIMAX_Init;
    ci_driver.Term = &CIMAX_Term;
    ci_driver.HWCheck = &healthCheck;
    ci_driver.CAMDetect = &camDetect;
    ci_driver.PowerCycle = &powerCycle;
    ci_driver.CAMReset = &CIMAX_CAMReset;
    ci_driver.GetCIS = &CIMAX_GetCIS;
    ci_driver.WriteCor = &CIMAX_WriteCor;
    ci_driver.Negotiate = &CIMAX_Negotiate;
    ci_driver.Route_TS = &CIMAX_Route_TS;
    ci_driver.DataAvailable = &CIMAX_DataAvailable;
    ci_driver.WriteLPDU = &CIMAX_WriteLPDU;
    ci_driver.ReadLPDU = &CIMAX_ReadLPDU;
    ci_driver.GetBitrate = &getBitrate;
}
