// MPEG-2 CRC-32 by table, sixteen bytes per step.
#include "zezaderodizado/crc32.h"

#include <array>

namespace {

// The polynomial in normal form, shifted out from the top bit; it is never reflected.
constexpr uint32_t kPolynomial = 0x04C11DB7U;

// table[k][b]: the CRC change of byte b followed by k zero bytes.
struct crc_tables {
    std::array<std::array<uint32_t, 256>, 16> table{};

    // table[0][b] is b placed in the top byte, then eight shift-and-reduce steps, one for each
    // bit.
    crc_tables() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = b << 24;
            for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000U) ? (c << 1) ^ kPolynomial : c << 1;
            table[0][b] = c;
        }
        for (size_t k = 1; k < table.size(); ++k) {
            for (uint32_t b = 0; b < 256; ++b) {
                const uint32_t prev = table[k - 1][b];
                // Each level is the level below advanced by one more zero byte: shift left 8 and
                // fold the byte shifted out back in through table[0].
                table[k][b] = (prev << 8) ^ table[0][prev >> 24];
            }
        }
    }
};

const crc_tables& tables() {
    // Built once, on the first call; C++ makes the initialisation of a function-local static run
    // only once even across threads.
    static const crc_tables instance;
    return instance;
}

// Bytes are read one at a time, so the word is the same on any host byte order and any alignment.
inline uint32_t big_endian_word(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

}  // namespace

uint32_t crc32_16bytes(const void* data, size_t length, uint32_t previousCrc32) {
    const auto& t = tables().table;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t crc = previousCrc32;
    while (length >= 16) {
        // Only the first word takes the register, because the register's 32 bits line up with the
        // first four bytes of the block.
        const uint32_t w0 = big_endian_word(p) ^ crc;
        const uint32_t w1 = big_endian_word(p + 4);
        const uint32_t w2 = big_endian_word(p + 8);
        const uint32_t w3 = big_endian_word(p + 12);
        // Byte j of the block (0 to 15) is followed by 15 - j more bytes, so it goes through t[15
        // - j].
        crc = t[15][w0 >> 24] ^ t[14][(w0 >> 16) & 0xFF] ^ t[13][(w0 >> 8) & 0xFF] ^ t[12][w0 & 0xFF] ^
              t[11][w1 >> 24] ^ t[10][(w1 >> 16) & 0xFF] ^ t[9][(w1 >> 8) & 0xFF] ^ t[8][w1 & 0xFF] ^
              t[7][w2 >> 24] ^ t[6][(w2 >> 16) & 0xFF] ^ t[5][(w2 >> 8) & 0xFF] ^ t[4][w2 & 0xFF] ^
              t[3][w3 >> 24] ^ t[2][(w3 >> 16) & 0xFF] ^ t[1][(w3 >> 8) & 0xFF] ^ t[0][w3 & 0xFF];
        p += 16;
        length -= 16;
    }
    while (length-- > 0) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
    // No final inversion, so the result can be passed back in as previousCrc32 to continue.
    return crc;
}
