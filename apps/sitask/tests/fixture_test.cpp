// The demultiplexer on the fixture stream against libdvbpsi and dvbinfo, in the clear and scrambled.
#include "sitask_test_support.h"
#include "stored_table_list.h"

#include <gtest/gtest.h>

#include <testsupport/testsupport.h>
#include <testsupport/tswriter.h>

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/cat.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/sdt.h>
#include <dvbpsi/bat.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/tot.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

using namespace sitest;
namespace st = vornal::sitask;

// ---- libdvbpsi's table decoders, each table summarised in one line ----

struct Decoders {
    // One summary line per decoded table; the set holds a table that libdvbpsi reports twice only
    // once.
    std::set<std::string> tables;
    // One handle per PID, used to route packets by PID and later to detach and delete them.
    std::map<uint16_t, dvbpsi_t*> handles;
};

std::string hexNumber(uint64_t v) {
    std::ostringstream out;
    out << std::hex << v;
    return out.str();
}

std::string descriptorTags(const dvbpsi_descriptor_t* d) {
    std::string out;
    // Each descriptor becomes " tag:length", with the tag in hex and the length in decimal: tag
    // 0x48 with length 12 gives " 48:12".
    for (; d != nullptr; d = d->p_next) out += " " + hexNumber(d->i_tag) + ":" + std::to_string(d->i_length);
    return out;
}

// Each callback summarises the decoded table and then deletes it.
void onPat(void* data, dvbpsi_pat_t* pat) {
    std::string s = "PAT ts=" + std::to_string(pat->i_ts_id) + " v=" + std::to_string(pat->i_version);
    for (auto* p = pat->p_first_program; p != nullptr; p = p->p_next) {
        s += " " + std::to_string(p->i_number) + "@" + hexNumber(p->i_pid);
    }
    static_cast<Decoders*>(data)->tables.insert(s);
    dvbpsi_pat_delete(pat);
}

void onPmt(void* data, dvbpsi_pmt_t* pmt) {
    std::string s = "PMT program=" + std::to_string(pmt->i_program_number) + " v=" + std::to_string(pmt->i_version) +
                    " pcr=" + hexNumber(pmt->i_pcr_pid);
    for (auto* es = pmt->p_first_es; es != nullptr; es = es->p_next) {
        s += " es=" + hexNumber(es->i_type) + "@" + hexNumber(es->i_pid);
    }
    static_cast<Decoders*>(data)->tables.insert(s);
    dvbpsi_pmt_delete(pmt);
}

void onCat(void* data, dvbpsi_cat_t* cat) {
    static_cast<Decoders*>(data)->tables.insert("CAT v=" + std::to_string(cat->i_version) +
                                                descriptorTags(cat->p_first_descriptor));
    dvbpsi_cat_delete(cat);
}

void onNit(void* data, dvbpsi_nit_t* nit) {
    std::string s = "NIT " + hexNumber(nit->i_table_id) + " net=" + std::to_string(nit->i_network_id) +
                    " v=" + std::to_string(nit->i_version) + descriptorTags(nit->p_first_descriptor);
    for (auto* ts = nit->p_first_ts; ts != nullptr; ts = ts->p_next) s += " ts=" + std::to_string(ts->i_ts_id);
    static_cast<Decoders*>(data)->tables.insert(s);
    dvbpsi_nit_delete(nit);
}

void onSdt(void* data, dvbpsi_sdt_t* sdt) {
    std::string s = "SDT " + hexNumber(sdt->i_table_id) + " ts=" + std::to_string(sdt->i_extension) +
                    " onid=" + std::to_string(sdt->i_network_id) + " v=" + std::to_string(sdt->i_version);
    for (auto* sv = sdt->p_first_service; sv != nullptr; sv = sv->p_next) {
        s += " service=" + std::to_string(sv->i_service_id) + descriptorTags(sv->p_first_descriptor);
    }
    static_cast<Decoders*>(data)->tables.insert(s);
    dvbpsi_sdt_delete(sdt);
}

void onBat(void* data, dvbpsi_bat_t* bat) {
    std::string s = "BAT bouquet=" + std::to_string(bat->i_extension) + " v=" + std::to_string(bat->i_version) +
                    descriptorTags(bat->p_first_descriptor);
    for (auto* ts = bat->p_first_ts; ts != nullptr; ts = ts->p_next) s += " ts=" + std::to_string(ts->i_ts_id);
    static_cast<Decoders*>(data)->tables.insert(s);
    dvbpsi_bat_delete(bat);
}

void onEit(void* data, dvbpsi_eit_t* eit) {
    std::string s = "EIT " + hexNumber(eit->i_table_id) + " service=" + std::to_string(eit->i_extension) +
                    " v=" + std::to_string(eit->i_version);
    for (auto* e = eit->p_first_event; e != nullptr; e = e->p_next) {
        s += " event=" + std::to_string(e->i_event_id) + "@" + hexNumber(e->i_start_time) +
             descriptorTags(e->p_first_descriptor);
    }
    static_cast<Decoders*>(data)->tables.insert(s);
    dvbpsi_eit_delete(eit);
}

void onTot(void* data, dvbpsi_tot_t* tot) {
    static_cast<Decoders*>(data)->tables.insert("TOT " + hexNumber(tot->i_table_id) + " utc=" +
                                                hexNumber(tot->i_utc_time) + descriptorTags(tot->p_first_descriptor));
    dvbpsi_tot_delete(tot);
}

// The demux handles call this for each new table id and extension. Following DVB numbering, it
// attaches the matching decoder: NIT 0x40/0x41, SDT 0x42/0x46, BAT 0x4A, EIT 0x4E–0x6F, TDT/TOT
// 0x70/0x73.
void onSubtable(dvbpsi_t* handle, uint8_t tableId, uint16_t extension, void* data) {
    if (tableId == 0x40 || tableId == 0x41) dvbpsi_nit_attach(handle, tableId, extension, onNit, data);
    if (tableId == 0x42 || tableId == 0x46) dvbpsi_sdt_attach(handle, tableId, extension, onSdt, data);
    if (tableId == 0x4A) dvbpsi_bat_attach(handle, tableId, extension, onBat, data);
    if (tableId >= 0x4E && tableId <= 0x6F) dvbpsi_eit_attach(handle, tableId, extension, onEit, data);
    if (tableId == 0x70 || tableId == 0x73) dvbpsi_tot_attach(handle, tableId, extension, onTot, data);
}

std::set<std::string> decodeTables(const std::vector<uint8_t>& ts) {
    Decoders d;
    auto handle = [&](uint16_t pid) {
        dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
        d.handles[pid] = h;
        return h;
    };
    dvbpsi_pat_attach(handle(0x0000), onPat, &d);
    dvbpsi_cat_attach(handle(0x0001), onCat, &d);
    // Programs 101 and 102 on PIDs 0x1000 and 0x1001, the same pairs completedTables registers.
    dvbpsi_pmt_attach(handle(0x1000), 101, onPmt, &d);
    dvbpsi_pmt_attach(handle(0x1001), 102, onPmt, &d);
    for (uint16_t pid : {0x0010, 0x0011, 0x0012, 0x0014}) dvbpsi_AttachDemux(handle(pid), onSubtable, &d);
    // A copy, since dvbpsi_packet_push takes a non-const packet pointer.
    std::vector<uint8_t> copy = ts;
    for (size_t p = 0; p + 188 <= copy.size(); p += 188) {
        // The PID is the low 5 bits of byte 1 and all of byte 2: 0x50 0x01 gives 0x1001. Packets
        // on any other PID are skipped, as is a trailing partial packet.
        const uint16_t pid = static_cast<uint16_t>((copy[p + 1] & 0x1F) << 8 | copy[p + 2]);
        auto it = d.handles.find(pid);
        if (it != d.handles.end()) dvbpsi_packet_push(it->second, &copy[p]);
    }
    // Decoders are detached before their handles are deleted.
    dvbpsi_pat_detach(d.handles[0x0000]);
    dvbpsi_cat_detach(d.handles[0x0001]);
    dvbpsi_pmt_detach(d.handles[0x1000]);
    dvbpsi_pmt_detach(d.handles[0x1001]);
    for (uint16_t pid : {0x0010, 0x0011, 0x0012, 0x0014}) dvbpsi_DetachDemux(d.handles[pid]);
    for (auto& h : d.handles) dvbpsi_delete(h.second);
    return d.tables;
}

// ---- our side: the input's filters, and the stores the table processor will keep ----

struct FilterSpec {
    uint32_t id;
    uint16_t pid;
    uint8_t value, mask;
    uint16_t minimum, maximum;
};
// Each filter has a table-id value and mask and a section size range. Filter 3 accepts 0x40 and
// 0x41, filter 4 accepts 0x42 and 0x46 (0x42 ^ 0x46 = 0x04, masked out by 0xFB), and filter 2
// accepts 0x70 to 0x73. PMT filter ids are pid * 256 + 8, so completedTables recovers the PID by
// id >> 8: 0x100008 >> 8 = 0x1000.
const FilterSpec FILTERS[] = {
    {0, 0x0000, 0x00, 0xFF, 12, 1026},   {1, 0x0001, 0x01, 0xFF, 12, 1026}, {2, 0x0014, 0x73, 0xFC, 8, 1026},
    {3, 0x0010, 0x40, 0xFE, 16, 1026},   {4, 0x0011, 0x42, 0xFB, 15, 1026}, {5, 0x0011, 0x4A, 0xFF, 16, 1026},
    {6, 0x0012, 0x4E, 0xFF, 18, 4098},   {0x1000 * 256 + 8, 0x1000, 0x02, 0xFF, 16, 1026},
    {0x1001 * 256 + 8, 0x1001, 0x02, 0xFF, 16, 1026},
};

bool accepts(const FilterSpec& f, const std::string& s) {
    // A section passes if its length lies within the filter's range and the bits of its first byte
    // selected by the mask equal the value.
    return s.size() >= f.minimum && s.size() <= f.maximum && ((static_cast<uint8_t>(s[0]) ^ f.value) & f.mask) == 0;
}

uint16_t word(const std::string& s, size_t at) {
    // A big-endian 16-bit word: bytes 0x12 0x34 at the offset give 0x1234.
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

// Stores every delivered section as the table processor will and writes each table that completes (or, for PMTs and
// time tables, each new section) into a stream on its PID.
std::vector<uint8_t> completedTables(const std::vector<Delivered>& delivered) {
    // Stores are built as (flags, actual table id, key mask, aux mask). The time store alone lacks
    // SECTION_LONG_FORM, because TDT and TOT sections are short-form.
    st::stored_si_table_structure_head pat(st::SECTION_LONG_FORM, 0x00, 0x00FF0000, 0);
    st::stored_si_table_structure_head cat(st::SECTION_LONG_FORM, 0x01, 0x00FF0000, 0);
    st::stored_si_table_structure_head pmt(st::SECTION_LONG_FORM, st::NO_ACTUAL_TABLE, 0x00FFFFFF, 0xFFFF0000);
    st::stored_si_table_structure_head sdt(st::SECTION_LONG_FORM, 0x42, 0x0000FFFF, 0xFFFF0000);
    st::stored_si_table_structure_head nit(st::SECTION_LONG_FORM, 0x40, 0x0000FFFF, 0);
    st::stored_si_table_structure_head bat(st::SECTION_LONG_FORM, st::NO_ACTUAL_TABLE, 0x0000FFFF, 0);
    st::stored_si_table_structure_head eit(st::SECTION_LONG_FORM, st::NO_ACTUAL_TABLE, 0x00FFFFFF, 0xFFFFFFFF);
    st::stored_si_table_structure_head time(0, 0x73, 0x00FF0000, 0);
    // Only the stores with an actual table id get it added, before any section arrives; the PMT,
    // BAT and EIT stores have none.
    for (auto* s : {&pat, &cat, &sdt, &nit, &time}) st::add_actual_table(*s);
    // Both PMTs are registered first as placeholders keyed by program number, with their PID in
    // aux_high. Each stored PMT section is later given the same aux_high.
    for (auto program : {std::make_pair(101, 0x1000), std::make_pair(102, 0x1001)}) {
        st::mpeg_section_data reg;
        reg.table_id_extension = static_cast<uint16_t>(program.first);
        reg.table_id = 0x02;
        reg.version = 0xFF;
        reg.aux_high = static_cast<uint16_t>(program.second);
        reg.flags = st::SECTION_LONG_FORM;
        st::new_table(pmt, reg, st::TABLE_PLACEHOLDER);
    }
    vornal::test::TsWriter out;
    for (const auto& d : delivered) {
        // The parsed header is adjusted per filter below before the section is stored.
        st::mpeg_section_data h = st::parse_section_header(d.section);
        st::stored_si_table_structure_head* store = nullptr;
        uint16_t pid = 0;
        switch (d.id) {
            case 0: store = &pat; pid = 0x0000; break;
            case 1: store = &cat; pid = 0x0001; h.table_id_extension = 0; break;
            case 2: store = &time; pid = 0x0014; break;
            case 3: store = &nit; pid = 0x0010; break;
            // In an SDT, bytes 8 and 9 are original_network_id.
            case 4: store = &sdt; pid = 0x0011; h.aux_high = word(d.section, 8); break;
            case 5: store = &bat; pid = 0x0011; break;
            case 6:
                store = &eit;
                pid = 0x0012;
                // In an EIT, bytes 8–9 are transport_stream_id and bytes 10–11 are
                // original_network_id.
                h.aux_low = word(d.section, 8);
                h.aux_high = word(d.section, 10);
                break;
            default:
                // The PID comes from the filter id. A PMT section the store accepts is written out
                // at once, without waiting for its table to complete.
                h.aux_high = static_cast<uint16_t>(d.id >> 8);
                if (st::si_store_pmt_section(pmt, d.section, h) != nullptr) out.section(h.aux_high, d.section);
                continue;
        }
        const st::stored_si_section* stored = st::si_store_section(*store, d.section, h);
        // A table is written only by the section that leaves it complete; a null result or an
        // incomplete table writes nothing.
        if (stored == nullptr || stored->table->state != st::TABLE_COMPLETE) continue;
        // Twice: libdvbpsi's EIT decoder reports a table once it has seen it repeat.
        for (int turn = 0; turn < 2; ++turn) {
            // A table's sections are written in the store's order, on the PID of the filter that
            // delivered the section.
            for (const auto& section : stored->table->sections) out.section(pid, section.data);
        }
    }
    return out.take();
}

// ---- the fixture ----

class Fixture : public ::testing::Test {
protected:
    // The fixture and its reference sections are built once for the whole suite; the raw pointers
    // are freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        root_ = new vornal::test::ScratchRoot;
        ts_ = new std::vector<uint8_t>(buildFixture(root_->path()));
        reference_ = new std::map<uint16_t, std::vector<std::string>>(libdvbpsiSections(*ts_, fixtureSiPids()));
    }
    static void TearDownTestSuite() {
        delete reference_;
        delete ts_;
        delete root_;
    }
    // Every test fails at once if the fixture could not be written.
    void SetUp() override { ASSERT_FALSE(ts_->empty()) << "ffmpeg could not write the fixture"; }

    static std::string path() { return root_->path() + "/fixture.ts"; }

    // Feeds a stream to a new input with every filter of the fixture's tables.
    static std::shared_ptr<TestInput> run(const std::vector<uint8_t>& ts, const std::string& key = "") {
        // Filters and key are in place before the stream is fed, and settle lets the delivered
        // sections be read.
        auto input = TestInput::create();
        addInputFilters(*input, {FIXTURE_PMT_PIDS[0], FIXTURE_PMT_PIDS[1]});
        if (!key.empty()) input->setDecryptionKey(key);
        input->feed(ts);
        input->settle();
        return input;
    }

    static std::map<uint32_t, std::vector<std::string>> byFilter(TestInput& input) {
        std::map<uint32_t, std::vector<std::string>> out;
        // The delivered list is read inside onTable, on the input's table thread.
        input.onTable([&] {
            for (const auto& d : input.delivered()) out[d.id].push_back(d.section);
        });
        return out;
    }

    // What libdvbpsi finds, per filter.
    static std::map<uint32_t, std::vector<std::string>> expectedByFilter() {
        std::map<uint32_t, std::vector<std::string>> out;
        // The expected sections per filter are each reference section on the filter's PID that
        // accepts() passes, in reference order. A section that two filters accept appears under
        // both.
        for (const auto& f : FILTERS) {
            for (const auto& s : reference_->at(f.pid)) {
                if (accepts(f, s)) out[f.id].push_back(s);
            }
        }
        return out;
    }

    static void expectSameSections(const std::map<uint32_t, std::vector<std::string>>& want,
                                   const std::map<uint32_t, std::vector<std::string>>& got) {
        for (const auto& f : FILTERS) {
            SCOPED_TRACE("filter " + std::to_string(f.id));
            const auto w = want.find(f.id);
            const auto g = got.find(f.id);
            const size_t wn = w == want.end() ? 0 : w->second.size();
            const size_t gn = g == got.end() ? 0 : g->second.size();
            // The counts must match first; sections are then compared as hex, so the first
            // difference is readable.
            ASSERT_EQ(wn, gn);
            for (size_t i = 0; i < wn; ++i) ASSERT_EQ(hex(w->second[i]), hex(g->second[i])) << "section " << i;
        }
    }

    static vornal::test::ScratchRoot* root_;
    static std::vector<uint8_t>* ts_;
    static std::map<uint16_t, std::vector<std::string>>* reference_;
};

vornal::test::ScratchRoot* Fixture::root_ = nullptr;
std::vector<uint8_t>* Fixture::ts_ = nullptr;
std::map<uint16_t, std::vector<std::string>>* Fixture::reference_ = nullptr;

size_t adaptationOnlyPackets(const std::vector<uint8_t>& ts) {
    size_t n = 0;
    // adaptation_field_control bits equal to 0x20 mean an adaptation field with no payload.
    for (size_t p = 0; p + 188 <= ts.size(); p += 188) n += (ts[p + 3] & 0x30) == 0x20 ? 1 : 0;
    return n;
}

TEST_F(Fixture, EverySectionLibdvbpsiFindsByteForByte) {
    auto input = run(*ts_);
    const auto want = expectedByFilter();
    // Every filter must expect at least one section, otherwise its comparison would pass with
    // nothing to compare.
    for (const auto& f : FILTERS) EXPECT_FALSE(want.count(f.id) == 0) << "no section for filter " << f.id;
    expectSameSections(want, byFilter(*input));

    // Every packet counted, no error; sections that reach no filter (none here) would be dropped.
    size_t matched = 0, unmatched = 0;
    std::set<uint16_t> pids;
    for (const auto& f : FILTERS) pids.insert(f.pid);
    for (uint16_t pid : pids) {
        for (const auto& s : reference_->at(pid)) {
            bool any = false;
            // A reference section is counted once as matched if any filter on its PID accepts it,
            // however many do.
            for (const auto& f : FILTERS) any = any || (f.pid == pid && accepts(f, s));
            (any ? matched : unmatched) += 1;
        }
    }
    // Ten counters, all zero except [0] for all packets, [4] for adaptation-only packets, [6] for
    // matched sections and [8] for unmatched sections. They are compared as text, so a mismatch
    // shows every counter.
    std::vector<uint32_t> expected(10, 0);
    expected[0] = static_cast<uint32_t>(ts_->size() / 188);
    expected[4] = static_cast<uint32_t>(adaptationOnlyPackets(*ts_));
    expected[6] = static_cast<uint32_t>(matched);
    expected[8] = static_cast<uint32_t>(unmatched);
    EXPECT_EQ(counterText(expected), counterText(counterValues(*input)));
}

TEST_F(Fixture, StoredTablesDecodeAsLibdvbpsiDecodesTheStream) {
    auto input = run(*ts_);
    std::vector<Delivered> delivered;
    input->onTable([&] { delivered = input->delivered(); });
    // The same decoder summarises the original stream and the stream rebuilt from the stores.
    // Equal sets mean the stores held every table libdvbpsi reports, with the same contents.
    const std::set<std::string> fromStream = decodeTables(*ts_);
    const std::set<std::string> fromStore = decodeTables(completedTables(delivered));
    // Each kind must appear in the stream's decode, so the equality below cannot pass on two empty
    // sets. hexNumber prints table ids in lowercase without 0x, hence "4e".
    for (const char* kind : {"PAT", "PMT program=101", "PMT program=102", "CAT", "NIT 40", "SDT 42", "BAT", "EIT 4e",
                             "TOT 70", "TOT 73"}) {
        bool found = false;
        for (const auto& t : fromStream) found = found || t.rfind(kind, 0) == 0;
        EXPECT_TRUE(found) << kind << " not decoded from the stream";
    }
    EXPECT_EQ(fromStream, fromStore);
}

// dvbinfo's table summary reduced to the facts it prints of PAT, PMT, SDT, EIT, TDT and TOT.
std::set<std::string> dvbinfoTables(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line, kind, head, items;
    auto flush = [&] {
        // A block is kept only if it produced a head, so the CAT, BAT and NIT blocks (which skip
        // all parsing) are dropped.
        if (!kind.empty() && !head.empty()) out.insert(head + items);
        kind.clear();
        head.clear();
        items.clear();
    };
    // Returns the first whitespace-separated token after the label and after the next colon:
    // "Version number : 3 (...)" gives "3". It returns an empty text if the label is absent.
    auto after = [&](const std::string& label) -> std::string {
        const size_t at = line.find(label);
        if (at == std::string::npos) return "";
        std::string v = line.substr(at + label.size());
        const size_t colon = v.find(':');
        v = colon == std::string::npos ? v : v.substr(colon + 1);
        std::istringstream value(v);
        std::string first;
        value >> first;
        return first;
    };
    // Base 0 reads both decimal and 0x-prefixed hex: "0x1000" gives 4096.
    auto number = [](const std::string& v) { return std::stoull(v, nullptr, 0); };
    std::string version, ts, onid;
    while (std::getline(in, line)) {
        for (const char* k : {"PAT: ", "PMT: ", "SDT: ", "EIT: ", "TDT: ", "TOT: ", "CAT: ", "BAT: ", "NIT: "}) {
            // A line that starts with two spaces and a kind ends the previous block and starts a
            // new one.
            if (line.rfind(std::string("  ") + k, 0) == 0) {
                flush();
                kind = std::string(k).substr(0, 3);
            }
        }
        if (kind == "CAT" || kind == "BAT" || kind == "NIT") continue;
        // The version is remembered from its own line, because the heads below are assembled from
        // several lines.
        if (line.find("Version number") != std::string::npos) version = after("Version number");
        if (kind == "PAT") {
            if (line.find("Transport stream id") != std::string::npos) head = "PAT ts=" + after("Transport stream id");
            if (line.find("Version number") != std::string::npos) head += " v=" + version;
            const size_t at = line.find(" @ pid: ");
            if (at != std::string::npos) {
                std::istringstream entry(line.substr(line.find('|') + 1));
                std::string program, sign, pidLabel, pid;
                entry >> program >> sign >> pidLabel >> pid;
                // A PAT entry such as "| 101 @ pid: 0x1000" becomes " 101@1000", the form onPat
                // prints.
                items += " " + program + "@" + hexNumber(number(pid));
            }
        } else if (kind == "PMT") {
            if (line.find("Program number") != std::string::npos) head = "PMT program=" + after("Program number");
            if (line.find("Version number") != std::string::npos) head += " v=" + version;
            if (line.find("PCR_PID") != std::string::npos) head += " pcr=" + hexNumber(number(after("PCR_PID")));
            const size_t at = line.find(" @ pid 0x");
            if (at != std::string::npos && line.find("| 0x") != std::string::npos) {
                std::istringstream entry(line.substr(line.find('|') + 1));
                std::string type, sign, pidLabel, pid;
                entry >> type >> sign >> pidLabel >> pid;
                // A PMT entry gives " es=type@pid" in bare hex, the form onPmt prints.
                items += " es=" + hexNumber(number(type)) + "@" + hexNumber(number(pid));
            }
        } else if (kind == "SDT") {
            if (line.find("Transport stream id") != std::string::npos) ts = after("Transport stream id");
            if (line.find("Network id") != std::string::npos) {
                onid = after("Network id");
                head = "SDT ts=" + ts + " onid=" + onid + " v=" + version + " services=";
            }
            if (line.find("Service id") != std::string::npos) {
                items += (items.empty() ? "" : ",") + std::to_string(number(after("Service id")));
            }
        } else if (kind == "EIT") {
            if (line.find("Service id") != std::string::npos) {
                head = "EIT service=" + after("Service id") + " v=" + version + " events=";
            }
            if (line.find("Event id") != std::string::npos) items += (items.empty() ? "" : ",") + after("Event id");
        } else if (kind == "TDT" || kind == "TOT") {
            if (line.find("UTC time") != std::string::npos) {
                // The TDT is named "TOT 70" because onTot names both time tables by their table
                // id.
                head = std::string(kind == "TDT" ? "TOT 70" : "TOT 73") + " utc=" + hexNumber(number(after("UTC time")));
            }
        }
    }
    flush();
    return out;
}

// The same facts from our summaries.
std::set<std::string> reduced(const std::set<std::string>& tables) {
    // Reduces our summaries to what dvbinfo prints. "SDT 42 ts=1 onid=2 v=0 service=101 48:12"
    // becomes "SDT ts=1 onid=2 v=0 services=101": the table id and descriptors are dropped, and
    // EIT event ids lose their "@start". CAT, BAT and NIT lines are dropped, as in dvbinfoTables.
    std::set<std::string> out;
    for (const auto& t : tables) {
        std::istringstream in(t);
        std::string kind, word;
        in >> kind;
        if (kind == "PAT" || kind == "PMT") {
            out.insert(t);
        } else if (kind == "TOT") {
            std::string id, utc;
            in >> id >> utc;
            // A TOT keeps only its table id and UTC time; descriptors are not printed by dvbinfo.
            out.insert("TOT " + id + " " + utc);
        } else if (kind == "SDT" || kind == "EIT") {
            std::string id, head, list;
            in >> id;
            const bool sdt = kind == "SDT";
            head = kind;
            while (in >> word) {
                if (word.rfind(sdt ? "service=" : "event=", 0) == 0) {
                    std::string value = word.substr(word.find('=') + 1);
                    value = value.substr(0, value.find('@'));
                    list += (list.empty() ? "" : ",") + value;
                } else if (word.find('=') != std::string::npos) {
                    head += " " + word;
                }
            }
            out.insert(head + (sdt ? " services=" : " events=") + list);
        }
    }
    return out;
}

TEST_F(Fixture, DvbinfoAgreesOnTheStoredTables) {
    // tr turns NUL bytes in dvbinfo's output into dots before the text is parsed line by line.
    std::string output;
    // From the scratch folder: dvbinfo may leave a partial capture file in its working directory.
    ASSERT_EQ(0, vornal::test::runCommand("cd " + vornal::test::shellQuote(root_->path()) + " && dvbinfo -f " +
                                              vornal::test::shellQuote(path()) +
                                              " --summary=table 2>/dev/null | tr '\\000' .",
                                          &output));
    auto input = run(*ts_);
    std::vector<Delivered> delivered;
    input->onTable([&] { delivered = input->delivered(); });
    const std::set<std::string> ours = reduced(decodeTables(completedTables(delivered)));
    const std::set<std::string> theirs = dvbinfoTables(output);
    // Each kind must appear in dvbinfo's output, so the equality below cannot pass with both sets
    // empty.
    for (const char* kind : {"PAT", "PMT", "SDT", "EIT", "TOT 70", "TOT 73"}) {
        size_t n = 0;
        for (const auto& t : theirs) n += t.rfind(kind, 0) == 0 ? 1 : 0;
        EXPECT_GT(n, 0U) << "dvbinfo printed no " << kind;
    }
    EXPECT_EQ(ours, theirs);
}

TEST_F(Fixture, ScrambledSiWithAndWithoutTheKey) {
    // The same control word as the key texts below, which are written in upper and in lower case.
    const std::string word = bytes({0x11, 0x22, 0x33, 0x44, 0xA5, 0xB6, 0xC7, 0xD8});
    const auto want = expectedByFilter();
    std::set<uint16_t> filtered;
    for (const auto& f : FILTERS) filtered.insert(f.pid);
    size_t scrambledPackets = 0;
    for (size_t p = 0; p + 188 <= ts_->size(); p += 188) {
        const uint16_t pid = static_cast<uint16_t>(((*ts_)[p + 1] & 0x1F) << 8 | (*ts_)[p + 2]);
        // Packets expected to count as scrambled without a key: those on a filtered PID whose
        // adaptation_field_control has the payload bit 0x10.
        scrambledPackets += filtered.count(pid) != 0 && ((*ts_)[p + 3] & 0x10) != 0 ? 1 : 0;
    }
    // All three nonzero scrambling control values, each tried with the key and without it.
    for (uint8_t control = 1; control <= 3; ++control) {
        SCOPED_TRACE("scrambling control " + std::to_string(control));
        const auto scrambled = scramble(*ts_, fixtureSiPids(), word, control);
        {
            // Control 2 uses the uppercase key text and the others the lowercase one, so both hex
            // cases are exercised.
            auto input = run(scrambled, control == 2 ? "11223344A5B6C7D8" : "11223344a5b6c7d8");
            expectSameSections(want, byFilter(*input));
            EXPECT_EQ(0U, input->counters().scrambledNoKey.load());
            EXPECT_EQ(0U, input->counters().crcErrors.load());
        }
        {
            auto input = run(scrambled);
            // Without a key, no filter gets a section, every scrambled packet is counted, and no
            // section passes.
            EXPECT_TRUE(byFilter(*input).empty());
            EXPECT_EQ(scrambledPackets, input->counters().scrambledNoKey.load());
            EXPECT_EQ(0U, input->counters().sectionsPassed.load());
        }
    }
}

TEST_F(Fixture, KeyChangesWhileScrambledPacketsFlow) {
    const std::string word = bytes({0x11, 0x22, 0x33, 0x44, 0xA5, 0xB6, 0xC7, 0xD8});
    const auto scrambled = scramble(*ts_, fixtureSiPids(), word, 2);
    // The stream is split on a packet boundary: half the packet count, times 188.
    const size_t half = (scrambled.size() / 188 / 2) * 188;
    const std::vector<uint8_t> first(scrambled.begin(), scrambled.begin() + static_cast<long>(half));
    const std::vector<uint8_t> second(scrambled.begin() + static_cast<long>(half), scrambled.end());

    // An unreadable pair keeps the key in use.
    auto input = run(first, "11223344a5b6c7d8");
    const uint32_t passedFirst = input->counters().sectionsPassed.load();
    EXPECT_GT(passedFirst, 0U);
    // A text with a non-hex digit throws from stoul, and the key set earlier stays in effect for
    // the second half.
    try {
        input->setDecryptionKey("11223344a5b6c7xx");
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("stoul", e.what());
    }
    input->feed(second);
    input->settle();
    EXPECT_EQ(0U, input->counters().scrambledNoKey.load());
    EXPECT_EQ(0U, input->counters().crcErrors.load());
    expectSameSections(expectedByFilter(), byFilter(*input));

    // A text of another length removes it.
    input->setDecryptionKey("11223344a5b6c7d");
    input->feed(second);
    input->settle();
    // Fed again after the removal, the second half's scrambled packets are now counted as having
    // no key.
    EXPECT_GT(input->counters().scrambledNoKey.load(), 0U);
}

}  // namespace
