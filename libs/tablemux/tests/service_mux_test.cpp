// The table multiplexer of one output sending to a loopback receiver: a
// typical output read back by libdvbpsi and dvbinfo, the table operations,
// TDT/TOT, ATSC, ECM/EMM on the test clock; the socket and the life of the
// object with its own threads on the real clock, waiting for what is counted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <fstream>
#include <mutex>
#include <thread>

#include <testsupport/testsupport.h>

#include "dvbpsi_peer.h"
#include "mux_harness.h"
#include "platform/log.h"
#include "platform/moduleslot.h"
#include "platform/paths.h"
#include "platform/timefuncs.h"
#include "tablemux/packet_sources.h"
#include "tablemux/psip_streams.h"
#include "tablemux/service_mux.h"
#include "tablemux/table_streams.h"

namespace {

namespace gen = vornal::thrift::general;
using vornal::serviceMux;

constexpr int64_t MS = 1'000'000;

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every line logged by the process while it lives.
class LogLines {
public:
    LogLines() {
        log_setup(7, 1);
        vornal::setLogCapture([this](int, const std::string& line) {
            std::lock_guard<std::mutex> l(m);
            lines.push_back(line);
        });
    }
    ~LogLines() { vornal::setLogCapture({}); }
    int count(const std::string& text) {
        std::lock_guard<std::mutex> l(m);
        int n = 0;
        for (const std::string& s : lines)
            if (s.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    std::mutex m;
    std::vector<std::string> lines;
};

struct Packet {
    int64_t at;
    std::string bytes;
};

// The UTC seconds the time tables carry: the test clock's, from an arbitrary set date.
constexpr int64_t TEST_UTC_ORIGIN = 1'700'000'000;

std::function<int64_t()> testUtc(const std::shared_ptr<muxtest::ManualClock>& clock) {
    return [clock] { return TEST_UTC_ORIGIN + (clock->now() - muxtest::START) / 1'000'000'000; };
}

// A serviceMux of one output on the test clock: its muxer's threads run against a clock moved by hand, the
// receiver stamps what arrives with that clock, the time updater's turn comes once per tdtTotPeriod of it and the
// UTC time of the time tables follows it.
struct Output {
    explicit Output(const std::string& dumpDir = "", const std::string& name = "out1")
        : h(serviceMux::OUTPUT_KBPS, serviceMux::PACKETS_PER_DATAGRAM), rx(h.rx) {
        if (!dumpDir.empty()) vornal::test::runCommand("mkdir -p " + vornal::test::shellQuote(vornal::rootedPath(dumpDir)));
        vornal::platformtime::setClock(testUtc(h.clock));
        mux = std::make_unique<serviceMux>(name, h.muxer, dumpDir);
        nextTick = h.clock->now();
    }
    ~Output() {
        mux.reset();
        vornal::platformtime::setClock({});
    }
    // Moves the test clock on by `ms`, the time updater taking its turns.
    void run(int64_t ms) {
        const int64_t end = h.clock->now() + ms * MS;
        for (;;) {
            if (nextTick <= h.clock->now()) {
                mux->timeTick();
                nextTick += int64_t(mux->tdtTotPeriod) * MS;
            }
            if (h.clock->now() >= end) break;
            h.runUntil(std::min(end, nextTick));
        }
        h.settle();
    }
    int64_t now() const { return h.clock->now(); }
    std::vector<Packet> packets(uint16_t pid) const {
        std::vector<Packet> out;
        for (const muxtest::Datagram& d : rx.datagrams)
            for (size_t at = 0; at + 188 <= d.bytes.size(); at += 188)
                if (muxtest::pidOf(d.bytes, at) == pid) out.push_back({d.at, d.bytes.substr(at, 188)});
        return out;
    }
    std::string stream(uint16_t pid) const {
        std::string s;
        for (const Packet& p : packets(pid)) s += p.bytes;
        return s;
    }
    // Packets of `pid` that start a section of `tableId`.
    std::vector<Packet> sectionStarts(uint16_t pid, int tableId) const {
        std::vector<Packet> out;
        for (const Packet& p : packets(pid))
            if ((p.bytes[1] & 0x40) && static_cast<uint8_t>(p.bytes[5]) == tableId) out.push_back(p);
        return out;
    }

    muxtest::Harness h;
    muxtest::Receiver& rx;
    std::unique_ptr<serviceMux> mux;
    int64_t nextTick = 0;
};

// Waits up to 30 s of the real clock for `condition`.
bool waitFor(const std::function<bool()>& condition) {
    const int64_t until = steadyNs() + 30'000 * MS;
    while (!condition()) {
        if (steadyNs() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

double meanGapMs(const std::vector<Packet>& ps) {
    if (ps.size() < 2) return 0;
    return double(ps.back().at - ps.front().at) / MS / double(ps.size() - 1);
}

peer::Descriptor descriptor(int tag, const std::string& data) {
    peer::Descriptor d;
    d.tag = tag;
    d.data = data;
    return d;
}

peer::PAT pat(int tsid, int version) {
    peer::PAT p;
    p.tsid = tsid;
    p.version = version;
    p.currentNext = true;
    for (int program : {0, 1, 2, 3}) {
        peer::PATProgram e;
        e.number = program;
        e.pid = program == 0 ? 0x10 : 0x100 + program;
        p.programs.push_back(e);
    }
    return p;
}

peer::PMT pmt(int program, int version = 1) {
    peer::PMT p;
    p.programNumber = program;
    p.version = version;
    p.currentNext = true;
    p.pcrPid = 0x200 + program;
    peer::PMTES es;
    es.type = 2;
    es.pid = 0x200 + program;
    p.es = {es};
    return p;
}

peer::CAT cat(int version) {
    peer::CAT c;
    c.version = version;
    c.currentNext = true;
    c.descriptors = {descriptor(0x09, std::string("\x0B\x00\xE0\x30", 4))};
    return c;
}

peer::NIT nit() {
    peer::NIT n;
    n.tableId = 0x40;
    n.extension = n.networkId = 0x3001;
    n.version = 2;
    n.currentNext = true;
    n.descriptors = {descriptor(0x40, "Net")};
    peer::NITTS ts;
    ts.tsid = 1;
    ts.origNetworkId = 0x3001;
    n.ts = {ts};
    return n;
}

peer::SDT sdt(int tableId, int tsid, int onid, int version = 3) {
    peer::SDT s;
    s.tableId = tableId;
    s.extension = tsid;
    s.origNetworkId = onid;
    s.version = version;
    s.currentNext = true;
    peer::SDTService sv;
    sv.serviceId = 1;
    sv.eitPresent = true;
    sv.runningStatus = 4;
    sv.descriptors = {descriptor(0x48, std::string("\x01\x01P\x01S", 5))};
    s.services = {sv};
    return s;
}

peer::EIT eit(int tableId, int sid, int version = 4) {
    peer::EIT e;
    e.tableId = tableId;
    e.serviceId = sid;
    e.version = version;
    e.currentNext = true;
    e.tsid = 1;
    e.origNetworkId = 0x3001;
    e.lastTableId = tableId;
    peer::EITEvent ev;
    ev.eventId = 10;
    ev.startTime = 0xE0F3123000;
    ev.duration = 0x013000;
    ev.runningStatus = 4;
    e.events = {ev};
    return e;
}

dvbpsi_local_time_offset_t lto(const char* country, int region, int offsetBcd) {
    dvbpsi_local_time_offset_t o{};
    std::memcpy(o.i_country_code, country, 3);
    o.i_country_region_id = static_cast<uint8_t>(region);
    o.i_local_time_offset = static_cast<uint16_t>(offsetBcd);
    o.i_time_of_change = 0xE0F3020000;
    o.i_next_time_offset = 0x0200;
    return o;
}

// The section in a packet that starts one (pointer_field 0).
std::string sectionIn(const std::string& packet) {
    const size_t len = 3 + (((uint8_t(packet[6]) & 0x0F) << 8) | uint8_t(packet[7]));
    return packet.substr(5, len);
}

bool fileExists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

std::string linkTarget(const std::string& p) {
    char buf[256];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// ---- a typical output --------------------------------------------------------

TEST(ServiceMuxOutput, TypicalLoadIsReadBackAndRepeatsAtItsPeriods) {
    vornal::test::ScratchRoot root;
    LogLines log;
    Output out("/tmp/vornal/outTables/out1");
    serviceMux& mux = *out.mux;
    EXPECT_EQ(mux.newPAT(pat(1, 5)), 5);
    for (int program : {1, 2, 3}) EXPECT_EQ(mux.newPMT(pmt(program), int16_t(0x100 + program)), 1);
    EXPECT_EQ(mux.newCAT(cat(40)), 0);  // above 31 goes out as 0
    EXPECT_EQ(mux.newNIT(nit()), 2);
    EXPECT_EQ(mux.newSDTActual(sdt(0x42, 1, 0x3001)), 3);
    mux.sdtOtherPeriod = 2000;  // its 10 s would make a long test; the first goes out within one period
    EXPECT_EQ(mux.newSDTOthers(sdt(0x46, 2, 0x3001)), 3);
    serviceMux::EITMap eits;
    for (int sid : {1, 2, 3}) eits[sid][0x4E] = eit(0x4E, sid);
    EXPECT_EQ(mux.newEITpf(eits), 4);
    mux.setLocalTimeOffsetTable({lto("ESP", 0, 0x0100), lto("ESP", 1, 0x0000)});
    EXPECT_EQ(log.count("[out1] New PAT 0001/v5 Size 1s/"), 1);
    EXPECT_EQ(log.count("[out1] New CAT v0 Size=1s/"), 1);
    out.run(4300);

    const std::string file = std::getenv("KEEP_TS") ? std::string(std::getenv("KEEP_TS")) : root.path() + "/out.ts";
    out.rx.writeTs(file);
    std::string listing;
    ASSERT_EQ(vornal::test::runCommand("dvbinfo -f " + vornal::test::shellQuote(file) + " 2>&1", &listing), 0);
    EXPECT_EQ(listing.find("discontinuity"), std::string::npos) << listing.substr(0, 4000);
    for (const char* pid : {"pid 0 ", "pid 1 ", "pid 17 ", "pid 18 ", "pid 20 ", "pid 257 "})
        EXPECT_NE(listing.find(pid), std::string::npos) << pid;

    auto pats = peer::decodePAT(out.stream(0x00));
    ASSERT_FALSE(pats.pats.empty());
    EXPECT_TRUE(pats.errors.empty()) << pats.errors[0];
    EXPECT_EQ(pats.pats[0].tsid, 1);
    EXPECT_EQ(pats.pats[0].version, 5);
    ASSERT_EQ(pats.pats[0].programs.size(), 4u);
    EXPECT_EQ(pats.pats[0].programs[0].number, 0);  // the NIT entry first
    EXPECT_EQ(pats.pats[0].programs[0].pid, 0x10);
    auto cats = peer::decodeCAT(out.stream(0x01));
    ASSERT_FALSE(cats.cats.empty());
    EXPECT_EQ(cats.cats[0].version, 0);
    for (int program : {1, 2, 3}) {
        auto pmts = peer::decodePMT(out.stream(uint16_t(0x100 + program)), uint16_t(program));
        ASSERT_FALSE(pmts.pmts.empty()) << program;
        EXPECT_TRUE(pmts.errors.empty()) << pmts.errors[0];
        EXPECT_EQ(pmts.pmts[0].pcrPid, 0x200 + program);
    }
    peer::Decoded si;
    for (uint16_t pid : {0x10, 0x11, 0x12, 0x14}) {
        peer::Decoded d = peer::decodeSI(out.stream(pid));
        EXPECT_TRUE(d.errors.empty()) << pid << ": " << d.errors[0];
        si.nits.insert(si.nits.end(), d.nits.begin(), d.nits.end());
        si.sdts.insert(si.sdts.end(), d.sdts.begin(), d.sdts.end());
        si.eits.insert(si.eits.end(), d.eits.begin(), d.eits.end());
        si.tots.insert(si.tots.end(), d.tots.begin(), d.tots.end());
    }
    ASSERT_FALSE(si.nits.empty());
    EXPECT_EQ(si.nits[0].networkId, 0x3001);
    bool actual = false, other = false;
    for (const auto& s : si.sdts) {
        if (s.tableId == 0x42 && s.extension == 1) actual = true;
        if (s.tableId == 0x46 && s.extension == 2) other = true;
    }
    EXPECT_TRUE(actual);
    EXPECT_TRUE(other);  // libdvbpsi's generator wrote 0x42; the section says 0x46
    std::set<int> eitServices;
    for (const auto& e : si.eits)
        if (e.tableId == 0x4E) eitServices.insert(e.serviceId);
    // The carousel's first turn starts each subtable at a random point of
    // its period, so in 4.3 s a service may have gone out once only.
    EXPECT_GE(eitServices.size(), 2u);
    for (const auto& e : si.eits) {
        EXPECT_EQ(e.version, 4);
        ASSERT_EQ(e.events.size(), 1u);
        EXPECT_EQ(e.events[0].eventId, 10);
    }
    ASSERT_FALSE(si.tots.empty());

    // Each table at its period (loosely): PAT, PMT, CAT 200 ms; NIT and SDT
    // actual 500 ms; EIT p/f 2000 ms; TDT and TOT one per second.
    struct Rep {
        uint16_t pid;
        int tableId;
        double period;
    };
    for (const Rep& r : {Rep{0x00, 0x00, 200}, Rep{0x101, 0x02, 200}, Rep{0x01, 0x01, 200}, Rep{0x10, 0x40, 500},
                         Rep{0x14, 0x70, 1000}, Rep{0x14, 0x73, 1000}}) {
        auto starts = out.sectionStarts(r.pid, r.tableId);
        ASSERT_GE(starts.size(), 2u) << r.pid;
        EXPECT_NEAR(meanGapMs(starts), r.period, r.period * 0.02) << "pid " << r.pid << " table " << r.tableId;
    }
    EXPECT_GE(out.sectionStarts(0x12, 0x4E).size(), 4u);  // three services, a 2 s period, 4.3 s

    // The TOT of each tick about 500 ms after its TDT, stamped within a
    // second of the host, its CRC valid, one descriptor of both entries.
    auto tdts = out.sectionStarts(0x14, 0x70);
    auto tots = out.sectionStarts(0x14, 0x73);
    ASSERT_FALSE(tots.empty());
    int64_t gap = -1;
    for (const Packet& t : tdts)
        if (t.at <= tots.back().at) gap = tots.back().at - t.at;
    EXPECT_GT(gap, 300 * MS);
    EXPECT_LT(gap, 750 * MS);
    std::string tot = sectionIn(tots.back().bytes);
    std::string fixed = tot;
    peer::fixCrc(fixed);
    EXPECT_EQ(fixed, tot);
    uint64_t utc = 0;
    for (int i = 3; i < 8; ++i) utc = (utc << 8) | uint8_t(tot[size_t(i)]);
    EXPECT_LE(std::llabs(int64_t(::convertDVBTimeToTimestamp(utc)) - testUtc(out.h.clock)()), 2);
    // libdvbpsi 1.3.3's TOT decoder gives no descriptors: the loop is read
    // here.
    ASSERT_EQ(tot.size(), 10u + 28 + 4);
    EXPECT_EQ(tot.substr(8, 4), std::string("\xF0\x1C\x58\x1A", 4));  // one descriptor of two entries
    EXPECT_EQ(tot.substr(12, 4), std::string("ESP\x02", 4));  // region 0, reserved bit, polarity 0
    EXPECT_EQ(tot.substr(25, 4), std::string("ESP\x06", 4));  // region 1
    EXPECT_EQ(tot.substr(16, 2), std::string("\x01\x00", 2));
    EXPECT_EQ(tot.substr(29, 2), std::string("\x00\x00", 2));

    // Dumps: each version's file and the current link.
    const std::string dir = root.path() + "/tmp/vornal/outTables/out1";
    EXPECT_EQ(linkTarget(dir + "/current_PAT.bin"), "table_PAT_5.bin");
    EXPECT_EQ(linkTarget(dir + "/current_CAT.bin"), "table_CAT_0.bin");
    EXPECT_EQ(linkTarget(dir + "/current_NITact.bin"), "table_NITact_2.bin");
    EXPECT_EQ(linkTarget(dir + "/current_SDTact.bin"), "table_SDTact_3.bin");
    EXPECT_EQ(linkTarget(dir + "/current_PMT_2.bin"), "table_PMT_2_1.bin");
    EXPECT_TRUE(fileExists(dir + "/table_PAT_5.bin"));
    EXPECT_EQ(mux.newPAT(pat(1, 6)), 6);
    EXPECT_TRUE(fileExists(dir + "/table_PAT_5.bin"));
    EXPECT_EQ(linkTarget(dir + "/current_PAT.bin"), "table_PAT_6.bin");
}

// ---- table operations ----------------------------------------------------------

TEST(ServiceMuxOperations, ClearsRefusalsAndVersions) {
    vornal::test::ScratchRoot root;
    LogLines log;
    Output out("/tmp/vornal/outTables/ops");
    serviceMux& mux = *out.mux;

    EXPECT_EQ(mux.newCAT(cat(33)), 0);
    EXPECT_EQ(mux.catTable->getVersion(), 0);
    mux.clearCAT();
    mux.clearCAT();
    EXPECT_EQ(log.count("[out1] Clearing CAT v0 Size "), 1);
    EXPECT_EQ(log.count("[out1] CAT already cleared"), 1);
    mux.clearNIT();
    EXPECT_EQ(log.count("[out1] NIT already cleared"), 1);

    // A converter that refuses (version past 8 bits) gives -1.
    EXPECT_EQ(mux.newPAT(pat(1, 300)), -1);
    // A PMT whose program is on another PID is refused with an error line.
    EXPECT_EQ(mux.newPMT(pmt(7), 0x107), 1);
    EXPECT_EQ(mux.newPMT(pmt(7, 2), 0x108), -1);
    EXPECT_EQ(log.count("[out1] PMT 0007 refused on PID 0108"), 1);
    EXPECT_EQ(mux.pmtStreams->findPMT(7)->version, 1);
    EXPECT_EQ(mux.newPMT(pmt(8), int16_t(0x2000)), -1);
    // PIDs of other tables, and tables given an id of another kind.
    for (int16_t pid : {0x0000, 0x0011, 0x001F, 0x1FFB, 0x1FFF}) EXPECT_EQ(mux.newPMT(pmt(8), pid), -1) << pid;
    EXPECT_EQ(log.count("[out1] PMT 0008 refused: PID [0x0011] is reserved"), 1);
    EXPECT_EQ(mux.newSDTActual(sdt(0x00, 1, 0x3001)), -1);
    EXPECT_EQ(mux.newSDTOthers(sdt(0x42, 2, 0x3001)), -1);
    peer::NIT wrongNit = nit();
    wrongNit.tableId = 0x02;
    EXPECT_EQ(mux.newNIT(wrongNit), -1);
    EXPECT_EQ(log.count("[out1] NIT refused: table id [0x02] is not one of its kind"), 1);
    EXPECT_EQ(log.count("[out1] SDTact refused: table id [0x00] is not one of its kind"), 1);
    EXPECT_TRUE(mux.sdtStreams->size() == 0 && mux.nitTable->empty());
    mux.clearPMT(7, 0x555);  // the PID is not used
    EXPECT_EQ(mux.pmtStreams->size(), 0u);

    // EIT: an empty map gives -1; clearEITpf takes the schedule too; the
    // result is the version of the last EIT in map order.
    EXPECT_EQ(mux.newEITpf({}), -1);
    serviceMux::EITMap eits;
    eits[5][0x4E] = eit(0x4E, 5, 7);
    eits[5][0x50] = eit(0x50, 5, 9);
    eits[6][0x4E] = eit(0x4E, 6, 2);
    EXPECT_EQ(mux.newEITsch(eits), 2);
    EXPECT_EQ(mux.eitStreams->size(), 3u);
    mux.clearEITpf(5);
    EXPECT_EQ(mux.eitStreams->size(), 1u);
    mux.clearAllEITs();
    EXPECT_EQ(mux.eitStreams->size(), 0u);

    // SDT others by identifiers; -1 matches any.
    EXPECT_EQ(mux.newSDTActual(sdt(0x42, 1, 0x3001)), 3);
    for (int tsid : {2, 3})
        for (int onid : {0x3001, 0x3002}) EXPECT_EQ(mux.newSDTOthers(sdt(0x46, tsid, onid)), 3);
    EXPECT_EQ(mux.sdtStreams->size(), 5u);
    mux.clearSDTOthers(2, -1);
    EXPECT_EQ(mux.sdtStreams->size(), 3u);
    mux.clearSDTOthers(-1, -1);
    EXPECT_EQ(mux.sdtStreams->size(), 1u);
    mux.clearSDTActual();
    EXPECT_EQ(mux.sdtStreams->size(), 0u);
    const std::string dir = root.path() + "/tmp/vornal/outTables/ops";
    EXPECT_TRUE(fileExists(dir + "/table_SDTact_3.bin"));
    EXPECT_FALSE(fileExists(dir + "/current_SDTact.bin"));

    // clearAllTables leaves the null packets and the time tables.
    mux.newPAT(pat(1, 1));
    mux.newNULLPkts(20);
    mux.setLocalTimeOffsetTable({});
    out.run(0);
    out.rx.datagrams.clear();
    mux.clearAllTables();
    EXPECT_TRUE(mux.patTable->empty());
    EXPECT_FALSE(mux.nullTable->empty());
    EXPECT_FALSE(fileExists(dir + "/table_PAT_1.bin"));
    // Packets already queued for the wire (the muxer's ring) may still leave
    // just after the clear: what counts is what comes after them.
    out.run(600);
    out.rx.datagrams.clear();
    out.run(1300);
    EXPECT_TRUE(out.packets(0x00).empty());
    EXPECT_GE(out.sectionStarts(0x14, 0x70).size(), 1u);
}

// ---- TDT and TOT ----------------------------------------------------------------

TEST(ServiceMuxTime, EmptyListClockNotSetAndClear) {
    Output out;
    serviceMux& mux = *out.mux;
    out.run(1200);
    EXPECT_TRUE(out.packets(0x14).empty());  // no call yet

    mux.setLocalTimeOffsetTable({});
    out.run(2200);
    EXPECT_GE(out.sectionStarts(0x14, 0x70).size(), 1u);
    EXPECT_TRUE(out.sectionStarts(0x14, 0x73).empty());

    mux.setLocalTimeOffsetTable({lto("FRA", 0, 0x0100)});
    vornal::platformtime::setClock([] { return int64_t(1000); });  // 1970: not set
    out.run(300);
    const size_t before = out.packets(0x14).size();
    out.run(1500);
    EXPECT_EQ(out.packets(0x14).size(), before);
    vornal::platformtime::setClock(testUtc(out.h.clock));
    out.run(2200);
    EXPECT_GE(out.sectionStarts(0x14, 0x73).size(), 1u);

    mux.clearLocalTimeOffsetTable();
    out.run(1100);  // a tick between the two steps may still queue one pair
    const size_t cleared = out.packets(0x14).size();
    out.run(1500);
    EXPECT_EQ(out.packets(0x14).size(), cleared);
}

TEST(ServiceMuxTime, OffsetsBeyondOneDescriptorSpreadOverSeveralAndCutAtOneSection) {
    LogLines log;
    Output out;
    std::vector<dvbpsi_local_time_offset_t> many;
    for (int i = 0; i < 25; ++i) many.push_back(lto("DEU", i, 0x0100));
    out.mux->setLocalTimeOffsetTable(many);
    out.run(2300);
    auto all = out.packets(0x14);
    size_t start = 0;
    while (start < all.size() && !((all[start].bytes[1] & 0x40) && uint8_t(all[start].bytes[5]) == 0x73)) ++start;
    ASSERT_LT(start + 1, all.size());
    std::string tot = all[start].bytes.substr(5) + all[start + 1].bytes.substr(4);  // TOT start and rest
    const size_t loop = ((uint8_t(tot[8]) & 0x0F) << 8) | uint8_t(tot[9]);
    ASSERT_EQ(loop, 2u + 19 * 13 + 2 + 6 * 13);
    EXPECT_EQ(uint8_t(tot[10]), 0x58);
    EXPECT_EQ(uint8_t(tot[11]), 19 * 13);
    EXPECT_EQ(uint8_t(tot[12 + 19 * 13]), 0x58);
    EXPECT_EQ(uint8_t(tot[13 + 19 * 13]), 6 * 13);
    EXPECT_EQ(uint8_t(tot[14 + 19 * 13 + 3]) >> 2, 19);  // region ids in list order
    std::string section = tot.substr(0, 14 + loop), fixed = section;
    peer::fixCrc(fixed);
    EXPECT_EQ(fixed, section);

    many.resize(100, lto("DEU", 63, 0x0100));
    out.mux->setLocalTimeOffsetTable(many);
    EXPECT_EQ(log.count("[out1] TOT holds 76 of 100 local time offsets"), 1);
}

// ---- ATSC -------------------------------------------------------------------------

TEST(ServiceMuxAtsc, MgtVctAndStt) {
    Output out;
    serviceMux& mux = *out.mux;
    peer::MGT mgt;
    mgt.tableId = 0xC7;
    mgt.version = 33;
    mgt.currentNext = true;
    peer::MGTTBL e;
    e.table_type = 0;
    e.table_type_pid = 0x1FFB;
    e.number_bytes = 100;
    mgt.mgttbls = {e};
    EXPECT_EQ(mux.newMGT(mgt), 0);
    peer::VCT vct;
    vct.tableId = 0xC9;
    vct.extension = 0x0A01;
    vct.version = 4;
    vct.currentNext = true;
    vct.cable_vct = true;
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
    EXPECT_EQ(mux.newVCT(vct), 4);
    peer::LocalTimeOffset offset;
    EXPECT_EQ(mux.newSTT(offset), -1);
    out.run(1600);
    auto si = peer::decodeSI(out.stream(0x1FFB));
    EXPECT_TRUE(si.errors.empty()) << si.errors[0];
    ASSERT_FALSE(si.mgts.empty());
    EXPECT_EQ(si.mgts[0].version, 0);
    ASSERT_FALSE(si.vcts.empty());
    EXPECT_TRUE(si.vcts[0].cable_vct);
    EXPECT_FALSE(si.stts.empty());

    mux.clearVCT();
    EXPECT_EQ(mux.psipStreams->findPSIPTable(0xC9), nullptr);
    vct.tableId = 0xC8;
    vct.cable_vct = false;
    EXPECT_EQ(mux.newVCT(vct), 4);
    mux.clearVCT();
    EXPECT_EQ(mux.psipStreams->findPSIPTable(0xC8), nullptr);
    mux.clearSTT();
    mux.clearMGT();
    EXPECT_EQ(mux.psipStreams->size(), 0u);
}

peer::MGT atscMgt() {
    peer::MGT mgt;
    mgt.tableId = 0xC7;
    mgt.version = 1;
    mgt.currentNext = true;
    peer::MGTTBL e;
    e.table_type = 0;
    e.table_type_pid = 0x1FFB;
    e.number_bytes = 100;
    mgt.mgttbls = {e};
    return mgt;
}

peer::VCT atscVct(bool cable) {
    peer::VCT vct;
    vct.tableId = cable ? 0xC9 : 0xC8;
    vct.extension = 0x0A01;
    vct.version = 2;
    vct.currentNext = true;
    vct.cable_vct = cable;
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
    return vct;
}

// Mean interval of the sections of `tableId` on 0x1FFB from the n-th on
// (the first turn of a carousel starts each subtable at a random point).
double psipMeanMs(const Output& out, int tableId) {
    auto starts = out.sectionStarts(0x1FFB, tableId);
    if (starts.size() < 3) return 0;
    starts.erase(starts.begin());
    return meanGapMs(starts);
}

// The generated STT counts one packet a period: alone and beside MGT and
// VCT every PSIP table keeps its period; a VCT of the other kind takes the
// place of the one on the air.
TEST(ServiceMuxAtsc, PsipPeriodsAloneAndTogetherAndOneVctKind) {
    {
        Output out;
        out.mux->newSTT(peer::LocalTimeOffset());
        out.run(8000);
        EXPECT_NEAR(psipMeanMs(out, 0xCD), out.mux->sttPeriod, out.mux->sttPeriod * 0.05);
    }
    Output out;
    serviceMux& mux = *out.mux;
    mux.newMGT(atscMgt());
    EXPECT_EQ(mux.newVCT(atscVct(false)), 2);
    mux.newSTT(peer::LocalTimeOffset());
    out.run(8000);
    struct Case {
        int tableId;
        double period;
    };
    for (const Case& c : {Case{0xC7, double(mux.mgtPeriod)}, Case{0xC8, double(mux.tvctPeriod)},
                          Case{0xCD, double(mux.sttPeriod)}})
        EXPECT_NEAR(psipMeanMs(out, c.tableId), c.period, c.period * 0.05) << std::hex << c.tableId;

    EXPECT_EQ(mux.newVCT(atscVct(true)), 2);
    EXPECT_EQ(mux.psipStreams->findPSIPTable(0xC8), nullptr);
    out.run(500);  // what the muxer had queued
    out.rx.datagrams.clear();
    out.run(2000);
    EXPECT_TRUE(out.sectionStarts(0x1FFB, 0xC8).empty());
    EXPECT_GE(out.sectionStarts(0x1FFB, 0xC9).size(), 4u);
    EXPECT_NEAR(psipMeanMs(out, 0xC7), mux.mgtPeriod, mux.mgtPeriod * 0.05);
    EXPECT_EQ(mux.newVCT(atscVct(false)), 2);
    EXPECT_EQ(mux.psipStreams->findPSIPTable(0xC9), nullptr);
    EXPECT_NE(mux.psipStreams->findPSIPTable(0xC8), nullptr);
}

// ---- an output past its budget ---------------------------------------------------

// Intervals between the section starts of `tableId` on `pid`: the largest
// and the smallest, ms.
std::pair<double, double> intervalRangeMs(const Output& out, uint16_t pid, int tableId) {
    const auto starts = out.sectionStarts(pid, tableId);
    double most = 0, least = 1e18;
    for (size_t i = 1; i < starts.size(); ++i) {
        const double gap = double(starts[i].at - starts[i - 1].at) / MS;
        most = std::max(most, gap);
        least = std::min(least, gap);
    }
    return {most, least};
}

// The essential tables of a typical output: PAT, three PMTs, CAT, NIT, SDT
// actual, EIT present/following of ten services, TDT and TOT.
void essentials(serviceMux& mux) {
    mux.newPAT(pat(1, 1));
    for (int program : {1, 2, 3}) mux.newPMT(pmt(program), int16_t(0x100 + program));
    mux.newCAT(cat(1));
    mux.newNIT(nit());
    mux.newSDTActual(sdt(0x42, 1, 0x3001));
    serviceMux::EITMap pf;
    for (int sid = 1; sid <= 10; ++sid) pf[sid][0x4E] = eit(0x4E, sid);
    mux.newEITpf(pf);
    mux.setLocalTimeOffsetTable({lto("ESP", 0, 0x0100)});
}

// Configurations larger than the output's budget: the PSI, the NIT, the
// SDT actual and the time tables keep their periods, the EIT p/f of every
// service stays within 2 s, no table comes faster than its period, and one
// alarm line names what is shed.
TEST(ServiceMuxOverload, EssentialTablesKeepTheirPeriodsAndTheRestIsShed) {
    struct Case {
        const char* what;
        std::function<void(serviceMux&)> load;
    };
    const Case cases[] = {
        {"5000 SDT other every 2 s",
         [](serviceMux& mux) {
             mux.sdtOtherPeriod = 2000;
             for (int tsid = 2; tsid < 5002; ++tsid) mux.newSDTOthers(sdt(0x46, tsid, 0x3001));
         }},
        {"400 programs",
         [](serviceMux& mux) {
             for (int program = 4; program < 404; ++program) mux.newPMT(pmt(program), int16_t(0x100 + program));
         }},
        {"EIT schedule of 2000 services",
         [](serviceMux& mux) {
             serviceMux::EITMap sch;
             for (int sid = 100; sid < 2100; ++sid) sch[sid][0x50] = eit(0x50, sid);
             mux.newEITsch(sch);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogLines log;
        Output out;
        out.mux->eitSchActualPeriod = 2000;
        essentials(*out.mux);
        c.load(*out.mux);
        out.run(6000);
        struct Table {
            uint16_t pid;
            int tableId;
            double limitMs;
        };
        // 400 PMTs alone need three times the budget: they share what is
        // left, each at the same pace, never closer than 25 ms.
        const bool manyPmts = out.mux->pmtStreams->size() > 3;
        for (const Table& t : {Table{0x00, 0x00, 500}, Table{0x101, 0x02, manyPmts ? 2500.0 : 500.0},
                               Table{0x1FF, 0x02, manyPmts ? 2500.0 : 1e9}, Table{0x01, 0x01, 500},
                               Table{0x10, 0x40, 1000}, Table{0x11, 0x42, 1000}, Table{0x14, 0x70, 1500}}) {
            if (t.limitMs == 1e9) continue;
            const auto range = intervalRangeMs(out, t.pid, t.tableId);
            EXPECT_LT(range.first, t.limitMs) << "pid " << t.pid << " table " << t.tableId;
            EXPECT_GE(range.second, 25) << "pid " << t.pid << " table " << t.tableId;
        }
        std::map<int, std::vector<int64_t>> eitStarts;
        for (const Packet& p : out.sectionStarts(0x12, 0x4E))
            eitStarts[(uint8_t(p.bytes[8]) << 8) | uint8_t(p.bytes[9])].push_back(p.at);
        EXPECT_EQ(eitStarts.size(), 10u);
        for (const auto& e : eitStarts)
            for (size_t i = 1; i < e.second.size(); ++i)
                EXPECT_LT(e.second[i] - e.second[i - 1], 2000 * MS) << "EIT p/f of service " << e.first;
        EXPECT_EQ(log.count("[out1] Output over its budget: tables on PID"), 1);
    }
}

// ---- ECM/EMM ------------------------------------------------------------------------

std::string tsPackets(int n, uint16_t pid) {
    std::string s;
    for (int i = 0; i < n; ++i) s += muxtest::numberedPacket(pid, uint32_t(i), 0);
    return s;
}

gen::simulCryptData caData(gen::simulCryptDataType type, const std::string& bytes) {
    gen::simulCryptData d;
    d.dataType = type;
    d.data = bytes;
    return d;
}

TEST(ServiceMuxDrm, FixedPidEcmAndEmm) {
    LogLines log;
    Output out;
    serviceMux& mux = *out.mux;
    gen::ScramblerConfig cfg;
    cfg.active = true;
    cfg.DRM = gen::SAMSUNG_LYNK;
    mux.setDRMConfig(cfg);
    EXPECT_EQ(log.count("Lynk DRM ECM PID enabled"), 1);
    mux.setECM(caData(gen::TS_PACKETS, tsPackets(2, 0x555)));  // PIDs rewritten to 0x21
    mux.setECM(caData(gen::TS_PACKETS, std::string(200, '\x47')));
    EXPECT_EQ(log.count("Lynk ECM in TS packet format cannot have a size of 200"), 1);
    mux.setEMM(caData(gen::MPEG2_SECTIONS, std::string(300, '\x22')));
    out.run(1000);
    auto ecms = out.packets(0x21);
    EXPECT_TRUE(out.packets(0x555).empty());
    EXPECT_NEAR(double(ecms.size()), 21.0, 1.0);  // two packets every 100 ms, from the start
    for (const Packet& p : ecms) EXPECT_LT(muxtest::numberAt(p.bytes, 0, 0), 2u);  // the old ECM stays
    auto emms = out.packets(0x22);
    ASSERT_EQ(emms.size(), 2u);  // 300 bytes: two packets, once
    EXPECT_GT(emms[1].at - emms[0].at, 150 * MS);  // spread over the 500 ms
    EXPECT_LT(emms[1].at - emms[0].at, 400 * MS);

    mux.clearECM();
    EXPECT_EQ(log.count("Lynk DRM ECM PID disabled"), 1);
    out.run(300);
    const size_t after = out.packets(0x21).size();
    out.run(300);
    EXPECT_EQ(out.packets(0x21).size(), after);
}

TEST(ServiceMuxDrm, SimulcryptStreams) {
    LogLines log;
    Output out;
    serviceMux& mux = *out.mux;
    gen::ScramblerConfig cfg;
    cfg.active = true;
    cfg.DRM = gen::SIMULCRYPT;
    cfg.ecmPIDs = {{1, {0x100, 0x101}}, {2, {0x100}}};
    cfg.emmPIDs = {{1, {0x110}}};
    mux.setDRMConfig(cfg);
    EXPECT_EQ(mux.liveEcmTables.size(), 2u);
    EXPECT_EQ(log.count("[setDRMConfig] Init ECM insertion for PID["), 2);
    EXPECT_EQ(log.count("[setDRMConfig] Init ECM insertion for usid[0x0002]"), 1);

    // Fixed-PID operations are ignored under simulcrypt.
    mux.setEMM(caData(gen::MPEG2_SECTIONS, "x"));
    EXPECT_FALSE(mux.emmQueue);

    vornal::thrift::simulcrypt::ECMItem ecm;
    ecm.pid = 0x100;
    ecm.ecm = caData(gen::TS_PACKETS, tsPackets(1, 0x1234));
    mux.setLiveECM(ecm);
    EXPECT_EQ(mux.liveEcmTables[0x100]->getPacketInterval(), uint64_t(250 * MS));
    ecm.ECM_rep_period = 400;
    mux.setLiveECM(ecm);
    EXPECT_EQ(mux.liveEcmTables[0x100]->getPacketInterval(), uint64_t(400 * MS));
    ecm.ECM_rep_period = 0;
    mux.setLiveECM(ecm);
    ecm.pid = 0x101;
    ecm.ecm = caData(gen::MPEG2_SECTIONS, std::string("\x80\x70\x03\x01\x02\x03", 6));
    mux.setLiveECM(ecm);
    EXPECT_EQ(mux.liveEcmTables[0x101]->getPacketInterval(), uint64_t(100 * MS));
    ecm.ecm.data.clear();
    mux.setLiveECM(ecm);
    EXPECT_EQ(log.count("[setLiveECM] ECM stop received for PID[0x0101]!"), 1);
    out.run(50);  // each new content goes out at once: counted apart
    out.rx.datagrams.clear();
    out.run(1100);
    EXPECT_NEAR(double(out.packets(0x100).size()), 4.5, 0.5);  // every 250 ms
    EXPECT_NEAR(double(out.packets(0x101).size()), 11, 1);     // still every 100 ms

    vornal::thrift::simulcrypt::EMMItem emm;
    emm.pid = 0x110;
    emm.emm = caData(gen::MPEG2_SECTIONS, std::string("\x82\x70\x01\x00", 4));
    mux.setLiveEMM(emm);
    out.run(200);
    EXPECT_EQ(out.packets(0x110).size(), 1u);
    mux.clearLiveEMMs();
    mux.setLiveEMM(emm);
    EXPECT_EQ(log.count("[setLiveEMM] EMM PID not found [0x0110]!"), 1);
    mux.clearLiveECMs();
    EXPECT_TRUE(mux.liveEcmTables.empty());
}

// ---- socket and life ------------------------------------------------------------------

TEST(ServiceMuxSocket, VlanInterfaceNames) {
    // The slot marker of this process holds 3 (written before any lookup).
    LogLines log;
    gen::OutputAddress a;
    a.ipAddress = "192.168.184.248";
    a.port = 1248;
    struct Case {
        gen::DestVLAN vlan;
        const char* name;
    };
    for (const Case& c : {Case{gen::VLAN_INTERNAL, "ethInt.100"}, Case{gen::VLAN_EXTERNAL11, "ethInt.311"},
                          Case{gen::VLAN_EXTERNAL12, "ethInt.312"}, Case{gen::VLAN_UNKNOWN, "ethInt"}}) {
        a.vlan = c.vlan;
        serviceMux mux("names", a, "");
        EXPECT_EQ(mux.getOutputInterfaceName(), c.name);
    }
    EXPECT_EQ(log.count("[ServiceMux] No valid VLAN found! "), 1);
}

TEST(ServiceMuxSocket, UnicastMulticastAndMissingInterface) {
    LogLines log;
    gen::OutputAddress a;
    a.ipAddress = "192.168.184.248";
    a.port = 1248;
    a.vlan = gen::VLAN_INTERNAL;
    {
        serviceMux mux("uni", a, "");
        ASSERT_NE(mux.socket(), -1);
        int ttl = 0;
        socklen_t len = sizeof ttl;
        ASSERT_EQ(::getsockopt(mux.socket(), IPPROTO_IP, IP_TTL, &ttl, &len), 0);
        EXPECT_EQ(ttl, 1);
        sockaddr_in local{};
        len = sizeof local;
        ASSERT_EQ(::getsockname(mux.socket(), reinterpret_cast<sockaddr*>(&local), &len), 0);
        EXPECT_EQ(local.sin_port, 0);  // not bound
    }
    EXPECT_EQ(log.count("[uni] Output Socket opened!"), 1);

    // A missing interface: the object still works and its sends are logged.
    a.ipAddress = "239.1.2.3";
    a.vlan = gen::VLAN_EXTERNAL11;
    {
        serviceMux mux("nomc", a, "");
        EXPECT_EQ(mux.socket(), -1);
        mux.newNULLPkts(20);
        EXPECT_TRUE(waitFor([&] { return log.count("Could not write ") >= 1; }));
    }
    EXPECT_EQ(log.count("ioctl(SIOCGIFADDR)"), 1);
    EXPECT_EQ(log.count("[nomc] Output Socket open error! [239.1.2.3]:[1248] vlan[2]"), 1);

    // The internal VLAN interface of this namespace: bound to group and port.
    // Only in a private namespace, whose one interface is the loopback.
    std::string interfaces;
    vornal::test::runCommand("ip -o link show | cut -d: -f2", &interfaces);
    if (interfaces != " lo\n") GTEST_SKIP() << "not in a private network namespace";
    if (vornal::test::runCommand("ip link add ethInt.100 type veth peer name ethIntPeer >/dev/null 2>&1 && "
                                 "ip addr add 10.99.0.1/24 dev ethInt.100 && ip link set ethInt.100 up && "
                                 "ip link set ethIntPeer up") != 0)
        GTEST_SKIP() << "no veth in this namespace";
    a.vlan = gen::VLAN_INTERNAL;
    {
        serviceMux mux("mc", a, "");
        ASSERT_NE(mux.socket(), -1);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ASSERT_EQ(::getsockname(mux.socket(), reinterpret_cast<sockaddr*>(&local), &len), 0);
        EXPECT_EQ(ntohs(local.sin_port), 1248);
        EXPECT_EQ(local.sin_addr.s_addr, ::inet_addr("239.1.2.3"));
        unsigned char mttl = 0;
        len = sizeof mttl;
        ASSERT_EQ(::getsockopt(mux.socket(), IPPROTO_IP, IP_MULTICAST_TTL, &mttl, &len), 0);
        EXPECT_EQ(mttl, 1);
    }
    vornal::test::runCommand("ip link del ethInt.100 >/dev/null 2>&1");
}

// A serviceMux with its own socket and threads on the real clock, sending to
// a loopback receiver.
struct LiveOutput {
    LiveOutput() {
        gen::OutputAddress a;
        a.ipAddress = "127.0.0.1";
        a.port = ntohs(rx.address().sin_port);
        a.vlan = gen::VLAN_INTERNAL;
        mux = std::make_unique<serviceMux>("live", a, "");
    }
    size_t nullPackets() {
        rx.drain(steadyNs());
        size_t n = 0;
        for (const muxtest::Datagram& d : rx.datagrams)
            for (size_t at = 0; at + 188 <= d.bytes.size(); at += 188) n += muxtest::pidOf(d.bytes, at) == 0x1FFF;
        return n;
    }
    // Real time passing, for what must not arrive.
    void pause(int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        rx.drain(steadyNs());
    }

    muxtest::Receiver rx;
    std::unique_ptr<serviceMux> mux;
};

TEST(ServiceMuxLife, ThreadsNullPacketsAndTeardown) {
    LogLines log;
    LiveOutput out;
    out.pause(300);
    EXPECT_TRUE(out.rx.datagrams.empty());  // no tables, no datagram

    // The packet threads carry the port in their names; a refused priority
    // is logged and they run on.
    const int port = ntohs(out.rx.address().sin_port);
    std::set<std::string> names;
    std::map<std::string, std::pair<int, int>> policies;  // policy, priority
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string n;
            if (!std::getline(comm, n)) continue;
            names.insert(n);
            const pid_t tid = pid_t(std::atoi(e->d_name));
            sched_param param{};
            ::sched_getparam(tid, &param);
            policies[n] = {::sched_getscheduler(tid), param.sched_priority};
        }
        ::closedir(d);
    }
    EXPECT_EQ(names.count("OPSIProd" + std::to_string(port)), 1u);
    EXPECT_EQ(names.count("OPSICons" + std::to_string(port)), 1u);
    // Real-time FIFO 98 and 99, or the refusal logged (as in a user
    // namespace) and the threads running on.
    const std::string prod = "OPSIProd" + std::to_string(port), cons = "OPSICons" + std::to_string(port);
    if (log.count("Failed to set prooducer sched params!") == 0) {
        EXPECT_EQ(policies[prod], std::make_pair(int(SCHED_FIFO), 98));
    } else {
        EXPECT_NE(policies[prod].first, int(SCHED_FIFO));
    }
    if (log.count("Failed to set consumer sched params!") == 0) {
        EXPECT_EQ(policies[cons], std::make_pair(int(SCHED_FIFO), 99));
    } else {
        EXPECT_NE(policies[cons].first, int(SCHED_FIFO));
    }

    // The threads send: null packets flow, never more than their period
    // allows over the time that really passed.
    const int64_t nullStart = steadyNs();
    out.mux->newNULLPkts(20);
    EXPECT_TRUE(waitFor([&] { return out.nullPackets() >= 10; }));
    EXPECT_LE(int64_t(out.nullPackets()), (steadyNs() - nullStart) / MS / 20 + 12);

    // Teardown with every thread busy: prompt, the socket closed, nothing
    // sent after it.
    out.mux->setLocalTimeOffsetTable({});
    const int fd = out.mux->socket();
    const int64_t start = steadyNs();
    out.mux.reset();
    EXPECT_LT(steadyNs() - start, 2500 * MS);
    out.rx.drain(steadyNs());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
    const size_t received = out.rx.datagrams.size();
    out.pause(300);
    EXPECT_EQ(out.rx.datagrams.size(), received);
}

TEST(ServiceMuxLife, NullPacketsAtTheirPeriodUntilCleared) {
    Output out;
    out.mux->newNULLPkts(20);
    out.run(1000);
    const size_t firstSecond = out.packets(0x1FFF).size();
    EXPECT_NEAR(double(firstSecond), 50, 1);
    out.mux->clearAllTables();  // leaves the null packets
    out.run(300);
    EXPECT_NEAR(double(out.packets(0x1FFF).size()), double(firstSecond) + 15, 1);
    out.mux->clearNULLPkts();
    out.run(100);
    const size_t stopped = out.packets(0x1FFF).size();
    out.run(500);
    EXPECT_EQ(out.packets(0x1FFF).size(), stopped);
}

// The slot marker every lookup of this process reads: slot 3.
class SlotEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root = std::make_unique<vornal::test::ScratchRoot>();
        ::mkdir((root->path() + "/tmp").c_str(), 0755);
        ::mkdir((root->path() + "/tmp/vornal").c_str(), 0755);
        std::ofstream(root->path() + "/tmp/vornal/detected-slot") << "3\n";
        EXPECT_EQ(get_cached_module_slot(), 3);
        root.reset();
    }
    std::unique_ptr<vornal::test::ScratchRoot> root;
};

const auto* const slotEnvironment = ::testing::AddGlobalTestEnvironment(new SlotEnvironment);

}  // namespace

// The EIT present/following of a typical output (ten services of two
// sections on 0x12, marked first, beside three of other streams) on the test
// clock, the producer woken on time or now and then up to 150 ms late: each
// subtable's next sending counts from when it was due, not from when it
// went, so a late one is followed by a shorter interval and the mean stays
// the period; on time, every interval stays inside its limit with margin.
TEST(ServiceMuxOutput, LateWakeUpsDelayOneSendingAndDoNotAccumulate) {
    for (const int lateEvery : {0, 10}) {
        SCOPED_TRACE("one wake-up in " + std::to_string(lateEvery) + " late");
        Output out;
        serviceMux& mux = *out.mux;
        std::mt19937 rng(3);
        serviceMux::EITMap pf;
        for (int s = 1; s <= 10; ++s) {
            peer::EIT e = eit(0x4E, s);
            peer::EITEvent ev = e.events[0];
            e.events.clear();
            for (int i = 0; i < 2; ++i) {
                ev.eventId = i;
                const std::string text = "Event " + std::to_string(i) + " of service " + std::to_string(s);
                ev.descriptors = {descriptor(0x4D, "eng" + std::string(1, char(text.size())) + text + '\0')};
                e.events.push_back(ev);
            }
            pf[s][0x4E] = e;
        }
        for (int s = 101; s <= 103; ++s) pf[s][0x4F] = eit(0x4F, s);
        mux.newEITpf(pf);
        const int64_t end = out.now() + 120'000 * MS;
        out.h.settle();
        while (out.now() < end) {
            const int64_t late = lateEvery > 0 && rng() % unsigned(lateEvery) == 0 ? int64_t(rng() % 150) * MS : 0;
            out.h.clock->set(std::max(out.h.clock->sleepDeadline() + late, out.now()));
            out.h.settle();
        }
        // Section 0 of each service's table.
        std::map<int, std::vector<int64_t>> starts;
        for (const Packet& p : out.packets(0x12))
            if ((p.bytes[1] & 0x40) && uint8_t(p.bytes[5]) == 0x4E && p.bytes[11] == 0)
                starts[(uint8_t(p.bytes[8]) << 8) | uint8_t(p.bytes[9])].push_back(p.at);
        ASSERT_EQ(starts.size(), 10u);
        const double period = mux.eitPfActualPeriod;
        for (const auto& e : starts) {
            const std::vector<int64_t>& t = e.second;
            ASSERT_GE(t.size(), 60u) << "service " << e.first;
            double longest = 0;
            for (size_t i = 1; i < t.size(); ++i) longest = std::max(longest, double(t[i] - t[i - 1]) / MS);
            EXPECT_NEAR(double(t.back() - t.front()) / MS / double(t.size() - 1), period, period / 200)
                << "service " << e.first;
            EXPECT_LE(longest, lateEvery == 0 ? 1900 : period + 150 + 250) << "service " << e.first;
        }
    }
}
