// System time table section (ATSC A/65 6.1): one section with the GPS time,
// the GPS-UTC offset and the daylight-saving field.
#include "tablemux/atsc_generators.h"

#include "psip_section.h"

namespace vornal {

namespace {

constexpr size_t kMaxPayload = 1021 - 5 - 4;

}  // namespace

dvbpsi_psi_section_t* dvbpsi_stt_sections_generate(dvbpsi_t* handle, dvbpsi_atsc_stt_t* stt) {
    if (handle == nullptr || stt == nullptr) return nullptr;
    psip::Payload p;
    p.push_back(0);  // protocol_version
    psip::appendU32(p, stt->i_system_time);
    p.push_back(stt->i_gps_utc_offset);
    psip::appendU16(p, stt->i_daylight_savings);
    psip::appendDescriptors(p, stt->p_first_descriptor);
    if (p.size() > kMaxPayload) return nullptr;

    psip::Header h;
    h.tableId = stt->i_table_id;
    h.extension = stt->i_extension;
    h.version = stt->i_version;
    h.currentNext = stt->b_current_next;
    return psip::buildSections(handle, h, {p});
}

}  // namespace vornal
