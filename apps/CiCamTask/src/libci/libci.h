#pragma once
// What the task calls in the EN 50221 host stack: its start and stop, and the
// CA PMT hand-over.
#include <cstdint>

struct cam_match_table;

// Starts the stack over the driver entries of libci_config: 0 when started,
// -1 otherwise.
int libci_init(const cam_match_table* profiles, int driverThreads, int mmiTextConversion);
// Stops the stack and closes the driver; harmless when it never started.
int libci_end();
// The longest CA PMT the stack can carry: its ca_pmt APDU (tag and a
// three-byte length field, 6 bytes) has to fit one SPDU (4 bytes of header)
// whose length is 16 bits.
constexpr uint32_t CAPMT_MAX_LENGTH = 65535 - 4 - 6;

// Queues a copy of one CA PMT (1 to CAPMT_MAX_LENGTH bytes) for the
// CA-support session ssnb (0xFFFF: all): 0, or -1 when it was refused.
int APP_Send_CAPMT(uint16_t ssnb, uint32_t length, const uint8_t* bytes);
