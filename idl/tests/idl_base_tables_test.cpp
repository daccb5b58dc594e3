// DVB table structures, FPGA output types and output table files: optional
// fields and their flags on the wire, nested tables, maps, binary section
// data, and the Thrift JSON documents stored for the output tables.

#include "common_fpga_constants.h"
#include "common_fpga_types.h"
#include "dvb_tables_types.h"
#include "out_tables_types.h"
#include "roundtrip_common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace t = vornal::thrift::dvb_tables;
namespace f = vornal::thrift::common_fpga;
using namespace vornal::test::idl;
using apache::thrift::protocol::T_STRUCT;

namespace {

// Exercises the generated Thrift types for DVB tables, FPGA output structures and stored
// output-table files using the helpers from roundtrip_common.h. Each test builds an object,
// serializes it with the default protocol or with Proto::Json, and checks the field ids and wire
// types written through wireFieldIds and wireFields. Objects are read back with deserialize into a
// fresh object, or with deserializeInto into one that already holds values. Python round trips
// pass a TempDir, the object and the expected Python expression to pythonRoundTrip, which must
// return true before the objects are compared. descriptor, sdt and kPySdtOther build shared
// fixtures and their matching Python text.
t::Descriptor descriptor(int tag, const std::string& data) {
    t::Descriptor d;
    d.__set_tag(tag);
    d.__set_data(data);
    return d;
}

// Fixes version 3, currentNext, eitPresent and runningStatus 4, and gives the SDT a single service
// with one descriptor. Only the table id, extension (tsid), original network id and service id
// vary, so callers must fill kPySdtOther with the same tsid, onid and sid to get matching text.
t::SDT sdt(int tableId, int tsid, int onid, int sid) {
    t::SDTService s;
    s.__set_serviceId(sid);
    s.__set_eitPresent(true);
    s.__set_runningStatus(4);
    // The length is passed explicitly because the bytes contain a zero byte; a plain C-string
    // constructor would stop there and shorten the data.
    s.__set_descriptors({descriptor(0x48, std::string("\x01\x00\x03One", 6))});
    t::SDT x;
    x.__set_tableId(tableId);
    x.__set_extension(tsid);
    x.__set_version(3);
    x.__set_currentNext(true);
    x.__set_origNetworkId(onid);
    x.__set_services({s});
    return x;
}

// Python repr of an sdt(0x46, ...) result: unset booleans print as False, and the table id is
// fixed at 0x46. Use it only with SDTs built with that table id. The three %d slots take
// extension, origNetworkId and serviceId in that order.
const char* kPySdtOther =
    "dvb_tables.SDT(tableId=0x46, extension=%d, version=3, currentNext=True, origNetworkId=%d,"
    " services=[dvb_tables.SDTService(serviceId=%d, eitSchedule=False, eitPresent=True,"
    " runningStatus=4, freeCA=False,"
    " descriptors=[dvb_tables.Descriptor(tag=0x48, data=b'\\x01\\x00\\x03One')])])";

// Expects exactly three int conversions in fmt; snprintf truncates anything past the 1024-byte
// buffer.
std::string format(const char* fmt, int a, int b, int c) {
    char buf[1024];
    snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

}  // namespace

// A PMTES starts with iPid flagged and set to 32767, so a default PMT writes all seven of its
// fields.
TEST(DvbTables, PmtSecondPidsStartSetAndTravel) {
    t::PMTES es;
    EXPECT_TRUE(es.__isset.iPid);
    EXPECT_EQ(es.iPid, 32767);
    t::PMT pmt;
    EXPECT_EQ(wireFieldIds(serialize(pmt)), (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7}));

    // A cleared flag keeps field 7 off the wire; a fresh reader keeps its default.
    es.__isset.iPid = false;
    // The three fields that remain are the ones PMTES always writes.
    EXPECT_EQ(wireFieldIds(serialize(es)), (std::vector<int16_t>{1, 2, 3}));
    // The fresh reader already has iPid flagged with its default, so the missing field 7 leaves
    // the flag raised. Equality compares that flag, so back differs from es.
    const auto back = deserialize<t::PMTES>(serialize(es));
    EXPECT_TRUE(back.__isset.iPid);
    EXPECT_FALSE(back == es);

    // Field 7 with another wire type is skipped; the value and flag stay.
    t::PMTES held;
    held.__set_iPid(100);
    // The source is a default PMTES, which writes field 7 because its flag starts raised;
    // withFieldRetyped gives that field a different wire type, so the reader skips it.
    deserializeInto(withFieldRetyped(serialize(t::PMTES()), 7), held);
    EXPECT_EQ(held.iPid, 100);
    EXPECT_TRUE(held.__isset.iPid);
}

// By default only pat, sdt and pmt (ids 1–3) are written; the optional tables need their parent
// flag.
TEST(DvbTables, OutputTableSetWritesOptionalTablesOnlyWhenFlagged) {
    t::DVBOutputTables set;
    EXPECT_EQ(wireFieldIds(serialize(set)), (std::vector<int16_t>{1, 2, 3}));

    // __set_networkId raises only nit's own flag, not set.__isset.nit, so serialization still
    // leaves nit out.
    set.nit.__set_networkId(7);  // stored without the setter: still absent
    EXPECT_EQ(wireFieldIds(serialize(set)), (std::vector<int16_t>{1, 2, 3}));

    // An empty list still counts as present once its setter has run.
    set.__set_sdtOthers({});
    set.__set_vct(t::VCT());
    // 12 and 15 are Thrift's struct and list type codes: field 6 (sdtOthers) is a list and field 8
    // (vct) is a struct.
    EXPECT_EQ(wireFields(serialize(set)),
              (std::vector<WireField>{{1, 12}, {2, 12}, {3, 12}, {6, 15}, {8, 12}}));
    const auto back = deserialize<t::DVBOutputTables>(serialize(set));
    EXPECT_TRUE(back.__isset.sdtOthers);
    EXPECT_TRUE(back.sdtOthers.empty());
    EXPECT_FALSE(back.__isset.nit);
    EXPECT_FALSE(back.__isset.cat);

    // Differences in an unset optional table do not count.
    t::DVBOutputTables a, b;
    // The generated equality skips unset optional fields, so a change inside the unset mgt leaves
    // a and b equal.
    b.mgt.__set_protocol(9);
    EXPECT_EQ(a, b);
}

// item is a map of maps, so std::map orders the outer keys whatever the insertion order: key 2
// comes first even though 9 was inserted first.
TEST(DvbTables, EventTablesKeepKeyOrderAndWideTimes) {
    t::EITTable_s s;
    t::EIT e;
    e.__set_tableId(0x4e);
    t::EITEvent ev;
    // 0xE4B0123000 needs 40 bits, so the round trip also checks that startTime is carried wider
    // than 32 bits.
    ev.__set_startTime(0xE4B0123000LL);  // 40-bit MJD + BCD time
    e.__set_events({ev});
    s.item[9][0x50] = e;
    s.item[2][0x4e] = e;
    s.item[2][0x4f] = e;
    const auto back = deserialize<t::EITTable_s>(serialize(s));
    EXPECT_EQ(back, s);
    EXPECT_EQ(back.item.begin()->first, 2);
    EXPECT_EQ(back.item.at(9).at(0x50).events.at(0).startTime, 0xE4B0123000LL);
}

TEST(DvbTables, PythonRoundTripOfAFullOutputSet) {
    TempDir dir;
    t::DVBOutputTables set;
    t::PATProgram p0, p1;
    p0.__set_number(0);
    p0.__set_pid(16);
    p1.__set_number(0x1234);
    p1.__set_pid(0x100);
    set.pat.__set_tsid(1);
    set.pat.__set_programs({p0, p1});
    set.sdt = sdt(0x42, 1, 0x22d4, 0x1234);
    t::PMTES es;
    es.__set_type(0x1b);
    es.__set_pid(0x101);
    // With the flag cleared, C++ leaves iPid off the wire, and the Python side fills in its
    // default of 32767 (see the note below).
    es.__isset.iPid = false;
    set.pmt.__set_programNumber(0x1234);
    set.pmt.__set_pcrPid(0x101);
    set.pmt.__set_es({es});
    t::NITTS ts;
    ts.__set_tsid(1);
    ts.__set_origNetworkId(0x22d4);
    t::NIT nit;
    nit.__set_tableId(0x40);
    nit.__set_networkId(0x3001);
    // Checks that a negative version survives both readers.
    nit.__set_version(-1);
    nit.__set_ts({ts});
    set.__set_nit(nit);
    set.__set_sdtOthers({sdt(0x46, 2, 0x22d4, 7)});
    t::VCTChannel ch;
    // The name has an embedded zero byte, so the length is given explicitly; Python shows it as
    // 'K\x00Z'.
    ch.__set_short_name(std::string("K\0Z", 3));
    // 0x100000001 is one more than 2^32, so a 32-bit carrier_freq would lose the top bit.
    ch.__set_carrier_freq(0x1'0000'0001LL);
    ch.__set_hide_guide(true);
    t::VCT vct;
    vct.__set_tableId(0xc9);
    vct.__set_cable_vct(true);
    vct.__set_vctchannels({ch});
    set.__set_vct(vct);

    // Unset optional tables print as None. The PMT's iPid and iPcrPid print as 32767 because
    // Python holds the default value rather than a flag.
    const std::string py =
        "dvb_tables.DVBOutputTables("
        " pat=dvb_tables.PAT(tsid=1, version=0, currentNext=False, programs=["
        "  dvb_tables.PATProgram(number=0, pid=16), dvb_tables.PATProgram(number=0x1234, pid=0x100)]),"
        " sdt=dvb_tables.SDT(tableId=0x42, extension=1, version=3, currentNext=True, origNetworkId=0x22d4,"
        "  services=[dvb_tables.SDTService(serviceId=0x1234, eitSchedule=False, eitPresent=True,"
        "  runningStatus=4, freeCA=False,"
        "  descriptors=[dvb_tables.Descriptor(tag=0x48, data=b'\\x01\\x00\\x03One')])]),"
        " pmt=dvb_tables.PMT(programNumber=0x1234, version=0, currentNext=False, pcrPid=0x101,"
        "  descriptors=[], es=[dvb_tables.PMTES(type=0x1b, pid=0x101, descriptors=[], iPid=32767)],"
        "  iPcrPid=32767),"
        " nit=dvb_tables.NIT(tableId=0x40, extension=0, networkId=0x3001, version=-1, currentNext=False,"
        "  descriptors=[], ts=[dvb_tables.NITTS(tsid=1, origNetworkId=0x22d4, descriptors=[])]),"
        " cat=None, sdtOthers=[" + format(kPySdtOther, 2, 0x22d4, 7) + "], mgt=None,"
        " vct=dvb_tables.VCT(tableId=0xc9, extension=0, version=0, currentNext=False, protocol=0,"
        "  cable_vct=True, descriptors=[], vctchannels=[dvb_tables.VCTChannel(short_name='K\\x00Z',"
        "  major_number=0, minor_number=0, modulation=0, carrier_freq=0x100000001, channel_tsid=0,"
        "  program_number=0, etm_location=0, access_controlled=False, path_select=False,"
        "  out_of_band=False, hidden=False, hide_guide=True, service_type=0, source_id=0,"
        "  descriptors=[])]))";
    t::DVBOutputTables back;
    ASSERT_TRUE(pythonRoundTrip(dir, set, "dvb_tables.DVBOutputTables", py, back));
    // Python has no flag for iPid: it writes the default it holds.
    set.pmt.es[0].__set_iPid(32767);
    EXPECT_EQ(back, set);
    EXPECT_FALSE(back.__isset.cat);
    EXPECT_FALSE(back.__isset.mgt);
}

// daylightSavingTimeActive is never set here, yet the Python text expects True, so the default on
// both sides has to be true.
TEST(DvbTables, PythonRoundTripOfTimeAndAtscTables) {
    TempDir dir;
    t::LocalTimeOffset lto;
    lto.__set_countryCode("ESP");
    lto.__set_regionId(63);
    lto.__set_ltoPolarity(1);
    lto.__set_lto(0x0130);
    lto.__set_utcTimeOfChange(0xE4B0020000LL);
    lto.__set_ltoNext(0x0230);
    t::LocalTimeOffset ltoBack;
    EXPECT_TRUE(pythonRoundTrip(
        dir, lto, "dvb_tables.LocalTimeOffset",
        "dvb_tables.LocalTimeOffset(countryCode='ESP', regionId=63, ltoPolarity=1, lto=0x130,"
        " utcTimeOfChange=0xE4B0020000, ltoNext=0x230, daylightSavingTimeActive=True)",
        ltoBack));
    EXPECT_EQ(ltoBack, lto);

    t::MGTTBL tbl;
    tbl.__set_table_type(0x100);
    tbl.__set_table_type_pid(0x1d00);
    // Checks that a negative byte count survives the round trip.
    tbl.__set_number_bytes(-1);
    t::MGT mgt;
    mgt.__set_tableId(0xc7);
    mgt.__set_mgttbls({tbl});
    t::MGT mgtBack;
    EXPECT_TRUE(pythonRoundTrip(
        dir, mgt, "dvb_tables.MGT",
        "dvb_tables.MGT(tableId=0xc7, extension=0, version=0, currentNext=False, tableIdExt=0,"
        " protocol=0, mgttbls=[dvb_tables.MGTTBL(table_type=0x100, table_type_pid=0x1d00,"
        " table_type_version=0, number_bytes=-1, descriptors=[])], descriptors=[])",
        mgtBack));
    EXPECT_EQ(mgtBack, mgt);

    t::RRT rrt;
    rrt.__set_protocol(1);
    // A default RRT skips field 6, so that field must be optional and unset.
    EXPECT_EQ(wireFieldIds(serialize(rrt)), (std::vector<int16_t>{1, 2, 3, 4, 5, 7}));
    t::AEIT aeit;
    // The seventh field that a default AEIT writes is field 7, a list (15).
    EXPECT_EQ(wireFields(serialize(aeit))[6], (WireField{7, 15}));
    t::ETT ett;
    // etm_id = 0x123456789, which needs more than 32 bits.
    ett.__set_etm_id(0x1'2345'6789LL);
    ett.__set_etm_data("text");
    t::ETT ettBack;
    EXPECT_TRUE(pythonRoundTrip(dir, ett, "dvb_tables.ETT",
                                "dvb_tables.ETT(tableId=0, extension=0, version=0, currentNext=False,"
                                " protocol=0, etm_id=0x123456789, etm_data='text', descriptors=[])",
                                ettBack));
    EXPECT_EQ(ettBack, ett);
}

// Field 6 (CAT) is optional: a default OutputTables writes 1–5 and 7, and CAT joins them only
// after __set_CAT, even with an empty list.
TEST(CommonFpga, CatWrittenOnlyAfterItsSetter) {
    f::OutputTables o;
    EXPECT_EQ(wireFieldIds(serialize(o)), (std::vector<int16_t>{1, 2, 3, 4, 5, 7}));
    o.__set_CAT({});
    EXPECT_EQ(wireFieldIds(serialize(o)), (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7}));

    // A reader without field 6 keeps what it held.
    f::OutputTables held;
    held.__set_CAT({"x"});
    // deserializeInto does not reset the target first, so a document without field 6 leaves held's
    // CAT value and flag as they were.
    deserializeInto(serialize(f::OutputTables()), held);
    EXPECT_TRUE(held.__isset.CAT);
    EXPECT_EQ(held.CAT, std::vector<std::string>{"x"});
}

// -128 and 127 are the ends of the signed byte range. Both fields are written with wire type 3
// (Thrift byte) and come back unchanged.
TEST(CommonFpga, ByteFieldsTravelAsOneByte) {
    f::FPGAChannelDef c;
    c.__set_nTSPakets(-128);
    c.__set_active(127);
    const std::string bytes = serialize(c);
    const auto fields = wireFields(bytes);
    // fields[2] and fields[3] are the third and fourth fields written, which are ids 3 and 4.
    EXPECT_EQ(fields[2], (WireField{3, 3}));
    EXPECT_EQ(fields[3], (WireField{4, 3}));
    EXPECT_EQ(deserialize<f::FPGAChannelDef>(bytes), c);
}

TEST(CommonFpga, ConstantsAreSingleBits) {
    const auto& k = f::g_common_fpga_constants;
    const std::vector<int32_t> got = {k.COMMON_FPGA_FLAG_0, k.COMMON_FPGA_FLAG_1, k.COMMON_FPGA_FLAG_2,
                                      k.COMMON_FPGA_FLAG_3, k.COMMON_FPGA_FLAG_4, k.COMMON_FPGA_FLAG_5,
                                      k.COMMON_FPGA_FLAG_6, k.COMMON_FPGA_FLAG_7, k.COMMON_FPGA_FLAG_8,
                                      k.COMMON_FPGA_FLAG_9};
    // Each flag is a distinct power of two, from 2^0 to 2^9, so the flags can be ORed together
    // without overlap.
    EXPECT_EQ(got, (std::vector<int32_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512}));
}

TEST(CommonFpga, PythonRoundTrip) {
    TempDir dir;
    f::ServiceConfiguration sc;
    sc.serv.__set_sid(5);
    sc.serv.__set_name("S");
    f::PIDItem pid;
    pid.__set_iPID(0x100);
    pid.__set_oPID(0x200);
    pid.__set_attr(3);
    sc.sptsconf.__set_pidList({pid});
    sc.sptsconf.outputTables.__set_uniqueSID(77);
    sc.sptsconf.outputTables.__set_sid(5);
    // The binary entries include a leading zero byte (explicit length 4) and an empty string;
    // Python shows them as bytes, b'\x00\xb0\x0d\x00' and b''.
    sc.sptsconf.outputTables.__set_PAT({std::string("\x00\xb0\x0d\x00", 4), ""});
    sc.sptsconf.outputTables.__set_CAT({std::string("\x01\x00", 2)});
    // iPcrPid is left off the wire; Python writes back its default 32767, which the setter below
    // restores before the comparison.
    sc.sptsconf.outputTables.dvbOutputTables.pmt.__isset.iPcrPid = false;

    const std::string py =
        "common_fpga.ServiceConfiguration("
        " serv=dvb.Service(sid=5, name='S', type=0, encrypted=False, elementaryStreams=[], caids=[]),"
        " sptsconf=common_fpga.SPTSConfiguration("
        "  pidList=[common_fpga.PIDItem(iPID=0x100, oPID=0x200, attr=3)],"
        "  outputTables=common_fpga.OutputTables(uniqueSID=77, sid=5, PAT=[b'\\x00\\xb0\\x0d\\x00', b''],"
        "   SDT=[], PMT=[], CAT=[b'\\x01\\x00'],"
        "   dvbOutputTables=dvb_tables.DVBOutputTables("
        "    pat=dvb_tables.PAT(tsid=0, version=0, currentNext=False, programs=[]),"
        "    sdt=dvb_tables.SDT(tableId=0, extension=0, version=0, currentNext=False,"
        "     origNetworkId=0, services=[]),"
        "    pmt=dvb_tables.PMT(programNumber=0, version=0, currentNext=False, pcrPid=0,"
        "     descriptors=[], es=[], iPcrPid=32767)))))";
    f::ServiceConfiguration back;
    ASSERT_TRUE(pythonRoundTrip(dir, sc, "common_fpga.ServiceConfiguration", py, back));
    sc.sptsconf.outputTables.dvbOutputTables.pmt.__set_iPcrPid(32767);
    EXPECT_EQ(back, sc);

    f::FPGAChannelDef c;
    c.output.__set_ipAddress("10.0.0.1");
    c.output.__set_port(2000);
    // The Python expression expects VLAN_INTERNAL as the number 1.
    c.output.__set_vlan(vornal::thrift::general::VLAN_INTERNAL);
    c.__set_srcPort(1248);
    c.__set_nTSPakets(7);
    // active = -1 checks a negative value in a byte field.
    c.__set_active(-1);
    f::FPGAChannelDef cback;
    EXPECT_TRUE(pythonRoundTrip(dir, c, "common_fpga.FPGAChannelDef",
                                "common_fpga.FPGAChannelDef(output=general.OutputAddress("
                                "ipAddress='10.0.0.1', port=2000, vlan=1, sptsNodeType=0, chainId=0),"
                                " srcPort=1248, nTSPakets=7, active=-1)",
                                cback));
    EXPECT_EQ(cback, c);
}

// The stored documents of the output tables are Thrift JSON; the reader of
// the stored rows may be another language's Thrift.
TEST(OutTables, JsonDocumentsRoundTripWithPython) {
    TempDir dir;
    t::sdtOthers_file others;
    // Two SDTs with different tsid, onid and sid, each paired with a formatted kPySdtOther entry.
    others.__set_sdtOthers({sdt(0x46, 2, 0x22d4, 7), sdt(0x46, 3, 0x22d5, 9)});
    t::sdtOthers_file othersBack;
    ASSERT_TRUE(pythonRoundTrip(dir, others, "out_tables.sdtOthers_file",
                                "out_tables.sdtOthers_file(sdtOthers=[" +
                                    format(kPySdtOther, 2, 0x22d4, 7) + ", " +
                                    format(kPySdtOther, 3, 0x22d5, 9) + "])",
                                othersBack, Proto::Json));
    EXPECT_EQ(othersBack, others);

    // A default entry carries daylightSavingTimeActive true; the document
    // outgrows the writer's initial 1024-byte buffer.
    t::ltolist_file ltos;
    // Forty entries each carry only countryCode and regionId; every other field keeps its default.
    for (int region = 0; region < 40; ++region) {
        t::LocalTimeOffset l;
        l.__set_countryCode("PRT");
        l.__set_regionId(static_cast<int16_t>(region));
        ltos.ltolist.push_back(l);
    }
    // push_back bypasses __set_ltolist, so the flag is raised by hand to match a set list.
    ltos.__isset.ltolist = true;
    const std::string doc = serialize(ltos, Proto::Json);
    EXPECT_GT(doc.size(), 1024u);
    // Thrift JSON writes booleans as {"tf":1}; field 7 is daylightSavingTimeActive, the seventh
    // field in the Python text.
    EXPECT_NE(doc.find(R"("7":{"tf":1})"), std::string::npos) << doc.substr(0, 200);
    std::string py = "out_tables.ltolist_file(ltolist=[";
    for (int region = 0; region < 40; ++region)
        py += "dvb_tables.LocalTimeOffset(countryCode='PRT', regionId=" + std::to_string(region) +
              ", ltoPolarity=0, lto=0, utcTimeOfChange=0, ltoNext=0, daylightSavingTimeActive=True),";
    py += "])";
    t::ltolist_file ltosBack;
    ASSERT_TRUE(pythonRoundTrip(dir, ltos, "out_tables.ltolist_file", py, ltosBack, Proto::Json));
    EXPECT_EQ(ltosBack, ltos);
}

TEST(OutTables, FieldThatIsNotAListIsSkipped) {
    t::sdtOthers_file f1;
    // Field 1 arrives as an i32 rather than a list, so the reader skips it and sdtOthers stays
    // empty with its flag off.
    deserializeInto(std::string(R"({"1":{"i32":5}})"), f1, Proto::Json);
    EXPECT_TRUE(f1.sdtOthers.empty());
    EXPECT_FALSE(f1.__isset.sdtOthers);

    // An empty list is present: read back empty with its flag raised.
    t::sdtOthers_file empty;
    empty.__set_sdtOthers({});
    const auto back = deserialize<t::sdtOthers_file>(serialize(empty, Proto::Json), Proto::Json);
    EXPECT_TRUE(back.__isset.sdtOthers);
}
