// The transport layer: a transport connection created on every connected
// slot, polled, fed with SPDUs in T_data fragments and collecting the
// module's, created and deleted at either side's request, and every silence
// of the module turned into a retry, a deletion or a CAM failure.
#include <cstring>
#include <deque>
#include <list>
#include <memory>

#include <platform/log.h>
#include <platform/ticks.h>

#include "../libci.h"
#include "../libci_internal.h"

namespace {

// A connection's state, on which action() dispatches. Polling, Pollmore and Reception are the busy
// states: while in them, requests from the session wait in the record's queue instead of being
// sent.
enum : uint8_t { TC_IDLE, TC_CREATION, TC_ACTIVE, TC_POLLING, TC_POLLMORE, TC_RECEPTION, TC_DELETION };

// Events besides the TPDU tags and the session's message types.
enum : int {
    EV_CONNECT = 0x01,
    EV_DISCONNECT = 0x02,
    // Raised when the module has not answered within RESPONSE_TICKS; in most states it ends in a
    // deletion or a CAM failure.
    EV_RESPONSE_TIMEOUT = 0x50,
    // A poll went unanswered; polling() turns this into one retry instead of a deletion.
    EV_POLL_TIMEOUT = 0x51,
    // The regular poll of an Active connection with nothing to send.
    EV_POLL_DUE = 0x60,
    // The retry poll; it is armed with EV_RESPONSE_TIMEOUT, so a second silence deletes the
    // connection.
    EV_RETRY_POLL_DUE = 0x61,
};

constexpr uint32_t RESPONSE_TICKS = 150;
constexpr uint32_t POLL_TICKS = 7;
// send_tpdu is given FRAGMENT + 1 because its length also counts the tcid byte.
constexpr uint32_t FRAGMENT = 1023;  // SPDU bytes of one T_data
// An SPDU of up to this many bytes goes in a single T_DATA_LAST; longer ones are split. For 2500
// bytes: T_DATA_MORE of 1023 (1477 left), T_DATA_MORE of 1023 (454 left), then T_DATA_LAST of 454.
constexpr uint32_t LARGEST_LAST = 1024;
// Cap on a reassembled incoming SPDU; it also keeps rxLength within the uint16_t it is cast to on
// delivery.
constexpr uint32_t MAX_SPDU = 65535;

// A session request that arrived while the connection was busy; action() replays it once the
// connection is Active again.
struct waiting_request {
    uint8_t type;
    ci_spdu_body spdu;  // for TR_SPDU; the record owns the block
};

// One transport connection: its slot, tcid, state, single timer, the outgoing SPDU still being
// fragmented, the incoming SPDU being reassembled and the queued session requests.
struct tc_record {
    uint8_t slot = 0;
    uint8_t state = TC_IDLE;
    uint8_t tcid = 0;
    // Event fired when deadline passes; 0 means no timer, which is why none of the EV_ values is
    // 0.
    uint8_t timer = 0;
    uint32_t deadline = 0;
    // The outgoing SPDU block, owned by the record while fragments remain; position is its next
    // unsent byte and remaining the count left.
    uint8_t* out = nullptr;
    const uint8_t* position = nullptr;
    uint32_t remaining = 0;
    // Incoming fragments concatenated until T_DATA_LAST delivers them.
    uint8_t* rx = nullptr;
    uint32_t rxLength = 0;
    std::deque<waiting_request> waiting;
    // Set by remove(). The record stays in g_tcs until sweep(), so loops over the list and
    // references held by callers stay valid; find() already skips it.
    bool removed = false;

    // Frees every block the record owns, including the SPDU of each waiting request, and empties
    // the queue.
    void release() {
        os_free(out);
        out = nullptr;
        position = nullptr;
        remaining = 0;
        os_free(rx);
        rx = nullptr;
        rxLength = 0;
        for (auto& w : waiting) os_free(w.spdu.pspdu);
        waiting.clear();
    }
    ~tc_record() { release(); }
};

// Every connection on every slot; removed records are unlinked only by sweep().
std::list<std::unique_ptr<tc_record>> g_tcs;

// One event and what it carries.
struct tc_event {
    int event;
    uint8_t dataAvailable = 0;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    ci_spdu_body spdu{};
    // Set when the record keeps the SPDU block; otherwise whoever built the event frees it.
    bool taken = false;  // the record took the SPDU block
};

uint32_t now() { return vornal::ticks(); }

// A record has only one timer, so setting one replaces any pending one.
void set_timer(tc_record& r, uint8_t event, uint32_t ticks) {
    r.timer = event;
    r.deadline = now() + ticks;
}

void clear_timer(tc_record& r) { r.timer = 0; }

// Frees and marks the record but does not unlink it.
void remove(tc_record& r) {
    r.release();
    r.removed = true;
    r.timer = 0;
}

// Called only at the end of TRPT_State and TRPT_Timeouts, after every action of that pass has
// finished.
void sweep() { g_tcs.remove_if([](const std::unique_ptr<tc_record>& r) { return r->removed; }); }

// Removed records are skipped, so their tcid can be handed out again at once.
tc_record* find(uint8_t tcid) {
    for (auto& r : g_tcs)
        if (!r->removed && r->tcid == tcid) return r.get();
    return nullptr;
}

// The lowest tcid no connection uses; 0 when all 255 are in use.
uint8_t free_tcid() {
    for (unsigned t = 1; t <= 255; ++t)
        if (find(static_cast<uint8_t>(t)) == nullptr) return static_cast<uint8_t>(t);
    return 0;
}

// On failure the target layer is logged from the low four bits of the address.
int trans_send(const ci_msg& m) {
    const int r = send_message(&m);
    if (r != 0) {
        vornal::logSys(LOG_ERR, "TRANS: TX failed (%d) on msg %u to %u", r, m.type, m.addr & 15u);
        return -1;
    }
    return 0;
}

// Sends one TPDU on the connection (length counts the tcid byte for T_data).
int send_tpdu(const tc_record& r, uint8_t tag, const uint8_t* data, uint32_t length) {
    // Data TPDUs get length + 10 bytes, control TPDUs 4. After a successful send the block belongs
    // to the link layer; it is freed here only on failure.
    const size_t size = (tag == T_DATA_LAST || tag == T_DATA_MORE) ? length + 10 : 4;
    uint8_t* block = static_cast<uint8_t*>(os_malloc(size));
    if (block == nullptr) return -1;
    const int n = tpdu_encode(tag, r.tcid, data, length, block);
    ci_tpdu_body b{r.slot, r.tcid, static_cast<uint16_t>(n), block};
    if (trans_send(ci_make(ci_addr(LAYER_TRANSPORT, LAYER_LINK), LN_TPDU, b)) != 0) {
        os_free(block);
        return -1;
    }
    return 0;
}

int send_control(const tc_record& r, uint8_t tag) { return send_tpdu(r, tag, nullptr, 0); }

int to_session(uint8_t type, const tc_record& r) {
    const uint8_t body[2] = {r.slot, r.tcid};
    return trans_send(ci_make_bytes(ci_addr(LAYER_TRANSPORT, LAYER_SESSION), type, body, 2));
}

int invalid(const char* function, int event) {
    ci_trace(DBG_TRANSPORT, LOG_ERR, "%s - invalid event %d", function, event);
    return 0;
}

// When T_DELETE_T_C cannot be sent it returns 0 and leaves the state unchanged; otherwise the
// record waits in Deletion for a reply or a timeout.
int delete_procedure(tc_record& r) {
    if (send_control(r, T_DELETE_T_C) != 0) return 0;
    r.state = TC_DELETION;
    set_timer(r, EV_RESPONSE_TIMEOUT, RESPONSE_TICKS);
    return 1;
}

// timerEvent chooses what silence will mean: EV_POLL_TIMEOUT allows one retry, EV_RESPONSE_TIMEOUT
// leads through busy_common to a deletion.
int poll(tc_record& r, uint8_t timerEvent) {
    if (send_control(r, T_POLL) != 0) return 0;
    r.state = TC_POLLING;
    set_timer(r, timerEvent, RESPONSE_TICKS);
    return 1;
}

// A short SPDU goes in one T_DATA_LAST and its block stays with the caller. A long one keeps the
// block in the record (taken) and sends the rest one fragment per T_SB in status_step.
int send_spdu(tc_record& r, tc_event& e) {
    clear_timer(r);
    const uint32_t length = e.spdu.len;
    if (length > LARGEST_LAST) {
        if (send_tpdu(r, T_DATA_MORE, e.spdu.pspdu, FRAGMENT + 1) != 0) return 0;
        r.state = TC_POLLMORE;
        r.out = e.spdu.pspdu;
        r.position = r.out + FRAGMENT;
        r.remaining = length - FRAGMENT;
        e.taken = true;
    } else {
        if (send_tpdu(r, T_DATA_LAST, e.spdu.pspdu, length + 1) != 0) return 0;
        r.state = TC_POLLING;
    }
    set_timer(r, EV_RESPONSE_TIMEOUT, RESPONSE_TICKS);
    return 1;
}

// The reply to a T_SB. Data from the module comes first (T_RCV, then Reception); then the next
// fragment of a pending SPDU; with neither, the connection idles in Active until the next poll is
// due.
int status_step(tc_record& r, bool dataAvailable) {
    clear_timer(r);
    if (dataAvailable) {
        if (send_control(r, T_RCV) != 0) return 0;
        r.state = TC_RECEPTION;
        set_timer(r, EV_RESPONSE_TIMEOUT, RESPONSE_TICKS);
        return 1;
    }
    if (r.out != nullptr && r.remaining > 0) {
        if (r.remaining > LARGEST_LAST) {
            if (send_tpdu(r, T_DATA_MORE, r.position, FRAGMENT + 1) != 0) return 0;
            r.state = TC_POLLMORE;
            r.position += FRAGMENT;
            r.remaining -= FRAGMENT;
        } else {
            if (send_tpdu(r, T_DATA_LAST, r.position, r.remaining + 1) != 0) return 0;
            os_free(r.out);
            r.out = nullptr;
            r.position = nullptr;
            r.remaining = 0;
            r.state = TC_POLLING;
        }
        set_timer(r, EV_RESPONSE_TIMEOUT, RESPONSE_TICKS);
        return 1;
    }
    r.state = TC_ACTIVE;
    set_timer(r, EV_POLL_DUE, POLL_TICKS);
    return 1;
}

// The record is removed only once the session layer has been told; if that message fails it
// returns 0 and the record stays.
int tell_deleted(tc_record& r) {
    if (to_session(TR_TC_DELETED, r) != 0) return 0;
    remove(r);
    return 1;
}

// Only EV_CONNECT is valid here; any other event removes the record, and a T_SB does so without
// logging.
int idle(tc_record& r, tc_event& e) {
    if (e.event == EV_CONNECT) {
        if (send_control(r, T_CREATE_T_C) != 0) return 0;
        r.state = TC_CREATION;
        set_timer(r, EV_RESPONSE_TIMEOUT, RESPONSE_TICKS);
        return 1;
    }
    remove(r);
    if (e.event == T_SB) return 1;
    return invalid("TRPT_Idle", e.event);
}

// After T_C_T_C_REPLY the session is told and the response timer waits for the module's first
// T_SB. A timeout here marks the CAM as failed and resets the slot's driver.
int creation(tc_record& r, tc_event& e) {
    switch (e.event) {
    case T_C_T_C_REPLY:
        clear_timer(r);
        if (to_session(TR_TC_CREATED, r) != 0) return 0;
        set_timer(r, EV_RESPONSE_TIMEOUT, RESPONSE_TICKS);
        return 1;
    case T_SB:
        // Data is already waiting, so a T_RCV is sent straight away.
        if (e.dataAvailable) return status_step(r, true);
        clear_timer(r);
        return poll(r, EV_POLL_TIMEOUT);
    case T_DELETE_T_C:
        clear_timer(r);
        // The reply's result is not checked: the record is removed either way.
        send_control(r, T_D_T_C_REPLY);
        remove(r);
        return 1;
    case EV_DISCONNECT:
        clear_timer(r);
        remove(r);
        return 1;
    case EV_RESPONSE_TIMEOUT:
        ci_trace(DBG_TRANSPORT, LOG_ERR, "%s - TRANS Timeout. tcid %u (slot %u)", "TRPT_Creation", r.tcid, r.slot);
        ci_task().invalidate_cam(r.slot);
        if (ci_settings().drv_reset != nullptr) ci_settings().drv_reset(r.slot, false);
        remove(r);
        return 1;
    default:
        return invalid("TRPT_Creation", e.event);
    }
}

// Any unexpected event here starts a deletion of the connection.
int active(tc_record& r, tc_event& e) {
    switch (e.event) {
    case TR_SPDU:
        return send_spdu(r, e);
    case TR_DELETE_TC:
        clear_timer(r);
        return delete_procedure(r);
    case EV_POLL_DUE:
        return poll(r, EV_POLL_TIMEOUT);
    case EV_RETRY_POLL_DUE:
        return poll(r, EV_RESPONSE_TIMEOUT);
    case T_SB:
        return status_step(r, e.dataAvailable != 0);
    case EV_DISCONNECT:
        return tell_deleted(r);
    default:
        invalid("TRPT_Active", e.event);
        return delete_procedure(r);
    }
}

// What Polling, Pollmore and Reception share.
int busy_common(tc_record& r, tc_event& e, const char* function) {
    switch (e.event) {
    case EV_DISCONNECT:
        return tell_deleted(r);
    case TR_SPDU:
    case TR_DELETE_TC:
        // The queued entry keeps the SPDU block; taken stops the caller from freeing it.
        r.waiting.push_back({static_cast<uint8_t>(e.event), e.spdu});
        e.taken = true;
        return 1;
    case EV_RESPONSE_TIMEOUT:
        ci_trace(DBG_TRANSPORT, LOG_ERR, "%s - TRANS Timeout. tcid %u (slot %u)", function, r.tcid, r.slot);
        return delete_procedure(r);
    case T_DELETE_T_C:
        send_control(r, T_D_T_C_REPLY);
        return tell_deleted(r);
    default:
        invalid(function, e.event);
        return delete_procedure(r);
    }
}

int polling(tc_record& r, tc_event& e) {
    switch (e.event) {
    case T_SB:
        return status_step(r, e.dataAvailable != 0);
    // Back to Active for one retry after POLL_TICKS. That retry polls with EV_RESPONSE_TIMEOUT, so
    // a second silence reaches busy_common and deletes the connection.
    case EV_POLL_TIMEOUT:
        ci_trace(DBG_TRANSPORT, LOG_DEBUG, "Polling Retry. tcid %u (slot %u)", r.tcid, r.slot);
        r.state = TC_ACTIVE;
        set_timer(r, EV_RETRY_POLL_DUE, POLL_TICKS);
        return 1;
    // The module asks for another connection. The T_NEW_T_C carrying the new tcid goes out on this
    // connection, then a record is created for that tcid and T_CREATE_T_C is sent on it.
    case T_REQUEST_T_C: {
        const uint8_t t = free_tcid();
        if (t == 0) {
            const uint8_t code = 1;  // no transport connection available
            ci_trace(DBG_TRANSPORT, LOG_ERR, "%s - no free tcid for slot %u", "TRPT_Polling", r.slot);
            if (send_tpdu(r, T_T_C_ERROR, &code, 0) != 0) return 0;
            set_timer(r, EV_RESPONSE_TIMEOUT, RESPONSE_TICKS);
            return 1;
        }
        if (send_tpdu(r, T_NEW_T_C, &t, 0) != 0) return 0;
        set_timer(r, EV_RESPONSE_TIMEOUT, RESPONSE_TICKS);
        // Appended to g_tcs; a TRPT_Timeouts scan already in progress does not reach it.
        auto fresh = std::make_unique<tc_record>();
        fresh->slot = r.slot;
        fresh->tcid = t;
        tc_record& n = *fresh;
        g_tcs.push_back(std::move(fresh));
        ci_trace(DBG_TRANSPORT, LOG_DEBUG, "%s: New TC with tcid %u on slot %u", "TRPT_Polling", t, r.slot);
        tc_event connect{EV_CONNECT};
        if (idle(n, connect) == 0) remove(n);
        return 1;
    }
    default:
        return busy_common(r, e, "TRPT_Polling");
    }
}

int pollmore(tc_record& r, tc_event& e) {
    // Every T_SB here sends the next fragment, even if the module has data waiting; that data is
    // collected after the last fragment.
    if (e.event == T_SB) return status_step(r, false);
    return busy_common(r, e, "TRPT_Pollmore");
}

// Appends one fragment to rx. A fragment that would pass MAX_SPDU drops everything gathered so far
// (65000 + 1023 = 66023 > 65535), and the result is still 1.
int receive_data(tc_record& r, const tc_event& e) {
    if (r.rxLength + e.length > MAX_SPDU) {
        ci_trace(DBG_TRANSPORT, LOG_ERR, "%s - SPDU over %u bytes dropped. tcid %u", "TRPT_Reception", MAX_SPDU,
                 r.tcid);
        os_free(r.rx);
        r.rx = nullptr;
        r.rxLength = 0;
        return 1;
    }
    if (e.length == 0) return 1;
    uint8_t* grown = static_cast<uint8_t*>(os_realloc(r.rx, r.rxLength + e.length));
    if (grown == nullptr) return 0;
    std::memcpy(grown + r.rxLength, e.data, e.length);
    r.rx = grown;
    r.rxLength += e.length;
    return 1;
}

int reception(tc_record& r, tc_event& e) {
    switch (e.event) {
    case T_DATA_MORE:
        clear_timer(r);
        receive_data(r, e);
        set_timer(r, EV_RESPONSE_TIMEOUT, RESPONSE_TICKS);
        return 1;
    case T_DATA_LAST:
        clear_timer(r);
        receive_data(r, e);
        // rx is null after an empty or dropped SPDU, and then nothing is delivered.
        if (r.rx != nullptr) {
            ci_spdu_body b{r.tcid, r.rx, static_cast<uint16_t>(r.rxLength)};
            // Once sent, the block belongs to the session layer; if the send fails it is freed
            // here. Either way the record forgets it.
            if (trans_send(ci_make(ci_addr(LAYER_TRANSPORT, LAYER_SESSION), TR_SPDU, b)) != 0) os_free(r.rx);
            r.rx = nullptr;
            r.rxLength = 0;
        }
        set_timer(r, EV_RESPONSE_TIMEOUT, RESPONSE_TICKS);
        return 1;
    case T_SB:
        clear_timer(r);
        // The module has more data, so another T_RCV is sent and the connection stays in
        // Reception.
        if (e.dataAvailable) {
            if (send_control(r, T_RCV) != 0) return 0;
            set_timer(r, EV_RESPONSE_TIMEOUT, RESPONSE_TICKS);
            return 1;
        }
        r.state = TC_ACTIVE;
        set_timer(r, EV_POLL_DUE, POLL_TICKS);
        return 1;
    default:
        return busy_common(r, e, "TRPT_Reception");
    }
}

// A reply, a timeout or a disconnect all finish the deletion. If the session cannot be told, the
// CAM is marked as failed and the driver reset. A T_SB is ignored; any other event returns 0.
int deletion(tc_record& r, tc_event& e) {
    switch (e.event) {
    case T_D_T_C_REPLY:
    case EV_RESPONSE_TIMEOUT:
    case EV_DISCONNECT:
        clear_timer(r);
        if (tell_deleted(r) == 1) return 1;
        ci_task().invalidate_cam(r.slot);
        if (ci_settings().drv_reset != nullptr) ci_settings().drv_reset(r.slot, false);
        return 0;
    case T_SB:
        return 1;
    default:
        return 0;
    }
}

// Dispatches on the state. Only the busy states fall through to the replay: after an event that
// brought them back to Active, one waiting request is replayed per event.
int action(tc_record& r, tc_event& e) {
    int result = 0;
    switch (r.state) {
    case TC_IDLE: return idle(r, e);
    case TC_CREATION: return creation(r, e);
    case TC_ACTIVE: return active(r, e);
    case TC_DELETION: return deletion(r, e);
    case TC_POLLING: result = polling(r, e); break;
    case TC_POLLMORE: result = pollmore(r, e); break;
    case TC_RECEPTION: result = reception(r, e); break;
    default:
        ci_trace(DBG_TRANSPORT, LOG_ERR, "%s - unknown state %d", "TRPT_Action", r.state);
        return 0;
    }
    if (result > 0 && !r.removed && r.state == TC_ACTIVE && !r.waiting.empty()) {
        // The request is copied before it is popped. Its SPDU block is freed here unless send_spdu
        // kept it; the replay's own result is not used.
        waiting_request w = r.waiting.front();
        r.waiting.pop_front();
        tc_event next{w.type};
        next.spdu = w.spdu;
        active(r, next);
        if (!next.taken) os_free(w.spdu.pspdu);
    }
    return result;
}

// Creates one connection for a newly connected slot and sends T_CREATE_T_C. If that cannot be
// sent, the record is removed again.
void connect(uint8_t slot) {
    const uint8_t t = free_tcid();
    if (t == 0) {
        vornal::logSys(LOG_ERR, "%s: no free tcid, slot %u left without a transport connection", "TRPT_Connect",
                       slot);
        return;
    }
    auto fresh = std::make_unique<tc_record>();
    fresh->slot = slot;
    fresh->tcid = t;
    tc_record& r = *fresh;
    g_tcs.push_back(std::move(fresh));
    ci_trace(DBG_TRANSPORT, LOG_DEBUG, "%s: New TC with tcid %u on slot %u", "TRPT_Connect", t, slot);
    tc_event e{EV_CONNECT};
    if (idle(r, e) == 0) remove(r);
}

// Every live connection on the slot gets EV_DISCONNECT. Removal only marks records, so the loop
// over g_tcs stays valid.
void disconnect(uint8_t slot) {
    ci_trace(DBG_TRANSPORT, LOG_DEBUG, "%s: Slot %u disconnect", "TRPT_Disconnect", slot);
    for (auto& p : g_tcs) {
        tc_record& r = *p;
        if (r.removed || r.slot != slot) continue;
        tc_event e{EV_DISCONNECT};
        if (action(r, e) != 0) ci_trace(DBG_TRANSPORT, LOG_DEBUG, "%s: Cleared tc %u", "TRPT_Disconnect", r.tcid);
    }
}

// A link block holds one TPDU, which may be followed by exactly one 4-byte TPDU. For n = 10, a
// first TPDU of 6 bytes leaves 4 and the loop goes on; if it used 5, the 5 left are a mismatch.
// The block is always freed at the end, and receive_data copies data out of it before that.
void tpdu(const ci_tpdu_body& b) {
    const uint8_t* block = b.ptpdu;
    // A null block is decoded as zero bytes.
    const size_t n = block != nullptr ? b.len : 0;
    size_t position = 0;
    for (int count = 1; count <= 2; ++count) {
        uint8_t tag = 0;
        tpdu_arg arg;
        const int used = tpdu_decode(block + position, n - position, b.tcid, &tag, &arg);
        if (used == -E2BIG) {
            ci_trace(DBG_TRANSPORT, LOG_ERR, "%s - TPDU length mismatch %d. tcid %u", "TRPT_Tpdu",
                     static_cast<int>(n - position), b.tcid);
            break;
        }
        if (used < 0) {
            ci_trace(DBG_TRANSPORT, LOG_ERR, "%s - TPDU decoding error %d. tcid %u", "TRPT_Tpdu", used, b.tcid);
            break;
        }
        position += static_cast<size_t>(used);
        const size_t left = n - position;
        if (left != 0 && (left != 4 || count == 2)) {
            ci_trace(DBG_TRANSPORT, LOG_ERR, "%s - TPDU length mismatch %d. tcid %u", "TRPT_Tpdu",
                     static_cast<int>(left), b.tcid);
            break;
        }
        // Looked up on each pass, since the first TPDU's action may have removed the record.
        tc_record* r = find(b.tcid);
        if (r == nullptr) {
            ci_trace(DBG_TRANSPORT, LOG_ERR, "%s - tcid %u not found", "TRPT_Tpdu", b.tcid);
            break;
        }
        tc_event e{tag};
        e.dataAvailable = arg.dataAvailable;
        e.data = arg.data;
        e.length = arg.length;
        if (action(*r, e) == 0 || left == 0) break;
    }
    os_free(b.ptpdu);
}

// Layer callback: when result is 1, m holds a message to handle. Timers are checked on every pass,
// with or without a message.
void work(int result, ci_msg& m) {
    if (result == 1) TRPT_State(m);
    TRPT_Timeouts();
}

const layer_frame FRAME = {"transport", "citransport", LAYER_TRANSPORT, 100, DBG_TRANSPORT, &work, nullptr};

}  // namespace

// Every message ends in sweep(). An SPDU for an unknown tcid, or one the record did not keep, is
// freed here, as is the block of any unknown message.
void TRPT_State(ci_msg& m) {
    switch (m.type) {
    case LN_CONNECTED:
        connect(m.body[0]);
        break;
    case LN_DISCONNECTED:
        disconnect(m.body[0]);
        break;
    case LN_TPDU:
        tpdu(ci_body<ci_tpdu_body>(m));
        break;
    case TR_DELETE_TC:
    case TR_SPDU: {
        tc_event e{m.type};
        // The first body byte is the tcid for both types; for TR_SPDU this is ci_spdu_body's first
        // field.
        uint8_t tcid = m.body[0];
        if (m.type == TR_SPDU) e.spdu = ci_body<ci_spdu_body>(m);
        tc_record* r = find(tcid);
        if (r != nullptr) action(*r, e);
        if (m.type == TR_SPDU && !e.taken) os_free(e.spdu.pspdu);
        break;
    }
    default:
        ci_trace(DBG_TRANSPORT, LOG_ERR, "%s - unknown message %d", "TRPT_State", m.type);
        ci_msg_free_block(m);
        break;
    }
    sweep();
}

// Fires each record whose deadline has passed. The signed difference copes with tick wrap: with t
// = 0xFFFFFFF0, a deadline of t + 150 wraps to 0x86, and 0x86 - t = 150 is still ahead. The timer
// is cleared before the action so that the action can arm a new one.
void TRPT_Timeouts() {
    const uint32_t t = now();
    // Actions may append records (a new connection): those wait for the next scan.
    const size_t count = g_tcs.size();
    auto it = g_tcs.begin();
    for (size_t i = 0; i < count && it != g_tcs.end(); ++i, ++it) {
        tc_record& r = **it;
        if (r.removed || r.timer == 0 || static_cast<int32_t>(r.deadline - t) >= 0) continue;
        tc_event e{r.timer};
        clear_timer(r);
        action(r, e);
    }
    sweep();
}

// Drops every connection without telling the session layer.
void TRPT_Setup() { g_tcs.clear(); }

os_thread* TRPT_Init() {
    TRPT_Setup();
    return start_layer(&FRAME);
}

void TRPT_End() {
    g_tcs.clear();
    VORNAL_LOG(LOG_DEBUG, "%s: Ended OK", "TRPT_End");
}
