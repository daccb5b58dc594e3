// Module management types: wire form, name tables, the stored upgrade
// state document, exception texts; and the types the database-manager
// services carry.

#include "module_constants.h"
#include "module_types.h"
#include "remuxercore_types.h"
#include "roundtrip_common.h"
#include "zvkserver_email_types.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace m = vornal::thrift::module;
namespace r = vornal::thrift::remuxer;
using namespace vornal::test::idl;

TEST(ModuleTypes, NameTablesAndConstant) {
    // ModuleSlot has 11 named values; 255 is SLOT_ALL and 10 has no name, so the values are not a
    // plain run from 0 to 10.
    EXPECT_EQ(m::_ModuleSlot_VALUES_TO_NAMES.size(), 11u);
    EXPECT_STREQ(m::_ModuleSlot_VALUES_TO_NAMES.at(255), "SLOT_ALL");
    EXPECT_EQ(m::_ModuleSlot_VALUES_TO_NAMES.count(10), 0u);
    EXPECT_EQ(m::_ModuleUpdateState_VALUES_TO_NAMES.size(), 13u);
    EXPECT_STREQ(m::_ModuleUpdateState_VALUES_TO_NAMES.at(12), "MODULE_UPDATE_STATE_REBOOTING");
    EXPECT_EQ(m::_ModuleUpdateBootState_VALUES_TO_NAMES.size(), 6u);
    EXPECT_EQ(m::_EITWorkingMode_VALUES_TO_NAMES.size(), 4u);
    EXPECT_EQ(m::g_module_constants.CONTROLLER_MODULE_SLOT, 1);
}

TEST(ModuleTypes, MistypedAndUnknownFieldsAreSkipped) {
    // Field 5 arriving as a string is skipped; an unknown field 6 is dropped.
    m::ModuleId id;
    id.__set_model("MODEL-A");
    id.__set_lifetimeHours(1234);
    // Field 5, the lifetimeHours field, is rewritten with a string wire type. The reader skips a
    // field whose wire type does not match, leaving 0 and a clear presence flag, while model is
    // still read.
    const auto retyped = deserialize<m::ModuleId>(withFieldRetyped(serialize(id), 5));
    EXPECT_EQ(retyped.lifetimeHours, 0);
    EXPECT_FALSE(retyped.__isset.lifetimeHours);
    EXPECT_EQ(retyped.model, "MODEL-A");
    // An added field 6, one past ModuleId's last id, is dropped and the rest reads back equal to
    // id.
    EXPECT_EQ(deserialize<m::ModuleId>(withUnknownFields(serialize(id), 6)), id);
}

// An enumeration field takes any number without a range check.  (Numbers
// beyond the enumeration's bit range, such as 42 here, cannot be held by
// the generated plain enumeration without undefined behaviour, so the
// undeclared value used is 13.)
TEST(ModuleTypes, UndeclaredStateIsKeptAndPrintedAsNumber) {
    m::ModuleUpdateInfo info;
    // 13 is one past MODULE_UPDATE_STATE_REBOOTING at 12 and has no name; the cast stores it
    // without any check.
    info.__set_updateState(static_cast<m::ModuleUpdateState>(13));
    const auto back = deserialize<m::ModuleUpdateInfo>(serialize(info));
    EXPECT_EQ(static_cast<int>(back.updateState), 13);
    // Writing the read value gives the same bytes as the original, so the number survives a full
    // trip unchanged.
    EXPECT_EQ(serialize(back), serialize(info));
    EXPECT_EQ(m::_ModuleUpdateState_VALUES_TO_NAMES.count(13), 0u);
    std::ostringstream text;
    // With no name for 13, the printer falls back to the number, so the text holds updateState=13.
    text << back;
    EXPECT_NE(text.str().find("updateState=13"), std::string::npos) << text.str();
}

// The management task keeps its upgrade state as a Thrift JSON document.
TEST(ModuleTypes, StoredUpdateInfoDocument) {
    m::ModuleUpdateInfo info;
    info.__set_initUpdateState(m::MODULE_UPDATE_STATE_NOT_UPDATING);
    info.__set_initUpdateBootState(m::MODULE_UPDATE_BOOT_NORMAL);
    info.__set_updateState(m::MODULE_UPDATE_STATE_BACKUP_FINISHED);
    // The Thrift JSON protocol keys each field by its id and tags its type, so the document
    // records the three states as the numbers 0, 1 and 4, with no names. Renumbering these
    // enumerations would change what stored documents mean.
    EXPECT_EQ(serialize(info, Proto::Json), R"({"1":{"i32":0},"2":{"i32":1},"3":{"i32":4}})");

    TempDir dir;
    m::ModuleUpdateInfo back;
    // The same round trip with Python, using the JSON protocol on both sides.
    ASSERT_TRUE(pythonRoundTrip(dir, info, "module.ModuleUpdateInfo",
                                "module.ModuleUpdateInfo(initUpdateState=0, initUpdateBootState=1,"
                                " updateState=4)",
                                back, Proto::Json));
    EXPECT_EQ(back, info);

    // A document that Python wrote from its own value reads back in C++.
    const auto fromPy = deserialize<m::ModuleUpdateInfo>(
        pythonWrite(dir, "module.ModuleUpdateInfo",
                    "module.ModuleUpdateInfo(initUpdateState=module.ModuleUpdateState."
                    "MODULE_UPDATE_STATE_UPGRADE_STARTED, initUpdateBootState=3, updateState=12)",
                    Proto::Json),
        Proto::Json);
    EXPECT_EQ(fromPy.initUpdateState, m::MODULE_UPDATE_STATE_UPGRADE_STARTED);
    // The number 3 that Python wrote maps to MODULE_UPDATE_BOOT_FROM_ROLLBACK, and 12 maps to
    // MODULE_UPDATE_STATE_REBOOTING.
    EXPECT_EQ(fromPy.initUpdateBootState, m::MODULE_UPDATE_BOOT_FROM_ROLLBACK);
    EXPECT_EQ(fromPy.updateState, m::MODULE_UPDATE_STATE_REBOOTING);
}

TEST(ModuleTypes, StatusPythonRoundTrip) {
    TempDir dir;
    m::ModuleUpdateStatus st;
    // Nested members are set in place; moduleId and updateInfo are written even at their defaults,
    // as the ModuleUpdateStatus layout 1:12 2:12 shows.
    st.moduleId.__set_model("M");
    st.moduleId.__set_serialNumber("SN-1");
    st.moduleId.__set_hwVersion("2");
    st.moduleId.__set_swVersion("3.1.0");
    // 70000 is beyond the 16-bit range, so it checks that the field is carried as a 32-bit
    // integer, matching its 5:8 layout.
    st.moduleId.__set_lifetimeHours(70000);
    // Only updateState is set. The other two states print as 0 in the Python text, and
    // MODULE_UPDATE_STATE_TAG_FINISH prints as 11.
    st.updateInfo.__set_updateState(m::MODULE_UPDATE_STATE_TAG_FINISH);
    m::ModuleUpdateStatus back;
    EXPECT_TRUE(pythonRoundTrip(
        dir, st, "module.ModuleUpdateStatus",
        "module.ModuleUpdateStatus(moduleId=module.ModuleId(model='M', serialNumber='SN-1',"
        " hwVersion='2', swVersion='3.1.0', lifetimeHours=70000),"
        " updateInfo=module.ModuleUpdateInfo(initUpdateState=0, initUpdateBootState=0, updateState=11))",
        back));
    EXPECT_EQ(back, st);
}

TEST(ModuleTypes, ExceptionText) {
    // Neither exception sets a message, so what() gives the generic text built from the type name
    // with empty parentheses.
    EXPECT_STREQ(m::NoInfoAvailable().what(), "TException - service has thrown: NoInfoAvailable()");
    EXPECT_STREQ(m::FsckNeeded().what(), "TException - service has thrown: FsckNeeded()");
}

TEST(EmailTypes, PythonRoundTrip) {
    TempDir dir;
    vornal::thrift::zvkserver::email::Email e;
    e.__set_toAddresses({"a@example.org", "b@example.org"});
    e.__set_subject("Alarm");
    // The body holds a real newline. Python's repr shows it as \n, which the C++ literal of the
    // expected text writes as \\n.
    e.__set_body("line 1\nline 2");
    vornal::thrift::zvkserver::email::Email back;
    EXPECT_TRUE(pythonRoundTrip(dir, e, "zvkserver_email.Email",
                                "zvkserver_email.Email(toAddresses=['a@example.org', 'b@example.org'],"
                                " subject='Alarm', body='line 1\\nline 2')",
                                back));
    EXPECT_EQ(back, e);

    // No recipients travel as an empty list.
    EXPECT_EQ(wireFields(serialize(vornal::thrift::zvkserver::email::Email()))[0], (WireField{1, 15}));
}

TEST(RemuxerTypes, ConfigOptionalFieldsAndSmallIntegers) {
    r::remuxerConfig def;
    // A default value does not write ids 15 to 18; in the Python text below, nit and remuxedPIDs,
    // which are never set, print as None.
    EXPECT_EQ(wireFieldIds(serialize(def)),
              (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 19}));
    EXPECT_EQ(deserialize<r::remuxerConfig>(serialize(def)), def);

    r::remuxerConfig c;
    c.__set_countryCode("ESP");
    c.__set_preferredlanguages({"spa", "eng"});
    c.__set_epgDepth(3);
    c.streamingInterface.__set_IpAddress("10.1.1.1");
    // 200 does not fit in int8_t; the cast wraps it to 200 - 256 = -56, which is what Python
    // prints as ipTTL.
    c.streamingInterface.__set_ipTTL(static_cast<int8_t>(200));
    r::remuxedService rs;
    // 0x9000 is 36864, above the int16_t maximum, so it is stored as 36864 - 65536 = -28672, which
    // Python prints as -0x7000.
    rs.__set_inputService(static_cast<int16_t>(0x9000));
    rs.__set_routing(2);
    // A negative map key, -5, checks that signed 16-bit keys survive the trip.
    c.__set_remuxedServices({{static_cast<int16_t>(-5), rs}});
    r::camChainConfig cc;
    cc.__set_watchdogMode(r::RESET_IF_ALL_SERVICES_FAIL);
    c.__set_camChains({{1, cc}});
    // A default LocalTimeOffset; its Python form shows daylightSavingTimeActive=True, the default
    // that this structure carries.
    c.__set_ltolist({vornal::thrift::dvb_tables::LocalTimeOffset()});

    TempDir dir;
    r::remuxerConfig back;
    ASSERT_TRUE(pythonRoundTrip(
        dir, c, "remuxercore.remuxerConfig",
        "remuxercore.remuxerConfig(autoBlockData=False, autoBlockTeletext=False,"
        " autoBlockSubtitles=False, autoDecryptData=False, autoDecryptTeletext=False,"
        " autoDecryptSubtitles=False, ciPlusUri=False, LgTvMode=False, countryCode='ESP',"
        " preferredlanguages=['spa', 'eng'], epgDepth=3,"
        " streamingInterface=remuxercore.IpInterface(enabled=False, useDHCP=False,"
        "  IpAddress='10.1.1.1', IpNetmask='', IpGateway='', ipTTL=-56),"
        " inputMuxes={}, outputMuxes={}, nit=None,"
        " ltolist=[dvb_tables.LocalTimeOffset(countryCode='', regionId=0, ltoPolarity=0, lto=0,"
        "  utcTimeOfChange=0, ltoNext=0, daylightSavingTimeActive=True)],"
        " remuxedPIDs=None,"
        " remuxedServices={-5: remuxercore.remuxedService(inputService=-0x7000, routing=2)},"
        " camChains={1: remuxercore.camChainConfig(watchdogMode=2)})",
        back));
    EXPECT_EQ(back, c);
    // nit was never set, and the round trip leaves it unset.
    EXPECT_FALSE(back.__isset.nit);
    // Reading the signed field back as uint16_t restores 0x9000, so the bits are unchanged.
    EXPECT_EQ(static_cast<uint16_t>(back.remuxedServices.at(-5).inputService), 0x9000);
}

TEST(RemuxerTypes, StatusAndBitratesPythonRoundTrip) {
    TempDir dir;
    r::remuxerStatus st;
    st.__set_servicesReady(true);
    r::remuxerStatus stBack;
    EXPECT_TRUE(pythonRoundTrip(dir, st, "remuxercore.remuxerStatus",
                                "remuxercore.remuxerStatus(servicesReady=True, Inputs={}, Outputs={})",
                                stBack));
    EXPECT_EQ(stBack, st);

    r::remuxerBitrates br;
    r::ServiceBitrates sb;
    sb.__set_peakBitrateKbps(9000);
    sb.__set_minBitrateKbps(1000);
    sb.__set_meanBitrateKbps(4000);
    // operator[] creates input 3 and service 0x1234 on the way, so no explicit inserts are needed.
    br.InputBitrates[3].Services[0x1234] = sb;
    // Touching input 4 leaves an entry with an empty Services map; it must round-trip as
    // Services={} rather than disappear.
    br.InputBitrates[4];  // an input with no services
    r::remuxerBitrates brBack;
    EXPECT_TRUE(pythonRoundTrip(
        dir, br, "remuxercore.remuxerBitrates",
        "remuxercore.remuxerBitrates(InputBitrates={"
        " 3: remuxercore.ioBitrateReport(Services={0x1234: remuxercore.ServiceBitrates("
        "   peakBitrateKbps=9000, minBitrateKbps=1000, meanBitrateKbps=4000)}),"
        " 4: remuxercore.ioBitrateReport(Services={})})",
        brBack));
    EXPECT_EQ(brBack, br);
}
