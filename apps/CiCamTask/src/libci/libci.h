#pragma once
// The application interface of the EN 50221 host stack, its one face to the
// task: what the task hands down (the stack's configuration and one structure
// of upcalls) and what it calls in the stack (start, stop, the CA PMT
// hand-over).  The MMI calls of the slots are in resources/mmi_hold.h.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornal {
namespace thrift {
namespace mmi {
class MMIScreen;
}
}  // namespace thrift
}  // namespace vornal

struct cam_match_table;

// The entries of the slot driver that the stack calls.
using drv_open_fn = int (*)(uint32_t proposedBufferSize);
using drv_close_fn = int (*)();
using drv_write_fn = int (*)(uint8_t slot, uint8_t* lpdu, uint32_t length);
using drv_reset_fn = void (*)(uint8_t slot, bool hard);

// The stack's configuration.  The stack reads it where the task keeps it, on
// every use: the task refreshes the debug mask while the stack runs.
struct libci_settings {
    uint32_t debug_mask = 0;  // debug categories, filled from the shared log configuration
    drv_open_fn drv_open = nullptr;
    drv_close_fn drv_close = nullptr;
    drv_write_fn drv_write = nullptr;
    drv_reset_fn drv_reset = nullptr;
};

// Debug-mask bit of the driver frame, the bridges and TS routing (the task's
// routing lines share it).
constexpr uint32_t DBG_DRIVER = 0x20;

// What the NDS and CANAL+ resources learn about a CAM and hand to the task
// (zeroed first; unfilled fields stay 0), integers in host byte order.
struct vendor_api_record {
    uint8_t vendorState;
    uint8_t ssuState;
    uint8_t dlProgress;
    uint8_t dlResult;
    uint8_t dlError;
    uint8_t parentalLevel;
    uint8_t subscriptionHoursLeft;
    char camSerialText[17];
    uint64_t smcSerial;
    uint16_t providerId;
    uint32_t camHwVersion;
    uint32_t camFwVersion;
    uint8_t ssuOui[3];
    uint8_t selectorLen;  // 0..32
    uint8_t selectorData[32];
    uint8_t selectorMaskP[32];
    uint8_t selectorMaskN[32];
};

// Every call the stack makes up into the task, each on the stack's own thread
// (transport, resource manager, a slot thread of the driver frame), with no
// lock of the stack held.  tcid: transport connection id; kind of a session:
// 0 application information, 1 CA support, 2 host control, 3 resource
// manager.
struct libci_upcalls {
    // The transport layer and the resource manager.
    void (*invalidate_cam)(unsigned slot);
    void (*notify_close_all_mmi)();  // once the resource manager runs
    void (*signal_open_connection)(unsigned slot, uint8_t tcid);
    uint8_t (*can_open_session)(uint8_t tcid, int kind);  // 0 accept, else the status sent
    bool (*is_system_time_set)();
    void (*signal_open_application_info)(uint8_t tcid, int32_t session);
    void (*signal_ca_support_ready)(uint8_t tcid, int32_t session, const std::vector<uint16_t>& caids);
    void (*signal_closed_session)(int32_t session, int kind);
    void (*signal_closed_connection)(uint8_t tcid);
    void (*signal_timed_out_session)(uint8_t tcid, int kind);
    int32_t (*take_reset_request)(unsigned slot);  // 0 none, 1 reset, 2 hard reset; taken once
    bool (*get_descrambling_alarm)(unsigned slot);
    bool (*operator_api_allowed)();  // the NDS resource runs, the SAS resource is announced
    bool (*canal_api_enabled)();     // the CANAL+ Hospitality API resource runs
    // The MMI resource.
    int (*post_mmi_screen)(unsigned slot, int32_t handle, const vornal::thrift::mmi::MMIScreen& screen);
    int (*post_unsolicited_mmi_screen)(unsigned slot, const vornal::thrift::mmi::MMIScreen& screen);
    void (*post_mmi_session_closed)(unsigned slot, int32_t handle);
    // The NDS and CANAL+ resources.
    uint8_t (*get_morality_level)(unsigned slot);
    void (*publish_vendor_api_data)(unsigned slot, const vendor_api_record& record);
    uint64_t (*read_host_serial_id)();  // 0 when it cannot be had
    void (*compute_nds_challenge_answer)(const uint8_t* challenge, size_t length, uint8_t* answer, size_t size);
    // The driver frame, the bridges and the CIS parser.
    bool (*set_cam_to_inserted)(unsigned slot);
    bool (*cam_init_has_failed)(unsigned slot);
    bool (*signal_cam_extracted)(unsigned slot);
    bool (*signal_cam_reset)(unsigned slot);
    bool (*cam_has_no_resources)(unsigned slot);
    bool (*signal_ci_failure)(unsigned slot, bool failed);
    void (*signal_ts_bitrate)(unsigned slot, uint8_t mbps);
    uint8_t (*get_cam_max_bitrate)(unsigned slot);  // Mbit/s, as the bridges route the stream
    void (*signal_early_cam_id)(unsigned slot);
};

// Hands the stack its configuration and the task's upcalls; each stays in
// use until another is handed (nullptr: keep the one in use).  Until then the
// stack runs with an empty configuration and without a task.
void libci_attach(const libci_settings* settings, const libci_upcalls* upcalls);

// Starts the stack over the driver entries of its configuration (given here
// or attached before): 0 when started, -1 otherwise.
int libci_init(const cam_match_table* profiles, int driverThreads, int mmiTextConversion,
               const libci_settings* settings = nullptr, const libci_upcalls* upcalls = nullptr);
// Stops the stack and closes the driver; harmless when it never started.
int libci_end();
// The longest CA PMT the stack can carry: its ca_pmt APDU (tag and a
// three-byte length field, 6 bytes) has to fit one SPDU (4 bytes of header)
// whose length is 16 bits.
constexpr uint32_t CAPMT_MAX_LENGTH = 65535 - 4 - 6;

// Queues a copy of one CA PMT (1 to CAPMT_MAX_LENGTH bytes) for the
// CA-support session ssnb (0xFFFF: all): 0, or -1 when it was refused.
int APP_Send_CAPMT(uint16_t ssnb, uint32_t length, const uint8_t* bytes);
