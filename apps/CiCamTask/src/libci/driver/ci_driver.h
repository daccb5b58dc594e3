#pragma once
// The slot driver frame as the task sees it: the four entries libci calls,
// the bridge choice, TS routing and the capture files.
#include <cstdint>

int LLDrv_Open(uint32_t proposedBufferSize);
int LLDrv_Close();
int LLDrv_Write(uint8_t slot, uint8_t* lpdu, uint32_t length);
void LLDrv_ResetRequest(uint8_t slot, bool hard);

// True when the ECP5 FPGA with the CAM interface core answers.
bool ecp5_detect();
// Fill the frame's hardware operations with the CAMIF or the CIMaX+ driver.
void use_camif_driver();
void use_cimax_driver();

// Routes the slot's transport stream (mode 2: through the module): 0, or a
// negative errno value (-ENOCSI without a routing operation).
int route_ts(uint8_t slot, int mode);

// Starts both slots' capture files.
void capture_start();
