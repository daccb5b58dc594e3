#pragma once
// The slot driver frame as the bridge drivers and the CIS code see it: the
// operations table a bridge fills, the wake-up of a slot thread, the CIS
// fields of a slot, power and the capture records.
#include <cerrno>
#include <cstdint>

struct lldrv_slot;

// The operations of a CI bridge.  A null operation is one the bridge lacks.
// Results are 0 or a negative errno value with the meaning given per
// operation; the slot threads act on exactly those codes.
struct ci_driver_ops {
    uint32_t buffer_size = 0;          // CIS buffer size, upper limit of the LPDU buffer
    uint8_t per_slot_diagnostics = 0;  // 0: one joint check once both slots stopped; 1: per slot
    uint8_t irq_capable = 0;           // a module asking for interrupts gets interrupt mode
    int (*Init)() = nullptr;
    int (*Term)() = nullptr;
    int (*HWCheck)(uint8_t slot, lldrv_slot* record, uint32_t attempt) = nullptr;
    int (*CAMDetect)(uint8_t slot, uint8_t* present) = nullptr;
    int (*PowerCycle)() = nullptr;
    int (*CAMReset)(uint8_t slot) = nullptr;  // -ENOMEM no module, -EBUSY not ready yet
    int (*GetCIS)(uint8_t slot, uint8_t* buffer, uint32_t size) = nullptr;  // length; -ENOMEM, -EACCES
    int (*WriteCor)(uint8_t slot, uint16_t address, uint8_t* value, bool irq, int timeout) = nullptr;
    int (*Negotiate)(uint8_t slot, uint16_t proposed) = nullptr;  // agreed size; -EROFS, -ENOMEM, -ENOTTY
    int (*Route_TS)(uint8_t slot, int mode) = nullptr;
    int (*DataAvailable)(uint8_t slot, uint8_t* available) = nullptr;
    int (*WriteLPDU)(uint8_t slot, const uint8_t* lpdu, uint16_t length) = nullptr;  // -EXDEV, -EROFS, -ENOTBLK
    int (*ReadLPDU)(uint8_t slot, uint8_t* buffer, uint16_t size) = nullptr;         // length; -EROFS
    int (*GetBitrate)(uint8_t slot, uint8_t* mbps) = nullptr;
    int (*CAMPower)(uint8_t slot, bool on) = nullptr;
};

// The frame's table; the chosen bridge fills it before LLDrv_Open.
extern ci_driver_ops ci_driver;

// States of a slot thread.
enum lldrv_state : uint32_t {
    SLOT_INIT = 0,
    SLOT_EMPTY = 1,
    SLOT_DETECTED = 2,
    SLOT_POWERED_OFF = 3,
    SLOT_RESET_PENDING = 4,
    SLOT_RESET = 5,
    SLOT_POST_RESET = 6,
    SLOT_READ_CIS = 7,
    SLOT_WRITE_COR = 8,
    SLOT_NEGOTIATE = 9,
    SLOT_CONNECTED = 10,
    SLOT_NO_STACK = 11,
    SLOT_NON_DVB = 12,
    SLOT_INVALIDATED = 13,
    SLOT_STOPPED = 14,
};

void LLDrv_Wake(uint8_t slot);
uint8_t LLDrv_IsCIPlus(uint8_t slot);

// Hardware events of the capture files.
enum : uint8_t {
    CAP_MODULE_TO_HOST = 0xFF,
    CAP_HOST_TO_MODULE = 0xFE,
    CAP_CIS = 0xFD,
    CAP_COR = 0xFC,
    CAP_HW_EVENT = 0xFB,
};
enum : uint8_t {
    HW_INSERTED = 1,
    HW_REMOVED = 2,
    HW_POWER_ON = 3,
    HW_POWER_OFF = 4,
    HW_ROUTED = 5,
    HW_BYPASSED = 6,
    HW_RESET_ON = 7,
    HW_RESET_OFF = 8,
    HW_READY_HIGH = 9,
    HW_READY_LOW = 10,
};
void capture_data(uint8_t slot, uint8_t event, const uint8_t* bytes, uint32_t length);
void capture_event(uint8_t slot, uint8_t code);

// Switches the module's power (-ENOCSI without a power operation).
int cam_power(uint8_t slot, bool on);

// What the slot threads show (for traces and tests): the state, the COR
// fields, interrupt mode, the poll period, queued LPDUs.
struct lldrv_view {
    uint32_t state;
    uint16_t corAddress;
    uint8_t corValue;
    uint8_t irq;
    uint32_t pollMs;
    uint32_t queued;
    uint32_t failures;
    uint16_t agreed;
};
lldrv_view LLDrv_View(uint8_t slot);

// True once the frame raised SIGTERM to have the task restarted: the task
// then ends with status 1.
bool frame_exit_requested();
