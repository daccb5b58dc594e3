#pragma once
// Byte helpers of the SI section and descriptor writers and readers.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornal {
namespace si {

inline void put8(std::vector<char>& out, unsigned v) { out.push_back(static_cast<char>(v & 0xFF)); }

inline void put16(std::vector<char>& out, unsigned v) {
    put8(out, v >> 8);
    put8(out, v);
}

inline void put24(std::vector<char>& out, unsigned long v) {
    put8(out, static_cast<unsigned>(v >> 16));
    put16(out, static_cast<unsigned>(v));
}

inline void put32(std::vector<char>& out, unsigned long v) {
    put16(out, static_cast<unsigned>((v >> 16) & 0xFFFF));
    put16(out, static_cast<unsigned>(v & 0xFFFF));
}

inline void put40(std::vector<char>& out, unsigned long long v) {
    put8(out, static_cast<unsigned>((v >> 32) & 0xFF));
    put32(out, static_cast<unsigned long>(v & 0xFFFFFFFFULL));
}

inline unsigned get8(const std::vector<char>& in, size_t p) {
    return static_cast<unsigned char>(in[p]);
}

inline unsigned get16(const std::vector<char>& in, size_t p) {
    return (get8(in, p) << 8) | get8(in, p + 1);
}

inline unsigned get12(const std::vector<char>& in, size_t p) {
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
