#pragma once
// The CAM interface core in the ECP5 FPGA: the FPGA's configuration
// commands and the core's access functions, as the driver and its tests use
// them.
#include <cstdint>

extern const char* const CAMIF_BITSTREAM_PATH;  // "/lib/firmware/camif_xtq.bit"

// True for the identifiers of the FPGAs the board may carry.
bool ecp5_accepted_id(uint32_t id);
// The TS clock divisor for a CAM bitrate (Mbit/s), and the rate shown in the
// log (72 for a rate out of range).
struct camif_divisor {
    uint8_t divisor;
    uint8_t shown;
};
camif_divisor camif_divisor_for(uint8_t mbps);

int camif_read_status();
int camif_read_registers(uint16_t address, uint8_t* buffer, uint32_t n);
int camif_write_registers(uint16_t address, const uint8_t* value);
int camif_read_io_memory(uint8_t port, uint8_t reg, uint8_t* buffer, uint32_t n, bool consecutive);
int camif_write_io_memory(uint8_t port, uint8_t reg, const uint8_t* bytes, uint32_t n, bool consecutive);
int camif_read_attribute_memory(uint8_t port, uint16_t address, uint8_t* buffer, uint32_t n);
int camif_write_attribute_memory(uint8_t port, uint16_t address, const uint8_t* value);

int CAMIF_Init();
int CAMIF_Term();
int CAMIF_CAMReset(uint8_t slot);
int CAMIF_GetCIS(uint8_t slot, uint8_t* buffer, uint32_t size);
int CAMIF_WriteCor(uint8_t slot, uint16_t address, uint8_t* value, bool irq, int timeout);
int CAMIF_Negotiate(uint8_t slot, uint16_t proposed);
int CAMIF_Route_TS(uint8_t slot, int mode);
int CAMIF_DataAvailable(uint8_t slot, uint8_t* available);
int CAMIF_WriteLPDU(uint8_t slot, const uint8_t* lpdu, uint16_t length);
int CAMIF_ReadLPDU(uint8_t slot, uint8_t* buffer, uint16_t size);
int CAMIF_GetBitrate(uint8_t slot, uint8_t* value);
int CAMIF_CAMPower(uint8_t slot, bool on);
