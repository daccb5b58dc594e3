// The resource manager: decides every module's session requests, serves the
// host's resources (resource manager, application information, CA support,
// date and time, host control, MMI, the SAS link, the CANAL+ Hospitality
// API), sends the task's CA PMTs, reports each CAM's progress to the slot
// manager and supervises every CAM, resetting its slot through the driver
// when it stalls, fails or stops descrambling.
#include "resource_manager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <platform/log.h>
#include <platform/ticks.h>
#include <platform/timefuncs.h>

#include "../libci.h"
#include "../libci_internal.h"
#include "mmi.h"
#include "mmi_hold.h"
#include "../driver/module_info.h"
#include "canal.h"
#include "nds.h"

namespace {

// Tick constants, compared against differences of vornal::ticks(). The comments' seconds give 100
// ticks per second, so 9000 is 90 s, and RM_Send_Apdu divides its milliseconds by 10 to match.
constexpr uint32_t MONITOR_START = 9000;     // 90 s
// Replaces MONITOR_START as the stage-supervision limit once the resource manager and application
// information stages are both done and only the CA information is still outstanding.
constexpr uint32_t SUPERVISION_LONG = 360000;  // 3600 s once only the CA information is missing
// Once a connection's stage supervision is older than this, monitor() signals each missing stage
// to the task, each one once, until the limit resets the slot.
constexpr uint32_t STAGE_REPORT = 3000;      // 30 s
// When the descrambling alarm has stayed off for longer than this since the last alarm, monitor()
// returns an escalated slot timeout to MONITOR_START.
constexpr uint32_t STABLE_TICKS = 30000;     // 300 s

// Connection flags.
enum : uint16_t {
    // monitor() checks only connections carrying CF_SUPERVISED, and tc_created sets it on every
    // connection. Each DONE or INFO bit records a finished stage. Each REPORTED bit keeps
    // monitor() from signalling the same missing stage twice, and it is cleared whenever its stage
    // completes or the stage's session closes. CF_MSG_TIMEOUT asks the next monitor pass for a
    // slot reset.
    CF_SUPERVISED = 0x01,
    CF_RM_DONE = 0x02,
    CF_APP_INFO = 0x04,
    CF_CA_INFO = 0x08,
    CF_MSG_TIMEOUT = 0x10,
    CF_RM_REPORTED = 0x20,
    CF_APP_REPORTED = 0x40,
    CF_CA_REPORTED = 0x80,
};

// The kind classify() gives a requested resource. opened(), apdu(), step(), timeout_action() and
// both close paths dispatch on it.
enum rm_resource {
    R_RM,
    R_APP_INFO,
    R_CA,
    R_HOST_CONTROL,
    R_DATE_TIME,
    R_MMI,
    R_SAS,
    R_CANAL,
    R_OTHER_PRIVATE,
    R_OTHER_PUBLIC,
};

// The slot record: the slot's descrambling monitor and its MMI context (its
// module information is the CIS parser's).  Records never move (the slot
// manager and the control service keep pointers into them).
struct rm_slot {
    uint8_t slot_id = 0;
    // The descrambling-alarm tolerance in ticks. It is 0 until the slot's first connection, then
    // 9000, and monitor() escalates it up to 360000. It is kept across the slot's connections, so
    // a module that keeps failing is reset less often.
    uint32_t monitorTimeout = 0;
    // The count of the slot's live transport connections, raised in tc_created and lowered in
    // tc_deleted.
    uint32_t connections = 0;
    // Reset with the slot in RM_Setup and RM_End. MMI sessions attach to it and the control
    // service's mmi_slot_* calls reach it through rm_mmi_context.
    mmi_context mmi;  // holds the text-conversion flag
};

// One record per transport connection. It is owned by g_connections, and its sessions point to it,
// so tc_deleted must sweep those sessions before the record is freed.
struct rm_connection {
    uint8_t tcid = 0;
    uint16_t flags = 0;
    // The tick at which stage supervision last restarted. monitor() moves it forward while all
    // stages are done, and also on each supervision reset.
    uint32_t start = 0;
    // good is the last tick without a descrambling alarm and bad the last tick with one.
    // tc_created starts both at creation, so stability is measured from the connection's start.
    uint32_t good = 0;
    uint32_t bad = 0;
    rm_slot* slot = nullptr;
};

}  // namespace

// One record per session the host serves itself. Sessions routed to another module get none. The
// record lives in g_sessions until sweep() frees it after delete_session.
struct rm_session {
    uint16_t ssnb = 0;
    // A nonzero timer means deadline is armed. RM_Process clears it once the deadline has passed
    // and then calls timeout_action.
    uint8_t timer = 0;
    uint32_t deadline = 0;
    uint32_t resource = 0;
    rm_resource kind = R_OTHER_PUBLIC;
    // State 0 means not yet opened and 1 means closing; apdu() ignores APDUs in both. State 2
    // means an enquiry or request is due, 3 means a reply is awaited and 4 means settled. The
    // resource manager also uses 5 (profile change due), 6 (profile reply due) and 7 (change
    // sent). CA uses 5 for its start delay.
    uint8_t state = 0;
    // Set for MMI, SAS and CANAL+ sessions, whose context comes from their owner's code.
    uint8_t notOwned = 0;  // the context belongs to another resource
    // For Application Info it holds the application type, for CA Support the count of CA ids
    // received, and for Date/Time the enquired reply interval in seconds.
    uint8_t auxiliary = 0;
    std::unique_ptr<app_information> appInfo;
    void* context = nullptr;  // MMI UI action, SAS context or CANAL+ record, never owned here
    rm_connection* connection = nullptr;
    std::string name;
    // Set by delete_session. find_session and every loop skip the record until sweep() frees it.
    bool removed = false;
};

namespace {

// A resource id that a module offered in its profile reply, paired with the connection offering
// it. An open request the host does not serve is routed to the first match.
struct module_resource {
    uint32_t resource;
    rm_connection* connection;
};

constexpr unsigned MAX_SLOTS = 2;
// A fixed array, so the addresses taken from it by connections and rm_mmi_context stay valid for
// the task's life.
std::array<rm_slot, MAX_SLOTS> g_slots;
// Atomic because the control service's mmi_slot_* front ends read it through rm_mmi_context as
// well as the layer's own code.
std::atomic<unsigned> g_slotCount{0};
std::list<std::unique_ptr<rm_connection>> g_connections;
std::list<std::unique_ptr<rm_session>> g_sessions;
std::list<module_resource> g_moduleResources;

uint32_t now() { return vornal::ticks(); }
// The comparison survives tick wraparound through the signed difference. For example, t 5 against
// deadline 0xFFFFFFF0 gives a difference of 21, which is at least 0, so the deadline has passed.
bool passed(uint32_t t, uint32_t deadline) { return static_cast<int32_t>(t - deadline) >= 0; }
// This requires a connection and a slot, and every session made in open_request has both.
unsigned slot_of(const rm_session& s) { return s.connection->slot->slot_id; }

// The resource's kind and its name in the log.
rm_resource classify(uint32_t id, const char** name) {
    // Ids whose top two bits are both set are private and are matched whole. Every other id is
    // matched by its upper 16 bits. Unmatched ids fall to the two R_OTHER kinds, which
    // open_request routes to modules' offered resources.
    if ((id >> 30) == 3) {
        if (id == 0xD1745C01u) return *name = "CANAL+ Hospitality API", R_CANAL;
        if (id == 0xFF0FF0FFu) return *name = "Vornal Fake Resource", R_OTHER_PRIVATE;
        return *name = "Unknown Private Resource", R_OTHER_PRIVATE;
    }
    switch (id >> 16) {
    case 0x0001: return *name = "Resource Manager", R_RM;
    case 0x0002: return *name = "Application Info", R_APP_INFO;
    case 0x0003: return *name = "CA Support", R_CA;
    case 0x0020: return *name = "Host Control", R_HOST_CONTROL;
    case 0x0024: return *name = "Date/Time", R_DATE_TIME;
    case 0x0040: return *name = "MMI", R_MMI;
    case 0x0096: return *name = "SAS", R_SAS;
    case 0x0060: return *name = "", R_OTHER_PUBLIC;
    default: return *name = "Unknown Public Resource", R_OTHER_PUBLIC;
    }
}

rm_connection* find_connection(uint8_t tcid) {
    for (auto& c : g_connections)
        if (c->tcid == tcid) return c.get();
    return nullptr;
}

rm_session* find_session(uint16_t ssnb) {
    for (auto& s : g_sessions)
        if (!s->removed && s->ssnb == ssnb) return s.get();
    return nullptr;
}

// Returns the first entry with this id. The same id may also be listed once for each offering
// connection.
const module_resource* find_module_resource(uint32_t id) {
    for (const auto& r : g_moduleResources)
        if (r.resource == id) return &r;
    return nullptr;
}

// Only marks the record, so loops over g_sessions stay valid. sweep() frees it later.
void delete_session(rm_session& s) { s.removed = true; }

// Called after the session pass and in tc_deleted, before a connection that removed sessions point
// to is freed.
void sweep() {
    g_sessions.remove_if([](const std::unique_ptr<rm_session>& s) { return s->removed; });
}

const cam_match_entry* matched_profile(const rm_slot& slot) {
    // Returns nullptr when the slot has no module information or its module matched no profile.
    const module_information* info = module_info(slot.slot_id);
    return info != nullptr ? info->match : nullptr;
}

// Sends one message from this layer to the session layer. It returns 0, or logs and returns -1
// when sending fails.
template <typename Body>
int to_session(uint8_t type, const Body& body, const char* name) {
    const ci_msg m = ci_make(ci_addr(LAYER_RM, LAYER_SESSION), type, body);
    const int r = send_message(&m);
    if (r != 0) {
        vornal::logSys(LOG_ERR, "%s: TX failed (%d)", name, r);
        return -1;
    }
    return 0;
}

int RM_OpenRsp(uint8_t provider, uint16_t ssnb, uint8_t status) {
    // A nonzero provider names the tcid of the module that serves the resource in the host's
    // place.
    return to_session(SS_OPEN_RSP, ss_open_rsp_body{provider, ssnb, status}, "RM_OpenRsp");
}

int RM_Send_Msg(uint16_t ssnb, uint32_t length, uint8_t* block) {
    return to_session(SS_APDU, ci_apdu_body{ssnb, block, static_cast<uint16_t>(length)}, "RM_Send_Msg");
}

int RM_Delete(uint8_t tcid) {
    const ci_msg m = ci_make_bytes(ci_addr(LAYER_RM, LAYER_SESSION), SS_DELETE_TC, &tcid, 1);
    const int r = send_message(&m);
    if (r != 0) {
        vornal::logSys(LOG_ERR, "%s: TX failed (%d)", "RM_Delete", r);
        return -1;
    }
    return 0;
}

// With a session, it moves the session to state 1 so apdu() ignores the session's traffic, and
// arms a 100-tick deadline. The record stays until SS_CLOSED arrives. If that does not happen in
// time, timeout_action turns the deadline into a message timeout for resource manager, application
// information and CA sessions, and so into a slot reset.
int RM_Close(rm_session* s, uint16_t ssnb) {
    if (s != nullptr) {
        s->state = 1;
        s->timer = 1;
        s->deadline = now() + 100;
    }
    return to_session(SS_CLOSE, ss_ssnb_body{ssnb, 0}, "RM_Close");
}

// Writes tag and length field; the bytes written.
size_t apdu_header(uint32_t tag, uint32_t length, uint8_t* out) {
    out[0] = static_cast<uint8_t>(tag >> 16);
    out[1] = static_cast<uint8_t>(tag >> 8);
    out[2] = static_cast<uint8_t>(tag);
    if (length < 128) {
        out[3] = static_cast<uint8_t>(length);
        return 4;
    }
    if (length < 256) {
        out[3] = 0x81;
        out[4] = static_cast<uint8_t>(length);
        return 5;
    }
    out[3] = 0x82;
    put_u16_be(static_cast<uint16_t>(length), out + 4);
    return 6;
}

}  // namespace

// Builds the APDU in a new block and frees the block here only when sending fails. A nonzero
// timeoutMs arms the session's deadline in ticks, for example 5000 ms becomes 500 ticks. A zero
// timeoutMs leaves any armed timer as it is.
int RM_Send_Apdu(rm_session& s, uint32_t tag, const uint8_t* body, uint32_t length, uint32_t timeoutMs) {
    uint8_t* block = static_cast<uint8_t*>(os_malloc(length + 6));
    if (block == nullptr) return -1;
    const size_t h = apdu_header(tag, length, block);
    if (length > 0) std::memcpy(block + h, body, length);
    if (RM_Send_Msg(s.ssnb, static_cast<uint32_t>(h + length), block) != 0) {
        os_free(block);
        return -1;
    }
    if (timeoutMs != 0) {
        s.timer = 1;
        s.deadline = now() + timeoutMs / 10;
    }
    return 0;
}

namespace {

int RM_Send_DateTime(rm_session& s) {
    // When the clock reports 0, nothing is sent and 0 is returned, so the enquiry goes unanswered
    // without counting as a failure.
    const uint64_t now = GetUTCTime();  // the platform's clock, which tests replace
    if (now == 0) return 0;
    uint8_t utc[5];
    // The low 40 bits of the clock value, most significant byte first.
    for (int i = 0; i < 5; ++i) utc[i] = static_cast<uint8_t>(now >> (8 * (4 - i)));
    // The enquired interval in seconds, capped at 65 s. For example, auxiliary 10 gives 10000 ms,
    // so the next reply is due 1000 ticks later, while auxiliary 100 is capped at 65000 ms.
    // timeout_action sends each later reply, and that re-arms the timer again.
    const uint32_t ms = s.auxiliary == 0 ? 0 : std::min<uint32_t>(1000u * s.auxiliary, 65000u);
    if (ms == 0) s.timer = 0;  // interval 0: this reply is the last
    return RM_Send_Apdu(s, 0x9F8441, utc, 5, ms);
}

// The resource ids the host announces in its profile reply. There are six fixed public resources,
// then SAS and the CANAL+ API only when the task enables them, and the fake private resource
// always last. step() serialises each id as four big-endian bytes.
std::vector<uint32_t> announced_resources() {
    std::vector<uint32_t> ids = {0x00010041, 0x00020041, 0x00030041, 0x00400041, 0x00240041, 0x00200041};
    if (ci_task().operator_api_allowed()) ids.push_back(0x00961001);
    if (ci_task().canal_api_enabled()) ids.push_back(0xD1745C01);
    ids.push_back(0xFF0FF0FF);
    return ids;
}

void rm_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void rm_info(const char* format, ...) {
    // Logs only when DBG_RM is in the debug mask, and cuts each formatted line at 511 characters.
    if ((ci_settings().debug_mask & DBG_RM) == 0) return;
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    vornal::logSys(LOG_INFO, "%s", line);
}

// ---- messages from the session layer ----

void tc_created(const ss_tc_body& b) {
    // A connection for a slot beyond the configured count is refused by deleting the transport
    // connection at once.
    if (b.slot_id >= g_slotCount.load()) {
        vornal::logSys(LOG_ERR, "RM: Unable to create connection");
        RM_Delete(b.tcid);
        return;
    }
    rm_slot& slot = g_slots[b.slot_id];
    auto c = std::make_unique<rm_connection>();
    c->tcid = b.tcid;
    // Every connection starts supervised with no stage done, and its three timestamps equal its
    // creation tick.
    c->flags = CF_SUPERVISED;
    c->start = c->good = c->bad = now();
    c->slot = &slot;
    g_connections.push_back(std::move(c));
    ++slot.connections;
    // Only the slot's first connection sets the starting tolerance, so an escalated value survives
    // reconnects.
    if (slot.monitorTimeout == 0) slot.monitorTimeout = MONITOR_START;
    rm_info("RM%u: Connection Created (%u).", b.slot_id, b.tcid);
    ci_task().signal_open_connection(b.slot_id, b.tcid);
}

void open_request(const ss_open_req_body& b) {
    rm_connection* c = find_connection(b.tcid);
    if (c == nullptr) {
        RM_OpenRsp(0, b.ssnb, 0xF0);
        vornal::logSys(LOG_ERR, "RM: Failed to match tcid %u on session open request ", b.tcid);
        return;
    }
    // The requested id is assembled from four big-endian bytes.
    const uint32_t id = (uint32_t(b.resource[0]) << 24) | (uint32_t(b.resource[1]) << 16) |
                        (uint32_t(b.resource[2]) << 8) | b.resource[3];
    const char* name = "";
    const rm_resource kind = classify(id, &name);
    // A requested version of 0 or 1 (the id's low six bits) is accepted with status 0. Any higher
    // version is answered with 0xF2.
    const auto version = [id] { return (id & 0x3F) <= 1 ? uint8_t(0) : uint8_t(0xF2); };
    bool search = false;
    uint8_t status = 0;
    // The task decides Application Info, CA and Host Control requests. A result of 0 accepts them
    // subject to the version check. A result of 0xF0 sends the request on to the modules' offered
    // resources, and any other result becomes the response status.
    const auto asked = [&](int k) {
        const uint8_t s = ci_task().can_open_session(b.tcid, k);
        if (s == 0) status = version();
        else if (s == 0xF0) search = true;
        else status = s;
    };
    switch (kind) {
    case R_RM:
    case R_MMI:
    case R_SAS: status = version(); break;
    case R_APP_INFO: asked(0); break;
    case R_CA: asked(1); break;
    case R_HOST_CONTROL: asked(2); break;
    case R_DATE_TIME: status = ci_task().is_system_time_set() ? version() : uint8_t(0xF3); break;
    case R_CANAL: status = 0; break;
    default: search = true; break;
    }
    uint8_t provider = 0;
    // A searched id offered by a module is routed to that module's tcid with status 0. An id no
    // module offers is refused with 0xF0.
    if (search) {
        const module_resource* r = find_module_resource(id);
        if (r != nullptr) {
            provider = r->connection->tcid;
            status = 0;
        } else {
            status = 0xF0;
        }
    }
    rm_info("RM%u: Open Session Request: %s. Result: %u", c->slot->slot_id, name, status);
    rm_session* created = nullptr;
    // A record is made only for sessions the host serves itself. When the response cannot be sent,
    // the record is dropped again, since SS_OPENED cannot follow.
    if (status == 0 && provider == 0) {
        auto s = std::make_unique<rm_session>();
        s->ssnb = b.ssnb;
        s->resource = id;
        s->kind = kind;
        s->connection = c;
        s->name = name;
        created = s.get();
        g_sessions.push_back(std::move(s));
    }
    if (RM_OpenRsp(provider, b.ssnb, status) != 0 && created != nullptr) delete_session(*created);
}

void opened(const ss_opened_body& b) {
    rm_session* s = find_session(b.ssnb);
    if (s == nullptr) {
        vornal::logSys(LOG_ERR, "RM: Failed to match ssnb %u on session opened message", b.ssnb);
        // An opened session the host has no record of is closed at once.
        RM_Close(nullptr, b.ssnb);
        return;
    }
    const unsigned slot = slot_of(*s);
    rm_info("RM%u: %s Session Started", slot, s->name.c_str());
    switch (s->kind) {
    case R_RM:
    // The resource manager and Application Info start in state 2, so the next step() sends their
    // enquiry.
    case R_APP_INFO: s->state = 2; break;
    case R_CA: {
        const cam_match_entry* p = matched_profile(*s->connection->slot);
        // A profile with pcam_wait holds back the CA enquiry by 200 ticks. timeout_action moves
        // state 5 to 2 when the deadline passes, and step() then sends the enquiry.
        if (p != nullptr && p->pcam_wait != 0) {
            s->state = 5;
            s->timer = 1;
            s->deadline = now() + 200;
        } else {
            s->state = 2;
        }
        break;
    }
    case R_HOST_CONTROL:
    case R_DATE_TIME: s->state = 4; break;
    case R_MMI:
        // The MMI session attaches to the slot's MMI context and stays settled; its APDUs drive it
        // from then on.
        mmi_hold_attach(s->connection->slot->mmi, *s);
        s->notOwned = 1;
        s->state = 4;
        break;
    // Without the operator API the SAS session settles in state 4 with no context, so sas_step
    // never connects it.
    case R_SAS: s->state = ci_task().operator_api_allowed() ? 2 : 4; break;
    case R_CANAL: {
        cplus_record* record = ci_task().canal_api_enabled() ? cplus_session_open(slot) : nullptr;
        // Without a CANAL+ record the session is closed while its state stays 0, so apdu() ignores
        // anything that arrives before the close.
        if (record == nullptr) {
            vornal::logSys(LOG_ERR, "RM%u: No application link on %s session", slot, s->name.c_str());
            RM_Close(nullptr, s->ssnb);
            break;
        }
        s->context = record;
        s->notOwned = 1;
        s->state = 4;
        break;
    }
    case R_OTHER_PRIVATE: break;
    case R_OTHER_PUBLIC:
        vornal::logSys(LOG_ERR, "RM%u: Unsupported Public Resource %s Session Opened Message", slot, s->name.c_str());
        break;
    }
}

// The SAS owner is told that its session went (reason 0 closed, 1 connection deleted).
void sas_closed(rm_session& s, int reason) {
    sas_context* sas = static_cast<sas_context*>(s.context);
    // The owner's close callback returns nonzero when it has released the context. The pointer is
    // cleared then so that nothing uses it afterwards.
    if (sas != nullptr && sas->close != nullptr && sas->close(sas->handle, reason) != 0) s.context = nullptr;
}

void canal_closed(rm_session& s) {
    // As with SAS, a nonzero result means the CANAL+ record is gone and the pointer must not be
    // used again.
    if (s.context != nullptr && cplus_session_closed(static_cast<cplus_record*>(s.context)) != 0) s.context = nullptr;
}

void closed_session_effects(rm_session& s) {
    rm_connection& c = *s.connection;
    switch (s.kind) {
    case R_CANAL:
        canal_closed(s);
        s.state = 0;
        break;
    case R_MMI: mmi_hold_detach(c.slot->mmi, s); break;
    case R_SAS: sas_closed(s, 0); break;
    case R_CA:
        // Clearing the stage bits puts the CA stage back under monitor() supervision, so a CA
        // session that is not reopened in time leads to a report and then a reset.
        c.flags &= static_cast<uint16_t>(~(CF_CA_INFO | CF_CA_REPORTED));
        ci_task().signal_closed_session(s.ssnb, 1);
        break;
    case R_RM: c.flags &= static_cast<uint16_t>(~(CF_RM_DONE | CF_RM_REPORTED)); break;
    case R_APP_INFO:
        // Only a session that accepted application type 1 was announced to the task and set
        // CF_APP_INFO, so only such a session is withdrawn.
        if (s.auxiliary == 1) {
            ci_task().signal_closed_session(s.ssnb, 0);
            c.flags &= static_cast<uint16_t>(~(CF_APP_INFO | CF_APP_REPORTED));
        }
        break;
    case R_HOST_CONTROL: ci_task().signal_closed_session(s.ssnb, 2); break;
    default: break;
    }
}

void closed(const ss_ssnb_body& b) {
    // A close for an unknown session number is only logged. Removal happens through
    // delete_session, so the record stays in the list until the next sweep.
    rm_session* s = find_session(b.ssnb);
    if (s == nullptr) {
        vornal::logSys(LOG_ERR, "RM: Failed to match ssnb %u on session closed message", b.ssnb);
        return;
    }
    rm_info("RM%u: %s Session Closed", slot_of(*s), s->name.c_str());
    closed_session_effects(*s);
    delete_session(*s);
}

void tc_deleted(const ss_tc_body& b) {
    // Like tc_created, it accepts only configured slots, and also only tcids of a live connection.
    if (b.slot_id >= g_slotCount.load()) {
        vornal::logSys(LOG_ERR, "RM: TC_DELETED received for non-existing slot %u.", b.slot_id);
        return;
    }
    rm_connection* c = find_connection(b.tcid);
    if (c == nullptr) {
        vornal::logSys(LOG_ERR, "RM: TC_DELETED received for non-existing tcid %u.", b.tcid);
        return;
    }
    rm_info("RM%u: TC_DELETED received for tcid %u.", b.slot_id, b.tcid);
    const size_t before = g_moduleResources.size();
    // The connection's offered resources are withdrawn first, so open requests are no longer
    // routed to a module that is gone.
    g_moduleResources.remove_if([c](const module_resource& r) { return r.connection == c; });
    const bool hadResources = g_moduleResources.size() != before;
    // Each live session on the connection gets its kind's close signal. SAS is told that its
    // connection was deleted (reason 1). Unlike closed_session_effects, the connection's stage
    // flags are left alone, since the connection record is removed below.
    for (auto& s : g_sessions) {
        if (s->removed || s->connection != c) continue;
        switch (s->kind) {
        case R_CANAL: canal_closed(*s); break;
        case R_MMI: mmi_hold_detach(c->slot->mmi, *s); break;
        case R_APP_INFO: ci_task().signal_closed_session(s->ssnb, 0); break;
        case R_CA: ci_task().signal_closed_session(s->ssnb, 1); break;
        case R_HOST_CONTROL: ci_task().signal_closed_session(s->ssnb, 2); break;
        case R_SAS: sas_closed(*s, 1); break;
        default: break;
        }
        delete_session(*s);
    }
    // The sessions must be freed before their connection, because each of them points to it.
    sweep();
    if (ci_task().operator_api_allowed()) nds_forget_application(b.slot_id);
    ci_task().signal_closed_connection(b.tcid);
    --c->slot->connections;
    g_connections.remove_if([c](const std::unique_ptr<rm_connection>& x) { return x.get() == c; });
    if (hadResources) rm_info("RM: Resource list updated due to TC deletion.");
    // Every deleted transport connection ends with a soft driver reset of its slot.
    if (ci_settings().drv_reset != nullptr) ci_settings().drv_reset(b.slot_id, false);
}

// ---- APDUs ----

void rm_apdu(rm_session& s, uint32_t tag, const uint8_t* body, uint32_t length) {
    const unsigned slot = slot_of(s);
    switch (tag) {
    case 0x9F8011:  // profile_reply
        // A profile reply is taken only while one is awaited (state 3). A body that is not a whole
        // number of four-byte ids is ignored and leaves the timer running, so the enquiry times
        // out into a slot reset.
        if (s.state != 3) {
            vornal::logSys(LOG_ERR, "RM%u: Unexpected Profile Reply", slot);
            return;
        }
        rm_info("RM%u: Received Profile Reply.", slot);
        if (length % 4 == 0) {
            s.timer = 0;
            for (uint32_t i = 0; i + 4 <= length; i += 4) {
                const uint32_t id = (uint32_t(body[i]) << 24) | (uint32_t(body[i + 1]) << 16) |
                                    (uint32_t(body[i + 2]) << 8) | body[i + 3];
                const module_resource* r = find_module_resource(id);
                // An id already listed for this same connection is skipped. The same id from
                // another connection is still appended, and lookups find the earlier entry.
                if (r != nullptr && r->connection == s.connection) continue;
                g_moduleResources.push_back({id, s.connection});
                ci_trace(DBG_RM, LOG_DEBUG, "NR %08lx,", static_cast<unsigned long>(id));
            }
            // State 5 makes the next step() send profile_changed.
            s.state = 5;
        }
        return;
    case 0x9F8012:  // profile_changed
        // A module's profile change is honoured once the first exchange has settled (state 4 or
        // later). It clears the stage and goes back to state 2, so the host enquires again and the
        // stage is supervised afresh.
        if (s.state >= 4) {
            rm_info("RM%u: Received Profile Change.", slot);
            s.connection->flags &= static_cast<uint16_t>(~(CF_RM_DONE | CF_RM_REPORTED));
            s.state = 2;
            s.timer = 0;
        } else {
            vornal::logSys(LOG_ERR, "RM%u: Unexpected Profile Change", slot);
        }
        return;
    case 0x9F8010:  // profile_enq
        rm_info("RM%u: Received Profile Enquiry.", slot);
        // The module's enquiry is answered from state 6 by the next step(), whatever the exchange
        // was doing. Cancelling the timer drops any pending wait.
        s.state = 6;
        s.timer = 0;
        return;
    default:
        vornal::logSys(LOG_ERR, "RM%u: Unsupported Resource Manager APDU (%x).", slot, tag);
    }
}

void app_info_apdu(rm_session& s, uint32_t tag, const uint8_t* body, uint32_t length) {
    const unsigned slot = slot_of(s);
    if (tag != 0x9F8021) {
        vornal::logSys(LOG_ERR, "RM%u: Unsupported App Info APDU (%x).", slot, tag);
        return;
    }
    if (s.state != 3) {
        vornal::logSys(LOG_ERR, "RM%u: Unexpected Application Info", slot);
        return;
    }
    s.timer = 0;
    s.state = 4;
    // The first body byte is the application type, and only type 1 is served. Any other type
    // closes the session, so closed_session_effects leaves the task and the stage flags untouched.
    s.auxiliary = length > 0 ? body[0] : 0;
    rm_info("RM%u: Received Application Info.", slot);
    if (s.auxiliary != 1) {
        vornal::logSys(LOG_ERR, "RM%u: Unsupported Application Type %u", slot, s.auxiliary);
        RM_Close(&s, s.ssnb);
        return;
    }
    auto app = std::make_unique<app_information>();
    // Bytes 1 to 4 are two big-endian 16-bit values, and a length-prefixed menu string starts at
    // byte 5. For example, a 10-byte body whose byte 5 is 0x04 has a one-byte length field (off
    // 1), so n is 4 and avail is 10 - 5 - 1 = 4, and four characters are read.
    if (length >= 5) {
        app->manufacturer = static_cast<uint16_t>((body[1] << 8) | body[2]);
        app->manufacturer_code = static_cast<uint16_t>((body[3] << 8) | body[4]);
    }
    if (length >= 6) {
        uint32_t n = 0;
        const int off = apdu_length_decode(body + 5, length - 5, &n);
        // the menu string is read only within the APDU
        if (off > 0 && 5 + static_cast<uint32_t>(off) <= length) {
            const uint32_t avail = length - 5 - static_cast<uint32_t>(off);
            app->menu.assign(reinterpret_cast<const char*>(body + 5 + off), std::min(n, avail));
        }
    }
    rm_connection& c = *s.connection;
    // Marks the application information stage done and lets it be reported again if it later goes
    // missing.
    c.flags = static_cast<uint16_t>((c.flags | CF_APP_INFO) & ~CF_APP_REPORTED);
    ci_trace(DBG_RM, LOG_DEBUG, "APP M%04x C%04x", app->manufacturer, app->manufacturer_code);
    ci_trace(DBG_RM, LOG_DEBUG, "APP %s<", app->menu.c_str());
    if (module_information* info = module_info_for_update(slot)) {
        // app_info_update may match the module to a profile. The profile's pcam_wait,
        // no_resources, nds_api and bootloader_mode then shape opened(), monitor() and the NDS
        // resource.
        if (app_info_update(*app, *info) == 1 && info->match != nullptr)
            rm_info("Matched Profile: %s", info->match->profile_name.c_str());
        else
            rm_info("Using default profile");
    }
    s.appInfo = std::move(app);
    ci_task().signal_open_application_info(c.tcid, s.ssnb);
    if (ci_task().operator_api_allowed()) {
        const cam_match_entry* p = matched_profile(*c.slot);
        // Without a matched profile, NDS is told that the module neither runs the operator
        // application nor is in boot-loader mode.
        nds_application_info(slot, p != nullptr && p->nds_api != 0, p != nullptr && p->bootloader_mode != 0);
    }
}

void ca_apdu(rm_session& s, uint32_t tag, const uint8_t* body, uint32_t length) {
    const unsigned slot = slot_of(s);
    if (tag != 0x9F8031) {
        vornal::logSys(LOG_ERR, "RM%u: Unsupported CA Support APDU (%x).", slot, tag);
        return;
    }
    // The body is a list of big-endian 16-bit CA ids, so an odd length is malformed and the
    // session is closed.
    if (length % 2 != 0) {
        RM_Close(&s, s.ssnb);
        vornal::logSys(LOG_ERR, "RM%u: Malformed CA Info. Length %u", slot, length);
        return;
    }
    const uint32_t n = length / 2;
    // Only the first CA information, which answers the enquiry in state 3, is passed to the task
    // and marks the stage done. A repeat in state 4 is only logged.
    if (s.state == 3) {
        s.timer = 0;
        rm_info("RM%u: Received CA Info. %u caids", slot, n);
        s.auxiliary = static_cast<uint8_t>(n);
        std::vector<uint16_t> ids;
        for (uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<uint16_t>((body[2 * i] << 8) | body[2 * i + 1]));
        ci_task().signal_ca_support_ready(s.connection->tcid, s.ssnb, ids);
        s.connection->flags = static_cast<uint16_t>((s.connection->flags | CF_CA_INFO) & ~CF_CA_REPORTED);
        s.state = 4;
    } else if (s.state == 4) {
        rm_info("RM%u: Ignoring repeated CA Info. %u caids", slot, n);
    } else {
        vornal::logSys(LOG_ERR, "RM%u: Unexpected CA Info on state %u", slot, s.state);
    }
}

void mmi_apdu(rm_session& s, uint32_t tag, const uint8_t* body, uint32_t length) {
    const unsigned slot = slot_of(s);
    switch (tag) {
    case 0x9F8800:
        rm_info("RM%u: Received Close MMI.", slot);
        // The CAM ended its dialogue. The session leaves the slot's MMI context and then closes.
        mmi_hold_detach(s.connection->slot->mmi, s);
        RM_Close(&s, s.ssnb);
        return;
    case 0x9F8801: {
        rm_info("RM%u: Received Display Control.", slot);
        const uint8_t command = length > 0 ? body[0] : 0;
        const uint8_t mode = length > 1 ? body[1] : 0;
        // Command 1 with mode 1 is accepted with the two-byte reply. Any other command gets the
        // one-byte reply 0xF0, and any other mode the one-byte reply 0xF1.
        uint8_t reply[2] = {0x01, 0x01};
        uint32_t n = 2;
        if (command != 1) {
            reply[0] = 0xF0;
            n = 1;
            rm_info("RM%u: Unsupported Display Control command %u.", slot, command);
        } else if (mode != 1) {
            reply[0] = 0xF1;
            n = 1;
            rm_info("RM%u: Unsupported MMI mode %u.", slot, mode);
        }
        RM_Send_Apdu(s, 0x9F8802, reply, n, 0);
        return;
    }
    case 0x9F8807:
    case 0x9F8809:
    case 0x9F880A:
    case 0x9F880C:
    case 0x9F880D: {
        if (tag == 0x9F8807)
            rm_info("RM%u: Received MMI Enquiry.", slot);
        else
            rm_info("RM%u: Received MMI Menu/List object.", slot);
        // An enquiry, menu or list is handed to the slot's MMI context. When nothing takes it, the
        // CAM is sent close_mmi with the single byte 0x00.
        if (send_display_to_ui(rm_mmi_context(slot), apdu_env{&s, body, tag, length})) return;
        // No operator's screen took it: the CAM's dialogue is closed.
        if (tag != 0x9F8807) rm_info("RM%u: Sent Close MMI.", slot);
        const uint8_t immediate = 0x00;
        RM_Send_Apdu(s, 0x9F8800, &immediate, 1, 0);
        return;
    }
    default:
        vornal::logSys(LOG_ERR, "RM%u: Unsupported MMI APDU (%x).", slot, tag);
    }
}

void sas_apdu(rm_session& s, uint32_t tag, const uint8_t* body, uint32_t length) {
    const unsigned slot = slot_of(s);
    sas_context* sas = static_cast<sas_context*>(s.context);
    if (tag == 0x9F9A01) {  // SAS_connect_cnf
        // The confirmation is taken only while a connect request is awaited, with a nine-byte body
        // and an owner context. The body's leading bytes must equal the context's appId, and byte
        // 8 is the status handed to the owner. A mismatched id becomes status -1.
        if (s.state != 3 || length != 9 || sas == nullptr) {
            vornal::logSys(LOG_ERR, "RM%u: Unexpected SAS_connect_cnf.", slot);
            return;
        }
        rm_info("RM%u: Received SAS_connect_cnf.", slot);
        int status = body[8];
        if (std::memcmp(body, sas->appId, sizeof sas->appId) != 0) {
            status = -1;
            vornal::logSys(LOG_ERR, "RM%u: Unexpected SAS ID Mismatch.", slot);
        }
        s.timer = 0;
        // The owner's connected callback, when there is one, decides the result. Otherwise the
        // received status does. Any nonzero result detaches the context, and the session then sits
        // idle in state 4, where sas_step and timeout_action do nothing.
        const int r = sas->connected != nullptr ? sas->connected(sas->handle, status) : status;
        if (r == 0) {
            rm_info("RM%u: SAS connect OK.", slot);
        } else {
            rm_info("RM%u: SAS connect failed.", slot);
            s.context = nullptr;  // given by its owner, never freed here
        }
        s.state = 4;
    } else if (tag == 0x9F9A07) {  // SAS_async_msg
        // Messages reach the owner only on a connected session.
        if (s.state == 4 && sas != nullptr && sas->message != nullptr)
            sas->message(sas->handle, body, length);
        else
            vornal::logSys(LOG_ERR, "RM%u: Unexpected SAS_async_msg.", slot);
    } else {
        vornal::logSys(LOG_ERR, "RM%u: Unsupported SAS APDU (%x).", slot, tag);
    }
}

void apdu(const ci_apdu_body& b) {
    rm_session* s = find_session(b.ssnb);
    if (s == nullptr) {
        vornal::logSys(LOG_ERR, "RM: APDU Session Not Found");
        return;
    }
    // Sessions that are not yet opened or are closing drop their APDUs. They are still freed by
    // handle().
    if (s->state == 0 || s->state == 1) return;
    const unsigned slot = slot_of(*s);
    // The APDU is read only within its block: a length past it is not served.
    if (b.papdu == nullptr || b.len < 4) return;
    const uint32_t tag = (uint32_t(b.papdu[0]) << 16) | (uint32_t(b.papdu[1]) << 8) | b.papdu[2];
    uint32_t length = 0;
    const int off = apdu_length_decode(b.papdu + 3, b.len - 3u, &length);
    // The decoded length must fit inside the block. For example, with len 10, a length byte 0x05
    // gives off 1 and 3 + 1 + 5 = 9, which fits, while 0x07 would need 11 bytes and the APDU is
    // dropped.
    if (off < 0 || 3u + static_cast<uint32_t>(off) + length > b.len) {
        vornal::logSys(LOG_ERR, "RM%u: Unsupported %s APDU (%x).", slot, s->name.c_str(), tag);
        return;
    }
    const uint8_t* body = b.papdu + 3 + off;
    switch (s->kind) {
    case R_RM: rm_apdu(*s, tag, body, length); break;
    case R_APP_INFO: app_info_apdu(*s, tag, body, length); break;
    case R_CA: ca_apdu(*s, tag, body, length); break;
    case R_MMI: mmi_apdu(*s, tag, body, length); break;
    case R_DATE_TIME:
        if (tag != 0x9F8440) {
            vornal::logSys(LOG_ERR, "RM%u: Unsupported Date/Time APDU (%x).", slot, tag);
            break;
        }
        ci_trace(DBG_RM, LOG_DEBUG, "RM%u: Received Date Enquiry.", slot);
        // The enquiry's first byte is the reply interval in seconds. The first reply goes out now,
        // and timeout_action sends the rest.
        s->auxiliary = length > 0 ? body[0] : 0;
        RM_Send_DateTime(*s);
        break;
    case R_HOST_CONTROL:
        // Host control requests are only logged. A tune request's eight bytes are printed as four
        // 16-bit values and are not acted on.
        if (tag == 0x9F8401) {
            rm_info("RM%u: Received Replace (not supported).", slot);
        } else if (tag == 0x9F8402) {
            rm_info("RM%u: Received Clear Replace (not supported).", slot);
        } else if (tag == 0x9F8400) {
            if (length == 8)
                rm_info("RM: Received Tune Request: %04x/%04x/%04x/%04x", (body[0] << 8) | body[1],
                        (body[2] << 8) | body[3], (body[4] << 8) | body[5], (body[6] << 8) | body[7]);
            else
                vornal::logSys(LOG_ERR, "RM%u: malformed tune command", slot);
        } else {
            vornal::logSys(LOG_ERR, "RM%u: Unsupported Host Control (%x).", slot, tag);
        }
        break;
    case R_SAS: sas_apdu(*s, tag, body, length); break;
    case R_CANAL:
        // A CANAL+ session whose record was released by canal_closed drops its APDUs.
        if (s->context != nullptr) cplus_apdu(static_cast<cplus_record*>(s->context), apdu_env{s, body, tag, length});
        break;
    default: break;
    }
}

void capmt(const ci_capmt_body& b) {
    bool any = false;
    for (auto& s : g_sessions) {
        // Session number 0xFFFF sends the CA PMT to every live CA session. Any other number sends
        // it only to the session with that number.
        if (s->removed || s->kind != R_CA || (b.ssnb != 0xFFFF && s->ssnb != b.ssnb)) continue;
        any = true;
        // Each target gets its own copy, because a sent block is not freed here.
        uint8_t* block = static_cast<uint8_t*>(os_malloc(b.len + 6u));
        if (block == nullptr) {
            vornal::logSys(LOG_ERR, "%s: Allocation failure", "RM_APP_CAPMT_Handler");
            continue;
        }
        const size_t h = apdu_header(0x9F8032, b.len, block);
        if (b.len > 0) std::memcpy(block + h, b.pcapmt, b.len);
        rm_info("RM%u: CAPMT (%u %04x) sent to session %u.", slot_of(*s), b.len > 0 ? b.pcapmt[0] : 0u,
                b.len > 2 ? (b.pcapmt[1] << 8) | b.pcapmt[2] : 0u, s->ssnb);
        if (RM_Send_Msg(s->ssnb, static_cast<uint32_t>(h + b.len), block) != 0) os_free(block);
    }
    if (!any) vornal::logSys(LOG_ERR, "RM: No compatible session for CAPMT");
    // The task's CA PMT block from APP_Send_CAPMT is freed here after all copies are made, whether
    // or not any session took one.
    os_free(b.pcapmt);
}

void handle(ci_msg& m) {
    switch (m.type) {
    case SS_TC_CREATED: tc_created(ci_body<ss_tc_body>(m)); break;
    case SS_OPEN_REQ: open_request(ci_body<ss_open_req_body>(m)); break;
    case SS_OPENED: opened(ci_body<ss_opened_body>(m)); break;
    case SS_APDU: {
        const auto b = ci_body<ci_apdu_body>(m);
        apdu(b);
        // The APDU block is freed once, after dispatch, whatever the handler did with it.
        os_free(b.papdu);
        break;
    }
    case SS_CLOSED: closed(ci_body<ss_ssnb_body>(m)); break;
    case SS_TC_DELETED: tc_deleted(ci_body<ss_tc_body>(m)); break;
    case APP_CAPMT: capmt(ci_body<ci_capmt_body>(m)); break;
    default:
        vornal::logSys(LOG_ERR, "RM: Unknown Event type %u", m.type);
        // A message of unknown type still has its block freed, so it is not leaked.
        ci_msg_free_block(m);
        break;
    }
}

// ---- the session pass ----

void msg_timeout(rm_session& s) {
    vornal::logSys(LOG_ERR, "RM%u: %s Msg Timeout", slot_of(s), s.name.c_str());
    // The message timeout itself waits for the next monitor() pass, which resets the slot and
    // clears the flag.
    s.connection->flags |= CF_MSG_TIMEOUT;
}

void timeout_action(rm_session& s) {
    switch (s.kind) {
    case R_RM:
        // Once profile_changed has been sent, its 2-second wait ends the exchange (state 7 to 4).
        // Any other expiry, such as a missing profile reply or close confirmation, is a message
        // timeout.
        if (s.state == 7) s.state = 4;
        else msg_timeout(s);
        break;
    case R_APP_INFO: msg_timeout(s); break;
    case R_CA:
        // State 5 is the pcam_wait delay from opened(), and its expiry releases the CA enquiry.
        // Any other expiry is a missing reply.
        if (s.state == 5) s.state = 2;
        else msg_timeout(s);
        break;
    case R_DATE_TIME:
        // The expiry is the enquired interval, and sending the reply re-arms it unless the
        // interval was 0.
        if (RM_Send_DateTime(s) == 0) ci_trace(DBG_RM, LOG_DEBUG, "RM%u: Date/Time Reply Sent", slot_of(s));
        break;
    case R_SAS:
        // A connect request with no confirmation after 5 s goes back to state 2, so sas_step sends
        // it again on the next pass.
        if (s.state == 3) {
            vornal::logSys(LOG_ERR, "RM%u: SAS Connect RQST Timeout", slot_of(s));
            s.state = 2;
        } else if (s.state == 4 && s.context != nullptr) {
            sas_context* sas = static_cast<sas_context*>(s.context);
            // A connected owner gets its timer callback when it has one, otherwise its step
            // callback.
            if (sas->timer != nullptr) sas->timer(sas->handle);
            else if (sas->step != nullptr) sas->step(sas->handle);
        }
        break;
    default: break;
    }
}

void sas_step(rm_session& s) {
    if (s.state == 2) {
        // The context comes from the NDS resource the first time. A refusal leaves the session in
        // state 2, so the request is repeated on every pass until NDS accepts it.
        if (s.context == nullptr) {
            if (!ci_task().operator_api_allowed()) {
                s.state = 4;
                return;
            }
            sas_context* sas = nds_open_request(slot_of(s), &s);
            if (sas == nullptr) return;  // asked again on the next pass
            s.context = sas;
            s.notOwned = 1;
        }
        const sas_context* sas = static_cast<const sas_context*>(s.context);
        // A failed send leaves the session in state 2, so the request is retried on the next pass.
        if (RM_Send_Apdu(s, 0x9F9A00, sas->appId, sizeof sas->appId, 5000) == 0) {
            rm_info("RM%u: SAS_connect_rsqt Sent", slot_of(s));
            s.state = 3;
        }
    } else if (s.state == 4 && s.context != nullptr) {
        const sas_context* sas = static_cast<const sas_context*>(s.context);
        if (sas->step != nullptr) sas->step(sas->handle);
    }
}

void step(rm_session& s) {
    const unsigned slot = slot_of(s);
    switch (s.kind) {
    case R_RM:
        if (s.state == 2) {
            // The profile enquiry waits 5 s for the module's reply before the expiry becomes a
            // message timeout.
            if (RM_Send_Apdu(s, 0x9F8010, nullptr, 0, 5000) == 0) {
                rm_info("RM%u: Profile Enquiry Sent", slot);
                s.state = 3;
            }
        } else if (s.state == 5) {
            // Sending profile_changed is what marks the resource manager stage done. The 2-second
            // timer then moves the session from 7 to 4.
            if (RM_Send_Apdu(s, 0x9F8012, nullptr, 0, 2000) == 0) {
                s.connection->flags = static_cast<uint16_t>((s.connection->flags | CF_RM_DONE) & ~CF_RM_REPORTED);
                rm_info("RM%u: Profile Change Sent", slot);
                s.state = 7;
            }
        } else if (s.state == 6) {
            // The profile reply lists each announced id as four big-endian bytes.
            std::vector<uint8_t> body;
            for (uint32_t id : announced_resources())
                for (int sh = 24; sh >= 0; sh -= 8) body.push_back(static_cast<uint8_t>(id >> sh));
            if (RM_Send_Apdu(s, 0x9F8011, body.data(), static_cast<uint32_t>(body.size()), 0) == 0) {
                rm_info("RM%u: Profile Reply Sent", slot);
                s.state = 4;
            }
        }
        break;
    case R_APP_INFO:
        if (s.state == 2 && RM_Send_Apdu(s, 0x9F8020, nullptr, 0, 5000) == 0) {
            rm_info("RM%u: Application Enquiry Sent", slot);
            s.state = 3;
        } else if (s.state == 4 && s.auxiliary == 1 && mmi_hold_enter_menu(s.connection->slot->mmi) == 1 &&
                   RM_Send_Apdu(s, 0x9F8022, nullptr, 0, 0) == 0) {
            rm_info("RM%u: Enter Menu Sent", slot);
        }
        break;
    case R_CA:
        // The CA enquiry waits 5 s for the CA information.
        if (s.state == 2 && RM_Send_Apdu(s, 0x9F8030, nullptr, 0, 5000) == 0) {
            rm_info("RM%u: CA Enquiry Sent", slot);
            s.state = 3;
        }
        break;
    case R_SAS: sas_step(s); break;
    case R_CANAL:
        if (s.context != nullptr) cplus_poll(static_cast<cplus_record*>(s.context), &s);
        break;
    default: break;
    }
}

void monitor(rm_connection& c) {
    rm_slot& s = *c.slot;
    const unsigned slot = s.slot_id;
    const uint32_t t = now();
    const cam_match_entry* profile = matched_profile(s);
    // A profile marked no_resources exempts the connection from stage supervision and from the
    // descrambling alarm.
    const bool noResources = profile != nullptr && profile->no_resources != 0;
    bool reset = false, hard = false;
    const uint16_t stages = CF_RM_DONE | CF_APP_INFO | CF_CA_INFO;
    // Stage supervision restarts while everything is done. Otherwise the age since start is
    // compared with 90 s, or with 3600 s once only the CA information is missing. Going over
    // invalidates the CAM, restarts the clock and resets the slot.
    if (noResources || (c.flags & stages) == stages) {
        c.start = t;
    } else {
        const uint32_t limit =
            (c.flags & (CF_RM_DONE | CF_APP_INFO)) == (CF_RM_DONE | CF_APP_INFO) ? SUPERVISION_LONG : MONITOR_START;
        const uint32_t elapsed = t - c.start;
        if (elapsed > limit) {
            c.start = t;
            reset = true;
            ci_task().invalidate_cam(slot);
        } else if (elapsed > STAGE_REPORT) {
            const struct {
                uint16_t done, reported;
                int kind;
            } order[] = {{CF_RM_DONE, CF_RM_REPORTED, 3}, {CF_APP_INFO, CF_APP_REPORTED, 0}, {CF_CA_INFO, CF_CA_REPORTED, 1}};
            for (const auto& o : order) {
                if ((c.flags & (o.done | o.reported)) != 0) continue;
                c.flags |= o.reported;
                ci_task().signal_timed_out_session(c.tcid, o.kind);
            }
        }
    }
    // A reset request of 2 from the task asks for a hard reset and 1 for a soft one.
    const int32_t request = ci_task().take_reset_request(slot);
    if (request == 2) {
        vornal::logSys(LOG_ERR, "RM:%u CAM Reset Requested (User)", slot);
        reset = hard = true;
    } else if (request == 1) {
        vornal::logSys(LOG_ERR, "RM:%u CAM Reset Requested (Application)", slot);
        reset = true;
    }
    if (!ci_task().get_descrambling_alarm(slot) || noResources) {
        c.good = t;
        // Once the alarm has been clear for over 300 s since it was last seen, an escalated
        // tolerance returns to 90 s.
        if (t - c.bad > STABLE_TICKS && s.monitorTimeout != MONITOR_START) {
            rm_info("RM%u: Descrambling stable. Reset monitor timeout", slot);
            s.monitorTimeout = MONITOR_START;
        }
    } else {
        c.bad = t;
        // An alarm that lasts longer than the tolerance since the last clear tick resets the slot,
        // and the tolerance escalates. 9000 or any unlisted value goes to 30000, then 60000, then
        // 180000, then 360000, which stays. For example, a continuous alarm resets after 90 s,
        // then after 5, 10, 30 and 60 minutes. Moving good to now starts each new wait from the
        // reset.
        if (t - c.good > s.monitorTimeout) {
            c.good = t;
            vornal::logSys(LOG_ERR, "RM%u: Descrambling Reset triggered", slot);
            reset = true;
            uint32_t next;
            switch (s.monitorTimeout) {
            case 30000: next = 60000; break;
            case 60000: next = 180000; break;
            case 180000:
            case 360000: next = 360000; break;
            default: next = 30000; break;
            }
            if (next != s.monitorTimeout) {
                s.monitorTimeout = next;
                rm_info("RM%u: Descrambling monitor timeout -> %u min.", slot, next / 6000);
            }
        }
    }
    if ((c.flags & CF_MSG_TIMEOUT) != 0) {
        c.flags &= static_cast<uint16_t>(~CF_MSG_TIMEOUT);
        reset = true;
    }
    // A reset asked for by the NDS resource is taken and cleared here.
    if (ci_task().operator_api_allowed() && nds_take_reset_request(slot) != 0) reset = true;
    // All reset causes on one pass lead to a single driver call. It is hard only when the user
    // requested the reset.
    if (reset) {
        ci_trace(DBG_RM, LOG_ERR, "RM%u: Slot Reset", slot);
        if (ci_settings().drv_reset != nullptr) ci_settings().drv_reset(static_cast<uint8_t>(slot), hard);
    }
}

// The layer frame below is started by RM_Init, and its work callback runs RM_Process.
void rm_work(int result, ci_msg& m) { RM_Process(result, m); }
// When the layer starts, the task is asked to close every MMI.
void rm_started() { ci_task().notify_close_all_mmi(); }

const layer_frame RM = {"rm", "cirm", LAYER_RM, 200, DBG_RM, &rm_work, &rm_started};

}  // namespace

namespace {

// The vendor resources reach their sessions through these.
int vendor_send(rm_session_handle h, uint32_t tag, const uint8_t* body, uint32_t length, uint32_t ms) {
    // The vendor resources' session handles are rm_session pointers.
    return RM_Send_Apdu(*static_cast<rm_session*>(h), tag, body, length, ms);
}
// A vendor reset takes the same path as a message timeout, so the slot resets on the next monitor
// pass.
void vendor_reset(rm_session_handle h) { RM_Request_Reset(*static_cast<rm_session*>(h)); }

}  // namespace

void RM_Setup(int slots, int mmiTextConversion) {
    g_sessions.clear();
    g_moduleResources.clear();
    g_connections.clear();
    module_info_setup(slots);
    // The count is clamped to 0 to MAX_SLOTS, while every slot record is reset whatever the count.
    g_slotCount = static_cast<unsigned>(std::clamp(slots, 0, static_cast<int>(MAX_SLOTS)));
    for (unsigned i = 0; i < MAX_SLOTS; ++i) {
        rm_slot& s = g_slots[i];
        s.slot_id = static_cast<uint8_t>(i);
        s.monitorTimeout = 0;
        s.connections = 0;
        mmi_context_reset(s.mmi, static_cast<uint8_t>(i), static_cast<uint32_t>(mmiTextConversion));
    }
    // The vendor and MMI hooks are installed before NDS and CANAL+ are initialised.
    vendor_rm = {&vendor_send, &vendor_reset};
    mmi_rm = {&RM_Send_Apdu, &rm_session_context, &rm_session_set_context};
    if (ci_task().operator_api_allowed()) nds_init(slots);
    if (ci_task().canal_api_enabled()) cplus_init(slots);
}

void RM_Process(int result, ci_msg& m) {
    // Only a result of 1 carries a message. The session pass, the NDS poll, the MMI ticks and
    // supervision run on every call, message or not.
    if (result == 1) handle(m);
    const uint32_t t = now();
    for (auto& s : g_sessions) {
        if (s->removed) continue;
        // An expired deadline is disarmed before its action, so an action that sends with a
        // timeout can arm it again.
        if (s->timer != 0 && passed(t, s->deadline)) {
            s->timer = 0;
            timeout_action(*s);
        }
        step(*s);
    }
    // Sessions closed during the message or the pass are freed only here, after the loop.
    sweep();
    if (ci_task().operator_api_allowed()) nds_poll();
    const unsigned slots = g_slotCount.load();
    for (unsigned i = 0; i < slots; ++i) mmi_hold_tick(g_slots[i].mmi);
    for (auto& c : g_connections)
        if ((c->flags & CF_SUPERVISED) != 0) monitor(*c);
}

os_thread* RM_Init(int slots, int mmiTextConversion) {
    RM_Setup(slots, mmiTextConversion);
    return start_layer(&RM);
}

void RM_End() {
    // Sessions are cleared before NDS and CANAL+ drop the contexts those sessions point to.
    g_sessions.clear();
    nds_end();
    cplus_end();
    g_moduleResources.clear();
    g_connections.clear();
    // Each slot's MMI context is reset with its own text-conversion flag kept.
    for (unsigned i = 0; i < MAX_SLOTS; ++i)
        mmi_context_reset(g_slots[i].mmi, static_cast<uint8_t>(i), g_slots[i].mmi.textConversion);
    module_info_setup(0);
    g_slotCount = 0;
    VORNAL_LOG(LOG_DEBUG, "%s: Ended OK", "RM_End");
}

// ---- what the other resources use ----

void RM_Request_Reset(rm_session& s) { s.connection->flags |= CF_MSG_TIMEOUT; }


unsigned rm_session_slot(const rm_session& s) { return slot_of(s); }
uint16_t rm_session_ssnb(const rm_session& s) { return s.ssnb; }
void* rm_session_context(const rm_session& s) { return s.context; }
void rm_session_set_context(rm_session& s, void* context) { s.context = context; }

// Returns nullptr for any slot beyond the configured count.
mmi_context* rm_mmi_context(unsigned slot) { return slot < g_slotCount.load() ? &g_slots[slot].mmi : nullptr; }

// ---- the slot-number front ends of the control service ----

int32_t mmi_slot_open(unsigned slot) {
    mmi_context* c = rm_mmi_context(slot);
    // An unknown slot opens nothing and returns 0.
    return c == nullptr ? 0 : mmi_hold_open(*c, MMI_TEXT_UTF8);
}

int32_t mmi_slot_end(unsigned slot, int32_t handle) {
    mmi_context* c = rm_mmi_context(slot);
    // An unknown slot returns -2 and a zero handle returns -3 before the MMI context is consulted.
    // The same holds for cancel and answer below.
    if (c == nullptr) return -2;
    return handle == 0 ? -3 : mmi_hold_end(*c, handle);
}

int32_t mmi_slot_cancel(unsigned slot, int32_t handle, uint8_t screenIndex) {
    mmi_context* c = rm_mmi_context(slot);
    if (c == nullptr) return -2;
    return handle == 0 ? -3 : mmi_hold_cancel(*c, handle, screenIndex);
}

int32_t mmi_slot_answer(unsigned slot, int32_t handle, uint8_t screenIndex, const std::string& text) {
    mmi_context* c = rm_mmi_context(slot);
    if (c == nullptr) return -2;
    return handle == 0 ? -3 : mmi_hold_answer(*c, handle, screenIndex, text);
}

int APP_Send_CAPMT(uint16_t ssnb, uint32_t length, const uint8_t* bytes) {
    // Longer would be cut by the 16-bit lengths below; empty is no ca_pmt.
    if (length == 0 || length > CAPMT_MAX_LENGTH) {
        vornal::logSys(LOG_ERR, "%s: CA PMT of %u bytes refused", "APP_Send_CAPMT", length);
        return -1;
    }
    // The copy travels with the message. It is freed here only when sending fails, and otherwise
    // capmt() frees it after sending.
    uint8_t* block = static_cast<uint8_t*>(os_malloc(length));
    if (block == nullptr) {
        vornal::logSys(LOG_ERR, "%s: Alloc failed", "APP_Send_CAPMT");
        return -1;
    }
    std::memcpy(block, bytes, length);
    const ci_msg m = ci_make(ci_addr(LAYER_APPLICATION, LAYER_RM), APP_CAPMT,
                             ci_capmt_body{ssnb, static_cast<uint16_t>(length), block});
    const int r = send_message(&m);
    if (r != 0) {
        os_free(block);
        vornal::logSys(LOG_ERR, "%s: TX failed (%d)", "APP_Send_CAPMT", r);
        return -1;
    }
    return 0;
}
