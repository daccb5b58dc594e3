// Tests of an input's NIT, SDT, BAT, EIT and time tables: pushes once per complete version, time-outs and ageing on
// simulated ticks, the mux time on a simulated steady clock, the control service's queries and the dumps.
#include "sitask_log.h"
#include "table_processor_fixture.h"

#include <dvbpsi_peer.h>
#include <headendcommon/dvbutils.h>
#include <platform/files.h>
#include <platform/log.h>
#include <testsupport/testsupport.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

using namespace sitest;
using Sections = std::vector<std::string>;
using vornal::thrift::sitask::TableStandard;

constexpr uint16_t NETWORK = 0x3001;
using sitest::ONID;
using sitest::TSID;
using sitest::dvbTime;
using sitest::sdtSection;
using sitest::timeSection;
using sitest::twoLoopSection;
using sitest::u16;

// EIT present (section 0) or following (section 1) of a service, in the given version.
std::string eitSection(uint16_t service, int version, int number) {
    std::string section = sitest::eitPresentFollowing(service, 30).at(static_cast<size_t>(number));
    section[5] = static_cast<char>((section[5] & 0xC1) | (version & 31) << 1);
    peer::fixCrc(section);
    return section;
}

std::string onlyPid(const std::string& ts, uint16_t pid) {
    std::string out;
    for (size_t p = 0; p + 188 <= ts.size(); p += 188) {
        if (((static_cast<uint8_t>(ts[p + 1]) & 0x1F) << 8 | static_cast<uint8_t>(ts[p + 2])) == pid)
            out.append(ts, p, 188);
    }
    return out;
}

// Continuity counters of the SI PIDs counted anew, so that sections added at the end follow on.
void restampContinuity(std::string& ts) {
    std::map<uint16_t, unsigned> cc;
    for (size_t p = 0; p + 188 <= ts.size(); p += 188) {
        const uint16_t pid = static_cast<uint16_t>((static_cast<uint8_t>(ts[p + 1]) & 0x1F) << 8 |
                                                   static_cast<uint8_t>(ts[p + 2]));
        if (pid != 0x0010 && pid != 0x0011) continue;
        ts[p + 3] = static_cast<char>((ts[p + 3] & 0xF0) | (cc[pid]++ & 0x0F));
    }
}

// The calls about the NIT, SDT and EIT only.
Calls siCalls(const Calls& calls) {
    Calls out;
    for (const auto& c : calls) {
        if (c.find("PAT") == std::string::npos && c.find("CAT") == std::string::npos) out.push_back(c);
    }
    return out;
}

class SiTables : public TableProcessor {
protected:
    void SetUp() override {
        TableProcessor::SetUp();
        previousMask_ = logMask.exchange(LOG_TABLES);
        vornal::setLogCapture([this](int, const std::string& line) {
            std::lock_guard<std::mutex> lock(linesMutex_);
            lines_.push_back(line);
        });
    }
    void TearDown() override {
        vornal::setLogCapture(nullptr);
        if (HasFailure()) {
            for (const auto& line : lines_) std::cerr << "log: " << line << "\n";
        }
        logMask.store(previousMask_);
        TableProcessor::TearDown();
    }
    size_t logged(const std::string& line) {
        std::lock_guard<std::mutex> lock(linesMutex_);
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    sitaskControlClient client() { return sitaskControlClient(IP_INDEX, INPUT_IP); }
    void advance(int64_t seconds) { g_steadyNs.fetch_add(seconds * 1000000000LL); }

    uint32_t previousMask_ = 0;
    std::mutex linesMutex_;
    std::vector<std::string> lines_;
};

// newNITactual, newSDTactual and newEITpf once per complete version, each as libdvbpsi decodes the sections; NIT
// and SDT of other networks and transport streams are kept for the queries and never sent.
TEST_F(SiTables, PushedOncePerCompleteVersionOthersNever) {
    restart();
    const Sections nit0 = {twoLoopSection(0x40, NETWORK, 3, 0, 2, TSID), twoLoopSection(0x40, NETWORK, 3, 1, 2, 0x457),
                           twoLoopSection(0x40, NETWORK, 3, 2, 2, 0x458)};
    feedSections({nit0[0], nit0[2]}, 0x0010);
    EXPECT_EQ(remuxer_->take(), Calls{}) << "section 1 still missing";
    feedSections({nit0[1]}, 0x0010);
    EXPECT_EQ(remuxer_->take(), Calls{"newNITactual"});
    const peer::Decoded nitPeer = peer::decodeSI(peer::packets({nit0.begin(), nit0.end()}, 0x0010));
    ASSERT_EQ(nitPeer.nits.size(), 1u);
    ASSERT_EQ(remuxer_->nits.size(), 1u);
    EXPECT_EQ(remuxer_->nits[0], nitPeer.nits[0]);
    EXPECT_EQ(remuxer_->nits[0].ts.size(), 3u);

    feedSections(nit0, 0x0010);
    EXPECT_EQ(remuxer_->take(), Calls{}) << "the same version again";
    feedSections({twoLoopSection(0x40, NETWORK, 4, 0, 1, TSID), twoLoopSection(0x40, NETWORK, 4, 1, 1, 0x457)},
                 0x0010);
    EXPECT_EQ(remuxer_->take(), Calls{"newNITactual"}) << "a new version, once complete";
    EXPECT_EQ(remuxer_->nits.back().version, 4);

    // Other network, other transport stream, a bouquet: stored only.
    feedSections({twoLoopSection(0x41, 0x3002, 1, 0, 1, 0x600), twoLoopSection(0x41, 0x3002, 1, 1, 1, 0x601)},
                 0x0010);
    feedSections({sdtSection(0x46, 0x600, 0x3002, 5, 7, "Otra"), twoLoopSection(0x4A, 0x0C01, 2, 0, 0, TSID)},
                 0x0011);
    EXPECT_EQ(remuxer_->take(), Calls{});

    const std::string sdt = sdtSection(0x42, TSID, ONID, 9, 101, "Uno");
    feedSections({sdt, sdt}, 0x0011);
    EXPECT_EQ(remuxer_->take(), Calls{"newSDTactual"});
    const peer::Decoded sdtPeer = peer::decodeSI(peer::packets({sdt}, 0x0011));
    ASSERT_EQ(sdtPeer.sdts.size(), 1u);
    EXPECT_EQ(remuxer_->sdts.at(0), sdtPeer.sdts[0]);

    const Sections eit = {eitSection(101, 1, 0), eitSection(101, 1, 1)};
    feedSections({eit[1]}, 0x0012);
    EXPECT_EQ(remuxer_->take(), Calls{}) << "only the following event";
    feedSections({eit[0], eit[1], eit[0]}, 0x0012);
    EXPECT_EQ(remuxer_->take(), Calls{"newEITpf 101"});
    const peer::Decoded eitPeer = peer::decodeSI(peer::packets({eit.begin(), eit.end()}, 0x0012, 2));
    ASSERT_EQ(eitPeer.eits.size(), 1u);
    EXPECT_EQ(remuxer_->eits.at(0), eitPeer.eits[0]);
    feedSections({eitSection(101, 2, 0), eitSection(101, 2, 1)}, 0x0012);
    EXPECT_EQ(remuxer_->take(), Calls{"newEITpf 101"}) << "a new version";

    // The lists name every complete table, actual first; an SDT asked with another network's id is not there.
    const auto networks = client().getDvbNetworks();
    ASSERT_EQ(networks.size(), 2u);
    EXPECT_EQ(networks[0].tid, 0x40);
    EXPECT_EQ(static_cast<uint16_t>(networks[0].networkID), NETWORK);
    EXPECT_EQ(networks[0].NITversion, 4);
    EXPECT_EQ(networks[1].tid, 0x41);
    EXPECT_EQ(networks[1].networkID, 0x3002);
    const auto muxes = client().getDvbMuxes();
    ASSERT_EQ(muxes.size(), 2u);
    EXPECT_EQ(muxes[0].tid, 0x42);
    EXPECT_EQ(muxes[0].transporID, TSID);
    EXPECT_EQ(muxes[0].originalNetworkID, ONID);
    EXPECT_EQ(muxes[0].SDTversion, 9);
    EXPECT_EQ(static_cast<uint8_t>(muxes[1].tid), 0x46);
    EXPECT_EQ(muxes[1].originalNetworkID, 0x3002);
    const auto bouquets = client().getDvbBouquets();
    ASSERT_EQ(bouquets.size(), 1u);
    EXPECT_EQ(bouquets[0].bouquetID, 0x0C01);
    EXPECT_EQ(bouquets[0].BATversion, 2);
    EXPECT_EQ(client().getbSDT(0x42, TSID, ONID), Sections{sdt});
    EXPECT_TRUE(client().getbSDT(0x42, TSID, 0x3002).empty());
    EXPECT_EQ(client().gettSDT(0x42, TSID, 0x3002).version, -1);
    EXPECT_EQ(logged("SI7: NIT Ver 3"), 1u);
    EXPECT_EQ(logged("SI7: SDTo 0600 Ver 5"), 1u);
    EXPECT_EQ(logged("SI7: BAT 0c01 0-1 size " + std::to_string(twoLoopSection(0x4A, 0x0C01, 2, 0, 0, TSID).size())),
              1u);
}

// The actual NIT and SDT time out once each when they stop; tables of other networks, transport streams and
// bouquets go at their check once stale or incomplete; an EIT present/following table ages out without a word.
TEST_F(SiTables, TimeoutsAndAgeing) {
    restart();
    const Sections actuals = {twoLoopSection(0x40, NETWORK, 1, 0, 0, TSID)};
    const std::string sdt = sdtSection(0x42, TSID, ONID, 1, 101, "Uno");
    feedSections(actuals, 0x0010);
    feedSections({twoLoopSection(0x41, 0x3002, 1, 0, 0, 0x600), twoLoopSection(0x41, 0x3003, 1, 0, 1, 0x700)},
                 0x0010);
    feedSections({sdt, sdtSection(0x46, 0x600, 0x3002, 1, 7, "Otra"), twoLoopSection(0x4A, 0x0C01, 1, 0, 0, TSID)},
                 0x0011);
    feedSections({eitSection(101, 1, 0), eitSection(101, 1, 1)}, 0x0012);
    EXPECT_EQ(remuxer_->take(), (Calls{"newNITactual", "newSDTactual", "newEITpf 101"}));
    size_t nitTables = 0;
    input_->onHandler([&](dvb_si_input& in) { nitTables = in.nitStore().tables.size(); });
    EXPECT_EQ(nitTables, 3u) << "actual, one complete other, one incomplete other";

    // The actuals keep coming; the others stop.
    for (int s = 0; s < 30; ++s) {
        feedSections(actuals, 0x0010);
        feedSections({sdt}, 0x0011);
        second(100);
    }
    EXPECT_EQ(siCalls(remuxer_->take()), Calls{});
    EXPECT_EQ(client().getDvbNetworks().size(), 1u);
    EXPECT_EQ(client().getDvbMuxes().size(), 1u);
    EXPECT_TRUE(client().getDvbBouquets().empty());
    input_->onHandler([&](dvb_si_input& in) { nitTables = in.nitStore().tables.size(); });
    EXPECT_EQ(nitTables, 1u);
    size_t eitTables = 0;
    input_->onHandler([&](dvb_si_input& in) { eitTables = in.eitStore().tables.size(); });
    EXPECT_EQ(eitTables, 1u) << "not yet 305 s old";

    // Everything stops: one notice each for the actual NIT and SDT, none for the EIT.
    Calls seen;
    for (int s = 0; s < 40; ++s) {
        second(1000);
        for (auto& c : siCalls(remuxer_->take())) seen.push_back(c);
    }
    EXPECT_EQ(seen, (Calls{"timedoutNITactual", "timedoutSDTactual"}));
    input_->onHandler([&](dvb_si_input& in) { eitTables = in.eitStore().tables.size(); });
    EXPECT_EQ(eitTables, 0u);
    EXPECT_EQ(logged("SI7: NIT Timed Out"), 1u);
    EXPECT_EQ(logged("SI7: SDT Timed Out"), 1u);
}

// A feed stopped and restarted twice: each outage reports the PAT, the NIT and the SDT once, and each return
// announces them again, unchanged as they come back, once all their sections are in.
TEST_F(SiTables, TablesBackAfterTheirTimeOutAreAnnouncedAgain) {
    restart();
    const Sections pat = {peer::longSection(0x00, 0x0456, 3, true, 0, 0, "")};
    const Sections nit = {twoLoopSection(0x40, NETWORK, 7, 0, 1, TSID), twoLoopSection(0x40, NETWORK, 7, 1, 1, 0x457)};
    const Sections sdt = {sdtSection(0x42, TSID, ONID, 4, 101, "Uno")};
    const auto feedAll = [&] {
        feedSections(pat, 0x0000);
        feedSections(nit, 0x0010);
        feedSections(sdt, 0x0011);
    };
    const auto notices = [&] {
        Calls out;
        for (const auto& c : remuxer_->take())
            if (c.find("CAT") == std::string::npos) out.push_back(c);
        return sorted(out);
    };
    const Calls announced{"newNITactual", "newPAT", "newSDTactual"};
    feedAll();
    EXPECT_EQ(notices(), announced);
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE(outage);
        Calls seen;
        for (int s = 0; s < 60; ++s) {
            second(100);
            for (const auto& c : notices()) seen.push_back(c);
        }
        EXPECT_EQ(sorted(seen), (Calls{"timedoutNITactual", "timedoutPAT", "timedoutSDTactual"}));
        feedSections({nit[0]}, 0x0010);
        EXPECT_EQ(notices(), Calls{}) << "half the NIT";
        feedSections(pat, 0x0000);
        feedSections({nit[1]}, 0x0010);
        feedSections(sdt, 0x0011);
        EXPECT_EQ(notices(), announced);
        feedAll();
        EXPECT_EQ(notices(), Calls{}) << "repetitions on the air";
        EXPECT_EQ(client().gettPAT().version, 3);
    }
    EXPECT_EQ(logged("SI7: PAT Timed Out"), 2u);
    EXPECT_EQ(logged("SI7: NIT Timed Out"), 2u);
    EXPECT_EQ(logged("SI7: SDT Timed Out"), 2u);
}

// The mux time follows the TDT and TOT, counts on between them on the steady clock, ignores a clock before the
// start epoch and the tables without a UTC_time, and lapses 300 s after the last one.
TEST_F(SiTables, MuxTimeFollowsTdtAndTot) {
    const int64_t epoch = 1735689600;  // 2025-01-01 00:00:00 UTC
    const int64_t broadcast = 1765674123;
    dvb_si_input::set_start_epoch(epoch);
    // The broadcast time is UTC whatever the module's zone.
    const char* zone = std::getenv("TZ");
    const std::string previousZone = zone != nullptr ? zone : "";
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
    restart();
    EXPECT_EQ(client().getMuxTime(), 0);
    feedSections({timeSection(0x70, broadcast)}, 0x0014);
    EXPECT_EQ(client().getMuxTime(), broadcast);
    advance(10);
    g_steadyNs.fetch_add(600000000);
    EXPECT_EQ(client().getMuxTime(), broadcast + 10) << "counts on, fraction dropped";

    feedSections({timeSection(0x70, epoch - 86400), timeSection(0x70, epoch)}, 0x0014);
    std::string stuffing = timeSection(0x72, broadcast + 1000);
    feedSections({stuffing}, 0x0014);
    EXPECT_EQ(client().getMuxTime(), broadcast + 10) << "a clock not after the epoch and a table without time";
    EXPECT_TRUE(client().getbTOT().empty());

    // A TDT alone keeps the time but the TOT is still reported missing, once.
    for (int s = 0; s < 3; ++s) {
        feedSections({timeSection(0x70, broadcast + 100 * (s + 1))}, 0x0014);
        second(3001);
    }
    EXPECT_EQ(logged("SI7: TOT Timed Out"), 1u);
    EXPECT_EQ(client().getMuxTime(), broadcast + 300);

    const std::string tot = peer::totSection(dvbTime(broadcast + 400), peer::descriptorLoop({}));
    feedSections({tot}, 0x0014);
    EXPECT_EQ(client().getMuxTime(), broadcast + 400);
    EXPECT_EQ(client().getbTOT(), Sections{tot});
    const peer::Decoded totPeer = peer::decodeSI(peer::packets({tot}, 0x0014));
    ASSERT_EQ(totPeer.tots.size(), 1u);
    EXPECT_EQ(client().gettTOT(), totPeer.tots[0]);
    EXPECT_EQ(client().gettTOT().utcTime, static_cast<int64_t>(dvbTime(broadcast + 400)));
    EXPECT_FALSE(input_->latch(LATCH_TOT));

    // 300 s after the last time table: gone.
    advance(300);
    second(100);
    EXPECT_EQ(client().getMuxTime(), broadcast + 700) << "exactly 300 s is still valid";
    g_steadyNs.fetch_add(1);
    second(100);
    EXPECT_EQ(client().getMuxTime(), 0);
    EXPECT_EQ(logged("SI7: Mux time set to " + std::to_string(broadcast)), 1u);
    EXPECT_EQ(logged("SI7: Mux time invalidated"), 1u);
    feedSections({timeSection(0x70, broadcast + 800)}, 0x0014);
    EXPECT_EQ(client().getMuxTime(), broadcast + 800);
    EXPECT_EQ(logged("SI7: Mux time set to " + std::to_string(broadcast + 800)), 1u);
    dvb_si_input::set_start_epoch(0);
    if (zone != nullptr) {
        setenv("TZ", previousZone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// Against the fixture stream with an NIT and SDT of another network added: every raw query gives the sections
// libdvbpsi finds on the PID, every decoded query libdvbpsi's reading of them; missing tables and a stopped input
// give the default answers.
TEST_F(SiTables, QueriesAnswerWhatLibdvbpsiFinds) {
    vornal::test::ScratchRoot dir;
    const std::vector<uint8_t> fixture = sitest::buildFixture(dir.path());
    ASSERT_FALSE(fixture.empty());
    std::string ts(fixture.begin(), fixture.end());
    const std::list<std::string> nitOther = {twoLoopSection(0x41, 0x3002, 6, 0, 1, 0x600),
                                             twoLoopSection(0x41, 0x3002, 6, 1, 1, 0x601)};
    const std::list<std::string> sdtOther = {sdtSection(0x46, 0x600, 0x3002, 5, 7, "Otra")};
    const std::list<std::string> bat = {twoLoopSection(0x4A, 0x0C02, 3, 0, 0, TSID)};
    ts += peer::packets(nitOther, 0x0010) + peer::packets(sdtOther, 0x0011) + peer::packets(bat, 0x0011);
    restampContinuity(ts);
    // libdvbpsi's view, per PID.
    std::vector<uint8_t> bytes(ts.begin(), ts.end());
    auto found = sitest::libdvbpsiSections(bytes, {0x0000, 0x0001, 0x0010, 0x0011, 0x0012, 0x0014, 0x1000});
    auto last = [&](uint16_t pid, uint8_t tableId, int extension) {
        return sitest::lastCopies(found[pid], tableId, extension);
    };
    const peer::Decoded nits = peer::decodeSI(onlyPid(ts, 0x0010));
    const peer::Decoded sdts = peer::decodeSI(onlyPid(ts, 0x0011));
    const peer::Decoded times = peer::decodeSI(onlyPid(ts, 0x0014));
    ASSERT_FALSE(nits.nits.empty());
    const tables::NIT& nitActual = nits.nits.front();
    ASSERT_EQ(nitActual.tableId, 0x40);

    restart();
    feed(ts);
    auto c = client();
    EXPECT_EQ(c.getbPAT(), last(0x0000, 0x00, -1));
    EXPECT_EQ(c.gettPAT(), peer::decodePAT(ts).pats.back());
    EXPECT_EQ(c.getbCAT(), last(0x0001, 0x01, -1));
    EXPECT_EQ(c.gettCAT(), peer::decodeCAT(ts).cats.back());
    EXPECT_EQ(c.getbPMT(101), last(0x1000, 0x02, 101));
    EXPECT_EQ(c.gettPMT(101), peer::decodePMT(ts, 101).pmts.back());
    const int16_t nid = static_cast<int16_t>(nitActual.networkId);
    EXPECT_EQ(c.getbNIT(0x40, nid), last(0x0010, 0x40, nitActual.networkId));
    EXPECT_EQ(c.gettNIT(0x40, nid), nitActual);
    EXPECT_EQ(c.getbNIT(0x41, 0x3002), Sections(nitOther.begin(), nitOther.end()));
    for (const auto& n : nits.nits) {
        if (n.tableId == 0x41) {
            EXPECT_EQ(c.gettNIT(0x41, 0x3002), n);
        }
    }
    EXPECT_EQ(c.getbSDT(0x42, TSID, ONID), last(0x0011, 0x42, TSID));
    EXPECT_EQ(c.getbSDT(static_cast<int8_t>(0x46), 0x600, 0x3002), Sections(sdtOther.begin(), sdtOther.end()));
    for (const auto& s : sdts.sdts) {
        EXPECT_EQ(c.gettSDT(static_cast<int8_t>(s.tableId), static_cast<int16_t>(s.extension),
                            static_cast<int16_t>(s.origNetworkId)),
                  s);
    }
    ASSERT_FALSE(sdts.bats.empty());
    EXPECT_EQ(c.getbBAT(0x0C02), Sections(bat.begin(), bat.end()));
    EXPECT_EQ(c.gettBAT(0x0C02), sdts.bats.back());
    // The fixture's own BAT, made by libdvbpsi's generator, says its transport descriptors run one byte past the
    // loop: the raw sections are answered, the decoded table is the default answer and the log says why.
    EXPECT_EQ(c.getbBAT(0x0C01), last(0x0011, 0x4A, 0x0C01));
    EXPECT_EQ(c.gettBAT(0x0C01).version, -1);
    EXPECT_EQ(logged("SI7: query answered by default: r2tBAT: transport_descriptors needs 9 bytes, 8 left"), 1u);
    EXPECT_EQ(c.getbTOT(), last(0x0014, 0x73, -1));
    ASSERT_FALSE(times.tots.empty());
    EXPECT_EQ(c.gettTOT(), times.tots.back());
    EXPECT_EQ(c.getDvbNetworks().size(), 2u);
    EXPECT_EQ(c.getDvbMuxes().size(), 2u);
    EXPECT_EQ(c.getDvbBouquets().size(), 2u);

    // What is not there, then everything after a stop.
    auto expectDefaults = [&](bool stopped) {
        SCOPED_TRACE(stopped ? "stopped" : "missing tables");
        EXPECT_TRUE(c.getbPMT(103).empty());
        EXPECT_EQ(c.gettPMT(103), []{ tables::PMT p; p.version = -1; return p; }());
        EXPECT_EQ(c.gettNIT(0x41, 0x3003).version, -1);
        EXPECT_TRUE(c.getbNIT(0x40, 0x3002).empty());
        EXPECT_EQ(c.gettSDT(0x42, TSID, 0x3002), []{ tables::SDT s; s.version = -1; return s; }());
        EXPECT_EQ(c.gettBAT(0x0C03), []{ tables::BAT b; b.version = -1; return b; }());
        if (!stopped) return;
        EXPECT_TRUE(c.getbPAT().empty());
        EXPECT_EQ(c.gettPAT(), []{ tables::PAT p; p.version = -1; return p; }());
        EXPECT_TRUE(c.getbCAT().empty());
        EXPECT_EQ(c.gettCAT(), []{ tables::CAT p; p.version = -1; return p; }());
        EXPECT_TRUE(c.getbTOT().empty());
        EXPECT_EQ(c.gettTOT(), []{ tables::TOT p; p.version = -1; return p; }());
        EXPECT_TRUE(c.getDvbNetworks().empty());
        EXPECT_TRUE(c.getDvbMuxes().empty());
        EXPECT_TRUE(c.getDvbBouquets().empty());
        EXPECT_EQ(c.getMuxTime(), 0);
    };
    expectDefaults(false);
    c.sitaskStop();
    expectDefaults(true);
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A dump writes one file per complete table, byte for byte its sections as received, and answers the bytes
// written; a second dump to the same place replaces the first one's files; refused names touch nothing.
TEST_F(SiTables, DumpWritesEachCompleteTableAsReceived) {
    vornal::test::ScratchRoot root;
    restart();
    const Sections pat = {peer::longSection(0x00, 0x0456, 3, true, 0, 1, u16(101) + u16(0xE100)),
                          peer::longSection(0x00, 0x0456, 3, true, 1, 1, u16(102) + u16(0xE101))};
    feedSections(pat, 0x0000);
    const Sections nit = {twoLoopSection(0x40, NETWORK, 7, 0, 1, TSID), twoLoopSection(0x40, NETWORK, 7, 1, 1, 0x457)};
    feedSections(nit, 0x0010);
    feedSections({twoLoopSection(0x41, 0x3002, 2, 0, 1, 0x600)}, 0x0010);  // incomplete: not written
    const std::string sdt = sdtSection(0x42, TSID, ONID, 4, 101, "Uno");
    const std::string sdto = sdtSection(0x46, 0x600, 0x3002, 9, 7, "Otra");
    const std::string bat = twoLoopSection(0x4A, 0x1001, 1, 0, 0, TSID);
    feedSections({sdt, sdto, bat}, 0x0011);
    const Sections eit = {eitSection(101, 12, 0), eitSection(101, 12, 1)};
    feedSections(eit, 0x0012);
    const std::string tot = peer::totSection(dvbTime(1765674123), peer::descriptorLoop({}));
    feedSections({tot}, 0x0014);

    const std::map<std::string, std::string> expected = {
        {"PAT_1110_v3.bin", pat[0] + pat[1]},       {"NITact_12289_v7.bin", nit[0] + nit[1]},
        {"SDTact_1110_v4.bin", sdt},                {"SDTo_1536_v9.bin", sdto},
        {"BAT_4097_v1.bin", bat},                   {"EITpf_101_v12.bin", eit[0] + eit[1]},
        {"TOT_v0.bin", tot}};
    size_t total = 0;
    for (const auto& e : expected) total += e.second.size();
    const std::string folder = root.path() + "/tmp/vornal/inTables/ip/night/mux1";
    root.write("/tmp/vornal/inTables/ip/night/mux1/PMT_5_v1.bin", "old");
    root.write("/tmp/vornal/inTables/ip/night/mux1/notes.txt", "kept");
    root.write("/tmp/vornal/outside.bin", "outside");
    ASSERT_EQ(symlink((root.path() + "/tmp/vornal/outside.bin").c_str(), (folder + "/link.bin").c_str()), 0);
    // A link under a dump file's name: left as it is, never written through.
    ASSERT_EQ(symlink((root.path() + "/tmp/vornal/outside.bin").c_str(), (folder + "/BAT_4097_v1.bin").c_str()), 0);

    EXPECT_EQ(client().dumpSitask("night", "mux1"), static_cast<int32_t>(total - bat.size()));
    std::vector<std::string> names;
    names.clear();
    ASSERT_TRUE(vornal::readDirectory(folder, names));
    std::vector<std::string> wanted = {"link.bin", "notes.txt"};
    for (const auto& e : expected) wanted.push_back(e.first);
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(names, wanted) << "the old PMT file is gone; the text file and the links stay";
    for (const auto& e : expected) {
        if (e.first == "BAT_4097_v1.bin") continue;
        EXPECT_EQ(fileText(folder + "/" + e.first), e.second) << e.first;
    }
    EXPECT_EQ(fileText(root.path() + "/tmp/vornal/outside.bin"), "outside");
    struct stat link;
    ASSERT_EQ(lstat((folder + "/BAT_4097_v1.bin").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    ASSERT_EQ(unlink((folder + "/BAT_4097_v1.bin").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0774u);

    // Empty names: straight into the input's folder.  A stopped input writes nothing but still clears the folder.
    EXPECT_EQ(client().dumpSitask("", ""), static_cast<int32_t>(total));
    EXPECT_EQ(fileText(root.path() + "/tmp/vornal/inTables/ip/TOT_v0.bin"), tot);
    client().sitaskStop();
    EXPECT_EQ(client().dumpSitask("night", "mux1"), 0);
    names.clear();
    ASSERT_TRUE(vornal::readDirectory(folder, names));
    EXPECT_EQ(names, (std::vector<std::string>{"link.bin", "notes.txt"}));

    // Names that would leave the folder: refused with an answer no dump gives (a failure is an exception),
    // nothing is made or removed.
    for (const std::string& bad : {std::string(".."), std::string("."), std::string("a/b"), std::string("x\0y", 3)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(client().dumpSitask(bad, "mux1"), -1);
        EXPECT_EQ(client().dumpSitask("night", bad), -1);
    }
    names.clear();
    ASSERT_TRUE(vornal::readDirectory(root.path() + "/tmp/vornal/inTables/ip", names));
    std::vector<std::string> top = {"night"};
    for (const auto& e : expected) top.push_back(e.first);
    std::sort(top.begin(), top.end());
    EXPECT_EQ(names, top);
    EXPECT_EQ(fileText(root.path() + "/tmp/vornal/outside.bin"), "outside");
}

// A link anywhere from the dump area down (the area itself, the input's folder, the dump or the mux folder)
// refuses the dump: nothing is made, written or removed where the link leads, and the answer is 0.
TEST_F(SiTables, DumpFoldersAreNeverReachedThroughALink) {
    struct Case {
        const char* what;
        std::string link;    // made as a link to the target folder
        std::string folder;  // made as a plain folder before the link
    } cases[] = {
        {"the dump area", "/tmp/vornal/inTables", ""},
        {"the input's folder", "/tmp/vornal/inTables/ip", "/tmp/vornal/inTables"},
        {"the dump folder", "/tmp/vornal/inTables/ip/night", "/tmp/vornal/inTables/ip"},
        {"the mux folder", "/tmp/vornal/inTables/ip/night/mux1", "/tmp/vornal/inTables/ip/night"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vornal::test::ScratchRoot root;
        restart();
        feedSections({peer::longSection(0x00, 0x0456, 3, true, 0, 0, u16(101) + u16(0xE100))}, 0x0000);
        root.write("/elsewhere/kept.bin", "kept");
        for (const char* made : {"/tmp", "/tmp/vornal"}) mkdir((root.path() + made).c_str(), 0755);  // or there
        if (!c.folder.empty()) {
            ASSERT_EQ(vornal::createDirectory(root.path() + c.folder, 0755), 0);
        }
        ASSERT_EQ(symlink((root.path() + "/elsewhere").c_str(), (root.path() + c.link).c_str()), 0);

        EXPECT_EQ(client().dumpSitask("night", "mux1"), 0);
        std::vector<std::string> names;
        ASSERT_TRUE(vornal::readDirectory(root.path() + "/elsewhere", names));
        EXPECT_EQ(names, std::vector<std::string>{"kept.bin"});
        struct stat st;
        ASSERT_EQ(lstat((root.path() + c.link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left as it is";
    }
}

}  // namespace
