#pragma once
// Process-wide values of the CI task: the option copies, the debug mask, the
// driver entries the EN 50221 stack calls, and the detected CI hardware.
// Written by the main thread during start-up, read without a lock afterwards.
#include <cstdint>

#include "cm_ci_types.h"

// The entries of the slot driver that libci calls.
using drv_open_fn = int (*)(uint32_t proposedBufferSize);
using drv_close_fn = int (*)();
using drv_write_fn = int (*)(uint8_t slot, uint8_t* lpdu, uint32_t length);
using drv_reset_fn = void (*)(uint8_t slot, bool hard);

struct libci_config_t {
    uint32_t debug_mask = 0;  // debug categories, filled from the shared log configuration
    uint8_t unlimited = 0;    // ignore the profile's program and stream limits
    int32_t bitrate = 0;      // Mbps replacing the profile's maximum; 0 = none
    int32_t rdelay = 0;       // ms from a CAM reset or start-up to the first CA PMT; 0 = none
    int32_t sdelay = 0;       // ms from CA support start to the first CA PMT; 0 = none
    int32_t idelay = 0;       // ms between CA PMTs; 0 = none
    drv_open_fn drv_open = nullptr;
    drv_close_fn drv_close = nullptr;
    drv_write_fn drv_write = nullptr;
    drv_reset_fn drv_reset = nullptr;
};

extern libci_config_t libci_config;

// Set by -s: the NDS resource is started and the SAS resource announced.
extern bool operator_api_allowed;
// Set by no option: the CANAL+ Hospitality API resource is started.
extern bool canal_api_enabled;

extern vornal::thrift::ci_module::ciHardware detected_ci_hardware;

bool is_hw_cimax_plus();
void set_hw_cimax_plus();
void set_hw_camif_lattice();

// Debug-mask bits tested by the task itself.
constexpr uint32_t DBG_DRIVER = 0x20;  // driver frame, bridges and TS routing
