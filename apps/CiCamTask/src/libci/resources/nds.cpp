// The NDS resource: host greeting, challenge answer and selector request
// sent from the resource manager's poll, the CAM's asynchronous messages read
// within their bodies, and the vendor data of each slot.
#include "nds.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <platform/log.h>
#include <platform/ticks.h>
#include <platform/timefuncs.h>

#include "../libci.h"
#include "../libci_internal.h"

// Debug-mask bit passed to ci_trace by NDS_LOG and NDS_ERR, so these traces appear only when this
// bit is set.
constexpr uint32_t DBG_NDS = 0x4000;

#define NDS_LOG(...) ci_trace(DBG_NDS, LOG_INFO, __VA_ARGS__)
#define NDS_ERR(...) ci_trace(DBG_NDS, LOG_ERR, __VA_ARGS__)

namespace {

constexpr uint32_t SAS_ASYNC_MSG = 0x9F9A07;
constexpr uint8_t SAS_APP_ID[8] = {0x00, 0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x01};
// The vendor record has room for at most this many bytes of each of the three selector parts; a
// longer selector is stored but not published.
constexpr size_t PUBLISHED_SELECTOR = 32;  // the selector fields of the vendor data

// Tick spans are measured by unsigned subtraction in since(), so they stay correct when the tick
// counter wraps.
constexpr uint32_t SEND_DELAY = 201;      // ticks from a state change to the next request
constexpr uint32_t ANSWER_TIMEOUT = 10001;  // ticks to wait for the challenge or the selector

// The session state moves from CLOSED to AWAITING in nds_open_request, then to OPEN or REJECTED in
// nds_session_result, and back to CLOSED on a close or when the application is forgotten.
enum : uint8_t { SESSION_CLOSED, SESSION_AWAITING, SESSION_OPEN, SESSION_REJECTED };
enum : uint8_t { APP_UNKNOWN, APP_SUPPORTED, APP_UNSUPPORTED };
// The info states run in order: greeting, challenge, selector request, selector reply. A timeout
// drops the state back one step, so the request is sent again.
enum : uint8_t { INFO_GREETING_DUE, INFO_WAIT_CHALLENGE, INFO_SELECTOR_DUE, INFO_WAIT_SELECTOR, INFO_SELECTOR_KNOWN };
enum : uint8_t { DL_NONE, DL_WAIT_BOOTLOADER, DL_RUNNING };

// Type byte at offset 3 of each message, after the counter and the two-byte length.
enum : uint8_t { MSG_SELECTOR_REQUEST = 0, MSG_SELECTOR = 1, MSG_STATIC_DIAG = 2, MSG_DYNAMIC_DIAG = 3,
                 MSG_GREETING = 10, MSG_CHALLENGE = 11, MSG_CHALLENGE_RESPONSE = 12 };

uint32_t now() { return vornal::ticks(); }
uint32_t since(uint32_t stamp) { return now() - stamp; }

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

// Per-slot state, owned by g_records; its address is the SAS context's handle, so every callback
// finds its record through it.
struct nds_record {
    rm_session_handle session = nullptr;
    uint8_t counter = 0;
    uint8_t sessionState = SESSION_CLOSED;
    uint8_t appSupport = APP_UNKNOWN;
    uint8_t infoState = INFO_GREETING_DUE;
    uint8_t downloadState = DL_NONE;
    uint8_t oui[3] = {};
    uint32_t selectorLength = 0;
    std::unique_ptr<uint8_t[]> selector;  // data, positive mask, negative mask
    uint32_t stamp = 0;
    uint32_t camSerial = 0;
    uint64_t cardSerial = 0;
    uint16_t camModel = 0, camHw = 0, camFw = 0, camLs = 0;
    uint8_t slot = 0;
    // 255 until the first dynamic diagnostics message arrives; vendor_state maps 255 the same way
    // as states 0, 5 and 6.
    uint8_t cardState = 255;
    uint16_t caid = 0;
    uint8_t changed = 0;
    uint8_t resetRequested = 0;
    uint8_t downloadCode = 255;
    sas_context context{};
};

namespace {

std::vector<std::unique_ptr<nds_record>> g_records;

// Returns nullptr for slots that nds_init did not create, so every public entry point checks its
// result.
nds_record* record_of(unsigned slot) { return slot < g_records.size() ? g_records[slot].get() : nullptr; }

// States that are not listed map to 0.
uint8_t vendor_state(uint8_t cardState) {
    switch (cardState) {
    case 0: case 5: case 6: case 255: return 2;
    case 1: return 1;
    case 2: case 4: return 3;
    case 3: return 4;
    default: return 0;
    }
}

// Always sets ssuState; the other fields are filled only while the session is open, so a closed or
// rejected session publishes a zeroed record. The versions are left at zero while camModel is 0.
void publish(const nds_record& r) {
    vendor_api_record v{};
    v.ssuState = 1;
    if (r.sessionState == SESSION_OPEN) {
        v.vendorState = vendor_state(r.cardState);
        v.parentalLevel = 255;
        v.subscriptionHoursLeft = 255;
        std::snprintf(v.camSerialText, sizeof v.camSerialText, "%010lu", static_cast<unsigned long>(r.camSerial));
        v.smcSerial = r.cardState == 1 ? r.cardSerial : 0;
        if (r.camModel != 0) {
            v.camHwVersion = (uint32_t(r.camModel) << 16) | r.camHw;
            v.camFwVersion = (uint32_t(r.camFw) << 16) | r.camLs;
        }
        // A selector too long for the published fields is left out whole
        // (see store_selector): a cut one would be wrong.
        if (r.selector != nullptr && r.selectorLength <= PUBLISHED_SELECTOR) {
            // The selector buffer holds three runs of n bytes: the data at 0, the positive mask at
            // n and the negative mask at 2n. For example, with n = 4 the masks start at bytes 4
            // and 8.
            const size_t n = r.selectorLength;
            std::memcpy(v.ssuOui, r.oui, 3);
            v.selectorLen = static_cast<uint8_t>(n);
            std::memcpy(v.selectorData, r.selector.get(), n);
            std::memcpy(v.selectorMaskP, r.selector.get() + n, n);
            std::memcpy(v.selectorMaskN, r.selector.get() + 2 * n, n);
        } else if (r.selector != nullptr) {
            std::memcpy(v.ssuOui, r.oui, 3);
        }
    }
    ci_task().publish_vendor_api_data(r.slot, v);
}

// Sends one host message of the given type and payload; the counter moves on
// when it was sent.
bool send_host_message(nds_record& r, uint8_t type, const uint8_t* payload, size_t length) {
    // Builds the body as the counter, a big-endian length of type plus payload, the type, then the
    // payload. A greeting with a 14-byte payload gives a length of 15 and an 18-byte APDU.
    if (r.session == nullptr || vendor_rm.send_apdu == nullptr) return false;
    uint8_t body[64];
    const size_t messageLength = 1 + length;
    body[0] = r.counter;
    body[1] = static_cast<uint8_t>(messageLength >> 8);
    body[2] = static_cast<uint8_t>(messageLength);
    body[3] = type;
    if (length > 0) std::memcpy(body + 4, payload, length);
    if (vendor_rm.send_apdu(r.session, SAS_ASYNC_MSG, body, static_cast<uint32_t>(3 + messageLength), 0) != 0)
        return false;
    // The counter advances only after a successful send, so a retry reuses the same counter value.
    ++r.counter;
    return true;
}

bool send_greeting(nds_record& r) {
    // Every early false return leaves the info state at INFO_GREETING_DUE, so poll_record tries
    // again on each later pass.
    if (!ci_task().is_system_time_set()) return false;
    const uint64_t utc = GetUTCTime();  // MJD and BCD time as EN 300 468's UTC_time
    if (utc == 0) return false;
    const uint64_t host = ci_task().read_host_serial_id();
    if (host == 0) return false;
    uint8_t payload[14];
    payload[0] = 0x08;
    for (int i = 0; i < 8; ++i) payload[1 + i] = static_cast<uint8_t>(host >> (8 * i));  // little-endian
    // Writes the low 40 bits of utc big-endian: i = 0 takes bits 32 to 39, and i = 4 takes bits 0
    // to 7.
    for (int i = 0; i < 5; ++i) payload[9 + i] = static_cast<uint8_t>(utc >> (8 * (4 - i)));
    return send_host_message(r, MSG_GREETING, payload, sizeof payload);
}

void abort_download(nds_record& r) {
    // Reports a failed download only while one is waiting for the bootloader or running.
    if (r.downloadState == DL_NONE) return;
    host_download_ended(r.slot, false);
    r.downloadCode = 0x81;
    vornal::logSys(LOG_ERR, "CICAM download aborted");
    r.downloadState = DL_NONE;
}

void read_versions(nds_record& r) {
    // The versions are cleared first, so a selector that cannot be used leaves camModel at 0 and
    // publish leaves out the version fields.
    r.camModel = r.camHw = r.camFw = r.camLs = 0;
    if (r.selectorLength < 8) {
        NDS_ERR("NDS%u: Selector size not compatible. CAM version data invalidated.", r.slot);
        return;
    }
    const uint8_t* s = r.selector.get();
    const uint16_t model = be16(s);
    if (model != 1660 && model != 1670) {
        NDS_ERR("NDS%u: Unknown CAM model %04x. CAM version data invalidated.", r.slot, model);
        return;
    }
    r.camModel = model;
    r.camHw = be16(s + 2);
    r.camFw = be16(s + 4);
    r.camLs = be16(s + 6);
    NDS_LOG("NDS%u: CAM model %u HW %u FW %u LS %u", r.slot, r.camModel, r.camHw, r.camFw, r.camLs);
}

void selector_message(nds_record& r, const uint8_t* m, uint32_t length) {
    // A selector message that arrives without a request pending is dropped, and the info state
    // does not change.
    if (r.infoState != INFO_WAIT_SELECTOR) {
        NDS_ERR("NDS%u: Selector bytes msg - out of sync", r.slot);
        return;
    }
    // The length field is length - 3: OUI, n and 3n bytes after the type.
    if (length < 8 || length - 8 != 3u * m[7]) {
        NDS_ERR("NDS%u: Selector bytes msg - size mismatch", r.slot);
        return;
    }
    const uint32_t n = m[7];
    const uint8_t* data = m + 8;
    r.changed = 1;
    NDS_LOG("NDS%u: Selector Bytes msg", r.slot);
    if (std::memcmp(r.oui, m + 4, 3) != 0) std::memcpy(r.oui, m + 4, 3);
    // An identical selector only completes the request: the buffer and the versions read from it
    // are kept.
    if (r.selector != nullptr && r.selectorLength == n && std::memcmp(r.selector.get(), data, 3 * n) == 0) {
        r.stamp = now();
        r.infoState = INFO_SELECTOR_KNOWN;
        return;
    }
    NDS_LOG("NDS%u: New selector data - %u bytes", r.slot, n);
    // If the allocation fails, the state stays at INFO_WAIT_SELECTOR, so the request times out and
    // is sent again. changed is already set, so the slot still republishes.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[3 * n + 1]);
    if (copy == nullptr) {
        NDS_ERR("NDS%u: Failed to store selector data", r.slot);
        return;
    }
    std::memcpy(copy.get(), data, 3 * n);
    r.selector = std::move(copy);
    r.selectorLength = n;
    if (n > PUBLISHED_SELECTOR)
        vornal::logSys(LOG_ERR, "NDS%u: Selector of %u bytes does not fit the vendor data: published without it",
                       r.slot, n);
    read_versions(r);
    r.stamp = now();
    r.infoState = INFO_SELECTOR_KNOWN;
}

void static_diagnostics(nds_record& r, const uint8_t* m, uint32_t length) {
    if (length < 8) {
        NDS_ERR("NDS%u: Truncated async msg %u", r.slot, m[3]);
        return;
    }
    NDS_LOG("NDS%u: Static Diagnostics msg", r.slot);
    // The serial is big-endian at bytes 4–7. A different serial aborts any download that is
    // waiting or running.
    const uint32_t serial = be32(m + 4);
    if (serial != r.camSerial) {
        NDS_LOG("NDS%u: CAM serial: %lu", r.slot, static_cast<unsigned long>(serial));
        r.camSerial = serial;
        abort_download(r);
    }
    // Set even when nothing changed, so every diagnostics message causes a publish on the next
    // poll.
    r.changed = 1;
}

void dynamic_diagnostics(nds_record& r, const uint8_t* m, uint32_t length) {
    // State 1 carries the card number at bytes 5–8 and the CAID at bytes 9–10, so it needs 11
    // bytes.
    if (length < 5 || (m[4] == 1 && length < 11)) {
        NDS_ERR("NDS%u: Truncated async msg %u", r.slot, m[3]);
        return;
    }
    NDS_LOG("NDS%u: Dynamic Diagnostics msg", r.slot);
    const uint8_t state = m[4];
    if (state != r.cardState) {
        NDS_LOG("NDS%u: Smartcard State: %u", r.slot, state);
        r.cardState = state;
        if (state == 1) {
            const uint32_t number = be32(m + 5);
            r.caid = be16(m + 9);
            // Appends the Luhn digit. For example, card number 12 gives a check digit of 5 and a
            // serial of 125.
            r.cardSerial = uint64_t(number) * 10 + luhn_check_digit(number);
            NDS_LOG("NDS%u: Smartcard Serial: %llu CAID %u", r.slot, static_cast<unsigned long long>(r.cardSerial),
                    r.caid);
        }
    }
    r.changed = 1;
}

void challenge(nds_record& r, const uint8_t* m, uint32_t length) {
    // The challenge length must equal the length field - 3, so the
    // challenge ends with the message.
    if (length < 6 || be16(m + 4) != length - 6) {
        NDS_ERR("NDS%u: Challenge Size mismatch", r.slot);
        return;
    }
    const uint16_t size = be16(m + 4);
    NDS_LOG("NDS%u: Challenge - %u bytes", r.slot, size);
    uint8_t answer[33] = {};
    answer[0] = 0x20;
    ci_task().compute_nds_challenge_answer(m + 6, size, answer + 1, 32);
    // If the send fails, the state stays at INFO_WAIT_CHALLENGE until its timeout brings the
    // greeting back.
    if (!send_host_message(r, MSG_CHALLENGE_RESPONSE, answer, sizeof answer)) return;
    NDS_LOG("NDS%u: Challenge Response Sent", r.slot);
    // A challenge that arrives at any other time is answered without moving the info sequence.
    if (r.infoState == INFO_WAIT_CHALLENGE) {
        r.stamp = now();
        r.infoState = INFO_SELECTOR_DUE;
    }
}

// The SAS context's callbacks.
int on_connected(void* handle, int status) {
    if (handle == nullptr) return -1;
    return nds_session_result(static_cast<nds_record*>(handle), status);
}
// Always returns 1, whether or not a record was attached.
int on_close(void* handle, int) {
    if (handle != nullptr) nds_session_closed(static_cast<nds_record*>(handle));
    return 1;
}
void on_message(void* handle, const uint8_t* body, uint32_t length) {
    auto* r = static_cast<nds_record*>(handle);
    // Messages are passed on only while the record's session is open; all others are dropped here.
    if (r != nullptr && r->session != nullptr && r->sessionState == SESSION_OPEN) nds_message(r, body, length);
}
void on_timer(void*) {}

void poll_record(nds_record& r) {
    if (r.sessionState == SESSION_OPEN) {
        switch (r.infoState) {
        case INFO_GREETING_DUE:
            if (since(r.stamp) >= SEND_DELAY && send_greeting(r)) {
                NDS_LOG("NDS%u: Sending Host Greeting", r.slot);
                r.stamp = now();
                r.infoState = INFO_WAIT_CHALLENGE;
            }
            break;
        case INFO_WAIT_CHALLENGE:
            if (since(r.stamp) >= ANSWER_TIMEOUT) {
                NDS_LOG("NDS%u: Challenge timed out", r.slot);
                // The stamp is not reset, so since(stamp) already exceeds SEND_DELAY and the
                // greeting is sent again on the next pass.
                r.infoState = INFO_GREETING_DUE;
            }
            break;
        case INFO_SELECTOR_DUE:
            if (since(r.stamp) >= SEND_DELAY && send_host_message(r, MSG_SELECTOR_REQUEST, nullptr, 0)) {
                NDS_LOG("NDS%u: Sending SWDL_Selector_Bytes_Msg", r.slot);
                r.stamp = now();
                r.infoState = INFO_WAIT_SELECTOR;
            }
            break;
        case INFO_WAIT_SELECTOR:
            if (since(r.stamp) >= ANSWER_TIMEOUT) {
                NDS_LOG("NDS%u: SWDL_Selector_Bytes_Msg Timeout", r.slot);
                // The stamp is kept, as on a challenge timeout, so the request is sent again on
                // the next pass.
                r.infoState = INFO_SELECTOR_DUE;
            }
            break;
        case INFO_SELECTOR_KNOWN: break;
        default:
            NDS_ERR("NDS%u: unexpected info state", r.slot);
            r.stamp = now();
            r.infoState = INFO_GREETING_DUE;
            break;
        }
    }
    if (r.downloadState == DL_WAIT_BOOTLOADER || r.downloadState == DL_RUNNING) {
        // While a download is waiting or running, an external stop ends it and raises a reset
        // request, which nds_take_reset_request hands out.
        if (host_upgrade_stopped(r.slot)) {
            NDS_LOG("NDS%u: SW Upgrade externally stopped", r.slot);
            NDS_ERR("NDS%u: Requesting CAM Reset", r.slot);
            r.resetRequested = 1;
            r.downloadState = DL_NONE;
        }
    } else if (host_upgrade_service_id(r.slot) != 0) {
        NDS_LOG("NDS%u: SW Upgrade signalled. Waiting for CAM Bootloader.", r.slot);
        r.downloadCode = 0xAA;
        r.downloadState = DL_WAIT_BOOTLOADER;
        // This pass has already published, so changed is cleared to avoid a second publish below.
        r.changed = 0;
        publish(r);
    }
    if (r.changed != 0) {
        r.changed = 0;
        publish(r);
    }
}

}  // namespace

unsigned luhn_check_digit(uint64_t number) {
    unsigned sum = 0;
    // The first digit read is the one next to the check digit, so doubling starts on it and then
    // alternates leftward.
    bool doubled = true;  // the rightmost digit sits next to the check digit
    for (; number != 0; number /= 10, doubled = !doubled) {
        unsigned d = static_cast<unsigned>(number % 10);
        if (doubled) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
    }
    // The final % 10 turns a sum that is already a multiple of ten into a check digit of 0 instead
    // of 10.
    return (10 - sum % 10) % 10;
}

void nds_init(int slots) {
    // Destroys any earlier records. A context handed out by nds_open_request points into a record
    // and becomes invalid here or in nds_end.
    g_records.clear();
    for (int i = 0; i < slots; ++i) {
        auto r = std::make_unique<nds_record>();
        r->slot = static_cast<uint8_t>(i);
        // Each slot publishes its initial record once, before any session exists.
        publish(*r);
        g_records.push_back(std::move(r));
    }
    NDS_LOG("NDS Init OK");
}

void nds_end() { g_records.clear(); }

sas_context* nds_open_request(unsigned slot, rm_session_handle session) {
    nds_record* r = record_of(slot);
    // A session is accepted only when the slot is closed and its application has been reported as
    // supported.
    if (r == nullptr || r->sessionState != SESSION_CLOSED || r->appSupport != APP_SUPPORTED) return nullptr;
    NDS_LOG("NDS%u: Session awaiting connection", r->slot);
    r->session = session;
    r->sessionState = SESSION_AWAITING;
    // The context is reset before the fields are filled, so no callback from an earlier session
    // survives.
    r->context = sas_context{};
    r->context.handle = r;
    std::memcpy(r->context.appId, SAS_APP_ID, sizeof SAS_APP_ID);
    r->context.connected = on_connected;
    r->context.close = on_close;
    r->context.message = on_message;
    r->context.timer = on_timer;
    return &r->context;
}

int nds_session_result(nds_record* r, int status) {
    // A negative status, or a call made while not awaiting, returns -1 and leaves the state
    // unchanged.
    if (r == nullptr || r->sessionState != SESSION_AWAITING) return -1;
    if (status == 0) {
        NDS_LOG("NDS%u: Session Open", r->slot);
        r->sessionState = SESSION_OPEN;
        r->infoState = INFO_GREETING_DUE;
        r->stamp = now();
        r->changed = 1;
        return 0;
    }
    if (status > 0) {
        NDS_LOG("NDS%u: Session Rejected", r->slot);
        r->sessionState = SESSION_REJECTED;
        r->changed = 1;
        return 1;
    }
    return -1;
}

int nds_session_closed(nds_record* r) {
    NDS_LOG("NDS%u: Session Closed", r->slot);
    // The greeting sequence restarts on the next open. The selector, serials and card state are
    // kept.
    r->infoState = INFO_GREETING_DUE;
    r->sessionState = SESSION_CLOSED;
    r->session = nullptr;
    r->changed = 1;
    return 1;
}

void nds_message(nds_record* r, const uint8_t* body, uint32_t length) {
    // The message is dropped unless its length field equals length minus 3. A message with only a
    // type byte has length 4 and a field of 1.
    if (length < 4 || be16(body + 1) != length - 3) return;
    switch (body[3]) {
    case MSG_SELECTOR: selector_message(*r, body, length); break;
    case MSG_STATIC_DIAG: static_diagnostics(*r, body, length); break;
    case MSG_DYNAMIC_DIAG: dynamic_diagnostics(*r, body, length); break;
    case MSG_CHALLENGE: challenge(*r, body, length); break;
    default: NDS_ERR("NDS%u: Unknown async msg", r->slot); break;
    }
}

bool nds_application_info(unsigned slot, bool supported, bool bootLoader) {
    nds_record* r = record_of(slot);
    if (r == nullptr) return false;
    // A bootloader report only advances or logs the download and returns before the application
    // support is touched.
    if (bootLoader) {
        if (r->downloadState == DL_WAIT_BOOTLOADER) {
            NDS_LOG("NDS%u: CAM in booloader mode -> Download starting.", r->slot);
            r->downloadState = DL_RUNNING;
        } else if (r->downloadState == DL_RUNNING) {
            NDS_ERR("NDS%u: CAM restarted in booloader mode. -> Keep downloading", r->slot);
        } else {
            NDS_ERR("NDS%u: CAM in booloader mode. -> Rescue Mode?", r->slot);
        }
        return true;
    }
    if (supported && r->appSupport != APP_SUPPORTED) {
        NDS_LOG("NDS%u: CAM supports KORA Italy Application", r->slot);
        r->appSupport = APP_SUPPORTED;
    } else if (!supported && r->appSupport != APP_UNSUPPORTED) {
        NDS_LOG("NDS%u: CAM does not support KORA Italy Application", r->slot);
        r->appSupport = APP_UNSUPPORTED;
        abort_download(*r);
    }
    // A running download whose CAM comes back in normal mode is counted as finished successfully.
    if (r->downloadState == DL_RUNNING) {
        NDS_LOG("NDS%u: CAM back from bootloader mode -> Download finished?.", r->slot);
        host_download_ended(r->slot, true);
        r->downloadCode = 0;
        r->downloadState = DL_NONE;
    } else if (r->downloadState == DL_WAIT_BOOTLOADER) {
        NDS_ERR("NDS%u: CAM in normal mode while waiting for bootloader -> Download aborted/ not needed?.", r->slot);
    }
    return true;
}

void nds_poll() {
    for (auto& r : g_records) poll_record(*r);
}

void nds_forget_application(unsigned slot) {
    nds_record* r = record_of(slot);
    if (r == nullptr) return;
    r->appSupport = APP_UNKNOWN;
    // A connection that failed or was rejected has no context left with the
    // resource manager, so no close reaches it: with the CAM gone it is over
    // (a context still held was closed before this call).
    if (r->sessionState != SESSION_CLOSED) {
        r->sessionState = SESSION_CLOSED;
        r->session = nullptr;
        r->changed = 1;
    }
}

// Reads and clears the flag, so each reset request is reported only once.
uint8_t nds_take_reset_request(unsigned slot) {
    nds_record* r = record_of(slot);
    if (r == nullptr) return 0;
    const uint8_t requested = r->resetRequested;
    r->resetRequested = 0;
    return requested;
}
