// The CANAL+ Hospitality API resource: the CAM's APDUs read within their
// bodies, the periodic card, parental-level and software-upgrade requests,
// and the vendor data of each slot.
#include "canal.h"

#include <cstring>
#include <memory>
#include <vector>

#include <platform/log.h>
#include <platform/ticks.h>

#include "../libci.h"
#include "../libci_internal.h"

// Trace mask passed to ci_trace with every message of this resource, through the two macros below.
constexpr uint32_t DBG_CPLUS = 0x800;

#define CPLUS_LOG(...) ci_trace(DBG_CPLUS, LOG_INFO, __VA_ARGS__)
#define CPLUS_ERR(...) ci_trace(DBG_CPLUS, LOG_ERR, __VA_ARGS__)

namespace {

// APDU tags of the resource. The host sends INFO_REQ, START_REQ, RSM_INFO_ENQ and both morality
// requests. The CAM sends the others, which cplus_apdu dispatches; any other tag is logged as
// unexpected.
enum : uint32_t {
    SW_UPGRADE_INFO_REQ = 0x9FC000,
    SW_UPGRADE_INFO_CNF = 0x9FC001,
    SW_UPGRADE_START_REQ = 0x9FC002,
    SW_UPGRADE_START_CNF = 0x9FC003,
    SW_UPGRADE_PROGRESS = 0x9FC004,
    SW_UPGRADE_COMPLETE = 0x9FC005,
    RSM_INFO_ENQ = 0x9FC100,
    RSM_INFO_ANSW = 0x9FC101,
    MORALITY_LVL_SET_REQ = 0x9FC200,
    MORALITY_LVL_GET_REQ = 0x9FC201,
    MORALITY_LVL_INFO = 0x9FC202,
    CAM_RESET_REQ = 0x9FC300,
};

// Three independent state machines per record. Value 0 of each is where cplus_session_open
// restarts it, and the stamp of the same name measures the time spent in the current state.
enum : uint8_t { RSM_ENQ_DUE, RSM_WAITING, RSM_KNOWN };
enum : uint8_t { MORALITY_GET_DUE, MORALITY_WAIT_GET, MORALITY_KNOWN, MORALITY_WAIT_SET };
enum : uint8_t { SW_INFO_DUE, SW_WAIT_INFO, SW_INFO_KNOWN, SW_START_DUE, SW_WAIT_START, SW_DOWNLOADING };

// Ticks (100 per second).
constexpr uint32_t RSM_ENQ_DELAY = 200;
// At 100 ticks per second, an RSM answer is awaited 20 s, and the card is refreshed every 10 s for
// the first three refreshes, then hourly. A morality answer is awaited 3 s, upgrade info about 20
// s and an upgrade start about 90 s. A download is reset after 120 s without progress.
constexpr uint32_t RSM_ANSWER_TIMEOUT = 2000;
constexpr uint32_t RSM_SHORT_REFRESH = 1000;
constexpr uint32_t RSM_LONG_REFRESH = 360000;
constexpr uint8_t RSM_SHORT_REFRESHES = 3;
constexpr uint32_t MORALITY_TIMEOUT = 300;
constexpr uint32_t SW_INFO_DELAY = 201;
constexpr uint32_t SW_INFO_TIMEOUT = 2001;
constexpr uint32_t SW_START_TIMEOUT = 9001;
constexpr uint32_t SW_STALL_TIMEOUT = 12000;

// An RSM answer: 14 bytes of CAM serial and the state; with state 0 also the
// card id, the CAID and the subscription hours.
constexpr uint32_t RSM_SHORT_ANSWER = 15;
// 14 serial bytes, the state byte, 6 card id bytes, a 4-byte big-endian CAID and the subscription
// hours byte: 14 + 1 + 6 + 4 + 1.
constexpr uint32_t RSM_FULL_ANSWER = 26;

// Ticks are unsigned, so now() minus a stamp stays correct across a counter wrap.
uint32_t now() { return vornal::ticks(); }

// Little-endian: bytes 01 02 03 04 give 0x04030201, where be32 gives 0x01020304 for the same
// bytes.
uint32_t le32(const uint8_t* p) {
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

// Per-slot state that lives across session close and reopen. The states and stamps drive the
// polls, and the CAM data fields are what publish exports.
struct cplus_record {
    uint8_t slot = 0;
    uint8_t open = 0;
    uint8_t rsmState = 0;
    uint8_t moralityState = 0;
    uint8_t swState = 0;
    uint8_t progress = 0;
    uint8_t swResult = 0;
    uint8_t swError = 0;
    uint32_t rsmStamp = 0, moralityStamp = 0, swStamp = 0;
    // One byte more than the 14 serial bytes, so the copy in rsm_answer leaves a terminating zero.
    char camSerial[15] = {};
    uint8_t cardId[6] = {};
    uint8_t refreshCount = 0;
    uint32_t caid = 0;
    uint8_t subscriptionHours = 0;
    uint8_t moralityLevel = 0;
    uint8_t targetMorality = 0;
    uint8_t cardState = 0;
    uint32_t hwVersion = 0, fwVersion = 0;
    uint16_t provider = 0;
    uint16_t upgradeSid = 0;
    rm_session_handle session = nullptr;  // of the current APDU or poll
};

namespace {

// Indexed by slot. The unique_ptr keeps each record's address fixed while the vector is resized,
// since cplus_session_open hands that address out.
std::vector<std::unique_ptr<cplus_record>> g_records;

// A targetMorality of 255 keeps poll_morality from sending any set request until cplus_poll
// supplies a target below 255.
void reset_record(cplus_record& r, uint8_t slot) {
    r = cplus_record{};
    r.slot = slot;
    r.swResult = 255;
    r.moralityLevel = 255;
    r.targetMorality = 255;
    r.cardState = 1;
}

// A closed slot publishes a zeroed record. An open one publishes cardState + 1, so vendorState 0
// appears only when closed. ssuState is 1 with upgrade info known, 2 from start due through
// downloading, else 0. Versions are exported only once a provider is known, and card fields only
// in card state 0.
void publish(const cplus_record& r) {
    vendor_api_record v{};
    if (r.open != 0) {
        v.vendorState = static_cast<uint8_t>(r.cardState + 1);
        v.ssuState = r.swState == SW_INFO_KNOWN ? 1
                     : (r.swState == SW_START_DUE || r.swState == SW_WAIT_START || r.swState == SW_DOWNLOADING) ? 2
                                                                                                               : 0;
        v.dlProgress = r.swState == SW_DOWNLOADING ? r.progress : 0;
        v.dlResult = r.swResult;
        v.dlError = r.swError;
        std::memcpy(v.camSerialText, r.camSerial, sizeof r.camSerial);
        v.providerId = r.provider;
        if (r.provider != 0) {
            v.camHwVersion = r.hwVersion;
            v.camFwVersion = r.fwVersion;
        }
        if (r.cardState == 0) {
            v.parentalLevel = r.moralityLevel;
            v.subscriptionHoursLeft = r.subscriptionHours;
            v.smcSerial = cplus_smartcard_serial(r.cardId);
        }
    }
    ci_task().publish_vendor_api_data(r.slot, v);
}

// True only when a session is set, the send hook exists and it returns 0. On false the callers
// leave their state unchanged, so the next poll tries again.
bool send(cplus_record& r, uint32_t tag, const uint8_t* body = nullptr, uint32_t length = 0) {
    return r.session != nullptr && vendor_rm.send_apdu != nullptr &&
           vendor_rm.send_apdu(r.session, tag, body, length, 0) == 0;
}

void request_reset(cplus_record& r) {
    if (r.session != nullptr && vendor_rm.request_reset != nullptr) vendor_rm.request_reset(r.session);
}

// A stopped or stalled download: the CAM is reset.
void reset_download(cplus_record& r) {
    CPLUS_ERR("Cplus Requesting CAM Reset");
    host_download_ended(r.slot, false);
    request_reset(r);
    r.swState = SW_INFO_KNOWN;
}

void info_cnf(cplus_record& r, const uint8_t* b, uint32_t length) {
    // Accepted only while an info request is outstanding. The 10 bytes are a little-endian 16-bit
    // provider, then the hardware and firmware versions as little-endian 32-bit words.
    if (length != 10 || r.swState != SW_WAIT_INFO) {
        CPLUS_ERR("Cplus Unexpected sw_upgrade_info_cnf");
        return;
    }
    r.provider = static_cast<uint16_t>(b[0] | (b[1] << 8));
    r.hwVersion = le32(b + 2);
    r.fwVersion = le32(b + 6);
    CPLUS_LOG("Cplus sw_upgrade_info_cnf");
    CPLUS_LOG("Cplus Provider: %04lx", static_cast<unsigned long>(r.provider));
    CPLUS_LOG("Cplus HW: %08lx", static_cast<unsigned long>(r.hwVersion));
    CPLUS_LOG("Cplus FW: %08lx", static_cast<unsigned long>(r.fwVersion));
    r.swStamp = now();
    r.swState = SW_INFO_KNOWN;
    // Any download the host still tracks is ended here as failed; a true result is logged as an
    // aborted earlier download.
    if (host_download_ended(r.slot, false)) CPLUS_ERR("Earlier download aborted by sw_upgrade_info_cnf");
    publish(r);
}

void start_cnf(cplus_record& r, const uint8_t* b, uint32_t length) {
    if (length != 1 || r.swState != SW_WAIT_START) {
        CPLUS_ERR("Cplus Unexpected sw_start_info_cnf");
        return;
    }
    CPLUS_LOG("Cplus sw_upgrade_start_cnf");
    // A zero byte asks for a CAM reset. The record is first published while still in SW_WAIT_START
    // (ssuState 2). The state then moves to downloading, and only then is the reset requested, so
    // the stall timer counts from this confirmation.
    const bool reset = b[0] == 0;
    if (reset) {
        publish(r);
        CPLUS_LOG("Cplus CAM Reset req.");
    }
    r.swState = SW_DOWNLOADING;
    r.swStamp = now();
    if (reset) request_reset(r);
}

void progress(cplus_record& r, const uint8_t* b, uint32_t length) {
    // A progress report in any upgrade state switches to downloading. It also sets the card
    // machine to RSM_ENQ_DUE, where poll_card sends nothing while downloading, so card enquiries
    // pause until the download ends.
    if (length != 1) return;
    r.progress = b[0];
    CPLUS_LOG("Cplus sw_upgrade_progress - %u", r.progress);
    if (r.swState != SW_DOWNLOADING) {
        CPLUS_LOG("Cplus Monitoring CAM download");
        r.swState = SW_DOWNLOADING;
        r.rsmState = RSM_ENQ_DUE;
    }
    publish(r);
    // The stamp follows each report, so SW_STALL_TIMEOUT counts from the last progress rather than
    // from the start.
    r.swStamp = now();
}

void complete(cplus_record& r, const uint8_t* b, uint32_t length) {
    if (length < 2) {
        CPLUS_ERR("Cplus Malformed sw_upgrade_complete");
        return;
    }
    CPLUS_LOG("Cplus sw_upgrade_complete %u", b[0]);
    r.swResult = b[0];
    // The error byte is read only for result 3 with exactly three bytes; otherwise swError keeps
    // its earlier value.
    if (b[0] == 3 && length == 3) {
        r.swError = b[2];
        CPLUS_LOG("Cplus Download Error %u", r.swError);
    }
    // There is no reset only when a download was running and the second byte is nonzero. A
    // completion arriving in any other state always resets the CAM.
    const bool reset = !(r.swState == SW_DOWNLOADING && b[1] != 0);
    if (reset) CPLUS_LOG("Cplus CAM Reset req.");
    if (!host_download_ended(r.slot, true)) CPLUS_ERR("Cplus CAM OTA externally aborted on finish.");
    r.swState = SW_INFO_KNOWN;
    publish(r);
    if (reset) request_reset(r);
}

void rsm_answer(cplus_record& r, const uint8_t* b, uint32_t length) {
    CPLUS_LOG("Cplus rsm_info_answ");
    // The answer counts as received even when malformed, so a bad answer waits for the next
    // refresh rather than for a timeout.
    r.rsmStamp = now();
    r.rsmState = RSM_KNOWN;
    // State 0 carries the card fields up to byte 25: a shorter answer is as
    // malformed as one without the state.
    if (length < RSM_SHORT_ANSWER || (b[14] == 0 && length < RSM_FULL_ANSWER)) {
        CPLUS_ERR("Cplus Malformed rsm_info_answ");
        r.cardState = 2;
        publish(r);
        return;
    }
    // A changed serial clears the whole buffer before the 14-byte copy, keeping the last byte
    // zero.
    if (std::memcmp(r.camSerial, b, 14) != 0) {
        std::memset(r.camSerial, 0, sizeof r.camSerial);
        std::memcpy(r.camSerial, b, 14);
        CPLUS_LOG("Cplus New CAM Detected");
    }
    uint8_t state = b[14];
    CPLUS_LOG("Cplus RSM State %u", state);
    if (state == 0) {
        const uint32_t caid = be32(b + 21);
        CPLUS_LOG("Cplus CAID: %04x", caid);
        // A new card id or CAID restarts the short refreshes: three enquiries 10 s apart before
        // the hourly rhythm.
        if (std::memcmp(r.cardId, b + 15, 6) != 0 || caid != r.caid) {
            std::memcpy(r.cardId, b + 15, 6);
            r.caid = caid;
            r.refreshCount = 0;
        }
        if (b[25] != r.subscriptionHours) {
            CPLUS_LOG("Cplus Subscription Hours %u", b[25]);
            r.subscriptionHours = b[25];
        }
    } else if (state > 3) {
        CPLUS_LOG("Cplus Invalid rsm_state");
        state = 2;
    }
    r.cardState = state;
    publish(r);
}

void poll_morality(cplus_record& r) {
    // Runs only while the card machine is in RSM_KNOWN, from poll_card.
    switch (r.moralityState) {
    case MORALITY_GET_DUE:
        if (send(r, MORALITY_LVL_GET_REQ)) {
            CPLUS_LOG("Cplus Sending morality_lvl_get_req");
            r.moralityStamp = now();
            r.moralityState = MORALITY_WAIT_GET;
            // Also restarts the RSM refresh timer, so a morality request pushes the next card
            // enquiry back by a full refresh interval.
            r.rsmStamp = now();
        }
        break;
    case MORALITY_WAIT_GET:
    case MORALITY_WAIT_SET:
        // One timeout covers both the get and the set. The stamp is left as is, so GET_DUE sends
        // its request on the very next poll.
        if (now() - r.moralityStamp > MORALITY_TIMEOUT) {
            CPLUS_LOG("Cplus morality_lvl_info timeout");
            r.moralityState = MORALITY_GET_DUE;
        }
        break;
    case MORALITY_KNOWN:
        if (r.targetMorality < 255 && r.targetMorality != r.moralityLevel &&
            send(r, MORALITY_LVL_SET_REQ, &r.targetMorality, 1)) {
            CPLUS_LOG("Cplus Sending morality_lvl_set_req - Morality %u", r.targetMorality);
            r.moralityStamp = now();
            r.moralityState = MORALITY_WAIT_SET;
        }
        break;
    default:
        CPLUS_ERR("Cplus unexpected morality state");
        r.moralityState = MORALITY_GET_DUE;
        break;
    }
}

void poll_card(cplus_record& r) {
    // In RSM_WAITING a timeout keeps the old stamp, so elapsed already exceeds RSM_ENQ_DELAY and
    // the enquiry is resent at the next poll.
    const uint32_t elapsed = now() - r.rsmStamp;
    switch (r.rsmState) {
    case RSM_WAITING:
        if (elapsed > RSM_ANSWER_TIMEOUT) {
            CPLUS_LOG("Cplus rsm_info_answ timeout");
            r.rsmState = RSM_ENQ_DUE;
        }
        break;
    case RSM_ENQ_DUE:
        if (r.swState == SW_DOWNLOADING) break;  // only the download is watched
        if (elapsed > RSM_ENQ_DELAY && send(r, RSM_INFO_ENQ)) {
            CPLUS_LOG("Cplus Sending rsm_info_enq");
            r.rsmStamp = now();
            r.rsmState = RSM_WAITING;
        }
        break;
    case RSM_KNOWN:
        // With refreshCount at 0, 1 and 2, the wait is 1000 ticks; after the third refresh it
        // stays at 3 and the wait is 360000 ticks. Each refresh then waits a further RSM_ENQ_DELAY
        // in RSM_ENQ_DUE before sending.
        if (elapsed > (r.refreshCount < RSM_SHORT_REFRESHES ? RSM_SHORT_REFRESH : RSM_LONG_REFRESH)) {
            CPLUS_LOG("Cplus rsm_info_answ refresh");
            if (r.refreshCount < RSM_SHORT_REFRESHES) ++r.refreshCount;
            r.rsmStamp = now();
            r.rsmState = RSM_ENQ_DUE;
        }
        poll_morality(r);
        break;
    default:
        CPLUS_ERR("Cplus unexpected card state");
        r.rsmStamp = now();
        r.rsmState = RSM_ENQ_DUE;
        break;
    }
}

void poll_upgrade(cplus_record& r) {
    // When SW_WAIT_INFO or SW_WAIT_START times out, the state falls back to SW_INFO_DUE with the
    // old stamp. Since elapsed already exceeds SW_INFO_DELAY, the info request is repeated at the
    // next poll.
    const uint32_t elapsed = now() - r.swStamp;
    switch (r.swState) {
    case SW_INFO_DUE:
        if (elapsed >= SW_INFO_DELAY && send(r, SW_UPGRADE_INFO_REQ)) {
            CPLUS_LOG("Cplus Sending sw_upgrade_info_req");
            r.swStamp = now();
            r.swState = SW_WAIT_INFO;
        }
        break;
    case SW_WAIT_INFO:
        if (elapsed >= SW_INFO_TIMEOUT) {
            CPLUS_LOG("Cplus SW Upgrade Enq Timeout");
            r.swState = SW_INFO_DUE;
        }
        break;
    case SW_INFO_KNOWN:
        // The host is asked every poll while info is known. A nonzero service id starts an
        // upgrade, and 0xAA is published as the result.
        r.upgradeSid = host_upgrade_service_id(r.slot);
        if (r.upgradeSid != 0) {
            r.swResult = 0xAA;
            r.swState = SW_START_DUE;
            publish(r);
        }
        break;
    case SW_START_DUE:
        if (!host_upgrade_stopped(r.slot)) {
            // The SID is sent low byte first: 0x1234 goes out as 34 12.
            const uint8_t sid[2] = {static_cast<uint8_t>(r.upgradeSid), static_cast<uint8_t>(r.upgradeSid >> 8)};
            if (send(r, SW_UPGRADE_START_REQ, sid, 2)) {
                CPLUS_LOG("Cplus Sending sw_upgrade_start_req - SID %u", r.upgradeSid);
                r.swStamp = now();
                r.swState = SW_WAIT_START;
            }
        } else {
            CPLUS_ERR("Cplus SW Upgrade externally aborted before start");
            r.swResult = 255;
            r.swState = SW_INFO_KNOWN;
            publish(r);
        }
        break;
    case SW_WAIT_START:
        if (elapsed >= SW_START_TIMEOUT) {
            CPLUS_LOG("Cplus SW Upgrade Start Timeout");
            r.swState = SW_INFO_DUE;
        }
        break;
    case SW_DOWNLOADING:
        if (host_upgrade_stopped(r.slot)) {
            CPLUS_ERR("Cplus SW Upgrade externally aborted during download");
            reset_download(r);
        } else if (elapsed >= SW_STALL_TIMEOUT) {
            CPLUS_ERR("Cplus SW Upgrade timed out");
            reset_download(r);
        }
        break;
    // Any unknown state is handled like a stalled download.
    default: reset_download(r); break;
    }
}

}  // namespace

// Each of the five bytes holds two decimal digits, high nibble first, giving a 10-digit n; the
// prefix is then added and two check digits appended. Example: bytes 00 00 00 00 01 give n = 1 and
// v = 68000000001. Then v % 100 = 1 and (v / 100) % 23 = 680000000 % 23 = 9, so the result is
// 6800000000110.
uint64_t cplus_smartcard_serial(const uint8_t cardId[5]) {
    uint64_t n = 0;
    for (int i = 0; i < 5; ++i) n = n * 100 + (cardId[i] >> 4) * 10 + (cardId[i] & 0x0F);
    const uint64_t v = 68000000000ULL + n;
    return v * 100 + ((v % 100) + (v / 100) % 23) % 100;
}

// Existing records up to the new count are reused and reset; shrinking destroys the extra ones,
// and a negative count empties the vector. Every remaining record is published once, so each slot
// starts from its closed, zeroed data.
void cplus_init(int slots) {
    const size_t count = slots > 0 ? static_cast<size_t>(slots) : 0;
    g_records.resize(count);
    for (size_t i = 0; i < count; ++i) {
        if (g_records[i] == nullptr) g_records[i] = std::make_unique<cplus_record>();
        reset_record(*g_records[i], static_cast<uint8_t>(i));
        publish(*g_records[i]);
    }
    CPLUS_LOG("Cplus Init OK");
}

void cplus_end() { g_records.clear(); }

// The state machines restart at their first states with stamps at now, so the first enquiries wait
// RSM_ENQ_DELAY and SW_INFO_DELAY. Card data, serial and versions from an earlier session are kept
// and published again.
cplus_record* cplus_session_open(unsigned slot) {
    if (slot >= g_records.size() || g_records[slot]->open != 0) return nullptr;
    cplus_record& r = *g_records[slot];
    CPLUS_LOG("Cplus Session Open");
    r.open = 1;
    r.rsmState = r.moralityState = r.swState = 0;
    r.rsmStamp = r.moralityStamp = r.swStamp = now();
    r.refreshCount = 0;
    publish(r);
    return &r;
}

// Dropping the session stops any send or reset from reaching the closed session. The function
// returns 1 whether or not a record is given.
int cplus_session_closed(cplus_record* r) {
    if (r == nullptr) return 1;
    CPLUS_LOG("Cplus Session Closed");
    r->open = 0;
    r->session = nullptr;
    publish(*r);
    return 1;
}

void cplus_apdu(cplus_record* r, const apdu_env& env) {
    if (r == nullptr || r->open == 0) return;
    // The APDU's session becomes the one that replies and reset requests go to until the next APDU
    // or poll.
    r->session = env.session;
    const uint8_t* b = env.body;
    switch (env.tag) {
    case SW_UPGRADE_INFO_CNF: info_cnf(*r, b, env.length); break;
    case SW_UPGRADE_START_CNF: start_cnf(*r, b, env.length); break;
    case SW_UPGRADE_PROGRESS: progress(*r, b, env.length); break;
    case SW_UPGRADE_COMPLETE: complete(*r, b, env.length); break;
    case RSM_INFO_ANSW: rsm_answer(*r, b, env.length); break;
    case MORALITY_LVL_INFO:
        if (env.length < 1) {
            CPLUS_ERR("Cplus Malformed morality_lvl_info");
            break;
        }
        // Answers both the get and the set request. Once KNOWN, poll_morality compares the level
        // with the target again.
        r->moralityState = MORALITY_KNOWN;
        r->moralityLevel = b[0];
        r->moralityStamp = now();
        CPLUS_LOG("Cplus morality_lvl_info - Morality %u", r->moralityLevel);
        break;
    case CAM_RESET_REQ:
        CPLUS_LOG("Cplus cam_reset_req");
        request_reset(*r);
        break;
    default: CPLUS_ERR("Cplus Unexpected APDU - %08x", env.tag); break;
    }
}

void cplus_poll(cplus_record* r, rm_session_handle session) {
    if (r == nullptr || r->open == 0) return;
    r->session = session;
    // The target is read every poll, so a changed level reaches the CAM once the morality machine
    // is back in MORALITY_KNOWN. The card machine runs before the upgrade machine.
    r->targetMorality = ci_task().get_morality_level(r->slot);
    poll_card(*r);
    poll_upgrade(*r);
}
