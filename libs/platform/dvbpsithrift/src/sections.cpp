// Splitting of raw section strings and the bounds-checked readers every
// converter uses.
#include "section_io.h"

#include <stdexcept>

namespace vornal {
namespace thrift {
namespace dvb_tables {
namespace detail {

// Every refusal in the readers becomes a std::invalid_argument whose message starts with the
// converter name, so a caller sees which conversion stopped and at which field.
void refuse(const char* what, const std::string& fault) { throw std::invalid_argument(std::string(what) + ": " + fault); }

uint32_t crc32Mpeg(const uint8_t* data, size_t n) {
    // The 256-entry table is a function-local static, built once on first use by shifting each
    // byte value MSB-first through the polynomial 0x04C11DB7.
    static const struct Table {
        uint32_t v[256];
        Table() {
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t c = i << 24;
                for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
                v[i] = c;
            }
        }
    } table;
    // The CRC starts at all ones and has no reflection and no final XOR. Run over a whole section
    // including its stored CRC_32, it gives 0 for an intact section, which readLongSection relies
    // on.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table.v[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

// need is the single bounds check, and every read calls it before touching p_, so a short window
// refuses instead of reading past it.
void ByteReader::need(size_t n, const char* field) const {
    if (n > n_)
        refuse(what_, std::string(field) + " needs " + std::to_string(n) + " bytes, " + std::to_string(n_) + " left");
}

uint8_t ByteReader::u8(const char* field) {
    need(1, field);
    const uint8_t v = p_[0];
    ++p_;
    --n_;
    return v;
}

uint16_t ByteReader::u16(const char* field) {
    need(2, field);
    // Values are big-endian, e.g. bytes 0x12 0x34 give 0x1234.
    const uint16_t v = static_cast<uint16_t>((p_[0] << 8) | p_[1]);
    p_ += 2;
    n_ -= 2;
    return v;
}

uint32_t ByteReader::u24(const char* field) {
    need(3, field);
    const uint32_t v = (uint32_t(p_[0]) << 16) | (uint32_t(p_[1]) << 8) | p_[2];
    p_ += 3;
    n_ -= 3;
    return v;
}

uint32_t ByteReader::u32(const char* field) {
    need(4, field);
    const uint32_t v = (uint32_t(p_[0]) << 24) | (uint32_t(p_[1]) << 16) | (uint32_t(p_[2]) << 8) | p_[3];
    p_ += 4;
    n_ -= 4;
    return v;
}

uint64_t ByteReader::u40(const char* field) {
    need(5, field);
    uint64_t v = 0;
    // Five bytes are assembled most significant first into the low 40 bits of a 64-bit value.
    for (int i = 0; i < 5; ++i) v = (v << 8) | p_[i];
    p_ += 5;
    n_ -= 5;
    return v;
}

// The n bytes are consumed from this reader and returned as their own window with the same
// converter name, so reads through the returned window cannot reach the bytes after it.
ByteReader ByteReader::sub(size_t n, const char* field) {
    need(n, field);
    ByteReader r(p_, n, what_);
    p_ += n;
    n_ -= n;
    return r;
}

void ByteReader::expectEnd(const char* where) const {
    if (n_ != 0) refuse(what_, std::to_string(n_) + " bytes left over after " + where);
}

// The checks run in a fixed order: a header exists, section_length matches the string size
// exactly, the syntax indicator is set, the length covers header and CRC, and then the CRC is
// checked.
LongSection readLongSection(const std::string& section, const char* what) {
    const auto* p = reinterpret_cast<const uint8_t*>(section.data());
    const size_t n = section.size();
    if (n < 3) refuse(what, "section of " + std::to_string(n) + " bytes has no header");
    // section_length is the low 12 bits of bytes 1 and 2 and counts the bytes after them, e.g.
    // p[1]=0xB0, p[2]=0x11 gives 3 + 17 = 20 bytes in all.
    const size_t length = 3 + (((p[1] & 0x0F) << 8) | p[2]);
    if (length > n) refuse(what, "section_length runs past the " + std::to_string(n) + " bytes given");
    if (length < n) refuse(what, std::to_string(n - length) + " bytes after the section");
    if ((p[1] & 0x80) == 0) refuse(what, "section_syntax_indicator is 0");
    // 12 bytes are the 8 header bytes plus the 4 CRC bytes, so payloadSize below cannot wrap
    // around.
    if (length < 12) refuse(what, "section too short for its header and CRC_32");
    if (crc32Mpeg(p, length) != 0) refuse(what, "CRC_32 mismatch");
    LongSection s;
    s.tableId = p[0];
    s.extension = static_cast<uint16_t>((p[3] << 8) | p[4]);
    s.version = static_cast<uint8_t>((p[5] >> 1) & 0x1F);
    s.currentNext = (p[5] & 0x01) != 0;
    s.number = p[6];
    s.lastNumber = p[7];
    s.payload = p + 8;
    // With the 20-byte section above, the payload is 20 - 12 = 8 bytes.
    s.payloadSize = length - 12;
    return s;
}

// The loop is taken by value and read to the end; a descriptor whose length runs past the window
// is refused by sub.
std::vector<Descriptor> readDescriptors(ByteReader loop) {
    std::vector<Descriptor> out;
    while (loop.left() > 0) {
        Descriptor d;
        d.tag = loop.u8("descriptor_tag");
        const uint8_t length = loop.u8("descriptor_length");
        ByteReader body = loop.sub(length, "descriptor data");
        // The descriptor bytes are copied out of the section buffer, so the returned descriptors
        // do not depend on the section string staying alive.
        d.data.assign(reinterpret_cast<const char*>(body.data()), length);
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<Descriptor> readDescriptorLoop(ByteReader& in, const char* loopName) {
    // The top four bits are masked away, e.g. 0xF00A gives a 10-byte loop.
    const uint16_t length = in.u16(loopName) & 0x0FFF;
    return readDescriptors(in.sub(length, loopName));
}

bool makeDescriptors(const std::vector<Descriptor>& in, dvbpsi_descriptor_t** out) {
    dvbpsi_descriptor_t* list = nullptr;
    for (const Descriptor& d : in) {
        // Only 8 bits are available for the tag and the length, so either check failing frees the
        // descriptors built so far and returns false.
        if (!fits(d.tag, 8) || d.data.size() > 255) {
            dvbpsi_DeleteDescriptors(list);
            return false;
        }
        uint8_t bytes[256];
        std::copy(d.data.begin(), d.data.end(), bytes);
        dvbpsi_descriptor_t* one = dvbpsi_NewDescriptor(static_cast<uint8_t>(d.tag),
                                                        static_cast<uint8_t>(d.data.size()), bytes);
        if (one == nullptr) {
            dvbpsi_DeleteDescriptors(list);
            return false;
        }
        // *out is written only after every descriptor is built, so on failure the caller's pointer
        // keeps its previous value.
        list = dvbpsi_AddDescriptor(list, one);
    }
    *out = list;
    return true;
}

size_t loopBytes(const std::vector<Descriptor>& in) {
    size_t n = 0;
    for (const Descriptor& d : in) n += 2 + d.data.size();
    return n;
}

}  // namespace detail

namespace {

// The input is cut using each section's own section_length and nothing else; the syntax indicator
// and CRC are checked only later, when readLongSection reads each piece. A section_length of 0
// still advances by 3 bytes, so the loop always ends.
template <typename Container>
Container split(const std::string& raw, const char* what) {
    Container out;
    size_t at = 0;
    while (at < raw.size()) {
        // Fewer than three remaining bytes cannot hold section_length, so trailing bytes are
        // refused rather than dropped.
        if (raw.size() - at < 3) detail::refuse(what, "a section header cut at the end of the input");
        const auto* p = reinterpret_cast<const uint8_t*>(raw.data()) + at;
        const size_t length = 3 + (((p[1] & 0x0F) << 8) | p[2]);
        if (length > raw.size() - at)
            detail::refuse(what, "the section at byte " + std::to_string(at) + " runs past the end of the input");
        out.push_back(raw.substr(at, length));
        at += length;
    }
    return out;
}

}  // namespace

std::list<std::string> rawSectionsToList(const std::string& raw) {
    return split<std::list<std::string>>(raw, "rawSectionsToList");
}

std::vector<std::string> rawSectionsToVector(const std::string& raw) {
    return split<std::vector<std::string>>(raw, "rawSectionsToVector");
}

}  // namespace dvb_tables
}  // namespace thrift
}  // namespace vornal
