// The CAM slot manager: the per-slot CAM state machine, the published status
// and the hand-over of CA PMT lists to the slot's sender.
#include "cam_slot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include <headendcommon/userlog.h>
#include <platform/log.h>
#include <platform/refusal_throttle.h>
#include <platform/ticks.h>
#include <platform/timefuncs.h>

#include "ci_common_constants.h"
#include "userlogs_types.h"

#include "../libci/driver/ci_driver.h"
#include "../libci/resources/mmi_hold.h"
#include "../libci/driver/module_info.h"
#include "../profiles/cam_identity.h"
#include "../profiles/cam_profiles.h"
#include "../task/libci_config.h"

using namespace vornal::thrift::ci_module;

// Keeps one record per CI slot holding the CAM's state, its transport connection, its
// application-info and CA-support session numbers, and the status that is published by posting a
// copy on the slot's notifier after state changes. Upcalls from the EN 50221 stack and the slot
// driver, gathered in cam_slot_upcalls, lock the slot mutex, update the sessions, move the state
// and publish it. An event that does not fit the current state drops the CAM to Unknown and leaves
// a soft reset pending, which the driver collects through take_reset_request. CA PMT calls from
// the control service reach the slot's capmtSender only while the CAM is Ready on the caller's
// CA-support session, and refusals are logged through a per-slot throttle. start_slot_threads
// initialises every record under its mutex before starting any worker.
cam_slot cam_slots[CAM_SLOTS];

namespace {

// Notification port for each slot, indexed by slot number. start_slot_threads copies it into
// notifyPort and the notifier's port.
constexpr int32_t NOTIFY_PORTS[CAM_SLOTS] = {9520, 9530};
// Value can_open_session returns to refuse a session. A return of 0 accepts it.
constexpr uint8_t SESSION_REFUSED = 0xF1;
// Returned by get_cam_max_bitrate for an out-of-range slot, or when the CAM is not in Inserted,
// Started or Ready.
constexpr uint8_t DEFAULT_MAX_BITRATE = 72;

using Lock = std::lock_guard<std::mutex>;

CAMState state_of(const cam_slot& s) { return s.status.camStatus.state; }

void set_state(cam_slot& s, CAMState state) { s.status.camStatus.state = state; }

// Posts a copy of the slot's status; the slot mutex is held.
void publish(cam_slot& s) { post_status_event(s.notifier, s.status); }

// The __isset flag is cleared along with the value, so the published Thrift status leaves CAInfo
// out rather than sending an empty record.
void clear_ca_info(cam_slot& s) {
    s.status.camStatus.CAInfo = CASupportInfo();
    s.status.camStatus.__isset.CAInfo = false;
}

// The field keeps the default profile's values but is marked unset. get_cam_max_bitrate still
// reads these values while the CAM is Inserted.
void clear_inserted_cam(cam_slot& s) {
    s.status.camStatus.insertedCAM = default_cam_profile();
    s.status.camStatus.__isset.insertedCAM = false;
}

// Unlike a plain assignment, __set_ also marks insertedCAM as present in the published status.
void set_inserted_cam(cam_slot& s, const CAMProfile& profile) { s.status.camStatus.__set_insertedCAM(profile); }

// A reset request with the slot mutex held.
void request_reset_locked(cam_slot& s, bool hard) {
    // While a CAM is present and usable, the request is only stored (1 soft, 2 hard) for the
    // driver to collect. Otherwise the driver is asked directly. A later request overwrites an
    // earlier pending one, so a hard request followed by a soft one leaves 1.
    const CAMState state = state_of(s);
    if (state != CAM_Extracted && state != CAM_Invalid)
        s.pendingReset.store(hard ? 2 : 1);
    else
        LLDrv_ResetRequest(s.index, hard);
}

// An event that does not fit the state: the CAM's state is no longer known,
// and a soft reset brings it back to a known one.
void unexpected_state(cam_slot& s, const char* upcall) {
    // The state is set to Unknown before the reset request. As a result request_reset_locked
    // always takes the pending-request branch and stores a soft reset. Nothing is published here.
    vornal::logSys(LOG_ERR, "%s: unexpected state %u", upcall, static_cast<unsigned>(state_of(s)));
    set_state(s, CAM_Unknown);
    request_reset_locked(s, false);
}

// The sender is reset only when a CA-support session is actually open (> 0); a timed-out -1 does
// not count. The state, lastSessionEvent and the published status are left to the caller.
void drop_sessions(cam_slot& s) {
    if (s.caSupportSession > 0) s.capmtSender.reset(0, 0);
    s.connectionId = 0;
    s.appInfoSession = 0;
    s.caSupportSession = 0;
    clear_ca_info(s);
    clear_inserted_cam(s);
}

bool has_flag(const CAMProfile& profile, ProfileFlags flag) { return profile.flags.count(flag) != 0; }

// Elapsed whole milliseconds, clamped into int32. For example, an event 2.5 s ago gives 2500, a
// timestamp in the future gives 0, and anything over INT32_MAX ms is capped.
int32_t ms_since(int64_t steadyNs) {
    const int64_t ms = (vornal::steady_ns() - steadyNs) / 1000000;
    return static_cast<int32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int32_t>::max()));
}

bool bad(unsigned slot) { return slot >= CAM_SLOTS; }

}  // namespace

// The first loop initialises every record under its own mutex. The second loop starts the workers
// only once both records are ready.
void start_slot_threads() {
    for (unsigned i = 0; i < CAM_SLOTS; ++i) {
        cam_slot& s = cam_slots[i];
        Lock lock(s.mutex);
        s.index = static_cast<uint8_t>(i);
        s.notifyPort = NOTIFY_PORTS[i];
        s.connectionId = 0;
        s.appInfoSession = 0;
        s.caSupportSession = 0;
        s.extendedCaPmtWait = 0;
        s.lastSessionEvent = vornal::steady_ns();
        s.status = CiCamTaskStatus();
        set_state(s, CAM_Unknown);
        // -1 stands until signal_ts_bitrate stores a reported value.
        s.status.camBitrate = -1;
        clear_inserted_cam(s);
        clear_ca_info(s);
        // The notifier's port must be set before notifier.start, because its worker reads the port
        // for every send.
        s.notifier.port = s.notifyPort;
    }
    for (unsigned i = 0; i < CAM_SLOTS; ++i) {
        cam_slots[i].capmtSender.start(i);
        cam_slots[i].notifier.start(i);
    }
}

// Each slot's sender is stopped before its notifier. Stopping the notifier discards the events
// still queued on it.
void stop_slot_threads() {
    for (unsigned i = 0; i < CAM_SLOTS; ++i) {
        cam_slots[i].capmtSender.stop();
        cam_slots[i].notifier.stop();
    }
}

// Only the first connection is recorded; later ones are ignored while connectionId is non-zero.
// Opening a connection also wipes any -1 timeout marks from the previous one.
void signal_open_connection(unsigned slot, uint8_t tcid) {
    if (bad(slot)) return;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    if (s.connectionId != 0) return;
    VORNAL_LOG(LOG_INFO, "Slot%u: conn %u open", slot, static_cast<unsigned>(tcid));
    s.connectionId = tcid;
    s.appInfoSession = 0;
    s.caSupportSession = 0;
}

// Kind 0 is application info and kind 1 is CA support. The first slot on this tcid whose session
// of that kind is not open (0 or the -1 timeout mark) accepts. If no slot uses the tcid, or every
// matching slot already has the session open, the request is refused.
uint8_t can_open_session(uint8_t tcid, int kind) {
    if (kind != 0 && kind != 1) return SESSION_REFUSED;
    for (cam_slot& s : cam_slots) {
        Lock lock(s.mutex);
        if (s.connectionId != tcid) continue;
        const int32_t open = kind == 0 ? s.appInfoSession : s.caSupportSession;
        if (open < 1) return 0;
    }
    return SESSION_REFUSED;
}

// Each slot on this tcid without an open application-info session takes the session, provided the
// CAM is Inserted or Invalid. A matched CAM whose stored profile lists operators waits in Inserted
// until the CAIDs arrive. Otherwise the profile is matched, or built from the CIS data, the info
// file is written, and the state becomes Started, or Ready if CA support is already open. An
// Invalid CAM is moved on by this call too.
void signal_open_application_info(uint8_t tcid, int32_t session) {
    for (cam_slot& s : cam_slots) {
        Lock lock(s.mutex);
        if (s.connectionId != tcid || s.appInfoSession > 0) continue;
        s.lastSessionEvent = vornal::steady_ns();
        if (state_of(s) != CAM_Inserted && state_of(s) != CAM_Invalid) {
            unexpected_state(s, "signal_open_application_info");
            continue;
        }
        s.appInfoSession = session;
        const module_information* info = module_info(s.index);
        if (info) {
            const storedCamProfile* stored = nullptr;
            if (info->match) {
                const storedCamProfile& candidate = stored_profile_at(info->match->index);
                const bool operators = !candidate.operators.empty();
                // The operator choice depends on the CAIDs. signal_ca_support_ready or a
                // CA-support timeout finishes the match later.
                if (operators && s.caSupportSession == 0) {
                    // The profile cannot be chosen before the CAIDs are known.
                    if (state_of(s) != CAM_Inserted) {
                        set_state(s, CAM_Inserted);
                        publish(s);
                    }
                    continue;
                }
                // CAIDs filter the match only when CA support is open and the profile has
                // operators to narrow.
                stored = match_cam_profile(s.index, *info, s.caSupportSession > 0 && operators);
            } else {
                // An unmatched CAM gets a default profile marked unsupported and named from its
                // CIS strings.
                CAMProfile profile = default_cam_profile();
                if (!info->app_menu.empty()) profile.model = info->app_menu;
                if (!info->cis_manufacturer.empty()) profile.manufacturer = info->cis_manufacturer;
                profile.supported = false;
                profile.ci_plus = info->ci_plus != 0;
                if (profile.ci_plus) profile.max_bitrate_mbps = 96;
                // The configured bitrate overrides the CI+ value. For example, a CI+ CAM with
                // config 0 gets 96, and with config 80 it gets 80.
                if (libci_config.bitrate != 0) profile.max_bitrate_mbps = static_cast<int16_t>(libci_config.bitrate);
                set_inserted_cam(s, profile);
                s.extendedCaPmtWait = 0;
                s.capmtSender.set_empty_template(profile);
            }
            write_cam_info_file(s.index, *info, nullptr, stored);
        }
        set_state(s, s.caSupportSession < 1 ? CAM_Started : CAM_Ready);
        publish(s);
    }
}

// Only the first slot on the tcid without an open CA-support session is handled, because every
// path past the check returns. The CAIDs and the session are stored even when the state stops the
// move to Ready.
void signal_ca_support_ready(uint8_t tcid, int32_t session, const std::vector<uint16_t>& caids) {
    for (cam_slot& s : cam_slots) {
        {
            // The mutex is scoped so that it is released before route_ts. request_cam_reset locks
            // the same non-recursive mutex again.
            Lock lock(s.mutex);
            if (s.connectionId != tcid || s.caSupportSession >= 1) continue;
            s.caSupportSession = session;
            CASupportInfo info;
            info.ssnb = static_cast<int16_t>(session);
            info.caids.assign(caids.begin(), caids.end());
            s.status.camStatus.__set_CAInfo(info);
            // The sender gets the new session number and the milliseconds since the last session
            // event. For example, application info opened 1200 ms earlier passes 1200.
            s.capmtSender.reset(static_cast<uint16_t>(session), ms_since(s.lastSessionEvent));
            const CAMState state = state_of(s);
            if (state == CAM_Invalid) return;
            // Application info has not opened yet, or has timed out. signal_open_application_info
            // will find CA support open and set Ready itself.
            if (state == CAM_Inserted && s.appInfoSession < 1) return;
            if (state != CAM_Inserted && state != CAM_Started) {
                unexpected_state(s, "signal_ca_support_ready");
                return;
            }
            if (const module_information* module = module_info(s.index)) {
                const storedCamProfile* stored = nullptr;
                // Inserted with an open application-info session is the case that waited for the
                // CAIDs, so the match is now filtered by them.
                if (module->match) stored = match_cam_profile(s.index, *module, true);
                write_cam_info_file(s.index, *module, &caids, stored);
            }
            set_state(s, CAM_Ready);
            publish(s);
        }
        // The transport stream is routed through the module once the CAM is Ready. A non-zero
        // result asks for a soft reset.
        const int result = route_ts(s.index, 2);
        if (libci_config.debug_mask & DBG_DRIVER)
            vornal::logSys(LOG_DEBUG, "Slot%u: TS Route Through Module on CA Support Ready. Res=%d",
                           static_cast<unsigned>(s.index), result);
        if (result != 0) request_cam_reset(s.index, false);
        return;
    }
}

// Slots are matched by session number rather than tcid. Closing CA support brings a Ready CAM back
// to Started. Closing application info drops the profile and brings Started or Ready back to
// Inserted. In other states only the session fields change and nothing is published, except
// Unknown, which requests another reset.
void signal_closed_session(int32_t session, int kind) {
    if (kind != 0 && kind != 1) return;
    for (cam_slot& s : cam_slots) {
        Lock lock(s.mutex);
        // The state is read before any session field changes, so the transitions below depend on
        // the state at the time of the close.
        const CAMState state = state_of(s);
        if (kind == 1) {
            if (s.caSupportSession != session) continue;
            s.lastSessionEvent = vornal::steady_ns();
            s.caSupportSession = 0;
            clear_ca_info(s);
            s.capmtSender.reset(0, 0);
            if (state == CAM_Ready) {
                set_state(s, CAM_Started);
                publish(s);
            } else if (state == CAM_Unknown) {
                unexpected_state(s, "signal_closed_session");
            }
        } else {
            if (s.appInfoSession != session) continue;
            s.lastSessionEvent = vornal::steady_ns();
            s.appInfoSession = 0;
            clear_inserted_cam(s);
            if (state == CAM_Started || state == CAM_Ready) {
                set_state(s, CAM_Inserted);
                publish(s);
            } else if (state == CAM_Unknown) {
                unexpected_state(s, "signal_closed_session");
            }
        }
    }
}

// Every slot on this tcid loses its connection, both sessions, CAInfo and profile. A Started or
// Ready CAM returns to Inserted.
void signal_closed_connection(uint8_t tcid) {
    for (cam_slot& s : cam_slots) {
        Lock lock(s.mutex);
        if (s.connectionId != tcid) continue;
        if (s.caSupportSession > 0) s.capmtSender.reset(0, 0);
        s.lastSessionEvent = vornal::steady_ns();
        s.connectionId = 0;
        s.appInfoSession = 0;
        s.caSupportSession = 0;
        clear_ca_info(s);
        clear_inserted_cam(s);
        const CAMState state = state_of(s);
        if (state == CAM_Started || state == CAM_Ready) {
            set_state(s, CAM_Inserted);
            publish(s);
        } else if (state == CAM_Unknown) {
            unexpected_state(s, "signal_closed_connection");
        }
    }
}

// Kind 0 marks application info as timed out (-1), and kind 3 only refreshes lastSessionEvent.
// Kind 1 marks CA support -1 and may finish a profile choice that was waiting for CAIDs. Other
// kinds change nothing.
void signal_timed_out_session(uint8_t tcid, int kind) {
    for (cam_slot& s : cam_slots) {
        Lock lock(s.mutex);
        if (s.connectionId != tcid) continue;
        const unsigned slot = s.index;
        if (kind == 0) {
            VORNAL_LOG(LOG_INFO, "Slot%u: AppInfo timed out", slot);
            s.lastSessionEvent = vornal::steady_ns();
            s.appInfoSession = -1;
        } else if (kind == 3) {
            s.lastSessionEvent = vornal::steady_ns();
            VORNAL_LOG(LOG_INFO, "Slot%u: ResourceManager timed out", slot);
        } else if (kind == 1) {
            VORNAL_LOG(LOG_INFO, "Slot%u: CASupport timed out", slot);
            s.caSupportSession = -1;
            s.lastSessionEvent = vornal::steady_ns();
            const CAMState state = state_of(s);
            // A Started CAM simply runs without CA support, and an Invalid one is left alone.
            if (state == CAM_Started || state == CAM_Invalid) continue;
            if (state == CAM_Inserted) {
                if (s.appInfoSession < 1) continue;
                // The CAM waited for its CAIDs: choose the profile without them.
                if (const module_information* info = module_info(slot)) {
                    const storedCamProfile* stored = nullptr;
                    if (info->match) {
                        // The match keeps CAID filtering on, using whatever CAInfo holds. Without
                        // a match the CAM stays Inserted but the info file is still written.
                        stored = match_cam_profile(slot, *info, true);
                        set_state(s, CAM_Started);
                        publish(s);
                    }
                    write_cam_info_file(slot, *info, nullptr, stored);
                }
                continue;
            }
            // Ready, Unknown and Extracted do not fit a CA-support timeout.
            unexpected_state(s, "signal_timed_out_session");
        }
    }
}

// An Extracted or Invalid CAM is left as it is. Any other CAM loses its connection, sessions,
// CAInfo and profile, becomes Invalid and is published.
void invalidate_cam(unsigned slot) {
    if (bad(slot)) return;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    const CAMState state = state_of(s);
    if (state == CAM_Extracted || state == CAM_Invalid) return;
    set_state(s, CAM_Invalid);
    s.connectionId = 0;
    s.appInfoSession = 0;
    s.caSupportSession = 0;
    clear_ca_info(s);
    clear_inserted_cam(s);
    publish(s);
}

// Reads and clears the pending request atomically without the slot mutex, so a request is handed
// to the driver at most once.
int32_t take_reset_request(unsigned slot) {
    if (bad(slot)) return 0;
    return cam_slots[slot].pendingReset.exchange(0);
}

bool get_descrambling_alarm(unsigned slot) {
    if (bad(slot)) return false;
    return cam_slots[slot].descramblingAlarm.load() != 0;
}

// IsSystemTimeSet returns 0 when the time is set.
bool is_system_time_set() { return IsSystemTimeSet() == 0; }

// Posts directly on each slot's notifier without the slot mutex; post takes the notifier's own
// mutex.
void notify_close_all_mmi() {
    for (cam_slot& s : cam_slots) {
        notifier_event event;
        event.type = NOTIFY_MMI_CLOSE_ALL;
        s.notifier.post(std::move(event));
    }
}

// Returns true only when the state actually moves from Extracted or Unknown to Inserted. Started
// or Ready counts as unexpected and queues a soft reset.
bool set_cam_to_inserted(unsigned slot) {
    if (bad(slot)) return false;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    switch (state_of(s)) {
    case CAM_Inserted:
    case CAM_Invalid: return false;
    case CAM_Extracted:
    case CAM_Unknown:
        set_state(s, CAM_Inserted);
        publish(s);
        return true;
    default: unexpected_state(s, "set_cam_to_inserted"); return false;
    }
}

bool cam_init_has_failed(unsigned slot) {
    if (bad(slot)) return false;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    // Sessions are dropped before the state is checked, so they are gone even when false is
    // returned.
    drop_sessions(s);
    switch (state_of(s)) {
    case CAM_Invalid: return false;
    case CAM_Extracted:
    case CAM_Inserted:
    case CAM_Unknown:
        set_state(s, CAM_Invalid);
        publish(s);
        return true;
    default: unexpected_state(s, "cam_init_has_failed"); return false;
    }
}

// Returns false only when the CAM was already Extracted. Sessions are dropped in every case.
bool signal_cam_extracted(unsigned slot) {
    if (bad(slot)) return false;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    drop_sessions(s);
    if (state_of(s) == CAM_Extracted) return false;
    set_state(s, CAM_Extracted);
    publish(s);
    return true;
}

// The sender is reset before the state is checked, even when the reset is then ignored for an
// Extracted, Inserted or Invalid CAM. For Unknown, Started or Ready, the CAM goes back to Inserted
// and a user log names it.
bool signal_cam_reset(unsigned slot) {
    if (bad(slot)) return false;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    if (s.caSupportSession > 0) s.capmtSender.reset(0, 0);
    const CAMState state = state_of(s);
    if (state == CAM_Extracted || state == CAM_Inserted || state == CAM_Invalid) return false;
    std::string model = "???";
    if (state == CAM_Started || state == CAM_Ready) {
        const CAMProfile& cam = s.status.camStatus.insertedCAM;
        model = cam.supported ? cam.profile_ca_operator : cam.model;
    }
    s.connectionId = 0;
    s.appInfoSession = 0;
    s.caSupportSession = 0;
    clear_ca_info(s);
    clear_inserted_cam(s);
    set_state(s, CAM_Inserted);
    vornal::thrift::userlogs::UserLogParameters parameters;
    char number[16];
    // The user log counts slots from 1, so slot 0 is reported as "1".
    std::snprintf(number, sizeof number, "%d", static_cast<int>(slot) + 1);
    parameters.parameters["camNumber"] = number;
    parameters.parameters["camModel"] = model;
    vornal::sendUserLogToMaster(vornal::thrift::userlogs::UserLogID::LOG_MODULE_CAM_RESET, parameters, "", 1000,
                                1000, 1000);
    publish(s);
    return true;
}

bool cam_has_no_resources(unsigned slot) {
    if (bad(slot)) return false;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    // True only for a Started CAM whose profile carries CP_NO_RESOURCES, which is the state
    // signal_early_cam_id sets up.
    return state_of(s) == CAM_Started && has_flag(s.status.camStatus.insertedCAM, ProfileFlags::CP_NO_RESOURCES);
}

bool signal_ci_failure(unsigned slot, bool failed) {
    if (bad(slot)) return false;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    auto& alarms = s.status.alarms;
    // Publishes and returns true only on a change. Reporting a failure twice gives true, then
    // false.
    const bool changed = failed ? alarms.insert(vornal::thrift::general::AlarmCode::ALARM_SEC_HW_CIMAX_ERROR).second
                                : alarms.erase(vornal::thrift::general::AlarmCode::ALARM_SEC_HW_CIMAX_ERROR) != 0;
    if (changed) publish(s);
    return changed;
}

void signal_ts_bitrate(unsigned slot, uint8_t mbps) {
    if (bad(slot)) return;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    // The value is stored as int8, so 200 Mbps is kept as -56. The change is posted as a bitrate
    // event rather than as a full status.
    const int8_t value = static_cast<int8_t>(mbps);
    if (s.status.camBitrate == value) return;
    vornal::logSys(LOG_NOTICE, "Slot%u: Bitrate = %u Mbps", slot, static_cast<unsigned>(mbps));
    s.status.camBitrate = value;
    notifier_event event;
    event.type = NOTIFY_BITRATE;
    event.value = mbps;
    s.notifier.post(std::move(event));
}

// Reports the low byte of the profile's bitrate while the CAM is Inserted, Started or Ready. In
// Inserted this may be the default profile left by clear_inserted_cam.
uint8_t get_cam_max_bitrate(unsigned slot) {
    if (bad(slot)) return DEFAULT_MAX_BITRATE;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    const CAMState state = state_of(s);
    if (state == CAM_Inserted || state == CAM_Started || state == CAM_Ready)
        return static_cast<uint8_t>(s.status.camStatus.insertedCAM.max_bitrate_mbps & 0xFF);
    return DEFAULT_MAX_BITRATE;
}

// Acts only when the CIS matched a stored profile flagged CP_NO_RESOURCES, and it does so whatever
// the current state. Sessions are cleared, and two statuses are published: Inserted, then Started
// with the early profile.
void signal_early_cam_id(unsigned slot) {
    if (bad(slot)) return;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    VORNAL_LOG(LOG_INFO, "Slot%u: Early CAM ID", slot);
    const module_information* info = module_info(slot);
    if (!info || !info->match) return;
    const storedCamProfile& stored = stored_profile_at(info->match->index);
    if (stored.flags.count(ProfileFlags::CP_NO_RESOURCES) == 0) return;
    const CAMProfile profile = early_cam_profile(stored, info->ci_plus != 0);
    s.connectionId = 0;
    s.appInfoSession = 0;
    s.caSupportSession = 0;
    clear_ca_info(s);
    clear_inserted_cam(s);
    set_state(s, CAM_Inserted);
    publish(s);
    s.lastSessionEvent = vornal::steady_ns();
    set_state(s, CAM_Started);
    set_inserted_cam(s, profile);
    publish(s);
    write_cam_info_file(slot, *info, nullptr, &stored);
}

// An out-of-range slot leaves out unchanged.
void get_cam_task_status(unsigned slot, CiCamTaskStatus& out) {
    if (bad(slot)) return;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    out = s.status;
}

void request_cam_reset(unsigned slot, bool hard) {
    if (bad(slot)) return;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    request_reset_locked(s, hard);
}

// Returns true only when the stored value changes. Turning the alarm on while it is already on
// returns false.
bool set_descrambling_alarm(unsigned slot, bool on) {
    if (bad(slot)) return false;
    const uint8_t value = on ? 1 : 0;
    return cam_slots[slot].descramblingAlarm.exchange(value) != value;
}

namespace {

// The CA PMT calls are taken only from a Ready CAM on its current CA-support
// session; the slot mutex is held.
bool accepts_capmt(const cam_slot& s, int32_t session) {
    // The caller's session is cut to 16 bits before the comparison, so 0x10003 matches session 3.
    return state_of(s) == CAM_Ready && static_cast<uint16_t>(session) == s.caSupportSession;
}

// Refused CA PMTs are logged once a minute per slot and kind, with the count
// since the last line, on the task's clock, so a flood of calls does not
// flood the log.
vornal::RefusalThrottle g_refusals(std::chrono::seconds(60), CAM_SLOTS * 2, [] {
    // The throttle has room for CAM_SLOTS * 2 keys, one per slot and refusal kind. It reads the
    // same steady clock the slots use.
    return vornal::Instante(std::chrono::nanoseconds(vornal::steady_ns()));
});

// The slot mutex is held.  Returns 0, the refused call's result.  The line's
// count takes in the refusal it reports.
int refuse_capmt(const cam_slot& s, capmt_queued why) {
    // Any result other than full is reported as a length refusal. The count includes this refusal,
    // so after 5 silent refusals the line says 6.
    const bool full = why == capmt_queued::full;
    uint64_t quiet = 0;
    if (!g_refusals.shouldLog(std::to_string(s.index) + (full ? " full" : " length"), &quiet)) return 0;
    vornal::logSys(LOG_WARNING, "Slot%u: CA PMT refused: %s (%zu at most); %u refused since the last report",
                   static_cast<unsigned>(s.index),
                   full ? "too many waiting" : "under 6 bytes or over the APDU's length",
                   full ? CAPMT_QUEUE_MAX : static_cast<size_t>(CAPMT_MAX_BYTES), static_cast<unsigned>(quiet + 1));
    return 0;
}

// Queues one program's CA PMT (index 0) with the given list-management value. Returns 1 for any
// queue result other than bad_length or full.
int queue_single(unsigned slot, int32_t session, const CAPMT& capmt, uint8_t listManagement) {
    if (bad(slot)) return 0;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    if (!accepts_capmt(s, session)) return 0;
    const capmt_queued r = s.capmtSender.queue_change(0, capmt.nStreams, capmt.CAPMTdata, listManagement);
    if (r == capmt_queued::bad_length || r == capmt_queued::full) return refuse_capmt(s, r);
    return 1;
}

}  // namespace

int new_capmt_list(unsigned slot, int32_t session, const std::map<int32_t, CAPMT>& list) {
    if (bad(slot)) return 0;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    if (!accepts_capmt(s, session)) return 0;
    // The extended wait comes from the profile flag that match_cam_profile copied into
    // extendedCaPmtWait.
    const capmt_queued r = s.capmtSender.new_list(list, s.extendedCaPmtWait != 0);
    if (r == capmt_queued::bad_length || r == capmt_queued::full) return refuse_capmt(s, r);
    return 1;
}

int add_capmt(unsigned slot, int32_t session, const CAPMT& capmt) {
    return queue_single(slot, session, capmt, CAPMT_ADD);
}

int update_capmt(unsigned slot, int32_t session, const CAPMT& capmt) {
    return queue_single(slot, session, capmt, CAPMT_UPDATE);
}

// Opens an MMI session only for a Started or Ready CAM; otherwise it returns 0. The slot mutex is
// held across mmi_slot_open.
int32_t mmi_start_session(unsigned slot) {
    if (bad(slot)) return 0;
    cam_slot& s = cam_slots[slot];
    Lock lock(s.mutex);
    if (state_of(s) != CAM_Started && state_of(s) != CAM_Ready) return 0;
    return mmi_slot_open(slot);
}

// Unlike start, no state check and no slot mutex is used; the MMI resource handles the handle.
int32_t mmi_end_session(unsigned slot, int32_t handle) {
    if (bad(slot)) return g_ci_common_constants.CI_ERROR_INVALID_CAM;
    return mmi_slot_end(slot, handle);
}

int32_t mmi_cancel_screen(unsigned slot, int32_t handle, uint8_t screenIndex) {
    if (bad(slot)) return g_ci_common_constants.CI_ERROR_INVALID_CAM;
    return mmi_slot_cancel(slot, handle, screenIndex);
}

int32_t mmi_answer_screen(unsigned slot, int32_t handle, uint8_t screenIndex, const std::string& text) {
    if (bad(slot)) return g_ci_common_constants.CI_ERROR_INVALID_CAM;
    return mmi_slot_answer(slot, handle, screenIndex, text);
}

// Copies the screen into the event. Returns 0 once it is queued, not once it is delivered, and -1
// for an out-of-range slot. The handle travels as uint32 and is cast back when sent.
int post_mmi_screen(unsigned slot, int32_t handle, const vornal::thrift::mmi::MMIScreen& screen) {
    if (bad(slot)) return -1;
    notifier_event event;
    event.type = NOTIFY_MMI_SCREEN;
    event.value = static_cast<uint32_t>(handle);
    event.screen = std::make_unique<vornal::thrift::mmi::MMIScreen>(screen);
    cam_slots[slot].notifier.post(std::move(event));
    return 0;
}

int post_unsolicited_mmi_screen(unsigned slot, const vornal::thrift::mmi::MMIScreen& screen) {
    return post_mmi_screen(slot, g_ci_common_constants.MMI_UNSOLICITED_SESSION, screen);
}

void post_mmi_session_closed(unsigned slot, int32_t handle) {
    if (bad(slot)) return;
    notifier_event event;
    event.type = NOTIFY_MMI_CLOSED;
    event.value = static_cast<uint32_t>(handle);
    cam_slots[slot].notifier.post(std::move(event));
}

// These fixed answers need no slot mutex: a morality level of 0 and no reset query.
bool get_operator_api_allowed() { return operator_api_allowed; }
bool get_canal_api_enabled() { return canal_api_enabled; }
uint8_t get_morality_level(unsigned) { return 0; }
bool slot_reset_query(unsigned) { return false; }

// ---- the slot's side of profile matching and vendor data ----

void narrow_profile_operators(unsigned slot, storedCamProfile& copy) {
    // The slot mutex is not taken here; the caller is expected to hold it.
    if (slot >= CAM_SLOTS) return;
    narrow_operators(cam_slots[slot].status.camStatus.CAInfo.caids, copy);
}

// A failed build returns nullptr and leaves the slot untouched. A differing profile replaces
// insertedCAM, the extended-wait flag and the sender's empty template. Nothing is published here;
// the callers publish after setting the state.
const storedCamProfile* match_cam_profile(unsigned slot, const module_information& info, bool filterByCaids) {
    if (slot >= CAM_SLOTS) return nullptr;
    cam_slot& s = cam_slots[slot];
    CAMProfile profile;
    const storedCamProfile* stored =
        build_cam_profile(info, filterByCaids ? &s.status.camStatus.CAInfo.caids : nullptr, profile);
    if (stored == nullptr) return nullptr;
    if (!same_cam_profile(profile, s.status.camStatus.insertedCAM)) {
        s.status.camStatus.__set_insertedCAM(profile);
        const bool extended = profile.flags.count(ProfileFlags::CP_NEED_EXTENDED_CA_PMT_WAIT) != 0;
        s.extendedCaPmtWait = extended ? 1 : 0;
        s.capmtSender.set_empty_template(profile);
    }
    return stored;
}

void publish_vendor_api_data(unsigned slot, const vendor_api_record& record) {
    if (slot >= CAM_SLOTS) return;
    cam_slot& s = cam_slots[slot];
    std::lock_guard<std::mutex> lock(s.mutex);
    VornalAPIData data;
    const CAMState state = s.status.camStatus.state;
    // An Extracted or Invalid CAM publishes an empty record. Any other CAM gets the vendor data
    // built from the record.
    if (state != CAM_Extracted && state != CAM_Invalid) data = vendor_api_data(slot, record);
    s.status.camStatus.__set_vornalAPIData(data);
    post_status_event(s.notifier, s.status);
}

// Aggregate initialisation is positional, so the order of entries must follow the field order of
// libci_upcalls.
const libci_upcalls cam_slot_upcalls = {
    &invalidate_cam,
    &notify_close_all_mmi,
    &signal_open_connection,
    &can_open_session,
    &is_system_time_set,
    &signal_open_application_info,
    &signal_ca_support_ready,
    &signal_closed_session,
    &signal_closed_connection,
    &signal_timed_out_session,
    &take_reset_request,
    &get_descrambling_alarm,
    &get_operator_api_allowed,
    &get_canal_api_enabled,
    &post_mmi_screen,
    &post_unsolicited_mmi_screen,
    &post_mmi_session_closed,
    &get_morality_level,
    &publish_vendor_api_data,
    &read_host_serial_id,
    &compute_nds_challenge_answer,
    &set_cam_to_inserted,
    &cam_init_has_failed,
    &signal_cam_extracted,
    &signal_cam_reset,
    &cam_has_no_resources,
    &signal_ci_failure,
    &signal_ts_bitrate,
    &get_cam_max_bitrate,
    &signal_early_cam_id,
};

namespace {
// The stack reaches the slot manager from the moment the program is loaded,
// so that its layers run against it even without libci_init (the task's
// start hands the same down again).
[[maybe_unused]] const bool g_handedDown = (libci_attach(nullptr, &cam_slot_upcalls), true);
}  // namespace
