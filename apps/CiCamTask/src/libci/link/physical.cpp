// The physical layer: per slot Idle or Connected, between the slot threads'
// module events (posted to its queue by the driver frame) and the link layer.
#include <mutex>
#include <vector>

#include <platform/log.h>

#include "../libci.h"
#include "../libci_internal.h"

namespace {

enum : uint8_t { PHYS_IDLE = 0, PHYS_CONNECTED = 1 };

// Events of the state functions.
enum : int { EV_CONNECT = 1, EV_DATA = 2, EV_ERROR = 3, EV_REMOVED = 4, EV_STOPPED = 5, EV_WRITE = 19 };

struct phys_slot {
    uint8_t slot;
    uint8_t state;
};

std::vector<phys_slot> g_slots;  // touched by the physical thread, and by init and end

void work(int result, ci_msg& m);

const layer_frame FRAME = {"physical", "ciphysical", LAYER_PHYSICAL, 5000, DBG_PHYSICAL, &work, nullptr};

int phys_send(const ci_msg& m) {
    const int r = send_message(&m);
    if (r != 0) vornal::logSys(LOG_ERR, "PHYS: TX failed (%d) on msg %u to %u", r, m.type, m.addr & 15u);
    // send_message's result, 0 when posted.
    return r;
}

// What an event carries.
struct phys_event {
    int event;
    ci_connect_body connect{};
    ci_lpdu_body lpdu{};
    uint8_t code = 0;
    bool handedOn = false;  // the LPDU now belongs to someone else
};

// In IDLE only a connect counts: it goes up with this entry's slot id, and the slot connects only
// once that is posted. A stop is accepted silently; data, errors, removal and writes are refused,
// and the caller frees their LPDU.
bool idle(phys_slot& s, phys_event& e) {
    if (e.event == EV_CONNECT) {
        ci_connect_body b = e.connect;
        b.slot_id = s.slot;
        if (phys_send(ci_make(ci_addr(LAYER_PHYSICAL, LAYER_LINK), PH_CONNECT, b)) != 0) return false;
        s.state = PHYS_CONNECTED;
        return true;
    }
    if (e.event == EV_STOPPED) return true;
    ci_trace(DBG_PHYSICAL, LOG_DEBUG, "%s - invalid event %d", "PHYSICAL_Idle", e.event);
    return false;
}

bool connected(phys_slot& s, phys_event& e) {
    switch (e.event) {
    case EV_DATA: {
        ci_lpdu_body b = e.lpdu;
        b.slot_id = s.slot;
        if (phys_send(ci_make(ci_addr(LAYER_PHYSICAL, LAYER_LINK), PH_DATA, b)) != 0) return false;
        e.handedOn = true;
        return true;
    }
    case EV_ERROR: {
        // The driver's error code travels as the second body byte.
        const uint8_t body[2] = {s.slot, e.code};
        return phys_send(ci_make_bytes(ci_addr(LAYER_PHYSICAL, LAYER_LINK), PH_ERROR, body, 2)) == 0;
    }
    case EV_REMOVED:
    case EV_STOPPED:
        if (phys_send(ci_make_bytes(ci_addr(LAYER_PHYSICAL, LAYER_LINK), PH_DISCONNECT, &s.slot, 1)) != 0)
            return false;
        // Idle only once PH_DISCONNECT is posted; PHYSICAL_State forces idle anyway.
        s.state = PHYS_IDLE;
        return true;
    case EV_WRITE: {
        // Without a driver write entry the write fails; a failed write sends no PH_SENT up, and
        // the caller frees the LPDU.
        const int r = ci_settings().drv_write != nullptr ? ci_settings().drv_write(s.slot, e.lpdu.plpdu, e.lpdu.len)
                                                        : -1;
        if (r != 0) {
            ci_trace(DBG_PHYSICAL, LOG_DEBUG, "%s - Driver write() failed %d", "PHYSICAL_Connected", r);
            return false;
        }
        // Success leaves the buffer with the driver, and PH_SENT lets the link layer send its next
        // LPDU; a failed PH_SENT post is only logged.
        e.handedOn = true;
        phys_send(ci_make_bytes(ci_addr(LAYER_PHYSICAL, LAYER_LINK), PH_SENT, &s.slot, 1));
        return true;
    }
    default:
        ci_trace(DBG_PHYSICAL, LOG_DEBUG, "%s - invalid event %d", "PHYSICAL_Connected", e.event);
        return false;
    }
}

bool action(phys_slot& s, phys_event& e) {
    if (s.state == PHYS_IDLE) return idle(s, e);
    if (s.state == PHYS_CONNECTED) return connected(s, e);
    ci_trace(DBG_PHYSICAL, LOG_DEBUG, "%s - invalid state %d", "PHYSICAL_Action", s.state);
    return false;
}

void work(int result, ci_msg& m) {
    if (result == 1) PHYSICAL_State(m);
}

}  // namespace

void PHYSICAL_State(ci_msg& m) {
    const uint8_t slot = m.len > 0 ? m.body[0] : 0xFF;
    const bool carriesLpdu = m.type == DRV_DATA || m.type == PH_DATA;
    phys_event e{};
    // Read before the slot check so that an LPDU for an unknown slot is still freed.
    if (carriesLpdu) e.lpdu = ci_body<ci_lpdu_body>(m);
    if (slot >= g_slots.size()) {
        if (carriesLpdu) os_free(e.lpdu.plpdu);
        return;
    }
    phys_slot& s = g_slots[slot];
    switch (m.type) {
    case DRV_CONNECT:
        e.event = EV_CONNECT;
        e.connect = ci_body<ci_connect_body>(m);
        if (!action(s, e)) {
            ci_trace(DBG_PHYSICAL, LOG_INFO, "action failed");
            // A failed connect leaves the slot idle.
            s.state = PHYS_IDLE;
        }
        break;
    case DRV_DATA:
    case PH_DATA:
        e.event = m.type == DRV_DATA ? EV_DATA : EV_WRITE;
        action(s, e);
        // Freed unless forwarded or written, which covers every LPDU refused in IDLE.
        if (!e.handedOn) os_free(e.lpdu.plpdu);
        break;
    case DRV_ERROR:
        e.event = EV_ERROR;
        e.code = m.len > 1 ? m.body[1] : 0;
        action(s, e);
        break;
    case DRV_REMOVED:
    case DRV_STOPPED:
        e.event = m.type == DRV_REMOVED ? EV_REMOVED : EV_STOPPED;
        action(s, e);
        // Removal or stop always ends idle, even when PH_DISCONNECT could not be posted.
        s.state = PHYS_IDLE;
        break;
    default:
        ci_trace(DBG_PHYSICAL, LOG_DEBUG, "%s - unknown event %d", "PHYSICAL_State", m.type);
        break;
    }
}

void PHYSICAL_Setup(int slots) {
    g_slots.clear();
    // At most 256 slots; each id equals its index.
    for (int i = 0; i < slots && i < 256; ++i) g_slots.push_back({static_cast<uint8_t>(i), PHYS_IDLE});
}

os_thread* PHYSICAL_Init(int slots) {
    PHYSICAL_Setup(slots);
    return start_layer(&FRAME);
}

void PHYSICAL_End() {
    g_slots.clear();
    VORNAL_LOG(LOG_DEBUG, "%s: Ended OK", "PHYSICAL_End");
}
