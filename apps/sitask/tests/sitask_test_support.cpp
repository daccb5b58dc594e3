// Test support of the PSI/SI input task: the test owner, builders, the ffmpeg fixture, scrambling and libdvbpsi's sections.
#include "sitask_test_support.h"

#include <testsupport/testsupport.h>
#include <testsupport/tswriter.h>
#include <zezaderodizado/crc32.h>
#include <platform/files.h>

#include <headendcommon/dvbutils.h>
#include <headendcommon/si_descriptors.h>
#include <headendcommon/si_nit.h>
#include <headendcommon/si_sdt.h>
#include <headendcommon/si_sections.h>

#include <boost/asio/post.hpp>

#include <dvbcsa/dvbcsa.h>

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/bat.h>
#include <dvbpsi/cat.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/tot.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <set>
#include <stdexcept>

namespace sitest {

// ---- Input blocks ----

const char* const SITASK_ALARM_DEFINITIONS = R"([
  {"id": 100, "name": "RFIN_NO_LOCK", "tags": ["rfin"]},
  {"id": 102, "name": "NO_PAT", "tags": ["rfin", "ipin"]},
  {"id": 400, "name": "SITASK_NO_DATA", "tags": ["rfin", "ipin"]},
  {"id": 403, "name": "SITASK_BAD_DATA", "tags": ["rfin", "ipin"]},
  {"id": 404, "name": "SITASK_ENCRYPTED_DATA", "tags": ["rfin", "ipin"]}])";

// Builds the task's view of input block index, links it to shared memory, then loads alarm
// definitions into it. Any non-zero result from link_to_shared_memory gives null, and the
// unique_ptr destroys the unlinked block.
std::unique_ptr<SitaskBlock> linkSitaskBlock(unsigned index, inType type) {
    std::unique_ptr<SitaskBlock> block(new SitaskBlock(index, type));
    if (block->link_to_shared_memory() != 0) return nullptr;
    vornalAlarm::zvkAlarm definitions;
    definitions.loadAlarmsFromJSON("");
    block->loadAlarms(definitions);
    return block;
}

// ---- TestInput ----

std::shared_ptr<TestInput> TestInput::create(uint32_t port, shm_input_sitask* block) {
    // Uses new rather than make_shared because the constructor is private. The object must be
    // owned by a shared_ptr from the start, or weak_from_this in weakOwner() yields an empty
    // pointer.
    return std::shared_ptr<TestInput>(new TestInput(port, block));
}

// thread_ is declared last, so tableLoop_ and guard_ already exist when the thread starts run().
// The work guard keeps run() from returning while the loop has nothing queued.
TestInput::TestInput(uint32_t port, shm_input_sitask* block)
    : PIDprocessor(port, *this),
      block_(block),
      guard_(boost::asio::make_work_guard(tableLoop_)),
      thread_([this] { tableLoop_.run(); }) {}

// Teardown order matters: the reception side is stopped first because it posts to the table loop.
// Then the guard is dropped and the loop stopped so run() returns and the thread can be joined.
TestInput::~TestInput() {
    stop();  // the reception thread posts to the table loop, which goes first
    guard_.reset();
    tableLoop_.stop();
    // If the last owner is released from a handler on the table thread itself, join would have to
    // wait on its own thread, which std::thread reports as an error, so the thread is detached
    // instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

// Blocks until fn has run on the table thread, which is why capturing fn and done by reference is
// sound. It must not be called from the table thread: the posted handler could never run while the
// caller waits, and the call would deadlock.
void TestInput::onTable(const std::function<void()>& fn) {
    std::promise<void> done;
    boost::asio::post(tableLoop_, [&] {
        fn();
        done.set_value();
    });
    done.get_future().get();
}

// processPacket gets a writable copy of exactly TS_PACKET_SIZE bytes, so the caller's stream is
// never altered. A refused packet is counted as rejected, and every packet is counted in the total
// either way.
void TestInput::feedPacket(const uint8_t* packet) {
    uint8_t copy[vornal::sitask::TS_PACKET_SIZE];
    std::copy(packet, packet + sizeof copy, copy);
    if (!processPacket(copy)) countRejectedPacket();
    countPackets(1);
}

// restart() is needed because poll() on a loop that has already run out of work returns at once.
// poll() then runs only the handlers already posted and never blocks.
void TestInput::feed(const std::vector<uint8_t>& packets) {
    eventLoop().restart();
    eventLoop().poll();
    // Only whole packets are fed. For example, 400 bytes give two packets, and the trailing 24
    // bytes are ignored.
    for (size_t p = 0; p + vornal::sitask::TS_PACKET_SIZE <= packets.size(); p += vornal::sitask::TS_PACKET_SIZE) {
        feedPacket(packets.data() + p);
    }
}

// addFilter runs on the table thread, and its callback appends to delivered_ there too. The handle
// is null when addFilter refuses the filter. maximum comes before minimum, as in addFilter's
// argument order.
sectionFilter* TestInput::record(uint32_t id, int pid, const std::string& values, const std::string& masks,
                                 uint32_t mode, uint16_t maximum, uint16_t minimum) {
    sectionFilter* handle = nullptr;
    onTable([&] {
        handle = addFilter(
            id, pid, values, masks, mode,
            [this](uint32_t filterId, const std::string& section) { delivered_.push_back({filterId, section}); },
            maximum, minimum);
    });
    return handle;
}

// ---- counters ----

std::vector<uint32_t> counterValues(const PIDprocessor& processor) {
    // Each counter is atomic and is loaded one at a time, so the ten values are not one snapshot
    // if packets are still flowing. The order must match the names in counterText.
    const auto& c = processor.counters();
    return {c.packetsTotal.load(), c.syncErrors.load(),     c.teiErrors.load(),         c.scrambledNoKey.load(),
            c.noPayload.load(),    c.ccErrors.load(),       c.sectionsPassed.load(),    c.sectionsMalformed.load(),
            c.sectionsDropped.load(), c.crcErrors.load()};
}

// Zero counters are left out, and at most ten values are named. For example, {5,0,0,0,0,1,0,0,0,0}
// gives "packets=5 cc=1", and all zeros give "".
std::string counterText(const std::vector<uint32_t>& v) {
    static const char* names[] = {"packets", "sync",      "tei",       "scrambledNoKey", "noPayload",
                                  "cc",      "passed",    "malformed", "dropped",        "crc"};
    std::string out;
    for (size_t i = 0; i < v.size() && i < 10; ++i) {
        if (v[i] == 0) continue;
        if (!out.empty()) out += ' ';
        out += std::string(names[i]) + "=" + std::to_string(v[i]);
    }
    return out;
}

// ---- bytes and sections ----

std::string hex(const std::string& data) {
    // Gives uppercase hex pairs separated by single spaces. For example, bytes 0x47 0x0A give "47
    // 0A".
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : data) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// Each int keeps only its low byte, so bytes({0x1FF}) holds 0xFF.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

namespace {

// Computes the CRC over everything already in the section with initial value 0xFFFFFFFF and
// appends it most significant byte first. gather relies on the same function giving 0 over a whole
// section that includes its CRC.
void appendCrc(std::string& section) {
    const uint32_t crc = crc32_16bytes(section.data(), section.size(), 0xFFFFFFFFU);
    for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<char>((crc >> shift) & 0xFF));
}

}  // namespace

// section_length counts the five header bytes after it, the body and the CRC. For example, a
// 10-byte body gives 19, so the second and third bytes are 0xB0 0x13. Lengths above 0x0FFF lose
// their top bits, and the version keeps only five bits.
std::string longSection(uint8_t tableId, uint16_t extension, uint8_t version, uint8_t number, uint8_t last,
                        const std::string& body) {
    const size_t length = 5 + body.size() + 4;
    std::string s = bytes({tableId, 0xB0 | static_cast<int>((length >> 8) & 0x0F), static_cast<int>(length & 0xFF),
                           extension >> 8, extension & 0xFF, 0xC1 | ((version & 31) << 1), number, last});
    s += body;
    appendCrc(s);
    return s;
}

// For example, a five-byte body without CRC gives the header 0x70 0x05. With crc set, the length
// grows by 4 and the CRC follows the body.
std::string shortSection(uint8_t tableId, const std::string& body, bool crc) {
    const size_t length = body.size() + (crc ? 4 : 0);
    std::string s = bytes({tableId, 0x70 | static_cast<int>((length >> 8) & 0x0F), static_cast<int>(length & 0xFF)});
    s += body;
    if (crc) appendCrc(s);
    return s;
}

// Continuity resumes after the last packet already on pid. When the PID is absent, cc stays -1 and
// the first new packet gets 0. Each section sits behind a zero pointer_field in one packet, so
// sections over 183 bytes are cut by packet().
void appendOnPid(std::vector<uint8_t>& ts, uint16_t pid, const std::vector<std::string>& sections) {
    int cc = -1;
    for (size_t p = 0; p + 188 <= ts.size(); p += 188) {
        if (((ts[p + 1] & 0x1F) << 8 | ts[p + 2]) == pid) cc = ts[p + 3] & 0x0F;
    }
    for (const auto& section : sections) {
        PacketSpec spec;
        spec.pid = pid;
        spec.cc = static_cast<uint8_t>(++cc & 15);
        spec.pusi = true;
        spec.payload = std::string(1, '\0') + section;
        const std::vector<uint8_t> p = packet(spec);
        ts.insert(ts.end(), p.begin(), p.end());
    }
}

// Keeps the low 16 bits of v, most significant byte first.
std::string u16(unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }

namespace {

// Descriptors behind their 12-bit loop length.
std::string loopOf(const std::string& entries) { return u16(0xF000 | entries.size()) + entries; }

// The length is a single byte, so data longer than 255 bytes wraps.
std::string descriptorOf(uint8_t tag, const std::string& data) {
    return std::string{static_cast<char>(tag), static_cast<char>(data.size())} + data;
}

}  // namespace

// The first loop holds one descriptor with tag 0x40 carrying "Net" plus the section number. The
// second loop holds one transport stream entry (tsid, ONID, and an empty descriptor loop).
std::string twoLoopSection(uint8_t tableId, uint16_t id, uint8_t version, uint8_t number, uint8_t last,
                           uint16_t tsid) {
    const std::string first = loopOf(descriptorOf(0x40, "Net" + std::to_string(number)));
    const std::string entry = u16(tsid) + u16(ONID) + loopOf("");
    return longSection(tableId, id, version, number, last, first + loopOf(entry));
}

// The one service entry carries a descriptor with tag 0x48 that holds a type byte, an empty
// provider name and name. The section is always number 0 of last 0, with onid and one byte ahead
// of the entry.
std::string sdtSection(uint8_t tableId, uint16_t tsid, uint16_t onid, uint8_t version, uint16_t service,
                       const std::string& name) {
    const std::string descriptors =
        descriptorOf(0x48, std::string{'\x01', '\0', static_cast<char>(name.size())} + name);
    const std::string entry = u16(service) + '\xFD' + u16(0x8000 | descriptors.size()) + descriptors;
    return longSection(tableId, tsid, version, 0, 0, u16(onid) + '\xFF' + entry);
}

// Conversion is done by std_time_to_mjd_utc. When it returns false, the result is 0.
uint64_t dvbTime(int64_t seconds) {
    unsigned long long utc = 0;
    if (!vornal::std_time_to_mjd_utc(static_cast<unsigned long>(seconds), utc)) return 0;
    return utc;
}

// The five low bytes of the 40-bit value are written most significant first. They form a short
// section with section_length 5 and no CRC.
std::string timeSection(uint8_t tableId, int64_t seconds) {
    const uint64_t utc = dvbTime(seconds);
    std::string body;
    for (int i = 4; i >= 0; --i) body += static_cast<char>(utc >> (8 * i));
    return shortSection(tableId, body, false);
}

// ---- The headend library's tables ----

namespace {

// The original service id and the LCN both repeat sid, and the name is forced.
vornal::datos_servicios libraryService(uint16_t sid, uint16_t tsid, uint16_t onid, const std::string& name) {
    vornal::datos_servicios s;
    s.SID = sid;
    s.OSID = sid;
    s.TSID = tsid;
    s.ONID = onid;
    s.LCN = sid;
    s.service_type = 0x01;
    s.Nombre = name;
    s.forzarNombre = 1;
    s.Proveedor = "Simulated provider";
    return s;
}

template <class Table>
std::vector<std::string> librarySections(Table& table) {
    std::vector<std::string> out;
    // Each built section is copied into a string of its own, so the result does not depend on the
    // table living on.
    for (auto& s : table.sections) {
        std::vector<char> one;
        s->copy_section_to_buffer(one, false);
        out.emplace_back(one.begin(), one.end());
    }
    return out;
}

// A network of outputs with 30 services each: 12 of them fill two sections.
std::vector<std::string> libraryNit(uint8_t tableId, uint16_t nid, uint8_t version, unsigned outputs) {
    // Output o gets TSID o and frequency 306000 + 8000·o (314000 for o = 1). Its 30 services get
    // ids o·100 to o·100+29, so output 12 carries 1200–1229.
    vornal::tNIT t("ESP", nid, "Simulated network", 1, 0, tableId);
    t.version_number = version;
    for (uint16_t o = 1; o <= outputs; ++o) {
        vornal::datos_salidas out;
        out.ModoSalidaRF = 1;
        out.TSID = o;
        out.ONID = 0x22D4;
        out.Frecuencia = 306000 + 8000u * o;
        out.Constelacion = 2;
        out.Symbol_Rate = 6900;
        for (uint16_t s = 0; s < 30; ++s) {
            const uint16_t sid = static_cast<uint16_t>(o * 100 + s);
            out.servicios[sid] = libraryService(sid, o, 0x22D4, "S");
        }
        t.salidas[o] = out;
    }
    // The builder's steps without its file.
    t.generar_cabecera_primera_section();
    t.generar_network_name_descriptor();
    t.generar_TS_loop();
    t.cerrar_ultima_seccion();
    return librarySections(t);
}

std::vector<std::string> librarySdt(uint8_t tableId, uint16_t tsid, uint16_t onid, uint8_t version) {
    vornal::tSDT t(tableId, tsid, onid, version, 0);
    // Services 11 and 12 are named "Service 11" and "Service 12" on the given transport stream and
    // network.
    for (uint16_t n = 11; n <= 12; ++n) t.servicios[n] = libraryService(n, tsid, onid, "Service " + std::to_string(n));
    t.generarSDT();
    return librarySections(t);
}

}  // namespace

std::vector<uint8_t> headendTablesStream(int64_t time) {
    vornal::test::TsWriter writer;
    // Each section of each table goes once onto its PID through the writer. The time section goes
    // last, on PID 0x14.
    for (const auto& s : libraryNit(0x40, 0x3001, 4, 12)) writer.section(0x0010, s);
    for (const auto& s : libraryNit(0x41, 0x3100, 2, 1)) writer.section(0x0010, s);
    for (const auto& s : librarySdt(0x42, 0x0001, 0x22D4, 8)) writer.section(0x0011, s);
    for (const auto& s : librarySdt(0x46, 0x0200, 0x22D5, 3)) writer.section(0x0011, s);
    writer.section(0x0014, timeSection(0x70, time));
    return writer.take();
}

std::vector<uint8_t> packet(const PacketSpec& spec) {
    // The packet starts as all 0xFF, so adaptation stuffing and any payload bytes not filled stay
    // 0xFF.
    std::vector<uint8_t> p(vornal::sitask::TS_PACKET_SIZE, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((spec.pusi ? 0x40 : 0) | ((spec.pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(spec.pid & 0xFF);
    // 0x30 marks adaptation field plus payload and 0x10 payload only. The PID keeps 13 bits and cc
    // keeps 4.
    p[3] = static_cast<uint8_t>((spec.scrambling & 3) << 6 | (spec.adaptation >= 0 ? 0x30 : 0x10) | (spec.cc & 0x0F));
    size_t at = 4;
    // For example, adaptation 3 sets length 3 and flags 0, leaves two stuffing bytes, and starts
    // the payload at offset 8. Adaptation 0 starts the payload at offset 5.
    if (spec.adaptation >= 0) {
        p[4] = static_cast<uint8_t>(spec.adaptation);
        if (spec.adaptation > 0) p[5] = 0x00;  // no flags; the rest stays 0xFF stuffing
        at = 5 + static_cast<size_t>(spec.adaptation);
    }
    // Payload beyond the packet's end is dropped. An adaptation length over 183 leaves no room for
    // payload at all.
    for (size_t i = 0; i < spec.payload.size() && at + i < p.size(); ++i) p[at + i] = static_cast<uint8_t>(spec.payload[i]);
    return p;
}

// ---- filters ----

void addInputFilters(TestInput& input, const std::vector<uint16_t>& pmtPids) {
    // value and mask act on the table id. 0x73/0xFC admits 0x70–0x73, 0x40/0xFE admits 0x40 and
    // 0x41, and 0x42/0xFB admits 0x42 and 0x46 (0x46 & 0xFB = 0x42).
    struct Fixed {
        uint32_t id;
        int pid;
        int value, mask;
        uint16_t minimum, maximum;
    };
    static const Fixed fixed[] = {
        {0, 0x0000, 0x00, 0xFF, 12, 1026}, {1, 0x0001, 0x01, 0xFF, 12, 1026}, {2, 0x0014, 0x73, 0xFC, 8, 1026},
        {3, 0x0010, 0x40, 0xFE, 16, 1026}, {4, 0x0011, 0x42, 0xFB, 15, 1026}, {5, 0x0011, 0x4A, 0xFF, 16, 1026},
        {6, 0x0012, 0x4E, 0xFF, 18, 4098},
    };
    for (const auto& f : fixed) {
        // record takes maximum before minimum, the reverse of the order in Fixed. A null handle
        // means the filter was refused.
        if (input.record(f.id, f.pid, bytes({f.value}), bytes({f.mask}), 0, f.maximum, f.minimum) == nullptr) {
            throw std::runtime_error("fixed filter refused");
        }
    }
    for (uint16_t pid : pmtPids) {
        // The id is pid·256 + 8, so PID 0x1000 gets 0x100008, which cannot clash with the fixed
        // ids 0–6.
        if (input.record(pid * 256U + 8, pid, bytes({0x02}), bytes({0xFF}), 0, 1026, 16) == nullptr) {
            throw std::runtime_error("PMT filter refused");
        }
    }
}

// ---- the fixture ----

namespace {

// A whole section is the three bytes up to and including section_length plus section_length bytes.
std::string sectionBytes(const dvbpsi_psi_section_t* s) {
    return std::string(reinterpret_cast<const char*>(s->p_data), 3 + static_cast<size_t>(s->i_length));
}

// The list is freed after its bytes are copied, so the returned strings own their data.
std::vector<std::string> takeSections(dvbpsi_psi_section_t* first) {
    std::vector<std::string> out;
    for (auto* s = first; s != nullptr; s = s->p_next) out.push_back(sectionBytes(s));
    dvbpsi_DeletePSISections(first);
    return out;
}

// Gives a writable pointer because libdvbpsi's descriptor functions take non-const uint8_t*.
uint8_t* data(std::string& s) { return reinterpret_cast<uint8_t*>(&s[0]); }

std::vector<std::string> catSections(dvbpsi_t* h) {
    dvbpsi_cat_t cat;
    // CAT version 3, current, with the single CA descriptor below. The table is emptied after
    // generating so its descriptors are released.
    dvbpsi_cat_init(&cat, 3, true);
    std::string ca = bytes({0x0B, 0x00, 0xE2, 0x00});  // CA_system_id 0x0B00, EMM PID 0x200
    dvbpsi_cat_descriptor_add(&cat, 0x09, static_cast<uint8_t>(ca.size()), data(ca));
    auto out = takeSections(dvbpsi_cat_sections_generate(h, &cat));
    dvbpsi_cat_empty(&cat);
    return out;
}

std::vector<std::string> batSections(dvbpsi_t* h) {
    dvbpsi_bat_t bat;
    // Bouquet 0x0C01, version 2, with a name descriptor and one transport stream entry on the
    // fixture's TSID and ONID. That entry carries a descriptor with tag 0x41 listing services
    // 0x0065 and 0x0066, which are programs 101 and 102.
    dvbpsi_bat_init(&bat, 0x4A, 0x0C01, 2, true);
    std::string name = "Bouquet";
    dvbpsi_bat_bouquet_descriptor_add(&bat, 0x47, static_cast<uint8_t>(name.size()), data(name));
    dvbpsi_bat_ts_t* ts = dvbpsi_bat_ts_add(&bat, 0x0456, 0x2123);
    std::string services = bytes({0x00, 0x65, 0x01, 0x00, 0x66, 0x01});
    dvbpsi_bat_ts_descriptor_add(ts, 0x41, static_cast<uint8_t>(services.size()), data(services));
    auto out = takeSections(dvbpsi_bat_sections_generate(h, &bat));
    dvbpsi_bat_empty(&bat);
    return out;
}

}  // namespace

// EIT present/following of one service: section 0 the present event, section 1 the following one.
std::vector<std::string> eitSections(dvbpsi_t* h, uint16_t service, size_t textLength) {
    // Each section comes from a separate one-event EIT. Its number is then set and BuildPSISection
    // rebuilds the header and CRC so the two sections form one table. Event ids are service·16 +
    // number, so service 101 gets 1616 and 1617.
    std::vector<std::string> out;
    for (uint8_t number = 0; number < 2; ++number) {
        dvbpsi_eit_t eit;
        dvbpsi_eit_init(&eit, 0x4E, service, 4, true, 0x0456, 0x2123, 1, 0x4E);
        const uint16_t eventId = static_cast<uint16_t>(service * 16 + number);
        dvbpsi_eit_event_t* event =
            dvbpsi_eit_event_add(&eit, eventId, 0xE4A5120000ULL + number * 0x010000ULL, 0x010000, number ? 1 : 4,
                                 false, 0);
        std::string title = number ? "Next" : "Now";
        // Only the present event uses textLength, and it is cut to 240 bytes. The descriptor then
        // holds 3 + 1 + 3 + 1 + 240 = 248 bytes, which fits its one-byte length.
        std::string text(number ? 20 : textLength, static_cast<char>('a' + service % 26));
        std::string shortEvent = "eng";
        shortEvent.push_back(static_cast<char>(title.size()));
        shortEvent += title;
        shortEvent.push_back(static_cast<char>(std::min<size_t>(text.size(), 240)));
        shortEvent += text.substr(0, 240);
        dvbpsi_eit_event_descriptor_add(event, 0x4D, static_cast<uint8_t>(shortEvent.size()), data(shortEvent));
        dvbpsi_psi_section_t* s = dvbpsi_eit_sections_generate(h, &eit, 0x4E);
        s->i_number = number;
        s->i_last_number = 1;
        dvbpsi_BuildPSISection(h, s);
        auto sections = takeSections(s);
        out.insert(out.end(), sections.begin(), sections.end());
        dvbpsi_eit_empty(&eit);
    }
    return out;
}

namespace {

// A TDT from libdvbpsi's generator; a TOT from the headend library's builder (libdvbpsi's writes a section_length
// without its CRC_32).
std::vector<std::string> timeSections(dvbpsi_t* h, uint8_t tableId, uint64_t utc) {
    // The TDT carries only the UTC time and no descriptors, so libdvbpsi's generator builds it.
    if (tableId == 0x70) {
        dvbpsi_tot_t tdt;
        dvbpsi_tot_init(&tdt, 0x70, 0, 0, false, utc);
        auto out = takeSections(dvbpsi_tot_sections_generate(h, &tdt));
        dvbpsi_tot_empty(&tdt);
        return out;
    }
    vornal::SISectionTOT tot(0x73);
    tot.section_syntax_indicator = 0;
    tot.UTC_time = utc;
    auto offset = std::make_shared<vornal::DescriptorLocalTimeOffset>();
    vornal::offset_info entry;
    entry.country_code = "ESP";
    entry.local_time_offset = 0x0100;
    entry.time_of_change = 0xE4A5010000ULL;
    entry.next_time_offset = 0x0200;
    offset->addNewTimeOffset(entry);
    offset->generateDataVector();
    tot.descriptors.push_back(offset);
    // Both lengths are set by hand before generar_crc, because the CRC covers them. The TOT's
    // length is the five UTC bytes, two bytes holding the loop length, the loop itself and the
    // four CRC bytes.
    tot.descriptors_loop_length = static_cast<unsigned short>(2 + offset->length);
    tot.length = static_cast<unsigned short>(5 + 2 + tot.descriptors_loop_length + 4);
    tot.generar_crc();
    std::vector<char> bytes;
    tot.copy_section_to_buffer(bytes, false);
    return {std::string(bytes.begin(), bytes.end())};
}

}  // namespace

// Besides the fixed SI PIDs, the list holds the two PMT PIDs of FIXTURE_PMT_PIDS.
std::vector<uint16_t> fixtureSiPids() { return {0x0000, 0x0001, 0x0010, 0x0011, 0x0012, 0x0014, 0x1000, 0x1001}; }

std::vector<std::string> eitPresentFollowing(uint16_t service, size_t textLength) {
    // A handle of its own is used and deleted once the sections have been generated.
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    std::vector<std::string> out = eitSections(h, service, textLength);
    dvbpsi_delete(h);
    return out;
}

std::vector<uint8_t> buildFixture(const std::string& directory, int seconds, int tablesVersion) {
    const std::string raw = directory + "/programs.ts";
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
        "-f lavfi -i testsrc2=size=160x120:rate=25 -t " + std::to_string(seconds) +
        " -map 0:v -map 1:v -c:v mpeg2video -b:v 200k "
        "-program program_num=101:title=Uno:st=0 -program program_num=102:title=Dos:st=1 "
        "-mpegts_flags +nit -mpegts_transport_stream_id 0x0456 -mpegts_original_network_id 0x2123 "
        "-tables_version " + std::to_string(tablesVersion) + " -fflags +bitexact -f mpegts " +
        vornal::test::shellQuote(raw);
    // An empty result means either the ffmpeg command failed or its output file held no packets.
    if (vornal::test::runCommand(command) != 0) return {};
    const std::vector<uint8_t> programs = vornal::test::readTsFile(raw);
    if (programs.empty()) return {};

    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    const auto cat = catSections(h);
    const auto bat = batSections(h);
    const auto eit101 = eitSections(h, 101, 200);
    const auto eit102 = eitSections(h, 102, 60);

    vornal::test::TsWriter writer;
    uint64_t utc = 0xE4A5120000ULL;
    size_t turn = 0;
    for (size_t i = 0, p = 0; p + 188 <= programs.size(); ++i, p += 188) {
        const uint8_t* pk = programs.data() + p;
        // ffmpeg's SI packets each hold whole sections, so sections of our own can go between them.
        if ((pk[1] & 0x1F) == 0 && pk[2] == 0x11 && (pk[1] & 0x40) == 0) {
            dvbpsi_delete(h);
            return {};
        }
        writer.packet(pk);
        // After every 50th packet one group is inserted, turning through six kinds, so each kind
        // recurs every 300 packets.
        if ((i + 1) % 50 != 0) continue;
        switch (turn++ % 6) {
            case 0: for (const auto& s : cat) writer.section(0x0001, s); break;
            case 1: for (const auto& s : bat) writer.section(0x0011, s); break;
            case 2: for (const auto& s : eit101) writer.section(0x0012, s); break;
            case 3: for (const auto& s : eit102) writer.section(0x0012, s); break;
            case 4: for (const auto& s : timeSections(h, 0x70, utc)) writer.section(0x0014, s); break;
            default:
                for (const auto& s : timeSections(h, 0x73, utc)) writer.section(0x0014, s);
                // Only the last BCD digit moves, cycling 0 to 9 and back to 0 without carry; the
                // rest of the low byte is cleared.
                utc = (utc & ~0xFFULL) | (((utc & 0x0F) + 1) % 10);  // next second, BCD
                break;
        }
    }
    dvbpsi_delete(h);
    const std::string path = directory + "/fixture.ts";
    writer.writeFile(path);
    return writer.take();
}

std::vector<uint8_t> scramble(const std::vector<uint8_t>& ts, const std::vector<uint16_t>& pids,
                              const std::string& controlWord, uint8_t scramblingControl) {
    std::vector<uint8_t> out = ts;
    dvbcsa_cw_t cw;
    // The control word needs at least sizeof cw bytes. A shorter string makes at() throw
    // std::out_of_range.
    for (size_t i = 0; i < sizeof cw; ++i) cw[i] = static_cast<unsigned char>(controlWord.at(i));
    dvbcsa_key_s* key = dvbcsa_key_alloc();
    dvbcsa_key_set(cw, key);
    const std::set<uint16_t> wanted(pids.begin(), pids.end());
    for (size_t p = 0; p + 188 <= out.size(); p += 188) {
        uint8_t* pk = out.data() + p;
        const uint16_t pid = static_cast<uint16_t>((pk[1] & 0x1F) << 8 | pk[2]);
        // Packets on other PIDs and packets without payload are left as they are.
        if (wanted.count(pid) == 0 || (pk[3] & 0x10) == 0) continue;
        size_t at = 4;
        // For example, adaptation length 7 puts the payload at offset 12, so 176 bytes are
        // encrypted. Header and adaptation field stay in clear.
        if ((pk[3] & 0x20) != 0) at += 1 + pk[4];
        if (at >= 188) continue;
        dvbcsa_encrypt(key, pk + at, static_cast<unsigned>(188 - at));
        // Only the two scrambling bits change; PID-related bits, adaptation control and cc are
        // kept.
        pk[3] = static_cast<uint8_t>((pk[3] & 0x3F) | (scramblingControl & 3) << 6);
    }
    dvbcsa_key_free(key);
    return out;
}

// ---- libdvbpsi's sections ----

namespace {

void gather(dvbpsi_t* handle, dvbpsi_psi_section_t* section) {
    // p_sys is the PID's output vector, set up in libdvbpsiSections.
    auto* out = static_cast<std::vector<std::string>*>(handle->p_sys);
    for (auto* s = section; s != nullptr; s = s->p_next) {
        std::string bytes = sectionBytes(s);
        // A TOT (0x73) carries a CRC despite its short form, so it is checked too. A section whose
        // CRC gives a non-zero result over its whole bytes is dropped.
        const bool carriesCrc = s->b_syntax_indicator || s->i_table_id == 0x73;
        if (carriesCrc && crc32_16bytes(bytes.data(), bytes.size(), 0xFFFFFFFFU) != 0) continue;
        if (s->b_syntax_indicator && !dvbpsi_ValidPSISection(s)) continue;
        out->push_back(std::move(bytes));
    }
    // The callback owns the sections it is given and frees the whole list.
    dvbpsi_DeletePSISections(section);
}

}  // namespace

std::map<uint16_t, std::vector<std::string>> libdvbpsiSections(const std::vector<uint8_t>& ts,
                                                               const std::vector<uint16_t>& pids) {
    std::map<uint16_t, std::vector<std::string>> out;
    std::map<uint16_t, dvbpsi_t*> handles;
    for (uint16_t pid : pids) {
        dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
        // out[pid] is created before any packet arrives, so every requested PID has an entry, even
        // an empty one. std::map keeps that element's address valid while other PIDs are added.
        h->p_sys = &out[pid];
        // 4096 is the largest section size the decoder will assemble.
        h->p_decoder = static_cast<dvbpsi_decoder_t*>(dvbpsi_decoder_new(gather, 4096, true, sizeof(dvbpsi_decoder_t)));
        handles[pid] = h;
    }
    // The copy is needed because dvbpsi_packet_push takes a non-const packet pointer.
    std::vector<uint8_t> copy = ts;
    for (size_t p = 0; p + 188 <= copy.size(); p += 188) {
        const uint16_t pid = static_cast<uint16_t>((copy[p + 1] & 0x1F) << 8 | copy[p + 2]);
        auto it = handles.find(pid);
        if (it != handles.end()) dvbpsi_packet_push(it->second, &copy[p]);
    }
    for (auto& entry : handles) {
        // The decoder is freed and its pointer cleared before the handle itself is deleted.
        dvbpsi_decoder_delete(entry.second->p_decoder);
        entry.second->p_decoder = nullptr;
        dvbpsi_delete(entry.second);
    }
    return out;
}

// Keyed by section_number, a later copy replaces an earlier one, and the map's order gives section
// order. For example, sections 1, 0, 1 give [0, the second 1]. Sections under 8 bytes are skipped.
std::vector<std::string> lastCopies(const std::vector<std::string>& sections, uint8_t tableId, int extension) {
    std::map<uint8_t, std::string> bySection;
    for (const auto& s : sections) {
        if (s.size() < 8 || static_cast<uint8_t>(s[0]) != tableId) continue;
        const bool longForm = (static_cast<uint8_t>(s[1]) & 0x80) != 0;
        // The extension in bytes 3–4 is compared only for long-form sections.
        if (longForm && extension >= 0 && (static_cast<uint8_t>(s[3]) << 8 | static_cast<uint8_t>(s[4])) != extension)
            continue;
        bySection[longForm ? static_cast<uint8_t>(s[6]) : 0] = s;
    }
    std::vector<std::string> out;
    for (auto& e : bySection) out.push_back(e.second);
    return out;
}

// ---- the simulated module ----

std::string program(const char* variable) {
    // An unset variable gives an empty path.
    const char* p = std::getenv(variable);
    return p != nullptr ? p : "";
}

Module::Module(const vornal::test::ScratchRoot& root, const std::string& description) {
    root.write("/etc/vornal/modulesim.json", description);
    const std::string file = root.file("/etc/vornal/modulesim.json");
    pid_ = fork();
    if (pid_ == 0) {
        // The child runs modulesim on the written description. If exec fails, including when
        // MODULESIM is unset, the child leaves with status 127 through _exit, so none of the
        // parent's exit handlers run in it.
        execl(program("MODULESIM").c_str(), "modulesim", "-d", file.c_str(), "-p", "20", static_cast<char*>(nullptr));
        _exit(127);
    }
    // ready_ stays false if the ready file does not appear within waitFor's wait.
    ready_ = vornal::test::waitFor([] { return vornal::FileExists("/tmp/vornal/modulesim/ready"); });
}

Module::~Module() {
    // The process is asked to end, and waitpid reaps it so no zombie remains.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

std::string Module::get(const std::string& what) {
    std::string answer;
    // The captured output is returned whatever the command's exit status.
    vornal::test::runCommand(vornal::test::shellQuote(program("MODULESIM")) + " ctl get " + what, &answer);
    return answer;
}

}  // namespace sitest
