// DVB service definitions: the service-type classification tables, the
// enumeration name tables and the wire form of Service.

#include "dvb_constants.h"
#include "dvb_types.h"
#include "roundtrip_common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace d = vornal::thrift::dvb;
using namespace vornal::test::idl;

namespace {

// Classification of every service type: group and definition, 0 = no entry.
struct TypeRow {
    // The code of a ServiceType member.
    int type;
    int group;       // 1 TV, 2 radio
    int definition;  // 1 HD, 2 SD, 3 UHD
};

// Lists every declared code (0–18, 21–32, 127, 128, 254, 255: 35 rows); codes 19 and 20 are absent
// and are used as reserved values.
const std::vector<TypeRow> kClassification = {
    {0, 0, 2},   {1, 1, 2},   {2, 2, 2},   {3, 0, 2},   {4, 0, 2},   {5, 0, 2},   {6, 0, 2},
    {7, 2, 2},   {8, 0, 2},   {9, 0, 0},   {10, 2, 1},  {11, 0, 1},  {12, 0, 0},  {13, 0, 0},
    {14, 0, 0},  {15, 0, 0},  {16, 0, 0},  {17, 1, 2},  {18, 0, 0},  {21, 0, 0},  {22, 1, 2},
    {23, 1, 2},  {24, 1, 2},  {25, 1, 1},  {26, 1, 1},  {27, 1, 1},  {28, 1, 1},  {29, 1, 1},
    {30, 1, 1},  {31, 1, 3},  {32, 0, 0},  {127, 0, 0}, {128, 0, 0}, {254, 0, 0}, {255, 0, 0},
};

}  // namespace

TEST(DvbConstants, ServiceTypeClassificationIsComplete) {
    const auto& groups = d::g_dvb_constants.SERVICE_TYPE_GROUPS;
    const auto& defs = d::g_dvb_constants.SERVICE_TYPE_DEFINITIONS;
    // Rows with a non-zero group give 15; rows with a non-zero definition give 22 (0–8, 10, 11, 17
    // and 22–31).
    EXPECT_EQ(groups.size(), 15u);
    EXPECT_EQ(defs.size(), 22u);
    ASSERT_EQ(kClassification.size(), 35u);
    for (const TypeRow& r : kClassification) {
        SCOPED_TRACE(r.type);
        // Each row must name a declared member, which with the 35 rows and the 35 names checked
        // below makes the table the whole enum.
        EXPECT_EQ(d::_ServiceType_VALUES_TO_NAMES.count(r.type), 1u);
        const auto t = static_cast<d::ServiceType>(r.type);
        auto g = groups.find(t);
        // A code missing from the map compares as 0, matching the rows written with no entry.
        EXPECT_EQ(g == groups.end() ? 0 : static_cast<int>(g->second), r.group);
        auto def = defs.find(t);
        EXPECT_EQ(def == defs.end() ? 0 : static_cast<int>(def->second), r.definition);
    }
    // A code inside a reserved range has no member and no entry.
    EXPECT_EQ(groups.count(static_cast<d::ServiceType>(19)), 0u);
    EXPECT_EQ(defs.count(static_cast<d::ServiceType>(19)), 0u);
}

TEST(DvbEnums, NameTablesFollowDeclaration) {
    EXPECT_EQ(d::_DVBMode_VALUES_TO_NAMES.size(), 11u);
    // Names are looked up by value, so a value of 10000 has its own entry.
    EXPECT_STREQ(d::_DVBMode_VALUES_TO_NAMES.at(10000), "DVB_MODE_UNKNOWN");
    EXPECT_STREQ(d::_DVBMode_VALUES_TO_NAMES.at(100), "DVB_MODE_SLEEP");
    EXPECT_EQ(d::_ServiceType_VALUES_TO_NAMES.size(), 35u);
    EXPECT_EQ(d::_ServiceSource_VALUES_TO_NAMES.size(), 5u);
    EXPECT_EQ(d::_ServiceTypeGroup_VALUES_TO_NAMES.size(), 3u);
    EXPECT_EQ(d::_ServiceTypeDefinition_VALUES_TO_NAMES.size(), 4u);
    EXPECT_EQ(d::_ElementaryStreamType_VALUES_TO_NAMES.size(), 8u);
    EXPECT_EQ(d::_ElementaryStreamCodec_VALUES_TO_NAMES.size(), 15u);
    // Codec 7 has no name even though the table has 15 names, so the codec values are not
    // contiguous.
    EXPECT_EQ(d::_ElementaryStreamCodec_VALUES_TO_NAMES.count(7), 0u);
    EXPECT_STREQ(d::_ElementaryStreamCodec_VALUES_TO_NAMES.at(20), "ELEMENTARY_STREAM_CODEC_AUDIO_MPEG1");
}

// A code outside the enum is written and read back as its number, here 19, not replaced.
TEST(DvbService, UndeclaredTypeCodeIsKept) {
    d::Service s;
    s.__set_type(static_cast<d::ServiceType>(19));
    EXPECT_EQ(static_cast<int>(deserialize<d::Service>(serialize(s)).type), 19);
}

TEST(DvbService, PythonRoundTrip) {
    TempDir dir;
    d::Service s;
    s.__set_sid(0x1234);
    s.__set_name("Canal \xc3\xb1");
    // The Python text spells the type by its number, 25.
    s.__set_type(d::SERVICE_TYPE_ADV_COD_HDTV);
    s.__set_encrypted(true);
    // v leaves language unset, and the Python side shows it as ''.
    d::ElementaryStream v, a;
    v.__set_pid(101);
    v.__set_type(d::ELEMENTARY_STREAM_TYPE_VIDEO);
    a.__set_pid(102);
    a.__set_type(d::ELEMENTARY_STREAM_TYPE_AUDIO);
    a.__set_language("spa");
    s.__set_elementaryStreams({v, a});
    s.__set_caids({0x0100, 0x0500});
    d::Service back;
    EXPECT_TRUE(pythonRoundTrip(
        dir, s, "dvb.Service",
        "dvb.Service(sid=0x1234, name='Canal \\u00f1', type=25, encrypted=True,"
        " elementaryStreams=[dvb.ElementaryStream(pid=101, type=1, language=''),"
        " dvb.ElementaryStream(pid=102, type=2, language='spa')], caids=[0x100, 0x500])",
        back));
    EXPECT_EQ(back, s);

    d::ElementaryStreamDescription e;
    e.__set_type(d::ELEMENTARY_STREAM_TYPE_SUBTITLES);
    e.__set_codec(d::ELEMENTARY_STREAM_CODEC_AUDIO_WM9);
    e.__set_language("eng");
    // A negative index must survive both directions.
    e.__set_index(-3);
    d::ElementaryStreamDescription eback;
    EXPECT_TRUE(pythonRoundTrip(dir, e, "dvb.ElementaryStreamDescription",
                                "dvb.ElementaryStreamDescription(type=4, codec=27, language='eng', index=-3)",
                                eback));
    EXPECT_EQ(eback, e);

    d::PIDRange r;
    r.__set_firstPID(32);
    r.__set_lastPID(8190);
    d::PIDRange rback;
    EXPECT_TRUE(pythonRoundTrip(dir, r, "dvb.PIDRange", "dvb.PIDRange(firstPID=32, lastPID=8190)", rback));
    EXPECT_EQ(rback, r);
}
