#pragma once
// Process-wide values of the CI task: the option copies, the debug mask, the
// driver entries the EN 50221 stack calls, and the detected CI hardware.
// Written by the main thread during start-up, read without a lock afterwards.
#include <cstdint>

#include "cm_ci_types.h"

#include "../libci/libci.h"

// The stack's configuration (debug mask, driver entries: handed down to it
// from the start) and the task's own option values.
struct libci_config_t : libci_settings {
    uint8_t unlimited = 0;    // ignore the profile's program and stream limits
    int32_t bitrate = 0;      // Mbps replacing the profile's maximum; 0 = none
    int32_t rdelay = 0;       // ms from a CAM reset or start-up to the first CA PMT; 0 = none
    int32_t sdelay = 0;       // ms from CA support start to the first CA PMT; 0 = none
    int32_t idelay = 0;       // ms between CA PMTs; 0 = none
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
