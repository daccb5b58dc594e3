#pragma once
// The CAM slot manager: one record per CI slot with the CAM's state, its
// sessions and the status published to the module's main task, and the
// operations through which the EN 50221 stack, the slot driver and the
// control service report and ask.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ci_common_types.h"
#include "cm_ci_types.h"
#include "mmi_types.h"

#include "../libci/libci.h"
#include "main_task_notify.h"
#include "threaded_dispatcher.h"

struct module_information;

constexpr unsigned CAM_SLOTS = 2;

struct cam_slot {
    uint8_t index = 0;
    int32_t notifyPort = 0;
    uint8_t connectionId = 0;        // first transport connection; 0 = none
    int64_t lastSessionEvent = 0;    // steady clock, ns (vornal::steady_ns)
    int32_t appInfoSession = 0;      // 0 none, > 0 open, -1 timed out
    int32_t caSupportSession = 0;    // same coding
    std::atomic<int32_t> pendingReset{0};      // 0 none, 1 reset, 2 hard reset
    std::atomic<uint8_t> descramblingAlarm{0};
    uint8_t extendedCaPmtWait = 0;
    std::mutex mutex;
    threaded_dispatcher capmtSender;
    MainTaskNotify notifier;
    vornal::thrift::ci_module::CiCamTaskStatus status;
};

extern cam_slot cam_slots[CAM_SLOTS];

// Start and stop of both slots' workers.
void start_slot_threads();
void stop_slot_threads();

// Upcalls of the resource manager and the transport layer.
void signal_open_connection(unsigned slot, uint8_t tcid);
uint8_t can_open_session(uint8_t tcid, int kind);
void signal_open_application_info(uint8_t tcid, int32_t session);
void signal_ca_support_ready(uint8_t tcid, int32_t session, const std::vector<uint16_t>& caids);
void signal_closed_session(int32_t session, int kind);
void signal_closed_connection(uint8_t tcid);
void signal_timed_out_session(uint8_t tcid, int kind);
void invalidate_cam(unsigned slot);
int32_t take_reset_request(unsigned slot);
bool get_descrambling_alarm(unsigned slot);
bool is_system_time_set();
void notify_close_all_mmi();

// Upcalls of the slot driver.
bool set_cam_to_inserted(unsigned slot);
bool cam_init_has_failed(unsigned slot);
bool signal_cam_extracted(unsigned slot);
bool signal_cam_reset(unsigned slot);
bool cam_has_no_resources(unsigned slot);
bool signal_ci_failure(unsigned slot, bool failed);
void signal_ts_bitrate(unsigned slot, uint8_t mbps);
uint8_t get_cam_max_bitrate(unsigned slot);

// From the CIS parser.
void signal_early_cam_id(unsigned slot);

// From the control service and the MMI resource.
void get_cam_task_status(unsigned slot, vornal::thrift::ci_module::CiCamTaskStatus& out);
void request_cam_reset(unsigned slot, bool hard);
bool set_descrambling_alarm(unsigned slot, bool on);
int new_capmt_list(unsigned slot, int32_t session, const std::map<int32_t, vornal::thrift::ci_module::CAPMT>& list);
int add_capmt(unsigned slot, int32_t session, const vornal::thrift::ci_module::CAPMT& capmt);
int update_capmt(unsigned slot, int32_t session, const vornal::thrift::ci_module::CAPMT& capmt);
int32_t mmi_start_session(unsigned slot);
int32_t mmi_end_session(unsigned slot, int32_t handle);
int32_t mmi_cancel_screen(unsigned slot, int32_t handle, uint8_t screenIndex);
int32_t mmi_answer_screen(unsigned slot, int32_t handle, uint8_t screenIndex, const std::string& text);
int post_mmi_screen(unsigned slot, int32_t handle, const vornal::thrift::mmi::MMIScreen& screen);
int post_unsolicited_mmi_screen(unsigned slot, const vornal::thrift::mmi::MMIScreen& screen);
void post_mmi_session_closed(unsigned slot, int32_t handle);

// The slot's side of profile matching: the operators of the copy narrowed to
// the CAIDs the slot's CAM announced; the profile of the slot's CAM built
// from its module information (narrowed when filterByCaids) and stored as
// insertedCAM when it differs, returning the stored profile matched or
// nullptr.  Called with the slot mutex held.
void narrow_profile_operators(unsigned slot, vornal::thrift::ci_module::storedCamProfile& copy);
const vornal::thrift::ci_module::storedCamProfile* match_cam_profile(unsigned slot, const module_information& info,
                                                                     bool filterByCaids);

// Publishes the record as the slot's vornalAPIData (empty for an extracted or
// invalid CAM); a slot above 1 is ignored.  Takes the slot mutex.
void publish_vendor_api_data(unsigned slot, const vendor_api_record& record);

// Read by the resource manager without the slot mutex.
bool get_operator_api_allowed();
bool get_canal_api_enabled();
uint8_t get_morality_level(unsigned slot);
bool slot_reset_query(unsigned slot);

// Every upcall of the EN 50221 stack, as the slot manager answers it; the
// task hands it down at libci_init.
extern const libci_upcalls cam_slot_upcalls;
