#pragma once
// Shared by the converters: bounds-checked reading of sections and
// descriptor loops, the refusal form, and the range checks of the table side.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/libdvbpsi.h"

#include "platform/dvbpsithrift.h"

namespace vornal {
namespace thrift {
namespace dvb_tables {
namespace detail {

// Throws std::invalid_argument "<what>: <fault>".
[[noreturn]] void refuse(const char* what, const std::string& fault);

// MPEG-2 CRC-32 of n bytes.
uint32_t crc32Mpeg(const uint8_t* data, size_t n);

// A window of bytes read front to back; every read is checked against the
// window and refused with the function name and what was being read.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size, const char* what) : p_(data), n_(size), what_(what) {}

    size_t left() const { return n_; }
    const uint8_t* data() const { return p_; }
    uint8_t u8(const char* field);
    uint16_t u16(const char* field);
    uint32_t u24(const char* field);
    uint32_t u32(const char* field);
    uint64_t u40(const char* field);
    // The next n bytes as a window of their own.
    ByteReader sub(size_t n, const char* field);
    // Refuses unless everything was read.
    void expectEnd(const char* where) const;

private:
    void need(size_t n, const char* field) const;
    const uint8_t* p_;
    size_t n_;
    const char* what_;
};

// One section with the long header (section_syntax_indicator set).
struct LongSection {
    uint8_t tableId = 0;
    uint16_t extension = 0;
    uint8_t version = 0;
    bool currentNext = false;
    uint8_t number = 0;
    uint8_t lastNumber = 0;
    const uint8_t* payload = nullptr;  // after last_section_number
    size_t payloadSize = 0;            // up to the CRC_32
};

// Checks one whole section: length against the bytes given (exactly, no
// bytes after it), the syntax indicator, the CRC_32.
LongSection readLongSection(const std::string& section, const char* what);

// The sections of one sub-table: a table_id accepted by isTableId, the same
// table_id, extension, version and last_section_number in every section,
// section numbers rising and not above last_section_number.
template <typename Pred>
std::vector<LongSection> readSubtable(const std::list<std::string>& sections, const char* what, Pred isTableId);

// The descriptors of a descriptor loop that fills the window exactly.
std::vector<Descriptor> readDescriptors(ByteReader loop);
// A loop whose 12-bit length is the low bits of the next two bytes.
std::vector<Descriptor> readDescriptorLoop(ByteReader& in, const char* loopName);

// The transport_stream_loop of a NIT or BAT section (NITTS or BATTS
// entries), filling what is left of the section.
template <typename Entry>
void readTransportStreamLoop(ByteReader& in, std::vector<Entry>& out);

// ---- Table side

// v holds an unsigned value of at most `bits` bits.
inline bool fits(int64_t v, unsigned bits) { return v >= 0 && (bits >= 63 || v < (int64_t(1) << bits)); }

// Makes the libdvbpsi descriptor list of a structure's descriptors; false
// (and nothing left allocated) when one does not fit.
bool makeDescriptors(const std::vector<Descriptor>& in, dvbpsi_descriptor_t** out);
// Adds each descriptor through add(tag, length, data), which returns null on
// failure; false when one does not fit, the loop is longer than its 12-bit
// length field can say, or add fails.
template <typename Add>
bool addDescriptors(const std::vector<Descriptor>& in, Add add);
// Bytes the descriptors take in a loop (tag and length included).
size_t loopBytes(const std::vector<Descriptor>& in);

// ---- templates

template <typename Pred>
std::vector<LongSection> readSubtable(const std::list<std::string>& sections, const char* what, Pred isTableId) {
    if (sections.empty()) refuse(what, "no section given");
    std::vector<LongSection> out;
    out.reserve(sections.size());
    for (const std::string& s : sections) {
        LongSection ls = readLongSection(s, what);
        if (!isTableId(ls.tableId)) refuse(what, "table_id " + std::to_string(ls.tableId) + " is not this table's");
        if (!out.empty()) {
            const LongSection& first = out.front();
            if (ls.tableId != first.tableId || ls.extension != first.extension || ls.version != first.version ||
                ls.lastNumber != first.lastNumber)
                refuse(what, "sections of different sub-tables");
            if (ls.number <= out.back().number) refuse(what, "section numbers out of order");
        }
        if (ls.number > ls.lastNumber) refuse(what, "section_number above last_section_number");
        out.push_back(ls);
    }
    return out;
}

template <typename Entry>
void readTransportStreamLoop(ByteReader& in, std::vector<Entry>& out) {
    const uint16_t length = in.u16("transport_stream_loop_length") & 0x0FFF;
    ByteReader loop = in.sub(length, "transport_stream_loop");
    in.expectEnd("the transport_stream_loop");
    while (loop.left() > 0) {
        Entry e;
        e.tsid = loop.u16("transport_stream_id");
        e.origNetworkId = loop.u16("original_network_id");
        e.descriptors = readDescriptorLoop(loop, "transport_descriptors");
        out.push_back(std::move(e));
    }
}

template <typename Add>
bool addDescriptors(const std::vector<Descriptor>& in, Add add) {
    if (loopBytes(in) > 0x0FFF) return false;
    for (const Descriptor& d : in) {
        if (!fits(d.tag, 8) || d.data.size() > 255) return false;
        uint8_t bytes[256];
        std::copy(d.data.begin(), d.data.end(), bytes);
        if (add(static_cast<uint8_t>(d.tag), static_cast<uint8_t>(d.data.size()), bytes) == nullptr) return false;
    }
    return true;
}

}  // namespace detail
}  // namespace dvb_tables
}  // namespace thrift
}  // namespace vornal
