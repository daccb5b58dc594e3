// The NIT, SDT, EIT and TOT builders: what they generate, checked by
// libdvbpsi's decoders (and dvbinfo on a TS file), their files, versions,
// comparisons and the parsing of received tables.
#include <gtest/gtest.h>

#include "si_psi_support.h"  // libdvbpsi base headers first

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>

#include <dvbpsi/dr_41.h>
#include <dvbpsi/dr_44.h>
#include <dvbpsi/dr_48.h>
#include <dvbpsi/dr_4a.h>
#include <dvbpsi/dr_58.h>
#include <dvbpsi/dr_5a.h>
#include <dvbpsi/dr_83.h>

#include <constants/si_tables.h>
#include <headendcommon/dvbutils.h>
#include <headendcommon/si_tables.h>
#include <platform/files.h>
#include <testsupport/testsupport.h>


using namespace vornal;
using sitest::bytes;
using sitest::hex;

namespace {

// The output SID comes first. OSID, TSID and ONID name the service on its input, and the template
// lookups in the tests below match on them. Every service gets type 0x01 unless a test changes it.
datos_servicios service(uint16_t sid, uint16_t osid, uint16_t tsid, uint16_t onid, uint16_t lcn,
                        const std::string& name = "Canal") {
    datos_servicios s;
    s.SID = sid;
    s.OSID = osid;
    s.TSID = tsid;
    s.ONID = onid;
    s.LCN = lcn;
    s.service_type = 0x01;
    s.Nombre = name;
    return s;
}

// ModoSalidaRF 1 gives the output's NIT entry a cable delivery descriptor (tag 0x44). The
// frequency and symbol rate set here reappear as 0x03120000 and 0x0068750 in its decoded fields.
datos_salidas cableOutput(uint16_t tsid, uint16_t onid) {
    datos_salidas o;
    o.ModoSalidaRF = 1;
    o.TSID = tsid;
    o.ONID = onid;
    o.Frecuencia = 312000;
    o.Constelacion = 2;
    o.Symbol_Rate = 6875;
    return o;
}

// ModoSalidaRF 0 gives a terrestrial delivery descriptor (tag 0x5A). 474000 decodes as centre
// frequency 47400000, and mode, guard interval, constellation and code rate come through as 1, 2,
// 2 and 3.
datos_salidas terrestrialOutput(uint16_t tsid, uint16_t onid) {
    datos_salidas o;
    o.ModoSalidaRF = 0;
    o.TSID = tsid;
    o.ONID = onid;
    o.Frecuencia = 474000;
    o.Ancho_Banda = 0;
    o.Modo_OFDM = 1;
    o.Intervalo_Guarda = 2;
    o.Constelacion = 2;
    o.Code_Rate = 3;
    return o;
}

// The read's result is ignored, so a failed read shows up only through the assertions on the
// returned bytes.
std::vector<char> readFile(const std::string& absolute) {
    std::vector<char> out;
    read_char_vector_from_file(absolute, out);
    return out;
}

// generarNIT writes the aux file. Tests move it onto SI_NIT_TABLE so that it acts as the adopted
// table read by getNextNITVersion, isSameTable and leer_archivo_NIT_a_buffer. generarTOT writes
// kTot.
const std::string kNitAux = PATH_SI_TABLE_FILES + SI_NIT_TABLE_AUX;
const std::string kNitAdopted = PATH_SI_TABLE_FILES + SI_NIT_TABLE;
const std::string kTot = PATH_SI_TABLE_FILES + SI_TOT_TABLE;

// Raw NIT sections of a template, made with the section classes.
std::vector<char> templateNit(uint16_t nid, uint8_t version, std::vector<std::unique_ptr<NITTS>> streams,
                              std::vector<std::shared_ptr<Descriptor>> networkDescriptors = {}) {
    SISectionNIT s;
    s.section_syntax_indicator = 1;
    s.current_next_indicator = 1;
    s.network_id = nid;
    s.version_number = version;
    // Each descriptor's data is generated before its length is added. A network descriptor costs
    // its length plus 2 for its tag and length bytes.
    for (auto& d : networkDescriptors) {
        d->generateDataVector();
        s.network_descriptors_length = static_cast<unsigned short>(s.network_descriptors_length + d->length + 2);
        s.network_descriptors.push_back(d);
    }
    // A transport stream entry costs its descriptor loop plus 6 bytes: TSID, ONID and the loop
    // length field.
    for (auto& ts : streams) {
        for (auto& d : ts->transport_descriptors) d->generateDataVector();
        s.transport_stream_loop_length =
            static_cast<unsigned short>(s.transport_stream_loop_length + ts->transport_descriptors_length + 6);
        s.transport_streams.push_back(std::move(ts));
    }
    // 13 is the empty NIT of MinimalNitIsByteExactWithItsCrc, and both loops come on top. The CRC
    // is generated only once all lengths are final.
    s.length = static_cast<unsigned short>(13 + s.network_descriptors_length + s.transport_stream_loop_length);
    s.generar_crc();
    std::vector<char> out;
    s.copy_section_to_buffer(out, false);
    return out;
}

std::unique_ptr<NITTS> stream(uint16_t tsid, uint16_t onid, std::vector<std::shared_ptr<Descriptor>> descriptors) {
    auto ts = std::make_unique<NITTS>(tsid, onid);
    for (auto& d : descriptors) {
        // Only the lengths are summed here; templateNit generates the descriptors' data before
        // writing the section.
        ts->transport_descriptors_length = static_cast<unsigned short>(ts->transport_descriptors_length + d->length + 2);
        ts->transport_descriptors.push_back(d);
    }
    return ts;
}

// Only the tags of a decoded loop, so tests can assert which descriptors appear and in what order.
std::vector<unsigned char> tags(const std::vector<sitest::Dr>& drs) {
    std::vector<unsigned char> out;
    for (const auto& d : drs) out.push_back(d.tag);
    return out;
}

}  // namespace

// ------------------------------------------------------------------- NIT

TEST(SiNit, NameOnlyTableIsOneSectionInTheAuxFile) {
    test::ScratchRoot root;
    tNIT nit("ESP", 0x3001, "Red", 0, 0, 0x40);
    nit.version_number = 2;
    nit.generarNIT();

    const auto file = readFile(kNitAux);
    // The file is 3 header bytes, the empty NIT's 13 and the 5-byte name descriptor (tag, length
    // and three letters): 21 bytes, with section_length 18, shown as 12 in the hex. Byte 5, C5,
    // packs version 2, and the CRC's 4 bytes are left out of the comparison.
    ASSERT_EQ(file.size(), 3u + 13 + 5);
    EXPECT_EQ(nit.data_size, file.size());
    EXPECT_EQ(hex(std::vector<char>(file.begin(), file.end() - 4)),
              "40 F0 12 30 01 C5 00 00 F0 05 40 03 52 65 64 F0 00");
    // A single section gives 0. MalformedSectionsAreRefusedWithoutReadingPastThem shows -1 for a
    // table without sections.
    EXPECT_EQ(nit.getMaxSectionNumber(), 0);

    const auto dec = sitest::decodeSections(file);
    EXPECT_TRUE(dec.errors.empty());
    ASSERT_EQ(dec.nits.size(), 1u);
    EXPECT_EQ(dec.nits[0].network_id, 0x3001);
    EXPECT_EQ(dec.nits[0].version, 2);
    EXPECT_TRUE(dec.nits[0].ts.empty());
}

TEST(SiNit, CableAndTerrestrialOutputsWithServiceListsAndLcnsDecode) {
    test::ScratchRoot root;
    tNIT nit("ESP", 0x3001, "Red", 1, 1, 0x40);
    nit.version_number = 9;
    auto cable = cableOutput(0x0010, 0x2174);
    cable.servicios[0x0101] = service(0x0101, 0x0011, 0x0001, 0x0001, 300);
    cable.servicios[0x0102] = service(0x0102, 0x0012, 0x0001, 0x0001, 2);
    nit.salidas[cable.TSID] = cable;
    auto terr = terrestrialOutput(0x0020, 0x2174);
    terr.servicios[0x0201] = service(0x0201, 0x0021, 0x0001, 0x0001, 7);
    nit.salidas[terr.TSID] = terr;
    nit.generarNIT();

    const auto dec = sitest::decodeSections(readFile(kNitAux));
    // errors.front() is streamed only when the assertion fails, that is, only when errors holds at
    // least one message.
    ASSERT_TRUE(dec.errors.empty()) << dec.errors.front();
    ASSERT_EQ(dec.nits.size(), 1u);
    const auto& n = dec.nits[0];
    EXPECT_EQ(n.version, 9);
    // The two entries are asserted in TSID order: 0x0010 first, then 0x0020.
    ASSERT_EQ(n.ts.size(), 2u);

    const auto& c = n.ts[0];
    EXPECT_EQ(c.tsid, 0x0010);
    EXPECT_EQ(c.onid, 0x2174);
    // With these constructor arguments each stream carries its delivery descriptor, then the
    // service list, the private data specifier and the LCNs.
    ASSERT_EQ(tags(c.descriptors), (std::vector<unsigned char>{0x44, 0x41, 0x5F, 0x83}));
    // An ASSERT inside the lambda returns only from the lambda. A null result therefore skips the
    // field checks, but the rest of the test still runs.
    sitest::withDecoded<dvbpsi_cable_deliv_sys_dr_t>(c.descriptors[0], dvbpsi_DecodeCableDelivSysDr, [](auto* d) {
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->i_frequency, 0x03120000u);
        EXPECT_EQ(d->i_modulation, 3);  // 64-QAM for constellation index 2
        EXPECT_EQ(d->i_fec_outer, 2);
        EXPECT_EQ(d->i_fec_inner, 15);
        EXPECT_EQ(d->i_symbol_rate, 0x0068750u);
    });
    sitest::withDecoded<dvbpsi_service_list_dr_t>(c.descriptors[1], dvbpsi_DecodeServiceListDr, [](auto* d) {
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->i_service_count, 2);
        EXPECT_EQ(d->i_service[0].i_service_id, 0x0101);
        EXPECT_EQ(d->i_service[1].i_service_id, 0x0102);
        EXPECT_EQ(d->i_service[1].i_service_type, 0x01);
    });
    // The private data specifier is compared as raw bytes; no libdvbpsi decoder is used for it.
    EXPECT_EQ(hex(c.descriptors[2].data), "00 00 00 28");
    sitest::withDecoded<dvbpsi_lcn_dr_t>(c.descriptors[3], dvbpsi_DecodeLCNDr, [](auto* d) {
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->i_number_of_entries, 2);
        // LCN 300 is kept here, while LcnPlacementByMode shows LCN 2000 getting no descriptor in
        // mode 1.
        EXPECT_EQ(d->p_entries[0].i_logical_channel_number, 300);
        EXPECT_EQ(d->p_entries[1].i_service_id, 0x0102);
        EXPECT_EQ(d->p_entries[1].i_logical_channel_number, 2);
    });

    const auto& t = n.ts[1];
    EXPECT_EQ(t.tsid, 0x0020);
    // The terrestrial stream carries the same list in the same order, with 0x5A in place of 0x44.
    ASSERT_EQ(tags(t.descriptors), (std::vector<unsigned char>{0x5A, 0x41, 0x5F, 0x83}));
    sitest::withDecoded<dvbpsi_terr_deliv_sys_dr_t>(t.descriptors[0], dvbpsi_DecodeTerrDelivSysDr, [](auto* d) {
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->i_centre_frequency, 47400000u);
        EXPECT_EQ(d->i_priority, 1);
        EXPECT_EQ(d->i_constellation, 2);
        EXPECT_EQ(d->i_code_rate_hp_stream, 3);
        EXPECT_EQ(d->i_code_rate_lp_stream, 7);
        EXPECT_EQ(d->i_guard_interval, 2);
        EXPECT_EQ(d->i_transmission_mode, 1);
    });
}

TEST(SiNit, FrenchTerritoriesSignalNoTerrestrialParameters) {
    for (const char* country : {"FRA", "REU", "NCL"}) {
        SCOPED_TRACE(country);
        // Each country gets a fresh root, since every generarNIT rewrites the same aux file.
        test::ScratchRoot root;
        tNIT nit(country, 1, "R", 0, 0, 0x40);
        nit.salidas[0x20] = terrestrialOutput(0x20, 1);
        nit.generarNIT();
        const auto dec = sitest::decodeSections(readFile(kNitAux));
        ASSERT_EQ(dec.nits.size(), 1u);
        ASSERT_EQ(dec.nits[0].ts.size(), 1u);
        // The payload is still 11 bytes, but it does not carry the 474000 frequency and settings
        // that the same output yields in CableAndTerrestrialOutputsWithServiceListsAndLcnsDecode.
        EXPECT_EQ(hex(dec.nits[0].ts[0].descriptors.at(0).data), "FF FF FF FF 03 00 00 FF FF FF FF");
    }
}

TEST(SiNit, LcnPlacementByMode) {
    test::ScratchRoot root;
    // mode is the fifth constructor argument. With a template, the packed input id, the service's
    // input TSID 5 and ONID 6, and the template stream (5, 6) all name the same input stream.
    auto build = [](uint16_t mode, const std::vector<char>* tpl, uint16_t lcn) {
        tNIT nit("ESP", 1, "R", 0, mode, 0x40);
        if (tpl) {
            nit.addNITPatron(*tpl);
            nit.input_ts_ids.push_back(0x0005u + 65536u * 0x0006u);  // packed TSID + 65536 * ONID
        }
        auto o = cableOutput(0x10, 1);
        o.servicios[0x0101] = service(0x0101, 1, 5, 6, lcn);
        nit.salidas[o.TSID] = o;
        nit.generarNIT();
        // at(0) throws if nothing was decoded, which fails the test instead of reading out of
        // range.
        return sitest::decodeSections(readFile(kNitAux)).nits.at(0).ts.at(0).descriptors;
    };

    // Mode 4 puts the LCN descriptor ahead of the delivery descriptor and adds no specifier. Mode
    // 3 uses tag 0x87 behind a specifier.
    EXPECT_EQ(tags(build(4, nullptr, 5)), (std::vector<unsigned char>{0x83, 0x44}));
    EXPECT_EQ(tags(build(3, nullptr, 5)), (std::vector<unsigned char>{0x44, 0x5F, 0x87}));
    EXPECT_EQ(tags(build(1, nullptr, 2000)), (std::vector<unsigned char>{0x44}));  // refused: nothing at all

    // A template stream of an input brings its own specifier (and a 0x83 of
    // its own, which is not copied): the LCN goes right behind the specifier.
    std::vector<std::shared_ptr<Descriptor>> fromInput{std::make_shared<DescriptorPrivateDataSpecifier>(0x29),
                                                        std::make_shared<Descriptor>(0x5F + 1, 0)};
    auto inputLcn = std::make_shared<DescriptorLCN>(2);
    inputLcn->addNewService(9, 1, 9);
    fromInput.push_back(inputLcn);
    std::vector<std::unique_ptr<NITTS>> streams;
    streams.push_back(stream(5, 6, fromInput));
    const auto tpl = templateNit(0x55, 1, std::move(streams));
    // The template stream holds a specifier, a data-less tag 0x60 and its own 0x83 for service 9.
    // In the result the built 0x83 sits between the specifier and 0x60, so it is inserted directly
    // after the specifier rather than appended.
    const auto placed = build(2, &tpl, 5);
    ASSERT_EQ(tags(placed), (std::vector<unsigned char>{0x44, 0x5F, 0x83, 0x60}));
    EXPECT_EQ(hex(placed[1].data), "00 00 00 29");
    // Service 0x0101 is followed by a 16-bit word whose low byte is LCN 5. This is the loop's only
    // 0x83, and it holds one entry, so the template's entry for service 9 is gone.
    EXPECT_EQ(hex(placed[2].data), "01 01 C0 05");
}

// There are 100 services in one output. Service list entries take 3 bytes, so 85 fill 255 bytes
// and 15 go on. LCN entries take 4 bytes, so 63 fill 252 bytes and 37 go on, the second LCN
// descriptor running from service 64 to LCN 100.
TEST(SiNit, LongServiceAndLcnListsSplitIntoSeveralDescriptors) {
    test::ScratchRoot root;
    tNIT nit("ESP", 1, "R", 1, 1, 0x40);
    auto o = cableOutput(0x10, 1);
    for (uint16_t i = 1; i <= 100; ++i) o.servicios[i] = service(i, i, 1, 1, i);
    nit.salidas[o.TSID] = o;
    nit.generarNIT();

    const auto dec = sitest::decodeSections(readFile(kNitAux));
    ASSERT_TRUE(dec.errors.empty());
    const auto& d = dec.nits.at(0).ts.at(0).descriptors;
    ASSERT_EQ(tags(d), (std::vector<unsigned char>{0x44, 0x41, 0x41, 0x5F, 0x83, 0x83}));
    EXPECT_EQ(d[1].data.size(), 255u);
    EXPECT_EQ(d[2].data.size(), 15u * 3);
    EXPECT_EQ(d[4].data.size(), 63u * 4);
    EXPECT_EQ(d[5].data.size(), 37u * 4);
    sitest::withDecoded<dvbpsi_lcn_dr_t>(d[5], dvbpsi_DecodeLCNDr, [](auto* r) {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->p_entries[0].i_service_id, 64);
        EXPECT_EQ(r->p_entries[36].i_logical_channel_number, 100);
    });
}

TEST(SiNit, LoopsPastOneSectionContinueInTheNext) {
    test::ScratchRoot root;
    tNIT nit("ESP", 0x3001, "Red", 1, 0, 0x40);
    nit.version_number = 4;
    // 12 outputs of 30 services: 6 + 13 + 2 + 90 = 111 bytes each.
    for (uint16_t t = 1; t <= 12; ++t) {
        auto o = cableOutput(t, 1);
        for (uint16_t s = 0; s < 30; ++s) o.servicios[static_cast<uint16_t>(t * 100 + s)] = service(t * 100 + s, s, 1, 1, 0);
        nit.salidas[t] = o;
    }
    nit.generarNIT();

    // Twelve entries of 111 bytes make 1332 bytes, which cannot fit a section whose section_length
    // stays at most 1021, so the loop goes on in a second section.
    ASSERT_EQ(nit.sections.size(), 2u);
    uint32_t total = 0;
    for (const auto& s : nit.sections) {
        EXPECT_EQ(s->last_section_number, 1);
        EXPECT_EQ(s->network_id, 0x3001);
        EXPECT_EQ(s->version_number, 4);
        EXPECT_LE(s->length, 1021);
        total += s->length + 3u;
    }
    // Only the first section carries the network descriptors; the second section's network loop is
    // empty.
    EXPECT_EQ(nit.sections[1]->section_number, 1);
    EXPECT_EQ(nit.sections[1]->network_descriptors_length, 0);
    // data_size and the aux file both hold every section at section_length + 3 bytes each.
    EXPECT_EQ(nit.data_size, total);
    const auto file = readFile(kNitAux);
    EXPECT_EQ(file.size(), total);

    const auto dec = sitest::decodeSections(file);
    ASSERT_TRUE(dec.errors.empty());
    ASSERT_EQ(dec.nits.size(), 1u);
    ASSERT_EQ(dec.nits[0].ts.size(), 12u);
    EXPECT_EQ(dec.nits[0].ts[11].tsid, 12);
}

// The table's bytes are laid out once when it is closed; what is handed out
// afterwards follows the sections as they are then.
TEST(SiNit, BytesHandedOutFollowTheSections) {
    test::ScratchRoot root;
    // The same twelve-output table is built through the section methods called one by one, not
    // through generarNIT.
    auto built = [] {
        auto nit = std::make_unique<tNIT>("ESP", 0x3001, "Red", 1, 1, 0x40);
        nit->version_number = 4;
        for (uint16_t t = 1; t <= 12; ++t) {
            auto o = cableOutput(t, 1);
            for (uint16_t s = 0; s < 30; ++s)
                o.servicios[static_cast<uint16_t>(t * 100 + s)] = service(t * 100 + s, s, 1, 1, t * 30 + s);
            nit->salidas[t] = o;
        }
        nit->generar_cabecera_primera_section();
        nit->generar_network_name_descriptor();
        nit->generar_TS_loop();
        nit->cerrar_ultima_seccion();
        return nit;
    };
    // The expected bytes are every section in sections, written in turn as they stand when this is
    // called.
    auto laidOut = [](tNIT& nit) {
        std::vector<char> out;
        for (auto& s : nit.sections) s->copy_section_to_buffer(out, false);
        return out;
    };
    std::vector<char> parsedBytes;
    built()->generarNITBufferChar(parsedBytes, false);
    parsedBytes[5] = static_cast<char>(0xC0 | (7 << 1) | 1);  // another version: its CRC no longer matches
    const struct Case {
        const char* what;
        std::function<void(tNIT&)> change;
    } cases[] = {
        {"as built", [](tNIT&) {}},
        {"new version and CRCs",
         [](tNIT& n) {
             for (auto& s : n.sections) {
                 s->version_number = 5;
                 s->generar_crc();
             }
         }},
        {"last section dropped", [](tNIT& n) { n.sections.pop_back(); }},
        {"parsed in place",
         [&](tNIT& n) {
             n.sections.clear();
             n.procesarNIT(parsedBytes);
         }},
    };
    // Each case starts from a freshly built table, so no change carries over to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto nit = built();
        ASSERT_GE(nit->sections.size(), 2u);
        c.change(*nit);
        std::vector<char> out = {'x'};  // appended to
        nit->generarNITBufferChar(out, false);
        // The comparison is with the sections as they stand after the change. Bytes kept from when
        // the table was closed would therefore fail every case but the first.
        auto expected = laidOut(*nit);
        expected.insert(expected.begin(), 'x');
        EXPECT_EQ(out, expected);
    }
    // Left unchanged, the handed-out bytes decode as one NIT spread over several sections with all
    // 12 streams.
    std::vector<char> bytes;
    built()->generarNITBufferChar(bytes, false);
    const auto dec = sitest::decodeSections(bytes);
    EXPECT_TRUE(dec.errors.empty());
    ASSERT_EQ(dec.nits.size(), 1u);
    EXPECT_EQ(dec.nits[0].ts.size(), 12u);
}

TEST(SiNit, TemplateNetworkDescriptors) {
    test::ScratchRoot root;
    // The template's network loop holds a name, three linkages, of which only the first points at
    // a routed service with a type that is copied, and two descriptors without data.
    std::vector<std::shared_ptr<Descriptor>> net{
        std::make_shared<DescriptorNetworkName>("Input"),
        std::make_shared<DescriptorLinkage>(0x0001, 0x0002, 0x0003, 5, std::vector<char>()),  // routed
        std::make_shared<DescriptorLinkage>(0x0001, 0x0002, 0x0004, 5, std::vector<char>()),  // not routed
        std::make_shared<DescriptorLinkage>(0x0001, 0x0002, 0x0003, 4, std::vector<char>()),  // type never copied
        std::make_shared<Descriptor>(0x42, 0),
        std::make_shared<Descriptor>(0x4D, 0),
    };
    // The template has no transport streams; only its network loop matters here.
    const auto tpl = templateNit(0x0055, 3, {}, net);

    for (uint16_t nid : {uint16_t(0x3001), uint16_t(0)}) {
        SCOPED_TRACE(nid);
        tNIT nit("ESP", nid, "Own", 0, 0, 0x40);
        nit.addNITPatron(tpl);
        auto o = cableOutput(0x0010, 0x2174);
        // OSID 3 with input TSID 1 and ONID 2 is what the first linkage points at. That linkage
        // comes out rewritten to this output's TSID 0x0010, ONID 0x2174 and SID 0x0101.
        o.servicios[0x0101] = service(0x0101, 0x0003, 0x0001, 0x0002, 1);
        nit.salidas[o.TSID] = o;
        nit.generarNIT();

        const auto dec = sitest::decodeSections(readFile(kNitAux));
        ASSERT_TRUE(dec.errors.empty());
        const auto& d = dec.nits.at(0).descriptors;
        // From the template's loop only one name, the routed linkage (0x4A) and 0x4D remain. 0x42
        // and the other two linkages are dropped.
        ASSERT_EQ(tags(d), (std::vector<unsigned char>{0x40, 0x4A, 0x4D}));
        // One network name: ours, or the template's for a network without id.
        EXPECT_EQ(std::string(d[0].data.begin(), d[0].data.end()), nid ? "Own" : "Input");
        sitest::withDecoded<dvbpsi_linkage_dr_t>(d[1], dvbpsi_DecodeLinkageDr, [](auto* l) {
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(l->i_transport_stream_id, 0x0010);
            EXPECT_EQ(l->i_original_network_id, 0x2174);
            EXPECT_EQ(l->i_service_id, 0x0101);
        });
    }
}

TEST(SiNit, ParsedTemplatesAndSatelliteLookup) {
    std::vector<std::unique_ptr<NITTS>> streams;
    streams.push_back(stream(0x0401, 0x0001, {std::make_shared<Descriptor>(0x4D, 0)}));  // no satellite descriptor
    streams.push_back(stream(0x0401, 0x0001,
                             {std::make_shared<DescriptorSatelliteDeliverySystem>(11720, 192, 1, 1, 0, 0, 1, 27500, 3)}));
    const auto raw = templateNit(0x0001, 7, std::move(streams), {std::make_shared<DescriptorNetworkName>("Sat")});

    const auto dec = sitest::decodeSections(raw);
    ASSERT_TRUE(dec.errors.empty());
    ASSERT_EQ(dec.nits.at(0).ts.size(), 2u);

    tNIT parsed;
    parsed.procesarNIT(raw.data(), static_cast<uint16_t>(raw.size()));
    ASSERT_EQ(parsed.sections.size(), 1u);
    EXPECT_EQ(parsed.getNITVersion(), 7);
    EXPECT_EQ(parsed.data_size, raw.size());
    unsigned long freq = 0, sr = 0;
    uint16_t pol = 0, orbit = 0;
    uint8_t we = 0;
    // The call returns 1 and fills the outputs from the satellite delivery descriptor, even though
    // an earlier entry with the same ids has none. It returns 0 for 0x0402, which no entry has.
    ASSERT_EQ(parsed.getTSinfo(0x0401, 0x0001, freq, sr, pol, orbit, we), 1);
    EXPECT_EQ(freq, 11720UL);
    EXPECT_EQ(sr, 27500UL);
    EXPECT_EQ(pol, 1);
    EXPECT_EQ(orbit, 192);
    EXPECT_EQ(we, 1);
    EXPECT_EQ(parsed.getTSinfo(0x0402, 0x0001, freq, sr, pol, orbit, we), 0);

    // The same bytes twice make one template; another version makes two.
    tNIT builder;
    builder.addNITPatron(raw);
    builder.addNITPatron(raw);
    EXPECT_EQ(builder.patrones.size(), 1u);
    auto v8 = raw;
    v8[5] = static_cast<char>(0xC0 | (8 << 1) | 1);
    builder.addNITPatron(v8);
    EXPECT_EQ(builder.patrones.size(), 2u);
}

// good is 21 bytes: table id at 0, section_length at 1-2, network id at 3-4, version at 5, section
// numbers at 6-7 and network loop length at 8-9. Then come the name descriptor at 10-14 (tag,
// length 3, name), the transport loop length at 15-16 and the CRC at 17-20. Each patched case
// overwrites one of these length or number bytes.
TEST(SiNit, MalformedSectionsAreRefusedWithoutReadingPastThem) {
    const auto good = templateNit(1, 1, {}, {std::make_shared<DescriptorNetworkName>("Net")});
    auto cut = [](std::vector<char> v, size_t n) {
        v.resize(n);
        return v;
    };
    auto patched = [&](size_t at, int value) {
        auto v = good;
        v[at] = static_cast<char>(value);
        return v;
    };
    struct Case {
        const char* what;
        std::vector<char> raw;
    };
    // Byte 6 set to 1 makes section_number larger than last_section_number 0. Byte 11 set to 9
    // makes the descriptor longer than its 5-byte loop.
    const Case cases[] = {
        {"empty", {}},
        {"header only", cut(good, 7)},
        {"cut inside the descriptors", cut(good, 12)},
        {"cut before the CRC", cut(good, good.size() - 2)},
        {"section length past the end", patched(2, 0x40)},
        {"section length too short", patched(2, 0x05)},
        {"network loop past the section", patched(9, 0x40)},
        {"descriptor past its loop", patched(11, 0x09)},
        {"transport loop length wrong", patched(16, 0x07)},
        {"first section after the last", patched(6, 0x01)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly the input's bytes on the heap, so a read past them is seen.
        std::vector<char> raw(c.raw);
        // Both parsers have to refuse every case: no sections, version 0xFFFF, max section -1 and
        // no stored template.
        tNIT n;
        n.procesarNIT(raw);
        EXPECT_TRUE(n.sections.empty());
        EXPECT_EQ(n.getNITVersion(), 0xFFFF);
        EXPECT_EQ(n.getMaxSectionNumber(), -1);
        tNIT builder;
        builder.addNITPatron(raw);
        EXPECT_TRUE(builder.patrones.empty());
    }
    tNIT ok;
    ok.procesarNIT(good);
    EXPECT_EQ(ok.sections.size(), 1u);
    // compareNIT against a table with no sections gives 0.
    EXPECT_EQ(ok.compareNIT(std::make_unique<tNIT>()), 0);
}

TEST(SiNit, NextVersionAndSameTableAgainstTheAdoptedFile) {
    test::ScratchRoot root;
    // With no adopted file the next version is 0, and reading that file returns 0.
    EXPECT_EQ(tNIT().getNextNITVersion(), 0);
    std::vector<char> none;
    EXPECT_EQ(tNIT::leer_archivo_NIT_a_buffer(1, none, 0), 0);

    auto generate = [](uint8_t version, uint16_t outputs) {
        auto nit = std::make_unique<tNIT>("ESP", 0x3001, "Red", 1, 1, 0x40);
        nit->version_number = version;
        for (uint16_t t = 1; t <= outputs; ++t) {
            auto o = cableOutput(t, 1);
            for (uint16_t s = 0; s < 30; ++s)
                o.servicios[static_cast<uint16_t>(t * 100 + s)] = service(t * 100 + s, s, 1, 1, s + 1);
            nit->salidas[t] = o;
        }
        nit->generarNIT();
        return nit;
    };

    // After version 4 comes 5, and 31 wraps to 0, because the version field has 5 bits.
    for (int v : {4, 31}) {
        generate(static_cast<uint8_t>(v), 1);
        ASSERT_TRUE(moveFile(kNitAux, kNitAdopted));
        EXPECT_EQ(tNIT().getNextNITVersion(), v == 31 ? 0 : v + 1);
    }

    // Three sections adopted with version 6; the same content with version 7
    // is the same table; one output less is not.
    auto adopted = generate(6, 10);
    // 10 outputs of 30 services with their service lists and LCNs take three sections.
    ASSERT_EQ(adopted->getMaxSectionNumber(), 2);
    ASSERT_TRUE(moveFile(kNitAux, kNitAdopted));
    // isSameTable compares against the adopted file without the version. The same content under
    // version 7 gives 1; nine outputs or another network name give 0.
    EXPECT_EQ(generate(7, 10)->isSameTable(), 1);
    EXPECT_EQ(generate(7, 9)->isSameTable(), 0);
    auto changed = std::make_unique<tNIT>("ESP", 0x3001, "Other", 1, 1, 0x40);
    changed->generarNIT();
    EXPECT_EQ(changed->isSameTable(), 0);

    std::vector<char> read;
    // With the last argument 0 the adopted file is read back byte for byte.
    EXPECT_EQ(tNIT::leer_archivo_NIT_a_buffer(0, read, 0), 1);
    EXPECT_EQ(read, readFile(kNitAdopted));

    // Stored template files are named after the network id; short ones fail.
    root.write(PATH_NIT_FILES + SI_NIT_TABLE + "12345", "0123456789ABCDE");
    // A 15-byte template file is refused and a 16-byte one is read.
    EXPECT_EQ(tNIT::leer_archivo_NIT_a_buffer(12345, read, 1), 0);
    root.write(PATH_NIT_FILES + SI_NIT_TABLE + "12345", "0123456789ABCDEF");
    EXPECT_EQ(tNIT::leer_archivo_NIT_a_buffer(12345, read, 1), 1);
}

TEST(SiNit, SameTableRefusesATruncatedAdoptedFile) {
    test::ScratchRoot root;
    tNIT nit("ESP", 1, "Red", 0, 0, 0x40);
    nit.generarNIT();
    auto file = readFile(kNitAux);
    file[2] = static_cast<char>(0x7F);  // section_length past the end of the file
    ASSERT_TRUE(write_char_vector_to_file(file, kNitAdopted, false));
    // isSameTable reports 0 instead of reading past the end of the file.
    EXPECT_EQ(nit.isSameTable(), 0);
}

// ------------------------------------------------------------------- SDT

namespace {

// An input SDT with the given services, each with one service descriptor.
std::vector<char> inputSdt(uint8_t tableId, uint16_t tsid, uint16_t onid, uint8_t version,
                           std::vector<std::shared_ptr<SDTServices>> services) {
    // The SDT gets the given table id. 12 is the section without services, and each entry adds 5
    // bytes plus its descriptors.
    SISectionSDT s(tableId);
    s.section_syntax_indicator = 1;
    s.current_next_indicator = 1;
    s.transport_stream_id = tsid;
    s.original_network_id = onid;
    s.version_number = version;
    s.length = 12;
    for (auto& svc : services) {
        s.length = static_cast<unsigned short>(s.length + svc->descriptors_loop_length + 5);
        s.services.push_back(svc);
    }
    s.generar_crc();
    std::vector<char> out;
    s.copy_section_to_buffer(out, false);
    return out;
}

std::shared_ptr<SDTServices> inputService(uint16_t sid, uint8_t running, uint8_t freeCa,
                                          std::vector<std::shared_ptr<Descriptor>> descriptors) {
    // Both EIT flags are set. TemplatesAndParsing reads the schedule flag back after parsing.
    auto s = std::make_shared<SDTServices>(sid, 1, 1, running, freeCa);
    for (auto& d : descriptors) {
        d->generateDataVector();
        s->descriptors_loop_length = static_cast<unsigned short>(s->descriptors_loop_length + d->length + 2);
        s->descriptors.push_back(d);
    }
    return s;
}

std::string text(const std::vector<uint8_t>& v, size_t from, size_t n) {
    // from + n must not pass the end of v; the iterators are not checked.
    return std::string(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
}

}  // namespace

TEST(SiSdt, EmptyOutputIsOneEmptySection) {
    tSDT sdt(0x42, 0x10, 0x2174, 3, 0);
    sdt.generarSDT();
    // There is one section of section_length 12 even without services: 15 bytes, the smallest SDT
    // file ReadsTheSdtFile accepts.
    EXPECT_EQ(sdt.data_size, 15u);
    ASSERT_EQ(sdt.sections.size(), 1u);
    EXPECT_EQ(sdt.sections[0]->length, 12);
    std::vector<char> out;
    sdt.getSDT(out, false);
    const auto dec = sitest::decodeSections(out, 0x11);
    ASSERT_TRUE(dec.errors.empty());
    ASSERT_EQ(dec.sdts.size(), 1u);
    EXPECT_TRUE(dec.sdts[0].services.empty());
}

TEST(SiSdt, ServicesTakeTheirInputEntriesAndDecodeAsActualAndOther) {
    // Input: service 0x11 scrambled, named in ISO 8859-9, with a second
    // descriptor; service 0x12 free.
    auto named = std::make_shared<Descriptor>(0x48, 0);
    // This is a service descriptor: type 0x19, a 4-byte provider name, then a 4-byte name led by
    // 0x05, the ISO 8859-9 selector. Its last byte 0xFD comes out as UTF-8 C4 B1 behind the 0x15
    // selector, as the first expected name shows.
    named->data = bytes({0x19, 0x04, 'P', 'r', 'o', 'v', 0x04, 0x05, 'T', 'V', 0xFD});
    named->length = static_cast<unsigned char>(named->data.size());
    // The length is given to the constructor up front, while the 0x48 above has its length set
    // after its data.
    auto extra = std::make_shared<Descriptor>(0x5F, 4);
    extra->data = bytes({0, 0, 0, 0x29});
    SDTPatron patrones;
    // Input service 0x11 has running status 4 and is scrambled. Input service 0x12 has status 1,
    // is free and has no descriptors.
    patrones.addSDTPatron(inputSdt(0x42, 0x0001, 0x0002, 5,
                                   {inputService(0x11, 4, 1, {named, extra}), inputService(0x12, 1, 0, {})}));
    ASSERT_EQ(patrones.size(), 1u);

    // The last constructor argument 0 leaves the output unscrambled; compare the scrambled table
    // at the end of the test.
    tSDT sdt(0x42, 0x0010, 0x2174, 8, 0);
    sdt.patrones = &patrones;
    auto descrambled = service(0x0101, 0x11, 0x0001, 0x0002, 0, "Uno");
    descrambled.Descifrar = 1;
    descrambled.service_type = 0x16;
    sdt.servicios[0x0101] = descrambled;
    auto forced = service(0x0102, 0x11, 0x0001, 0x0002, 0, "Forzado");
    forced.forzarNombre = 1;
    sdt.servicios[0x0102] = forced;  // same input service, not descrambled
    auto plain = service(0x0103, 0x12, 0x0001, 0x0002, 0);
    sdt.servicios[0x0103] = plain;
    auto unknown = service(0x0104, 0x99, 0x0001, 0x0002, 0, "Nuevo");
    unknown.Scrambled = 1;
    sdt.servicios[0x0104] = unknown;
    sdt.generarSDT();
    EXPECT_EQ(sdt.num_service, 4);

    std::vector<char> actual, other;
    sdt.getSDT(actual, false);
    sdt.getSDT(other, true);
    const auto a = sitest::decodeSections(actual, 0x11);
    const auto o = sitest::decodeSections(other, 0x11);
    ASSERT_TRUE(a.errors.empty());
    ASSERT_TRUE(o.errors.empty());
    ASSERT_EQ(a.sdts.size(), 1u);
    ASSERT_EQ(o.sdts.size(), 1u);
    EXPECT_EQ(a.sdts[0].table_id, 0x42);
    EXPECT_EQ(o.sdts[0].table_id, 0x46);
    EXPECT_EQ(o.sdts[0].services.size(), 4u);

    const auto& s = a.sdts[0];
    EXPECT_EQ(s.tsid, 0x0010);
    EXPECT_EQ(s.onid, 0x2174);
    EXPECT_EQ(s.version, 8);
    ASSERT_EQ(s.services.size(), 4u);
    struct Want {
        uint16_t sid;
        uint8_t running;
        bool freeCa;
        uint8_t type;
        const char* name;
        size_t descriptors;
    };
    // 0x0101 is descrambled, so free_CA is 0, with its own type 0x16 and the input's name
    // converted. 0x0102 has the same input, is still scrambled and has its forced name. 0x0103
    // comes from an input without descriptors and gets none. 0x0104 has no input entry and gets
    // one service descriptor, scrambled from its own flag.
    const Want want[] = {{0x0101, 4, false, 0x16, "TV\xC4\xB1", 2},
                         {0x0102, 4, true, 0x01, "Forzado", 2},
                         {0x0103, 1, false, 0x01, nullptr, 0},
                         {0x0104, 4, true, 0x01, "Nuevo", 1}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto& e = s.services[i];
        EXPECT_EQ(e.sid, want[i].sid);
        EXPECT_EQ(e.running, want[i].running);
        EXPECT_EQ(e.free_ca, want[i].freeCa);
        // No output entry carries either EIT flag, whatever the input had.
        EXPECT_FALSE(e.schedule);
        EXPECT_FALSE(e.present_following);
        ASSERT_EQ(e.descriptors.size(), want[i].descriptors);
        if (!want[i].name) continue;
        sitest::withDecoded<dvbpsi_service_dr_t>(e.descriptors[0], dvbpsi_DecodeServiceDr, [&](auto* d) {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->i_service_type, want[i].type);
            // The provider name is fixed and UTF-8 marked; it is not the input's provider name.
            EXPECT_EQ(text(std::vector<uint8_t>(d->i_service_provider_name,
                                                d->i_service_provider_name + d->i_service_provider_name_length),
                           0, d->i_service_provider_name_length),
                      "\x15VORNAL");
            EXPECT_EQ(std::string(reinterpret_cast<char*>(d->i_service_name), d->i_service_name_length),
                      std::string("\x15") + want[i].name);
        });
    }
    // The input's second descriptor is copied after the service descriptor.
    EXPECT_EQ(hex(s.services[0].descriptors[1].data), "00 00 00 29");

    // Scrambled output: every entry free_CA_mode 1.
    tSDT scrambled(0x42, 0x0010, 0x2174, 8, 1);
    // Only the constructor's last argument differs from sdt, and here it forces free_CA_mode 1
    // even on the descrambled entry.
    scrambled.patrones = &patrones;
    scrambled.servicios = sdt.servicios;
    scrambled.generarSDT();
    for (const auto& sec : scrambled.sections)
        for (const auto& e : sec->services) EXPECT_EQ(e->free_CA_mode, 1);
}

TEST(SiSdt, ManyServicesContinueInASecondSection) {
    tSDT sdt(0x42, 0x10, 0x2174, 1, 0);
    // 40 entries with 20-character names do not fit in one section.
    for (uint16_t i = 1; i <= 40; ++i) sdt.servicios[i] = service(i, i, 1, 1, 0, std::string(20, 'n'));
    sdt.generarSDT();
    ASSERT_EQ(sdt.sections.size(), 2u);
    for (const auto& s : sdt.sections) {
        EXPECT_EQ(s->last_section_number, 1);
        EXPECT_LE(s->length, 1021);
        EXPECT_EQ(s->transport_stream_id, 0x10);
    }
    std::vector<char> other;
    sdt.getSDT(other, true);
    EXPECT_EQ(other.size(), sdt.data_size);
    size_t p = 0;
    for (int i = 0; i < 2; ++i) {
        // section_length is the low 12 bits of bytes 1-2, and each section is 3 bytes longer than
        // that.
        const size_t len = 3 + (((static_cast<unsigned char>(other[p + 1]) & 0x0F) << 8) | static_cast<unsigned char>(other[p + 2]));
        EXPECT_EQ(static_cast<unsigned char>(other[p]), 0x46);
        // Every section carries its own CRC, so the CRC run over each must be 0.
        EXPECT_EQ(mpeg_crc(0xFFFFFFFFUL, std::vector<char>(other.begin() + p, other.begin() + p + len), len), 0UL);
        p += len;
    }
    const auto dec = sitest::decodeSections(other, 0x11);
    ASSERT_TRUE(dec.errors.empty());
    ASSERT_EQ(dec.sdts.size(), 1u);
    EXPECT_EQ(dec.sdts[0].services.size(), 40u);
}

TEST(SiSdt, SameTableIgnoresTheVersion) {
    auto make = [](uint16_t version, const std::string& name) {
        auto t = std::make_unique<tSDT>(0x42, 0x10, 0x2174, version, 0);
        t->servicios[1] = service(1, 1, 1, 1, 0, name);
        t->generarSDT();
        return t;
    };
    auto previous = make(3, "A");
    // Version 3 against version 4 with the same service still counts as the same table. A changed
    // name does not, and no previous table at all gives 0.
    EXPECT_EQ(make(4, "A")->isSameTable(previous), 1);
    EXPECT_EQ(make(4, "B")->isSameTable(previous), 0);
    std::unique_ptr<tSDT> none;
    EXPECT_EQ(make(4, "A")->isSameTable(none), 0);
}

TEST(SiSdt, TemplatesAndParsing) {
    auto svc = [](uint8_t running) {
        return inputService(0x11, running, 0, {std::make_shared<DescriptorService>(1, "P", "N")});
    };
    const auto v5 = inputSdt(0x46, 1, 2, 5, {svc(1)});
    const auto v6 = inputSdt(0x46, 1, 2, 6, {svc(2)});
    SDTPatron patrones;
    patrones.addSDTPatron(v5);
    patrones.addSDTPatron(v5);
    EXPECT_EQ(patrones.size(), 1u);
    patrones.addSDTPatron(v6);
    ASSERT_EQ(patrones.size(), 2u);
    tSDT lookup;
    lookup.patrones = &patrones;
    // The service is found by OSID 0x11 with input TSID 1 and ONID 2. The output SID 9 plays no
    // part, and ONID 3 matches nothing.
    auto found = lookup.existServiceSDTpatrones(service(9, 0x11, 1, 2, 0));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->running_status, 1);  // the older template first
    EXPECT_FALSE(lookup.existServiceSDTpatrones(service(9, 0x11, 1, 3, 0)));

    tSDT asActual;
    // true turns the 0x46 input into an actual SDT with table id 0x42 and a new CRC. The bytes in
    // between stay unchanged, as the checks below show.
    asActual.procesarSDT(v5.data(), static_cast<uint16_t>(v5.size()), true);
    ASSERT_EQ(asActual.sections.size(), 1u);
    EXPECT_EQ(asActual.sections[0]->table_id, 0x42);
    EXPECT_EQ(asActual.getSDTVersion(), 5);
    EXPECT_EQ(asActual.sections[0]->services.at(0)->EIT_schedule_flag, 1);
    // Sent again as actual, the section carries a CRC that matches its bytes.
    std::vector<char> resent;
    asActual.sections[0]->copy_section_to_buffer(resent, false);
    ASSERT_EQ(resent.size(), v5.size());
    EXPECT_EQ(static_cast<unsigned char>(resent[0]), 0x42);
    EXPECT_EQ(mpeg_crc(0xFFFFFFFFUL, resent, resent.size()), 0u);
    EXPECT_TRUE(std::equal(resent.begin() + 1, resent.end() - 4, v5.begin() + 1));
    tSDT asIs;
    // With false the table id stays 0x46.
    asIs.procesarSDT(v5, false);
    EXPECT_EQ(asIs.sections.at(0)->table_id, 0x46);

    // Malformed input is refused without reading past its end.
    for (size_t n : {size_t(0), size_t(9), size_t(14), v5.size() - 1}) {
        SCOPED_TRACE(n);
        // The input is cut to nothing, mid-header, mid-entry and one byte short of the CRC. A
        // refused SDT reports version 0, where a refused NIT reports 0xFFFF.
        std::vector<char> cut(v5.begin(), v5.begin() + static_cast<long>(n));
        tSDT t;
        t.procesarSDT(cut, false);
        EXPECT_TRUE(t.sections.empty());
        EXPECT_EQ(t.getSDTVersion(), 0);
    }
    auto badLoop = v5;
    badLoop[14] = static_cast<char>(0xFF);  // descriptors_loop_length past the section
    tSDT t;
    t.procesarSDT(badLoop, false);
    EXPECT_TRUE(t.sections.empty());
}

TEST(SiSdt, ReadsTheSdtFile) {
    test::ScratchRoot root;
    std::vector<char> out;
    // No file gives 0. 14 bytes are refused and 15 are read.
    EXPECT_EQ(tSDT::leer_archivo_SDT_a_buffer(out), 0);
    root.write(PATH_SI_TABLE_FILES + SI_SDT_TABLE, std::string(14, 'x'));
    EXPECT_EQ(tSDT::leer_archivo_SDT_a_buffer(out), 0);
    root.write(PATH_SI_TABLE_FILES + SI_SDT_TABLE, std::string(15, 'x'));
    EXPECT_EQ(tSDT::leer_archivo_SDT_a_buffer(out), 1);
    EXPECT_EQ(out.size(), 15u);
}

// ------------------------------------------------------------------- EIT

TEST(SiEit, SectionsAreNumberedAndClosed) {
    // The sixth argument becomes last_section_number: 0 here and 2 below.
    tEIT one(0x4E, 0x0101, 2, 0x10, 0x2174, 0, 0x4E);
    one.generar_cabecera_primera_section();
    one.cerrar_ultima_seccion();
    ASSERT_EQ(one.tabla->sections.size(), 1u);
    // An EIT section without events has section_length 15, 18 bytes in all, and three such
    // sections make 54.
    EXPECT_EQ(one.tabla->sections[0]->length, 15);
    EXPECT_EQ(one.tabla->data_size, 18u);
    EXPECT_EQ(one.getEIT(0), 0);

    tEIT three(0x4E, 0x0101, 2, 0x10, 0x2174, 2, 0x4E);
    three.generar_cabecera_primera_section();
    // Two cerrar_seccion calls and the final close leave three sections, numbered 0 to 2.
    three.cerrar_seccion(false);
    three.cerrar_seccion(false);
    three.cerrar_ultima_seccion();
    ASSERT_EQ(three.tabla->sections.size(), 3u);
    EXPECT_EQ(three.tabla->data_size, 54u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(three.tabla->sections[i]->section_number, i);
        EXPECT_EQ(three.tabla->sections[i]->last_section_number, 2);
        EXPECT_EQ(three.tabla->sections[i]->service_id, 0x0101);
        EXPECT_EQ(three.tabla->sections[i]->transport_stream_id, 0x10);
        EXPECT_EQ(three.tabla->sections[i]->original_network_id, 0x2174);
    }
}

TEST(SiEit, EventsDecode) {
    tEIT eit(0x4E, 0x0101, 5, 0x10, 0x2174, 1, 0x4E);
    eit.generar_cabecera_primera_section();
    auto now = std::make_unique<EITEvent>();
    now->event_id = 0x1234;
    now->start_time = 0xE26E203000ULL;
    now->duration = 0x013000;
    now->running_status = 4;
    auto name = std::make_shared<Descriptor>(0x4D, 0);
    // A short event descriptor: language spa, a 3-byte name and an empty text.
    name->data = bytes({'s', 'p', 'a', 3, 'N', 'e', 'w', 0});
    name->length = static_cast<unsigned char>(name->data.size());
    now->descriptors.push_back(name);
    ASSERT_TRUE(eit.addEvent(std::move(now)));
    // Closing after the first event puts the second event in section 1, matching the sixth
    // constructor argument 1.
    eit.cerrar_seccion(false);
    auto next = std::make_unique<EITEvent>();
    next->event_id = 0x1235;
    next->start_time = 0xE26E220000ULL;
    next->duration = 0x003000;
    next->running_status = 1;
    next->free_CA_mode = 1;
    ASSERT_TRUE(eit.addEvent(std::move(next)));
    eit.cerrar_ultima_seccion();

    std::vector<char> out;
    eit.generarEITBufferChar(out, false);
    EXPECT_EQ(out.size(), eit.tabla->data_size);
    // libdvbpsi reports an EIT once its carousel comes round again.
    const auto dec = sitest::decodeSections(out, 0x12, 2);
    ASSERT_TRUE(dec.errors.empty());
    ASSERT_EQ(dec.eits.size(), 1u);
    const auto& e = dec.eits[0];
    EXPECT_EQ(e.service_id, 0x0101);
    EXPECT_EQ(e.tsid, 0x10);
    EXPECT_EQ(e.onid, 0x2174);
    EXPECT_EQ(e.version, 5);
    EXPECT_EQ(e.last_table_id, 0x4E);
    ASSERT_EQ(e.events.size(), 2u);
    EXPECT_EQ(e.events[0].event_id, 0x1234);
    // start_time and duration come back as the same raw values set above.
    EXPECT_EQ(e.events[0].start_time, 0xE26E203000ULL);
    EXPECT_EQ(e.events[0].duration, 0x013000u);
    EXPECT_EQ(e.events[0].running, 4);
    ASSERT_EQ(e.events[0].descriptors.size(), 1u);
    EXPECT_EQ(e.events[0].descriptors[0].tag, 0x4D);
    EXPECT_TRUE(e.events[1].free_ca);
}

TEST(SiEit, ReadsTheEitFileWhateverItsSize) {
    test::ScratchRoot root;
    std::vector<char> out;
    // No file gives 0, but even a 3-byte EIT file is read, unlike the SDT file.
    EXPECT_EQ(tEIT::leer_archivo_EIT_a_buffer(out), 0);
    root.write(PATH_SI_TABLE_FILES + SI_EIT_TABLE, "abc");
    EXPECT_EQ(tEIT::leer_archivo_EIT_a_buffer(out), 1);
    EXPECT_EQ(out.size(), 3u);
}

// ------------------------------------------------------------------- TOT

namespace {

constexpr unsigned long kChange = 1774746000UL;  // 2026-03-29 01:00:00 UTC

unsigned long long mjdOf(unsigned long t) {
    unsigned long long v = 0;
    // The conversion's result is ignored; v starts at 0.
    std_time_to_mjd_utc(t, v);
    return v;
}

// The expected entries are built with the library's own descriptor, so these cases check how lines
// become fields. WholeSectionDecodes checks the encoding with libdvbpsi.
std::string entryHex(const std::string& cc, int region, int polarity, int local, unsigned long long change, int next) {
    DescriptorLocalTimeOffset d;
    offset_info o;
    o.country_code = cc;
    o.country_region_id = static_cast<unsigned char>(region);
    o.local_time_offset_polarity = static_cast<unsigned char>(polarity);
    o.local_time_offset = static_cast<unsigned short>(local);
    o.time_of_change = change;
    o.next_time_offset = static_cast<unsigned short>(next);
    d.addNewTimeOffset(o);
    d.generateDataVector();
    return hex(d.data);
}

}  // namespace

TEST(SiTot, OffsetLinesBecomeLocalTimeOffsetEntries) {
    const std::string t = std::to_string(kChange);
    const unsigned long long mjd = mjdOf(kChange);
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::vector<std::string> entries;
    };
    // The first line is a country code. Each further line holds the current offset, the next
    // offset and the change time, in seconds. 3600 gives 0x0100, 7200 gives 0x0200, and 5430 (1 h
    // 30 min 30 s) gives 0x0130, so only hours and minutes are kept. A negative current offset, or
    // a current 0 with a negative next, sets polarity 1, and the offsets keep only their size.
    // Change time 0 becomes 0xFFFFFFFFFF. One line gets region 0, several lines get regions 1 and
    // 2, and an empty line adds no entry.
    const Case cases[] = {
        {"one line", {"ESP", "3600 7200 " + t}, {entryHex("ESP", 0, 0, 0x0100, mjd, 0x0200)}},
        {"west of Greenwich", {"ESP", "-18000 -14400 " + t}, {entryHex("ESP", 0, 1, 0x0500, mjd, 0x0400)}},
        {"next of the other sign", {"ESP", "-3600 3600 " + t}, {entryHex("ESP", 0, 1, 0x0100, mjd, 0x0100)}},
        {"current 0, next west", {"PRT", "0 -3600 " + t}, {entryHex("PRT", 0, 1, 0x0000, mjd, 0x0100)}},
        {"no change", {"ESP", "3600 0 0"}, {entryHex("ESP", 0, 0, 0x0100, 0xFFFFFFFFFFULL, 0x0100)}},
        {"minutes, seconds dropped", {"IND", "5430 5400 0"}, {entryHex("IND", 0, 0, 0x0130, 0xFFFFFFFFFFULL, 0x0130)}},
        {"unreadable numbers count as 0", {"ESP", "x 3600 y"}, {entryHex("ESP", 0, 0, 0, 0xFFFFFFFFFFULL, 0)}},
        {"signs, tabs and trailing letters", {"ESP", "\t+3600 \t 7200s\t+" + t + "\r"},
         {entryHex("ESP", 0, 0, 0x0100, mjd, 0x0200)}},
        {"a number too large counts as 0", {"ESP", "99999999999999999999 -99999999999999999999 0"},
         {entryHex("ESP", 0, 0, 0, 0xFFFFFFFFFFULL, 0)}},
        {"a sign alone counts as 0", {"ESP", "- 3600 " + t}, {entryHex("ESP", 0, 0, 0, mjd, 0x0100)}},
        {"two lines", {"ESP", "3600 7200 " + t, "", "0 3600 " + t},
         {entryHex("ESP", 1, 0, 0x0100, mjd, 0x0200).substr(0) + " " + entryHex("ESP", 2, 0, 0, mjd, 0x0100)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchRoot root;
        tTOT tot;
        tot.vectorTOTconf = c.lines;
        // With UTC 0 and false only the descriptor loop is written, not a whole section.
        ASSERT_EQ(tot.generarTOT(0, false), 1);
        const auto file = readFile(kTot);
        const std::string body = c.entries[0];
        // Each byte takes two hex digits and a space, the last one without its space, so 13 bytes
        // make 38 characters.
        const size_t n = (body.size() + 1) / 3;
        // The file is F0 with loop length n + 2, then one descriptor of tag 0x58 and length n.
        ASSERT_EQ(file.size(), 4 + n);
        EXPECT_EQ(static_cast<unsigned char>(file[0]), 0xF0);
        EXPECT_EQ(static_cast<unsigned char>(file[1]), n + 2);
        EXPECT_EQ(static_cast<unsigned char>(file[2]), 0x58);
        EXPECT_EQ(static_cast<unsigned char>(file[3]), n);
        EXPECT_EQ(hex(std::vector<char>(file.begin() + 4, file.end())), body);
        EXPECT_TRUE(tTOT::totDescriptorsFileIsValid());
        std::vector<char> read;
        EXPECT_EQ(tTOT::leer_archivo_TOT_a_buffer(read), 1);
        EXPECT_EQ(read, file);
    }
}

TEST(SiTot, CountryOnlyAndManyLines) {
    test::ScratchRoot root;
    tTOT only;
    only.vectorTOTconf = {"ESP"};
    ASSERT_EQ(only.generarTOT(0, false), 1);
    // A country alone gives an empty 0x58 descriptor.
    EXPECT_EQ(hex(readFile(kTot)), "F0 02 58 00");

    // More entries than one descriptor holds go on in a second one.
    tTOT many;
    many.vectorTOTconf = {"RUS"};
    // 21 lines give 13-byte entries: 19 of them fill 247 bytes of the first descriptor, and the
    // other 2 go in a second one.
    for (int i = 0; i < 21; ++i) many.vectorTOTconf.push_back(std::to_string(3600 * (i % 12 + 1)) + " 0 0");
    ASSERT_EQ(many.generarTOT(0, false), 1);
    const auto file = readFile(kTot);
    EXPECT_EQ(file.size(), 2u + 2 + 19 * 13 + 2 + 2 * 13);
    EXPECT_EQ(static_cast<unsigned char>(file[3]), 19 * 13);
    EXPECT_EQ(static_cast<unsigned char>(file[4 + 19 * 13]), 0x58);
    // The second descriptor's data starts 2 bytes after its tag. Its first entry's region byte
    // follows the 3-letter country code and holds region 20 above its low two bits.
    EXPECT_EQ(static_cast<unsigned char>(file[4 + 19 * 13 + 5]), 20 << 2 | 0x02);  // region of the 20th line
    EXPECT_TRUE(tTOT::totDescriptorsFileIsValid());
}

TEST(SiTot, WholeSectionDecodes) {
    test::ScratchRoot root;
    tTOT tot;
    tot.vectorTOTconf = {"ESP", "3600 7200 " + std::to_string(kChange)};
    unsigned long long utc = 0;
    ASSERT_TRUE(std_time_to_mjd_utc(kChange - 3600, utc));
    // With true a whole TOT section is written: 3 header bytes, 11 for UTC, loop length and CRC,
    // and the 15-byte descriptor.
    ASSERT_EQ(tot.generarTOT(utc, true), 1);
    const auto file = readFile(kTot);
    EXPECT_EQ(file.size(), tot.data_size);
    EXPECT_EQ(file.size(), 3u + 11 + 15);

    const auto dec = sitest::decodeSections(file, 0x14);
    ASSERT_TRUE(dec.errors.empty());
    ASSERT_EQ(dec.tots.size(), 1u);
    EXPECT_EQ(dec.tots[0].table_id, 0x73);
    EXPECT_EQ(dec.tots[0].utc, utc);
    ASSERT_EQ(dec.tots[0].descriptors.size(), 1u);
    sitest::withDecoded<dvbpsi_local_time_offset_dr_t>(
        dec.tots[0].descriptors[0], dvbpsi_DecodeLocalTimeOffsetDr, [](auto* d) {
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(d->i_local_time_offsets_number, 1);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(d->p_local_time_offset[0].i_country_code), 3), "ESP");
            EXPECT_EQ(d->p_local_time_offset[0].i_local_time_offset, 0x0100);
            EXPECT_EQ(d->p_local_time_offset[0].i_time_of_change, mjdOf(kChange));
            EXPECT_EQ(d->p_local_time_offset[0].i_next_time_offset, 0x0200);
        });

    // A whole section is read back too; its loop alone would not be valid.
    std::vector<char> read;
    EXPECT_EQ(tTOT::leer_archivo_TOT_a_buffer(read), 1);
    EXPECT_FALSE(tTOT::totDescriptorsFileIsValid());
}

TEST(SiTot, FailuresKeepThePreviousFile) {
    test::ScratchRoot root;
    tTOT good;
    good.vectorTOTconf = {"ESP", "3600 7200 0"};
    ASSERT_EQ(good.generarTOT(0, false), 1);
    const auto before = readFile(kTot);

    // Refused: no lines at all, two- or four-letter country codes, and a change time of 1000.
    const std::vector<std::vector<std::string>> bad = {
        {}, {"ES", "3600 7200 0"}, {"ESPA"}, {"ESP", "3600 7200 1000"}};
    for (const auto& lines : bad) {
        tTOT tot;
        tot.vectorTOTconf = lines;
        EXPECT_EQ(tot.generarTOT(0, false), 0);
        EXPECT_EQ(readFile(kTot), before);
    }
    EXPECT_TRUE(tTOT::totDescriptorsFileIsValid());

    // A second generation on the same object writes one table, not two.
    ASSERT_EQ(good.generarTOT(0, false), 1);
    EXPECT_EQ(readFile(kTot), before);
}

TEST(SiTot, ShortOrMismatchedFilesAreRefused) {
    test::ScratchRoot root;
    EXPECT_FALSE(tTOT::totFileExists());
    EXPECT_FALSE(tTOT::totDescriptorsFileIsValid());
    std::vector<char> out = bytes({0x01});
    EXPECT_EQ(tTOT::leer_archivo_TOT_a_buffer(out), 0);
    ASSERT_EQ(createDirectory(PATH_SI_TABLE_FILES, 0755), 0);

    // Each file holds F0, a loop length, then a 0x58 descriptor or part of one. Every mismatch
    // between the stated lengths and the bytes present is refused.
    const std::vector<std::vector<char>> refused = {
        bytes({0xF0, 0x00}),                          // two bytes
        bytes({0xF0, 0x05, 0x58, 0x00}),              // length past the file
        bytes({0xF0, 0x01, 0x58, 0x00}),              // length short of the file
        bytes({0xF0, 0x02, 0x58, 0x04}),              // descriptor past the loop
        bytes({0xF0, 0x03, 0x58, 0x00, 0x58}),        // a torn descriptor
    };
    for (const auto& file : refused) {
        SCOPED_TRACE(hex(file));
        ASSERT_TRUE(write_char_vector_to_file(file, kTot, false));
        EXPECT_TRUE(tTOT::totFileExists());
        EXPECT_FALSE(tTOT::totDescriptorsFileIsValid());
        out = bytes({0x01});
        EXPECT_EQ(tTOT::leer_archivo_TOT_a_buffer(out), 0);
        EXPECT_EQ(hex(out), "01");  // the table the caller holds stays
    }
}

// --------------------------------------------------------------- dvbinfo

TEST(SiTables, DvbinfoReadsAStreamOfTheGeneratedTables) {
    test::ScratchRoot root;
    tNIT nit("ESP", 0x3001, "Red", 1, 1, 0x40);
    auto o = cableOutput(0x10, 0x2174);
    o.servicios[0x0101] = service(0x0101, 1, 1, 1, 7);
    nit.salidas[o.TSID] = o;
    nit.generarNIT();
    tSDT sdt(0x42, 0x10, 0x2174, 1, 0);
    sdt.servicios[0x0101] = o.servicios[0x0101];
    sdt.generarSDT();
    std::vector<char> sdtBytes;
    sdt.getSDT(sdtBytes, false);
    tEIT eit(0x4E, 0x0101, 3, 0x10, 0x2174, 0, 0x4E);
    eit.generar_cabecera_primera_section();
    auto ev = std::make_unique<EITEvent>();
    ev->event_id = 0x0777;
    ev->start_time = 0xE26E203000ULL;
    ev->duration = 0x013000;
    ev->running_status = 4;
    eit.addEvent(std::move(ev));
    eit.cerrar_ultima_seccion();
    std::vector<char> eitBytes;
    eit.generarEITBufferChar(eitBytes, false);
    tTOT tot;
    tot.vectorTOTconf = {"ESP", "3600 7200 " + std::to_string(kChange)};
    unsigned long long utc = 0;
    ASSERT_TRUE(std_time_to_mjd_utc(kChange - 60, utc));
    ASSERT_EQ(tot.generarTOT(utc, true), 1);

    // Three turns of the carousel on the usual PIDs.  dvbinfo prints no NIT
    // (it is there all the same; libdvbpsi's NIT decoder reads it above).
    std::vector<uint8_t> ts;
    // Each PID has one continuity counter, carried across turns, so the stream runs on without
    // breaks between turns.
    unsigned cc[4] = {0, 0, 0, 0};
    for (int turn = 0; turn < 3; ++turn) {
        for (const auto& part : {sitest::packetise(readFile(kNitAux), 0x10, cc[0]),
                                 sitest::packetise(sdtBytes, 0x11, cc[1]), sitest::packetise(eitBytes, 0x12, cc[2]),
                                 sitest::packetise(readFile(kTot), 0x14, cc[3])})
            ts.insert(ts.end(), part.begin(), part.end());
    }
    const std::string path = root.path() + "/tables.ts";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));

    std::string output;
    // 2>&1 brings stderr into output as well, so the checks below see dvbinfo's complaints too.
    const int rc = test::runCommand("dvbinfo -f " + test::shellQuote(path) + " -s table 2>&1", &output);
    EXPECT_EQ(rc, 0) << output;
    // Setting SI_DVBINFO_DUMP prints the whole dvbinfo output.
    if (getenv("SI_DVBINFO_DUMP")) std::cerr << output;
    for (const char* bad : {"CRC", "discontinuity", "invalid", "Invalid"})
        EXPECT_EQ(output.find(bad), std::string::npos) << bad << "\n" << output;
    // The numbers are the decimal forms of values set above: 16 is TSID 0x10, 8564 is ONID 0x2174
    // and 1911 is event id 0x0777.
    for (const char* want : {"SDT: Session Descriptor Table", "Transport stream id : 16", "Network id     : 8564",
                             "Service id   : 0x101", "Running      : 4", "VORNAL", "TOT: Time Offset Table",
                             "0x58", "ESP", "EIT: Event Information Table", "Event id: 1911", "Running status: 4"})
        EXPECT_NE(output.find(want), std::string::npos) << want << "\n" << output;
}
