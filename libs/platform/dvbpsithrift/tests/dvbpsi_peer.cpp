// libdvbpsi as the peer of the tests: its decoders' reading of sections as
// DVB table structures.
#include "dvbpsi_peer.h"

#include <cstdio>
#include <cstdlib>

#include "platform/libdvbpsi.h"

namespace peer {

namespace {

// Copies libdvbpsi's descriptor chain into tag-and-bytes Descriptors. It follows p_next from d
// until null and keeps the chain's order, so a null head gives an empty vector. Each data string
// takes exactly i_length bytes from p_data, so zero bytes inside the data are kept.
std::vector<Descriptor> descriptors(const dvbpsi_descriptor_t* d) {
    std::vector<Descriptor> out;
    for (; d != nullptr; d = d->p_next) out.push_back(descriptor(d->i_tag, std::string(reinterpret_cast<const char*>(d->p_data), d->i_length)));
    return out;
}

// Reads `units` big-endian 16-bit code units, 2 * units bytes from p, and builds UTF-8 from them.
// It stops at the first 0x0000 unit, so a name shorter than its field loses its zero padding.
std::string utf16ToUtf8(const uint8_t* p, size_t units) {
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        uint32_t cp = (p[2 * i] << 8) | p[2 * i + 1];
        if (cp == 0) break;
        // A high surrogate with a unit after it takes that unit as its low half and skips past it.
        // For example, D83D DCFA gives 0x10000 + (0x3D << 10) + 0xFA = 0x1F4FA. A high surrogate
        // in the last unit is encoded on its own.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units) {
            const uint32_t low = (p[2 * i + 2] << 8) | p[2 * i + 3];
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        }
        // Picks the UTF-8 length by code point range. 0x41 gives one byte, 0xD1 gives C3 91, a
        // code point below 0x10000 gives three bytes, and 0x1F4FA gives F0 9F 93 BA.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

}  // namespace

// Each fromDvbpsi copies a decoded table into its structure field by field. It walks libdvbpsi's
// linked lists in their order and keeps duplicates. The input stays the caller's to free; the
// callbacks further down delete it after the copy.
PAT fromDvbpsi(const dvbpsi_pat_t* in) {
    PAT t;
    t.tsid = in->i_ts_id;
    t.version = in->i_version;
    t.currentNext = in->b_current_next;
    for (dvbpsi_pat_program_t* p = in->p_first_program; p != nullptr; p = p->p_next) {
        PATProgram e;
        e.number = p->i_number;
        e.pid = p->i_pid;
        t.programs.push_back(e);
    }
    return t;
}

CAT fromDvbpsi(const dvbpsi_cat_t* in) {
    CAT t;
    t.version = in->i_version;
    t.currentNext = in->b_current_next;
    t.descriptors = descriptors(in->p_first_descriptor);
    return t;
}

PMT fromDvbpsi(const dvbpsi_pmt_t* in) {
    PMT t;
    t.programNumber = in->i_program_number;
    t.version = in->i_version;
    t.currentNext = in->b_current_next;
    t.pcrPid = in->i_pcr_pid;
    t.descriptors = descriptors(in->p_first_descriptor);
    for (dvbpsi_pmt_es_t* es = in->p_first_es; es != nullptr; es = es->p_next) {
        PMTES e;
        e.type = es->i_type;
        e.pid = es->i_pid;
        e.descriptors = descriptors(es->p_first_descriptor);
        t.es.push_back(e);
    }
    return t;
}

NIT fromDvbpsi(const dvbpsi_nit_t* in) {
    NIT t;
    t.tableId = in->i_table_id;
    t.extension = in->i_extension;
    t.networkId = in->i_network_id;
    t.version = in->i_version;
    t.currentNext = in->b_current_next;
    t.descriptors = descriptors(in->p_first_descriptor);
    for (dvbpsi_nit_ts_t* ts = in->p_first_ts; ts != nullptr; ts = ts->p_next) {
        NITTS e;
        e.tsid = ts->i_ts_id;
        e.origNetworkId = ts->i_orig_network_id;
        e.descriptors = descriptors(ts->p_first_descriptor);
        t.ts.push_back(e);
    }
    return t;
}

BAT fromDvbpsi(const dvbpsi_bat_t* in) {
    BAT t;
    t.tableId = in->i_table_id;
    t.extension = in->i_extension;
    t.version = in->i_version;
    t.currentNext = in->b_current_next;
    t.descriptors = descriptors(in->p_first_descriptor);
    for (dvbpsi_bat_ts_t* ts = in->p_first_ts; ts != nullptr; ts = ts->p_next) {
        BATTS e;
        e.tsid = ts->i_ts_id;
        e.origNetworkId = ts->i_orig_network_id;
        e.descriptors = descriptors(ts->p_first_descriptor);
        t.ts.push_back(e);
    }
    return t;
}

// The SDT's original network id is read from libdvbpsi's i_network_id.
SDT fromDvbpsi(const dvbpsi_sdt_t* in) {
    SDT t;
    t.tableId = in->i_table_id;
    t.extension = in->i_extension;
    t.version = in->i_version;
    t.currentNext = in->b_current_next;
    t.origNetworkId = in->i_network_id;
    for (dvbpsi_sdt_service_t* s = in->p_first_service; s != nullptr; s = s->p_next) {
        SDTService e;
        e.serviceId = s->i_service_id;
        e.eitSchedule = s->b_eit_schedule;
        e.eitPresent = s->b_eit_present;
        e.runningStatus = s->i_running_status;
        e.freeCA = s->b_free_ca;
        e.descriptors = descriptors(s->p_first_descriptor);
        t.services.push_back(e);
    }
    return t;
}

// The EIT structure names libdvbpsi's table extension as the service id.
EIT fromDvbpsi(const dvbpsi_eit_t* in) {
    EIT t;
    t.tableId = in->i_table_id;
    t.serviceId = in->i_extension;
    t.version = in->i_version;
    t.currentNext = in->b_current_next;
    t.tsid = in->i_ts_id;
    t.origNetworkId = in->i_network_id;
    t.segmentLastSectionNumber = in->i_segment_last_section_number;
    t.lastTableId = in->i_last_table_id;
    for (dvbpsi_eit_event_t* ev = in->p_first_event; ev != nullptr; ev = ev->p_next) {
        EITEvent e;
        e.eventId = ev->i_event_id;
        // Start time and duration are widened or narrowed to the structure's integer types with
        // their bits unchanged, not converted to any time unit.
        e.startTime = static_cast<int64_t>(ev->i_start_time);
        e.duration = static_cast<int32_t>(ev->i_duration);
        e.runningStatus = ev->i_running_status;
        e.freeCA = ev->b_free_ca;
        e.nvod = ev->b_nvod;
        e.descriptors = descriptors(ev->p_first_descriptor);
        t.events.push_back(e);
    }
    return t;
}

TOT fromDvbpsi(const dvbpsi_tot_t* in) {
    TOT t;
    t.tableId = in->i_table_id;
    t.extension = in->i_extension;
    t.version = in->i_version;
    t.currentNext = in->b_current_next;
    t.utcTime = static_cast<int64_t>(in->i_utc_time);
    t.descriptors = descriptors(in->p_first_descriptor);
    return t;
}

MGT fromDvbpsi(const dvbpsi_atsc_mgt_t* in) {
    MGT t;
    t.tableId = in->i_table_id;
    t.extension = in->i_extension;
    t.version = in->i_version;
    t.currentNext = in->b_current_next;
    t.tableIdExt = in->i_table_id_ext;
    t.protocol = in->i_protocol;
    t.descriptors = descriptors(in->p_first_descriptor);
    for (dvbpsi_atsc_mgt_table_t* e = in->p_first_table; e != nullptr; e = e->p_next) {
        MGTTBL m;
        m.table_type = e->i_table_type;
        m.table_type_pid = e->i_table_type_pid;
        m.table_type_version = e->i_table_type_version;
        m.number_bytes = static_cast<int32_t>(e->i_number_bytes);
        m.descriptors = descriptors(e->p_first_descriptor);
        t.mgttbls.push_back(m);
    }
    return t;
}

VCT fromDvbpsi(const dvbpsi_atsc_vct_t* in) {
    VCT t;
    t.tableId = in->i_table_id;
    t.extension = in->i_extension;
    t.version = in->i_version;
    t.currentNext = in->b_current_next;
    t.protocol = in->i_protocol;
    t.cable_vct = in->b_cable_vct;
    t.descriptors = descriptors(in->p_first_descriptor);
    for (dvbpsi_atsc_vct_channel_t* c = in->p_first_channel; c != nullptr; c = c->p_next) {
        VCTChannel v;
        // The channel's short name field is read as 7 UTF-16 units, up to the first zero unit.
        v.short_name = utf16ToUtf8(c->i_short_name, 7);
        v.major_number = c->i_major_number;
        v.minor_number = c->i_minor_number;
        v.modulation = c->i_modulation;
        v.carrier_freq = c->i_carrier_freq;
        v.channel_tsid = c->i_channel_tsid;
        v.program_number = c->i_program_number;
        v.etm_location = c->i_etm_location;
        v.access_controlled = c->b_access_controlled;
        v.path_select = c->b_path_select;
        v.out_of_band = c->b_out_of_band;
        v.hidden = c->b_hidden;
        v.hide_guide = c->b_hide_guide;
        v.service_type = c->i_service_type;
        v.source_id = c->i_source_id;
        v.descriptors = descriptors(c->p_first_descriptor);
        t.vctchannels.push_back(v);
    }
    return t;
}

STT fromDvbpsi(const dvbpsi_atsc_stt_t* in) {
    STT t;
    t.tableId = in->i_table_id;
    t.extension = in->i_extension;
    t.version = in->i_version;
    t.currentNext = in->b_current_next;
    t.system_time = in->i_system_time;
    t.gps_utc_offset = in->i_gps_utc_offset;
    t.daylight_savings = in->i_daylight_savings;
    t.descriptors = descriptors(in->p_first_descriptor);
    return t;
}

namespace {

// The Decoded that onMessage adds to while run is decoding. The message callback gets only the
// handle and no context pointer, so it reaches the target through this global. As a result, only
// one decode can run at a time.
Decoded* g_current = nullptr;

// With PEER_DEBUG set, every message is printed. While a run is active, messages at
// DVBPSI_MSG_WARN or below are added to `errors`, and a null text is stored as an empty string.
void onMessage(dvbpsi_t*, const dvbpsi_msg_level_t level, const char* msg) {
    if (getenv("PEER_DEBUG")) fprintf(stderr, "dvbpsi: %s\n", msg);
    if (g_current != nullptr && level <= DVBPSI_MSG_WARN) g_current->errors.push_back(msg ? msg : "");
}












// Each table callback takes ownership of the table it receives. It converts the table, appends it
// to the matching vector of the Decoded passed as ctx, and frees it with that table's own delete
// function. A table that is delivered again is appended again.
void onPat(void* ctx, dvbpsi_pat_t* in) {
    static_cast<Decoded*>(ctx)->pats.push_back(fromDvbpsi(in));
    dvbpsi_pat_delete(in);
}

void onCat(void* ctx, dvbpsi_cat_t* in) {
    static_cast<Decoded*>(ctx)->cats.push_back(fromDvbpsi(in));
    dvbpsi_cat_delete(in);
}

void onPmt(void* ctx, dvbpsi_pmt_t* in) {
    static_cast<Decoded*>(ctx)->pmts.push_back(fromDvbpsi(in));
    dvbpsi_pmt_delete(in);
}

void onNit(void* ctx, dvbpsi_nit_t* in) {
    static_cast<Decoded*>(ctx)->nits.push_back(fromDvbpsi(in));
    dvbpsi_nit_delete(in);
}

void onBat(void* ctx, dvbpsi_bat_t* in) {
    static_cast<Decoded*>(ctx)->bats.push_back(fromDvbpsi(in));
    dvbpsi_bat_delete(in);
}

void onSdt(void* ctx, dvbpsi_sdt_t* in) {
    static_cast<Decoded*>(ctx)->sdts.push_back(fromDvbpsi(in));
    dvbpsi_sdt_delete(in);
}

void onEit(void* ctx, dvbpsi_eit_t* in) {
    static_cast<Decoded*>(ctx)->eits.push_back(fromDvbpsi(in));
    dvbpsi_eit_delete(in);
}

void onTot(void* ctx, dvbpsi_tot_t* in) {
    static_cast<Decoded*>(ctx)->tots.push_back(fromDvbpsi(in));
    dvbpsi_tot_delete(in);
}

void onMgt(void* ctx, dvbpsi_atsc_mgt_t* in) {
    static_cast<Decoded*>(ctx)->mgts.push_back(fromDvbpsi(in));
    dvbpsi_atsc_DeleteMGT(in);
}

void onVct(void* ctx, dvbpsi_atsc_vct_t* in) {
    static_cast<Decoded*>(ctx)->vcts.push_back(fromDvbpsi(in));
    dvbpsi_atsc_DeleteVCT(in);
}

void onStt(void* ctx, dvbpsi_atsc_stt_t* in) {
    static_cast<Decoded*>(ctx)->stts.push_back(fromDvbpsi(in));
    dvbpsi_atsc_DeleteSTT(in);
}

// The demux calls this once for each new table id and extension pair seen on the PID. It attaches
// the decoder for that id with the same ctx, so tables land in the same Decoded. For example, ids
// 0x4E through 0x6F all reach the EIT decoder. Ids not listed get no decoder and produce no
// tables.
void onNewSubtable(dvbpsi_t* h, uint8_t id, uint16_t ext, void* ctx) {
    if (id == 0x40 || id == 0x41)
        dvbpsi_nit_attach(h, id, ext, onNit, ctx);
    else if (id == 0x42 || id == 0x46)
        dvbpsi_sdt_attach(h, id, ext, onSdt, ctx);
    else if (id == 0x4A)
        dvbpsi_bat_attach(h, id, ext, onBat, ctx);
    else if (id >= 0x4E && id <= 0x6F)
        dvbpsi_eit_attach(h, id, ext, onEit, ctx);
    else if (id == 0x70 || id == 0x73)
        dvbpsi_tot_attach(h, id, ext, onTot, ctx);
    else if (id == 0xC7)
        dvbpsi_atsc_AttachMGT(h, id, ext, onMgt, ctx);
    else if (id == 0xC8 || id == 0xC9)
        dvbpsi_atsc_AttachVCT(h, id, ext, onVct, ctx);
    else if (id == 0xCD)
        dvbpsi_atsc_AttachSTT(h, id, ext, onStt, ctx);
}

// Decodes ts with one libdvbpsi handle. attach installs the decoders, each whole 188-byte packet
// is pushed in order, then detach removes the decoders before the handle is deleted. A shorter
// tail is ignored: 400 bytes push two packets and drop 24 bytes.
template <typename Attach, typename Detach>
Decoded run(const std::string& ts, Attach attach, Detach detach) {
    Decoded result;
    // g_current is set before dvbpsi_new, so messages raised while creating the handle or
    // attaching are recorded too. It is cleared only after the handle is gone.
    g_current = &result;
    dvbpsi_t* h = dvbpsi_new(onMessage, getenv("PEER_DEBUG") ? DVBPSI_MSG_DEBUG : DVBPSI_MSG_WARN);
    attach(h, &result);
    // dvbpsi_packet_push takes a non-const byte pointer, so packets are pushed from a copy and the
    // caller's string is left alone.
    std::string copy = ts;
    for (size_t p = 0; p + 188 <= copy.size(); p += 188) dvbpsi_packet_push(h, reinterpret_cast<uint8_t*>(&copy[p]));
    detach(h);
    dvbpsi_delete(h);
    g_current = nullptr;
    return result;
}

}  // namespace

// Copies each section from table_id through the end of its bytes, then frees the whole list. The
// returned strings own their bytes, so they stay valid after the free.
std::list<std::string> takeSections(dvbpsi_psi_section_t* sections) {
    std::list<std::string> out;
    for (dvbpsi_psi_section_t* s = sections; s != nullptr; s = s->p_next) {
        // For a section with the syntax indicator set, the 4 bytes added past p_payload_end take
        // in its CRC_32. Sections without the syntax indicator get no extra bytes.
        const size_t n = static_cast<size_t>(s->p_payload_end - s->p_data) + (s->b_syntax_indicator ? 4 : 0);
        out.emplace_back(reinterpret_cast<const char*>(s->p_data), n);
    }
    dvbpsi_DeletePSISections(sections);
    return out;
}

// Concatenates the sections back to back; an empty list gives an empty string.
std::string joined(const std::list<std::string>& sections) {
    std::string out;
    for (const auto& s : sections) out += s;
    return out;
}

// Packs sections into 188-byte TS packets on one PID. Each section opens a new packet that has
// payload_unit_start set and a zero pointer field. Unused bytes stay 0xFF stuffing.
std::string packets(const std::list<std::string>& sections, uint16_t pid, int turns) {
    std::string out;
    // The continuity counter runs across all sections and turns and wraps modulo 16. Repeated
    // turns therefore read as one continuous stream, not restarts.
    unsigned cc = 0;
    for (int t = 0; t < turns; ++t) {
        for (const std::string& s : sections) {
            size_t p = 0;
            bool first = true;
            // `first` forces one packet even for an empty section.
            while (first || p < s.size()) {
                std::string pkt(188, '\xFF');
                pkt[0] = 0x47;
                // Byte 1 carries payload_unit_start only on a section's first packet, plus the
                // PID's top 5 bits. PID bits above 13 are dropped.
                pkt[1] = static_cast<char>((first ? 0x40 : 0) | ((pid >> 8) & 0x1F));
                pkt[2] = static_cast<char>(pid & 0xFF);
                // 0x10 marks the packet as payload only, with no adaptation field.
                pkt[3] = static_cast<char>(0x10 | (cc++ & 0x0F));
                size_t at = 4;
                if (first) pkt[at++] = 0;
                // The first packet carries 183 section bytes and later ones carry 184. A 300-byte
                // section fills packet one with 183 bytes, and packet two gets 117 bytes plus 67
                // stuffing bytes.
                const size_t n = std::min(s.size() - p, pkt.size() - at);
                pkt.replace(at, n, s, p, n);
                p += n;
                first = false;
                out += pkt;
            }
        }
    }
    return out;
}

Decoded decodePAT(const std::string& ts) {
    return run(ts, [](dvbpsi_t* h, Decoded* d) { dvbpsi_pat_attach(h, onPat, d); }, [](dvbpsi_t* h) { dvbpsi_pat_detach(h); });
}

Decoded decodeCAT(const std::string& ts) {
    return run(ts, [](dvbpsi_t* h, Decoded* d) { dvbpsi_cat_attach(h, onCat, d); }, [](dvbpsi_t* h) { dvbpsi_cat_detach(h); });
}

// The PMT decoder is attached for one program number, so sections of other programs yield nothing.
Decoded decodePMT(const std::string& ts, uint16_t program) {
    return run(ts, [program](dvbpsi_t* h, Decoded* d) { dvbpsi_pmt_attach(h, program, onPmt, d); },
               [](dvbpsi_t* h) { dvbpsi_pmt_detach(h); });
}

// Attaches the demux, which brings in the decoders of onNewSubtable as each table id appears.
Decoded decodeSI(const std::string& ts) {
    return run(ts, [](dvbpsi_t* h, Decoded* d) { dvbpsi_AttachDemux(h, onNewSubtable, d); },
               [](dvbpsi_t* h) { dvbpsi_DetachDemux(h); });
}

// Two uppercase hex digits per byte, separated by single spaces. An empty input gives an empty
// string.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// MSB-first CRC with polynomial 0x04C11DB7, starting from all ones and with no final XOR, the form
// that MPEG-2 sections use. Running it over a whole section that has a correct CRC_32 gives 0.
uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= uint32_t(b) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

void fixCrc(std::string& section) {
    // A string under 4 bytes has no room for a CRC and is left as it is.
    if (section.size() < 4) return;
    const uint32_t c = crc32(section.substr(0, section.size() - 4));
    // Writes the CRC of everything before the last 4 bytes into those 4 bytes, most significant
    // byte first.
    for (int i = 0; i < 4; ++i) section[section.size() - 4 + i] = static_cast<char>(c >> (24 - 8 * i));
}

std::string longSection(int tableId, int extension, int version, bool currentNext, int number, int last,
                        const std::string& payload) {
    // section_length counts what follows the length field: 5 header bytes, the payload and 4 CRC
    // bytes. A 4-byte payload gives 13, written as B0 0D, and a 16-byte section.
    const size_t length = 5 + payload.size() + 4;
    std::string s;
    s += static_cast<char>(tableId);
    // 0xB0 sets the section syntax indicator and the reserved bits above the length.
    s += static_cast<char>(0xB0 | ((length >> 8) & 0x0F));
    s += static_cast<char>(length & 0xFF);
    s += static_cast<char>(extension >> 8);
    s += static_cast<char>(extension & 0xFF);
    // The version keeps its low 5 bits, so 33 is written as 1. 0xC0 fills the two reserved bits.
    s += static_cast<char>(0xC0 | ((version & 0x1F) << 1) | (currentNext ? 1 : 0));
    s += static_cast<char>(number);
    s += static_cast<char>(last);
    s += payload;
    s += std::string(4, '\0');
    fixCrc(s);
    return s;
}

// Builds a TOT section with table id 0x73; 0x70 leaves the syntax indicator clear. Its length
// covers 5 UTC bytes, the loop and 4 CRC bytes, so a 4-byte loop gives 13.
std::string totSection(uint64_t utc, const std::string& descriptorLoop) {
    const size_t length = 5 + descriptorLoop.size() + 4;
    std::string s;
    s += static_cast<char>(0x73);
    s += static_cast<char>(0x70 | ((length >> 8) & 0x0F));
    s += static_cast<char>(length & 0xFF);
    // The UTC value goes out as its low 40 bits, most significant first; higher bits are dropped.
    for (int i = 4; i >= 0; --i) s += static_cast<char>((utc >> (8 * i)) & 0xFF);
    s += descriptorLoop;
    s += std::string(4, '\0');
    fixCrc(s);
    return s;
}

// Each descriptor is written as a tag byte, one length byte and its data, in vector order.
std::string descriptorBytes(const std::vector<Descriptor>& ds) {
    std::string out;
    for (const auto& d : ds) {
        out += static_cast<char>(d.tag);
        out += static_cast<char>(d.data.size());
        out += d.data;
    }
    return out;
}

std::string descriptorLoop(const std::vector<Descriptor>& ds) {
    const std::string body = descriptorBytes(ds);
    std::string out;
    // The loop length is a 12-bit field under 0xF0 reserved bits. One descriptor with 3 data bytes
    // is a 5-byte body, giving F0 05.
    out += static_cast<char>(0xF0 | ((body.size() >> 8) & 0x0F));
    out += static_cast<char>(body.size() & 0xFF);
    return out + body;
}

Descriptor descriptor(int tag, const std::string& data) {
    Descriptor d;
    d.tag = tag;
    d.data = data;
    return d;
}

// The data bytes count 0, 1, 2, and so on, wrapping after 0xFF, so a mismatch shows where bytes
// moved.
Descriptor descriptorOfSize(int tag, size_t n) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data += static_cast<char>(i & 0xFF);
    return descriptor(tag, data);
}

}  // namespace peer
