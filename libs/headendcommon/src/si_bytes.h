/*
 * Big-endian helpers for SI byte buffers. The put functions append the low 1 to 5 bytes of a
 * value, most significant first. The get functions read the same widths back from offset p. Reads
 * index the vector directly, so callers must keep p plus the width inside it.
 */
#pragma once
// Byte helpers of the SI section and descriptor writers and readers.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornal {
namespace si {

// The n low bytes of v, most significant first, in one append.
template <size_t n>
inline void putBE(std::vector<char>& out, unsigned long long v) {
    // Bytes above the n kept are dropped: put16 of 0x12345 appends 0x23 then 0x45.
    char b[n];
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((v >> (8 * (n - 1 - i))) & 0xFF);
    out.insert(out.end(), b, b + n);
}

inline void put8(std::vector<char>& out, unsigned v) { out.push_back(static_cast<char>(v & 0xFF)); }
inline void put16(std::vector<char>& out, unsigned v) { putBE<2>(out, v); }
inline void put24(std::vector<char>& out, unsigned long v) { putBE<3>(out, v); }
inline void put32(std::vector<char>& out, unsigned long v) { putBE<4>(out, v); }
inline void put40(std::vector<char>& out, unsigned long long v) { putBE<5>(out, v); }

inline unsigned get8(const std::vector<char>& in, size_t p) {
    // Going through unsigned char keeps a byte such as 0xF0 at 240 where char is signed, so the
    // shifts in the wider readers stay right.
    return static_cast<unsigned char>(in[p]);
}

inline unsigned get16(const std::vector<char>& in, size_t p) {
    return (get8(in, p) << 8) | get8(in, p + 1);
}

inline unsigned get12(const std::vector<char>& in, size_t p) {
    // Only the low nibble of the first byte counts, as in 12-bit length fields: bytes 0xF1 0x23
    // give 0x123.
    return ((get8(in, p) & 0x0F) << 8) | get8(in, p + 1);
}

inline unsigned long get24(const std::vector<char>& in, size_t p) {
    return (static_cast<unsigned long>(get8(in, p)) << 16) | get16(in, p + 1);
}

inline unsigned long get32(const std::vector<char>& in, size_t p) {
    return (static_cast<unsigned long>(get16(in, p)) << 16) | get16(in, p + 2);
}

inline unsigned long long get40(const std::vector<char>& in, size_t p) {
    return (static_cast<unsigned long long>(get8(in, p)) << 32) | get32(in, p + 1);
}

}  // namespace si
}  // namespace vornal
