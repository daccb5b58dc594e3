// Descriptor payloads: known byte layouts, parse and rebuild, the limits of
// the variable-length kinds, and what libdvbpsi's decoders read from them.
#include <gtest/gtest.h>

#include "si_psi_support.h"  // libdvbpsi base headers first

#include <dvbpsi/dr_40.h>
#include <dvbpsi/dr_41.h>
#include <dvbpsi/dr_43.h>
#include <dvbpsi/dr_44.h>
#include <dvbpsi/dr_48.h>
#include <dvbpsi/dr_4a.h>
#include <dvbpsi/dr_58.h>
#include <dvbpsi/dr_5a.h>
#include <dvbpsi/dr_83.h>

#include <headendcommon/si_descriptors.h>


using namespace vornal;
using sitest::bytes;
using sitest::hex;

namespace {

// Makes a descriptor as if read from a section: the factory picks the class for the tag, the
// payload and its length are set, and procesarDatos fills the fields from them. Tags without a
// class of their own come back as a plain Descriptor.
std::shared_ptr<Descriptor> parsed(unsigned char tag, const std::vector<char>& payload) {
    auto d = Descriptor::getPtrDescriptorType(tag);
    d->tag = tag;
    d->length = static_cast<unsigned char>(payload.size());
    d->data = payload;
    d->procesarDatos();
    return d;
}

// Copies a descriptor's tag and payload into the form the sitest helpers hand to libdvbpsi's
// decoders; generateDataVector must have filled data first.
sitest::Dr asDr(const Descriptor& d) {
    sitest::Dr dr;
    dr.tag = d.tag;
    dr.data.assign(d.data.begin(), d.data.end());
    return dr;
}

// Builds the payload of a freshly made descriptor and returns the same pointer, so construction
// and building fit in one expression.
template <typename T>
std::shared_ptr<T> built(std::shared_ptr<T> d) {
    d->generateDataVector();
    return d;
}

}  // namespace

TEST(SiDescriptors, BuildKnownPayloadsAndParseThemBack) {
    struct Case {
        const char* what;
        std::shared_ptr<Descriptor> d;
        unsigned char tag;
        const char* payload;
        bool parseBack = true;  // a 0x83 payload is read as format 1
    };
    auto lcn1 = std::make_shared<DescriptorLCN>(1);
    lcn1->addNewService(0x0101, 1, 300);
    auto lcn2 = std::make_shared<DescriptorLCN>(2);
    lcn2->addNewService(0x0101, 1, 300);
    auto list = std::make_shared<DescriptorServiceList>();
    list->addNewService(0x0102, 0x01);
    list->addNewService(0x0203, 0x19);
    // Worked fields: cable 312000 becomes the BCD digits 03 12 00 00, and 6875 becomes 0068750
    // with FEC inner 15 in the last nibble, 0F. Satellite 11720 and 192 become 01 17 20 00 and 01
    // 92. Terrestrial 474000 times 100 is 47400000, 0x02D34440. LCN 300 is 0x12C, written as FD 2C
    // in format 1 and as C1 2C in format 2. Each service list entry is a two-byte id and a type
    // byte.
    const Case cases[] = {
        {"cable", std::make_shared<DescriptorCableDeliverySystem>(312000, 6875, 3, 2, 15), 0x44,
         "03 12 00 00 FF F2 03 00 68 75 0F"},
        {"satellite 19.2E vertical QPSK",
         std::make_shared<DescriptorSatelliteDeliverySystem>(11720, 192, 1, 1, 0, 0, 1, 27500, 3), 0x43,
         "01 17 20 00 01 92 A1 02 75 00 03"},
        {"terrestrial", std::make_shared<DescriptorTerrestrialDeliverySystem>(474000, 0, 1, 0, 0, 2, 0, 2, 7, 1, 1, 0),
         0x5A, "02 D3 44 40 13 82 EA FF FF FF FF"},
        {"LCN format 1", lcn1, 0x83, "01 01 FD 2C"},
        {"LCN format 2", lcn2, 0x83, "01 01 C1 2C", false},
        {"service", std::make_shared<DescriptorService>(1, "P", "N"), 0x48, "01 02 15 50 02 15 4E"},
        {"service list", list, 0x41, "01 02 01 02 03 19"},
        {"private data specifier", std::make_shared<DescriptorPrivateDataSpecifier>(0x233A), 0x5F, "00 00 23 3A"},
        {"linkage", std::make_shared<DescriptorLinkage>(0x0001, 0x2174, 0x0ABC, 5, bytes({0xAA})), 0x4A,
         "00 01 21 74 0A BC 05 AA"},
        {"network name", std::make_shared<DescriptorNetworkName>("Net"), 0x40, "4E 65 74"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.d->generateDataVector();
        EXPECT_EQ(c.d->tag, c.tag);
        EXPECT_EQ(hex(c.d->data), c.payload);
        // length must equal the size of the payload just built.
        EXPECT_EQ(c.d->length, c.d->data.size());

        if (!c.parseBack) continue;
        auto back = parsed(c.tag, c.d->data);
        EXPECT_FALSE(back->keepsReceivedPayload());
        // Clearing data before rebuilding makes the parsed fields, not the received bytes, produce
        // the payload; keepsReceivedPayload being false says the fields held all of it.
        back->data.clear();
        back->generateDataVector();
        EXPECT_EQ(hex(back->data), c.payload);
    }
}

TEST(SiDescriptors, ParsedFieldsMatchTheValuesBuilt) {
    // The same bytes as the cable case above, so each field read back must equal the constructor
    // argument that produced it.
    auto cable = std::dynamic_pointer_cast<DescriptorCableDeliverySystem>(
        parsed(0x44, bytes({0x03, 0x12, 0x00, 0x00, 0xFF, 0xF2, 0x03, 0x00, 0x68, 0x75, 0x0F})));
    ASSERT_TRUE(cable);
    EXPECT_EQ(cable->frequency, 312000UL);
    EXPECT_EQ(cable->symbol_rate, 6875UL);
    EXPECT_EQ(cable->modulation, 3);
    EXPECT_EQ(cable->FEC_outer, 2);
    EXPECT_EQ(cable->FEC_inner, 15);

    auto sat = std::dynamic_pointer_cast<DescriptorSatelliteDeliverySystem>(
        parsed(0x43, bytes({0x01, 0x17, 0x20, 0x00, 0x01, 0x92, 0xA1, 0x02, 0x75, 0x00, 0x03})));
    ASSERT_TRUE(sat);
    EXPECT_EQ(sat->frequency, 11720UL);
    EXPECT_EQ(sat->orbital_position, 192);
    EXPECT_EQ(sat->west_east_flag, 1);
    EXPECT_EQ(sat->polarization, 1);
    EXPECT_EQ(sat->modulation_type, 1);
    EXPECT_EQ(sat->symbol_rate, 27500UL);
    EXPECT_EQ(sat->FEC_inner, 3);

    auto lcn = std::dynamic_pointer_cast<DescriptorLCN>(parsed(0x83, bytes({0x01, 0x01, 0xFD, 0x2C})));
    ASSERT_TRUE(lcn);
    ASSERT_EQ(lcn->services.size(), 1u);
    EXPECT_EQ(lcn->services[0].service_id, 0x0101);
    EXPECT_EQ(lcn->services[0].visible_service_flag, 1);
    EXPECT_EQ(lcn->services[0].logical_channel_number, 300);
}

// Each descriptor is built and then read by libdvbpsi's own decoder, which checks the layout
// against an independent reader. The decoder keeps BCD digits and raw units, so its numbers appear
// here in hex or in 10 Hz steps.
TEST(SiDescriptors, LibdvbpsiDecodersReadTheBuiltFields) {
    auto cable = built(std::make_shared<DescriptorCableDeliverySystem>(312000, 6875, 3, 2, 15));
    sitest::withDecoded<dvbpsi_cable_deliv_sys_dr_t>(asDr(*cable), dvbpsi_DecodeCableDelivSysDr, [](auto* d) {
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->i_frequency, 0x03120000u);  // BCD, 100 Hz units
        EXPECT_EQ(d->i_modulation, 3);
        EXPECT_EQ(d->i_symbol_rate, 0x0068750u);  // BCD, 100 symbol/s units
        EXPECT_EQ(d->i_fec_outer, 2);
        EXPECT_EQ(d->i_fec_inner, 15);
    });

    auto sat = built(std::make_shared<DescriptorSatelliteDeliverySystem>(11720, 192, 1, 1, 0, 0, 1, 27500, 3));
    sitest::withDecoded<dvbpsi_sat_deliv_sys_dr_t>(asDr(*sat), dvbpsi_DecodeSatDelivSysDr, [](auto* d) {
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->i_frequency, 0x01172000u);
        EXPECT_EQ(d->i_orbital_position, 0x0192);
        EXPECT_EQ(d->i_west_east_flag, 1);
        EXPECT_EQ(d->i_polarization, 1);
        EXPECT_EQ(d->i_roll_off, 0);
        EXPECT_EQ(d->i_modulation_system, 0);
        EXPECT_EQ(d->i_modulation_type, 1);
        EXPECT_EQ(d->i_symbol_rate, 0x0275000u);
        EXPECT_EQ(d->i_fec_inner, 3);
    });

    auto terr = built(std::make_shared<DescriptorTerrestrialDeliverySystem>(474000, 0, 1, 0, 0, 2, 0, 2, 7, 1, 1, 0));
    sitest::withDecoded<dvbpsi_terr_deliv_sys_dr_t>(asDr(*terr), dvbpsi_DecodeTerrDelivSysDr, [](auto* d) {
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->i_centre_frequency, 47400000u);  // 10 Hz units
        EXPECT_EQ(d->i_bandwidth, 0);
        EXPECT_EQ(d->i_priority, 1);
        EXPECT_EQ(d->i_constellation, 2);
        EXPECT_EQ(d->i_code_rate_hp_stream, 2);
        EXPECT_EQ(d->i_code_rate_lp_stream, 7);
        EXPECT_EQ(d->i_guard_interval, 1);
        EXPECT_EQ(d->i_transmission_mode, 1);
        EXPECT_EQ(d->i_other_frequency_flag, 0);
    });

    auto lcn = std::make_shared<DescriptorLCN>(1);
    lcn->addNewService(0x0101, 1, 300);
    // Not visible, with LCN 1022, the largest format 1 keeps; 1023 is refused further down.
    lcn->addNewService(0x0102, 0, 1022);
    lcn->generateDataVector();
    sitest::withDecoded<dvbpsi_lcn_dr_t>(asDr(*lcn), dvbpsi_DecodeLCNDr, [](auto* d) {
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->i_number_of_entries, 2);
        EXPECT_EQ(d->p_entries[0].i_service_id, 0x0101);
        EXPECT_TRUE(d->p_entries[0].b_visible_service_flag);
        EXPECT_EQ(d->p_entries[0].i_logical_channel_number, 300);
        EXPECT_FALSE(d->p_entries[1].b_visible_service_flag);
        EXPECT_EQ(d->p_entries[1].i_logical_channel_number, 1022);
    });

    auto svc = built(std::make_shared<DescriptorService>(0x19, "VORNAL", "Canal"));
    sitest::withDecoded<dvbpsi_service_dr_t>(asDr(*svc), dvbpsi_DecodeServiceDr, [](auto* d) {
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->i_service_type, 0x19);
        // The decoder returns the raw text bytes, so the 0x15 lead byte that the builder writes
        // before each text shows up in front.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(d->i_service_provider_name), d->i_service_provider_name_length),
                  "\x15VORNAL");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(d->i_service_name), d->i_service_name_length), "\x15"
                                                                                                        "Canal");
    });

    // An empty private-data vector, so the payload ends after the linkage type, one byte shorter
    // than the built case with AA.
    auto link = built(std::make_shared<DescriptorLinkage>(0x0001, 0x2174, 0x0ABC, 5, std::vector<char>()));
    sitest::withDecoded<dvbpsi_linkage_dr_t>(asDr(*link), dvbpsi_DecodeLinkageDr, [](auto* d) {
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->i_transport_stream_id, 0x0001);
        EXPECT_EQ(d->i_original_network_id, 0x2174);
        EXPECT_EQ(d->i_service_id, 0x0ABC);
        EXPECT_EQ(d->i_linkage_type, 5);
    });

    auto name = built(std::make_shared<DescriptorNetworkName>("Red"));
    sitest::withDecoded<dvbpsi_network_name_dr_t>(asDr(*name), dvbpsi_DecodeNetworkNameDr, [](auto* d) {
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(d->i_name_byte), d->i_name_length), "Red");
    });
}

TEST(SiDescriptors, LogicalChannelNumberFormats) {
    // Format 3 uses tag 0x87 and a 6-byte head before its 4-byte entries; byte 5 of the head
    // counts the entry bytes, 08 for two entries.
    auto list3 = std::make_shared<DescriptorLCN>(3);
    EXPECT_EQ(list3->tag, 0x87);
    EXPECT_TRUE(list3->addNewService(0x0101, 1, 1023));   // kept in format 3
    EXPECT_TRUE(list3->addNewService(0x0102, 1, 16382));  // every bit of 14
    // 16382 is the largest number format 3 accepts; 16383 is refused, leaving length at 14 = 6 + 2
    // × 4.
    EXPECT_FALSE(list3->addNewService(0x0103, 1, 16383));
    EXPECT_EQ(list3->length, 14);
    list3->generateDataVector();
    EXPECT_EQ(hex(list3->data), "00 00 39 30 30 08 01 01 C3 FF 01 02 FF FE");
    auto back = std::dynamic_pointer_cast<DescriptorLCN>(parsed(0x87, list3->data));
    ASSERT_EQ(back->services.size(), 2u);
    EXPECT_EQ(back->services[0].logical_channel_number, 1023);
    EXPECT_EQ(back->services[1].logical_channel_number, 16382);

    DescriptorLCN list1(1);
    // Format 1 refuses 1023, so nothing is added, length stays 0 and the built payload is empty.
    EXPECT_FALSE(list1.addNewService(0x0101, 1, 1023));  // dropped outside format 3
    EXPECT_EQ(list1.length, 0);
    list1.generateDataVector();
    EXPECT_TRUE(list1.data.empty());

    // A payload never passes 255 bytes: 63 entries of 4 bytes, or 62 behind
    // the channel-list head.
    DescriptorLCN full1(1), full3(3);
    // Each refused entry makes addNewService return false, which the counts rely on. Format 1
    // fills at 63 × 4 = 252 bytes, since a 64th would make 256. Format 3 fills at 6 + 62 × 4 =
    // 254, since a 63rd would make 258, and its byte 5 reads 62 × 4 = 248.
    int taken1 = 0, taken3 = 0;
    for (int i = 0; i < 100; ++i) {
        taken1 += full1.addNewService(static_cast<unsigned short>(i), 1, static_cast<unsigned short>(i)) ? 1 : 0;
        taken3 += full3.addNewService(static_cast<unsigned short>(i), 1, static_cast<unsigned short>(i)) ? 1 : 0;
    }
    EXPECT_EQ(taken1, 63);
    EXPECT_EQ(taken3, 62);
    EXPECT_EQ(full3.length, 254);
    full3.generateDataVector();
    EXPECT_EQ(full3.data.size(), 254u);
    EXPECT_EQ(static_cast<unsigned char>(full3.data[5]), 248);

    DescriptorServiceList services;
    int listed = 0;
    // Service list entries take 3 bytes, so 85 × 3 = 255 fills the payload exactly.
    for (int i = 0; i < 100; ++i) listed += services.addNewService(static_cast<unsigned short>(i), 1) ? 1 : 0;
    EXPECT_EQ(listed, 85);
    EXPECT_EQ(services.length, 255);
}

TEST(SiDescriptors, UnknownTagsPassThrough) {
    const auto payload = bytes({0x65, 0x6E, 0x67, 0x03, 'a', 'b', 'c'});
    auto d = parsed(0x4D, payload);
    // Tag 0x4D gets only the base Descriptor, which keeps the bytes and rebuilds them verbatim.
    EXPECT_EQ(typeid(*d), typeid(Descriptor));
    d->generateDataVector();
    EXPECT_EQ(d->data, payload);
    EXPECT_EQ(d->length, payload.size());
}

// Payloads the fields cannot hold are neither read past their end nor
// rebuilt into something else: they stay as received.
TEST(SiDescriptors, UnrepresentablePayloadsStayAsReceived) {
    struct Case {
        const char* what;
        unsigned char tag;
        std::vector<char> payload;
    };
    // Each case is short, overlong, or holds a value the fields cannot carry. The terrestrial
    // frequency ends in 41 where the built case has 40, one 10 Hz step off a whole kHz. The
    // satellite frequency has digits 20 50 where the built case has 20 00. The LCN reserved bits
    // read 81 instead of FD.
    const Case cases[] = {
        {"short satellite", 0x43, bytes({0x01, 0x17, 0x20})},
        {"short cable", 0x44, bytes({0x03})},
        {"short terrestrial", 0x5A, bytes({0x02, 0xD3, 0x44, 0x40, 0x13})},
        {"short linkage", 0x4A, bytes({0x00, 0x01, 0x21})},
        {"short private data specifier", 0x5F, bytes({0x00, 0x29})},
        {"service with provider past the end", 0x48, bytes({0x01, 0x09, 'A', 'B'})},
        {"service with name past the end", 0x48, bytes({0x01, 0x01, 'A', 0x05, 'B'})},
        {"service list with trailing bytes", 0x41, bytes({0x01, 0x02, 0x01, 0x07})},
        {"local time offset shorter than one entry", 0x58, bytes({'E', 'S', 'P', 0x02})},
        {"LCN with odd bytes", 0x83, bytes({0x01, 0x01, 0xFD, 0x2C, 0x01})},
        {"LCN with a reserved bit cleared", 0x83, bytes({0x01, 0x01, 0x81, 0x2C})},
        {"channel list with a name", 0x87, bytes({0x01, 0x02, 'T', 'V', 'F', 'I', 'N', 0x04, 0x00, 0x01, 0xC0, 0x05})},
        {"short channel list", 0x87, bytes({0x01, 0x09})},
        {"circular polarization", 0x43, bytes({0x01, 0x17, 0x20, 0x00, 0x01, 0x92, 0xC1, 0x02, 0x75, 0x00, 0x03})},
        {"satellite 10 kHz digits", 0x43, bytes({0x01, 0x17, 0x20, 0x50, 0x01, 0x92, 0xA1, 0x02, 0x75, 0x00, 0x03})},
        {"terrestrial 10 Hz units", 0x5A, bytes({0x02, 0xD3, 0x44, 0x41, 0x13, 0x82, 0xEA, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly the payload's bytes on the heap, so reading past them is seen.
        auto d = parsed(c.tag, c.payload);
        // keepsReceivedPayload must report true, and the rebuilt payload and length must be the
        // received ones byte for byte.
        EXPECT_TRUE(d->keepsReceivedPayload());
        d->generateDataVector();
        EXPECT_EQ(hex(d->data), hex(c.payload));
        EXPECT_EQ(d->length, c.payload.size());
    }
}

TEST(SiDescriptors, TerrestrialRoundTripAndUnsignalledFrequency) {
    // Unlike the built terrestrial case, this payload sets the time slicing and other-frequency
    // bits, and the rebuild must carry them over.
    const auto payload = bytes({0x02, 0xD3, 0x44, 0x40, 0x5B, 0x92, 0xEB, 0xFF, 0xFF, 0xFF, 0xFF});
    auto d = std::dynamic_pointer_cast<DescriptorTerrestrialDeliverySystem>(parsed(0x5A, payload));
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->keepsReceivedPayload());
    EXPECT_EQ(d->centre_frequency, 474000UL);
    EXPECT_EQ(d->time_slicing_indicator, 1);
    EXPECT_EQ(d->other_frequency_flag, 1);
    d->data.clear();
    d->generateDataVector();
    EXPECT_EQ(hex(d->data), hex(payload));

    // 0xFFFFFFFF is written unscaled as FF FF FF FF rather than multiplied into 10 Hz steps, and
    // it reads back as the same value.
    DescriptorTerrestrialDeliverySystem none(0xFFFFFFFFUL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    none.generateDataVector();
    EXPECT_EQ(hex(none.data), "FF FF FF FF 03 00 00 FF FF FF FF");
    auto back = std::dynamic_pointer_cast<DescriptorTerrestrialDeliverySystem>(parsed(0x5A, none.data));
    EXPECT_EQ(back->centre_frequency, 0xFFFFFFFFUL);
}

TEST(SiDescriptors, LocalTimeOffsetEntries) {
    DescriptorLocalTimeOffset d;
    offset_info o;
    o.country_code = "ESP";
    o.country_region_id = 2;
    o.local_time_offset_polarity = 1;
    o.local_time_offset = 0x0130;
    o.time_of_change = 0xE26E020000ULL;
    o.next_time_offset = 0x0230;
    EXPECT_TRUE(d.addNewTimeOffset(o));
    // An entry is 13 bytes: 3 of country code, then 1 holding region 2 in its top six bits with a
    // set reserved bit and polarity 1 (0x0B). After that come 2 bytes of offset, 5 of change time
    // and 2 of next offset.
    EXPECT_EQ(d.length, 13);
    d.generateDataVector();
    EXPECT_EQ(hex(d.data), "45 53 50 0B 01 30 E2 6E 02 00 00 02 30");

    sitest::withDecoded<dvbpsi_local_time_offset_dr_t>(asDr(d), dvbpsi_DecodeLocalTimeOffsetDr, [](auto* r) {
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->i_local_time_offsets_number, 1);
        EXPECT_EQ(r->p_local_time_offset[0].i_country_region_id, 2);
        EXPECT_EQ(r->p_local_time_offset[0].i_local_time_offset_polarity, 1);
        EXPECT_EQ(r->p_local_time_offset[0].i_local_time_offset, 0x0130);
        EXPECT_EQ(r->p_local_time_offset[0].i_time_of_change, 0xE26E020000ULL);
        EXPECT_EQ(r->p_local_time_offset[0].i_next_time_offset, 0x0230);
    });

    auto back = std::dynamic_pointer_cast<DescriptorLocalTimeOffset>(parsed(0x58, d.data));
    ASSERT_EQ(back->offsets.size(), 1u);
    EXPECT_EQ(back->offsets[0].country_code, "ESP");
    EXPECT_EQ(back->offsets[0].country_region_id, 2);
    EXPECT_EQ(back->offsets[0].time_of_change, 0xE26E020000ULL);

    int taken = 0;
    DescriptorLocalTimeOffset full;
    // 19 × 13 = 247 fits within 255 bytes; a 20th entry would make 260, so it and each later one
    // are refused.
    for (int i = 0; i < 25; ++i) taken += full.addNewTimeOffset(o) ? 1 : 0;
    EXPECT_EQ(taken, 19);
}

TEST(SiDescriptors, ServiceTextsAreDecodedAndKeptWithinOnePayload) {
    // Provider without a selector byte (the default table), name in ISO 8859-9.
    auto d = std::dynamic_pointer_cast<DescriptorService>(
        parsed(0x48, bytes({0x01, 0x04, 'C', 'a', 'f', 0xE9, 0x04, 0x05, 'T', 'V', 0xFD})));
    // 0xE9 becomes the UTF-8 pair C3 A9, and 0xFD under the 0x05 selector becomes C4 B1.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->service_provider_name, "Caf\xC3\xA9");
    EXPECT_EQ(d->service_name, "TV\xC4\xB1");
    // Written back as received: bytes and length agree with what was on air.
    EXPECT_TRUE(d->keepsReceivedPayload());
    // Kept as received, the 11-byte payload, 0x05 selector included, is written back as it came,
    // not rebuilt in UTF-8.
    EXPECT_EQ(d->length, 11);
    d->generateDataVector();
    EXPECT_EQ(hex(d->data), "01 04 43 61 66 E9 04 05 54 56 FD");

    // A changed text builds the payload anew, in UTF-8.
    d->setProvider("VORNAL");
    // 6 bytes of VORNAL and 4 of the UTF-8 name, plus 5 for the service type, the two length bytes
    // and the two 0x15 lead bytes.
    EXPECT_EQ(d->length, 6 + 4 + 5);
    d->generateDataVector();
    EXPECT_EQ(d->data.size(), d->length);
    EXPECT_EQ(hex(d->data), "01 07 15 56 4F 52 4E 41 4C 05 15 54 56 C4 B1");

    // Texts that would pass one payload are cut at a character boundary.
    std::string longName;
    // 200 two-byte characters make 400 bytes, far past one payload; an even size after the cut
    // shows no character was split.
    for (int i = 0; i < 200; ++i) longName += "\xC3\xA9";
    DescriptorService big(1, "VORNAL", longName);
    big.generateDataVector();
    EXPECT_LE(big.length, 255);
    EXPECT_EQ(big.data.size(), big.length);
    EXPECT_EQ(big.service_name.size() % 2, 0u);

    // 300 single-byte characters are cut to exactly 255 bytes, a full payload.
    DescriptorNetworkName longNet(std::string(300, 'n'));
    longNet.generateDataVector();
    EXPECT_EQ(longNet.length, 255);
    EXPECT_EQ(longNet.data.size(), 255u);
}
