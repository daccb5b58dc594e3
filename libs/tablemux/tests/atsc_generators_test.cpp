// The ATSC section generators: master guide, terrestrial and cable virtual
// channel and system time tables made from the converters' tables are read
// back by libdvbpsi's own ATSC decoders, with valid CRC_32s.
#include <gtest/gtest.h>

#include "dvbpsi_peer.h"
#include "platform/dvbpsithrift.h"
#include "tablemux/atsc_generators.h"

using namespace peer;

namespace {

// Owns one libdvbpsi handle per generation. The destructor releases it on every exit from the
// scope, including when an ASSERT returns early from a test.
struct Handle {
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    ~Handle() { dvbpsi_delete(h); }
};

// Converts the test-side MGT into a libdvbpsi table and generates its sections. If the conversion
// fails, or the generator yields no sections, the result is an empty list. The converted table is
// deleted after its sections are taken.
std::list<std::string> generateMGT(const MGT& in) {
    Handle h;
    dvbpsi_atsc_mgt_t* t = t2dMGT(in);
    if (t == nullptr) return {};
    auto out = takeSections(vornal::dvbpsi_mgt_sections_generate(h.h, t));
    dvbpsi_atsc_DeleteMGT(t);
    return out;
}

// Same path as generateMGT, for VCTs. Callers test the empty list to tell a refused table from a
// generated one.
std::list<std::string> generateVCT(const VCT& in) {
    Handle h;
    dvbpsi_atsc_vct_t* t = t2dVCT(in);
    if (t == nullptr) return {};
    auto out = takeSections(vornal::dvbpsi_vct_sections_generate(h.h, t));
    dvbpsi_atsc_DeleteVCT(t);
    return out;
}

// Every section whole, with its private indicator and a valid CRC_32.
void expectWellFormed(const std::list<std::string>& sections, int tableId) {
    // Counts the sections in list order. Each section must carry this count as its section_number
    // at byte 6, and the list size minus one as last_section_number at byte 7, so the generator
    // has to hand them back in section order.
    int number = 0;
    for (const std::string& s : sections) {
        SCOPED_TRACE(number);
        ASSERT_GE(s.size(), 12u);
        EXPECT_EQ(uint8_t(s[0]), tableId);
        EXPECT_EQ(uint8_t(s[1]) & 0xF0, 0xF0);  // syntax, private indicator, reserved
        // section_length is the low 12 bits of bytes 1 and 2 and counts every byte after byte 2.
        // For example, bytes F0 11 give 0x011 = 17, so the section must be 3 + 17 = 20 bytes long.
        EXPECT_EQ(s.size(), 3u + (((uint8_t(s[1]) & 0x0F) << 8) | uint8_t(s[2])));
        // The MPEG-2 CRC_32 taken over a whole section, its own CRC_32 included, comes out zero
        // only when the stored CRC matches.
        EXPECT_EQ(crc32(s), 0u) << hex(s);
        EXPECT_EQ(uint8_t(s[6]), number);
        EXPECT_EQ(uint8_t(s[7]), sections.size() - 1);
        ++number;
    }
}

// Builds one MGT table-type entry. The descriptors are moved in, so callers can pass temporaries.
MGTTBL mgtEntry(int type, int pid, int version, int bytes, std::vector<Descriptor> ds = {}) {
    MGTTBL e;
    e.table_type = type;
    e.table_type_pid = pid;
    e.table_type_version = version;
    e.number_bytes = bytes;
    e.descriptors = std::move(ds);
    return e;
}

// The three flags come from the low bits of program. Program 6 gives hidden and hide_guide but no
// access control, and 0xFFFF sets all three. source_id takes the low 12 bits, so 0xFFFF gives
// 0x1FFF.
VCTChannel channel(const std::string& name, int major, int minor, int program, std::vector<Descriptor> ds = {}) {
    VCTChannel c;
    c.short_name = name;
    c.major_number = major;
    c.minor_number = minor;
    c.modulation = 0x04;
    c.carrier_freq = 473000000;
    c.channel_tsid = 0x0A01;
    c.program_number = program;
    c.etm_location = 1;
    c.access_controlled = (program & 1) != 0;
    c.hidden = (program & 2) != 0;
    c.hide_guide = (program & 4) != 0;
    c.service_type = 0x02;
    c.source_id = 0x1000 + (program & 0x0FFF);
    c.descriptors = std::move(ds);
    return c;
}

// cable_vct follows the table id alone, so the same channels can be checked as a terrestrial table
// (0xC8) and a cable table (0xC9).
VCT vct(int tableId, std::vector<VCTChannel> channels, std::vector<Descriptor> ds = {}) {
    VCT t;
    t.tableId = tableId;
    t.extension = 0x0A01;
    t.version = 7;
    t.currentNext = true;
    t.protocol = 0;
    t.cable_vct = tableId == 0xC9;
    t.vctchannels = std::move(channels);
    t.descriptors = std::move(ds);
    return t;
}

}  // namespace

TEST(AtscGenerators, MasterGuideTable) {
    MGT mgt;
    mgt.tableId = 0xC7;
    mgt.version = 3;
    mgt.currentNext = true;
    // The entries reach the edges of their fields: the largest positive byte count, a 255-byte
    // descriptor and an empty descriptor.
    mgt.mgttbls = {mgtEntry(0x0000, 0x1FFB, 7, 540), mgtEntry(0x0002, 0x1FFB, 3, 320),
                   mgtEntry(0x0100, 0x1D00, 31, 4000, {descriptorOfSize(0x80, 12), descriptor(0x81, "")}),
                   mgtEntry(0xFFFF, 0x0000, 0, 0x7FFFFFFF)};
    mgt.descriptors = {descriptorOfSize(0xA0, 255)};
    // An MGT with no entries and no descriptors must still make exactly one section.
    MGT none = mgt;
    none.mgttbls.clear();
    none.descriptors.clear();
    for (const MGT& in : {mgt, none}) {
        SCOPED_TRACE(in.mgttbls.size());
        const auto sections = generateMGT(in);
        ASSERT_EQ(sections.size(), 1u);
        expectWellFormed(sections, 0xC7);
        const auto decoded = decodeSI(packets(sections, 0x1FFB));
        EXPECT_TRUE(decoded.errors.empty());
        ASSERT_EQ(decoded.mgts.size(), 1u);
        // libdvbpsi 1.3.3's decoder skips the descriptors after the table
        // loop: they are checked as the bytes before the CRC_32.
        MGT withoutTail = in;
        withoutTail.descriptors.clear();
        EXPECT_EQ(decoded.mgts[0], withoutTail) << decoded.mgts[0] << "\n" << in;
        const std::string& s = sections.front();
        // The expected top-level descriptor loop sits just before the 4 CRC_32 bytes, so it is cut
        // from that position at its own length.
        const std::string tail = descriptorLoop(in.descriptors);
        EXPECT_EQ(hex(s.substr(s.size() - 4 - tail.size(), tail.size())), hex(tail));
    }
}

TEST(AtscGenerators, VirtualChannelTablesTerrestrialAndCable) {
    // These channels cover a name of non-ASCII bytes, major and minor numbers at 1023, program
    // 0xFFFF and an empty name.
    std::vector<VCTChannel> few = {channel("KABC-HD", 7, 1, 1, {descriptor(0xA1, std::string("\xE1\x01\xFF", 3))}),
                                   channel("\xC3\x91TV\xF0\x9F\x93\xBA!", 1023, 1023, 0xFFFF), channel("", 7, 3, 6)};
    few[1].path_select = true;
    few[1].out_of_band = true;
    few[1].etm_location = 3;
    few[1].service_type = 0x3F;
    // This carrier frequency is the largest value that fits in 32 bits.
    few[1].carrier_freq = 0xFFFFFFFFLL;
    // Forty channels need two sections.
    std::vector<VCTChannel> many;
    for (int i = 1; i <= 40; ++i) many.push_back(channel("CH" + std::to_string(i), 20, i, i, {descriptorOfSize(0xA0, 3)}));
    struct Case {
        const char* what;
        VCT in;
        size_t sections;
    };
    const Case cases[] = {
        {"terrestrial", vct(0xC8, few, {descriptorOfSize(0xA0, 8)}), 1},
        {"cable", vct(0xC9, few), 1},
        {"no channel", vct(0xC8, {}), 1},
        {"terrestrial in two sections", vct(0xC8, many, {descriptorOfSize(0xAD, 200)}), 2},
        {"cable in two sections", vct(0xC9, many), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto sections = generateVCT(c.in);
        ASSERT_EQ(sections.size(), c.sections);
        expectWellFormed(sections, c.in.tableId);
        // No generated VCT section may exceed 1024 bytes, including those split across two
        // sections.
        for (const std::string& s : sections) EXPECT_LE(s.size(), 1024u);
        const auto decoded = decodeSI(packets(sections, 0x1FFB));
        EXPECT_TRUE(decoded.errors.empty());
        ASSERT_EQ(decoded.vcts.size(), 1u);
        // The decoded table must equal the input field by field, descriptors and channel flags
        // included.
        EXPECT_EQ(decoded.vcts[0], c.in) << decoded.vcts[0] << "\n" << c.in;
    }
}

TEST(AtscGenerators, SystemTimeTable) {
    Handle h;
    dvbpsi_atsc_stt_t* stt = dvbpsi_atsc_NewSTT(0xCD, 0, 0, true);
    stt->i_system_time = 1384035218;  // Unix time 1,700,000,000
    stt->i_gps_utc_offset = 18;
    stt->i_daylight_savings = 0x8102;
    const auto sections = takeSections(vornal::dvbpsi_stt_sections_generate(h.h, stt));
    dvbpsi_atsc_DeleteSTT(stt);
    ASSERT_EQ(sections.size(), 1u);
    expectWellFormed(sections, 0xCD);
    // Header, protocol_version 0, system_time, GPS_UTC_offset, daylight_saving.
    EXPECT_EQ(hex(sections.front().substr(0, 16)), "CD F0 11 00 00 C1 00 00 00 52 7E B3 92 12 81 02");
    // A section of at most 183 bytes fits in one packet's payload together with its pointer field.
    ASSERT_LE(sections.front().size(), 183u);  // one packet
    const auto decoded = decodeSI(packets(sections, 0x1FFB));
    ASSERT_EQ(decoded.stts.size(), 1u);
    EXPECT_EQ(decoded.stts[0].system_time, 1384035218);
    EXPECT_EQ(decoded.stts[0].gps_utc_offset, 18);
    // daylight_saving is checked in the bytes above: libdvbpsi 1.3.3's
    // decoder keeps only its low byte.
    EXPECT_TRUE(decoded.stts[0].descriptors.empty());
}

TEST(AtscGenerators, WhatCannotBeGeneratedGivesNull) {
    Handle h;
    // More than a master guide table section holds.
    MGT big;
    big.tableId = 0xC7;
    // Sixteen such entries are refused and fifteen fit, which places the section limit between the
    // two counts.
    for (int i = 0; i < 16; ++i) big.mgttbls.push_back(mgtEntry(i, 0x1D00, 0, 1, {descriptorOfSize(0x80, 255)}));
    EXPECT_TRUE(generateMGT(big).empty());
    big.mgttbls.pop_back();
    EXPECT_EQ(generateMGT(big).size(), 1u);
    // A channel whose descriptors alone overflow a section, additional
    // descriptors over their 10-bit length.
    EXPECT_TRUE(generateVCT(vct(0xC8, {channel("A", 1, 1, 1, std::vector<Descriptor>(4, descriptorOfSize(0xA0, 255)))})).empty());
    // Five additional descriptors of at least 255 bytes each total at least 1275 bytes. That is
    // past the 1023 bytes a 10-bit length can hold.
    EXPECT_TRUE(generateVCT(vct(0xC8, {}, std::vector<Descriptor>(5, descriptorOfSize(0xA0, 255)))).empty());
    // No handle or no table.
    dvbpsi_atsc_mgt_t* mgt = t2dMGT(MGT());
    ASSERT_NE(mgt, nullptr);
    EXPECT_EQ(vornal::dvbpsi_mgt_sections_generate(nullptr, mgt), nullptr);
    dvbpsi_atsc_DeleteMGT(mgt);
    EXPECT_EQ(vornal::dvbpsi_mgt_sections_generate(h.h, nullptr), nullptr);
    EXPECT_EQ(vornal::dvbpsi_vct_sections_generate(h.h, nullptr), nullptr);
    EXPECT_EQ(vornal::dvbpsi_stt_sections_generate(h.h, nullptr), nullptr);
}
