// One PSIP section as a libdvbpsi section, built by libdvbpsi's own section
// builder (header fields, section_length and CRC_32).
#include "psip_section.h"

#include <cstring>

namespace vornal {
namespace psip {

// Each descriptor takes 2 bytes (tag and length) plus its data, which matches what
// `appendDescriptors` writes.
size_t descriptorBytes(const dvbpsi_descriptor_t* list) {
    size_t n = 0;
    for (const dvbpsi_descriptor_t* d = list; d != nullptr; d = d->p_next) n += 2 + d->i_length;
    return n;
}

void appendDescriptors(Payload& out, const dvbpsi_descriptor_t* list) {
    for (const dvbpsi_descriptor_t* d = list; d != nullptr; d = d->p_next) {
        out.push_back(d->i_tag);
        out.push_back(d->i_length);
        out.insert(out.end(), d->p_data, d->p_data + d->i_length);
    }
}

// Big-endian, as every multi-byte PSIP field is written.
void appendU16(Payload& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void appendU32(Payload& out, uint32_t v) {
    appendU16(out, static_cast<uint16_t>(v >> 16));
    appendU16(out, static_cast<uint16_t>(v));
}

dvbpsi_psi_section_t* buildSections(dvbpsi_t* handle, const Header& header, const std::vector<Payload>& payloads) {
    // `section_number` is one byte, so at most 256 payloads (0..255) can be numbered. An empty
    // vector also gives null.
    if (payloads.empty() || payloads.size() > 256) return nullptr;
    dvbpsi_psi_section_t* first = nullptr;
    dvbpsi_psi_section_t** tail = &first;
    for (size_t i = 0; i < payloads.size(); ++i) {
        const Payload& payload = payloads[i];
        // Header (8), payload, CRC_32 (4).
        dvbpsi_psi_section_t* s = dvbpsi_NewPSISection(static_cast<int>(8 + payload.size() + 4));
        if (s == nullptr) {
            // Frees the sections already built, so a failure leaves nothing allocated.
            dvbpsi_DeletePSISections(first);
            return nullptr;
        }
        *tail = s;
        // `tail` always points at the last `p_next`, so sections are appended in payload order
        // without walking the list.
        tail = &s->p_next;
        s->p_next = nullptr;
        s->i_table_id = header.tableId;
        s->b_syntax_indicator = true;
        s->b_private_indicator = true;
        s->i_extension = header.extension;
        s->i_version = static_cast<uint8_t>(header.version & 0x1F);
        s->b_current_next = header.currentNext;
        s->i_number = static_cast<uint8_t>(i);
        s->i_last_number = static_cast<uint8_t>(payloads.size() - 1);
        s->p_payload_start = s->p_data + 8;
        if (!payload.empty()) std::memcpy(s->p_payload_start, payload.data(), payload.size());
        s->p_payload_end = s->p_payload_start + payload.size();
        // section_length counts what follows its own field: the 5 remaining header bytes, the
        // payload and the CRC_32. A 10-byte payload gives 19, and 3 + 19 = 22 bytes, as allocated.
        s->i_length = static_cast<uint16_t>(5 + payload.size() + 4);  // section_length
        // libdvbpsi writes the header bytes from the fields set above and the CRC_32 into the 4
        // bytes after the payload.
        dvbpsi_BuildPSISection(handle, s);
    }
    return first;
}

}  // namespace psip
}  // namespace vornal
