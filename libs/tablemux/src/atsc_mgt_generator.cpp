// Master guide table sections (ATSC A/65 6.2): one section holding every
// table of the loop and the descriptors after it.
#include "tablemux/atsc_generators.h"

#include "psip_section.h"

namespace vornal {

namespace {

constexpr size_t kMaxPayload = 4093 - 5 - 4;  // section_length limit less header and CRC_32

}  // namespace

dvbpsi_psi_section_t* dvbpsi_mgt_sections_generate(dvbpsi_t* handle, dvbpsi_atsc_mgt_t* mgt) {
    if (handle == nullptr || mgt == nullptr) return nullptr;
    psip::Payload p;
    p.push_back(mgt->i_protocol);
    size_t count = 0;
    for (const dvbpsi_atsc_mgt_table_t* t = mgt->p_first_table; t != nullptr; t = t->p_next) ++count;
    if (count > 0xFFFF) return nullptr;
    psip::appendU16(p, static_cast<uint16_t>(count));
    for (const dvbpsi_atsc_mgt_table_t* t = mgt->p_first_table; t != nullptr; t = t->p_next) {
        const size_t length = psip::descriptorBytes(t->p_first_descriptor);
        if (t->i_table_type_pid > 0x1FFF || length > 0x0FFF) return nullptr;
        psip::appendU16(p, t->i_table_type);
        psip::appendU16(p, static_cast<uint16_t>(0xE000 | t->i_table_type_pid));
        p.push_back(static_cast<uint8_t>(0xE0 | (t->i_table_type_version & 0x1F)));
        psip::appendU32(p, t->i_number_bytes);
        psip::appendU16(p, static_cast<uint16_t>(0xF000 | length));
        psip::appendDescriptors(p, t->p_first_descriptor);
        if (p.size() > kMaxPayload) return nullptr;
    }
    const size_t length = psip::descriptorBytes(mgt->p_first_descriptor);
    if (length > 0x0FFF) return nullptr;
    psip::appendU16(p, static_cast<uint16_t>(0xF000 | length));
    psip::appendDescriptors(p, mgt->p_first_descriptor);
    if (p.size() > kMaxPayload) return nullptr;

    psip::Header h;
    h.tableId = mgt->i_table_id;
    h.extension = mgt->i_extension;  // 0x0000 in A/65; libdvbpsi reads it back into i_extension
    h.version = mgt->i_version;
    h.currentNext = mgt->b_current_next;
    return psip::buildSections(handle, h, {p});
}

}  // namespace vornal
