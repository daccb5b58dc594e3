/*
 * Serializes DVB SI sections (NIT, SDT, EIT, TOT) into byte vectors and computes their CRC. Each
 * section's copy routine appends table_id, the long header from writeLongHeader where the type has
 * one, its own fields and loops, descriptors through writeDescriptors and then the CRC field.
 * appended() returns how many bytes were added. Length and loop-length fields are written as
 * stored, never recomputed from the content. So callers must set them before generar_crc, which
 * lays the section out and hashes it.
 */
#include "headendcommon/si_sections.h"

#include <platform/log.h>

#include "headendcommon/dvbutils.h"
#include "si_bytes.h"

namespace vornal {

using si::put16;
using si::put24;
using si::put32;
using si::put40;
using si::put8;

namespace {

// Free space each section type starts with, kept in espacio_libre_seccion by the SISection(tid,
// freeSpace) constructor.
constexpr unsigned short kFreeNIT = 1008;
constexpr unsigned short kFreeSDT = 1009;
constexpr unsigned short kFreeTOT = 1010;
constexpr unsigned short kFreeEIT = 4078;

// tag, length and payload of each descriptor; rebuild first when asked.
void writeDescriptors(std::vector<char>& out, SIVectorDescriptores& descriptors, bool rebuild) {
    for (auto& d : descriptors) {
        if (!d) continue;
        // Tag goes in the high byte and the stored length in the low byte, e.g. tag 0x58 with
        // length 13 gives 0x580D. The length is written before any rebuild, so it must already
        // match the data.
        put16(out, (static_cast<unsigned>(d->tag) << 8) | d->length);
        // Rebuilding regenerates data from the descriptor's fields, so the appended bytes reflect
        // its current content.
        if (rebuild) d->generateDataVector();
        out.insert(out.end(), d->data.begin(), d->data.end());
    }
}

// The header bytes shared by the long-form sections: section_length,
// table_id_extension, version byte, section_number, last_section_number.
void writeLongHeader(std::vector<char>& out, const SISection& s, unsigned extension, bool sin_version) {
    // Syntax indicator in bit 7, reserved bits 0x70, then the top four bits of the 12-bit length;
    // indicator 1 with length 0x123 gives 0xF1, then 0x23.
    put8(out, (static_cast<unsigned>(s.section_syntax_indicator & 1u) << 7) | 0x70u |
                  ((s.length >> 8) & 0x0Fu));
    put8(out, s.length & 0xFFu);
    put16(out, extension);
    // With sin_version both the version and the CRC (see writeCrc) are written as 0, giving a
    // version-independent image.
    const unsigned version = sin_version ? 0u : (s.version_number & 0x1Fu);
    // Reserved bits 0xC0, version in bits 1-5, current_next in bit 0; version 3 with indicator 1
    // gives 0xC7.
    put8(out, 0xC0u | (version << 1) | (s.current_next_indicator & 1u));
    put8(out, s.section_number);
    put8(out, s.last_section_number);
}

void writeCrc(std::vector<char>& out, const SISection& s, bool sin_version) {
    put32(out, sin_version ? 0UL : (s.CRC_32 & 0xFFFFFFFFUL));
}

unsigned short appended(const std::vector<char>& out, size_t before) {
    // The count is truncated to unsigned short, so more than 65535 appended bytes wrap.
    const unsigned short n = static_cast<unsigned short>(out.size() - before);
    VORNAL_LOG(LOG_DEBUG, "BYTES de seccion copiados: %d", n);
    return n;
}

}  // namespace

// -------------------------------------------------------- loops and entries

SIVectorDescriptores::iterator SIVectorDescriptores::find_descriptor(iterator first, iterator last,
                                                                     unsigned char tag) {
    for (; first != last; ++first) {
        // Null entries are logged as -1 and skipped.
        const int seen = *first ? (*first)->tag : -1;
        VORNAL_LOG(LOG_DEBUG, "Valores de descriptor id %i = %i", seen, tag);
        if (*first && (*first)->tag == tag) return first;
    }
    // Like std::find, the end iterator means no descriptor has the tag.
    return last;
}

NITTS::NITTS(unsigned short tsid, unsigned short onid)
    : transport_stream_id(tsid), original_network_id(onid), transport_descriptors_length(0) {}

SDTServices::SDTServices(unsigned short sid, unsigned char schedule, unsigned char pf,
                         unsigned char running, unsigned char freeCa)
    : service_id(sid),
      EIT_schedule_flag(schedule),
      EIT_present_following_flag(pf),
      running_status(running),
      free_CA_mode(freeCa),
      descriptors_loop_length(0) {}

// ------------------------------------------------------------------- base

SISection::SISection()
    : espacio_libre_seccion(0),
      table_id(0),
      section_syntax_indicator(0),
      length(0),
      version_number(0),
      current_next_indicator(0),
      section_number(0),
      last_section_number(0),
      CRC_32(0) {}

SISection::SISection(unsigned char tid, unsigned short freeSpace) : SISection() {
    table_id = tid;
    espacio_libre_seccion = freeSpace;
}

SISection::~SISection() = default;

// The CRC is computed over the laid-out section excluding its trailing four CRC bytes, so the
// stored CRC_32 never affects the new value.
void SISection::generar_crc() {
    // The section is laid out in a buffer this thread keeps for it.
    static thread_local std::vector<char> buffer;
    buffer.clear();
    // section_length counts the bytes after the first three, so length + 3 is the expected whole
    // size.
    buffer.reserve(static_cast<size_t>(length) + 3);
    // false keeps the stored version in the image; for NIT it also rebuilds every descriptor's
    // data.
    copy_section_to_buffer(buffer, false);
    // Too short to hold a CRC field: CRC_32 keeps its previous value.
    if (buffer.size() < 4) {
        logSys(LOG_ERR, "generar_crc: section of %d bytes has no CRC field",
               static_cast<int>(buffer.size()));
        return;
    }
    const unsigned long count = buffer.size() - 4;
    VORNAL_LOG(LOG_DEBUG, "generar_crc: %d", static_cast<int>(count));
    CRC_32 = mpeg_crc(0xFFFFFFFFUL, buffer, count);
    VORNAL_LOG(LOG_DEBUG, "section_CRC: %d", static_cast<int>(CRC_32));
}

// -------------------------------------------------------------------- NIT

SISectionNIT::SISectionNIT() : SISection(0x40, kFreeNIT) {}
SISectionNIT::SISectionNIT(unsigned char tid) : SISection(tid, kFreeNIT) {}

unsigned short SISectionNIT::copy_section_to_buffer(std::vector<char>& out, bool sin_version) {
    // Rebuilds descriptor data while writing; copy_built_section_to_buffer writes the data as it
    // already is.
    return layOut(out, sin_version, true);
}

unsigned short SISectionNIT::copy_built_section_to_buffer(std::vector<char>& out, bool sin_version) {
    return layOut(out, sin_version, false);
}

unsigned short SISectionNIT::layOut(std::vector<char>& out, bool sin_version, bool rebuild) {
    const size_t before = out.size();
    put8(out, table_id);
    writeLongHeader(out, *this, network_id, sin_version);
    // Reserved high nibble 0xF, then the 12-bit loop length.
    put16(out, 0xF000u | (network_descriptors_length & 0x0FFFu));
    writeDescriptors(out, network_descriptors, rebuild);
    put16(out, 0xF000u | (transport_stream_loop_length & 0x0FFFu));
    for (auto& ts : transport_streams) {
        if (!ts) continue;
        put16(out, ts->transport_stream_id);
        put16(out, ts->original_network_id);
        put16(out, 0xF000u | (ts->transport_descriptors_length & 0x0FFFu));
        writeDescriptors(out, ts->transport_descriptors, rebuild);
    }
    writeCrc(out, *this, sin_version);
    return appended(out, before);
}

// -------------------------------------------------------------------- SDT

SISectionSDT::SISectionSDT() : SISection(0x42, kFreeSDT) {}
SISectionSDT::SISectionSDT(unsigned char tid) : SISection(tid, kFreeSDT) {}

unsigned short SISectionSDT::copy_section_to_buffer(std::vector<char>& out, bool sin_version) {
    return copy_section_to_buffer_Other(out, sin_version, false);
}

unsigned short SISectionSDT::copy_section_to_buffer_Other(std::vector<char>& out, bool sin_version,
                                                          bool other) {
    VORNAL_LOG(LOG_DEBUG, "SISectionSDT copy_section_to_buffer");
    const size_t before = out.size();
    // other overrides the stored table_id with 0x46; the rest of the layout is identical.
    put8(out, other ? 0x46u : table_id);
    writeLongHeader(out, *this, transport_stream_id, sin_version);
    put16(out, original_network_id);
    // Reserved byte following original_network_id.
    put8(out, 0xFF);
    for (auto& s : services) {
        if (!s) continue;
        const unsigned flags = 0xFCu | ((s->EIT_schedule_flag & 1u) << 1) | (s->EIT_present_following_flag & 1u);
        const unsigned loop = ((s->running_status & 7u) << 13) | ((s->free_CA_mode & 1u) << 12) |
                              (s->descriptors_loop_length & 0x0FFFu);
        // Five bytes: 16-bit service_id, the flags byte, then running_status, free_CA_mode and the
        // 12-bit loop length. Service 0x0101 with both EIT flags, running 4, CA 0 and loop 10
        // gives 01 01 FF 80 0A.
        si::putBE<5>(out, (static_cast<unsigned long long>(s->service_id) << 24) | (flags << 16) | loop);
        // SDT descriptors are never rebuilt here; their data must already be generated.
        writeDescriptors(out, s->descriptors, false);
    }
    writeCrc(out, *this, sin_version);
    return appended(out, before);
}

// -------------------------------------------------------------------- EIT

SISectionEIT::SISectionEIT() : SISection(0x4E, kFreeEIT) {}
SISectionEIT::SISectionEIT(unsigned char tid) : SISection(tid, kFreeEIT) {}

unsigned short SISectionEIT::copy_section_to_buffer(std::vector<char>& out, bool sin_version) {
    const size_t before = out.size();
    put8(out, table_id);
    writeLongHeader(out, *this, service_id, sin_version);
    put16(out, transport_stream_id);
    put16(out, original_network_id);
    put8(out, segment_last_section_number);
    put8(out, last_table_id);
    for (auto& e : events) {
        if (!e) continue;
        put16(out, e->event_id);
        // start_time keeps its low 40 bits and duration its low 24 bits.
        put40(out, e->start_time & 0xFFFFFFFFFFULL);
        put24(out, e->duration & 0xFFFFFFu);
        // Running status 4, CA 1, loop length 0x105 gives 0x91, then 0x05.
        put8(out, ((e->running_status & 7u) << 5) | ((e->free_CA_mode & 1u) << 4) |
                      ((e->descriptors_loop_length >> 8) & 0x0Fu));
        put8(out, e->descriptors_loop_length & 0xFFu);
        writeDescriptors(out, e->descriptors, false);
    }
    writeCrc(out, *this, sin_version);
    return appended(out, before);
}

// -------------------------------------------------------------------- TOT

SISectionTOT::SISectionTOT() : SISection(0x73, kFreeTOT) {}
SISectionTOT::SISectionTOT(unsigned char tid) : SISection(tid, kFreeTOT) {}

// sin_version is ignored: the whole section is always written with its stored CRC.
unsigned short SISectionTOT::copy_section_to_buffer(std::vector<char>& out, bool /*sin_version*/) {
    return copy_section_to_buffer(out, true, false);
}

// With whole false only the descriptor loop is written (12-bit length plus descriptors), without
// header, UTC_time or CRC; the third argument is unused.
unsigned short SISectionTOT::copy_section_to_buffer(std::vector<char>& out, bool whole, bool) {
    const size_t before = out.size();
    if (whole) {
        put8(out, table_id);
        put8(out, (static_cast<unsigned>(section_syntax_indicator & 1u) << 7) | 0x70u |
                      ((length >> 8) & 0x0Fu));
        put8(out, length & 0xFFu);
        put40(out, UTC_time & 0xFFFFFFFFFFULL);
    }
    put16(out, 0xF000u | (descriptors_loop_length & 0x0FFFu));
    writeDescriptors(out, descriptors, false);
    // The CRC is written as stored, so generar_crc must run after the descriptors and length are
    // final.
    if (whole) put32(out, CRC_32 & 0xFFFFFFFFUL);
    return appended(out, before);
}

}  // namespace vornal
