// ATSC PSIP streams (one carousel on 0x1FFB, the counter kept across an
// empty spell, the generated STT read back by libdvbpsi, the daylight_saving
// field), and a whole output played through the muxer to a loopback
// receiver, whose TS file dvbinfo reads without a continuity error.
#include <gtest/gtest.h>

#include <set>

#include <testsupport/testsupport.h>

#include "dvbpsi_peer.h"
#include "mux_harness.h"
#include "platform/dvbpsithrift.h"
#include "platform/timefuncs.h"
#include "tablemux/atsc_generators.h"
#include "tablemux/packet_sources.h"
#include "tablemux/packetizer.h"
#include "tablemux/psip_streams.h"
#include "tablemux/service_mux.h"
#include "tablemux/table_streams.h"

using namespace muxtest;
using vornal::PSIPStreams;
using vornal::serviceMux;
using vornal::thrift::dvb_tables::LocalTimeOffset;

namespace {

// Members are initialised in declaration order, so fd, nowhere and clock already exist when muxer
// is built from them.
struct Bench {
    int fd = -1;
    sockaddr_in nowhere{};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<vornal::VBRmuxer> muxer =
        std::make_shared<vornal::VBRmuxer>(fd, reinterpret_cast<sockaddr*>(&nowhere), 1024, 7, clock);
};

// Fixes the Unix time that vornal::platformtime reports while this object is in scope, then
// installs an empty function again; the STT test checks a fill after the scope against
// time(nullptr).
struct PlatformClock {
    explicit PlatformClock(int64_t unix) { vornal::platformtime::setClock([unix] { return unix; }); }
    ~PlatformClock() { vornal::platformtime::setClock({}); }
};

// Every section built here gets the same fixed third and fourth arguments to peer::longSection;
// only table id, extension, section number, last section number and payload vary.
std::string section(int tableId, int extension, int number, int last, const std::string& payload) {
    return peer::longSection(tableId, extension, 1, true, number, last, payload);
}

std::string onePacket(uint16_t pid, const std::string& s) {
    std::string out;
    vornal::SectionPacketizer::packetizeCASection(pid, 0, out, s);
    return out;
}

// Big-endian 16-bit field, e.g. be16(0xE100) gives the two bytes 0xE1 0x00.
std::string be16(int v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

// Converts the thrift MGT to a libdvbpsi table, generates its sections and packetizes them on
// 0x1FFB into a string; the section list, the table and the handle are freed in reverse order of
// creation once the bytes are in out, so each call returns fresh packets.
std::string mgtPackets() {
    peer::MGT mgt;
    mgt.tableId = 0xC7;
    mgt.currentNext = true;
    peer::MGTTBL e;
    e.table_type = 0;
    e.table_type_pid = 0x1FFB;
    e.number_bytes = 100;
    mgt.mgttbls = {e};
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_atsc_mgt_t* t = vornal::thrift::dvb_tables::t2dMGT(mgt);
    dvbpsi_psi_section_t* s = vornal::dvbpsi_mgt_sections_generate(h, t);
    std::string out;
    vornal::SectionPacketizer::packetize(0x1FFB, out, s);
    dvbpsi_DeletePSISections(s);
    dvbpsi_atsc_DeleteMGT(t);
    dvbpsi_delete(h);
    return out;
}

std::string tvctPackets() {
    peer::VCT vct;
    vct.tableId = 0xC8;
    vct.extension = 0x0A01;
    vct.currentNext = true;
    peer::VCTChannel c;
    c.short_name = "KXYZ";
    c.major_number = 7;
    c.minor_number = 1;
    c.modulation = 4;
    c.channel_tsid = 0x0A01;
    c.program_number = 1;
    c.service_type = 2;
    c.source_id = 1;
    vct.vctchannels = {c};
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_atsc_vct_t* t = vornal::thrift::dvb_tables::t2dVCT(vct);
    dvbpsi_psi_section_t* s = vornal::dvbpsi_vct_sections_generate(h, t);
    std::string out;
    vornal::SectionPacketizer::packetize(0x1FFB, out, s);
    dvbpsi_DeletePSISections(s);
    dvbpsi_atsc_DeleteVCT(t);
    dvbpsi_delete(h);
    return out;
}

// The int arguments are narrowed to int16_t, so only values that fit 16 bits reach getDSTParams
// unchanged.
LocalTimeOffset offset(int polarity, int lto, int ltoNext, int64_t change) {
    LocalTimeOffset o;
    o.ltoPolarity = int16_t(polarity);
    o.lto = int16_t(lto);
    o.ltoNext = int16_t(ltoNext);
    o.utcTimeOfChange = change;
    return o;
}

// Reads four bytes as one big-endian 32-bit value, as the STT's system_time is stored.
uint32_t be32At(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

TEST(PSIPStreams, DaylightSavingParameters) {
    struct Case {
        const char* what;
        LocalTimeOffset offset;
        time_t now;
        uint16_t value;
    } cases[] = {
        {"-05:00 to -04:00 on 8 March 07:00 UTC, seen 1 March", offset(1, 0x0500, 0x0400, 0xEBD9070000), 1709294400,
         0x0802},
        {"-04:00 to -05:00 on 1 November 06:00 UTC, seen 15 October", offset(1, 0x0400, 0x0500, 0xECC7060000),
         1728993600, 0x8102},
        {"the same seen 1 October", offset(1, 0x0400, 0x0500, 0xECC7060000), 1727784000, 0x8000},
        {"the same at 05:00 UTC that day", offset(1, 0x0400, 0x0500, 0xECC7060000), 1730437200, 0x8102},
        {"the same at 06:00 UTC that day", offset(1, 0x0400, 0x0500, 0xECC7060000), 1730440800, 0x8000},
        {"-03:30 to -02:30 on 10 March 05:30 UTC", offset(1, 0x0330, 0x0230, 0xEBDB053000), 1709294400, 0x0A02},
        {"no change known", offset(1, 0x0500, 0x0400, 0), 1709294400, 0},
        {"a local time on the day before: 8 March 03:00 UTC at -05:00", offset(1, 0x0500, 0x0400, 0xEBD9030000),
         1709294400, 0x0716},
        {"+05:30 to +06:30 on 20 March 20:45 UTC: 21 March 02:15 local", offset(0, 0x0530, 0x0630, 0xEBE5204500),
         1709294400, 0x1502},
        {"+01:00 to +00:00 on 5 January 01:00 UTC, seen 20 December", offset(0, 0x0100, 0x0000, 0xED08010000),
         1734696000, 0x8502},
        {"the same seen 3 December", offset(0, 0x0100, 0x0000, 0xED08010000), 1733227200, 0x8000},
    };
    // Each expected value is compared with the case text as the failure message; the two 1
    // November cases an hour apart bracket the change (0x8102 before it, 0x8000 at it), and a zero
    // time of change gives 0.
    for (const Case& c : cases) EXPECT_EQ(vornal::getDSTParams(c.offset, c.now), c.value) << c.what;
}

TEST(PSIPStreams, TablesShareOneCarouselAndTheCounterGoesOn) {
    Bench b;
    serviceMux mux("atsc1", b.muxer);
    PSIPStreams& psip = *mux.psipStreams;
    struct Case {
        uint8_t tableId;
        uint32_t period;
    } periods[] = {{0xC7, 135}, {0xC8, 360}, {0xC9, 360}, {0xCA, 54000}, {0xCD, 900}, {0xCB, 10000}};
    // Each PSIP table id must report its own insertion period, checked before any table is added.
    for (const Case& c : periods) EXPECT_EQ(psip.getInsPeriod(c.tableId), c.period) << int(c.tableId);

    std::string mgt = mgtPackets(), tvct = tvctPackets();
    ASSERT_FALSE(mgt.empty());
    ASSERT_FALSE(tvct.empty());
    EXPECT_EQ(psip.newPSIPTable(0xC7, mgt, 1), 1);
    EXPECT_EQ(psip.newPSIPTable(0xC8, tvct, 1), 1);
    ASSERT_EQ(psip.size(), 2u);
    // MGT and TVCT both go to PID 0x1FFB and must share one carousel object, with one subtable
    // each.
    auto carousel = psip.findPSIPTable(0xC7)->carousel;
    EXPECT_EQ(carousel, psip.findPSIPTable(0xC8)->carousel);
    EXPECT_EQ(carousel->getPid(), 0x1FFB);
    EXPECT_EQ(carousel->GetNumberSubTables(), 2u);
    // Clearing one table removes only its subtable; the carousel stays linked while the TVCT
    // remains.
    psip.clearPSIPTable(0xC7);
    EXPECT_EQ(psip.findPSIPTable(0xC7), nullptr);
    EXPECT_EQ(carousel->GetNumberSubTables(), 1u);
    EXPECT_TRUE(carousel->isLinked());

    // Send a few packets, then clear everything: the counter is kept.
    uint8_t slot[188];
    int sent = 0;
    // Twenty steps of 500 ms on the manual clock; sent must pass 2 so the continuity counter has
    // moved before it is saved.
    for (int i = 0; i < 20; ++i) {
        int64_t next = b.clock->now() + 500 * MS;
        sent += carousel->get_packet(slot, b.clock->now(), next);
        b.clock->set(next);
    }
    ASSERT_GT(sent, 2);
    uint8_t last = carousel->GetLastCC();
    // The test's shared reference is dropped first so only the table set holds the carousel when
    // everything is cleared.
    carousel.reset();
    psip.clearAllPSIPTables();
    EXPECT_EQ(psip.size(), 0u);
    EXPECT_EQ(psip.getSavedCC(), last);
    EXPECT_EQ(b.muxer->getLinkedCount(), 0u);

    std::string again = mgtPackets();
    EXPECT_EQ(psip.newPSIPTable(0xC7, again, 1), 1);
    int64_t next = b.clock->now() + 500 * MS;
    ASSERT_TRUE(psip.findPSIPTable(0xC7)->carousel->get_packet(slot, b.clock->now(), next));
    // The continuity counter is the low nibble of byte 3; a new carousel on 0x1FFB must continue
    // from the saved one, e.g. last 15 gives 0.
    EXPECT_EQ(slot[3] & 15, (last + 1) & 15);

    // Refused: an empty table gives no entry.
    std::string empty;
    // An empty packet string is refused with 0 and leaves no entry.
    EXPECT_EQ(psip.newPSIPTable(0xCA, empty, 0), 0);
    EXPECT_EQ(psip.findPSIPTable(0xCA), nullptr);
}

TEST(PSIPStreams, SystemTimeTableMadeWhenSent) {
    Bench b;
    serviceMux mux("atsc1", b.muxer);
    PSIPStreams& psip = *mux.psipStreams;
    {
        PlatformClock at(1700000000);
        LocalTimeOffset o = offset(1, 0x0400, 0x0500, 0xECC7060000);  // seen in November 2023: outside the window
        // The STT is made from an offset rather than packets, so its subtable is marked generated
        // and filled when sent.
        EXPECT_EQ(psip.newPSIPTable(0xCD, o), 1);
        ASSERT_NE(psip.findPSIPTable(0xCD), nullptr);
        EXPECT_TRUE(psip.findPSIPTable(0xCD)->subtable->isGenerated());
        uint8_t slot[188];
        ASSERT_TRUE(psip.fillSTTData(slot));
        EXPECT_EQ(slot[0], 0x47);
        // The 13-bit PID spans the low five bits of byte 1 and all of byte 2.
        EXPECT_EQ(((slot[1] & 0x1F) << 8) | slot[2], 0x1FFB);
        // pointer_field is 0, so the section starts at byte 5 and system_time sits at bytes 14 to
        // 17.
        EXPECT_EQ(slot[5], 0xCD);
        // 1700000000 + 18 - 315964800 = 1384035218, the fixed Unix time moved to the GPS epoch
        // with the 18 s offset.
        EXPECT_EQ(be32At(slot + 14), 1384035218u);
        EXPECT_EQ(slot[18], 18);
        EXPECT_EQ(slot[19], 0x80);  // DS_status: the next change sets the clock back
        EXPECT_EQ(slot[20], 0x00);
        auto decoded = peer::decodeSI(std::string(reinterpret_cast<char*>(slot), 188));
        ASSERT_EQ(decoded.stts.size(), 1u);
        EXPECT_EQ(decoded.stts[0].system_time, 1384035218);
        EXPECT_EQ(decoded.stts[0].gps_utc_offset, 18);

        // A later request keeps the table and replaces the offset.
        vornal::SubTable* before = psip.findPSIPTable(0xCD)->subtable;
        // A second STT request reuses the existing subtable instead of adding one; only the stored
        // offset changes.
        EXPECT_EQ(psip.newPSIPTable(0xCD, offset(1, 0x0500, 0x0400, 0xEBD9070000)), 1);
        EXPECT_EQ(psip.findPSIPTable(0xCD)->subtable, before);
        EXPECT_EQ(psip.size(), 1u);
        EXPECT_EQ(psip.getLocalTimeOffsetInfo().lto, 0x0500);
    }
    // On the host clock: Unix time + 18 - 315964800, read by libdvbpsi.
    uint8_t slot[188];
    time_t before = time(nullptr);
    ASSERT_TRUE(psip.fillSTTData(slot));
    time_t after = time(nullptr);
    auto decoded = peer::decodeSI(std::string(reinterpret_cast<char*>(slot), 188));
    ASSERT_EQ(decoded.stts.size(), 1u);
    EXPECT_EQ(decoded.stts[0].gps_utc_offset, 18);
    // One second of slack on each side covers a second boundary passed between time() and the
    // fill.
    EXPECT_GE(decoded.stts[0].system_time, before + 18 - 315964800 - 1);
    EXPECT_LE(decoded.stts[0].system_time, after + 18 - 315964800 + 1);
}

// A whole output through the muxer: PAT, PMTs sharing a PID, SDT, EIT and
// PSIP with a generated STT.  dvbinfo reads the received file without a
// continuity counter discontinuity on any PID.
TEST(OutputStream, ReceivedFileHasNoContinuityError) {
    vornal::test::ScratchRoot root;
    Harness h;
    {
        serviceMux mux("out1", h.muxer);
        vornal::SimpleTable pat(h.muxer, 0x0000, mux.patPeriod);
        // Each PAT entry is program number then PID with three reserved bits: 0xE100 is PID 0x100,
        // so programs 1 and 2 share it and program 3 uses 0x101.
        std::string programs = be16(1) + be16(0xE100) + be16(2) + be16(0xE100) + be16(3) + be16(0xE101);
        std::string p = onePacket(0, section(0x00, 0x0A01, 0, 0, programs));
        pat.new_packetized_table(p);
        for (int program : {1, 2, 3}) {
            // Matches the PAT: program 3 on 0x101, the others on 0x100.
            uint16_t pid = program == 3 ? 0x101 : 0x100;
            // One elementary stream of type 0x02 on PID 0x200 + program, its info length zero
            // under the reserved bits of 0xF000.
            std::string es = std::string(1, '\x02') + be16(0xE000 | (0x200 + program)) + be16(0xF000);
            std::string pmt = onePacket(pid, section(0x02, program, 0, 0, be16(0xE000 | (0x200 + program)) +
                                                                             be16(0xF000) + es));
            ASSERT_EQ(mux.pmtStreams->newPMT(uint16_t(program), pid, pmt, 1, 30), 1);
        }
        // Service 1 followed by a flags byte and a 16-bit field with running status 4 and an empty
        // descriptor loop.
        std::string service = be16(1) + "\xFC" + be16(0x8000);
        std::string sdt = onePacket(0x11, section(0x42, 0x0A01, 0, 0, be16(0x20) + "\xFF" + service));
        ASSERT_EQ(mux.sdtStreams->newSDT(0x42, 0x0A01, 0x20, sdt, 1, 1, 30), 1);
        // EIT header fields after last_section_number: transport stream id, original network id,
        // segment last section number 1 and last table id 0x4E.
        std::string eitHead = be16(0x0A01) + be16(0x20) + "\x01\x4E";
        std::string eit = onePacket(0x12, section(0x4E, 1, 0, 1, eitHead)) + onePacket(0x12, section(0x4E, 1, 1, 1, eitHead));
        ASSERT_EQ(mux.eitStreams->newEIT(0x4E, 1, eit, 2), 1);
        std::string mgt = mgtPackets(), tvct = tvctPackets();
        ASSERT_EQ(mux.psipStreams->newPSIPTable(0xC7, mgt, 1), 1);
        ASSERT_EQ(mux.psipStreams->newPSIPTable(0xC8, tvct, 1), 1);
        // A default offset still gives a generated STT on 0x1FFB.
        ASSERT_EQ(mux.psipStreams->newPSIPTable(0xCD, LocalTimeOffset()), 1);

        // Three seconds with every table, 500 ms with no PSIP at all, then MGT and STT alone for
        // three more: 6.5 s in total.
        h.runFor(3000 * MS);
        // The PSIP tables go away and come back: the counter on 0x1FFB goes on.
        mux.psipStreams->clearAllPSIPTables();
        h.runFor(500 * MS);
        std::string mgt2 = mgtPackets();
        ASSERT_EQ(mux.psipStreams->newPSIPTable(0xC7, mgt2, 1), 1);
        ASSERT_EQ(mux.psipStreams->newPSIPTable(0xCD, LocalTimeOffset()), 1);
        h.runFor(3000 * MS);
        pat.clear_packetized_table();
    }
    ASSERT_FALSE(h.rx.datagrams.empty());
    for (const Datagram& d : h.rx.datagrams) {
        // Every datagram must hold whole 188-byte packets, at most seven of them.
        ASSERT_EQ(d.bytes.size() % 188, 0u);
        ASSERT_LE(d.bytes.size(), 7 * 188u);
    }
    std::string ts = h.rx.stream();
    std::set<int> pids;
    for (size_t at = 0; at < ts.size(); at += 188) pids.insert(pidOf(ts, at));
    // No other PID may appear: neither null packets nor time tables were configured.
    EXPECT_EQ(pids, (std::set<int>{0x0000, 0x0011, 0x0012, 0x0100, 0x0101, 0x1FFB}));

    // About one STT a second over 6.5 s (libdvbpsi reports only those whose
    // content changed, so they are counted here).
    int stts = 0;
    for (size_t at = 0; at < ts.size(); at += 188)
        if (pidOf(ts, at) == 0x1FFB && uint8_t(ts[at + 5]) == 0xCD) ++stts;
    // About one STT per second over 6.5 s, with margin for the PSIP pause and the carousel's start
    // phase.
    EXPECT_GE(stts, 5);
    EXPECT_LE(stts, 8);
    auto decoded = peer::decodeSI(ts);
    EXPECT_GE(decoded.stts.size(), 1u);
    EXPECT_GE(decoded.mgts.size(), 1u);
    EXPECT_GE(decoded.vcts.size(), 1u);
    for (const auto& stt : decoded.stts) EXPECT_EQ(stt.gps_utc_offset, 18);

    const std::string file = root.path() + "/out.ts";
    h.rx.writeTs(file);
    std::string listing;
    // dvbinfo must exit with 0, and its output is searched for any continuity discontinuity.
    ASSERT_EQ(vornal::test::runCommand("dvbinfo -f " + vornal::test::shellQuote(file) + " 2>&1", &listing), 0);
    EXPECT_EQ(listing.find("discontinuity"), std::string::npos) << listing.substr(0, 4000);
    // dvbinfo prints PIDs in decimal: 8187 is 0x1FFB, 256 is 0x100.
    EXPECT_NE(listing.find("pid 8187"), std::string::npos);  // 0x1FFB examined
    EXPECT_NE(listing.find("pid 256"), std::string::npos);   // the shared PMT PID
}
