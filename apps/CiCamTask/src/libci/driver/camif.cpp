// The CAM interface core in the board's ECP5 FPGA: the FPGA's detection and
// configuration from its bitstream, the core's registers, the modules' I/O
// registers and attribute memory, and the PC Card and EN 50221 procedures
// on top of them.
#include "camif.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <platform/log.h>
#include <platform/paths.h>
#include <platform/ticks.h>
#include <platform/watchdog.h>

#include "ci_driver.h"
#include "frame.h"
#include "../libci.h"
#include "../libci_internal.h"
#include "spi_gpio.h"

// Opened through vornal::rootedPath by MappedFile and loaded into the FPGA by CAMIF_Init.
const char* const CAMIF_BITSTREAM_PATH = "/lib/firmware/camif_xtq.bit";

#define CAMIF_LOG(...) ci_trace(DBG_DRIVER, LOG_DEBUG, __VA_ARGS__)
#define ECP5_LOG(...) ci_trace(0x10, LOG_DEBUG, __VA_ARGS__)

namespace {

// Largest payload of one core command; tx and rx hold it after a 5-byte command header, and
// readCommand and writeCommand refuse anything longer.
constexpr uint32_t MAX_DATA = 1024;
// 16 MiB; MappedFile::open refuses larger files.
constexpr off_t MAX_BITSTREAM = 16 << 20;
// The bitstream goes out in transfers of at most this many bytes.
constexpr uint32_t BURST_CHUNK = 4000;

// Status word of the core.
constexpr int ST_DATA_READY = 0x1000;
// ST_DATA_READY with ST_BUSY clear ends readCommand's wait, ST_BUSY clear alone ends
// writeCommand's, and ST_ERROR turns a status or data read into -ENOENT.
constexpr int ST_BUSY = 0x2000;
constexpr int ST_ERROR = 0x4000;
// EN 50221 I/O register bits.
constexpr uint8_t DA = 0x80, FR = 0x40, IIR = 0x10, WE = 0x02, RE = 0x01;
// The status bits above are read from register 1 of a port's I/O space; these command bits are
// written to the same register, ORed with the port's base in writeCamData.
constexpr uint8_t HC = 0x01, SW = 0x02, SR = 0x04, RS = 0x08;
// FPGA configuration commands.
constexpr uint8_t READ_ID = 0xE0, LSC_READ_STATUS = 0x3C, ISC_ENABLE = 0xC6, ISC_DISABLE = 0x26, ISC_ERASE = 0x0E,
                  LSC_INIT_ADDRESS = 0x46, LSC_BITSTREAM_BURST = 0x7A;

// Per-port state, indexed by port; a slot maps to port slot ^ 1.
struct camif_port {
    // 255 never equals a sync value, which is masked to 0..3, so the first GetBitrate always logs.
    uint8_t lastSync = 255;
    uint8_t pending = 0;  // 1 reset waiting for RDY, 2 COR written waiting for FR
    // Ticks at the start of a reset or COR write; the -EBUSY windows in CAMIF_CAMReset and
    // CAMIF_WriteCor are measured from it.
    uint32_t stamp = 0;
    // Set by updatePresence from whichever thread holds the bus, cleared by the interrupt thread
    // as it wakes the slot.
    std::atomic<uint8_t> changed{0};
    // 1 while the status word shows a card; camDetect reads it without touching the bus.
    std::atomic<uint8_t> present{0};
    uint8_t base = 0;  // command register base value: 0x80 in interrupt mode
    // The TS clock divisor last written; GetBitrate reports 864 / divisor, so the default 12 gives
    // 72.
    uint8_t divisor = 12;
};

// One instance, g, shared by the driver's calls and its interrupt thread.
struct camif_state {
    // The IRQ line level that counts as asserted; 0 here.
    uint8_t asserted = 0;
    // Ends the interrupt thread; set by CAMIF_Term, or by the thread itself when the IRQ line
    // fails, after which camDetect, DataAvailable and healthCheck refuse.
    std::atomic<bool> terminating{false};
    camif_port port[2];
    // Shared transfer buffers; every use is under spi.
    uint8_t tx[5 + MAX_DATA] = {};
    uint8_t rx[5 + MAX_DATA] = {};
    os_thread* thread = nullptr;
    os_rendezvous* threadSync = nullptr;
    // Recursive because writeCamData and readCamData hold it across whole exchanges while the
    // register calls inside lock it again.
    std::recursive_mutex spi;
    // Serialises CAMIF_Route_TS so one port's divisor and routing writes are not interleaved with
    // another call's.
    std::mutex route;
};

camif_state g;

// Indexed by port: port 0 is CamB and port 1 CamA, so slot 0 logs as CamA.
const char* const PORT_NAMES[2] = {"CamB", "CamA"};

// Only slots 0 and 1 exist; callers answer -ECHILD for others.
bool badSlot(uint8_t slot) { return slot > 1; }
// Slot 0 is port 1 and slot 1 port 0; calls back into the slot layer use port ^ 1.
uint8_t portOf(uint8_t slot) { return slot ^ 1; }

// Called at the start of CAMIF_Init so state from an earlier run does not carry over; asserted and
// the buffers are left as they are.
void resetState() {
    g.terminating = false;
    for (auto& p : g.port) {
        p.lastSync = 255;
        p.pending = 0;
        p.stamp = 0;
        p.changed = 0;
        p.present = 0;
        p.base = 0;
        p.divisor = 12;
    }
    g.thread = nullptr;
    g.threadSync = nullptr;
}

// One full-duplex transfer of n bytes of g.tx into g.rx.
bool transfer(uint32_t n) {
    // Success only when spi_message reports all n bytes moved.
    spidev_transfer t;
    t.tx = g.tx;
    t.rx = g.rx;
    t.len = n;
    return spi_message(&t, 1) == static_cast<int>(n);
}

// Bit p of the status word is port p's presence, so 0x0001 means a card on port 0 only. exchange
// marks a change only on a transition; a present card in interrupt mode (base nonzero) whose bit
// 0x10 << p is clear is flagged as changed too.
void updatePresence(int status) {
    for (unsigned p = 0; p < 2; ++p) {
        const uint8_t now = (status >> p) & 1;
        if (g.port[p].present.exchange(now) != now) g.port[p].changed = 1;
        if (now != 0 && (status & (0x10 << p)) == 0 && g.port[p].base != 0) g.port[p].changed = 1;
    }
}

// ---- the FPGA's configuration port ----

uint32_t ecp5Read(uint8_t command) {
    // Two transfers in one message: the 4-byte command, then 4 bytes read after a 5 ms delay,
    // assembled most significant byte first.
    const uint8_t out[4] = {command, 0, 0, 0};
    uint8_t in[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    spidev_transfer t[2];
    t[0].tx = out;
    t[0].len = 4;
    t[0].delay_usecs = 1;
    t[1].rx = in;
    t[1].len = 4;
    t[1].bits_per_word = 8;
    t[1].delay_usecs = 5000;
    if (spi_message(t, 2) < 0) {
        ECP5_LOG("Failed to read ECP5 register");
        // All ones on failure, a value ecp5_accepted_id does not accept.
        return 0xFFFFFFFF;
    }
    return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
}

int ecp5Command(uint8_t command) {
    const uint8_t out[4] = {command, 0, 0, 0};
    spidev_transfer t;
    t.tx = out;
    t.len = 4;
    t.delay_usecs = 1;
    if (spi_message(&t, 1) < 0) {
        ECP5_LOG("Failed to write ECP5 register");
        return -1;
    }
    return 0;
}

// Up to 10 status reads 100 us apart, about 1 ms, until bit 12 clears; a failed read gives all
// ones, with bit 12 set, so it counts as still busy.
int ecp5WaitBusy() {
    uint32_t status = 0;
    for (int i = 0; i < 10; ++i) {
        status = ecp5Read(LSC_READ_STATUS);
        if ((status & (1u << 12)) == 0) return 0;
        bridge_sleep_us(100);
    }
    ECP5_LOG("error: operation timed out (status: 0x%08x)", status);
    return -1;
}

int ecp5CommandAndWait(uint8_t command) { return ecp5Command(command) == 0 && ecp5WaitBusy() == 0 ? 0 : -1; }

int loadBitstream(const uint8_t* bytes, size_t length) {
    // The steps run in order: enable, erase, reset the address, then the burst; the enable-bits
    // and done-bit checks only log.
    if (ecp5CommandAndWait(ISC_ENABLE) != 0) return -1;
    uint32_t status = ecp5Read(LSC_READ_STATUS);
    if (((status >> 9) & 3) != 3) ECP5_LOG("enable bits not set: 0x%08x", status);
    if (ecp5CommandAndWait(ISC_ERASE) != 0 || ecp5Command(LSC_INIT_ADDRESS) != 0) return -1;
    const uint8_t burst[4] = {LSC_BITSTREAM_BURST, 0, 0, 0};
    spidev_transfer t;
    t.tx = burst;
    t.len = 4;
    t.cs_change = 1;  // chip select stays asserted for the data
    if (spi_message(&t, 1) < 0) {
        ECP5_LOG("error: burst cmd ioctl failed");
        return -1;
    }
    // Each chunk but the last keeps chip select asserted: 10000 bytes go as 4000, 4000 and 2000,
    // only the last with cs_change 0.
    for (size_t at = 0; at < length; at += BURST_CHUNK) {
        spidev_transfer d;
        d.tx = bytes + at;
        d.len = static_cast<uint32_t>(std::min<size_t>(BURST_CHUNK, length - at));
        d.cs_change = at + d.len < length ? 1 : 0;
        if (spi_message(&d, 1) < 0) {
            ECP5_LOG("error: burst data ioctl failed");
            return -1;
        }
    }
    // Then the busy wait, the done bit 8 check, which only logs, and the disable.
    if (ecp5WaitBusy() != 0) return -1;
    status = ecp5Read(LSC_READ_STATUS);
    if ((status & (1u << 8)) == 0) ECP5_LOG("done bit not set: 0x%08x", status);
    return ecp5CommandAndWait(ISC_DISABLE);
}

// ---- the core's commands ----

int readData(uint8_t* buffer, uint32_t n) {
    std::lock_guard<std::recursive_mutex> lock(g.spi);
    // Read-data command: 0x82 and a zero byte, then n zero bytes clocked out while status and data
    // come back; the first two received bytes are the status word and the data follow.
    g.tx[0] = 0x82;
    std::memset(g.tx + 1, 0, 1 + n);
    if (!transfer(2 + n)) {
        CAMIF_LOG("%s: SPI Command failed", "camif_read_data");
        return -ENOENT;
    }
    const int status = (g.rx[0] << 8) | g.rx[1];
    if ((status & ST_ERROR) != 0) {
        CAMIF_LOG("%s: CAMIF returned error", "camif_read_data");
        return -ENOENT;
    }
    std::memcpy(buffer, g.rx + 2, n);
    // A non-negative status word on success, so callers test only for r < 0.
    return status;
}

// 600 ns per byte rounded up to whole microseconds: 1024 bytes wait 615 us, 1 byte 1 us, 0 bytes
// none.
void sleepPerByte(uint32_t n) { bridge_sleep_us((600 * n + 999) / 1000); }

// A read command, the wait for its data and the data: 0, or an error.
int readCommand(const char* name, uint8_t code, uint16_t address, uint8_t* buffer, uint32_t n, int polls, int port) {
    // -1 for a null buffer or more than MAX_DATA bytes, before the bus is touched.
    if (buffer == nullptr || n > MAX_DATA) {
        CAMIF_LOG("%s: Illegal parameters", name);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(g.spi);
    // Header: command code, 16-bit address, 16-bit length, each most significant byte first;
    // address 0x0201 with n 2 gives code, 0x02, 0x01, 0x00, 0x02.
    const uint8_t command[5] = {code, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF),
                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)};
    std::memcpy(g.tx, command, 5);
    if (!transfer(5)) {
        CAMIF_LOG("%s: SPI Command failed", name);
        return -ENOENT;
    }
    // Only transfers to a card's memory wait for the bytes to cross before polling; register
    // commands poll at once.
    if (port >= 0) sleepPerByte(n);
    bool ready = false;
    // polls status reads 10 us apart, 9 for core registers and 99 for a card's memory; every poll
    // also refreshes presence.
    for (int i = 0; i < polls; ++i) {
        const int status = camif_read_status();
        if (status < 0) return status;
        updatePresence(status);
        if ((status & (ST_DATA_READY | ST_BUSY)) == ST_DATA_READY) {
            ready = true;
            break;
        }
        bridge_sleep_us(10);
    }
    if (!ready) {
        CAMIF_LOG("%s: Command timed out", name);
        return -ESRCH;
    }
    const int r = readData(buffer, n);
    if (r < 0) return r;
    // A card that vanished during the command fails it with -ENOMEM even though the data came
    // back.
    if (port >= 0 && g.port[port].present == 0) return -ENOMEM;
    return 0;
}

int writeCommand(const char* name, uint8_t code, uint16_t address, const uint8_t* bytes, uint32_t n, int polls,
                 int port) {
    if (bytes == nullptr || n > MAX_DATA) {
        CAMIF_LOG("%s: Illegal parameters", name);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(g.spi);
    const uint8_t command[5] = {code, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF),
                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)};
    std::memcpy(g.tx, command, 5);
    std::memcpy(g.tx + 5, bytes, n);
    if (!transfer(5 + n)) {
        CAMIF_LOG("%s: SPI Command failed", name);
        return -ENOENT;
    }
    // As in readCommand only port transfers wait per byte; here ST_BUSY clearing alone ends the
    // poll.
    if (port >= 0) sleepPerByte(n);
    int status = 0;
    bool done = false;
    for (int i = 0; i < polls; ++i) {
        status = camif_read_status();
        if (status < 0) return status;
        updatePresence(status);
        if ((status & ST_BUSY) == 0) {
            done = true;
            break;
        }
        bridge_sleep_us(10);
    }
    if (!done) {
        // I/O and register writes log the low status byte and the size on time-out.
        if (code == 0x88 || code == 0x89)
            CAMIF_LOG("%s: Command timed out. Status %02x Size %u", name, status & 0xFF, n);
        else
            CAMIF_LOG("%s: Command timed out", name);
        return -ESRCH;
    }
    if (port >= 0 && g.port[port].present == 0) return -ENOMEM;
    return 0;
}

// Port registers sit 16 apart: offset 0x0100 is 0x0100 on port 0 and 0x0110 on port 1.
uint16_t portRegister(uint8_t port, uint16_t offset) { return static_cast<uint16_t>(offset + 16 * port); }

int readPortRegister(uint8_t port, uint16_t offset, uint8_t* value) {
    return camif_read_registers(portRegister(port, offset), value, 1);
}
int writePortRegister(uint8_t port, uint16_t offset, uint8_t value) {
    return camif_write_registers(portRegister(port, offset), &value);
}

// Reads port register 0x0100 every 10 ms: bit 0 clear gives -ENOMEM, bit 1 equal to level gives 0,
// more than 5 ticks gives -EINVAL; the WriteCor log counts a tick as 10 ms.
int readyWait(uint8_t port, int level) {
    const uint32_t start = vornal::ticks();
    for (;;) {
        vornal::sleep_ms(10);
        if (vornal::ticks() - start > 5) return -EINVAL;
        uint8_t status = 0;
        const int r = readPortRegister(port, 0x0100, &status);
        if (r < 0) return r;
        if ((status & 1) == 0) return -ENOMEM;
        if (((status >> 1) & 1) == level) return 0;
    }
}

// Register 1 of a port's I/O space is read as the status; writeCommandRegister writes the same
// register as the command.
int readIoStatus(uint8_t port, uint8_t* status) { return camif_read_io_memory(port, 1, status, 1, false); }

// Waits until (status & mask) == value, reading every 10 ms; timeoutMs becomes ticks by dividing
// by 10, so 50 ms allows 5 ticks, then -ENOTTY. IIR on a CI+ slot stops it with -EROFS.
int statusWait(uint8_t port, uint8_t mask, uint8_t value, uint32_t timeoutMs) {
    const uint32_t start = vornal::ticks();
    for (;;) {
        vornal::sleep_ms(10);
        if (vornal::ticks() - start > timeoutMs / 10) return -ENOTTY;
        uint8_t status = 0;
        const int r = readIoStatus(port, &status);
        if (r < 0) return r;
        if ((status & IIR) != 0 && LLDrv_IsCIPlus(port ^ 1)) return -EROFS;
        if ((status & mask) == value) return 0;
    }
}

int writeCommandRegister(uint8_t port, uint8_t value) { return camif_write_io_memory(port, 1, &value, 1, false); }

// Holds the bus for the whole exchange so no other command comes between setting HC and clearing
// it.
int writeCamData(uint8_t port, const uint8_t* bytes, uint32_t n) {
    const char* name = PORT_NAMES[port];
    std::lock_guard<std::recursive_mutex> lock(g.spi);
    int r = writeCommandRegister(port, g.port[port].base | HC);
    if (r < 0) {
        CAMIF_LOG("%s: HC set failed (%d)", name, r);
        return r;
    }
    uint8_t status = 0;
    int result = readIoStatus(port, &status);
    if (result == 0 && (status & IIR) != 0 && LLDrv_IsCIPlus(port ^ 1)) result = -EROFS;
    if (result < 0) {
        CAMIF_LOG("%s: status read failed (%d)", name, result);
        return result;
    }
    // Only with FR set: the size goes least significant byte first to registers 2 and 3, then the
    // data to register 0; 300 bytes write 0x2C, 0x01. WE still set afterwards gives -EFBIG.
    if ((status & FR) != 0) {
        const uint8_t size[2] = {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
        if ((r = camif_write_io_memory(port, 2, size, 2, true)) < 0) {
            CAMIF_LOG("%s: SIZE_LS/MS write failed (%d)", name, r);
            return r;
        }
        if ((r = camif_write_io_memory(port, 0, bytes, n, false)) < 0) {
            CAMIF_LOG("%s: write failed (%d)", name, r);
            return r;
        }
        result = readIoStatus(port, &status);
        if (result == 0 && (status & IIR) != 0 && LLDrv_IsCIPlus(port ^ 1)) result = -EROFS;
        if (result < 0) {
            CAMIF_LOG("%s: status read failed (%d)", name, result);
            return result;
        }
        if ((status & WE) != 0) {
            CAMIF_LOG("%s: CAM has set WE (%02x)", name, status);
            result = -EFBIG;
        }
    } else {
        CAMIF_LOG("%s: CAM busy (%02x)", name, status);
        // FR clear gives -ENOTBLK, kept while HC is still cleared below.
        result = -ENOTBLK;
    }
    // The clear runs after the FR, WE and busy outcomes alike; its own failure replaces result.
    if ((r = writeCommandRegister(port, g.port[port].base)) < 0) {
        CAMIF_LOG("%s: HC clear failed (%d)", name, r);
        return r;
    }
    return result;
}

int readCamData(uint8_t port, uint8_t* buffer, uint32_t* length, uint32_t max) {
    const char* name = PORT_NAMES[port];
    std::lock_guard<std::recursive_mutex> lock(g.spi);
    uint8_t size[2] = {};
    int r = camif_read_io_memory(port, 2, size, 2, true);
    if (r < 0) {
        CAMIF_LOG("%s: SIZE_LS/MS read failed (%d)", name, r);
        return r;
    }
    // Size bytes come least significant first: 0x2C, 0x01 is 300. More than max gives -EDOM before
    // any data is read.
    const uint32_t n = size[0] + 256u * size[1];
    if (n > max) {
        CAMIF_LOG("%s: bad size (%u)", name, n);
        return -EDOM;
    }
    if ((r = camif_read_io_memory(port, 0, buffer, n, false)) < 0) {
        CAMIF_LOG("%s: read failed (%d)", name, r);
        return r;
    }
    uint8_t status = 0;
    if ((r = readIoStatus(port, &status)) < 0) {
        CAMIF_LOG("%s: status read failed (%d)", name, r);
        return r;
    }
    if ((status & IIR) != 0 && LLDrv_IsCIPlus(port ^ 1)) return -EROFS;
    // RE after the read gives -ETXTBSY; *length is set only on full success.
    if ((status & RE) != 0) {
        CAMIF_LOG("%s: CAM has set RE", name);
        return -ETXTBSY;
    }
    *length = n;
    return 0;
}

int healthCheck(uint8_t, lldrv_slot*, uint32_t) {
    if (g.terminating) return -1;
    uint8_t version[2];
    // The same version registers and value CAMIF_Init checks; -1 while terminating or for any
    // other version.
    const int r = camif_read_registers(0x0000, version, 2);
    if (r < 0) return r;
    return version[0] == 0x00 && version[1] == 0x13 ? 0 : -1;
}

int camDetect(uint8_t slot, uint8_t* present) {
    // Returns the cached presence without touching the bus; status polls and the interrupt thread
    // keep it current.
    if (badSlot(slot)) return -ECHILD;
    if (g.terminating) return -EEXIST;
    *present = g.port[portOf(slot)].present;
    return 0;
}

void* interruptThread(void*) {
    // Interrupts are enabled through register 5 before the rendezvous, so CAMIF_Init returns only
    // after this write.
    const uint8_t enable = 3;
    camif_write_registers(0x0005, &enable);
    os_rendezvous_wait(g.threadSync);
    // Handle 0 means no watchdog registration; the thread runs regardless.
    const unsigned handle = watchdog_register_task();
    if (handle == 0) log_function(3, "cicamtask", "Couldn't register CAMIF interrupt thread for WD");
    auto abort = [] {
        CAMIF_LOG("%s: thread aborted", "camif");
        g.terminating = true;
    };
    while (!g.terminating) {
        const int level = irq_line_read();
        if (level < 0) {
            CAMIF_LOG("error (%d) reading CI IRQ", level);
            abort();
            break;
        }
        // Line not at the asserted level: wait up to 1000 on it, report alive and look again. An
        // error reading or waiting stops the thread and sets terminating.
        if (level != g.asserted) {
            const int w = irq_line_wait(1000);
            if (w < 0) {
                CAMIF_LOG("%s: Interrupt wait failed (%d)", "camif", w);
                abort();
                break;
            }
            thread_alive(handle);
            continue;
        }
        thread_alive(handle);
        {
            std::lock_guard<std::recursive_mutex> lock(g.spi);
            // Command 0x80 returns the latched status word; a failed transfer leaves latched at 0.
            g.tx[0] = 0x80;
            g.tx[1] = 0x00;
            int latched = 0;
            if (!transfer(2))
                CAMIF_LOG("%s: SPI Command failed", "camif_clear_interrupt");
            else
                latched = (g.rx[0] << 8) | g.rx[1];
            const int status = camif_read_status();
            // Presence is refreshed from the current low byte with bits 8 to 14 of both the
            // current and the latched word ORed in; bit 15 is dropped.
            if (status >= 0) updatePresence((status & 0xFF) | (status & 0x7F00) | (latched & 0x7F00));
        }
        // Slots are woken after the bus lock is released, each changed port as slot p ^ 1, its
        // flag cleared in the same step.
        for (uint8_t p = 0; p < 2; ++p)
            if (g.port[p].changed.exchange(0) != 0) LLDrv_Wake(p ^ 1);
    }
    if (watchdog_unregister_task(handle) != 0)
        log_function(4, "cicamtask", "Couldn't unregister CAMIF interrupt thread from WD");
    CAMIF_LOG("%s: thread exiting", "camif");
    return nullptr;
}

// Undoes the SPI, IRQ and GPIO setup; every CAMIF_Init failure after the IRQ line opened goes
// through it.
void releaseBus() {
    spi_close();
    irq_line_close();
    gpio_lines_release();
}

// The bitstream file mapped whole, unmapped and closed at the end of scope.
struct MappedFile {
    int fd = -1;
    void* data = MAP_FAILED;
    size_t size = 0;
    ~MappedFile() {
        if (data != MAP_FAILED) munmap(data, size);
        if (fd >= 0) close(fd);
    }
    // fd is kept even when the checks fail so the destructor closes it; only a regular, nonempty
    // file of at most MAX_BITSTREAM bytes is mapped.
    bool open(const char* path) {
        fd = ::open(vornal::rootedPath(path).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st{};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > MAX_BITSTREAM)
            return false;
        size = static_cast<size_t>(st.st_size);
        data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        return data != MAP_FAILED;
    }
};

}  // namespace

// Only these five IDs count as an ECP5; ecp5Read's all-ones failure value is not among them.
bool ecp5_accepted_id(uint32_t id) {
    return id == 0x01113043 || id == 0x41113043 || id == 0x81112043 || id == 0x21111043 || id == 0x01112043;
}

// Outside 13..108 the default is divisor 12, shown as 72; otherwise the divisor is 864 / mbps
// rounded up and capped at 63: 72 gives 12, 100 gives 9, and 13 gives 67, capped to 63.
camif_divisor camif_divisor_for(uint8_t mbps) {
    if (mbps < 13 || mbps > 108) return {12, 72};
    return {static_cast<uint8_t>(std::min((mbps + 863u) / mbps, 63u)), mbps};
}

// Status command 0x81; -ENOENT for a short transfer or with ST_ERROR set, otherwise the 16-bit
// status, which is never negative.
int camif_read_status() {
    std::lock_guard<std::recursive_mutex> lock(g.spi);
    g.tx[0] = 0x81;
    g.tx[1] = 0x00;
    if (!transfer(2)) {
        CAMIF_LOG("%s: SPI Command failed", "camif_read_status");
        return -ENOENT;
    }
    const int status = (g.rx[0] << 8) | g.rx[1];
    if ((status & ST_ERROR) != 0) {
        CAMIF_LOG("%s: CAMIF returned error", "camif_read_status");
        return -ENOENT;
    }
    return status;
}

int camif_read_registers(uint16_t address, uint8_t* buffer, uint32_t n) {
    // Core registers take 9 polls and no port, so there is no per-byte wait and no presence check.
    return readCommand("camif_read_registers", 0x85, address, buffer, n, 9, -1);
}

int camif_write_registers(uint16_t address, const uint8_t* value) {
    return writeCommand("camif_write_registers", 0x89, address, value, 1, 9, -1);
}

// Port p's I/O registers start at 0x0200 + 16 x p; consecutive picks one of two command codes, the
// callers passing true for the two size registers and false for the data register.
int camif_read_io_memory(uint8_t port, uint8_t reg, uint8_t* buffer, uint32_t n, bool consecutive) {
    return readCommand("camif_read_io_memory", consecutive ? 0x85 : 0x84, static_cast<uint16_t>(0x0200 + 16 * port + reg),
                       buffer, n, 99, port);
}

int camif_write_io_memory(uint8_t port, uint8_t reg, const uint8_t* bytes, uint32_t n, bool consecutive) {
    return writeCommand("camif_write_io_memory", consecutive ? 0x89 : 0x88, static_cast<uint16_t>(0x0200 + 16 * port + reg),
                        bytes, n, 99, port);
}

// Port p's attribute memory starts at 0x4000 + 0x1000 x p: address 0x0200 on port 1 is 0x5200.
int camif_read_attribute_memory(uint8_t port, uint16_t address, uint8_t* buffer, uint32_t n) {
    return readCommand("camif_read_attribute_memory", 0x86, static_cast<uint16_t>(0x4000 + 0x1000 * port + address),
                       buffer, n, 99, port);
}

int camif_write_attribute_memory(uint8_t port, uint16_t address, const uint8_t* value) {
    return writeCommand("camif_write_attribute_memory", 0x8A, static_cast<uint16_t>(0x4000 + 0x1000 * port + address),
                        value, 1, 99, port);
}

// Leaves nothing open: the reset line goes back to 0 and the GPIO lines and SPI are released
// whatever the ID.
bool ecp5_detect() {
    if (spi_open() < 0) {
        spi_close();
        return false;
    }
    // The probe runs at 10 MHz; CAMIF_Init opens the bridge at 12 MHz.
    spi_set_mode_speed(0, 10000000);
    if (gpio_lines_setup_ecp5() < 0) CAMIF_LOG("%s: PIO_init() failed", "ecp5_detect");
    vornal::sleep_ms(2);
    reset_line_write(1);
    vornal::sleep_ms(100);
    const uint32_t id = ecp5Read(READ_ID);
    const bool found = ecp5_accepted_id(id);
    if (found) vornal::logSys(LOG_NOTICE, "ECP5 Device ID: 0x%x", id);
    reset_line_write(0);
    gpio_lines_release();
    spi_close();
    return found;
}

int CAMIF_Init() {
    // Order: GPIO, IRQ line, SPI, bitstream, version check, port defaults, then the interrupt
    // thread; each failure releases what was set up and returns -1.
    resetState();
    if (gpio_lines_setup_ecp5() < 0) {
        CAMIF_LOG("%s: PIO_init() failed", "CAMIF_Init");
        gpio_lines_release();
        return -1;
    }
    if (irq_line_open() < 0) {
        gpio_lines_release();
        return -1;
    }
    vornal::sleep_ms(20);
    // Only logged.
    if (irq_line_read() == g.asserted) CAMIF_LOG("%s: int line is asserted", "CAMIF_Init");
    if (spi_bridge_open(0, 12000000) != 0) {
        releaseBus();
        return -1;
    }
    uint8_t version[2] = {};
    {
        // The mapping lasts to the end of this block, once the bitstream is in the FPGA.
        MappedFile bitstream;
        if (!bitstream.open(CAMIF_BITSTREAM_PATH)) {
            releaseBus();
            return -1;
        }
        vornal::sleep_ms(2);
        reset_line_write(1);
        vornal::sleep_ms(100);
        if (loadBitstream(static_cast<const uint8_t*>(bitstream.data), bitstream.size) != 0) {
            releaseBus();
            return -1;
        }
        vornal::sleep_ms(100);
    }
    if (camif_read_registers(0x0000, version, 2) != 0) {
        CAMIF_LOG("%s: CAMIF core read failed", "CAMIF_Init");
        releaseBus();
        return -1;
    }
    const unsigned v = version[0] * 256u + version[1];
    // Any version but 0x0013 aborts.
    if (v != 0x0013) {
        CAMIF_LOG("%s: Unexpected CAMIF version: %04x", "CAMIF_Init", v);
        releaseBus();
        return -1;
    }
    CAMIF_LOG("%s: %u CAM mode. CAMIF version %04x", "CAMIF_Init", 2u, v);
    // Each port starts powered off with control 0, divisor 12 and routing 0xEB, the routing value
    // Route_TS writes for mode 0.
    for (uint8_t p = 0; p < 2; ++p) {
        capture_event(p, HW_POWER_OFF);
        writePortRegister(p, 0x0101, 0x00);
        writePortRegister(p, 0x0102, 12);
        writePortRegister(p, 0x0103, 0xEB);
    }
    // Two parties: this call and the interrupt thread, which waits after enabling interrupts.
    g.threadSync = os_rendezvous_create(2);
    if (g.threadSync == nullptr) {
        CAMIF_LOG("%s: interruptThreadSync init failed", "CAMIF_Init");
        releaseBus();
        return -1;
    }
    g.thread = os_thread_create(&interruptThread, "camif", nullptr, OS_STACK_SIZE, -5, OS_SCHED_OTHER);
    if (g.thread == nullptr) {
        CAMIF_LOG("%s: interruptThread init failed", "CAMIF_Init");
        os_rendezvous_destroy(g.threadSync);
        g.threadSync = nullptr;
        releaseBus();
        return -1;
    }
    // Returns only once the thread has enabled interrupts.
    os_rendezvous_wait(g.threadSync);
    return 0;
}

int CAMIF_Term() {
    // The thread sees terminating on its next pass and is joined before the bus closes under it.
    g.terminating = true;
    if (g.thread != nullptr) os_thread_join(g.thread);
    if (g.threadSync != nullptr) os_rendezvous_destroy(g.threadSync);
    g.thread = nullptr;
    g.threadSync = nullptr;
    reset_line_write(0);
    releaseBus();
    for (uint8_t s = 0; s < 2; ++s) capture_event(s, HW_POWER_OFF);
    return 0;
}

int CAMIF_CAMPower(uint8_t slot, bool on) {
    if (badSlot(slot)) return -ECHILD;
    const uint8_t p = portOf(slot);
    uint8_t status = 0;
    int r = readPortRegister(p, 0x0100, &status);
    if (r < 0) return r;
    // Status bit 0x04 set: control is cleared first, off stops there and on goes on to the
    // power-up. Bit clear: off with control bit 0 set powers down in steps; -EPIPE is off with bit
    // 0 clear, or on with control bits 0 and 2 both set.
    if ((status & 0x04) != 0) {
        r = writePortRegister(p, 0x0101, 0x00);
        if (!on) return r;
    } else {
        uint8_t control = 0;
        if ((r = readPortRegister(p, 0x0101, &control)) < 0) return r;
        if (!on && (control & 0x01) != 0) {
            vornal::sleep_ms(20);
            if ((r = writePortRegister(p, 0x0101, 0x01)) < 0) return r;
            bridge_sleep_us(10);
            return writePortRegister(p, 0x0101, 0x00);
        }
        if (!on || (control & 0x05) == 0x05) return -EPIPE;
    }
    // Power-up: 0x01, 1.2 ms, 0x07, 15 us, then 0x05, the same 0x07 then 0x05 pair as the reset
    // pulse.
    if ((r = writePortRegister(p, 0x0101, 0x01)) < 0) return r;
    bridge_sleep_us(1200);
    if ((r = writePortRegister(p, 0x0101, 0x07)) < 0) return r;
    bridge_sleep_us(15);
    return writePortRegister(p, 0x0101, 0x05);
}

int CAMIF_CAMReset(uint8_t slot) {
    if (badSlot(slot)) return -ECHILD;
    const uint8_t p = portOf(slot);
    camif_port& port = g.port[p];
    const char* name = PORT_NAMES[p];
    // Two phases: the first call pulses reset and sets pending to 1; while pending, later calls
    // skip straight to the wait for RDY high, so a caller retrying on -EBUSY does not pulse again.
    if (port.pending != 1) {
        vornal::sleep_ms(300);
        writePortRegister(p, 0x0101, 0x07);
        capture_event(slot, HW_RESET_ON);
        vornal::sleep_ms(20);
        writePortRegister(p, 0x0101, 0x05);
        capture_event(slot, HW_RESET_OFF);
        // RDY going low after the reset is only logged when it fails.
        const int low = readyWait(p, 0);
        if (low == 0)
            capture_event(slot, HW_READY_LOW);
        else
            CAMIF_LOG("%s: RDY low test failed (%d)", name, low);
        port.stamp = vornal::ticks();
        port.pending = 1;
    }
    const int r = readyWait(p, 1);
    if (r == 0) {
        capture_event(slot, HW_READY_HIGH);
        port.pending = 0;
        // base goes back to 0 after a reset, so command writes run in polled mode until WriteCor
        // sets it.
        port.base = 0;
        return 0;
    }
    // -EINVAL is readyWait's time-out; within 500 ticks of the pulse it becomes -EBUSY with
    // pending kept, and any other outcome clears pending.
    if (r == -EINVAL && vornal::ticks() - port.stamp < 500) return -EBUSY;
    CAMIF_LOG("%s: RDY high test failed (%d)", name, r);
    port.pending = 0;
    return r;
}

// Walks the CIS tuples, one CIS byte per even attribute address, into buffer; returns the bytes
// stored up to and including the end marker, or -EMLINK when max is reached first.
int CAMIF_GetCIS(uint8_t slot, uint8_t* buffer, uint32_t max) {
    if (badSlot(slot)) return -ECHILD;
    const uint8_t port = portOf(slot);
    uint32_t p = 0;
    uint32_t a = 0;
    for (;;) {
        if (p >= max) return -EMLINK;
        int r = camif_read_attribute_memory(port, static_cast<uint16_t>(a), buffer + p, 1);
        if (r < 0) return r;
        // Zero bytes are stored and stepped over one at a time.
        while (buffer[p] == 0) {
            p += 1;
            a += 2;
            if (p >= max) return -EMLINK;
            if ((r = camif_read_attribute_memory(port, static_cast<uint16_t>(a), buffer + p, 1)) < 0) return r;
        }
        // 0xFF as a code ends the walk and is counted in the result; so does 0xFF as a link,
        // counted with its code.
        if (buffer[p] == 0xFF) return static_cast<int>(p + 1);
        if (p + 1 >= max) return -EMLINK;
        if ((r = camif_read_attribute_memory(port, static_cast<uint16_t>(a + 2), buffer + p + 1, 1)) < 0) return r;
        const uint32_t link = buffer[p + 1];
        if (link == 0xFF) return static_cast<int>(p + 2);
        if (p + 2 + link > max) return -EMLINK;
        // The body's link bytes come in one read from a + 4: a code at a = 0 with link 3 fills
        // buffer[0..4], and the next tuple is read at a = 10 into buffer[5].
        if (link != 0 &&
            (r = camif_read_attribute_memory(port, static_cast<uint16_t>(a + 4), buffer + p + 2, link)) < 0)
            return r;
        p += 2 + link;
        a += 4 + 2 * link;
    }
}

int CAMIF_WriteCor(uint8_t slot, uint16_t address, uint8_t* value, bool irq, int) {
    if (badSlot(slot)) return -ECHILD;
    const uint8_t p = portOf(slot);
    camif_port& port = g.port[p];
    const char* name = PORT_NAMES[p];
    // Two phases as in CAMIF_CAMReset: the first call writes the COR, pulses RS for 20 ms, picks
    // the base and port control (0x0D with interrupts, 0x05 without) and sets pending to 2; later
    // calls only wait for FR.
    if (port.pending != 2) {
        int r = value == nullptr ? -EINVAL : camif_write_attribute_memory(p, address, value);
        if (r < 0) {
            CAMIF_LOG("%s: COR program failed (%d)", "CAMIF_WriteCor", r);
            port.pending = 0;
            return r;
        }
        r = writeCommandRegister(p, RS);
        if (r < 0) {
            CAMIF_LOG("%s: RS set failed (%d)", name, r);
            port.pending = 0;
            return r;
        }
        vornal::sleep_ms(20);
        r = writeCommandRegister(p, 0x00);
        if (r < 0) CAMIF_LOG("%s: RS clear failed (%d)", name, r);
        vornal::sleep_ms(20);
        if (r < 0) {
            port.pending = 0;
            return r;
        }
        port.stamp = vornal::ticks();
        port.pending = 2;
        port.base = irq ? 0x80 : 0x00;
        writePortRegister(p, 0x0101, irq ? 0x0D : 0x05);
    }
    // Waits for FR set with DA clear (mask 0xC0, value 0x40) within 50 ms; a time-out within 300
    // ticks of the COR write becomes -EBUSY with pending kept.
    const int r = statusWait(p, 0xC0, 0x40, 50);
    if (r == 0) {
        CAMIF_LOG("%s: FR OK. Elapsed %lu ms", name, static_cast<unsigned long>(vornal::ticks() - port.stamp) * 10);
        port.pending = 0;
        return 0;
    }
    if (r == -ENOTTY && vornal::ticks() - port.stamp < 300) return -EBUSY;
    CAMIF_LOG("%s: FR test failed (%d)", name, r);
    port.pending = 0;
    return r;
}

int CAMIF_Negotiate(uint8_t slot, uint16_t proposed) {
    if (badSlot(slot)) return -ECHILD;
    const uint8_t p = portOf(slot);
    const char* name = PORT_NAMES[p];
    // SR, wait for DA, read the module's size, SW, wait for FR, write the agreed size; any step's
    // failure returns at once.
    int r = writeCommandRegister(p, SR);
    if (r < 0) {
        CAMIF_LOG("%s: SR set failed (%d)", name, r);
        return r;
    }
    if ((r = statusWait(p, DA, DA, 100)) < 0) {
        CAMIF_LOG("%s: DA wait failed (%d)", name, r);
        return r;
    }
    uint8_t size[4] = {};
    uint32_t n = 0;
    if ((r = readCamData(p, size, &n, 4)) < 0) {
        CAMIF_LOG("%s: buffer read failed (%d)", name, r);
        return r;
    }
    // The module's buffer size is the first two bytes, most significant first.
    const uint16_t module = static_cast<uint16_t>(size[0] * 256 + size[1]);
    CAMIF_LOG("%s: CAM buffer = %u", name, module);
    capture_data(slot, CAP_MODULE_TO_HOST, size, 2);
    // The smaller one wins: 4096 proposed against 1024 offered writes 0x04, 0x00 and returns 1024.
    const uint16_t agreed = std::min(proposed, module);
    if ((r = writeCommandRegister(p, SW)) < 0) {
        CAMIF_LOG("%s: SW set failed (%d)", name, r);
        return r;
    }
    if ((r = statusWait(p, FR, FR, 100)) < 0) {
        CAMIF_LOG("%s: FR wait timeout", name);
        return r;
    }
    const uint8_t out[2] = {static_cast<uint8_t>(agreed >> 8), static_cast<uint8_t>(agreed & 0xFF)};
    if ((r = writeCamData(p, out, 2)) < 0) {
        CAMIF_LOG("%s: buffer write failed (%d)", name, r);
        return r;
    }
    capture_data(slot, CAP_HOST_TO_MODULE, out, 2);
    CAMIF_LOG("%s: Agreed buffer = %u", name, agreed);
    // The agreed size is returned as a positive value; errors are negative.
    return agreed;
}

int CAMIF_DataAvailable(uint8_t slot, uint8_t* available) {
    if (badSlot(slot)) return -ECHILD;
    if (g.terminating) return -EEXIST;
    const uint8_t p = portOf(slot);
    uint8_t status = 0;
    const int r = readIoStatus(p, &status);
    if (r < 0) return r;
    // Uses slot rather than port ^ 1, which is the same slot.
    if ((status & IIR) != 0 && LLDrv_IsCIPlus(slot)) return -EROFS;
    *available = (status & DA) != 0 ? 1 : 0;
    return 0;
}

int CAMIF_WriteLPDU(uint8_t slot, const uint8_t* lpdu, uint16_t length) {
    uint8_t available = 0;
    const int r = CAMIF_DataAvailable(slot, &available);
    if (r < 0) return r;
    // -EXDEV while the module holds data, so a pending read has to be taken before a write.
    if (available != 0) return -EXDEV;
    return writeCamData(portOf(slot), lpdu, length);
}

int CAMIF_ReadLPDU(uint8_t slot, uint8_t* buffer, uint16_t size) {
    if (badSlot(slot)) return -ECHILD;
    uint32_t n = 0;
    const int r = readCamData(portOf(slot), buffer, &n, size);
    // The byte count on success.
    return r < 0 ? r : static_cast<int>(n);
}

int CAMIF_Route_TS(uint8_t slot, int mode) {
    if (badSlot(slot)) return -ECHILD;
    const uint8_t p = portOf(slot);
    std::lock_guard<std::mutex> lock(g.route);
    // Mode 0 bypasses with divisor 8 and routing 0x0B; modes 1 and 2 use 0x0F and 0x07, any other
    // 0x0B, with the divisor from the slot's maximum bitrate. 0xE0 is always ORed in.
    uint8_t divisor = 8;
    uint8_t routing = 0x0B;
    if (mode == 0) {
        CAMIF_LOG("%s: CamChain %s - Route %u CLK DIV Bypassed", "CAMIF_Route_TS", PORT_NAMES[p], 0u);
    } else {
        const camif_divisor d = camif_divisor_for(ci_task().get_cam_max_bitrate(slot));
        divisor = d.divisor;
        routing = mode == 1 ? 0x0F : mode == 2 ? 0x07 : 0x0B;
        CAMIF_LOG("%s: CamChain %s - Route %u Bitrate %u CLK Divisor %u", "CAMIF_Route_TS", PORT_NAMES[p],
                  static_cast<unsigned>(mode), d.shown, divisor);
    }
    // Kept for GetBitrate, so after a mode 0 route it reports 864 / 8 = 108; the register writes'
    // results are not checked and the call returns 0.
    g.port[p].divisor = divisor;
    writePortRegister(p, 0x0102, divisor);
    writePortRegister(p, 0x0103, static_cast<uint8_t>(routing | 0xE0));
    return 0;
}

int CAMIF_GetBitrate(uint8_t slot, uint8_t* value) {
    if (badSlot(slot)) return -ECHILD;
    const uint8_t p = portOf(slot);
    camif_port& port = g.port[p];
    uint8_t sync = 0;
    // A failed read counts as no sync.
    if (readPortRegister(p, 0x0104, &sync) < 0) {
        *value = 0;
        sync = 0;
    }
    sync &= 3;
    // Only the low two bits count; 3 reports 864 / divisor, 96 with divisor 9, and each change of
    // sync is logged once.
    if (sync == 3) {
        *value = static_cast<uint8_t>(864 / std::max<uint8_t>(port.divisor, 1));
        if (port.lastSync != 3) {
            port.lastSync = 3;
            ci_trace(DBG_DRIVER, LOG_NOTICE, "%s: TS Sync OK ", PORT_NAMES[p]);
        }
    } else {
        *value = 0;
        if (sync != port.lastSync) {
            port.lastSync = sync;
            ci_trace(DBG_DRIVER, LOG_ERR, "%s: TS Sync Lost (%02x)", PORT_NAMES[p], sync);
        }
    }
    return 0;
}

void use_camif_driver() {
    // The table is cleared first, so any operation not set below stays empty.
    ci_driver = ci_driver_ops{};
    // The same as MAX_DATA.
    ci_driver.buffer_size = 1024;
    ci_driver.per_slot_diagnostics = 1;
    ci_driver.irq_capable = 1;
    ci_driver.Init = &CAMIF_Init;
    ci_driver.Term = &CAMIF_Term;
    ci_driver.HWCheck = &healthCheck;
    ci_driver.CAMDetect = &camDetect;
    ci_driver.CAMReset = &CAMIF_CAMReset;
    ci_driver.GetCIS = &CAMIF_GetCIS;
    ci_driver.WriteCor = &CAMIF_WriteCor;
    ci_driver.Negotiate = &CAMIF_Negotiate;
    ci_driver.Route_TS = &CAMIF_Route_TS;
    ci_driver.DataAvailable = &CAMIF_DataAvailable;
    ci_driver.WriteLPDU = &CAMIF_WriteLPDU;
    ci_driver.ReadLPDU = &CAMIF_ReadLPDU;
    ci_driver.GetBitrate = &CAMIF_GetBitrate;
    ci_driver.CAMPower = &CAMIF_CAMPower;
}
