#pragma once
// Building one PSIP section (long header, private_indicator set, CRC_32) as
// a libdvbpsi section, shared by the ATSC generators.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <cstdint>

#include "platform/libdvbpsi.h"

namespace vornal {
namespace psip {

// Payload bytes (after last_section_number, before CRC_32) of one section.
using Payload = std::vector<uint8_t>;

struct Header {
    uint8_t tableId = 0;
    uint16_t extension = 0;
    uint8_t version = 0;
    bool currentNext = true;
};

// Bytes a descriptor list takes (tag and length included).
size_t descriptorBytes(const dvbpsi_descriptor_t* list);
// Appends the descriptors, tag, length and data each.
void appendDescriptors(Payload& out, const dvbpsi_descriptor_t* list);
void appendU16(Payload& out, uint16_t v);
void appendU32(Payload& out, uint32_t v);

// Turns the payloads into a linked list of built sections numbered 0..n-1
// (last_section_number n-1); null when there is none or memory runs out.
dvbpsi_psi_section_t* buildSections(dvbpsi_t* handle, const Header& header, const std::vector<Payload>& payloads);

}  // namespace psip
}  // namespace vornal
