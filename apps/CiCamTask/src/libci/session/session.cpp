// The session layer: numbers the sessions the modules open, asks the resource
// manager who serves each one, carries APDUs both ways, closes sessions from
// either side and relays whole sessions between two modules when one asks for
// a resource that another provides.
#include <atomic>
#include <cstring>
#include <list>

#include <platform/log.h>
#include <platform/ticks.h>

#include "../libci_internal.h"

namespace {

// The states of a session entry. An open request moves Idle to Open; the resource manager's answer
// moves Open to Active, or to Creation when another module provides the resource; Active goes to
// Close on a close from either side, or to Deletion when one end's transport connection is lost;
// Release and Deletion only wait for the last answer or a time-out before the entry is removed.
enum : uint8_t { S_IDLE, S_OPEN, S_ACTIVE, S_CREATION, S_CLOSE, S_RELEASE, S_DELETION };

// The event handed to a state handler when a step's timer has run out; it shares the event field
// with SPDU tags and message types.
constexpr int EV_TIMEOUT = 0x70;
// How far the deadline of a waiting step lies ahead of now(), in the units of vornal::ticks().
constexpr uint32_t STEP_TICKS = 100;
// Open-session-response status when the resource cannot be reached: a step timed out or the
// providing module's connection went away.
constexpr uint8_t STATUS_NO_RESOURCE = 0xF1;
// Open-session-response status when no session can be given: no free session number, or number 1
// asked for a relay.
constexpr uint8_t STATUS_BUSY = 0xF3;

// One session. tcid and ssnb name the end that asked to open it; for a relayed session peerTcid
// and peerSsnb name the providing module's end, and a zero peerSsnb means the host serves it. The
// timer flag and deadline arm a single wait, and resource holds the four resource bytes of the
// open request.
struct sess_entry {
    uint8_t state = S_IDLE;
    uint8_t tcid = 0;
    uint16_t ssnb = 0;
    uint16_t peerSsnb = 0;
    uint8_t peerTcid = 0;
    uint8_t timer = 0;
    uint32_t deadline = 0;
    uint8_t resource[4] = {0, 0, 0, 0};
    // Entries are only marked here and erased later by sweep(), so loops over g_entries that run
    // handlers keep valid iterators.
    bool removed = false;
};

// Everything a state handler may need for one event; each caller fills only the fields its event
// uses.
struct session_env {
    ci_msg* msg = nullptr;
    sess_entry* entry = nullptr;
    uint8_t tag = 0;  // the SPDU's tag, for SPDU events
    uint16_t spduSsnb = 0;
    spdu_arg arg;
    uint8_t* block = nullptr;  // the received SPDU block (forwarding reuses it)
    uint32_t blockLength = 0;
    bool forwarded = false;
    uint8_t status = 0;
    // The transport connection of the module that provides the resource, from SS_OPEN_RSP; 0 when
    // the host itself serves the session.
    uint8_t provider = 0;
    // The transport connection that went away, for TR_TC_DELETED events.
    uint8_t deletedTcid = 0;
    ci_apdu_body apdu{};
    int event = 0;
};

// A std::list, so the address taken of a newly pushed entry stays valid while other entries are
// added or erased.
std::list<sess_entry> g_entries;
// Atomic because set_upper_tap may store it while the layer's work function loads it.
std::atomic<upper_tap> g_tap{nullptr};

uint32_t now() { return vornal::ticks(); }

// Matches both ends of a relayed session, whose provider end uses the even number just below the
// requester's odd one.
bool in_use(uint16_t n) {
    for (const auto& e : g_entries)
        if (!e.removed && (e.ssnb == n || (e.peerSsnb != 0 && e.peerSsnb == n))) return true;
    return false;
}

// The first free odd number in the order 3, 5, ... 255, 1; 0 when all 128 are taken.
uint16_t new_ssnb() {
    // Both n and n - 1 must be free, since a relay later uses n - 1 on the provider's side; if 5
    // is taken, or 4 is taken by a relay, 7 is tried next.
    for (uint16_t n = 3; n <= 255; n += 2)
        if (!in_use(n) && !in_use(static_cast<uint16_t>(n - 1))) return n;
    // 1 comes last because its relay number would be 0; 0 is never matched by in_use as a peer
    // number, so only 1 itself is checked.
    if (!in_use(1)) return 1;
    return 0;
}

// Clearing the timer keeps SESS_Timeouts from firing on an entry waiting for its sweep.
void remove(sess_entry& e) {
    e.removed = true;
    e.timer = 0;
}

// Run at the end of SESS_State and SESS_Timeouts, once no handler holds an entry pointer.
void sweep() {
    g_entries.remove_if([](const sess_entry& e) { return e.removed; });
}

// Looks up by either end's number, so SPDUs from the requester and the provider reach the same
// entry.
sess_entry* find(uint16_t ssnb) {
    for (auto& e : g_entries)
        if (!e.removed && (e.ssnb == ssnb || (e.peerSsnb != 0 && e.peerSsnb == ssnb))) return &e;
    return nullptr;
}

bool relayed(const sess_entry& e) { return e.peerSsnb != 0; }

// The deadline may wrap around; SESS_Timeouts compares it with a signed difference.
void set_timer(sess_entry& e) {
    e.timer = 1;
    e.deadline = now() + STEP_TICKS;
}

// Sends an SPDU block (the transport layer takes it on success).
int send_block(uint8_t tcid, uint8_t* block, uint32_t length) {
    const ci_msg m = ci_make(ci_addr(LAYER_SESSION, LAYER_TRANSPORT), TR_SPDU,
                             ci_spdu_body{tcid, block, static_cast<uint16_t>(length)});
    const int r = send_message(&m);
    return r;
}

int send_spdu(uint8_t tcid, uint8_t tag, uint16_t ssnb, const spdu_arg& arg) {
    // 16 bytes over the APDU length leave room for the SPDU header; on success the transport owns
    // the block, on failure it is freed here.
    uint8_t* block = static_cast<uint8_t*>(os_malloc(arg.apduLength + 16));
    if (block == nullptr) return -ENOMEM;
    const int length = spdu_encode(tag, ssnb, arg, block);
    const int r = send_block(tcid, block, static_cast<uint32_t>(length));
    if (r != 0) os_free(block);
    return r;
}

int send_open_response(uint8_t tcid, uint8_t status, const uint8_t* resource, uint16_t ssnb) {
    spdu_arg a;
    a.status = status;
    std::memcpy(a.resource, resource, 4);
    return send_spdu(tcid, ST_OPEN_SESSION_RESPONSE, ssnb, a);
}

int send_close_request(uint8_t tcid, uint16_t ssnb) { return send_spdu(tcid, ST_CLOSE_SESSION_REQUEST, ssnb, {}); }

int send_close_response(uint8_t tcid, uint8_t status, uint16_t ssnb) {
    spdu_arg a;
    a.status = status;
    return send_spdu(tcid, ST_CLOSE_SESSION_RESPONSE, ssnb, a);
}

template <typename Body>
int to_rm(uint8_t type, const Body& body) {
    const ci_msg m = ci_make(ci_addr(LAYER_SESSION, LAYER_RM), type, body);
    return send_message(&m);
}

// Forwards the received SPDU to the other end of a relayed session, with the
// session number of that end.
int forward(session_env& env) {
    // The SPDU's own number tells the direction: if it equals peerSsnb it came from the provider
    // and goes to the requester, otherwise the reverse. With requester number 5 and provider
    // number 4, an SPDU carrying 4 is sent on tcid with 5 written into bytes 2 and 3 of the same
    // block.
    sess_entry& e = *env.entry;
    const bool fromProvider = env.spduSsnb == e.peerSsnb;
    const uint8_t tcid = fromProvider ? e.tcid : e.peerTcid;
    const uint16_t ssnb = fromProvider ? e.ssnb : e.peerSsnb;
    put_u16_be(ssnb, env.block + 2);
    const int r = send_block(tcid, env.block, env.blockLength);
    // The block now belongs to the transport, so SESS_Spdu must not free it.
    if (r == 0) env.forwarded = true;
    return r;
}

// Logs an event the current state does not take and leaves the entry unchanged.
int invalid(const char* fn, const session_env& env) {
    ci_trace(DBG_SESSION, LOG_ERR, "%s - invalid event %u", fn, static_cast<unsigned>(env.event));
    return -1;
}

// Only an open session request is taken; the entry moves to Open only once the resource manager
// has received the request.
int SESS_Idle(session_env& env) {
    sess_entry& e = *env.entry;
    if (env.event != ST_OPEN_SESSION_REQUEST) return invalid("SESS_Idle", env);
    ss_open_req_body b{e.tcid, e.ssnb, {}};
    std::memcpy(b.resource, env.arg.resource, 4);
    const int r = to_rm(SS_OPEN_REQ, b);
    if (r != 0) {
        ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send open request (%d)", "SESS_Idle", r);
        return -1;
    }
    std::memcpy(e.resource, env.arg.resource, 4);
    e.state = S_OPEN;
    return 0;
}

// Handles the resource manager's answer, or the requester's connection going away before it came.
int SESS_Open(session_env& env) {
    sess_entry& e = *env.entry;
    if (env.event == TR_TC_DELETED) {
        remove(e);
        return 0;
    }
    if (env.event != SS_OPEN_RSP) return invalid("SESS_Open", env);
    // Another module provides the resource: the session is created there and its answer later goes
    // back to the requester.
    if (env.provider != 0 && env.status == 0) {
        // Session number 1 would relay as 0, which names a host-served session.
        if (e.ssnb == 1) {
            send_open_response(e.tcid, STATUS_BUSY, e.resource, e.ssnb);
            remove(e);
            return -1;
        }
        spdu_arg a;
        std::memcpy(a.resource, e.resource, 4);
        // The provider's number is the requester's with the low bit cleared, e.g. 7 becomes 6.
        const uint16_t peer = static_cast<uint16_t>(e.ssnb & ~1u);
        const int r = send_spdu(env.provider, ST_CREATE_SESSION, peer, a);
        if (r != 0) {
            ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send create session request (%d)", "SESS_Open", r);
            return -1;
        }
        e.peerTcid = env.provider;
        e.peerSsnb = peer;
        // Waits for the provider's create session response; SESS_Creation answers the requester
        // with STATUS_NO_RESOURCE if it never comes.
        set_timer(e);
        e.state = S_CREATION;
        return 0;
    }
    // The host serves the session or it was refused: the resource manager's status goes straight
    // to the requester, and only status 0 makes the session active.
    const uint8_t s = env.status;
    int r = send_open_response(e.tcid, s, e.resource, e.ssnb);
    if (r != 0) {
        ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send open response %u (%d)", "SESS_Open", s, r);
        return -1;
    }
    if (s != 0) {
        remove(e);
        return 0;
    }
    r = to_rm(SS_OPENED, ss_opened_body{e.ssnb, e.tcid});
    if (r != 0) {
        ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send ss_opened (%d)", "SESS_Open", r);
        return -1;
    }
    e.state = S_ACTIVE;
    return 0;
}

int SESS_Active(session_env& env) {
    sess_entry& e = *env.entry;
    int r;
    switch (env.event) {
    // The resource manager's APDU is encoded into a new block, since SESS_State frees the
    // manager's buffer once this returns.
    case SS_APDU: {
        spdu_arg a;
        a.apdu = env.apdu.papdu;
        a.apduLength = env.apdu.len;
        r = send_spdu(e.tcid, ST_SESSION_NUMBER, e.ssnb, a);
        if (r != 0) {
            ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send SPDU (%d)", "SESS_Active", r);
            return -1;
        }
        return 0;
    }
    case SS_CLOSE:
        r = send_close_request(e.tcid, e.ssnb);
        if (r != 0) {
            ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send close_session_req (%d)", "SESS_Active", r);
            return -1;
        }
        set_timer(e);
        e.state = S_CLOSE;
        return 0;
    // A module's APDU: on a relayed session it goes on to the other module; otherwise it is
    // copied, because it points into the received block that SESS_Spdu frees, and the resource
    // manager owns the copy once the send succeeds. At least one byte is allocated for an empty
    // APDU.
    case ST_SESSION_NUMBER:
        if (relayed(e)) {
            r = forward(env);
            if (r != 0) {
                ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to forward SPDU (%d)", "SESS_Active", r);
                return -1;
            }
            return 0;
        } else {
            const uint32_t n = env.arg.apduLength;
            uint8_t* copy = static_cast<uint8_t*>(os_malloc(n == 0 ? 1 : n));
            if (copy == nullptr) {
                ci_trace(DBG_SESSION, LOG_ERR, "%s - Allocation failed", "SESS_Active");
                return -1;
            }
            if (n > 0) std::memcpy(copy, env.arg.apdu, n);
            r = to_rm(SS_APDU, ci_apdu_body{e.ssnb, copy, static_cast<uint16_t>(n)});
            if (r != 0) {
                os_free(copy);
                ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send APDU (%d)", "SESS_Active", r);
                return -1;
            }
            return 0;
        }
    // A close from a module: a host-served session is answered at once and closed; a relayed one
    // is forwarded to the other end.
    case ST_CLOSE_SESSION_REQUEST:
        if (!relayed(e)) {
            r = send_close_response(e.tcid, 0, e.ssnb);
            if (r != 0) {
                ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send close_session_resp (%d)", "SESS_Active", r);
                return -1;
            }
            r = to_rm(SS_CLOSED, ss_ssnb_body{e.ssnb, 0});
            if (r != 0) ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to forward close_session_req (%d)", "SESS_Active", r);
            remove(e);
            return 0;
        } else {
            const bool fromProvider = env.spduSsnb == e.peerSsnb;
            r = forward(env);
            if (r != 0) {
                ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to forward close_session_req (%d)", "SESS_Active", r);
                return -1;
            }
            // After the swap tcid and ssnb name the end that asked to close, which is where
            // SESS_Close sends the other end's response.
            if (fromProvider) {
                std::swap(e.tcid, e.peerTcid);
                std::swap(e.ssnb, e.peerSsnb);
            }
            set_timer(e);
            e.state = S_CLOSE;
            return 0;
        }
    // With no relay, or both ends on the lost connection, nothing is left to tell; otherwise the
    // surviving end is asked to close with its own number.
    case TR_TC_DELETED:
        if (!relayed(e) || (e.tcid == env.deletedTcid && e.peerTcid == env.deletedTcid)) {
            remove(e);
            return 0;
        } else {
            const bool requesterGone = e.tcid == env.deletedTcid;
            const uint8_t tcid = requesterGone ? e.peerTcid : e.tcid;
            const uint16_t ssnb = requesterGone ? e.peerSsnb : e.ssnb;
            r = send_close_request(tcid, ssnb);
            if (r != 0) {
                ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to forward close_session_req (%d)", "SESS_Active", r);
                return -1;
            }
            set_timer(e);
            e.state = S_DELETION;
            return 0;
        }
    default:
        return invalid("SESS_Active", env);
    }
}

// Tells the requester that the resource is unreachable and drops the entry; shared by the
// time-outs of Creation and Release.
int creation_timeout(session_env& env, const char* fn) {
    sess_entry& e = *env.entry;
    ci_trace(DBG_SESSION, LOG_ERR, "%s - SESS Timeout", fn);
    const int r = send_open_response(e.tcid, STATUS_NO_RESOURCE, e.resource, e.ssnb);
    if (r != 0) ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send open_session_resp (%d)", fn, r);
    remove(e);
    return -1;
}

int SESS_Creation(session_env& env) {
    sess_entry& e = *env.entry;
    switch (env.event) {
    case ST_CREATE_SESSION_RESPONSE: {
        // A response with another number or resource is not for this session and is ignored.
        if (env.spduSsnb != e.peerSsnb || std::memcmp(env.arg.resource, e.resource, 4) != 0) return -1;
        const uint8_t s = env.arg.status;
        const int r = send_open_response(e.tcid, s, e.resource, e.ssnb);
        if (r != 0) {
            ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send close_session_resp %u (%d)", "SESS_Creation", s, r);
            return -1;
        }
        if (s == 0) {
            e.timer = 0;
            e.state = S_ACTIVE;
        } else {
            remove(e);
        }
        return 0;
    }
    case EV_TIMEOUT:
        return creation_timeout(env, "SESS_Creation");
    // If the requester is gone, Release still waits for the provider's answer so that an accepted
    // session can be closed there; if the provider is gone, the requester is refused.
    case TR_TC_DELETED:
        if (env.deletedTcid == e.tcid) {
            e.state = S_RELEASE;
            return 0;
        } else {
            const int r = send_open_response(e.tcid, STATUS_NO_RESOURCE, e.resource, e.ssnb);
            if (r != 0) ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to forward open_session_resp (%d)", "SESS_Creation", r);
            remove(e);
            return r == 0 ? 0 : -1;
        }
    default:
        return invalid("SESS_Creation", env);
    }
}

// A host-served session waits only for the module's response; any of these events ends it, and the
// resource manager is told even on a time-out.
int SESS_Close(session_env& env) {
    sess_entry& e = *env.entry;
    int r;
    if (!relayed(e)) {
        switch (env.event) {
        case EV_TIMEOUT:
            ci_trace(DBG_SESSION, LOG_ERR, "%s - SESS Timeout", "SESS_Close");
            [[fallthrough]];
        case ST_CLOSE_SESSION_RESPONSE:
        case TR_TC_DELETED:
            e.timer = 0;
            r = to_rm(SS_CLOSED, ss_ssnb_body{e.ssnb, 0});
            // Removed before the send result is checked, so a failed SS_CLOSED still drops the
            // entry.
            remove(e);
            if (r != 0) {
                ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send ss_closed (%d)", "SESS_Close", r);
                return -1;
            }
            return 0;
        default:
            return invalid("SESS_Close", env);
        }
    }
    switch (env.event) {
    case EV_TIMEOUT:
        ci_trace(DBG_SESSION, LOG_ERR, "%s - SESS Timeout", "SESS_Close");
        [[fallthrough]];
    case ST_CLOSE_SESSION_RESPONSE: {
        // A time-out is treated like a response from the other end, so the closing end gets status
        // 0.
        const bool fromOtherEnd = env.event == EV_TIMEOUT || env.spduSsnb == e.peerSsnb;
        const uint8_t status = env.event == EV_TIMEOUT ? 0 : env.arg.status;
        r = fromOtherEnd ? send_close_response(e.tcid, status, e.ssnb)
                         : send_close_response(e.peerTcid, status, e.peerSsnb);
        remove(e);
        if (r != 0) {
            ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to forward close_session_resp (%d)", "SESS_Close", r);
            return -1;
        }
        return 0;
    }
    // If the closing end is gone, the other end's response or a time-out still ends the entry in
    // Deletion; if the other end is gone, the closing end is answered with 0.
    case TR_TC_DELETED:
        if (env.deletedTcid == e.tcid) {
            e.state = S_DELETION;
            return 0;
        }
        r = send_close_response(e.tcid, 0, e.ssnb);
        if (r != 0) ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send close_session_resp (%d)", "SESS_Close", r);
        remove(e);
        return r == 0 ? 0 : -1;
    default:
        return invalid("SESS_Close", env);
    }
}

// The requester's connection was lost during creation; only a session the provider accepted needs
// closing on its side.
int SESS_Release(session_env& env) {
    sess_entry& e = *env.entry;
    switch (env.event) {
    case ST_CREATE_SESSION_RESPONSE: {
        e.timer = 0;
        if (env.arg.status != 0) return -1;
        const int r = send_close_request(e.peerTcid, e.peerSsnb);
        if (r != 0) {
            ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send close_session_req (%d)", "SESS_Release", r);
            return -1;
        }
        set_timer(e);
        e.state = S_DELETION;
        return 0;
    }
    case EV_TIMEOUT:
        return creation_timeout(env, "SESS_Release");
    default:
        return invalid("SESS_Release", env);
    }
}

// The end that waited is gone, so no answer is sent; whichever event comes first removes the
// entry.
int SESS_Deletion(session_env& env) {
    switch (env.event) {
    case EV_TIMEOUT:
    case ST_CLOSE_SESSION_RESPONSE:
    case TR_TC_DELETED:
        remove(*env.entry);
        return 0;
    default:
        return invalid("SESS_Deletion", env);
    }
}

// Runs the handler of the entry's current state for env.event.
int SESS_Action(session_env& env) {
    switch (env.entry->state) {
    case S_IDLE:
        return SESS_Idle(env);
    case S_OPEN:
        return SESS_Open(env);
    case S_ACTIVE:
        return SESS_Active(env);
    case S_CREATION:
        return SESS_Creation(env);
    case S_CLOSE:
        return SESS_Close(env);
    case S_RELEASE:
        return SESS_Release(env);
    case S_DELETION:
        return SESS_Deletion(env);
    default:
        ci_trace(DBG_SESSION, LOG_ERR, "%s - invalid state %u", "SESS_Action", env.entry->state);
        return -1;
    }
}

// Decodes a block from the transport, gives an open request a new number and entry, and routes any
// other SPDU to the entry holding its number.
void SESS_Spdu(ci_msg& m) {
    const auto b = ci_body<ci_spdu_body>(m);
    session_env env;
    env.msg = &m;
    env.block = b.pspdu;
    env.blockLength = b.len;
    // A missing block counts as a decode error.
    const int d = b.pspdu == nullptr ? -ESRCH : spdu_decode(b.pspdu, b.len, &env.tag, &env.spduSsnb, &env.arg);
    if (d < 0) {
        ci_trace(DBG_SESSION, LOG_ERR, "%s - spdu decode error %d", "SESS_Spdu", d);
        os_free(b.pspdu);
        return;
    }
    env.event = env.tag;
    if (env.tag == ST_OPEN_SESSION_REQUEST) {
        const uint16_t n = new_ssnb();
        if (n == 0) {
            // every session number is taken: refused at once
            ci_trace(DBG_SESSION, LOG_ERR, "%s - No free session number", "SESS_Spdu");
            // Sent with number 0 because no entry exists for this request.
            send_open_response(b.tcid, STATUS_BUSY, env.arg.resource, 0);
            os_free(b.pspdu);
            return;
        }
        sess_entry e;
        e.tcid = b.tcid;
        e.ssnb = n;
        g_entries.push_back(e);
        // Safe to keep: std::list does not move existing elements.
        env.entry = &g_entries.back();
        ci_trace(DBG_SESSION, LOG_INFO, "%s - new entry ssnb=%d", "SESS_Spdu", n);
        SESS_Action(env);
    } else {
        env.entry = find(env.spduSsnb);
        if (env.entry == nullptr)
            ci_trace(DBG_SESSION, LOG_ERR, "%s - Unknown ssnb %d", "SESS_Spdu", env.spduSsnb);
        else
            SESS_Action(env);
    }
    // A forwarded block belongs to the transport; in every other case, including a failed forward,
    // it is freed here.
    if (!env.forwarded) os_free(b.pspdu);
}

// An SS_* message of the resource manager for the entry of its session number.
void from_rm(ci_msg& m, uint16_t ssnb, session_env& env, const char* fn) {
    env.msg = &m;
    env.event = m.type;
    env.entry = find(ssnb);
    if (env.entry == nullptr) {
        ci_trace(DBG_SESSION, LOG_ERR, "%s - Unknown ssnb %d", fn, ssnb);
        return;
    }
    SESS_Action(env);
}

void session_work(int result, ci_msg& m) {
    // Only a result of 1 comes with a message to handle; the tap sees it before the state machine
    // does.
    if (result == 1) {
        const upper_tap tap = g_tap.load();
        if (tap != nullptr) tap(m);
        SESS_State(m);
    }
    // Checked after every receive: under a chatty module a step's time-out
    // would otherwise never come.
    SESS_Timeouts();
}

// The frame start_layer runs the session layer with; session_work is its work function.
const layer_frame SESSION = {"session", "cisession", LAYER_SESSION, 200, DBG_SESSION, &session_work, nullptr};

}  // namespace

void set_upper_tap(upper_tap tap) { g_tap = tap; }

// Handles one message from the transport or the resource manager, then erases the entries marked
// as removed.
void SESS_State(ci_msg& m) {
    switch (m.type) {
    case TR_TC_CREATED: {
        const auto b = ci_body<ss_tc_body>(m);
        const int r = to_rm(SS_TC_CREATED, b);
        if (r != 0) ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send tc_created (%d)", "SESS_TCCreated", r);
        break;
    }
    // Each entry with either end on the lost connection gets the event before the resource manager
    // hears of the loss; entries are only marked during the loop.
    case TR_TC_DELETED: {
        const auto b = ci_body<ss_tc_body>(m);
        for (auto& e : g_entries) {
            if (e.removed || (e.tcid != b.tcid && e.peerTcid != b.tcid)) continue;
            session_env env;
            env.msg = &m;
            env.entry = &e;
            env.event = TR_TC_DELETED;
            env.deletedTcid = b.tcid;
            SESS_Action(env);
        }
        const int r = to_rm(SS_TC_DELETED, b);
        if (r != 0) ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send tc_deleted (%d)", "SESS_TCDeleted", r);
        break;
    }
    case TR_SPDU:
        SESS_Spdu(m);
        break;
    case SS_OPEN_RSP: {
        const auto b = ci_body<ss_open_rsp_body>(m);
        session_env env;
        env.status = b.status;
        // A zero provider tcid means the host serves the session.
        env.provider = b.tcid;
        from_rm(m, b.ssnb, env, "SESS_OpenRsp");
        break;
    }
    case SS_APDU: {
        session_env env;
        env.apdu = ci_body<ci_apdu_body>(m);
        from_rm(m, env.apdu.ssnb, env, "SESS_Apdu");
        // The resource manager's buffer is freed here whether or not an entry held its number.
        os_free(env.apdu.papdu);
        break;
    }
    case SS_CLOSE: {
        const auto b = ci_body<ss_ssnb_body>(m);
        session_env env;
        from_rm(m, b.ssnb, env, "SESS_RMClose");
        break;
    }
    case SS_DELETE_TC: {
        // The resource manager's request to drop a transport connection; the first body byte is
        // its tcid.
        const uint8_t tcid = m.body[0];
        const ci_msg out = ci_make_bytes(ci_addr(LAYER_SESSION, LAYER_TRANSPORT), TR_DELETE_TC, &tcid, 1);
        const int r = send_message(&out);
        if (r != 0) ci_trace(DBG_SESSION, LOG_ERR, "%s - Failed to send delete_tc (%d)", "SESS_DeleteTC", r);
        break;
    }
    default:
        ci_trace(DBG_SESSION, LOG_ERR, "%s - unknown message %d", "SESS_State", m.type);
        ci_msg_free_block(m);
        break;
    }
    sweep();
}

void SESS_Timeouts() {
    const uint32_t t = now();
    for (auto& e : g_entries) {
        // The signed difference survives wrap-around: a deadline of 0xFFFFFFF0 + 100 wraps to
        // 0x54, and at tick 0x60 the difference is 12, so the timer fires.
        if (e.removed || e.timer == 0 || static_cast<int32_t>(t - e.deadline) < 0) continue;
        // Cleared before the handler runs so the handler can arm it again.
        e.timer = 0;
        session_env env;
        env.entry = &e;
        env.event = EV_TIMEOUT;
        SESS_Action(env);
    }
    sweep();
}

// Any entries left from an earlier run are dropped before the layer starts.
os_thread* SESS_Init() {
    g_entries.clear();
    return start_layer(&SESSION);
}

// Entries are dropped without any close being sent to the modules.
void SESS_End() {
    g_entries.clear();
    VORNAL_LOG(LOG_DEBUG, "%s: Ended OK", "SESS_End");
}
