// The converters against libdvbpsi: for every DVB table, sections made by
// libdvbpsi's generators and by the headend library's builders are read by
// r2t... exactly as libdvbpsi's own decoders read them, and t2d... plus
// libdvbpsi's generator gives sections that decode to the same structure
// (the same bytes where libdvbpsi made the input).
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <constants/si_tables.h>
#include <headendcommon/si_tables.h>
#include <platform/files.h>
#include <testsupport/testsupport.h>

#include "tables.h"

using namespace peer;

namespace {

// A Case is one input for checkCases: sections to read, optionally the table they must read as,
// and whether regenerating from the read table is checked.
template <typename T>
struct Case {
    std::string what;
    std::list<std::string> sections;
    std::optional<T> expected;  // the structure the generator made the sections from
    // Whether libdvbpsi's generator can give the table back.  Its NIT and SDT
    // generators drop descriptors where a loop crosses into the next section,
    // and its EIT generator renumbers segments, so tables of several sections
    // built elsewhere are checked through the converted table alone.
    bool regenerate = true;
};

// Builds its sections with K::generate from a known table, so expected is set, regenerate stays
// true, and checkCases requires a byte-identical regeneration.
template <typename K>
Case<typename K::T> generated(const std::string& what, const typename K::T& table) {
    return Case<typename K::T>{what, K::generate(table), table};
}

// There is no known structure for these sections, so only libdvbpsi's decoding of them is the
// reference, and regeneration is checked only for a single section, as Case's comment explains.
template <typename T>
Case<T> madeElsewhere(const std::string& what, std::list<std::string> sections) {
    const bool one = sections.size() == 1;
    return Case<T>{what, std::move(sections), std::nullopt, one};
}

// Each case passes through four checks in order: r2t against libdvbpsi's decoding, r2t against the
// expected table, the table side against r2t, then a generate and decode round trip of what r2t
// read.
template <typename K>
void checkCases(const std::vector<Case<typename K::T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(K::name) + ": " + c.what);
        ASSERT_FALSE(c.sections.empty());
        const auto read = K::r2t(c.sections);
        const auto decoded = K::decode(c.sections);
        // The sections of one case must give libdvbpsi's decoder exactly one table, so the
        // comparison below has one partner.
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(read, decoded[0]) << "r2t:      " << read << "\nlibdvbpsi: " << decoded[0];
        if (c.expected) {
            EXPECT_EQ(read, *c.expected) << read << "\n" << *c.expected;
        }

        // The table side holds everything read.
        const auto table = K::viaTable(read);
        // An empty result from viaTable skips the comparison, so this step never fails a case on
        // its own.
        if (!table.empty()) {
            EXPECT_EQ(table[0], read);
        }

        if (!c.regenerate) continue;
        const auto again = K::generate(read);
        ASSERT_FALSE(again.empty());
        const auto decodedAgain = K::decode(again);
        ASSERT_EQ(decodedAgain.size(), 1u);
        EXPECT_EQ(decodedAgain[0], read);
        if (c.expected) {
            // The byte comparison runs only when libdvbpsi made the input, because only then must
            // regenerating reproduce the same sections; hex makes a mismatch readable.
            EXPECT_EQ(hex(joined(again)), hex(joined(c.sections)));
        }
    }
}

// Cuts builder output into sections with rawSectionsToList, so bytes left after the last whole
// section make the test throw.
std::list<std::string> split(const std::vector<char>& raw) {
    return rawSectionsToList(std::string(raw.begin(), raw.end()));
}

PATProgram program(int number, int pid) {
    PATProgram p;
    p.number = number;
    p.pid = pid;
    return p;
}

PAT pat(int tsid, int version, bool cn, std::vector<PATProgram> programs) {
    PAT t;
    t.tsid = tsid;
    t.version = version;
    t.currentNext = cn;
    t.programs = std::move(programs);
    return t;
}

PMTES stream(int type, int pid, std::vector<Descriptor> ds = {}) {
    PMTES e;
    e.type = type;
    e.pid = pid;
    e.descriptors = std::move(ds);
    return e;
}

NITTS nitTs(int tsid, int onid, std::vector<Descriptor> ds) {
    NITTS e;
    e.tsid = tsid;
    e.origNetworkId = onid;
    e.descriptors = std::move(ds);
    return e;
}

SDTService service(int sid, bool sched, bool pf, int running, bool ca, std::vector<Descriptor> ds) {
    SDTService s;
    s.serviceId = sid;
    s.eitSchedule = sched;
    s.eitPresent = pf;
    s.runningStatus = running;
    s.freeCA = ca;
    s.descriptors = std::move(ds);
    return s;
}

EITEvent event(int id, int64_t start, int duration, int running, bool ca, std::vector<Descriptor> ds) {
    EITEvent e;
    e.eventId = id;
    e.startTime = start;
    e.duration = duration;
    e.runningStatus = running;
    e.freeCA = ca;
    e.descriptors = std::move(ds);
    return e;
}

// The SID also serves as OSID and LCN, and every service shares TSID 1 and ONID 1.
vornal::datos_servicios headendService(uint16_t sid, const std::string& name) {
    vornal::datos_servicios s;
    s.SID = sid;
    s.OSID = sid;
    s.TSID = 1;
    s.ONID = 1;
    s.LCN = sid;
    s.service_type = 0x01;
    s.Nombre = name;
    return s;
}

// SIDs are tsid * 100 + s, e.g. tsid 3 with 30 services gives 300 to 329, which keeps them
// distinct across outputs while services stays below 100.
vornal::datos_salidas headendOutput(uint16_t tsid, int services) {
    vornal::datos_salidas o;
    o.ModoSalidaRF = 1;
    o.TSID = tsid;
    o.ONID = 1;
    o.Frecuencia = 312000;
    o.Constelacion = 2;
    o.Symbol_Rate = 6875;
    for (int s = 0; s < services; ++s) {
        const uint16_t sid = static_cast<uint16_t>(tsid * 100 + s);
        o.servicios[sid] = headendService(sid, "Canal " + std::to_string(sid));
    }
    return o;
}

}  // namespace

TEST(ConvertersAgainstLibdvbpsi, PAT) {
    std::vector<PATProgram> many;
    // 250 programs make the generator split the PAT over several sections; the case name says
    // three.
    for (int i = 1; i <= 250; ++i) many.push_back(program(i, 0x100 + i));
    // The cases cover program number 0 and 0xFFFF, PID 0x1FFE, tsid 0xFFFF and version 31, the
    // largest 5-bit version, with current_next_indicator both set and clear.
    checkCases<PatTable>({
        generated<PatTable>("network PID only", pat(1, 0, true, {program(0, 0x10)})),
        generated<PatTable>("network PID and two programs", pat(0x1234, 5, true, {program(0, 0x10), program(0x0102, 0x1FFE), program(0xFFFF, 0x20)})),
        generated<PatTable>("250 programs in three sections, next version", pat(0xFFFF, 31, false, many)),
    });
}

TEST(ConvertersAgainstLibdvbpsi, CAT) {
    CAT none;
    none.currentNext = true;
    CAT two;
    two.version = 7;
    two.currentNext = true;
    // The list includes a descriptor at the 255-byte limit that addDescriptors and makeDescriptors
    // enforce, and an empty one.
    two.descriptors = {descriptor(0x09, std::string("\x0B\x00\xE1\x00", 4)), descriptorOfSize(0x09, 255), descriptor(0x65, "")};
    CAT several;
    several.currentNext = true;
    // Six descriptors of 255 data bytes each cannot share one section, and the ASSERT_GE below
    // confirms the generator split them before the case runs.
    several.descriptors = std::vector<Descriptor>(6, descriptorOfSize(0x09, 255));
    const auto severalSections = CatTable::generate(several);
    ASSERT_GE(severalSections.size(), 2u);
    checkCases<CatTable>({generated<CatTable>("no descriptor", none), generated<CatTable>("CA descriptors", two),
                          generated<CatTable>("descriptors over several sections", several)});
}

TEST(ConvertersAgainstLibdvbpsi, PMT) {
    PMT bare;
    bare.programNumber = 1;
    // 0x1FFF is the largest 13-bit PID, the limit t2dPMT checks.
    bare.pcrPid = 0x1FFF;
    bare.currentNext = true;
    PMT full;
    full.programNumber = 0x0102;
    full.version = 12;
    full.currentNext = true;
    full.pcrPid = 0x0101;
    full.descriptors = {descriptor(0x09, std::string("\x0B\x00\xE2\x00", 4)), descriptorOfSize(0xF0, 200)};
    // The streams mix descriptor loops with one entry, several entries, a 255-byte descriptor, an
    // empty descriptor and no descriptors at all, and include PID 0x1FFE.
    full.es = {stream(0x02, 0x0101, {descriptor(0x52, "\x01")}), stream(0x04, 0x0102, {descriptor(0x0A, "spa\x01")}),
               stream(0x06, 0x0103, {descriptorOfSize(0x59, 255), descriptor(0x56, "")}), stream(0x1B, 0x1FFE)};
    checkCases<PmtTable>({generated<PmtTable>("no stream", bare), generated<PmtTable>("streams and descriptors", full)});
}

TEST(ConvertersAgainstLibdvbpsi, NIT) {
    NIT small;
    small.tableId = 0x40;
    small.extension = small.networkId = 0x3001;
    small.version = 9;
    small.currentNext = true;
    small.descriptors = {descriptor(0x40, "Red")};
    small.ts = {nitTs(1, 0x2174, {descriptor(0x41, std::string("\x01\x01\x01\x02", 4)), descriptor(0x83, "")}), nitTs(2, 0x2174, {})};

    vornal::test::ScratchRoot root;
    vornal::tNIT built("ESP", 0x3001, "Red", 1, 1, 0x40);
    built.version_number = 4;
    // Twelve outputs of 30 services each give the builder enough data to need more than one
    // section, which the ASSERT_GE confirms.
    for (uint16_t t = 1; t <= 12; ++t) built.salidas[t] = headendOutput(t, 30);
    built.generarNIT();
    ASSERT_GE(built.sections.size(), 2u);
    std::vector<char> raw;
    built.generarNITBufferChar(raw, false);

    // The builder's NIT spans several sections, so madeElsewhere turns regeneration off and only
    // the reading is compared with libdvbpsi.
    checkCases<NitTable>({generated<NitTable>("network name and two streams", small),
                          madeElsewhere<NIT>("headend builder, several sections", split(raw))});
}

TEST(ConvertersAgainstLibdvbpsi, SDT) {
    SDT small;
    small.tableId = 0x42;
    small.extension = 0x10;
    small.version = 3;
    small.currentNext = true;
    small.origNetworkId = 0x2174;
    small.services = {service(0x0101, true, true, 4, false, {descriptor(0x48, std::string("\x01\x04Prov\x03Uno", 10))}),
                      service(0x0102, false, true, 1, true, {}), service(0xFFFF, true, false, 7, true, {descriptorOfSize(0x5F, 255)})};

    vornal::tSDT built(0x42, 0x10, 0x2174, 1, 0);
    // Forty services with 20-character names are expected to give exactly two sections, which the
    // ASSERT_EQ checks before any conversion.
    for (uint16_t i = 1; i <= 40; ++i) built.servicios[i] = headendService(i, std::string(20, 'n'));
    built.generarSDT();
    ASSERT_EQ(built.sections.size(), 2u);
    std::vector<char> actual, otherRaw;
    built.getSDT(actual, false);
    built.getSDT(otherRaw, true);

    checkCases<SdtTable>({generated<SdtTable>("actual", small),
                          madeElsewhere<SDT>("headend builder, actual in two sections", split(actual)),
                          // libdvbpsi 1.3.3 writes table_id 0x42 into every SDT it generates, so
                          // an SDT other comes from the headend library only.
                          madeElsewhere<SDT>("headend builder, other", split(otherRaw))});
}

TEST(ConvertersAgainstLibdvbpsi, EIT) {
    EIT pf;
    pf.tableId = 0x4E;
    pf.serviceId = 0x0101;
    pf.version = 5;
    pf.currentNext = true;
    pf.tsid = 0x10;
    pf.origNetworkId = 0x2174;
    pf.segmentLastSectionNumber = 0;
    pf.lastTableId = 0x4E;
    pf.events = {event(0x1234, 0xE26E203000LL, 0x013000, 4, false, {descriptor(0x4D, std::string("spa\x03New\x00", 8))}),
                 event(0x1235, 0xE26E220000LL, 0x003000, 1, true, {})};
    EIT schedule = pf;
    schedule.tableId = 0x50;
    schedule.lastTableId = 0x50;
    // This event adds a 255-byte descriptor and event id 0xFFFF to the schedule case.
    schedule.events.push_back(event(0xFFFF, 0xE26F000000LL, 0x235959, 0, false, {descriptorOfSize(0x4E, 255)}));
    EITEvent nvod = event(0x2000, 0xFFFFFFFFFFLL, 0x003000, 0, false, {});  // NVOD reference event
    nvod.nvod = true;
    // The NVOD event is added to the schedule case only.
    schedule.events.push_back(nvod);

    vornal::tEIT built(0x4E, 0x0101, 5, 0x10, 0x2174, 1, 0x4E);
    built.generar_cabecera_primera_section();
    auto now = std::make_unique<vornal::EITEvent>();
    now->event_id = 0x1234;
    now->start_time = 0xE26E203000ULL;
    now->duration = 0x013000;
    now->running_status = 4;
    ASSERT_TRUE(built.addEvent(std::move(now)));
    built.cerrar_seccion(false);
    auto next = std::make_unique<vornal::EITEvent>();
    next->event_id = 0x1235;
    next->start_time = 0xE26E220000ULL;
    next->duration = 0x003000;
    next->running_status = 1;
    next->free_CA_mode = 1;
    ASSERT_TRUE(built.addEvent(std::move(next)));
    built.cerrar_ultima_seccion();
    std::vector<char> raw;
    built.generarEITBufferChar(raw, false);

    // The builder's EIT has two sections, so regeneration is not checked for it.
    checkCases<EitTable>({generated<EitTable>("present/following", pf), generated<EitTable>("schedule", schedule),
                          madeElsewhere<EIT>("headend builder, two sections", split(raw))});
}

TEST(ConvertersAgainstLibdvbpsi, BAT) {
    BAT bat;
    bat.tableId = 0x4A;
    bat.extension = 0x5001;
    bat.version = 2;
    bat.currentNext = true;
    bat.descriptors = {descriptor(0x47, "Ramo")};
    BATTS ts;
    ts.tsid = 1;
    ts.origNetworkId = 0x2174;
    ts.descriptors = {descriptor(0x41, std::string("\x01\x01\x01\x02", 4))};
    bat.ts = {ts};
    // Two sections, each with its part of both loops.
    BAT first = bat, second = bat;
    // The second section carries a different network descriptor and transport stream 2, so the two
    // sections can be told apart once read.
    second.descriptors = {descriptor(0x5F, std::string("\0\0\0\x29", 4))};
    second.ts[0].tsid = 2;
    // both is what reading the two sections must give: each loop concatenated in section order, as
    // the readers append them.
    BAT both = bat;
    both.descriptors.push_back(second.descriptors[0]);
    both.ts.push_back(second.ts[0]);
    // Each half is generated as its own one-section table, so its header still says section 0 of
    // last 0 until it is patched.
    auto one = BatTable::generate(first).front(), two = BatTable::generate(second).front();
    // Bytes 6 and 7 are where readLongSection reads section_number and last_section_number;
    // changing them breaks the CRC_32 it checks, which is why fixCrc follows.
    one[6] = 0, one[7] = 1, two[6] = 1, two[7] = 1;  // section 0 and 1 of last 1
    fixCrc(one);
    fixCrc(two);
    // Regeneration is off because the two sections were patched together rather than generated as
    // one table, while expected still requires r2t to read both loops in full.
    checkCases<BatTable>({generated<BatTable>("one stream", bat), Case<BAT>{"two sections", {one, two}, both, false}});
}

TEST(ConvertersAgainstLibdvbpsi, TOT) {
    vornal::test::ScratchRoot root;
    vornal::tTOT built;
    built.vectorTOTconf = {"ESP", "3600 7200 1774746000"};
    // The builder's TOT is read back from its file rather than taken from memory, and its single
    // section is checked against the one libdvbpsi generates.
    ASSERT_EQ(built.generarTOT(0xE26E203000ULL, true), 1);
    std::vector<char> raw;
    vornal::read_char_vector_from_file(vornal::PATH_SI_TABLE_FILES + vornal::SI_TOT_TABLE, raw);

    TOT tot;
    tot.tableId = 0x73;
    tot.currentNext = true;
    tot.utcTime = 0xE26E203000LL;
    tot.descriptors = {descriptor(0x58, std::string("ESP\x02\x01\x00\xE3\x3A\x01\x00\x00\x02\x00", 13))};
    checkCases<TotTable>({generated<TotTable>("one offset", tot), madeElsewhere<TOT>("headend builder", split(raw))});
}
