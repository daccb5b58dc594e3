// The PSI-mux control service handler with a real table multiplexer sending
// to a loopback receiver: what a configuration puts on the wire (read back by
// libdvbpsi), only changes sent again, ATSC, DRM and the EIT working modes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <testsupport/testsupport.h>

#include "dvbpsi_peer.h"
#include "mux_harness.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "eit_files.h"
#include "psimux_handler.h"

namespace {

namespace gen = vornal::thrift::general;
namespace dvb = vornal::thrift::dvb_tables;
namespace mod = vornal::thrift::module;
using vornal::thrift::EITMap;
using vornal::thrift::PSIMuxControlSrvHandler;

constexpr int64_t MS = 1'000'000;

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

// A platform root whose backplane tool gives loopback addresses, a receiver
// on 127.0.0.1 and the handler of RF output 1.
struct Task {
    explicit Task(vornal::thrift::EITTiming timing = fastTiming(), const std::string& dumpDirectory = "") {
        root.write("/usr/bin/zvknet-backplane-subnet", "#!/bin/sh\necho 127.0.0.1 127.0.0.1\n");
        ::chmod(root.file("/usr/bin/zvknet-backplane-subnet").c_str(), 0755);
        if (!dumpDirectory.empty()) root.write(dumpDirectory + "/.keep", "");
        vornal::thrift::ipOutput = false;
        handler = std::make_unique<PSIMuxControlSrvHandler>("RF", 1, 9732, dumpDirectory, timing);
    }
    static vornal::thrift::EITTiming fastTiming() {
        vornal::thrift::EITTiming t;
        t.quiet = std::chrono::milliseconds(1000);  // well above the 200 ms a test listens for held-back EITs
        t.longest = std::chrono::milliseconds(3000);
        return t;
    }
    // The table files of a dump folder with their modification times (ns):
    // a table written again shows.
    std::map<std::string, int64_t> files(const std::string& dumpDirectory) const {
        std::map<std::string, int64_t> out;
        const std::string folder = root.path() + dumpDirectory;
        if (DIR* d = ::opendir(folder.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                struct stat st {};
                if (name.rfind("table_", 0) == 0 && ::stat((folder + "/" + name).c_str(), &st) == 0)
                    out[name] = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
            }
            ::closedir(d);
        }
        return out;
    }
    int16_t port() const { return static_cast<int16_t>(ntohs(rx.address().sin_port)); }
    // Forgets what came so far, then listens for ms.
    void listen(int64_t ms) {
        rx.drain(steadyNs());
        rx.datagrams.clear();
        listenMore(ms);
    }
    // Listens for ms more, keeping what came.
    void listenMore(int64_t ms) {
        const int64_t end = steadyNs() + ms * MS;
        while (steadyNs() < end) {
            rx.drain(steadyNs());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        rx.drain(steadyNs());
    }
    std::string stream(uint16_t pid) const {
        std::string s;
        for (const muxtest::Datagram& d : rx.datagrams)
            for (size_t at = 0; at + 188 <= d.bytes.size(); at += 188)
                if (muxtest::pidOf(d.bytes, at) == pid) s += d.bytes.substr(at, 188);
        return s;
    }
    std::set<uint16_t> pids() const {
        std::set<uint16_t> out;
        for (const muxtest::Datagram& d : rx.datagrams)
            for (size_t at = 0; at + 188 <= d.bytes.size(); at += 188) out.insert(muxtest::pidOf(d.bytes, at));
        return out;
    }
    dvb::PAT pat() const {
        auto decoded = peer::decodePAT(stream(0));
        return decoded.pats.empty() ? dvb::PAT() : decoded.pats.back();
    }

    vornal::test::ScratchRoot root;
    muxtest::Receiver rx;
    std::unique_ptr<PSIMuxControlSrvHandler> handler;
};

dvb::PMT pmt(int program, int version = 1) {
    dvb::PMT p;
    p.programNumber = program;
    p.version = version;
    p.currentNext = true;
    p.pcrPid = 0x200 + program;
    dvb::PMTES es;
    es.type = 2;
    es.pid = 0x200 + program;
    p.es = {es};
    return p;
}

dvb::SDT sdt(int tableId, int tsid) {
    dvb::SDT s;
    s.tableId = tableId;
    s.extension = tsid;
    s.origNetworkId = 0x3001;
    s.version = 3;
    s.currentNext = true;
    dvb::SDTService sv;
    sv.serviceId = 5;
    sv.runningStatus = 4;
    s.services = {sv};
    return s;
}

dvb::EIT eit(int tableId, int sid, int version = 4) {
    dvb::EIT e;
    e.tableId = tableId;
    e.serviceId = sid;
    e.version = version;
    e.currentNext = true;
    e.tsid = 1;
    e.origNetworkId = 0x3001;
    e.lastTableId = tableId;
    dvb::EITEvent ev;
    ev.eventId = 10;
    ev.startTime = 0xE0F3123000;
    ev.duration = 0x013000;
    ev.runningStatus = 4;
    e.events = {ev};
    return e;
}

mod::PSIMuxConfig dvbConfig(int16_t port) {
    mod::PSIMuxConfig c;
    c.enabled = true;
    c.tsid = 0x1234;
    c.__set_outputPort(port);
    c.pmts[1] = {pmt(5), pmt(7)};
    c.pmts[2] = {pmt(9)};
    c.pmtPids[7] = 0x100;
    dvb::CAT cat;
    cat.version = 2;
    cat.currentNext = true;
    c.__set_cat(cat);
    dvb::NIT nit;
    nit.tableId = 0x40;
    nit.extension = nit.networkId = 0x3001;
    nit.version = 2;
    nit.currentNext = true;
    c.__set_nit(nit);
    c.__set_sdtActual(sdt(0x42, 0x1234));
    c.__set_sdtOthers({sdt(0x46, 0x2000), sdt(0x42, 0x2001)});
    dvb::LocalTimeOffset lto;
    lto.countryCode = "ESP";
    lto.regionId = 1;
    lto.lto = 0x0100;
    c.__set_ltolist({lto});
    return c;
}

std::vector<std::pair<int, int>> programs(const dvb::PAT& p) {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : p.programs) out.emplace_back(e.number, e.pid);
    return out;
}

const std::vector<std::pair<int, int>> kPrograms = {{0, 0x10}, {5, 32}, {7, 0x100}, {9, 33}};

TEST(PSIMuxHandler, DvbConfigurationReachesTheWireAndOnlyChangesAreSentAgain) {
    LogLines log;
    const std::string dumps = "/tmp/vornal/outTables/rf1";
    Task task(Task::fastTiming(), dumps);
    auto& h = *task.handler;
    mod::PSIMuxConfig config = dvbConfig(task.port());
    EXPECT_EQ(h.setConfig(config), 0);
    task.listen(1200);
    const auto dumped = task.files(dumps);
    EXPECT_EQ(dumped.size(), 7u);  // PAT, CAT, NIT, SDT actual, three PMTs

    // A port other than 8 stopped the (absent) multiplexer first: version 0.
    dvb::PAT pat = task.pat();
    EXPECT_EQ(pat.tsid, 0x1234);
    EXPECT_EQ(pat.version, 0);
    EXPECT_EQ(programs(pat), kPrograms);
    for (auto [program, pid] : std::vector<std::pair<int, int>>{{5, 32}, {7, 0x100}, {9, 33}}) {
        auto d = peer::decodePMT(task.stream(static_cast<uint16_t>(pid)), static_cast<uint16_t>(program));
        ASSERT_FALSE(d.pmts.empty()) << program;
        EXPECT_EQ(d.pmts.back().pcrPid, 0x200 + program);
    }
    EXPECT_FALSE(peer::decodeCAT(task.stream(1)).cats.empty());
    auto si = peer::decodeSI(task.stream(0x10) + task.stream(0x11) + task.stream(0x14));
    EXPECT_FALSE(si.nits.empty());
    std::set<int> sdtIds;
    for (const auto& s : si.sdts) sdtIds.insert(s.tableId);
    EXPECT_TRUE(sdtIds.count(0x42));
    EXPECT_EQ(log.count("Ignoring wrong tid [42]"), 1);  // the SDT other with id 0x42
    EXPECT_FALSE(si.tots.empty());
    // dvbinfo reads the same capture: every table PID, no continuity fault.
    const std::string file = task.root.path() + "/out.ts";
    task.rx.writeTs(file);
    std::string listing;
    ASSERT_EQ(vornal::test::runCommand("cd " + vornal::test::shellQuote(task.root.path()) + " && dvbinfo -f " +
                                           vornal::test::shellQuote(file) + " 2>&1",
                                       &listing),
              0);
    EXPECT_EQ(listing.find("discontinuity"), std::string::npos) << listing.substr(0, 4000);
    for (const char* pid : {"pid 0 ", "pid 1 ", "pid 16 ", "pid 17 ", "pid 20 ", "pid 32 ", "pid 33 ", "pid 256 "})
        EXPECT_NE(listing.find(pid), std::string::npos) << pid << "\n" << listing.substr(0, 4000);

    // The SDT other comes round once in its 10 s period; TDT and TOT (with
    // the local time offset) once a second.
    task.listen(0);
    bool sdtOther = false;
    std::set<int> timeIds;  // table ids of the sections starting on 0x14
    vornal::test::waitFor([&] {
        task.rx.drain(steadyNs());
        for (const auto& s : peer::decodeSI(task.stream(0x11)).sdts)
            if (s.tableId == 0x46 && s.extension == 0x2000) sdtOther = true;
        const std::string time = task.stream(0x14);
        for (size_t at = 0; at + 188 <= time.size(); at += 188)
            if (time[at + 1] & 0x40) timeIds.insert(static_cast<uint8_t>(time[at + 5]));
        return sdtOther && timeIds.size() == 2;
    }, 15000);
    EXPECT_TRUE(sdtOther);
    EXPECT_EQ(timeIds, (std::set<int>{0x70, 0x73}));

    // The same again: nothing regenerated, the PAT keeps its version.
    EXPECT_EQ(h.setConfig(config), 0);
    EXPECT_EQ(log.count("[RF1] PAT 1234/v0 unchanged"), 1);
    EXPECT_EQ(log.count("[RF1] PMT 0005/v1 unchanged"), 1);
    EXPECT_EQ(log.count("[RF1] CAT v2 unchanged"), 1);
    EXPECT_EQ(log.count("[RF1] SDTact v3 unchanged"), 1);
    EXPECT_EQ(log.count("[RF1] NITact v2 unchanged"), 1);
    EXPECT_EQ(log.count("[RF1] SDTo 2000/3001/v3 unchanged"), 1);
    EXPECT_EQ(log.count("NewPMT"), 3);
    EXPECT_EQ(task.files(dumps), dumped);

    // A changed PMT alone: a new PMT, the same PAT.
    config.pmts[2] = {pmt(9, 6)};
    h.setConfig(config);
    task.listen(700);
    EXPECT_EQ(task.pat().version, 0);
    auto d = peer::decodePMT(task.stream(33), 9);
    ASSERT_FALSE(d.pmts.empty());
    EXPECT_EQ(d.pmts.back().version, 6);
    std::set<std::string> added;
    for (const auto& f : task.files(dumps))
        if (!dumped.count(f.first)) added.insert(f.first);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_NE(added.begin()->find("PMT"), std::string::npos) << *added.begin();

    // A moved program leaves its old PID; the PAT gets a new version.
    config.pmtPids[7] = 0x180;
    h.setConfig(config);
    task.listen(700);
    EXPECT_TRUE(task.stream(0x100).empty());
    EXPECT_FALSE(task.stream(0x180).empty());
    EXPECT_EQ(task.pat().version, 1);

    // A PAT version override keeps its low 5 bits.
    config.__set_patVersion(40);
    config.pmtPids.erase(7);
    h.setConfig(config);
    task.listen(700);
    EXPECT_EQ(task.pat().version, 8);

    // Disabled: the output goes silent.
    config.enabled = false;
    h.setConfig(config);
    EXPECT_FALSE(h.hasMux());
    task.listen(500);
    EXPECT_TRUE(task.rx.datagrams.empty());
}

TEST(PSIMuxHandler, SptsHasNoNitEntryAndAtscReplacesTheDvbTables) {
    Task task;
    auto& h = *task.handler;
    vornal::thrift::ipOutput = true;
    mod::PSIMuxConfig config = dvbConfig(task.port());
    h.setConfig(config);
    task.listen(1200);
    EXPECT_EQ(programs(task.pat()), (std::vector<std::pair<int, int>>{{5, 32}, {7, 0x100}, {9, 33}}));
    vornal::thrift::ipOutput = false;
    for (uint16_t pid : {0x10, 0x11, 0x14}) EXPECT_TRUE(task.pids().count(pid)) << pid;

    config.oss = gen::OSS_ATSC;
    dvb::MGT mgt;
    mgt.tableId = 0xC7;
    mgt.version = 1;
    config.__set_mgt(mgt);
    dvb::VCT vct;
    vct.version = 1;
    vct.tableId = 0xC8;
    config.__set_vct(vct);
    h.setConfig(config);
    task.listen(1500);
    const auto pids = task.pids();
    for (uint16_t pid : {0x10, 0x11, 0x12, 0x14}) EXPECT_FALSE(pids.count(pid)) << pid;
    EXPECT_TRUE(pids.count(0x1FFB));
    EXPECT_TRUE(pids.count(0));
}

// Table ids of the sections starting on a PID.
std::set<int> sectionIds(const std::string& stream) {
    std::set<int> ids;
    for (size_t at = 0; at + 188 <= stream.size(); at += 188)
        if ((stream[at + 1] & 0x40) && stream[at + 4] == 0) ids.insert(static_cast<uint8_t>(stream[at + 5]));
    return ids;
}

// A configuration holding both standards' tables: each switch puts every
// table of the new standard on the air, however often it was there before,
// and takes the other standard's off.
TEST(PSIMuxHandler, EachStandardSwitchPutsTheNewStandardsTablesOnAir) {
    LogLines log;
    Task task;
    auto& h = *task.handler;
    mod::PSIMuxConfig config = dvbConfig(task.port());
    dvb::MGT mgt;
    mgt.tableId = 0xC7;
    mgt.version = 1;
    config.__set_mgt(mgt);
    dvb::VCT vct;
    vct.version = 1;
    vct.tableId = 0xC8;
    config.__set_vct(vct);
    config.regionId = 1;  // the STT follows the offset of region 1
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        config.oss = gen::OSS_DVB;
        h.setConfig(config);
        task.listen(1200);
        EXPECT_EQ(sectionIds(task.stream(0x10)), std::set<int>{0x40});
        EXPECT_TRUE(sectionIds(task.stream(0x11)).count(0x42));
        EXPECT_TRUE(task.stream(0x1FFB).empty());

        config.oss = gen::OSS_ATSC;
        h.setConfig(config);
        task.listen(600);  // what was queued before the switch
        task.listen(1500);
        EXPECT_EQ(sectionIds(task.stream(0x1FFB)), (std::set<int>{0xC7, 0xC8, 0xCD}));
        EXPECT_TRUE(task.stream(0x10).empty());
        EXPECT_TRUE(task.stream(0x11).empty());
    }
    EXPECT_EQ(log.count("MGT unchanged"), 0);
    EXPECT_EQ(log.count("VCT unchanged"), 0);
    EXPECT_EQ(log.count("SDTact v3 unchanged"), 0);
    EXPECT_EQ(log.count("NITact v2 unchanged"), 0);
}

// PMT PIDs that belong to other tables: the service is left out with an
// error line, the others go on.
TEST(PSIMuxHandler, PmtPidsOfOtherTablesAreRefused) {
    LogLines log;
    Task task;
    auto& h = *task.handler;
    mod::PSIMuxConfig config = dvbConfig(task.port());
    config.pmts[3] = {pmt(11), pmt(12), pmt(13)};
    config.pmtPids = {{5, 0x0000}, {7, 0x0011}, {9, 0x1FFB}, {11, 0x1FFF}, {12, 0x001F}, {13, 0x0020}};
    h.setConfig(config);
    EXPECT_EQ(programs(h.patInForce()), (std::vector<std::pair<int, int>>{{0, 0x10}, {13, 0x20}}));
    for (const char* line : {"service [00005] PMT PID [00000] is reserved", "service [00007] PMT PID [00017] is reserved",
                             "service [00009] PMT PID [08187] is reserved", "service [00011] PMT PID [08191] is reserved",
                             "service [00012] PMT PID [00031] is reserved"})
        EXPECT_EQ(log.count(line), 1) << line;
    task.listen(1200);
    EXPECT_EQ(programs(task.pat()), (std::vector<std::pair<int, int>>{{0, 0x10}, {13, 0x20}}));
    EXPECT_EQ(sectionIds(task.stream(0)), std::set<int>{0x00});
    EXPECT_TRUE(sectionIds(task.stream(0x11)).count(0x42));
    EXPECT_FALSE(sectionIds(task.stream(0x11)).count(0x02));
}

std::string tsPackets(int n, uint16_t pid) {
    std::string s;
    for (int i = 0; i < n; ++i) s += muxtest::numberedPacket(pid, uint32_t(i), 0);
    return s;
}

TEST(PSIMuxHandler, LynkDrmSurvivesADisableEnableCycleAndKeepsPmtsOffItsPids) {
    LogLines log;
    Task task;
    auto& h = *task.handler;
    mod::PSIMuxConfig config = dvbConfig(task.port());
    gen::ScramblerConfig lynk;
    lynk.active = true;
    lynk.DRM = gen::SAMSUNG_LYNK;
    config.scramblerConfigs[0] = lynk;
    config.pmtPids.clear();
    h.setConfig(config);  // PMTs 5, 7, 9 without fixed PIDs: 32, 35, 36 (0x21, 0x22 skipped)
    EXPECT_EQ(programs(h.patInForce()),
              (std::vector<std::pair<int, int>>{{0, 0x10}, {5, 32}, {7, 35}, {9, 36}}));

    gen::simulCryptData ecm;
    ecm.dataType = gen::TS_PACKETS;
    ecm.data = tsPackets(1, 0x555);
    task.listen(0);  // the EMM leaves at once
    h.newECM(gen::SAMSUNG_LYNK, ecm);
    h.newECM(gen::SIMULCRYPT, ecm);  // ignored
    gen::simulCryptData emm;
    emm.dataType = gen::MPEG2_SECTIONS;
    emm.data = std::string("\x82\x70\x01\x00", 4);
    h.newEMM(gen::SAMSUNG_LYNK, emm);
    task.listenMore(500);
    EXPECT_FALSE(task.stream(0x21).empty());
    EXPECT_EQ(task.stream(0x22).size(), 188u);  // an EMM is sent once

    config.enabled = false;
    h.setConfig(config);
    config.enabled = true;
    h.setConfig(config);
    h.newECM(gen::SAMSUNG_LYNK, ecm);
    task.listen(500);
    EXPECT_FALSE(task.stream(0x21).empty());
    EXPECT_EQ(task.pat().version, 0);
}

TEST(PSIMuxHandler, SimulcryptLiveEcmsAndEmmsReachTheirPids) {
    Task task;
    auto& h = *task.handler;
    mod::PSIMuxConfig config = dvbConfig(task.port());
    gen::ScramblerConfig simulcrypt;
    simulcrypt.active = true;
    simulcrypt.DRM = gen::SIMULCRYPT;
    simulcrypt.ecmPIDs[5] = {0x20};
    simulcrypt.emmPIDs[5] = {0x23};
    config.scramblerConfigs[0] = simulcrypt;
    config.pmtPids.clear();
    h.setConfig(config);  // slot PMT PIDs skip the ECM and EMM PIDs: 33, 34, 36
    EXPECT_EQ(programs(h.patInForce()),
              (std::vector<std::pair<int, int>>{{0, 0x10}, {5, 33}, {7, 34}, {9, 36}}));

    task.listen(0);  // the EMM leaves at once
    vornal::thrift::simulcrypt::ECMItem ecm;
    ecm.drm = gen::SIMULCRYPT;
    ecm.pid = 0x20;
    ecm.ecm.dataType = gen::TS_PACKETS;
    ecm.ecm.data = tsPackets(1, 0x555);
    h.newLiveECM(ecm);
    vornal::thrift::simulcrypt::EMMItem emm;
    emm.drm = gen::SIMULCRYPT;
    emm.pid = 0x23;
    emm.emm.dataType = gen::MPEG2_SECTIONS;
    emm.emm.data = std::string("\x82\x70\x01\x00", 4);
    h.newLiveEMM(emm);
    task.listenMore(800);
    EXPECT_GE(task.stream(0x20).size(), 2 * 188u);  // repeated
    EXPECT_EQ(task.stream(0x23).size(), 188u);      // sent once
    for (uint16_t pid : {33, 34, 36}) EXPECT_FALSE(task.stream(pid).empty()) << pid;

    h.stopLiveECMs();
    h.stopLiveEMMs();
    h.newLiveEMM(emm);  // no EMM PID any more
    task.listen(300);   // what was queued before the stop may still leave
    task.listen(500);
    EXPECT_TRUE(task.stream(0x20).empty());
    EXPECT_TRUE(task.stream(0x23).empty());
}

uint8_t tableIdAt(const std::string& packet) { return static_cast<uint8_t>(packet[5]); }

std::set<std::pair<int, int>> eitsOnAir(const Task& task) {
    std::set<std::pair<int, int>> out;  // (table id, service id)
    const std::string s = task.stream(0x12);
    for (size_t at = 0; at + 188 <= s.size(); at += 188) {
        const std::string p = s.substr(at, 188);
        if (!(p[1] & 0x40)) continue;
        out.emplace(tableIdAt(p), (static_cast<uint8_t>(p[8]) << 8) | static_cast<uint8_t>(p[9]));
    }
    return out;
}

// The EIT p/f carousel shares its PID's low rate among its tables: a table
// comes round within a few of its 2 s periods.
bool onAirWithin(Task& task, std::pair<int, int> table) {
    task.listen(0);
    return vornal::test::waitFor([&] {
        task.rx.drain(steadyNs());
        return eitsOnAir(task).count(table) != 0;
    }, 15000);
}

TEST(PSIMuxHandler, EitWorkingModes) {
    LogLines log;
    Task task;
    auto& h = *task.handler;
    mod::PSIMuxConfig config = dvbConfig(task.port());
    h.setConfig(config);

    // Mode 0 ignores, an invalid mode is refused.
    EITMap pf;
    pf[5][0x4E] = eit(0x4E, 5);
    EXPECT_EQ(h.NewEITpf(pf), 0);
    EXPECT_EQ(h.setEITWorkingMode(static_cast<mod::EITWorkingMode>(3), {}), 0);
    EXPECT_EQ(log.count("[RF1][setEITWorkingMode] Invalid EIT Working mode. Nothing done!"), 1);

    // Mode 1: at once.
    h.setEITWorkingMode(mod::EIT_WRKM_ACTUAL, {});
    h.NewEITpf(pf);
    EXPECT_TRUE(onAirWithin(task, {0x4E, 5}));

    // Mode 2, list {5, 6}: 5 (in the PAT) keeps its id, 6 goes out as 0x4F
    // and schedule 0x50 as 0x60; 7 is never delivered.
    h.setEITWorkingMode(mod::EIT_WRKM_OTHERS, {5, 6});
    pf[6][0x4E] = eit(0x4E, 6);
    pf[7][0x4E] = eit(0x4E, 7);
    EITMap sch;
    sch[6][0x50] = eit(0x50, 6);
    h.NewEITpf(pf);
    h.NewEITsch(sch);
    task.listen(200);
    EXPECT_TRUE(eitsOnAir(task).empty());  // held back while the feed is fresh
    EXPECT_EQ(log.count("New EITpf"), 1);    // only mode 1's
    ASSERT_TRUE(vornal::test::waitFor([&] {
        return log.count("New EITpf 4f/0006/") == 1 && log.count("New EITsched 60/0006/") == 1;
    }, 20000));
    EXPECT_EQ(log.count("New EITpf 4e/0005/"), 2);
    EXPECT_EQ(log.count("/0007/"), 0);
    EXPECT_TRUE(onAirWithin(task, {0x4E, 5}));
    EXPECT_EQ(h.NewEITpf(pf), 0);  // unchanged: nothing to deliver again
    task.listen(1500);
    EXPECT_EQ(log.count("New EITpf 4f/0006/"), 1);

    // An unchanged resend of the configuration clears the EITs; they come back.
    h.setConfig(config);
    ASSERT_TRUE(vornal::test::waitFor([&] { return log.count("New EITpf 4e/0005/") == 3; }, 20000));
    EXPECT_TRUE(onAirWithin(task, {0x4E, 5}));

    // A feed that never pauses is still delivered within the longest wait.
    pf[5][0x4E] = eit(0x4E, 5, 9);
    const int64_t start = steadyNs();
    while (log.count("New EITpf 4e/0005/9") == 0 && steadyNs() - start < 20000 * MS) {
        h.NewEITpf(pf);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(log.count("New EITpf 4e/0005/9"), 1);

    EXPECT_EQ(h.StopEITpf(100), 0);
    EXPECT_EQ(log.count("Service Mux object not found for uniqueSID[0x0064]"), 1);
}

// Three clients for a minute: an EIT feeder, a DRM client and the control
// thread changing configurations (some disabled, the DRM kind switching),
// while both delivery threads run.  ASan/UBSan report any fault.
TEST(PSIMuxHandler, ConcurrentCallersWhileEitDeliveryRuns) {
    Task task;
    auto& h = *task.handler;
    mod::PSIMuxConfig config = dvbConfig(task.port());
    gen::ScramblerConfig lynk, simulcrypt;
    lynk.active = simulcrypt.active = true;
    lynk.DRM = gen::SAMSUNG_LYNK;
    simulcrypt.DRM = gen::SIMULCRYPT;
    simulcrypt.ecmPIDs[5] = {0x40};
    simulcrypt.emmPIDs[5] = {0x41};
    config.scramblerConfigs[0] = lynk;
    h.setConfig(config);
    h.setEITWorkingMode(mod::EIT_WRKM_OTHERS, {5, 6});
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        int v = 0;
        while (!stop) {
            EITMap pf;
            pf[5][0x4E] = eit(0x4E, 5, v++ & 0x1F);
            pf[6][0x4E] = eit(0x4E, 6);
            h.NewEITpf(pf);
            h.NewEITsch(pf);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread drm([&] {
        gen::simulCryptData ca;
        ca.dataType = gen::TS_PACKETS;
        ca.data = tsPackets(1, 0x555);
        vornal::thrift::simulcrypt::ECMItem ecm;
        ecm.drm = gen::SIMULCRYPT;
        ecm.pid = 0x40;
        ecm.ecm = ca;
        vornal::thrift::simulcrypt::EMMItem emm;
        emm.drm = gen::SIMULCRYPT;
        emm.pid = 0x41;
        emm.emm = ca;
        for (int n = 0; !stop; ++n) {
            h.newECM(gen::SAMSUNG_LYNK, ca);
            h.newEMM(gen::SAMSUNG_LYNK, ca);
            h.newLiveECM(ecm);
            h.newLiveEMM(emm);
            if (n % 10 == 9) {
                h.StopECM();
                h.stopLiveECMs();
                h.stopLiveEMMs();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const int64_t end = steadyNs() + 60'000 * MS;
    int round = 0;
    while (steadyNs() < end) {
        config.enabled = (round % 5) != 4;
        config.pmts[2] = {pmt(9, round & 0x1F)};
        config.scramblerConfigs[0] = round % 3 == 0 ? simulcrypt : lynk;
        h.setConfig(config);
        h.StopEITpf(1);
        if (round % 7 == 0) h.setEITWorkingMode(mod::EIT_WRKM_OTHERS, {5, 6});
        task.rx.drain(steadyNs());
        task.rx.datagrams.clear();
        ++round;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    feeder.join();
    drm.join();
    EXPECT_TRUE(h.areYouThere());
    // Still serving: the configuration reaches the wire.
    config.enabled = true;
    h.setConfig(config);
    task.listen(800);
    EXPECT_FALSE(task.stream(0).empty());
}

TEST(EitSnapshotFiles, RoundTripMissingAndDamagedFiles) {
    LogLines log;
    vornal::test::ScratchRoot root;
    EITMap eits;
    eits[0x1A][0x50] = eit(0x50, 0x1A);
    eits[0x1B][0x51] = eit(0x51, 0x1B);
    const std::string path = vornal::thrift::eitFilePath(true, eits);
    EXPECT_EQ(path, root.path() + "/home/root/eit_sch_001a_50.conf");

    EXPECT_FALSE(vornal::thrift::saveEITFile(true, eits));  // no /home/root yet
    EXPECT_EQ(log.count("Write config to file : " + path + ": NOK!"), 1);
    vornal::test::runCommand("mkdir -p " + vornal::test::shellQuote(root.path() + "/home/root"));
    ASSERT_TRUE(vornal::thrift::saveEITFile(true, eits));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EITMap read;
    EXPECT_TRUE(vornal::thrift::loadEITFile(path, read));
    EXPECT_EQ(read, eits);
    EXPECT_EQ(log.count("Read EIT from file : " + path + ": OK!"), 1);

    EITMap untouched = eits;
    EXPECT_TRUE(vornal::thrift::loadEITFile(root.path() + "/home/root/none.conf", untouched));
    EXPECT_EQ(untouched, eits);

    root.write("/home/root/eit_pf_0001_4e.conf", "{\"1\":{\"map\":[");
    EXPECT_FALSE(vornal::thrift::loadEITFile(root.path() + "/home/root/eit_pf_0001_4e.conf", read));
    EXPECT_EQ(log.count("Read config from file : "), 1);
}

}  // namespace
