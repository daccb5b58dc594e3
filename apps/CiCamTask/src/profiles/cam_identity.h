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
#include "ci_common_types.h"

#include "../libci/libci.h"

struct module_information;

// The vendor data of a slot's CAM as the status publishes it (vornalAPIData),
// from what the NDS or CANAL+ resource collected; logs the CAM's and the
// smart card's serials.
vornal::thrift::ci_module::VornalAPIData vendor_api_data(unsigned slot, const vendor_api_record& record);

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
