// Malformed input: every converter refuses it with std::invalid_argument
// naming the function, without reading outside its input (ASan watches),
// for a table of hand-made faults and for thousands of random mutations of
// valid sections.  Values that do not fit their fields make t2d... give null
// with nothing left allocated (the leak checker watches).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>

#include "tables.h"

using namespace peer;

namespace {

using Converter = std::function<void(const std::list<std::string>&)>;

// A converter under test, with the name its refusals must start with.
struct Named {
    const char* name;
    Converter run;
};

// Converters that take one string rather than a list, such as those for PMT and TOT, get the
// sections concatenated.
const Named kPAT{"r2tPAT", [](const std::list<std::string>& l) { r2tPAT(l); }};
const Named kCAT{"r2tCAT", [](const std::list<std::string>& l) { r2tCAT(l); }};
const Named kPMT{"r2tPMT", [](const std::list<std::string>& l) { r2tPMT(joined(l)); }};
const Named kNIT{"r2tNIT", [](const std::list<std::string>& l) { r2tNIT(l); }};
const Named kSDT{"r2tSDT", [](const std::list<std::string>& l) { r2tSDT(l); }};
const Named kBAT{"r2tBAT", [](const std::list<std::string>& l) { r2tBAT(l); }};
const Named kEIT{"r2tEIT", [](const std::list<std::string>& l) { r2tEIT(l); }};
const Named kTOT{"r2tTOT", [](const std::list<std::string>& l) { r2tTOT(joined(l)); }};

// Each int becomes one char, keeping its low 8 bits.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

// A single long section with version 0, current_next set, and section 0 of 0.
std::string section(int tableId, const std::string& payload, int extension = 1) {
    return longSection(tableId, extension, 0, true, 0, 0, payload);
}

// Drops the last n bytes of s.
std::string cut(std::string s, size_t n) { return s.substr(0, s.size() - n); }

// Setting crc to false keeps the old CRC_32, so the section fails its CRC. Leaving crc true leaves
// only the changed field at fault.
std::string withByte(std::string s, size_t at, int value, bool crc = true) {
    s[at] = static_cast<char>(value);
    if (crc) fixCrc(s);
    return s;
}

// Valid payloads that the cases below cut short, extend or follow with faulty bytes.
const std::string kProgramLoop = bytes({0x00, 0x01, 0xE1, 0x00});
const std::string kPmtPayload = bytes({0xE1, 0x00, 0xF0, 0x00, 0x02, 0xE1, 0x01, 0xF0, 0x03, 0x52, 0x01, 0x07});
const std::string kSdtHead = bytes({0x21, 0x74, 0xFF});
const std::string kEitHead = bytes({0x00, 0x10, 0x21, 0x74, 0x00, 0x4E});
const std::string kEvent = bytes({0x12, 0x34, 0xE2, 0x6E, 0x20, 0x30, 0x00, 0x01, 0x30, 0x00});

}  // namespace

// Each case must throw std::invalid_argument whose message starts with the converter's name. A
// return counts as "accepted", and any other exception type escapes and fails the test.
TEST(MalformedSections, AreRefusedNamingTheFunction) {
    struct Case {
        const char* what;
        const Named& fn;
        std::list<std::string> in;
    };
    // Valid sections of PAT, PMT and TOT, as the bases the cases cut, extend or alter.
    const std::string pat = section(0x00, kProgramLoop);
    const std::string pmt = section(0x02, kPmtPayload);
    const std::string tot = totSection(0xE26E203000ULL, bytes({0xF0, 0x02, 0x58, 0x00}));
    // List cases make the converter compare sections with each other: transport stream id,
    // version, section order, and section_number against last_section_number. The PMT "two
    // sections" case is one section whose last_section_number is 1.
    const Case cases[] = {
        {"no section", kPAT, {}},
        {"truncated", kPAT, {cut(pat, 1)}},
        {"truncated to a part of its header", kPAT, {pat.substr(0, 2)}},
        {"bytes after the section", kPAT, {pat + std::string(1, '\0')}},
        {"bad CRC_32", kPAT, {withByte(pat, 9, 0x02, false)}},
        {"table_id of another table", kPAT, {section(0x02, kProgramLoop)}},
        {"section_syntax_indicator clear", kPAT, {withByte(pat, 1, pat[1] & 0x7F)}},
        {"program loop cut inside an entry", kPAT, {section(0x00, kProgramLoop + bytes({0x00, 0x02}))}},
        {"sections of two transport streams", kPAT,
         {longSection(0, 1, 0, true, 0, 1, kProgramLoop), longSection(0, 2, 0, true, 1, 1, kProgramLoop)}},
        {"sections of two versions", kPAT,
         {longSection(0, 1, 0, true, 0, 1, kProgramLoop), longSection(0, 1, 1, true, 1, 1, kProgramLoop)}},
        {"section numbers out of order", kPAT,
         {longSection(0, 1, 0, true, 1, 1, kProgramLoop), longSection(0, 1, 0, true, 0, 1, kProgramLoop)}},
        {"section_number above last_section_number", kPAT, {longSection(0, 1, 0, true, 2, 1, kProgramLoop)}},
        {"descriptor past its end", kCAT, {section(0x01, bytes({0x09, 0x05, 0x01, 0x02}))}},
        {"descriptor without its length", kCAT, {section(0x01, bytes({0x09}))}},
        {"truncated", kPMT, {cut(pmt, 3)}},
        {"bytes after the section", kPMT, {pmt + "xyz"}},
        {"two sections", kPMT, {longSection(2, 1, 0, true, 0, 1, kPmtPayload)}},
        {"program_info past its end", kPMT, {section(0x02, bytes({0xE1, 0x00, 0xF0, 0x10, 0x09, 0x02, 0x00, 0x00}))}},
        {"ES_info past its end", kPMT, {section(0x02, bytes({0xE1, 0x00, 0xF0, 0x00, 0x02, 0xE1, 0x01, 0xF0, 0x09, 0x52, 0x01}))}},
        {"descriptor past the end of ES_info", kPMT,
         {section(0x02, bytes({0xE1, 0x00, 0xF0, 0x00, 0x02, 0xE1, 0x01, 0xF0, 0x03, 0x52, 0x05, 0x07}))}},
        {"stream entry cut", kPMT, {section(0x02, kPmtPayload + bytes({0x02, 0xE1}))}},
        {"no PCR_PID", kPMT, {section(0x02, bytes({0xE1}))}},
        {"network descriptors past their end", kNIT, {section(0x40, bytes({0xF0, 0x09, 0x40, 0x01, 0x41}))}},
        {"transport stream loop past its end", kNIT,
         {section(0x40, bytes({0xF0, 0x00, 0xF0, 0x08, 0x00, 0x01, 0x21, 0x74, 0xF0, 0x00}))}},
        {"bytes after the transport stream loop", kNIT,
         {section(0x40, bytes({0xF0, 0x00, 0xF0, 0x06, 0x00, 0x01, 0x21, 0x74, 0xF0, 0x00, 0xAA}))}},
        {"transport descriptors past their end", kNIT,
         {section(0x40, bytes({0xF0, 0x00, 0xF0, 0x08, 0x00, 0x01, 0x21, 0x74, 0xF0, 0x05, 0x41, 0x00}))}},
        {"table_id of an SDT", kNIT, {section(0x42, bytes({0xF0, 0x00, 0xF0, 0x00}))}},
        {"no original_network_id", kSDT, {section(0x42, bytes({0x21}))}},
        {"service cut", kSDT, {section(0x42, kSdtHead + bytes({0x01, 0x01, 0xFD}))}},
        {"service descriptors past their end", kSDT,
         {section(0x42, kSdtHead + bytes({0x01, 0x01, 0xFD, 0x80, 0x07, 0x48, 0x01, 0x01}))}},
        {"sections of two networks", kSDT,
         {longSection(0x42, 1, 0, true, 0, 1, kSdtHead), longSection(0x42, 1, 0, true, 1, 1, bytes({0x00, 0x01, 0xFF}))}},
        {"bouquet descriptors past their end", kBAT, {section(0x4A, bytes({0xF0, 0x04, 0x47, 0x01}))}},
        {"header cut", kEIT, {section(0x4E, kEitHead.substr(0, 4))}},
        {"event cut before its duration", kEIT, {section(0x4E, kEitHead + kEvent.substr(0, 7))}},
        {"event descriptors past their end", kEIT, {section(0x4E, kEitHead + kEvent + bytes({0x80, 0x03, 0x4D, 0x01}))}},
        {"table_id out of the EIT range", kEIT, {section(0x70, kEitHead)}},
        {"truncated", kTOT, {cut(tot, 1)}},
        {"bytes after the section", kTOT, {tot + "\x01"}},
        {"bad CRC_32", kTOT, {withByte(tot, 4, 0x00, false)}},
        {"table_id of a TDT", kTOT, {withByte(tot, 0, 0x70)}},
        {"descriptor loop past its end", kTOT, {totSection(0xE26E203000ULL, bytes({0xF0, 0x05, 0x58, 0x00}))}},
        {"bytes after the descriptor loop", kTOT, {totSection(0xE26E203000ULL, bytes({0xF0, 0x00, 0x58}))}},
        {"too short for its fields", kTOT, {bytes({0x73, 0x70, 0x02, 0x00, 0x00})}},
    };
    for (const Case& c : cases) {
        // The trace names the converter and the fault in any failure.
        SCOPED_TRACE(std::string(c.fn.name) + ": " + c.what);
        try {
            c.fn.run(c.in);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // rfind(name, 0) can only match at position 0, so it returns 0 exactly when the
            // message begins with the name.
            EXPECT_EQ(std::string(e.what()).rfind(c.fn.name, 0), 0u) << e.what();
        }
    }
}

// rawSectionsToList and rawSectionsToVector split back-to-back sections by each section's own
// length. Empty input gives an empty list, and three sections come back in order.
TEST(MalformedSections, RawSplittingNeverHandsOutACutSection) {
    const std::string a = section(0x00, kProgramLoop);
    const std::string b = section(0x02, kPmtPayload);
    EXPECT_TRUE(rawSectionsToList("").empty());
    const auto list = rawSectionsToList(a + b);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front(), a);
    EXPECT_EQ(list.back(), b);
    const auto vec = rawSectionsToVector(a + b + a);
    ASSERT_EQ(vec.size(), 3u);
    EXPECT_EQ(vec[2], a);
    // Every cut of the last section, from 1 byte to one byte short of whole, has to throw rather
    // than return a shorter piece.
    for (size_t n = 1; n < b.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_THROW(rawSectionsToList(a + b.substr(0, n)), std::invalid_argument);
        EXPECT_THROW(rawSectionsToVector(a + b.substr(0, n)), std::invalid_argument);
    }
}

TEST(MalformedSections, RandomMutationsAreReadOrRefusedButNeverOverrun) {
    // Valid sections of every table, several sections where the table has
    // them.
    PAT pat;
    pat.tsid = 1;
    // 120 programs give the PAT a program loop long enough for the generator to split.
    for (int i = 1; i <= 120; ++i) {
        PATProgram p;
        p.number = i;
        p.pid = 0x100 + i;
        pat.programs.push_back(p);
    }
    CAT cat;
    cat.descriptors = {descriptor(0x09, std::string("\x0B\x00\xE1\x00", 4)), descriptorOfSize(0x09, 40)};
    PMT pmt;
    pmt.programNumber = 1;
    pmt.descriptors = {descriptorOfSize(0x09, 6)};
    PMTES es;
    es.pid = 0x100;
    es.descriptors = {descriptor(0x52, "\x01"), descriptorOfSize(0x0A, 4)};
    pmt.es = {es, es};
    NIT nit;
    nit.tableId = 0x40;
    nit.descriptors = {descriptor(0x40, "Red")};
    NITTS ts;
    ts.descriptors = {descriptorOfSize(0x41, 9), descriptorOfSize(0x83, 8)};
    nit.ts = {ts, ts, ts};
    SDT sdt;
    sdt.tableId = 0x42;
    SDTService service;
    service.descriptors = {descriptorOfSize(0x48, 12)};
    sdt.services = {service, service};
    EIT eit;
    eit.tableId = 0x4E;
    EITEvent event;
    event.descriptors = {descriptorOfSize(0x4D, 10), descriptorOfSize(0x54, 2)};
    eit.events = {event, event};
    BAT bat;
    bat.tableId = 0x4A;
    bat.descriptors = {descriptor(0x47, "Ramo")};
    BATTS bts;
    bts.descriptors = {descriptorOfSize(0x41, 4)};
    bat.ts = {bts};
    TOT tot;
    tot.utcTime = 0xE26E203000LL;
    tot.descriptors = {descriptorOfSize(0x58, 26)};

    // Each converter gets the sections its table's generator produces from the tables above, so
    // every round starts from valid input.
    const std::pair<const Named*, std::list<std::string>> inputs[] = {
        {&kPAT, PatTable::generate(pat)}, {&kCAT, CatTable::generate(cat)}, {&kPMT, PmtTable::generate(pmt)},
        {&kNIT, NitTable::generate(nit)}, {&kSDT, SdtTable::generate(sdt)}, {&kEIT, EitTable::generate(eit)},
        {&kBAT, BatTable::generate(bat)}, {&kTOT, TotTable::generate(tot)},
    };

    // A fixed seed repeats the same mutations on every run, so a failure can be reproduced.
    std::mt19937 rng(20261213);
    // pick(n) draws uniformly from 0 to n - 1.
    auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.first->name);
        ASSERT_FALSE(input.second.empty());
        size_t read = 0, refused = 0;
        for (int round = 0; round < 4000; ++round) {
            std::list<std::string> sections = input.second;
            auto it = sections.begin();
            // One section of the list is chosen and mutated; the others stay valid.
            std::advance(it, pick(sections.size()));
            std::string& s = *it;
            switch (pick(4)) {
            case 0:  // a few bytes changed
                for (size_t k = 0, n = 1 + pick(4); k < n; ++k) s[pick(s.size())] = static_cast<char>(pick(256));
                break;
            case 1:  // cut anywhere
                s.resize(pick(s.size()));
                break;
            case 2:  // bytes put in anywhere
                s.insert(pick(s.size() + 1), std::string(1 + pick(8), static_cast<char>(pick(256))));
                break;
            // Changes the low 4 bits of one byte and all of the next, the shape of a 12-bit length
            // field, at any offset.
            default:  // a length field anywhere set to anything
                if (s.size() > 2) {
                    const size_t at = pick(s.size() - 1);
                    s[at] = static_cast<char>((s[at] & 0xF0) | pick(16));
                    s[at + 1] = static_cast<char>(pick(256));
                }
                break;
            }
            // Mostly keep the section's own length and CRC right, so the
            // mutation reaches the loops.
            if (s.size() >= 3 && pick(4) != 0) {
                const size_t length = s.size() - 3;
                s[1] = static_cast<char>((s[1] & 0xF0) | ((length >> 8) & 0x0F));
                s[2] = static_cast<char>(length & 0xFF);
            }
            // The CRC is fixed in three rounds of four, independently of the length. Some inputs
            // therefore reach the converter with a wrong CRC and others with a wrong length.
            if (pick(4) != 0) fixCrc(s);
            try {
                // Both reading and refusing count as passing. An overrun is left to ASan, and an
                // exception of another type escapes and fails the test.
                input.first->run(sections);
                ++read;
            } catch (const std::invalid_argument&) {
                ++refused;
            }
        }
        // Both outcomes happen, so the mutations reach past the checks.
        EXPECT_GT(read, 0u);
        EXPECT_GT(refused, 0u);
    }

    // Random bytes as sections back to back.
    for (int round = 0; round < 2000; ++round) {
        // Up to 63 random bytes. Each byte is 0 one time in eight, and otherwise has bits 4 to 6
        // cleared.
        std::string raw(pick(64), '\0');
        for (char& c : raw) c = static_cast<char>(pick(8) == 0 ? 0 : pick(256) & 0x8F);
        try {
            // When splitting succeeds, the pieces joined again must equal the input exactly, with
            // no byte dropped or repeated. A refusal is also allowed.
            EXPECT_EQ(joined(rawSectionsToList(raw)), raw);
        } catch (const std::invalid_argument&) {
        }
    }
}

TEST(TableSide, ValuesThatDoNotFitGiveNull) {
    // Each null... lambda builds a table that converts on its own, applies one change, and
    // converts it. It reports whether the result was null and deletes a non-null result. On the
    // null path, the leak checker shows whether anything was left allocated.
    auto d = [](size_t n) { return descriptorOfSize(0x40, n); };
    auto nullPAT = [](std::function<void(PAT&)> f) {
        PAT t;
        t.programs.resize(2);
        t.programs[0].pid = 0x10;  // libdvbpsi takes no program on PID 0
        t.programs[1].number = 1;
        t.programs[1].pid = 0x100;
        f(t);
        auto* p = t2dPAT(t);
        const bool none = p == nullptr;
        if (p) dvbpsi_pat_delete(p);
        return none;
    };
    auto nullPMT = [](std::function<void(PMT&)> f) {
        PMT t;
        t.es.resize(2);
        t.descriptors = {descriptorOfSize(0x09, 4)};
        f(t);
        auto* p = t2dPMT(t);
        const bool none = p == nullptr;
        if (p) dvbpsi_pmt_delete(p);
        return none;
    };
    auto nullCAT = [](std::function<void(CAT&)> f) {
        CAT t;
        f(t);
        auto* p = t2dCAT(t);
        const bool none = p == nullptr;
        if (p) dvbpsi_cat_delete(p);
        return none;
    };
    auto nullNIT = [](std::function<void(NIT&)> f) {
        NIT t;
        t.ts.resize(2);
        f(t);
        auto* p = t2dNIT(t);
        const bool none = p == nullptr;
        if (p) dvbpsi_nit_delete(p);
        return none;
    };
    auto nullSDT = [](std::function<void(SDT&)> f) {
        SDT t;
        t.services.resize(2);
        f(t);
        auto* p = t2dSDT(t);
        const bool none = p == nullptr;
        if (p) dvbpsi_sdt_delete(p);
        return none;
    };
    auto nullEIT = [](std::function<void(EIT&)> f) {
        EIT t;
        t.events.resize(2);
        f(t);
        auto* p = t2dEIT(t);
        const bool none = p == nullptr;
        if (p) dvbpsi_eit_delete(p);
        return none;
    };
    auto nullMGT = [](std::function<void(MGT&)> f) {
        MGT t;
        t.mgttbls.resize(2);
        t.mgttbls[0].descriptors = {descriptorOfSize(0x80, 3)};
        f(t);
        auto* p = t2dMGT(t);
        const bool none = p == nullptr;
        if (p) dvbpsi_atsc_DeleteMGT(p);
        return none;
    };
    auto nullVCT = [](std::function<void(VCT&)> f) {
        VCT t;
        t.vctchannels.resize(2);
        t.vctchannels[0].descriptors = {descriptorOfSize(0xA0, 3)};
        f(t);
        auto* p = t2dVCT(t);
        const bool none = p == nullptr;
        if (p) dvbpsi_atsc_DeleteVCT(p);
        return none;
    };

    // `gone` is computed when the array is built, each conversion running once there; the loop
    // only compares.
    struct Case {
        const char* what;
        bool gone;
        bool expectNull;
    };
    // Cases test limits from both sides. A PAT version of 255 converts and 256 gives null, so
    // versions are checked against 8 bits. The SDT and EIT loops hold 17 descriptors of 2 + 255
    // bytes, 4369 in all, past the 4095 limit.
    const Case cases[] = {
        {"PAT as it is", nullPAT([](PAT&) {}), false},
        {"PAT version 40 (mapped by the caller)", nullPAT([](PAT& t) { t.version = 40; }), false},
        {"PAT version 255", nullPAT([](PAT& t) { t.version = 255; }), false},
        {"PAT version 256", nullPAT([](PAT& t) { t.version = 256; }), true},
        {"PAT negative version", nullPAT([](PAT& t) { t.version = -1; }), true},
        {"PAT tsid of 17 bits", nullPAT([](PAT& t) { t.tsid = 0x10000; }), true},
        {"PAT PID 0x1FFF", nullPAT([](PAT& t) { t.programs[1].pid = 0x1FFF; }), false},
        {"PAT PID 0x2000", nullPAT([](PAT& t) { t.programs[1].pid = 0x2000; }), true},
        {"PAT program number of 17 bits", nullPAT([](PAT& t) { t.programs[1].number = 0x10000; }), true},
        {"PMT as it is", nullPMT([](PMT&) {}), false},
        {"PMT descriptor of 255 bytes", nullPMT([&](PMT& t) { t.descriptors.push_back(d(255)); }), false},
        {"PMT descriptor of 256 bytes", nullPMT([&](PMT& t) { t.descriptors.push_back(d(256)); }), true},
        {"PMT descriptor tag 256", nullPMT([](PMT& t) { t.descriptors[0].tag = 256; }), true},
        {"PMT PCR PID 0x2000", nullPMT([](PMT& t) { t.pcrPid = 0x2000; }), true},
        {"PMT stream PID 0x2000", nullPMT([](PMT& t) { t.es[1].pid = 0x2000; }), true},
        {"PMT stream type 256", nullPMT([](PMT& t) { t.es[1].type = 256; }), true},
        {"PMT stream descriptor of 256 bytes", nullPMT([&](PMT& t) { t.es[1].descriptors = {d(256)}; }), true},
        {"PMT negative program number", nullPMT([](PMT& t) { t.programNumber = -1; }), true},
        {"CAT descriptor of 256 bytes", nullCAT([&](CAT& t) { t.descriptors = {d(3), d(256)}; }), true},
        {"NIT as it is", nullNIT([](NIT&) {}), false},
        {"NIT network id of 17 bits", nullNIT([](NIT& t) { t.networkId = 0x10000; }), true},
        {"NIT extension of 17 bits", nullNIT([](NIT& t) { t.extension = 0x10000; }), true},
        {"NIT table id 256", nullNIT([](NIT& t) { t.tableId = 256; }), true},
        {"NIT transport stream id of 17 bits", nullNIT([](NIT& t) { t.ts[1].tsid = 0x10000; }), true},
        {"NIT transport descriptor of 256 bytes", nullNIT([&](NIT& t) { t.ts[0].descriptors = {d(256)}; }), true},
        {"SDT as it is", nullSDT([](SDT&) {}), false},
        {"SDT running status 8", nullSDT([](SDT& t) { t.services[1].runningStatus = 8; }), true},
        {"SDT service id of 17 bits", nullSDT([](SDT& t) { t.services[1].serviceId = 0x10000; }), true},
        {"SDT service descriptors over 4095 bytes",
         nullSDT([&](SDT& t) { t.services[0].descriptors = std::vector<Descriptor>(17, d(255)); }), true},
        {"SDT negative original network id", nullSDT([](SDT& t) { t.origNetworkId = -1; }), true},
        {"EIT as it is", nullEIT([](EIT&) {}), false},
        {"EIT start time of 41 bits", nullEIT([](EIT& t) { t.events[1].startTime = int64_t(1) << 40; }), true},
        {"EIT duration of 25 bits", nullEIT([](EIT& t) { t.events[1].duration = 1 << 24; }), true},
        {"EIT event id of 17 bits", nullEIT([](EIT& t) { t.events[1].eventId = 0x10000; }), true},
        {"EIT running status 8", nullEIT([](EIT& t) { t.events[1].runningStatus = 8; }), true},
        {"EIT event descriptors over 4095 bytes",
         nullEIT([&](EIT& t) { t.events[1].descriptors = std::vector<Descriptor>(17, d(255)); }), true},
        {"EIT last table id 256", nullEIT([](EIT& t) { t.lastTableId = 256; }), true},
        {"MGT as it is", nullMGT([](MGT&) {}), false},
        {"MGT table PID 0x2000", nullMGT([](MGT& t) { t.mgttbls[1].table_type_pid = 0x2000; }), true},
        {"MGT table version 32", nullMGT([](MGT& t) { t.mgttbls[1].table_type_version = 32; }), true},
        {"MGT negative number_bytes", nullMGT([](MGT& t) { t.mgttbls[1].number_bytes = -1; }), true},
        {"MGT table type of 17 bits", nullMGT([](MGT& t) { t.mgttbls[1].table_type = 0x10000; }), true},
        {"MGT descriptor of 256 bytes", nullMGT([&](MGT& t) { t.descriptors = {d(256)}; }), true},
        {"VCT as it is", nullVCT([](VCT&) {}), false},
        {"VCT short name of 7 units", nullVCT([](VCT& t) { t.vctchannels[1].short_name = "KABC-HD"; }), false},
        {"VCT short name of 7 units, one a pair", nullVCT([](VCT& t) { t.vctchannels[1].short_name = "\xC3\x91TV\xF0\x9F\x93\xBA!"; }), false},
        {"VCT short name of 8 units", nullVCT([](VCT& t) { t.vctchannels[1].short_name = "KABC-HD2"; }), true},
        {"VCT short name not UTF-8", nullVCT([](VCT& t) { t.vctchannels[1].short_name = "A\xC3"; }), true},
        {"VCT short name with an overlong form", nullVCT([](VCT& t) { t.vctchannels[1].short_name = "\xC0\xAF"; }), true},
        {"VCT major number 1024", nullVCT([](VCT& t) { t.vctchannels[1].major_number = 1024; }), true},
        {"VCT carrier frequency of 33 bits", nullVCT([](VCT& t) { t.vctchannels[1].carrier_freq = int64_t(1) << 32; }), true},
        {"VCT service type 64", nullVCT([](VCT& t) { t.vctchannels[1].service_type = 64; }), true},
        {"VCT ETM location 4", nullVCT([](VCT& t) { t.vctchannels[1].etm_location = 4; }), true},
        {"VCT source id of 17 bits", nullVCT([](VCT& t) { t.vctchannels[1].source_id = 0x10000; }), true},
        {"VCT channel descriptor of 256 bytes", nullVCT([&](VCT& t) { t.vctchannels[1].descriptors = {d(256)}; }), true},
    };
    // The case's text is printed with any mismatch.
    for (const Case& c : cases) EXPECT_EQ(c.gone, c.expectNull) << c.what;

    // A version above 31 is the caller's to map: the table carries it.
    CAT cat;
    // 40 does not fit a 5-bit version, but the conversion still succeeds and carries 40 into
    // i_version unchanged.
    cat.version = 40;
    auto* converted = t2dCAT(cat);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->i_version, 40);
    dvbpsi_cat_delete(converted);
}
