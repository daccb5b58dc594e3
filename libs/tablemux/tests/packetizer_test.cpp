// The section packetizer, packet by packet, and its packets of
// libdvbpsi-generated tables listed by dvbinfo from a TS file.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <constants/si_tables.h>
#include <headendcommon/si_tables.h>
#include <platform/files.h>
#include <testsupport/testsupport.h>

#include "dvbpsi_peer.h"
#include "platform/dvbpsithrift.h"
#include "tablemux/packetizer.h"

using vornal::SectionPacketizer;

namespace {

// A libdvbpsi section list of the given lengths, each section's bytes
// counting up from its index; with `syntax` the last 4 bytes of a section
// follow p_payload_end as its CRC_32.
struct SectionList {
    // Head of the linked list; the destructor frees the whole list with dvbpsi_DeletePSISections.
    dvbpsi_psi_section_t* first = nullptr;
    std::string bytes;  // every section back to back

    // Each section asks for length + 8 bytes of data, more than is written into it.
    SectionList(std::initializer_list<size_t> lengths, bool syntax = false) {
        dvbpsi_psi_section_t** tail = &first;
        int index = 0;
        for (size_t length : lengths) {
            dvbpsi_psi_section_t* s = dvbpsi_NewPSISection(static_cast<int>(length + 8));
            s->p_next = nullptr;
            s->b_syntax_indicator = syntax;
            // Bytes are index * 31 + i truncated to 8 bits. For example, section 1's byte 230 is
            // (31 + 230) & 0xFF = 5, so sections differ and a wrong section order shows in the
            // payload.
            for (size_t i = 0; i < length; ++i) s->p_data[i] = static_cast<uint8_t>(index * 31 + i);
            s->p_payload_start = s->p_data;
            // With `syntax`, the payload end stops 4 bytes short. The "CRC_32 after the payload
            // end counted" case still expects all 200 bytes packetized.
            s->p_payload_end = s->p_data + length - (syntax ? 4 : 0);
            bytes.append(reinterpret_cast<const char*>(s->p_data), length);
            *tail = s;
            // Keeping the address of the last p_next appends in order without walking the list.
            tail = &s->p_next;
            ++index;
        }
    }
    ~SectionList() { dvbpsi_DeletePSISections(first); }
};

// Reads the byte unsigned so comparisons with hex constants hold where char is signed.
uint8_t at(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

}  // namespace

TEST(Packetizer, SectionsBecomePacketsByteForByte) {
    struct Case {
        const char* what;
        std::initializer_list<size_t> lengths;
        bool syntax;
        uint8_t cc;
        // The first packet of a section carries 183 section bytes after its pointer_field; a
        // continuing packet carries up to 184.
        std::vector<size_t> sectionBytesPerPacket;  // 0: a packet continuing a section
    };
    // Example: 1024 = 183 + 4 × 184 + 105, six packets; 200 = 183 + 17; 184 leaves 1 byte for a
    // second packet.
    const Case cases[] = {
        {"183 bytes: one packet without stuffing", {183}, false, 0, {183}},
        {"184 bytes: a second packet of 1 byte", {184}, false, 0, {183, 1}},
        {"1024 bytes: six packets", {1024}, false, 0, {183, 184, 184, 184, 184, 105}},
        {"CRC_32 after the payload end counted", {200}, true, 0, {183, 17}},
        {"two sections of 20 bytes: a packet each", {20, 20}, false, 0, {20, 20}},
        {"the counter wraps inside a section", {1024}, false, 14, {183, 184, 184, 184, 184, 105}},
        {"a counter above 15 keeps its low bits", {10}, false, 0x13, {10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SectionList list(c.lengths, c.syntax);
        // The "kept" prefix checks that packetizing appends to `out` rather than replacing it.
        std::string out = "kept";
        // A zero counter goes through the class's packetize, which takes no counter, so those
        // cases expect counters from 0; the others pass the starting counter to the free function.
        const size_t bytes = c.cc == 0 ? SectionPacketizer::packetize(0x0ABC, out, list.first)
                                       : vornal::packetize(0x0ABC, c.cc, out, list.first);
        EXPECT_EQ(bytes, list.bytes.size());
        ASSERT_EQ(out.size(), 4 + 188 * c.sectionBytesPerPacket.size());
        EXPECT_EQ(out.substr(0, 4), "kept");
        std::string payload;
        size_t packetIndex = 0;
        size_t sectionStart = 0;
        for (size_t p = 0; p < c.sectionBytesPerPacket.size(); ++p) {
            SCOPED_TRACE(p);
            const std::string pkt = out.substr(4 + 188 * p, 188);
            // A packet starts a section when the payload so far ends exactly on a section
            // boundary; only then does it carry PUSI 0x40 and a pointer_field.
            const bool first = sectionStart == payload.size();
            EXPECT_EQ(at(pkt, 0), 0x47);
            EXPECT_EQ(at(pkt, 1), (first ? 0x40 : 0x00) | 0x0A);
            EXPECT_EQ(at(pkt, 2), 0xBC);
            // The counter rises once per packet across sections and keeps its low 4 bits: from 14
            // it runs 14, 15, 0, 1, 2, 3, and 0x13 gives 3.
            EXPECT_EQ(at(pkt, 3), 0x10 | ((c.cc + packetIndex) & 0x0F));
            size_t data = 4;
            if (first) {
                EXPECT_EQ(at(pkt, data), 0x00);  // pointer_field
                ++data;
            }
            const size_t n = c.sectionBytesPerPacket[p];
            payload += pkt.substr(data, n);
            // The rest of each packet is 0xFF stuffing, so two 20-byte sections take two packets
            // rather than sharing one.
            EXPECT_EQ(pkt.substr(data + n), std::string(188 - data - n, '\xFF'));
            ++packetIndex;
            // The next packet starts a new section when this one ended one.
            size_t end = 0;
            // Running sums of the section lengths; when one equals the payload gathered, the next
            // packet begins a new section.
            for (size_t length : c.lengths) {
                end += length;
                if (end == payload.size()) sectionStart = payload.size();
            }
        }
        EXPECT_EQ(payload, list.bytes);
    }

    std::string out;
    // An empty list gives 0 bytes and leaves `out` untouched.
    EXPECT_EQ(SectionPacketizer::packetize(0x20, out, nullptr), 0u);
    EXPECT_TRUE(out.empty());
}

TEST(Packetizer, CaSectionsReadyPacketsNullPacketAndSectionCount) {
    // A CA message in section form, the counter given.
    std::string out;
    // 190 bytes: 183 go in the first packet after the pointer_field and 7 in the second, then 184
    // − 7 = 177 bytes of stuffing; counter 5 gives 0x15, then 0x16.
    EXPECT_EQ(SectionPacketizer::packetizeCASection(0x0021, 5, out, std::string(190, '\x80')), 190u);
    ASSERT_EQ(out.size(), 2 * 188u);
    EXPECT_EQ(peer::hex(out.substr(0, 5)), "47 40 21 15 00");
    EXPECT_EQ(peer::hex(out.substr(188, 4)), "47 00 21 16");
    EXPECT_EQ(out.substr(188 + 4 + 7), std::string(177, '\xFF'));
    // An empty one still gives a packet: pointer_field 0 and stuffing.
    out.clear();
    // Even an empty section yields one packet with pointer_field 0 and stuffing.
    SectionPacketizer::packetizeCASection(0x0021, 0, out, "");
    ASSERT_EQ(out.size(), 188u);
    EXPECT_EQ(peer::hex(out.substr(0, 5)), "47 40 21 10 00");
    EXPECT_EQ(out.substr(5), std::string(183, '\xFF'));

    // Ready packets get the PID, the top bits of byte 1 kept.
    std::string ready;
    for (int i = 0; i < 3; ++i) {
        std::string pkt(188, static_cast<char>(i));
        pkt[0] = 0x47;
        // Byte 1 has all PID bits set. pidify replaces the low 5 bits and byte 2 with the new PID
        // and keeps the top three bits: 0x5F becomes 0x41 and 0xBF becomes 0xA1, while byte 3 is
        // left as 0x17.
        pkt[1] = static_cast<char>(i == 0 ? 0x5F : 0xBF);
        pkt[2] = static_cast<char>(0xFF);
        pkt[3] = static_cast<char>(0x17);
        ready += pkt;
    }
    // The "x" prefix again checks appending.
    out = "x";
    SectionPacketizer::pidifyTSPackets(0x0100, out, ready);
    ASSERT_EQ(out.size(), 1 + 3 * 188u);
    EXPECT_EQ(peer::hex(out.substr(1, 4)), "47 41 00 17");
    EXPECT_EQ(peer::hex(out.substr(1 + 188, 4)), "47 A1 00 17");
    EXPECT_EQ(peer::hex(out.substr(1 + 2 * 188, 4)), "47 A1 00 17");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out.substr(1 + 188 * i + 4, 184), ready.substr(188 * i + 4, 184));

    // The null packet.
    out.clear();
    // PID 0x1FFF, counter 0, payload only, all stuffing; the call returns 0.
    EXPECT_EQ(SectionPacketizer::getNULLPacket(out), 0);
    EXPECT_EQ(out, std::string("\x47\x1F\xFF\x10", 4) + std::string(184, '\xFF'));

    SectionList three({10, 10, 10});
    // Counts the sections along p_next; a null list counts 0.
    EXPECT_EQ(SectionPacketizer::getNumberOfSectionsInSubtable(three.first), 3);
    EXPECT_EQ(SectionPacketizer::getNumberOfSectionsInSubtable(nullptr), 0);
}

TEST(Packetizer, DvbinfoListsTheTablesOfAFile) {
    using namespace vornal::thrift::dvb_tables;
    // One libdvbpsi handle generates every table of the loop and is deleted after it.
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    std::string ts;
    // Each generated section list is appended to `ts` as packets on its PID and then freed.
    auto add = [&ts](uint16_t pid, dvbpsi_psi_section_t* sections) {
        ASSERT_NE(sections, nullptr);
        SectionPacketizer::packetize(pid, ts, sections);
        dvbpsi_DeletePSISections(sections);
    };
    // Three turns, so the file carries each table three times.
    for (int turn = 0; turn < 3; ++turn) {
        PAT pat;
        pat.tsid = 0x0010;
        pat.currentNext = true;
        PATProgram program;
        program.number = 0x0102;
        program.pid = 0x0100;
        pat.programs = {program};
        dvbpsi_pat_t* p = t2dPAT(pat);
        // The last argument caps the programs per PAT section.
        add(0x0000, dvbpsi_pat_sections_generate(h, p, 100));
        dvbpsi_pat_delete(p);

        PMT pmt;
        pmt.programNumber = 0x0102;
        pmt.currentNext = true;
        pmt.pcrPid = 0x0101;
        PMTES video;
        video.type = 0x02;
        video.pid = 0x0101;
        pmt.es = {video};
        dvbpsi_pmt_t* m = t2dPMT(pmt);
        add(0x0100, dvbpsi_pmt_sections_generate(h, m));
        dvbpsi_pmt_delete(m);

        SDT sdt;
        sdt.tableId = 0x42;
        sdt.extension = 0x0010;
        sdt.currentNext = true;
        sdt.origNetworkId = 0x2174;
        SDTService service;
        service.serviceId = 0x0102;
        service.runningStatus = 4;
        service.descriptors = {peer::descriptor(0x48, std::string("\x01\x04Prov\x03Uno", 10))};
        sdt.services = {service};
        dvbpsi_sdt_t* s = t2dSDT(sdt);
        add(0x0011, dvbpsi_sdt_sections_generate(h, s));
        dvbpsi_sdt_delete(s);

        EIT eit;
        eit.tableId = 0x4E;
        eit.serviceId = 0x0102;
        eit.currentNext = true;
        eit.tsid = 0x0010;
        eit.origNetworkId = 0x2174;
        eit.lastTableId = 0x4E;
        EITEvent event;
        event.eventId = 1;
        event.startTime = 0xE26E203000LL;
        event.duration = 0x013000;
        event.runningStatus = 4;
        event.descriptors = {peer::descriptor(0x4D, std::string("spa\x03New\x00", 8))};
        eit.events = {event};
        dvbpsi_eit_t* e = t2dEIT(eit);
        add(0x0012, dvbpsi_eit_sections_generate(h, e, 0x4E));
        dvbpsi_eit_delete(e);
    }
    dvbpsi_delete(h);

    // libdvbpsi 1.3.3's TOT generator writes a section_length without the
    // CRC_32, so the TOT comes from the headend library's builder.
    vornal::test::ScratchRoot root;
    vornal::tTOT tot;
    tot.vectorTOTconf = {"ESP", "3600 7200 1774746000"};
    // The builder must return 1; the TOT section it writes is read back from the SI table file on
    // the next line.
    ASSERT_EQ(tot.generarTOT(0xE26E203000ULL, true), 1);
    std::vector<char> raw;
    vornal::read_char_vector_from_file(vornal::PATH_SI_TABLE_FILES + vornal::SI_TOT_TABLE, raw);
    // The raw TOT section goes out on PID 0x0014 in section form, counter 0.
    SectionPacketizer::packetizeCASection(0x0014, 0, ts, std::string(raw.begin(), raw.end()));

    const std::string file = root.path() + "/out.ts";
    std::ofstream(file, std::ios::binary) << ts;
    std::string listing;
    // dvbinfo must exit with 0; its whole listing is printed on failure.
    ASSERT_EQ(vornal::test::runCommand("dvbinfo -f " + vornal::test::shellQuote(file) + " --summary=table 2>&1", &listing), 0)
        << listing;
    for (const char* table : {"PAT", "PMT", "SDT", "EIT", "TOT"}) EXPECT_NE(listing.find(table), std::string::npos) << table << "\n" << listing;
    // 258 is program number 0x0102 in decimal.
    EXPECT_NE(listing.find("258"), std::string::npos) << listing;  // program 0x0102
}
