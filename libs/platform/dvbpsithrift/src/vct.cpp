// ATSC virtual channel table, terrestrial and cable (A/65 6.3): VCT to
// libdvbpsi's table.  The short name is UTF-8 text, sent as up to seven
// UTF-16BE code units padded with 0x0000.
#include <cstdlib>

#include "section_io.h"

namespace vornal {
namespace thrift {
namespace dvb_tables {

using namespace detail;

namespace {

// Decodes strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF) into UTF-16 code units; false when it is not such text.
bool utf8ToUtf16(const std::string& text, std::vector<uint16_t>& units) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        uint32_t cp = 0;
        size_t more = 0;
        uint32_t min = 0;
        // The lead byte decides how many continuation bytes follow and the smallest code point
        // that length may encode, e.g. 0xC3 gives one more byte and a minimum of 0x80.
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F, more = 1, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F, more = 2, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07, more = 3, min = 0x10000;
        } else {
            // Continuation bytes (10xxxxxx) and lead bytes 0xF8 and above end up here.
            return false;
        }
        // The comparison is written as n - i - 1 because i < n keeps it from underflowing, whereas
        // i + more could run past n.
        if (more > n - i - 1) return false;
        for (size_t k = 1; k <= more; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // min rejects overlong forms, e.g. 0xC0 0x80 decodes to 0, which is below 0x80, and the
        // range check rejects encoded surrogates.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        // Code points above U+FFFF become a surrogate pair, e.g. U+1F600 minus 0x10000 is 0xF600,
        // which gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 | (cp >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(cp));
        }
        i += more + 1;
    }
    return true;
}

bool fillChannel(const VCTChannel& in, dvbpsi_atsc_vct_channel_t& out) {
    std::vector<uint16_t> units;
    // The limit counts UTF-16 units rather than characters, so each character above U+FFFF takes
    // two of the seven.
    if (!utf8ToUtf16(in.short_name, units) || units.size() > 7) return false;
    // Every check runs before anything is written, so on false the channel is left as it came.
    if (!fits(in.major_number, 10) || !fits(in.minor_number, 10) || !fits(in.modulation, 8) ||
        !fits(in.carrier_freq, 32) || !fits(in.channel_tsid, 16) || !fits(in.program_number, 16) ||
        !fits(in.etm_location, 2) || !fits(in.service_type, 6) || !fits(in.source_id, 16))
        return false;
    // Units are written big-endian, two bytes each. The bytes after the name stay zero from the
    // calloc in t2dVCT, which gives the 0x0000 padding.
    for (size_t i = 0; i < units.size(); ++i) {
        out.i_short_name[2 * i] = static_cast<uint8_t>(units[i] >> 8);
        out.i_short_name[2 * i + 1] = static_cast<uint8_t>(units[i] & 0xFF);
    }
    out.i_major_number = static_cast<uint16_t>(in.major_number);
    out.i_minor_number = static_cast<uint16_t>(in.minor_number);
    out.i_modulation = static_cast<uint8_t>(in.modulation);
    out.i_carrier_freq = static_cast<uint32_t>(in.carrier_freq);
    out.i_channel_tsid = static_cast<uint16_t>(in.channel_tsid);
    out.i_program_number = static_cast<uint16_t>(in.program_number);
    out.i_etm_location = static_cast<uint8_t>(in.etm_location);
    out.b_access_controlled = in.access_controlled;
    out.b_path_select = in.path_select;
    out.b_out_of_band = in.out_of_band;
    out.b_hidden = in.hidden;
    out.b_hide_guide = in.hide_guide;
    out.i_service_type = static_cast<uint8_t>(in.service_type);
    out.i_source_id = static_cast<uint16_t>(in.source_id);
    return true;
}

}  // namespace

// Returns null when a header field does not fit or libdvbpsi cannot allocate; otherwise the caller
// owns the table.
dvbpsi_atsc_vct_s* t2dVCT(const VCT& table) {
    if (!fits(table.tableId, 8) || !fits(table.extension, 16) || !fits(table.version, 8) ||
        !fits(table.protocol, 8))
        return nullptr;
    dvbpsi_atsc_vct_t* vct =
        dvbpsi_atsc_NewVCT(static_cast<uint8_t>(table.tableId), static_cast<uint16_t>(table.extension),
                           static_cast<uint8_t>(table.protocol), table.cable_vct, static_cast<uint8_t>(table.version),
                           table.currentNext);
    if (vct == nullptr) return nullptr;
    // A failure here still reaches the delete below, because ok is tested in the channel loop
    // condition.
    bool ok = makeDescriptors(table.descriptors, &vct->p_first_descriptor);
    dvbpsi_atsc_vct_channel_t** tail = &vct->p_first_channel;
    for (auto c = table.vctchannels.begin(); ok && c != table.vctchannels.end(); ++c) {
        // calloc zeroes the channel, so p_next, p_first_descriptor and unused name bytes start
        // null or zero, and a table deleted after a partial fill holds no stray pointers.
        auto* channel = static_cast<dvbpsi_atsc_vct_channel_t*>(calloc(1, sizeof(dvbpsi_atsc_vct_channel_t)));
        if (channel == nullptr) {
            ok = false;
            break;
        }
        *tail = channel;  // linked first, so the table's delete frees it whatever follows
        tail = &channel->p_next;
        // If fillChannel fails, makeDescriptors is skipped and the linked channel keeps its zeroed
        // fields until the table is deleted.
        ok = fillChannel(*c, *channel) && makeDescriptors(c->descriptors, &channel->p_first_descriptor);
    }
    if (!ok) {
        dvbpsi_atsc_DeleteVCT(vct);
        return nullptr;
    }
    return vct;
}

}  // namespace dvb_tables
}  // namespace thrift
}  // namespace vornal
