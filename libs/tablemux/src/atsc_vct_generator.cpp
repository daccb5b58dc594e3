// Virtual channel table sections, terrestrial and cable (ATSC A/65 6.3.1,
// 6.3.2): the channels spread over as many sections as they need.
#include "tablemux/atsc_generators.h"

#include "psip_section.h"

namespace vornal {

namespace {

constexpr size_t kMaxPayload = 1021 - 5 - 4;  // section_length limit less header and CRC_32
constexpr size_t kFixed = 1 + 1 + 2;          // protocol_version, num_channels, additional length

// The 32 fixed bytes of a channel followed by its descriptors.
void appendChannel(psip::Payload& p, const dvbpsi_atsc_vct_channel_t& c, size_t descriptorLength) {
    p.insert(p.end(), c.i_short_name, c.i_short_name + 14);
    // reserved(4) major(10) minor(10)
    const uint32_t numbers = 0xF0000000u | (uint32_t(c.i_major_number & 0x3FF) << 18) |
                             (uint32_t(c.i_minor_number & 0x3FF) << 8);
    p.push_back(static_cast<uint8_t>(numbers >> 24));
    p.push_back(static_cast<uint8_t>(numbers >> 16));
    p.push_back(static_cast<uint8_t>(numbers >> 8));
    p.push_back(c.i_modulation);
    psip::appendU32(p, c.i_carrier_freq);
    psip::appendU16(p, c.i_channel_tsid);
    psip::appendU16(p, c.i_program_number);
    // ETM_location(2) access_controlled hidden path_select out_of_band
    // hide_guide reserved(3) reserved(2) service_type(6)
    const uint16_t flags = static_cast<uint16_t>(
        ((c.i_etm_location & 0x03) << 14) | (c.b_access_controlled ? 0x2000 : 0) | (c.b_hidden ? 0x1000 : 0) |
        (c.b_path_select ? 0x0800 : 0) | (c.b_out_of_band ? 0x0400 : 0) | (c.b_hide_guide ? 0x0200 : 0) | 0x01C0 |
        (c.i_service_type & 0x3F));
    psip::appendU16(p, flags);
    psip::appendU16(p, c.i_source_id);
    psip::appendU16(p, static_cast<uint16_t>(0xFC00 | descriptorLength));
    psip::appendDescriptors(p, c.p_first_descriptor);
}

}  // namespace

dvbpsi_psi_section_t* dvbpsi_vct_sections_generate(dvbpsi_t* handle, dvbpsi_atsc_vct_t* vct) {
    if (handle == nullptr || vct == nullptr) return nullptr;
    const size_t additional = psip::descriptorBytes(vct->p_first_descriptor);
    if (additional > 0x03FF || kFixed + additional > kMaxPayload) return nullptr;

    // Channels of each section, then the sections' payloads.
    std::vector<psip::Payload> channelBytes(1);
    std::vector<uint8_t> counts(1, 0);
    size_t room = kMaxPayload - kFixed - additional;  // the first section also carries the additional descriptors
    for (const dvbpsi_atsc_vct_channel_t* c = vct->p_first_channel; c != nullptr; c = c->p_next) {
        const size_t length = psip::descriptorBytes(c->p_first_descriptor);
        if (length > 0x03FF || 32 + length > kMaxPayload - kFixed) return nullptr;
        if (32 + length > room || counts.back() == 255) {
            channelBytes.emplace_back();
            counts.push_back(0);
            room = kMaxPayload - kFixed;
        }
        appendChannel(channelBytes.back(), *c, length);
        ++counts.back();
        room -= 32 + length;
    }
    std::vector<psip::Payload> payloads;
    for (size_t i = 0; i < channelBytes.size(); ++i) {
        psip::Payload p;
        p.push_back(vct->i_protocol);
        p.push_back(counts[i]);
        p.insert(p.end(), channelBytes[i].begin(), channelBytes[i].end());
        const dvbpsi_descriptor_t* extra = i == 0 ? vct->p_first_descriptor : nullptr;
        psip::appendU16(p, static_cast<uint16_t>(0xFC00 | psip::descriptorBytes(extra)));
        psip::appendDescriptors(p, extra);
        payloads.push_back(std::move(p));
    }

    psip::Header h;
    h.tableId = vct->i_table_id;
    h.extension = vct->i_extension;
    h.version = vct->i_version;
    h.currentNext = vct->b_current_next;
    return psip::buildSections(handle, h, payloads);
}

}  // namespace vornal
