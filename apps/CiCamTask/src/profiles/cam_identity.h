#pragma once
// What the task learns about the identity of a CAM and of the host: the CAM
// information file of each slot, the vendor data the private resources
// collect, the host identity from SERIAL and the answer to an NDS challenge
// from ndsChallenge.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cam_profiles_types.h"

struct module_information;

// Filled by the NDS and CANAL+ resources (zeroed first; unfilled fields stay
// 0), integers in host byte order.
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

// Publishes the record as the slot's vornalAPIData (empty for an extracted or
// invalid CAM); a slot above 1 is ignored.  Takes the slot mutex.
void publish_vendor_api_data(unsigned slot, const vendor_api_record& record);

// Writes /var/tmp/CAMinfo<slot>.txt; caids and stored may be nullptr.
void write_cam_info_file(unsigned slot, const module_information& info, const std::vector<uint16_t>* caids,
                         const vornal::thrift::ci_module::storedCamProfile* stored);

// The stored profile in Thrift's debug rendering ("" when it fails).
std::string profile_debug_text(const vornal::thrift::ci_module::storedCamProfile& stored);

// The host's 64-bit identity from the program SERIAL; 0 when it cannot be had.
uint64_t read_host_serial_id();
// The hash of a serial text.
uint64_t host_serial_hash(const std::string& text);

// Fills answer (size bytes) from ndsChallenge run on the challenge; left as
// it was when the program cannot run.
void compute_nds_challenge_answer(const uint8_t* challenge, size_t length, uint8_t* answer, size_t size);
