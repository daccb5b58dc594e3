#pragma once
// The CIMaX+ bridge: the chip's frames, registers, firmware and scripts, as
// the driver and its tests use them.
#include <cstddef>
#include <cstdint>

// One entry of a register script.
enum reg_op_code : uint32_t {
    REG_OP_READ = 0,
    REG_OP_WRITE = 1,
    REG_OP_WAIT_TO_BE_SET = 2,
    REG_OP_WAIT_TO_BE_CLEARED = 3,
    REG_OP_WAIT_EQUAL = 4,
    REG_OP_LOGICAL_AND = 5,
    REG_OP_LOGICAL_OR = 6,
    REG_OP_WAIT_MS = 7,
};
struct REG_OP {
    uint16_t address;
    uint16_t value;  // a byte for register operations, milliseconds for a wait
    uint32_t op;
};

extern const char* const CIMAX_FIRMWARE_PATH;  // "/lib/firmware/cimax_spidvb_211.bin"

// The firmware checksum folded over bytes, from a running value.
uint16_t cimax_checksum(uint16_t checksum, const uint8_t* bytes, size_t length);
// Runs a script: 0, or -1 at the first failing entry.  A wait entry gives up
// after 1 s of the task's clock.
int cimax_run_script(const REG_OP* entries, unsigned count);
// The gap-remover value and divisor for a CAM bitrate (Mbit/s); the rate
// shown in the log (72 for a rate out of range).
struct cimax_gap_remover {
    uint8_t value;
    uint8_t divisor;
    uint8_t shown;
};
cimax_gap_remover cimax_gap_remover_for(uint8_t mbps);
// The error text of a module error code.
const char* cimax_error_text(uint16_t code);

int CIMAX_WriteRegister(uint16_t address, const uint8_t* bytes, uint8_t count);
int CIMAX_ReadRegister(uint16_t address, uint8_t* buffer, uint8_t count);

int CIMAX_Init();
int CIMAX_Term();
int CIMAX_CAMReset(uint8_t slot);
int CIMAX_GetCIS(uint8_t slot, uint8_t* buffer, uint32_t size);
int CIMAX_WriteCor(uint8_t slot, uint16_t address, uint8_t* value, bool irq, int timeout);
int CIMAX_Negotiate(uint8_t slot, uint16_t proposed);
int CIMAX_Route_TS(uint8_t slot, int mode);
int CIMAX_DataAvailable(uint8_t slot, uint8_t* available);
int CIMAX_WriteLPDU(uint8_t slot, const uint8_t* lpdu, uint16_t length);
int CIMAX_ReadLPDU(uint8_t slot, uint8_t* buffer, uint16_t size);
