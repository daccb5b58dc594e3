#pragma once
// What the layers of the EN 50221 stack share: the configuration and upcalls
// the task handed down, the running state, the start rendezvous, the thread
// frame of a layer, traces gated by the debug mask, the layer inits and ends.
#include <cstdint>

#include "os/ci_msg.h"
#include "os/os_layer.h"

// Debug-mask bits of the layers.
constexpr uint32_t DBG_PHYSICAL = 0x40;
constexpr uint32_t DBG_LINK = 0x80;
constexpr uint32_t DBG_TRANSPORT = 0x100;
constexpr uint32_t DBG_SESSION = 0x200;
constexpr uint32_t DBG_RM = 0x400;  // also the CIS identification lines

struct libci_settings;
struct libci_upcalls;
// The configuration and the task's upcalls handed down (libci.h), or the
// stack's own empty ones while none was.
const libci_settings& ci_settings();
const libci_upcalls& ci_task();

// A line written only when its layer's bit of the debug mask is set.
void ci_trace(uint32_t bit, int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));

struct cam_match_table;
// The CAM profile table given to libci_init.
const cam_match_table* libci_profiles();

// The frame's running state: opened with the rendezvous of the given number
// of parties (false when it cannot be made), closed, asked to stop.
bool frame_open(unsigned parties);
void frame_close();
bool frame_running();
void frame_stop();
// True once the layer threads are to end.
bool libci_stopping();
// Waits until every party of the stack has arrived, or the stack stops.
void libci_sync();

// One layer thread: its names, queue and receive time-out, and its work on
// each receive result (1 with a message, 0 on time-out).
struct layer_frame {
    const char* threadName;
    const char* logName;
    int queue;
    uint32_t timeoutMs;
    uint32_t traceBit;
    void (*work)(int result, ci_msg& message);
    void (*started)();  // after the rendezvous; may be null
};
// Creates the layer's queue and starts its thread: the handle, or null.
os_thread* start_layer(const layer_frame* frame);

os_thread* PHYSICAL_Init(int slots);
os_thread* LINK_Init(int slots);
os_thread* TRPT_Init();
os_thread* SESS_Init();
os_thread* RM_Init(int slots, int mmiTextConversion);
void RM_End();
void SESS_End();
void TRPT_End();
void LINK_End();
void PHYSICAL_End();

// The tables of a layer without its queue and thread (its init does both).
void PHYSICAL_Setup(int slots);
void LINK_Setup(int slots);
void TRPT_Setup();

// The dispatch of each layer (one message, on the layer's thread).
void PHYSICAL_State(ci_msg& message);
void LINK_State(ci_msg& message);
void TRPT_State(ci_msg& message);
// The transport layer's time-out scan.
void TRPT_Timeouts();

// Driver-side posting into the physical layer (the slot threads).
// A size above 0 is an agreed buffer (status 1); else status 2 with the size
// as 16 bits (-1: 0xFFFF).
int post_drv_connect(uint8_t slot, int size);
int post_drv_data(uint8_t slot, uint8_t* lpdu, uint16_t length);
int post_drv_error(uint8_t slot);
int post_drv_removed(uint8_t slot);
int post_drv_stopped(uint8_t slot);

// The session layer's and the resource manager's dispatch and scans, for
// tests that drive them through their queues without their threads.
void SESS_State(ci_msg& message);
void SESS_Timeouts();
void RM_Setup(int slots, int mmiTextConversion);
void RM_Process(int result, ci_msg& message);

// Bodies between the session layer and the resource manager.
#pragma pack(push, 1)
struct ss_tc_body {  // SS_TC_CREATED, SS_TC_DELETED
    uint8_t slot_id;
    uint8_t tcid;
};
struct ss_open_req_body {
    uint8_t tcid;
    uint16_t ssnb;
    uint8_t resource[4];
};
struct ss_open_rsp_body {  // tcid: the providing module's connection, 0 when the host serves it
    uint8_t tcid;
    uint16_t ssnb;
    uint8_t status;
};
struct ss_opened_body {
    uint16_t ssnb;
    uint8_t tcid;
};
struct ss_ssnb_body {  // SS_CLOSE, SS_CLOSED (status)
    uint16_t ssnb;
    uint8_t status;
};
#pragma pack(pop)

// A test may look at every message the session layer takes before it runs.
using upper_tap = void (*)(const ci_msg& message);
void set_upper_tap(upper_tap tap);
