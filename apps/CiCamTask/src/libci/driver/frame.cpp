// The slot driver frame: one thread per CAM slot running the module's life
// cycle (detection, power, reset, CIS, COR, buffer negotiation, LPDU
// exchange, recovery) over the bridge's operations table, and the capture
// files of the exchanges with the modules.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <platform/log.h>
#include <platform/paths.h>
#include <platform/ticks.h>
#include <platform/watchdog.h>

#include "ci_driver.h"
#include "frame.h"
#include "../libci.h"
#include "../libci_internal.h"
#include "module_info.h"

// The bridge's operations table. A null member means the operation is missing: the frame then uses
// -ENOSYS, or -ENOCSI in route_ts and cam_power, or skips the step.
ci_driver_ops ci_driver;

// The atomics are also read or set from other threads. The remaining fields change only in the
// slot's own thread or under mutex; queue is guarded by queueMutex and wake by condMutex.
struct lldrv_slot {
    std::atomic<uint32_t> state{SLOT_INIT};
    // 0 means no request, 1 a soft reset and 2 a hard one; slot_thread consumes it before each
    // step.
    std::atomic<uint32_t> pendingReset{0};
    uint8_t slot = 0;
    std::atomic<uint8_t> ciPlus{0};
    uint8_t irq = 0;
    uint8_t corValue = 0;
    uint16_t corAddress = 0;
    std::atomic<uint32_t> failures{0};
    // The tick at which the current timed wait started, compared through since().
    uint32_t stamp = 0;
    uint32_t lastPoll = 0;
    // Starts at 255, so the first reading is signalled unless it is 255 itself.
    uint8_t lastBitrate = 255;
    // proposed is the buffer size offered to Negotiate (also the size of rx); agreed is what
    // Negotiate returned, and it bounds reads.
    uint16_t proposed = 0;
    uint16_t agreed = 0;
    std::vector<uint8_t> cis;
    std::vector<uint8_t> rx;
    os_thread* thread = nullptr;
    std::mutex mutex;       // one step of the state machine
    std::mutex queueMutex;  // the write queue
    // Pairs of length and LPDU. Accepted buffers belong to the queue and are freed with os_free
    // once written or dropped.
    std::deque<std::pair<uint16_t, uint8_t*>> queue;
    std::atomic<bool> stop{false};
    // The wait between steps when a step does not ask to run again at once.
    std::atomic<uint32_t> pollMs{1000};
    std::mutex condMutex;  // the wake flag and the condition
    std::condition_variable cond;
    bool wake = false;
};

namespace {

constexpr unsigned SLOTS = 2;
// LLDrv_Write refuses an LPDU once this many are waiting.
constexpr size_t MAX_QUEUED = 500;
// Number of records per capture file, counted from capture_start, after which capture stops.
constexpr uint32_t CAPTURE_LIMIT = 10000;
// Tick limits, measured with since(): debounce before power-on, time powered off before powering
// again, settling after reset, the limit for not-ready results, the bitrate poll gap, and the wait
// before retrying an invalidated module.
constexpr uint32_t TICKS_DEBOUNCE = 20;
constexpr uint32_t TICKS_POWER_OFF = 30;
constexpr uint32_t TICKS_POST_RESET = 100;
constexpr uint32_t TICKS_READY = 1000;
constexpr uint32_t TICKS_BITRATE_POLL = 100;
constexpr uint32_t TICKS_INVALIDATED = 359999;
constexpr uint32_t POLL_FAST_MS = 20;
constexpr uint32_t POLL_SLOW_MS = 1000;

lldrv_slot g_slots[SLOTS];
// Set when a slot fails with per-slot diagnostics off. Each thread then stops its slot, and the
// thread that finds every slot stopped runs joint_diagnostics.
std::atomic<uint8_t> g_jointRequest{0};
std::mutex g_jointMutex;
std::atomic<bool> g_exitRequested{false};

// enabled turns on only when capture_start has written the file header, and any failed open or
// write turns it off.
struct capture_record {
    explicit capture_record(const char* name) : file(name) {}
    const char* file;
    std::mutex mutex;
    bool enabled = false;
    uint32_t count = 0;
};
capture_record g_capture[SLOTS] = {capture_record("/var/tmp/CAM0.pcap"), capture_record("/var/tmp/CAM1.pcap")};

#define FRAME_LOG(priority, ...) ci_trace(DBG_DRIVER, priority, __VA_ARGS__)

// Unsigned subtraction, so the elapsed count stays right when the tick counter wraps.
uint32_t since(uint32_t stamp) { return vornal::ticks() - stamp; }

// The frame asks the service manager for a restart: noted first, so that the
// task ends with status 1.
void request_exit() {
    g_exitRequested = true;
    raise(SIGTERM);
}

// A capture file, never through a symbolic link and only a regular file.
int open_capture(const char* name, int flags) {
    // The path goes through rootedPath. O_NOFOLLOW refuses a symbolic link and the fstat check
    // refuses anything that is not a regular file.
    const int fd =
        open(vornal::rootedPath(name).c_str(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Goes on after partial writes and retries on EINTR; an error or a zero-byte write gives false.
bool write_all(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Host byte order.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

void free_queue(lldrv_slot& s) {
    std::lock_guard<std::mutex> lock(s.queueMutex);
    for (auto& entry : s.queue) os_free(entry.second);
    s.queue.clear();
}

size_t queued(lldrv_slot& s) {
    std::lock_guard<std::mutex> lock(s.queueMutex);
    return s.queue.size();
}

// The state and its poll interval change together; stamp is left as it is.
void set_state(lldrv_slot& s, uint32_t state, uint32_t pollMs) {
    s.state = state;
    s.pollMs = pollMs;
}

// A missing Detect operation returns -ENOSYS, which every caller treats as a failure.
int detect(lldrv_slot& s, uint8_t& present) {
    present = 0;
    return ci_driver.CAMDetect != nullptr ? ci_driver.CAMDetect(s.slot, &present) : -ENOSYS;
}

// what is a format string that takes the slot and the result.
int bypass(lldrv_slot& s, const char* what) {
    const int r = route_ts(s.slot, 0);
    FRAME_LOG(LOG_DEBUG, what, s.slot, r);
    return r;
}

void power_off(lldrv_slot& s, const char* why) {
    const int r = cam_power(s.slot, false);
    if (ci_driver.CAMPower != nullptr) FRAME_LOG(LOG_DEBUG, why, s.slot, r);
}

// States ordered after SLOT_INVALIDATED, SLOT_STOPPED among them, are left alone. Connected states
// first post DRV_STOPPED to the physical layer.
void stop_for_diagnostics(lldrv_slot& s) {
    const uint32_t state = s.state;
    if (state > SLOT_INVALIDATED) return;
    if (state >= SLOT_CONNECTED && state <= SLOT_NON_DVB) post_drv_stopped(s.slot);
    FRAME_LOG(LOG_DEBUG, "Slot%u: CAM stopped. Awaiting diagnostics", s.slot);
    set_state(s, SLOT_STOPPED, POLL_SLOW_MS);
}

// Acts from a connected state, from SLOT_INVALIDATED only for a hard reset, and from SLOT_RESET to
// SLOT_NEGOTIATE only when forced. SLOT_RESET_PENDING is powered on at the next detection step. A
// successful power-off moves to SLOT_POWERED_OFF instead, so power-on waits TICKS_POWER_OFF.
void cam_reset(lldrv_slot& s, bool hard, bool force) {
    const uint32_t state = s.state;
    const bool connected = state >= SLOT_CONNECTED && state <= SLOT_NON_DVB;
    const bool acts = connected || (state == SLOT_INVALIDATED && hard) ||
                      (state >= SLOT_RESET && state <= SLOT_NEGOTIATE && force);
    if (!acts) return;
    ci_task().signal_cam_reset(s.slot);
    post_drv_stopped(s.slot);
    FRAME_LOG(LOG_DEBUG, "Slot%u: CAM Reset", s.slot);
    set_state(s, SLOT_RESET_PENDING, POLL_FAST_MS);
    if (connected) bypass(s, "Slot%u: Bypass CAM due to Reset. Res=%d");
    const int r = cam_power(s.slot, false);
    if (ci_driver.CAMPower == nullptr) return;
    FRAME_LOG(LOG_DEBUG, "Slot%u: CAM Power off due to reset. Res=%d", s.slot, r);
    if (r == 0) {
        s.state = SLOT_POWERED_OFF;
        s.stamp = vornal::ticks();
    }
}

void cam_extracted(lldrv_slot& s) {
    ci_task().signal_cam_extracted(s.slot);
    const uint32_t state = s.state;
    // Up to SLOT_DETECTED nothing has been powered or routed, so the slot goes straight back to
    // empty.
    if (state <= SLOT_DETECTED) {
        s.failures = 0;
        set_state(s, SLOT_EMPTY, POLL_SLOW_MS);
        return;
    }
    // A stopped slot keeps its state for joint_diagnostics.
    if (state == SLOT_STOPPED) return;
    if (state >= SLOT_RESET && state <= SLOT_NEGOTIATE) bypass(s, "Slot%u: Bypass CAM due to Extraction. Res=%d");
    if (state >= SLOT_CONNECTED && state <= SLOT_NON_DVB) {
        post_drv_removed(s.slot);
        bypass(s, "Slot%u: Bypass CAM due to Extraction. Res=%d");
    }
    capture_event(s.slot, HW_REMOVED);
    FRAME_LOG(LOG_DEBUG, "Slot%u: CAM Extracted", s.slot);
    power_off(s, "Slot%u: CAM Power off due to extraction. Res=%d");
    s.failures = 0;
    set_state(s, SLOT_EMPTY, POLL_SLOW_MS);
}

// 1 when the task must be told that the initialisation failed.
int actions_on_failure(lldrv_slot& s) {
    // Failures 0 and 1 give attempts 1 and 2. With per-slot diagnostics off they start the joint
    // diagnostics; otherwise HWCheck decides between a forced reset and an exit. The third failure
    // invalidates the module.
    if (s.failures < 2) {
        const uint32_t attempt = ++s.failures;
        if (ci_driver.per_slot_diagnostics == 0) {
            g_jointRequest.store(1);
            stop_for_diagnostics(s);
            return 1;
        }
        const int r = ci_driver.HWCheck != nullptr ? ci_driver.HWCheck(s.slot, &s, attempt) : 0;
        if (r == 0) {
            FRAME_LOG(LOG_DEBUG, "Slot%u: HW Check OK. Reset CAM", s.slot);
            cam_reset(s, false, true);
            return 0;
        }
        ci_task().signal_ci_failure(s.slot, true);
        vornal::logSys(LOG_CRIT, "Slot%u: CI driver diagnostics failure. Attempting exit", s.slot);
        request_exit();
        return 0;
    }
    const uint32_t state = s.state;
    if (state >= SLOT_CONNECTED && state <= SLOT_NON_DVB) post_drv_error(s.slot);
    // An already invalidated module only restarts its retry wait.
    if (state == SLOT_INVALIDATED) {
        s.stamp = vornal::ticks();
        return 0;
    }
    if (state == SLOT_STOPPED) {
        vornal::logSys(LOG_CRIT, "Slot%u: Unexpected %s call", s.slot, "actions_on_failure");
        request_exit();
        return 0;
    }
    // Invalidation bypasses and powers off whatever the two results are.
    const int routeRes = route_ts(s.slot, 0);
    const int powerRes = cam_power(s.slot, false);
    FRAME_LOG(LOG_ERR, "Slot%u: CAM Invalidated. routeRes = %d, powerRes = %d", s.slot, routeRes, powerRes);
    s.stamp = vornal::ticks();
    set_state(s, SLOT_INVALIDATED, POLL_SLOW_MS);
    return 1;
}

// The failure actions, telling the task when they ask for it: whether the
// task took it as a failed initialisation.
bool fail(lldrv_slot& s) { return actions_on_failure(s) == 1 && ci_task().cam_init_has_failed(s.slot); }

// Moves to SLOT_RESET even if power-on fails, and starts the TICKS_READY window used for -EBUSY
// from Reset.
void power_on(lldrv_slot& s) {
    const int r = cam_power(s.slot, true);
    if (ci_driver.CAMPower != nullptr) FRAME_LOG(LOG_DEBUG, "Slot%u: CAM Power on. Res=%d", s.slot, r);
    s.stamp = vornal::ticks();
    set_state(s, SLOT_RESET, POLL_FAST_MS);
}

// The connect message gets size -1, that is, no buffer.
void non_dvb(lldrv_slot& s) {
    bypass(s, "Slot%u: Bypass non-DVB card. Res=%d");
    post_drv_connect(s.slot, -1);
    if (ci_task().cam_init_has_failed(s.slot)) vornal::logSys(LOG_WARNING, "Unknown PCMCIA device inserted");
    FRAME_LOG(LOG_DEBUG, "Slot%u: Unknown PCMCIA device inserted", s.slot);
    s.failures = 0;
    set_state(s, SLOT_NON_DVB, POLL_SLOW_MS);
}

// The steps return true when the thread goes on without waiting.
bool step_detection(lldrv_slot& s, unsigned handle) {
    uint8_t present = 0;
    const int r = detect(s, present);
    if (r != 0) {
        FRAME_LOG(LOG_DEBUG, "Slot%u: CAM Detect returned %d on initial states", s.slot, r);
        fail(s);
        return false;
    }
    // Logs "nominal" only when the call returns true.
    if (ci_task().signal_ci_failure(s.slot, false)) vornal::logSys(LOG_NOTICE, "CI system nominal");
    if (!present) {
        cam_extracted(s);
        thread_alive(handle);
        return false;
    }
    switch (s.state) {
    case SLOT_INIT:
    case SLOT_EMPTY:
        s.stamp = vornal::ticks();
        set_state(s, SLOT_DETECTED, POLL_FAST_MS);
        break;
    case SLOT_DETECTED:
        if (since(s.stamp) < TICKS_DEBOUNCE) return false;
        capture_event(s.slot, HW_INSERTED);
        FRAME_LOG(LOG_DEBUG, "Slot%u: Cam Detected.", s.slot);
        power_on(s);
        break;
    case SLOT_POWERED_OFF:
        if (since(s.stamp) < TICKS_POWER_OFF) return false;
        power_on(s);
        break;
    case SLOT_RESET_PENDING: power_on(s); break;
    case SLOT_INVALIDATED:
        thread_alive(handle);
        // Uses <=, so the retry comes only after more than TICKS_INVALIDATED ticks.
        if (since(s.stamp) <= TICKS_INVALIDATED) return false;
        FRAME_LOG(LOG_DEBUG, "Slot%u: Retrying reset on invalidated CAM", s.slot);
        power_on(s);
        break;
    default: return false;
    }
    thread_alive(handle);
    return false;
}

// A result of 0 or more is the agreed size, capped at 0xFFFF. The queue is emptied before the
// connect message, so LPDUs queued for an earlier module are dropped. With IRQs the slot polls
// slowly, otherwise fast.
bool step_negotiate(lldrv_slot& s, unsigned handle) {
    const int r = ci_driver.Negotiate != nullptr ? ci_driver.Negotiate(s.slot, s.proposed) : -ENOSYS;
    if (r >= 0) {
        s.agreed = static_cast<uint16_t>(std::min(r, 0xFFFF));
        free_queue(s);
        post_drv_connect(s.slot, s.agreed);
        ci_task().set_cam_to_inserted(s.slot);
        FRAME_LOG(LOG_DEBUG, "Slot%u: CAM init OK. Buffer %u bytes", s.slot, s.agreed);
        s.failures = 0;
        set_state(s, SLOT_CONNECTED, s.irq ? POLL_SLOW_MS : POLL_FAST_MS);
        thread_alive(handle);
        return false;
    }
    // -EROFS asks for a soft reset, -ENOMEM means removal, and -ENOTTY is retried until
    // TICKS_READY from the stamp set in step_read_cis; any other error is a failure.
    if (r == -EROFS) {
        FRAME_LOG(LOG_DEBUG, "Slot%u: CAM requested reset on negotiate call", s.slot);
        s.pendingReset = 1;
    } else if (r == -ENOMEM) {
        cam_extracted(s);
    } else if (r == -ENOTTY) {
        if (since(s.stamp) < TICKS_READY) return false;
        FRAME_LOG(LOG_ERR, "Slot%u: CAM init timeout", s.slot);
        thread_alive(handle);
        fail(s);
    } else {
        FRAME_LOG(LOG_DEBUG, "Slot%u: CAM Buffer Negotiate returned %d", s.slot, r);
        thread_alive(handle);
        fail(s);
    }
    return false;
}

// The value goes by pointer, and the captured record holds the big-endian address and the value as
// it stands after the call.
bool step_write_cor(lldrv_slot& s, unsigned handle) {
    uint8_t value = s.corValue;
    const int r = ci_driver.WriteCor != nullptr ? ci_driver.WriteCor(s.slot, s.corAddress, &value, s.irq != 0, -1)
                                                : -ENOSYS;
    if (r == 0) {
        const uint8_t record[3] = {static_cast<uint8_t>(s.corAddress >> 8), static_cast<uint8_t>(s.corAddress),
                                   value};
        capture_data(s.slot, CAP_COR, record, sizeof record);
        thread_alive(handle);
        // A module with no resources stops in SLOT_NO_STACK without a buffer negotiation.
        if (ci_task().cam_has_no_resources(s.slot)) {
            post_drv_connect(s.slot, -1);
            FRAME_LOG(LOG_DEBUG, "Slot%u: CAM has no resources. Skipping CI stack", s.slot);
            s.failures = 0;
            set_state(s, SLOT_NO_STACK, POLL_SLOW_MS);
            return false;
        }
        FRAME_LOG(LOG_DEBUG, "Slot%u: COR Written. Negotiate buffer", s.slot);
        // Negotiation starts within the same step.
        s.state = SLOT_NEGOTIATE;
        return step_negotiate(s, handle);
    }
    if (r == -EROFS) {
        FRAME_LOG(LOG_ERR, "Slot%u: CAM requested reset on WriteCor call", s.slot);
        s.pendingReset = 1;
    } else if (r == -ENOMEM) {
        cam_extracted(s);
    } else if (r == -EBUSY) {
        if (since(s.stamp) < TICKS_READY) return false;
        FRAME_LOG(LOG_ERR, "Slot%u: CAM init timeout", s.slot);
        thread_alive(handle);
        fail(s);
    } else {
        FRAME_LOG(LOG_DEBUG, "Slot%u: CAM WriteCOR returned %d", s.slot, r);
        thread_alive(handle);
        if (fail(s)) vornal::logSys(LOG_WARNING, "CAM Initialization timeout.");
    }
    return false;
}

bool step_read_cis(lldrv_slot& s, unsigned handle) {
    // Zeroed first, so bytes the driver does not write read as 0 in the parse.
    std::fill(s.cis.begin(), s.cis.end(), 0);
    const int r = ci_driver.GetCIS != nullptr
                      ? ci_driver.GetCIS(s.slot, s.cis.data(), static_cast<uint32_t>(s.cis.size()))
                      : -ENOSYS;
    // -ENOMEM means removal and -EACCES a non-DVB card; any other result of 0 or below, a zero
    // length among them, is a failure.
    if (r == -ENOMEM) {
        cam_extracted(s);
        return false;
    }
    if (r == -EACCES) {
        non_dvb(s);
        return false;
    }
    if (r <= 0) {
        FRAME_LOG(LOG_DEBUG, "Slot%u: CAM GetCIS returned %d", s.slot, r);
        fail(s);
        return false;
    }
    // A driver never reports more than the buffer holds.
    const size_t length = std::min<size_t>(static_cast<size_t>(r), s.cis.size());
    FRAME_LOG(LOG_DEBUG, "Slot%u: CIS returned %d bytes", s.slot, r);
    capture_data(s.slot, CAP_CIS, s.cis.data(), static_cast<uint32_t>(length));
    // The previous module's COR, flags and CI+ are cleared because cis_parse writes them only for
    // what it finds.
    s.corValue = 0;
    s.corAddress = 0;
    LLDrv_SetCISFlags(s.slot, 0);
    s.ciPlus = 0;
    s.irq = 0;
    uint8_t ciPlus = 0;
    if (cis_parse(s.slot, s.cis.data(), length, &s.corAddress, &s.corValue, &ciPlus) != 0) {
        non_dvb(s);
        return false;
    }
    s.ciPlus = ciPlus;
    // IRQs are used only when the chosen entry has CFE_IRQ and the bridge supports them; bit 6 of
    // the COR value is then set.
    if ((LLDrv_GetCISFlags(s.slot) & CFE_IRQ) && ci_driver.irq_capable) {
        s.irq = 1;
        s.corValue |= 0x40;
    }
    FRAME_LOG(LOG_DEBUG, "Slot%u: CIS OK. Write COR (0x%02x@0x%04x). IRQs %u CI+ %u", s.slot, s.corValue,
              s.corAddress, s.irq, s.ciPlus.load());
    // Restarts the TICKS_READY window shared by WriteCor and Negotiate.
    s.stamp = vornal::ticks();
    s.state = SLOT_WRITE_COR;
    thread_alive(handle);
    return step_write_cor(s, handle);
}

// Waits TICKS_POST_RESET from the power-on stamp, keeps checking that the module is present, then
// routes the stream to the module before reading the CIS.
bool step_post_reset(lldrv_slot& s, unsigned handle) {
    uint8_t present = 0;
    const int r = detect(s, present);
    if (r != 0) {
        FRAME_LOG(LOG_DEBUG, "Slot%u: CAM Detect returned %d on post-reset wait", s.slot, r);
        fail(s);
        return false;
    }
    if (!present) {
        cam_extracted(s);
        return false;
    }
    if (since(s.stamp) < TICKS_POST_RESET) return false;
    const int routed = route_ts(s.slot, 1);
    FRAME_LOG(LOG_DEBUG, "Slot%u: Send TS to CAM. Res=%d", s.slot, routed);
    if (routed != 0) {
        fail(s);
        return false;
    }
    FRAME_LOG(LOG_DEBUG, "Slot%u: Get CIS", s.slot);
    s.stamp = vornal::ticks();
    s.state = SLOT_READ_CIS;
    thread_alive(handle);
    return step_read_cis(s, handle);
}

// -EBUSY is retried until TICKS_READY from the power-on stamp.
bool step_reset(lldrv_slot& s, unsigned handle) {
    const int r = ci_driver.CAMReset != nullptr ? ci_driver.CAMReset(s.slot) : -ENOSYS;
    if (r == 0) {
        FRAME_LOG(LOG_DEBUG, "Slot%u: Reset OK", s.slot);
        set_state(s, SLOT_POST_RESET, POLL_FAST_MS);
        thread_alive(handle);
        return step_post_reset(s, handle);
    }
    if (r == -ENOMEM) {
        cam_extracted(s);
    } else if (r == -EBUSY) {
        if (since(s.stamp) < TICKS_READY) return false;
        FRAME_LOG(LOG_DEBUG, "Slot%u: CAM RDY timeout", s.slot);
        thread_alive(handle);
        fail(s);
    } else {
        FRAME_LOG(LOG_DEBUG, "Slot%u: CAM Reset returned %d", s.slot, r);
        thread_alive(handle);
        fail(s);
    }
    return false;
}

// Writes the head of the queue. -ENOTBLK leaves it queued. -EXDEV also leaves it queued but marks
// data as waiting, so the read goes ahead without DataAvailable. -EROFS leaves it and requests a
// reset. Any other result removes it.
bool exchange(lldrv_slot& s) {
    bool dataKnown = false;
    std::pair<uint16_t, uint8_t*> entry{0, nullptr};
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        if (!s.queue.empty()) entry = s.queue.front();
    }
    if (entry.second != nullptr) {
        const int r = ci_driver.WriteLPDU != nullptr ? ci_driver.WriteLPDU(s.slot, entry.second, entry.first)
                                                     : -ENOSYS;
        if (r == -EXDEV) {
            dataKnown = true;
        } else if (r == -EROFS) {
            FRAME_LOG(LOG_ERR, "Slot%u: CAM requested reset on write call", s.slot);
            s.pendingReset = 1;
            return true;
        } else if (r != -ENOTBLK) {
            {
                std::lock_guard<std::mutex> lock(s.queueMutex);
                s.queue.pop_front();
            }
            if (r == 0)
                capture_data(s.slot, CAP_HOST_TO_MODULE, entry.second, entry.first);
            else
                FRAME_LOG(LOG_ERR, "Slot%u: WriteLPDU (len %u) failed (%d)", s.slot, entry.first, r);
            os_free(entry.second);
        }
    }
    uint8_t available = dataKnown ? 1 : 0;
    if (!dataKnown && (ci_driver.DataAvailable == nullptr || ci_driver.DataAvailable(s.slot, &available) != 0))
        available = 0;
    if (available) {
        // The module never gets to write past the receive buffer.
        const uint16_t size = static_cast<uint16_t>(std::min<size_t>(s.agreed, s.rx.size()));
        const int n = ci_driver.ReadLPDU != nullptr ? ci_driver.ReadLPDU(s.slot, s.rx.data(), size) : -ENOSYS;
        if (n > 0) {
            const uint16_t length = static_cast<uint16_t>(std::min<int>(n, size));
            // The copy goes to the physical layer with the message and is freed here only when
            // posting fails.
            uint8_t* copy = static_cast<uint8_t*>(os_malloc(length));
            int posted = -ENOMEM;
            if (copy != nullptr) {
                std::memcpy(copy, s.rx.data(), length);
                posted = post_drv_data(s.slot, copy, length);
            }
            if (posted == 0) {
                capture_data(s.slot, CAP_MODULE_TO_HOST, s.rx.data(), length);
            } else {
                os_free(copy);
                FRAME_LOG(LOG_DEBUG, "Slot%u: LPDU msg failed (%d)", s.slot, posted);
            }
        } else if (n == -EROFS) {
            FRAME_LOG(LOG_DEBUG, "Slot%u: CAM requested reset on read call", s.slot);
            s.pendingReset = 1;
            return true;
        } else {
            FRAME_LOG(LOG_DEBUG, "Slot%u: ReadLPDU failed (%d) on read call", s.slot, n);
        }
    }
    // True while LPDUs remain, so the thread steps again without waiting.
    return queued(s) != 0;
}

// A Detect error here calls actions_on_failure directly, without asking the task. SLOT_NO_STACK
// and SLOT_NON_DVB are only watched for removal.
bool step_present(lldrv_slot& s, unsigned handle) {
    uint8_t present = 0;
    const int r = detect(s, present);
    if (r != 0) {
        FRAME_LOG(LOG_DEBUG, "Slot%u: CAM Detect returned %d on connected state", s.slot, r);
        actions_on_failure(s);
        return false;
    }
    if (!present) {
        cam_extracted(s);
        return false;
    }
    thread_alive(handle);
    if (s.state != SLOT_CONNECTED) return false;
    return exchange(s);
}

// One step of the current state, with the slot mutex held.
bool step(lldrv_slot& s, unsigned handle) {
    switch (s.state.load()) {
    case SLOT_INIT:
    case SLOT_EMPTY:
    case SLOT_DETECTED:
    case SLOT_POWERED_OFF:
    case SLOT_RESET_PENDING:
    case SLOT_INVALIDATED: return step_detection(s, handle);
    case SLOT_RESET: return step_reset(s, handle);
    case SLOT_POST_RESET: return step_post_reset(s, handle);
    case SLOT_READ_CIS: return step_read_cis(s, handle);
    case SLOT_WRITE_COR: return step_write_cor(s, handle);
    case SLOT_NEGOTIATE: return step_negotiate(s, handle);
    case SLOT_CONNECTED:
    case SLOT_NO_STACK:
    case SLOT_NON_DVB: return step_present(s, handle);
    case SLOT_STOPPED: return false;
    default:
        // An unknown state ends the task for a restart.
        vornal::logSys(LOG_CRIT, "Slot%u: Unknown PHYS driver state. Attempting exit", s.slot);
        request_exit();
        return false;
    }
}

// Both slots stopped: the bridge check and, when the bridge has one, the
// power cycle; both slots start again from state 0.
void joint_diagnostics() {
    // The joint mutex lets only one thread run this. It returns unless every slot is stopped, so
    // the last thread to stop does the work. HWCheck gets slot 0 and its failure count, and each
    // slot is then set back to SLOT_INIT under its own mutex.
    std::lock_guard<std::mutex> joint(g_jointMutex);
    if (g_jointRequest.load() == 0) return;
    for (auto& s : g_slots)
        if (s.state != SLOT_STOPPED) return;
    g_jointRequest.store(0);
    vornal::logSys(LOG_ERR, "Executing HW Diagnostics.");
    const int r = ci_driver.HWCheck != nullptr ? ci_driver.HWCheck(0, &g_slots[0], g_slots[0].failures) : 0;
    if (r != 0) {
        for (auto& s : g_slots) ci_task().signal_ci_failure(s.slot, true);
        vornal::logSys(LOG_CRIT, "CI driver failure on joint diagnostics. Attempting exit");
        request_exit();
        return;
    }
    FRAME_LOG(LOG_DEBUG, "HW diagnostics OK.");
    if (ci_driver.PowerCycle != nullptr) {
        for (auto& s : g_slots) bypass(s, "Slot%u: Bypass CAM before power cycle. Res=%d");
        FRAME_LOG(LOG_DEBUG, "Executing CAMs Power Cycle.");
        ci_driver.PowerCycle();
        FRAME_LOG(LOG_DEBUG, "Power Cycle Done.");
    }
    for (auto& s : g_slots) {
        std::lock_guard<std::mutex> lock(s.mutex);
        set_state(s, SLOT_INIT, POLL_FAST_MS);
    }
}

void poll_bitrate(lldrv_slot& s) {
    // Runs at most once per TICKS_BITRATE_POLL ticks; a failed read leaves lastBitrate, and only a
    // changed rate is signalled.
    if (ci_driver.GetBitrate == nullptr || since(s.lastPoll) <= TICKS_BITRATE_POLL) return;
    s.lastPoll = vornal::ticks();
    uint8_t mbps = 0;
    if (ci_driver.GetBitrate(s.slot, &mbps) != 0 || mbps == s.lastBitrate) return;
    s.lastBitrate = mbps;
    ci_task().signal_ts_bitrate(s.slot, mbps);
}

void* slot_thread(void* argument) {
    lldrv_slot& s = *static_cast<lldrv_slot*>(argument);
    FRAME_LOG(LOG_DEBUG, "Slot%u: LL Driver Starting", s.slot);
    // Waits in libci_sync before touching the bridge. A watchdog handle of 0 means no
    // registration, but the loop still runs.
    libci_sync();
    const unsigned handle = watchdog_register_task();
    if (handle == 0) log_function(3, "cicamtask", "Couldn't register slot %u LL Driver for WD", s.slot);
    bypass(s, "Slot%u: TS init to Bypass. Res=%d");
    // Backdated, so the first loop polls the bitrate at once.
    s.lastPoll = vornal::ticks() - TICKS_BITRATE_POLL - 1;
    while (!s.stop) {
        if (g_jointRequest.load() != 0) joint_diagnostics();
        poll_bitrate(s);
        bool again;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // Checked again under the slot mutex, so the slot stops before its step rather than
            // after it.
            if (g_jointRequest.load() != 0) stop_for_diagnostics(s);
            // exchange(0) consumes the request, so a request arriving during the step waits for
            // the next loop; a value of 2 makes it hard.
            const uint32_t request = s.pendingReset.exchange(0);
            if (request != 0) {
                s.failures = 0;
                cam_reset(s, request == 2, false);
            }
            again = step(s, handle);
        }
        std::unique_lock<std::mutex> lock(s.condMutex);
        // Waits only when the step did not ask to run again. A wake set during the step satisfies
        // the predicate at once, and wake is cleared in both cases.
        if (!again)
            s.cond.wait_for(lock, std::chrono::milliseconds(s.pollMs.load()), [&s] { return s.wake || s.stop; });
        s.wake = false;
    }
    if (handle != 0 && watchdog_unregister_task(handle) != 0)
        log_function(4, "cicamtask", "Couldn't unregister slot %u LL Driver for WD", s.slot);
    return nullptr;
}

bool bad(uint8_t slot) { return slot >= SLOTS; }

}  // namespace

// If Init is missing or fails, both slots are signalled as failed and -1 is returned. Otherwise
// each slot is reset and its thread started, and the slot count is returned. Example: proposed
// 70000 with buffer_size 100000 gives 65535.
int LLDrv_Open(uint32_t proposedBufferSize) {
    if (ci_driver.Init == nullptr || ci_driver.Init() != 0) {
        for (uint8_t i = 0; i < SLOTS; ++i) ci_task().signal_ci_failure(i, true);
        return -1;
    }
    g_jointRequest = 0;
    g_exitRequested = false;
    static const char* const names[SLOTS] = {"LLDrv0", "LLDrv1"};
    for (uint8_t i = 0; i < SLOTS; ++i) {
        lldrv_slot& s = g_slots[i];
        s.slot = i;
        s.state = SLOT_INIT;
        s.pendingReset = 0;
        LLDrv_SetCISFlags(s.slot, 0);
        s.ciPlus = 0;
        s.irq = 0;
        s.corValue = 0;
        s.corAddress = 0;
        s.failures = 0;
        s.lastBitrate = 255;
        s.agreed = 0;
        s.stop = false;
        s.wake = false;
        s.pollMs = POLL_SLOW_MS;
        s.cis.assign(ci_driver.buffer_size, 0);
        s.proposed = static_cast<uint16_t>(std::min<uint32_t>({proposedBufferSize, ci_driver.buffer_size, 0xFFFF}));
        s.rx.assign(s.proposed, 0);
        s.stamp = vornal::ticks();
    }
    for (uint8_t i = 0; i < SLOTS; ++i)
        g_slots[i].thread = os_thread_create(&slot_thread, names[i], &g_slots[i], OS_STACK_SIZE, 0, OS_SCHED_OTHER);
    FRAME_LOG(LOG_DEBUG, "Driver Open. Buffer: %u bytes", proposedBufferSize);
    return SLOTS;
}

// stop is set under condMutex, so a thread about to wait still sees it. The thread is joined
// before the queue and buffers are freed, and the swaps release the buffers' memory.
int LLDrv_Close() {
    for (auto& s : g_slots) {
        {
            std::lock_guard<std::mutex> lock(s.condMutex);
            s.stop = true;
        }
        s.cond.notify_all();
        if (s.thread != nullptr) os_thread_join(s.thread);
        s.thread = nullptr;
        free_queue(s);
        std::vector<uint8_t>().swap(s.cis);
        std::vector<uint8_t>().swap(s.rx);
    }
    if (ci_driver.Term != nullptr) ci_driver.Term();
    return 0;
}

// Ownership of lpdu passes only on a 0 result; after -1 (bad slot, null buffer, length over 0xFFFF
// or a full queue) the caller keeps it.
int LLDrv_Write(uint8_t slot, uint8_t* lpdu, uint32_t length) {
    if (bad(slot) || lpdu == nullptr || length > 0xFFFF) return -1;
    lldrv_slot& s = g_slots[slot];
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        if (s.queue.size() >= MAX_QUEUED) return -1;
        s.queue.emplace_back(static_cast<uint16_t>(length), lpdu);
    }
    LLDrv_Wake(slot);
    return 0;
}

// A newer request overwrites one that has not been consumed yet. It does not wake the thread, so
// it is taken at the next loop.
void LLDrv_ResetRequest(uint8_t slot, bool hard) {
    if (bad(slot)) return;
    g_slots[slot].pendingReset.store(hard ? 2 : 1);
}

void LLDrv_Wake(uint8_t slot) {
    if (bad(slot)) return;
    lldrv_slot& s = g_slots[slot];
    {
        std::lock_guard<std::mutex> lock(s.condMutex);
        s.wake = true;
    }
    s.cond.notify_all();
}

uint8_t LLDrv_IsCIPlus(uint8_t slot) { return bad(slot) ? 0 : g_slots[slot].ciPlus.load(); }

// Taken under the slot mutex, so the snapshot falls between steps. queued() then takes queueMutex,
// in the same order as the steps do.
lldrv_view LLDrv_View(uint8_t slot) {
    lldrv_view v{};
    if (bad(slot)) return v;
    lldrv_slot& s = g_slots[slot];
    std::lock_guard<std::mutex> lock(s.mutex);
    v.state = s.state;
    v.corAddress = s.corAddress;
    v.corValue = s.corValue;
    v.irq = s.irq;
    v.pollMs = s.pollMs;
    v.queued = static_cast<uint32_t>(queued(s));
    v.failures = s.failures;
    v.agreed = s.agreed;
    return v;
}

bool frame_exit_requested() { return g_exitRequested.load(); }

// The capture event is written only when routing succeeds; mode 0 bypasses the module and any
// other mode routes to it.
int route_ts(uint8_t slot, int mode) {
    if (ci_driver.Route_TS == nullptr) return -ENOCSI;
    const int r = ci_driver.Route_TS(slot, mode);
    if (r == 0) capture_event(slot, mode != 0 ? HW_ROUTED : HW_BYPASSED);
    return r;
}

int cam_power(uint8_t slot, bool on) {
    if (ci_driver.CAMPower == nullptr) return -ENOCSI;
    const int r = ci_driver.CAMPower(slot, on);
    if (r == 0) capture_event(slot, on ? HW_POWER_ON : HW_POWER_OFF);
    return r;
}

// The file is opened and closed for each record. A record is the 16-byte time and length header
// followed by 0, the event and the big-endian length, then the bytes. Example: 3 bytes give a
// 23-byte record with both length fields 7.
void capture_data(uint8_t slot, uint8_t event, const uint8_t* bytes, uint32_t length) {
    if (bad(slot) || length > 0xFFFF) return;
    capture_record& c = g_capture[slot];
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.enabled) return;
    const int fd = open_capture(c.file, O_APPEND);
    if (fd < 0) {
        c.enabled = false;
        return;
    }
    std::vector<uint8_t> record(20 + length);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    put32(&record[0], static_cast<uint32_t>(tv.tv_sec));
    put32(&record[4], static_cast<uint32_t>(tv.tv_usec));
    put32(&record[8], length + 4);
    put32(&record[12], length + 4);
    record[16] = 0;
    record[17] = event;
    record[18] = static_cast<uint8_t>(length >> 8);
    record[19] = static_cast<uint8_t>(length);
    if (length > 0) std::memcpy(&record[20], bytes, length);
    const bool written = write_all(fd, record.data(), record.size());
    close(fd);
    if (!written) {
        c.enabled = false;
        return;
    }
    // The record that takes the count past CAPTURE_LIMIT is still written, then capture stops
    // until capture_start.
    if (++c.count > CAPTURE_LIMIT) c.enabled = false;
}

void capture_event(uint8_t slot, uint8_t code) { capture_data(slot, CAP_HW_EVENT, &code, 1); }

// The header sets pcap version 2.4 and a link type value at offset 20. Each file is written at
// offset 0 with pwrite, and capture turns on only when all 24 bytes were written.
void capture_start() {
    uint8_t header[24] = {};
    put32(&header[0], 0xA1B2C3D4u);
    const uint16_t major = 2, minor = 4;
    std::memcpy(&header[4], &major, 2);
    std::memcpy(&header[6], &minor, 2);
    put32(&header[20], 235);
    for (auto& c : g_capture) {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.enabled = false;
        const int fd = open_capture(c.file, 0);
        if (fd < 0) continue;
        const bool written = pwrite(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
        close(fd);
        c.count = 0;
        c.enabled = written;
    }
}

// ---- the slot threads' module events, posted to the physical layer ----

namespace {

// Any nonzero result from send_message becomes -1.
int post(const ci_msg& m) { return send_message(&m) == 0 ? 0 : -1; }

}  // namespace

// A positive size gives kind 1 with that size; otherwise kind 2, and -1 is carried as 0xFFFF.
int post_drv_connect(uint8_t slot, int size) {
    ci_connect_body b{slot, static_cast<uint8_t>(size > 0 ? 1 : 2), static_cast<uint16_t>(size)};
    return post(ci_make(ci_addr(LAYER_DRIVER, LAYER_PHYSICAL), DRV_CONNECT, b));
}

// Returns send_message's result as it is; exchange treats anything but 0 as a failure and frees
// the copy.
int post_drv_data(uint8_t slot, uint8_t* lpdu, uint16_t length) {
    ci_lpdu_body b{slot, length, lpdu};
    const ci_msg m = ci_make(ci_addr(LAYER_DRIVER, LAYER_PHYSICAL), DRV_DATA, b);
    return send_message(&m);
}

// The body is the slot followed by the value 2.
int post_drv_error(uint8_t slot) {
    const uint8_t body[2] = {slot, 2};
    return post(ci_make_bytes(ci_addr(LAYER_DRIVER, LAYER_PHYSICAL), DRV_ERROR, body, 2));
}

int post_drv_removed(uint8_t slot) { return post(ci_make_bytes(ci_addr(LAYER_DRIVER, LAYER_PHYSICAL), DRV_REMOVED, &slot, 1)); }

int post_drv_stopped(uint8_t slot) { return post(ci_make_bytes(ci_addr(LAYER_DRIVER, LAYER_PHYSICAL), DRV_STOPPED, &slot, 1)); }
