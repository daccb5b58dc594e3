// The link layer: TPDUs cut into LPDUs of the negotiated size, one LPDU in
// flight per slot, the slot's transport connections served in turn, and
// incoming LPDUs glued back into TPDUs.
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <platform/log.h>

#include "../libci_internal.h"

namespace {

// IDLE: no module on the slot; CONNECTED: nothing in flight; SEND: one LPDU is with the physical
// layer and PH_SENT must come before the next leaves.
enum : uint8_t { LINK_IDLE = 0, LINK_CONNECTED = 1, LINK_SEND = 2 };

// Bounds of the negotiated buffer size, checked in connect(); a size covers the two header bytes
// of an LPDU as well as its data.
constexpr uint32_t MIN_BUFFER = 16;
constexpr uint32_t MAX_BUFFER = 65533;
// Cap of a reassembled TPDU, which keeps its length within the 16-bit len of ci_tpdu_body.
constexpr uint32_t MAX_TPDU = 65535;
// At most 255 transport connections get a record per slot; a TPDU for one more is traced and
// dropped.
constexpr size_t MAX_RECORDS = 255;

struct link_slot;

// One per transport connection of a slot: the TPDU being cut up (out, position, remaining), the
// TPDU being glued (rx, rxLength) and the TPDUs queued while the slot had an LPDU in flight.
struct link_record {
    link_slot* slot = nullptr;
    uint8_t tcid = 0;
    uint8_t* out = nullptr;  // outgoing TPDU, owned while fragments remain
    const uint8_t* position = nullptr;
    uint32_t remaining = 0;
    uint8_t* rx = nullptr;  // TPDU being received
    uint32_t rxLength = 0;
    std::deque<ci_tpdu_body> pending;

    // Owns and frees all three kinds of buffer, so clearing a slot's records releases every TPDU
    // it held.
    ~link_record() {
        os_free(out);
        os_free(rx);
        for (auto& p : pending) os_free(p.ptpdu);
    }
    void drop_partial() {
        os_free(rx);
        rx = nullptr;
        rxLength = 0;
    }
};

struct link_slot {
    uint8_t slot_id = 0;
    uint8_t state = LINK_IDLE;
    uint16_t size = 0;
    // tcid of the last LPDU sent, 255 before any; send_next resumes its round robin after it.
    uint8_t currentTcid = 255;
    uint8_t inFlight = 0;
    // Held through unique_ptr so records keep their addresses as the vector grows; each record
    // points back at its slot, so g_slots must not be resized while records live.
    std::vector<std::unique_ptr<link_record>> records;
};

std::vector<link_slot> g_slots;

// What a state function is given and what it did with a PDU block.
struct link_event {
    uint8_t type;  // the message type
    uint8_t code = 0;
    uint8_t* block = nullptr;
    uint32_t length = 0;
    // Set when the block's ownership moved on (queued, kept for later fragments or passed up);
    // otherwise LINK_State frees it.
    bool taken = false;
};

int link_send(const ci_msg& m) {
    const int r = send_message(&m);
    if (r != 0) {
        vornal::logSys(LOG_ERR, "LINK: TX failed (%d) on msg %u to %u", r, m.type, m.addr & 15u);
        return -1;
    }
    return 0;
}

int send_slot_message(uint8_t type, uint8_t slot) {
    return link_send(ci_make_bytes(ci_addr(LAYER_LINK, LAYER_TRANSPORT), type, &slot, 1));
}

void reset_slot(link_slot& s) {
    s.state = LINK_IDLE;
    s.size = 0;
    s.inFlight = 0;
    s.records.clear();
}

int protocol_error(const char* function, const link_event& e, const link_slot& s) {
    ci_trace(DBG_LINK, LOG_ERR, "%s - protocol error . event %d received in %d state", function, e.type, s.state);
    return 0;
}

// Sends the next fragment of the record's outgoing TPDU, or the first of a
// new one (block, length).  1 when an LPDU left.
int send_lpdu(link_record& r, uint8_t* block, uint32_t length, bool* keepsBlock) {
    link_slot& s = *r.slot;
    const bool fresh = block != nullptr;
    if (fresh) {
        r.position = block;
        r.remaining = length;
    }
    uint32_t size;
    uint8_t indicator;
    bool last;
    // An LPDU is the tcid, a byte with 0x80 for more, and data, at most size bytes in all, so the
    // rest is last when remaining + 2 <= size. E.g. size 16 and a 20-byte TPDU: 14 bytes with
    // 0x80, then the last 6 bytes in an 8-byte LPDU.
    if (r.remaining + 1 < s.size) {
        size = r.remaining;
        indicator = 0x00;
        last = true;
    } else {
        size = s.size - 2u;
        indicator = 0x80;
        last = false;
    }
    uint8_t* lpdu = static_cast<uint8_t*>(os_malloc(size + 2));
    if (lpdu == nullptr) return 0;
    lpdu[0] = r.tcid;
    lpdu[1] = indicator;
    if (size > 0) std::memcpy(lpdu + 2, r.position, size);
    ci_lpdu_body b{s.slot_id, static_cast<uint16_t>(size + 2), lpdu};
    // On a failed post only the copy is freed; for a fresh TPDU the caller still owns block and
    // frees it.
    if (link_send(ci_make(ci_addr(LAYER_LINK, LAYER_PHYSICAL), PH_DATA, b)) != 0) {
        os_free(lpdu);
        if (fresh) {
            r.position = nullptr;
            r.remaining = 0;
        }
        return 0;
    }
    // A finished multi-fragment TPDU frees the buffer kept in out; a single-fragment one was never
    // kept, and its caller frees it.
    if (last) {
        r.remaining = 0;
        r.position = nullptr;
        if (!fresh) {
            os_free(r.out);
            r.out = nullptr;
        }
    } else {
        r.position += size;
        r.remaining -= size;
        // A TPDU that needs more fragments is kept in out, and the caller learns it through
        // keepsBlock.
        if (fresh) {
            r.out = block;
            if (keepsBlock != nullptr) *keepsBlock = true;
        }
    }
    s.inFlight = 1;
    s.currentTcid = r.tcid;
    return 1;
}

// Sends the first LPDU of a TPDU of the pending FIFO; frees it when it fitted.
int send_pending(link_record& r) {
    // Copied before the pop; a TPDU that did not fit one LPDU was kept in out by the record, any
    // other is freed here.
    const ci_tpdu_body p = r.pending.front();
    r.pending.pop_front();
    bool kept = false;
    const int sent = send_lpdu(r, p.ptpdu, p.len, &kept);
    if (!kept) os_free(p.ptpdu);
    return sent;
}

int receive(link_record& r, link_event& e) {
    link_slot& s = *r.slot;
    const uint32_t n = e.length;
    // block[0] is the tcid; bit 0x80 of block[1] says more fragments follow.
    if (n < 2) return 0;
    const uint32_t data = n - 2;
    const bool more = (e.block[1] & 0x80) != 0;
    if (!more) {
        uint8_t* tpdu;
        uint32_t length;
        // Last fragment: appended to the partial TPDU, or, when the TPDU is this one LPDU, its
        // header stripped in place and the block itself passed up (taken).
        if (r.rx != nullptr) {
            if (r.rxLength + data > MAX_TPDU) {
                ci_trace(DBG_LINK, LOG_ERR, "%s - TPDU over %u bytes on slot_id %d dropped", "LINK_Connected",
                         MAX_TPDU, s.slot_id);
                r.drop_partial();
                return 0;
            }
            uint8_t* grown = static_cast<uint8_t*>(os_realloc(r.rx, r.rxLength + data + 1));
            if (grown == nullptr) {
                r.drop_partial();
                return 0;
            }
            std::memcpy(grown + r.rxLength, e.block + 2, data);
            tpdu = grown;
            length = r.rxLength + data;
        } else {
            std::memmove(e.block, e.block + 2, data);
            tpdu = e.block;
            length = data;
            e.taken = true;
        }
        r.rx = nullptr;
        r.rxLength = 0;
        ci_tpdu_body b{s.slot_id, r.tcid, static_cast<uint16_t>(length), tpdu};
        if (link_send(ci_make(ci_addr(LAYER_LINK, LAYER_TRANSPORT), LN_TPDU, b)) != 0) {
            // Freed here even when it is the event's block, which taken already keeps LINK_State
            // from freeing.
            os_free(tpdu);
            return 0;
        }
        return 1;
    }
    // Every non-last fragment must fill the negotiated size exactly, e.g. 16 bytes carrying 14 of
    // data; any other size drops the partial TPDU.
    if (n != s.size) {
        ci_trace(DBG_LINK, LOG_ERR, "%s - bad size (%d) for LPDU on slot_id %d. The negociated size is %d",
                 "LINK_Connected", static_cast<int>(n), s.slot_id, s.size);
        r.drop_partial();
        return 0;
    }
    if (r.rx == nullptr) {
        std::memmove(e.block, e.block + 2, data);
        r.rx = e.block;
        r.rxLength = data;
        e.taken = true;
        return 1;
    }
    if (r.rxLength + data > MAX_TPDU) {
        ci_trace(DBG_LINK, LOG_ERR, "%s - TPDU over %u bytes on slot_id %d dropped", "LINK_Connected", MAX_TPDU,
                 s.slot_id);
        r.drop_partial();
        return 0;
    }
    uint8_t* grown = static_cast<uint8_t*>(os_realloc(r.rx, r.rxLength + data));
    if (grown == nullptr) {
        r.drop_partial();
        return 0;
    }
    std::memcpy(grown + r.rxLength, e.block + 2, data);
    r.rx = grown;
    r.rxLength += data;
    return 1;
}

int send_next(link_slot& s) {
    s.inFlight = 0;
    const size_t n = s.records.size();
    // Starts after the record of the last sent LPDU and wraps: with tcids 1, 2, 3 and 2 last, the
    // order is 3, 1, 2; without a match it starts at 0.
    size_t start = 0;
    for (size_t i = 0; i < n; ++i)
        if (s.records[i]->tcid == s.currentTcid) start = i + 1;
    int result = 0;
    bool sent = false;
    for (size_t k = 0; k < n && !sent; ++k) {
        link_record& r = *s.records[(start + k) % n];
        // Within one record the rest of a TPDU being cut up goes before its queued ones; only the
        // first record with work sends.
        if (r.out != nullptr && r.remaining > 0) {
            result = send_lpdu(r, nullptr, 0, nullptr);
            sent = true;
        } else if (!r.pending.empty()) {
            result = send_pending(r);
            sent = true;
        }
    }
    // Nothing to send, or a failed send, leaves the slot CONNECTED.
    if (result == 0) s.state = LINK_CONNECTED;
    return result;
}

int disconnect(link_slot& s) {
    if (send_slot_message(LN_DISCONNECTED, s.slot_id) != 0) return 0;
    s.state = LINK_IDLE;
    return 1;
}

int connected_or_send(link_slot& s, link_record* r, link_event& e, const char* function) {
    switch (e.type) {
    case PH_DISCONNECT:
        return disconnect(s);
    case PH_ERROR:
        // Only error code 2 disconnects; other codes are ignored.
        return e.code == 2 ? disconnect(s) : 0;
    case PH_DATA:
        return receive(*r, e);
    default:
        return protocol_error(function, e, s);
    }
}

// 1 when the event was carried out, else 0. In CONNECTED a new TPDU leaves at once; in SEND it
// waits in its record's FIFO, so a slot has one LPDU in flight at a time.
int action(link_slot& s, link_record* r, link_event& e) {
    switch (s.state) {
    case LINK_IDLE:
        if (e.type == PH_CONNECT) {
            if (send_slot_message(LN_CONNECTED, s.slot_id) != 0) return 0;
            s.state = LINK_CONNECTED;
            return 1;
        }
        return protocol_error("LINK_Idle", e, s);
    case LINK_CONNECTED:
        if (e.type == LN_TPDU) {
            bool kept = false;
            const int sent = send_lpdu(*r, e.block, e.length, &kept);
            e.taken = kept;
            if (sent == 1) s.state = LINK_SEND;
            return sent;
        }
        return connected_or_send(s, r, e, "LINK_Connected");
    case LINK_SEND:
        if (e.type == PH_SENT) return send_next(s);
        if (e.type == LN_TPDU) {
            r->pending.push_back(ci_tpdu_body{s.slot_id, r->tcid, static_cast<uint16_t>(e.length), e.block});
            e.taken = true;
            return 1;
        }
        if (e.type == PH_DISCONNECT || e.type == PH_ERROR || e.type == PH_DATA)
            return connected_or_send(s, r, e, "LINK_Send");
        return protocol_error("LINK_Send", e, s);
    default:
        ci_trace(DBG_LINK, LOG_ERR, "%s - unkown state %d", "LINK_Action", s.state);
        return 0;
    }
}

link_record* find(link_slot& s, uint8_t tcid) {
    for (auto& r : s.records)
        if (r->tcid == tcid) return r.get();
    return nullptr;
}

void connect(const ci_msg& m) {
    const ci_connect_body b = ci_body<ci_connect_body>(m);
    // Status 1 is a module with an agreed buffer size; any other status leaves the slot idle.
    if (b.status != 1) {
        ci_trace(DBG_LINK, LOG_ERR, "%s - no DVB module", "LINK_Connect");
        return;
    }
    if (b.size < MIN_BUFFER || b.size > MAX_BUFFER) {
        ci_trace(DBG_LINK, LOG_ERR, "%s - wrong physical buffer size %d", "LINK_InitSlot", b.size);
        return;
    }
    if (b.slot_id >= g_slots.size()) {
        ci_trace(DBG_LINK, LOG_ERR, "%s - bad slot id", "LINK_InitSlot");
        return;
    }
    link_slot& s = g_slots[b.slot_id];
    if (s.state != LINK_IDLE) {
        ci_trace(DBG_LINK, LOG_ERR, "%s - slot already connected", "LINK_InitSlot");
        return;
    }
    s.size = b.size;
    s.inFlight = 0;
    s.currentTcid = 255;
    ci_trace(DBG_LINK, LOG_INFO, "%s - new entry with slot_id %d", "LINK_InitSlot", s.slot_id);
    link_event e{PH_CONNECT};
    // A failed LN_CONNECTED post undoes the setup.
    if (action(s, nullptr, e) == 0) reset_slot(s);
}

void work(int result, ci_msg& m) {
    if (result == 1) LINK_State(m);
}

const layer_frame FRAME = {"link", "cilink", LAYER_LINK, 5000, DBG_LINK, &work, nullptr};

}  // namespace

void LINK_State(ci_msg& m) {
    // Extracted before the slot check so a message for an unknown slot still frees its PDU.
    uint8_t* block = nullptr;
    uint32_t length = 0;
    uint8_t tcid = 0;
    if (m.type == PH_DATA) {
        const ci_lpdu_body b = ci_body<ci_lpdu_body>(m);
        block = b.plpdu;
        length = b.len;
    } else if (m.type == LN_TPDU) {
        const ci_tpdu_body b = ci_body<ci_tpdu_body>(m);
        block = b.ptpdu;
        length = b.len;
        tcid = b.tcid;
    }
    // Every body starts with the slot id; an empty body maps to 0xFF, past any table LINK_Setup
    // builds.
    const uint8_t slot = m.len > 0 ? m.body[0] : 0xFF;
    if (m.type == PH_CONNECT) {
        connect(m);
        return;
    }
    if (slot >= g_slots.size()) {
        os_free(block);
        return;
    }
    link_slot& s = g_slots[slot];
    link_event e{m.type};
    e.block = block;
    e.length = length;
    switch (m.type) {
    case PH_DISCONNECT:
        action(s, nullptr, e);
        // A disconnect resets the slot whatever action did, dropping all records.
        reset_slot(s);
        break;
    case PH_ERROR:
        e.code = m.len > 1 ? m.body[1] : 0;
        // Reset only when a code-2 error was turned into LN_DISCONNECTED.
        if (action(s, nullptr, e) == 1) reset_slot(s);
        break;
    case PH_DATA: {
        // An LPDU goes to the record of its tcid; one for a connection the host never sent a TPDU
        // on, or one arriving in IDLE, is dropped.
        link_record* r = length > 0 ? find(s, block[0]) : nullptr;
        if (r != nullptr && s.state != LINK_IDLE) {
            action(s, r, e);
        } else if (r != nullptr) {
            protocol_error("LINK_Idle", e, s);
        }
        if (!e.taken) os_free(block);
        break;
    }
    case PH_SENT: {
        link_record* r = find(s, s.currentTcid);
        if (r != nullptr) action(s, r, e);
        else if (s.state == LINK_CONNECTED) protocol_error("LINK_Connected", e, s);
        break;
    }
    case LN_TPDU: {
        link_record* r = find(s, tcid);
        // A record is created on the first TPDU of a tcid, while fewer than 255 exist.
        if (r == nullptr && s.records.size() < MAX_RECORDS) {
            s.records.push_back(std::make_unique<link_record>());
            r = s.records.back().get();
            r->slot = &s;
            r->tcid = tcid;
        }
        if (r == nullptr) {
            ci_trace(DBG_LINK, LOG_ERR, "%s - no more transport connections", "LINK_Tpdu");
        } else if (s.state == LINK_IDLE) {
            protocol_error("LINK_Idle", e, s);
        } else {
            action(s, r, e);
        }
        if (!e.taken) os_free(block);
        break;
    }
    default:
        ci_trace(DBG_LINK, LOG_ERR, "%s - unknown message %d", "LINK_State", m.type);
        os_free(block);
        break;
    }
}

void LINK_Setup(int slots) {
    g_slots.clear();
    // A count outside 1..255 leaves no slots; each id equals its index.
    g_slots.resize(static_cast<size_t>(slots > 0 && slots < 256 ? slots : 0));
    for (size_t i = 0; i < g_slots.size(); ++i) g_slots[i].slot_id = static_cast<uint8_t>(i);
}

os_thread* LINK_Init(int slots) {
    LINK_Setup(slots);
    return start_layer(&FRAME);
}

void LINK_End() {
    g_slots.clear();
    VORNAL_LOG(LOG_DEBUG, "%s: Ended OK", "LINK_End");
}
