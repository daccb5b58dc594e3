// The MPEG-2 CRC-32 routine against its check value, a bit-by-bit reference and sections libdvbpsi closes.
#include "zezaderodizado/crc32.h"

#include <gtest/gtest.h>

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/pat.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// A reference one bit at a time: the polynomial is XORed in when the input bit differs from the
// bit shifted out of the top.
uint32_t bitwise(const uint8_t* p, size_t n, uint32_t crc) {
    for (size_t i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((p[i] >> bit) & 1U) != 0;
            const bool top = (crc & 0x80000000U) != 0;
            crc <<= 1;
            if (in != top) crc ^= 0x04C11DB7U;
        }
    }
    return crc;
}

TEST(MpegCrc, CheckValueIsTheMpegOneNotTheReflectedOne) {
    const char* text = "123456789";
    // The MPEG check value for "123456789" from an all-ones start; the reflected, inverted CRC-32
    // gives the other constant.
    EXPECT_EQ(0x0376E6E7U, crc32_16bytes(text, 9, 0xFFFFFFFFU));
    EXPECT_NE(0xCBF43926U, crc32_16bytes(text, 9, 0xFFFFFFFFU));
    // With zero length the start value comes back unchanged.
    EXPECT_EQ(0xFFFFFFFFU, crc32_16bytes(text, 0, 0xFFFFFFFFU));
}

TEST(MpegCrc, EveryLengthAndAlignmentMatchesTheBitwiseForm) {
    // A fixed seed, so a failing length and offset can be reproduced.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Offsets 0 to 3 start the data at different alignments; the lengths cover every tail of 0 to
    // 15 bytes and several whole blocks.
    for (size_t offset = 0; offset < 4; ++offset) {
        for (size_t n = 0; n + offset <= 200; ++n) {
            // Every third length uses the section start value; the rest start from a random
            // register, which tests continuation from any earlier value.
            const uint32_t start = n % 3 == 0 ? 0xFFFFFFFFU : static_cast<uint32_t>(rng());
            ASSERT_EQ(bitwise(data.data() + offset, n, start), crc32_16bytes(data.data() + offset, n, start))
                << "offset " << offset << " length " << n;
        }
    }
    // Split runs continue one another.
    EXPECT_EQ(crc32_16bytes(data.data(), 300, 0xFFFFFFFFU),
              crc32_16bytes(data.data() + 37, 263, crc32_16bytes(data.data(), 37, 0xFFFFFFFFU)));
}

TEST(MpegCrc, SectionClosedByLibdvbpsiGivesZeroAndABitFlipDoesNot) {
    dvbpsi_t* handle = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    ASSERT_NE(nullptr, handle);
    dvbpsi_pat_t pat;
    // A PAT with stream id 0x1234, version 5, current, and forty programs.
    dvbpsi_pat_init(&pat, 0x1234, 5, true);
    for (uint16_t program = 1; program <= 40; ++program) dvbpsi_pat_program_add(&pat, program, 0x100 + program);
    // Up to 253 programs per section are allowed, so all forty fit in one section.
    dvbpsi_psi_section_t* section = dvbpsi_pat_sections_generate(handle, &pat, 253);
    ASSERT_NE(nullptr, section);
    // The payload length plus the four CRC_32 bytes libdvbpsi writes after it.
    const size_t n = static_cast<size_t>(section->p_payload_end - section->p_data) + 4;
    std::vector<uint8_t> bytes(section->p_data, section->p_data + n);
    // Run over its own CRC field, a correct section leaves the register at 0.
    EXPECT_EQ(0U, crc32_16bytes(bytes.data(), bytes.size(), 0xFFFFFFFFU));
    // A single bit changed inside the section must change the result.
    bytes[9] ^= 0x10;
    EXPECT_NE(0U, crc32_16bytes(bytes.data(), bytes.size(), 0xFFFFFFFFU));
    dvbpsi_DeletePSISections(section);
    dvbpsi_pat_empty(&pat);
    dvbpsi_delete(handle);
}

}  // namespace
