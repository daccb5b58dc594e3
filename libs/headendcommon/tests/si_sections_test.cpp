// Section writers: the byte layout of each kind, the form without version,
// the CRC, and appending to a buffer that already holds bytes.
#include <gtest/gtest.h>

#include "si_psi_support.h"  // libdvbpsi base headers first


#include <headendcommon/dvbutils.h>
#include <headendcommon/si_sections.h>


using namespace vornal;
using sitest::hex;

namespace {

// The smallest NIT the writer takes. section_length 13 covers the network id, the version byte,
// the two section numbers, the two empty 16-bit loop lengths and the 4-byte CRC, so the section is
// 16 bytes. generar_crc runs last because the CRC covers every field set before it.
std::unique_ptr<SISectionNIT> minimalNit() {
    auto s = std::make_unique<SISectionNIT>();
    s->section_syntax_indicator = 1;
    s->length = 13;
    s->network_id = 1;
    s->version_number = 3;
    s->current_next_indicator = 1;
    s->generar_crc();
    return s;
}

}  // namespace

// Byte 5, C7, is 0xC0 | (3 << 1) | 1, which is version 3 with current_next set. An MPEG CRC-32 run
// over a section including its own CRC comes out 0.
TEST(SiSections, MinimalNitIsByteExactWithItsCrc) {
    auto s = minimalNit();
    std::vector<char> out;
    EXPECT_EQ(s->copy_section_to_buffer(out, false), 16);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(hex(out), "40 F0 0D 00 01 C7 00 00 F0 00 F0 00 9C B7 E9 D3");
    // libdvbpsi checks the CRC on its own.
    const auto dec = sitest::decodeSections(out);
    EXPECT_TRUE(dec.errors.empty());
    ASSERT_EQ(dec.nits.size(), 1u);
    EXPECT_EQ(dec.nits[0].network_id, 1);
    EXPECT_EQ(dec.nits[0].version, 3);
    EXPECT_EQ(mpeg_crc(0xFFFFFFFFUL, out, out.size()), 0UL);

    // With true the writer drops the version: C1 keeps only 0xC0 and current_next. The CRC field
    // is written as zeros, and the length bytes stay as they were.
    std::vector<char> bare;
    s->copy_section_to_buffer(bare, true);
    EXPECT_EQ(hex(bare), "40 F0 0D 00 01 C1 00 00 F0 00 F0 00 00 00 00 00");
}

TEST(SiSections, AppendingKeepsWhatTheBufferHolds) {
    auto s = minimalNit();
    // The name has 200 characters. The network loop grows by the descriptor's length plus 2 for
    // its tag and length bytes, and section_length grows by the same amount, so the CRC is
    // generated again afterwards.
    auto d = std::make_shared<DescriptorNetworkName>(std::string(1000, 'x').substr(0, 200));
    s->network_descriptors.push_back(d);
    s->network_descriptors_length = static_cast<unsigned short>(d->length + 2);
    s->length = static_cast<unsigned short>(13 + s->network_descriptors_length);
    s->generar_crc();

    std::vector<char> out = sitest::bytes({0xAB, 0xCD, 0xEF});
    // The writer appends after the three marker bytes and returns section_length + 3. The zero CRC
    // over the slice alone shows the markers take no part in the CRC.
    const unsigned short n = s->copy_section_to_buffer(out, false);
    EXPECT_EQ(n, out.size() - 3);
    EXPECT_EQ(n, s->length + 3);
    EXPECT_EQ(hex(std::vector<char>(out.begin(), out.begin() + 3)), "AB CD EF");
    const std::vector<char> section(out.begin() + 3, out.end());
    EXPECT_EQ(mpeg_crc(0xFFFFFFFFUL, section, section.size()), 0UL);
}

TEST(SiSections, SdtActualOtherAndServiceFlags) {
    SISectionSDT s;
    s.section_syntax_indicator = 1;
    s.current_next_indicator = 1;
    s.transport_stream_id = 0x0010;
    s.original_network_id = 0x2174;
    s.version_number = 7;
    auto both = std::make_shared<SDTServices>(0x0101, 1, 1, 4, 0);
    auto pfOnly = std::make_shared<SDTServices>(0x0102, 0, 1, 4, 1);
    s.services.push_back(both);
    s.services.push_back(pfOnly);
    // 12 is an SDT without services, as EmptyOutputIsOneEmptySection shows, and each service entry
    // without descriptors adds 5 bytes.
    s.length = 12 + 10;
    s.generar_crc();

    std::vector<char> actual, other;
    s.copy_section_to_buffer(actual, false);
    // The Other form changes only the table id, 0x46 in place of 0x42; every byte from byte 1 on
    // is compared equal.
    s.copy_section_to_buffer_Other(other, false, true);
    EXPECT_EQ(static_cast<unsigned char>(actual[0]), 0x42);
    EXPECT_EQ(static_cast<unsigned char>(other[0]), 0x46);
    EXPECT_EQ(std::vector<char>(actual.begin() + 1, actual.end()), std::vector<char>(other.begin() + 1, other.end()));
    // The entries start at byte 11. FF has both EIT flags set and FD only present/following. 80 is
    // running status 4 in the top three bits, and 90 adds free_CA_mode as bit 4.
    EXPECT_EQ(hex(std::vector<char>(actual.begin() + 11, actual.begin() + 21)), "01 01 FF 80 00 01 02 FD 90 00");
}

TEST(SiSections, TotWritesItsLoopAloneOrTheWholeSection) {
    SISectionTOT s;
    std::vector<char> loop;
    // With the third argument false only the loop length field is written: F0 00 for an empty
    // loop.
    EXPECT_EQ(s.copy_section_to_buffer(loop, false, false), 2);
    EXPECT_EQ(hex(loop), "F0 00");

    s.UTC_time = 0xE26E123456ULL;
    // section_length 11 holds the 5-byte UTC, the 2-byte loop length and the CRC. Byte 1 reads 70
    // because the TOT has no section syntax, so the whole section is 14 bytes.
    s.length = 11;
    s.generar_crc();
    std::vector<char> whole;
    EXPECT_EQ(s.copy_section_to_buffer(whole, true), 14);
    EXPECT_EQ(hex(std::vector<char>(whole.begin(), whole.begin() + 10)), "73 70 0B E2 6E 12 34 56 F0 00");
    EXPECT_EQ(mpeg_crc(0xFFFFFFFFUL, whole, whole.size()), 0UL);
}

TEST(SiSections, FindDescriptorByTag) {
    SIVectorDescriptores v;
    EXPECT_EQ(v.find_descriptor(v.begin(), v.end(), 0x43), v.end());
    v.push_back(std::make_shared<DescriptorNetworkName>("a"));
    v.push_back(std::make_shared<DescriptorPrivateDataSpecifier>(0x29));
    v.push_back(std::make_shared<DescriptorPrivateDataSpecifier>(0x28));
    // find_descriptor returns the first match in [first, last), or last if there is none; starting
    // at begin() + 2 skips the first 0x5F.
    EXPECT_EQ(v.find_descriptor(v.begin(), v.end(), 0x5F) - v.begin(), 1);
    EXPECT_EQ(v.find_descriptor(v.begin() + 2, v.end(), 0x5F) - v.begin(), 2);
    EXPECT_EQ(v.find_descriptor(v.begin(), v.end(), 0x43), v.end());
}
