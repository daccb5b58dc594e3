// General definitions: the port plan, the enumeration name tables, the
// constants and the wire form of OutputAddress.

#include "general_constants.h"
#include "general_types.h"
#include "roundtrip_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The value and name arrays are exported by the library but not declared in
// the generated header.
namespace vornal {
namespace thrift {
namespace general {
// The bound is not declared, so nothing checks the index; the test reads positions 0 to 46 and
// relies on both arrays holding the 47 members in the same declaration order.
extern int _kDefaultPortsValues[];
extern const char* _kDefaultPortsNames[];
}  // namespace general
}  // namespace thrift
}  // namespace vornal

namespace g = vornal::thrift::general;
using namespace vornal::test::idl;

namespace {

// The port plan in declaration order.
const std::vector<std::pair<const char*, int>> kPortPlan = {
    {"HM_WEB_SRV_PORT", 9190},
    {"HM_BASE_CONTROL_SRV_PORT", 9193},
    {"HM_BASE_NOTIFY_SRV_PORT", 9194},
    {"HM_UPDATER_SRV_PORT", 9195},
    {"DBMANAGER_SRV_PORT", 8000},
    {"DBMANAGER_NOTIFY_PORT", 8001},
    {"NIMRF_SRV_PORT_START", 8100},
    {"NIMRF_SRV_PORT_END", 8107},
    {"SITASK_RF_SRV_PORT_START", 9200},
    {"SITASK_RF_SRV_PORT_END", 9207},
    {"SITASK_IP_SRV_PORT_START", 9208},
    {"SITASK_IP_SRV_PORT_END", 9239},
    {"SITASK_RF_REMUXER_NOTIFY_PORT_START", 9250},
    {"SITASK_RF_REMUXER_NOTIFY_PORT_END", 9257},
    {"SITASK_IP_REMUXER_NOTIFY_PORT_START", 9258},
    {"SITASK_IP_REMUXER_NOTIFY_PORT_END", 9289},
    {"REMUXER_SRV_PORT", 9280},
    {"REMUXER_NOTIFY_PORT", 9281},
    {"REMUXER_CAM_PORT", 9282},
    {"MT_SRV_PORT", 9390},
    {"MT_NOTIFY_SRV_PORT", 9395},
    {"ZVKSERVER_EMAIL_SRV_PORT", 15001},
    {"SITASK_RF_UDP_PORT_START", 1248},
    {"SITASK_RF_UDP_PORT_END", 1255},
    {"SITASK_IP_UDP_MUXED_PORT", 1256},
    {"CM_CAM0_SRV_PORT", 9500},
    {"CM_CAM1_SRV_PORT", 9510},
    {"CM_CAM0_NOTIFY_PORT", 9520},
    {"CM_CAM1_NOTIFY_PORT", 9530},
    {"TABLEMUXTASK_RF_SRV_PORT_START", 9700},
    {"TABLEMUXTASK_RF_SRV_PORT_END", 9731},
    {"TABLEMUXTASK_RF_NOTIFY_PORT_START", 9732},
    {"TABLEMUXTASK_RF_NOTIFY_PORT_END", 9763},
    {"TABLEMUXTASK_MPTS_SRV_PORT_START", 9764},
    {"TABLEMUXTASK_MPTS_SRV_PORT_END", 9795},
    {"TABLEMUXTASK_MPTS_NOTIFY_PORT_START", 9796},
    {"TABLEMUXTASK_MPTS_NOTIFY_PORT_END", 9827},
    {"TABLEMUXTASK_SPTS_SRV_PORT_START", 9828},
    {"TABLEMUXTASK_SPTS_SRV_PORT_END", 9955},
    {"TABLEMUXTASK_SPTS_NOTIFY_PORT_START", 9956},
    {"TABLEMUXTASK_SPTS_NOTIFY_PORT_END", 10083},
    {"TABLEMUXTASK_CAM_SRV_PORT_START", 10100},
    {"TABLEMUXTASK_CAM_SRV_PORT_END", 10107},
    {"TABLEMUXTASK_CAM_NOTIFY_PORT_START", 10108},
    {"TABLEMUXTASK_CAM_NOTIFY_PORT_END", 10115},
    {"USER_LOGS_SEND_SRV_PORT", 11000},
    {"USER_LOGS_CONFIG_SRV_PORT", 11001},
};

}  // namespace

TEST(PortPlan, MembersInDeclarationOrderWithTheirValues) {
    // Both sizes are pinned so that a member added or dropped on either side fails here, before
    // the loop compares positions.
    ASSERT_EQ(kPortPlan.size(), 47u);
    ASSERT_EQ(g::_DefaultPorts_VALUES_TO_NAMES.size(), 47u);
    // Each member is checked three ways: its name at position i, its value at position i, and the
    // name found by value in the lookup map. With 47 map entries and every lookup returning its
    // own name, all 47 values are distinct.
    for (size_t i = 0; i < kPortPlan.size(); ++i) {
        // Failures inside the loop are labelled with the member name, for example HM_WEB_SRV_PORT
        // for position 0.
        SCOPED_TRACE(kPortPlan[i].first);
        EXPECT_STREQ(g::_kDefaultPortsNames[i], kPortPlan[i].first);
        EXPECT_EQ(g::_kDefaultPortsValues[i], kPortPlan[i].second);
        auto it = g::_DefaultPorts_VALUES_TO_NAMES.find(kPortPlan[i].second);
        // ASSERT_NE returns from the whole test on the first value absent from the map, so
        // it->second below is never read from end().
        ASSERT_NE(it, g::_DefaultPorts_VALUES_TO_NAMES.end());
        EXPECT_STREQ(it->second, kPortPlan[i].first);
    }
}

TEST(PortPlan, BlocksAndPortsInsideThem) {
    // The remuxer ports 9280 to 9282 lie inside the SITASK_IP_REMUXER_NOTIFY block 9258 to 9289;
    // the map still names 9280 after the remuxer port and 9289 after the block end.
    EXPECT_STREQ(g::_DefaultPorts_VALUES_TO_NAMES.at(9280), "REMUXER_SRV_PORT");
    EXPECT_STREQ(g::_DefaultPorts_VALUES_TO_NAMES.at(9289), "SITASK_IP_REMUXER_NOTIFY_PORT_END");
    // Between the block's start 9258 and end 9289, only the three remuxer ports may have a name.
    // Every other interior value, 9259 to 9279 and 9283 to 9288, must be absent from the map, and
    // a failure prints the port.
    for (int p = 9259; p <= 9288; ++p) {
        if (p >= 9280 && p <= 9282) continue;
        EXPECT_EQ(g::_DefaultPorts_VALUES_TO_NAMES.count(p), 0u) << p;
    }

    // Expected size of each numbered block, with the ends taken from the generated constants
    // rather than from kPortPlan.
    struct Block {
        int start, end, count;
    };
    for (const Block& b : std::vector<Block>{
             {g::NIMRF_SRV_PORT_START, g::NIMRF_SRV_PORT_END, 8},
             {g::SITASK_RF_SRV_PORT_START, g::SITASK_RF_SRV_PORT_END, 8},
             {g::SITASK_IP_SRV_PORT_START, g::SITASK_IP_SRV_PORT_END, 32},
             {g::SITASK_RF_REMUXER_NOTIFY_PORT_START, g::SITASK_RF_REMUXER_NOTIFY_PORT_END, 8},
             {g::SITASK_IP_REMUXER_NOTIFY_PORT_START, g::SITASK_IP_REMUXER_NOTIFY_PORT_END, 32},
             {g::SITASK_RF_UDP_PORT_START, g::SITASK_RF_UDP_PORT_END, 8},
             {g::TABLEMUXTASK_RF_SRV_PORT_START, g::TABLEMUXTASK_RF_SRV_PORT_END, 32},
             {g::TABLEMUXTASK_RF_NOTIFY_PORT_START, g::TABLEMUXTASK_RF_NOTIFY_PORT_END, 32},
             {g::TABLEMUXTASK_MPTS_SRV_PORT_START, g::TABLEMUXTASK_MPTS_SRV_PORT_END, 32},
             {g::TABLEMUXTASK_MPTS_NOTIFY_PORT_START, g::TABLEMUXTASK_MPTS_NOTIFY_PORT_END, 32},
             {g::TABLEMUXTASK_SPTS_SRV_PORT_START, g::TABLEMUXTASK_SPTS_SRV_PORT_END, 128},
             {g::TABLEMUXTASK_SPTS_NOTIFY_PORT_START, g::TABLEMUXTASK_SPTS_NOTIFY_PORT_END, 128},
             {g::TABLEMUXTASK_CAM_SRV_PORT_START, g::TABLEMUXTASK_CAM_SRV_PORT_END, 8},
             {g::TABLEMUXTASK_CAM_NOTIFY_PORT_START, g::TABLEMUXTASK_CAM_NOTIFY_PORT_END, 8},
         }) {
        // Both ends are inclusive, so the size is end - start + 1: NIMRF 8100 to 8107 gives 8, and
        // TABLEMUXTASK_SPTS_SRV 9828 to 9955 gives 128.
        EXPECT_EQ(b.end - b.start + 1, b.count) << b.start;
    }
}

TEST(GeneralEnums, NameTables) {
    // Sizes count the named values of each enumeration; at() throws std::out_of_range for a number
    // with no name, which fails the test.
    EXPECT_EQ(g::_streamTypes_VALUES_TO_NAMES.size(), 19u);
    EXPECT_STREQ(g::_streamTypes_VALUES_TO_NAMES.at(18), "STREAM_TYPE_VIDEO_AVS3");
    EXPECT_EQ(g::_CountryCode_VALUES_TO_NAMES.size(), 16u);
    EXPECT_STREQ(g::_CountryCode_VALUES_TO_NAMES.at(15), "COUNTRY_RUSSIA");
    // ASSERT so that a table with other than its one member stops the test before at() reads it.
    ASSERT_EQ(g::_AlarmCode_VALUES_TO_NAMES.size(), 1u);
    EXPECT_STREQ(g::_AlarmCode_VALUES_TO_NAMES.at(4001), "ALARM_SEC_HW_CIMAX_ERROR");
    ASSERT_EQ(g::_SPTSNodeType_VALUES_TO_NAMES.size(), 1u);
    EXPECT_STREQ(g::_SPTSNodeType_VALUES_TO_NAMES.at(0), "SPTS_NODE_TYPE_EXTERNAL");
    EXPECT_EQ(g::_inputTypes_VALUES_TO_NAMES.size(), 4u);
    EXPECT_EQ(g::_DestVLAN_VALUES_TO_NAMES.size(), 4u);
    EXPECT_EQ(g::_outputType_VALUES_TO_NAMES.size(), 3u);
    EXPECT_EQ(g::_ipProtocol_VALUES_TO_NAMES.size(), 2u);
    EXPECT_EQ(g::_OutputSignalingStandard_VALUES_TO_NAMES.size(), 2u);
}

TEST(GeneralConstants, FourSixteenBitValues) {
    // Checked at compile time: if the generated constant stops being a 16-bit integer, the test no
    // longer builds. The four values step by 64 (1024, 1088, 1152, 1216), all within the int16_t
    // range.
    static_assert(std::is_same<decltype(g::g_general_constants.GENERAL_CONSTANT_1), int16_t>::value,
                  "i16 constant");
    EXPECT_EQ(g::g_general_constants.GENERAL_CONSTANT_1, 1024);
    EXPECT_EQ(g::g_general_constants.GENERAL_CONSTANT_2, 1088);
    EXPECT_EQ(g::g_general_constants.GENERAL_CONSTANT_3, 1152);
    EXPECT_EQ(g::g_general_constants.GENERAL_CONSTANT_4, 1216);
}

TEST(OutputAddress, DefaultWrittenWholeAndReadWithEveryFlag) {
    // No field is set, yet all five field ids are written, so none of these fields is left off the
    // wire at its default.
    const g::OutputAddress def;
    const std::string bytes = serialize(def);
    EXPECT_EQ(wireFieldIds(bytes), (std::vector<int16_t>{1, 2, 3, 4, 5}));
    const auto back = deserialize<g::OutputAddress>(bytes);
    EXPECT_EQ(back, def);
    // Reading sets the presence flag of every field it finds, so a value read from the full
    // default form has all five flags set even though def set none.
    EXPECT_TRUE(back.__isset.ipAddress && back.__isset.port && back.__isset.vlan &&
                back.__isset.sptsNodeType && back.__isset.chainId);
}

TEST(OutputAddress, UnknownFieldSkipped) {
    // sptsNodeType is left unset but, like every field here, is still written, so the read value
    // can match a in full.
    g::OutputAddress a;
    a.__set_ipAddress("239.1.2.3");
    a.__set_port(5000);
    a.__set_vlan(g::VLAN_EXTERNAL11);
    a.__set_chainId(3);
    // The bytes gain a field with id 6, beyond the five that OutputAddress declares, and the C++
    // reader must skip it and still produce a.
    EXPECT_EQ(deserialize<g::OutputAddress>(withUnknownFields(serialize(a), 6)), a);
}

TEST(OutputAddress, PythonRoundTrip) {
    TempDir dir;
    g::OutputAddress a;
    a.__set_ipAddress("239.10.0.1");
    a.__set_port(1234);
    a.__set_vlan(g::VLAN_EXTERNAL12);
    a.__set_sptsNodeType(g::SPTS_NODE_TYPE_EXTERNAL);
    // A negative chainId checks that the signed 32-bit field keeps its sign between the two
    // languages.
    a.__set_chainId(-2);
    g::OutputAddress back;
    // The expected Python text gives sptsNodeType as 0, the number the name table assigns to
    // SPTS_NODE_TYPE_EXTERNAL.
    EXPECT_TRUE(pythonRoundTrip(
        dir, a, "general.OutputAddress",
        "general.OutputAddress(ipAddress='239.10.0.1', port=1234, vlan=general.DestVLAN.VLAN_EXTERNAL12,"
        " sptsNodeType=0, chainId=-2)",
        back));
    EXPECT_EQ(back, a);

    // Python skips fields it does not know as well.
    EXPECT_TRUE(pythonReads(dir, withUnknownFields(serialize(a), 6), "general.OutputAddress",
                            "general.OutputAddress(ipAddress='239.10.0.1', port=1234, vlan=3,"
                            " sptsNodeType=0, chainId=-2)"));
}
