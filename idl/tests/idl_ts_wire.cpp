// Wire form of the structures of the PSI/SI task, remultiplexer, CI,
// scrambling, SPTS, PSI-mux and language definitions: field ids and wire
// types, which fields a new value puts on the wire, declared defaults, and
// one Python round trip per definition.

#include "roundtrip_common.h"

#include "cam_profiles_types.h"
#include "ci_common_constants.h"
#include "ci_common_types.h"
#include "cm_ci_types.h"
#include "cm_vornalapi_types.h"
#include "languagedescriptors_types.h"
#include "m_OPSIMux_types.h"
#include "m_PSIMux_types.h"
#include "mmi_types.h"
#include "remuxercam_types.h"
#include "remuxerinput_types.h"
#include "remuxeroutput_types.h"
#include "scrambling_types.h"
#include "simulcrypt_types.h"
#include "sitask_types.h"
#include "spts_types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace idl = vornal::test::idl;
using idl::WireField;
namespace t = vornal::thrift;

namespace {

// Wire type codes.
constexpr int B = 2, Y = 3, I16 = 6, I32 = 8, I64 = 10, S = 11, ST = 12, M = 13, SE = 14, L = 15;

// Holds one structure's expected wire form: the ordered ids and types written by a value with all
// optional fields set, and the ids written by a freshly constructed value.
struct Layout {
    std::string name;
    std::function<std::string()> full;     // every optional field set
    std::function<std::string()> fresh;    // default-constructed
    std::vector<WireField> fields;         // of the full value, in wire order
    std::vector<int16_t> freshIds;         // of the new value
};

// full serializes a value after setOptionals has raised its optional fields, and fresh serializes
// T(). When freshIds is omitted, it is filled with every id in fields, stating that a fresh value
// writes all fields.
template <class T>
Layout layout(const std::string& name, std::function<void(T&)> setOptionals,
              std::vector<WireField> fields, std::vector<int16_t> freshIds = {}) {
    Layout l;
    l.name = name;
    // setOptionals is captured by value, so the Layout stays usable after layout() returns. Each
    // call builds and serializes a new value.
    l.full = [setOptionals] {
        T v;
        setOptionals(v);
        return idl::serialize(v);
    };
    l.fresh = [] { return idl::serialize(T()); };
    l.fields = std::move(fields);
    if (freshIds.empty())
        for (const auto& f : l.fields) freshIds.push_back(f.id);
    l.freshIds = std::move(freshIds);
    return l;
}

template <class T>
Layout plain(const std::string& name, std::vector<WireField> fields) {
    // For structures with no optional fields, the full and fresh values write the same ids, so the
    // setter does nothing and freshIds defaults to all ids.
    return layout<T>(name, [](T&) {}, std::move(fields));
}

// Each list gives the fields in wire order, which is ascending id order. Gaps are ids that are not
// declared; for example, CAMProfile has no id 4. An explicit fresh list leaves out the optional
// fields.
std::vector<Layout> layouts() {
    using namespace t;
    std::vector<Layout> v;
    // PSI/SI task
    v.push_back(plain<sitask::dvbNetwork>("dvbNetwork", {{1, Y}, {2, I16}, {3, Y}}));
    v.push_back(plain<sitask::dvbMux>("dvbMux", {{1, Y}, {2, I16}, {3, I16}, {4, Y}}));
    v.push_back(plain<sitask::dvbBouquet>("dvbBouquet", {{1, I16}, {2, Y}}));
    // remultiplexer inputs
    v.push_back(plain<remuxer::inputIPConfig>("inputIPConfig", {{1, B}, {2, S}, {3, I32}, {4, I32}}));
    v.push_back(layout<remuxer::inputMuxConfig>(
        "inputMuxConfig",
        [](auto& x) {
            // Setting two optional fields puts ids 5 and 6 on the wire. The fresh list {1, 2, 3,
            // 4} shows they are written only after their setters.
            x.__set_sitaskDecryptionKey("0011223344556677");
            x.__set_IPconf(remuxer::inputIPConfig());
        },
        {{1, B}, {2, I32}, {3, I32}, {4, I32}, {5, S}, {6, ST}}, {1, 2, 3, 4}));
    v.push_back(plain<remuxer::inputCAStreamStatus>("inputCAStreamStatus", {{1, SE}}));
    v.push_back(plain<remuxer::inputStreamStatus>("inputStreamStatus",
                                                  {{1, I32}, {2, I16}, {3, SE}, {4, B}, {5, M}}));
    v.push_back(plain<remuxer::inputServiceStatus>(
        "inputServiceStatus", {{1, Y}, {2, Y}, {3, Y}, {4, S}, {5, S}, {6, B}, {7, B}, {8, B},
                               {9, I16}, {10, I16}, {11, I16}, {12, I32}, {13, I32}, {14, I32},
                               {15, M}, {16, M}}));
    v.push_back(plain<remuxer::inputStatus>("inputStatus", {{1, M}, {2, M}}));
    // remultiplexer outputs
    v.push_back(plain<remuxer::outputStreamOrder>(
        "outputStreamOrder",
        {{1, I32}, {2, Y}, {3, Y}, {4, Y}, {5, I32}, {6, I32}, {7, S}, {8, I16}}));
    v.push_back(layout<remuxer::outputServiceConfig>(
        "outputServiceConfig",
        [](auto& x) {
            x.__set_initialPmtVersion(3);
            x.__set_audioLanguages({"spa"});
            // The ids missing from the fresh list, 9, 11 and 12, are the three optional fields
            // these setters raise. An empty list set through its setter is still written, because
            // the flag decides this and the content does not.
            x.__set_otherLanguages({});
        },
        {{1, I32}, {2, I32}, {3, I16}, {4, I16}, {5, I32}, {6, I32}, {7, B}, {8, I16}, {9, Y},
         {10, L}, {11, L}, {12, L}, {13, I32}},
        {1, 2, 3, 4, 5, 6, 7, 8, 10, 13}));
    v.push_back(plain<remuxer::outputIPConfig>("outputIPConfig",
                                               {{1, S}, {2, I32}, {3, I32}, {4, Y}, {5, I32}}));
    v.push_back(layout<remuxer::outputMuxConfig>(
        "outputMuxConfig",
        [](auto& x) {
            x.__set_IPconf(remuxer::outputIPConfig());
            // The five setters raise the five ids missing from the fresh list: 3, 6, 7, 9 and 10.
            // The empty sdtOthers list is written all the same.
            x.__set_initialPatVersion(1);
            x.__set_initialCatVersion(2);
            x.__set_sdt(dvb_tables::SDT());
            x.__set_sdtOthers({});
        },
        {{1, B}, {2, I32}, {3, ST}, {4, I32}, {5, I32}, {6, Y}, {7, Y}, {8, L}, {9, ST}, {10, L}},
        {1, 2, 4, 5, 8}));
    v.push_back(layout<remuxer::outputStreamStatus>(
        "outputStreamStatus", [](auto& x) { x.__set_rmxPID(0x100); },
        {{1, I16}, {2, Y}, {3, Y}, {4, Y}, {5, I16}}, {1, 2, 3, 4}));
    v.push_back(layout<remuxer::outputServiceStatus>(
        "outputServiceStatus", [](auto& x) { x.__set_camSid(7); },
        {{1, I32}, {2, I32}, {3, I32}, {4, I32}, {5, I32}, {6, I16}, {7, Y}, {8, B}, {9, B},
         {10, B}, {11, B}, {12, B}, {13, M}},
        {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    v.push_back(plain<remuxer::outputStatus>("outputStatus", {{1, M}}));
    // CAMs through the remultiplexer
    v.push_back(plain<remuxer::CAMChainStatus>("CAMChainStatus", {{1, ST}}));
    v.push_back(plain<remuxer::CamStatus>("CamStatus", {{1, M}}));
    // CI task, CAM state, MMI, vendor data, profiles
    v.push_back(plain<ci_module::CAPMT>("CAPMT", {{1, I16}, {2, Y}, {3, S}}));
    v.push_back(plain<ci_module::CiCamTaskStatus>("CiCamTaskStatus", {{1, SE}, {2, ST}, {3, Y}}));
    v.push_back(plain<ci_module::CAMProfile>(
        "CAMProfile", {{1, B}, {2, S}, {3, S}, {5, I16}, {6, I16}, {7, I16}, {8, B}, {9, S},
                       {10, L}, {11, SE}}));
    v.push_back(plain<ci_module::CASupportInfo>("CASupportInfo", {{1, I16}, {2, L}}));
    v.push_back(layout<ci_module::CAMStatus>(
        "CAMStatus",
        [](auto& x) {
            // Only state, id 1, is written by a fresh CAMStatus. The three nested structures
            // appear only once they are set.
            x.__set_insertedCAM(ci_module::CAMProfile());
            x.__set_CAInfo(ci_module::CASupportInfo());
            x.__set_vornalAPIData(ci_module::VornalAPIData());
        },
        {{1, I32}, {2, ST}, {3, ST}, {4, ST}}, {1}));
    v.push_back(plain<mmi::MMIScreen>(
        "MMIScreen", {{1, I32}, {2, I32}, {3, Y}, {4, B}, {5, S}, {6, S}, {7, S}, {8, L}}));
    v.push_back(plain<mmi::MMIResponse>("MMIResponse", {{1, I32}, {2, B}, {3, S}}));
    v.push_back(plain<ci_module::NDSCAMSSUData>("NDSCAMSSUData", {{1, I32}, {2, S}, {3, S}, {4, S}}));
    v.push_back(plain<ci_module::VornalAPIData>(
        "VornalAPIData",
        {{1, I16}, {2, I16}, {3, S}, {4, S}, {5, I32}, {6, I64}, {7, I64}, {8, ST}}));
    v.push_back(plain<ci_module::matchingCAOperators>("matchingCAOperators", {{1, I32}, {2, I32}}));
    v.push_back(plain<ci_module::operatorProfile>(
        "operatorProfile", {{1, SE}, {2, S}, {3, S}, {4, SE}, {5, Y}, {6, Y}, {7, Y}}));
    v.push_back(plain<ci_module::platformOverrides>("platformOverrides", {{1, Y}, {2, SE}}));
    // All 16 fields are written even for a fresh value, including the maps at ids 15 and 16 when
    // they are empty.
    v.push_back(plain<ci_module::storedCamProfile>(
        "storedCamProfile", {{1, S}, {2, S}, {3, S}, {4, S}, {5, S}, {6, S}, {7, S}, {8, S},
                             {9, I16}, {10, I16}, {11, SE}, {12, Y}, {13, Y}, {14, Y}, {15, M},
                             {16, M}}));
    // scrambling
    v.push_back(plain<general::simulCryptData>("simulCryptData", {{1, I32}, {2, S}}));
    v.push_back(plain<general::cWType>("cWType", {{1, I16}, {2, S}}));
    // Two different structures are named SCGConfig, so the trace labels carry their namespaces.
    v.push_back(plain<general::SCGConfig>("general.SCGConfig", {{1, I16}, {2, I32}, {3, L}}));
    v.push_back(plain<general::ScramblerConfig>(
        "ScramblerConfig", {{1, B}, {2, I32}, {3, ST}, {4, M}, {5, M}, {6, M}}));
    v.push_back(plain<general::CATParams>("CATParams", {{1, B}, {2, I32}, {3, I32}, {4, I32}}));
    // simulcrypt
    using namespace t::simulcrypt;
    v.push_back(plain<ECMGConfig>("ECMGConfig", {{1, I16}, {2, S}, {3, S}, {4, S}, {5, I16}}));
    v.push_back(plain<ECMGStatus>("ECMGStatus", {{1, ST}, {2, I32}}));
    v.push_back(plain<SCGConfig>("simulcrypt.SCGConfig", {{1, I16}, {2, S}, {3, I32}, {4, I16}}));
    v.push_back(plain<SCGStatus>("SCGStatus", {{1, ST}}));
    v.push_back(plain<AccessCriteriaConfig>("AccessCriteriaConfig", {{1, I16}, {2, S}, {3, S}}));
    v.push_back(plain<AccessCriteriaStatus>("AccessCriteriaStatus", {{1, ST}}));
    v.push_back(plain<ECMStreamConfig>(
        "ECMStreamConfig", {{1, I16}, {2, I16}, {3, S}, {4, I16}, {5, I16}, {6, I16}, {7, S}}));
    v.push_back(plain<ECMStreamStatus>("ECMStreamStatus", {{1, ST}, {2, I32}}));
    v.push_back(plain<EMMGConfig>("EMMGConfig",
                                  {{1, I16}, {2, S}, {3, S}, {4, I16}, {5, I16}, {6, S}}));
    v.push_back(plain<EMMGStatus>("EMMGStatus", {{1, ST}, {2, I32}}));
    v.push_back(plain<Config>("Config", {{1, L}, {2, L}, {3, L}, {4, L}, {5, L}}));
    v.push_back(plain<Status>("Status", {{1, L}, {2, L}, {3, L}, {4, L}, {5, L}}));
    v.push_back(plain<SIECMConfig>("SIECMConfig", {{1, I16}, {2, I32}, {3, I32}, {4, S}}));
    v.push_back(plain<SIEMMConfig>("SIEMMConfig", {{1, I16}, {2, I32}, {3, I32}, {4, S}}));
    v.push_back(plain<SISCGConfig>("SISCGConfig", {{1, M}, {2, M}}));
    v.push_back(plain<SIConfig>("SIConfig", {{1, M}, {2, M}}));
    v.push_back(plain<KeyItem>("KeyItem", {{1, I32}, {2, I64}, {3, I64}, {4, I16}, {5, ST}}));
    v.push_back(plain<EMMItem>(
        "EMMItem", {{1, I32}, {2, I64}, {3, I64}, {4, I32}, {5, I16}, {6, I32}, {7, ST}}));
    // keyDeactivationTimeStamp is the optional I64 at id 8. It is written once set, even though
    // its value is 0.
    v.push_back(layout<ECMItem>(
        "ECMItem", [](auto& x) { x.__set_keyDeactivationTimeStamp(0); },
        {{1, I32}, {2, I64}, {3, I64}, {4, I16}, {5, I32}, {6, ST}, {7, I16}, {8, I64}},
        {1, 2, 3, 4, 5, 6, 7}));
    // SPTS
    v.push_back(layout<spts::OutputSPTS>(
        "OutputSPTS", [](auto& x) { x.__set_sptsConf(common_fpga::SPTSConfiguration()); },
        {{1, I32}, {2, I32}, {3, ST}, {4, ST}, {5, S}, {6, I32}, {7, I32}, {8, I32}, {9, I32}},
        {1, 2, 3, 5, 6, 7, 8, 9}));
    v.push_back(plain<spts::AudioLanguage>("AudioLanguage", {{1, S}}));
    v.push_back(layout<spts::LastNodeSettings>(
        "LastNodeSettings",
        [](auto& x) {
            // The three setters raise the optional ids 8, 9 and 10, past the seven fields a fresh
            // value writes.
            x.__set_filteredElementaryStreams({"video"});
            x.__set_pmtPID(0);
            x.__set_eitWorkingMode(module::EIT_WRKM_ACTUAL);
        },
        {{1, I32}, {2, I32}, {3, B}, {4, L}, {5, S}, {6, I32}, {7, I32}, {8, SE}, {9, I32},
         {10, I32}},
        {1, 2, 3, 4, 5, 6, 7}));
    v.push_back(plain<spts::SPTSConfig>("SPTSConfig", {{1, I32}, {2, I32}, {3, M}, {4, M}}));
    // output PSI-mux task
    v.push_back(plain<module::OTableMuxTaskStatus>("OTableMuxTaskStatus", {{1, SE}, {2, I32}}));
    v.push_back(layout<module::OPSIMuxSrvConfig>(
        "OPSIMuxSrvConfig", [](auto& x) { x.__set_ltolist({}); },
        {{1, S}, {2, ST}, {3, I32}, {4, ST}, {5, L}, {6, M}, {7, I32}, {8, I16}},
        {1, 2, 3, 4, 6, 7, 8}));
    // An exception type with no fields: both the full and the fresh value must produce an empty
    // field list.
    v.push_back(plain<module::ServiceIDNotFound>("ServiceIDNotFound", {}));
    // PSI multiplexer task
    v.push_back(layout<module::PSIMuxConfig>(
        "PSIMuxConfig",
        [](auto& x) {
            // The nine setters raise the nine ids missing from the fresh list. A fresh value
            // writes only ids 1, 2, 4, 7, 13, 14 and 15.
            x.__set_sdtActual(dvb_tables::SDT());
            x.__set_nit(dvb_tables::NIT());
            x.__set_cat(dvb_tables::CAT());
            x.__set_ltolist({});
            x.__set_outputPort(5000);
            x.__set_sdtOthers({});
            x.__set_mgt(dvb_tables::MGT());
            x.__set_vct(dvb_tables::VCT());
            x.__set_patVersion(4);
        },
        {{1, B}, {2, I32}, {3, ST}, {4, M}, {5, ST}, {6, ST}, {7, M}, {8, L}, {9, I16}, {10, L},
         {11, ST}, {12, ST}, {13, I32}, {14, I16}, {15, M}, {16, I32}},
        {1, 2, 4, 7, 13, 14, 15}));
    v.push_back(plain<module::PSIMuxStatus>("PSIMuxStatus", {{1, M}, {2, I32}}));
    // languages
    v.push_back(plain<languagedescriptors::iso639_lang_t>("iso639_lang_t",
                                                          {{1, S}, {2, S}, {3, S}, {4, L}}));
    return v;
}

}  // namespace

TEST(StructureWire, FieldIdsTypesAndOptionalFields) {
    for (const auto& l : layouts()) {
        SCOPED_TRACE(l.name);
        // wireFields compares both ids and wire types in order, so a reordered, retyped, added or
        // removed field fails. The fresh check compares ids only.
        EXPECT_EQ(idl::wireFields(l.full()), l.fields);
        EXPECT_EQ(idl::wireFieldIds(l.fresh()), l.freshIds);
    }
}

TEST(StructureWire, DeclaredDefaultsStartSet) {
    using namespace t;
    remuxer::inputStreamStatus iss;
    // A field with a declared default starts with its isset flag raised. A field without one, such
    // as Streamtype, starts clear.
    EXPECT_EQ(iss.streamIdentifier, -1);
    EXPECT_TRUE(iss.__isset.streamIdentifier);
    EXPECT_FALSE(iss.__isset.Streamtype);

    remuxer::outputStreamOrder order;
    EXPECT_EQ(order.streamPID, -1);
    EXPECT_TRUE(order.__isset.streamPID);
    remuxer::outputIPConfig ip;
    EXPECT_EQ(ip.bitrate, 0);
    EXPECT_TRUE(ip.__isset.bitrate);
    remuxer::outputServiceStatus oss;
    EXPECT_TRUE(oss.__isset.descramblingActive && oss.__isset.scramblingActive &&
                oss.__isset.descramblingError && oss.__isset.selectionError &&
                oss.__isset.caNotCompatibleError);
    // Of the two fields whose flags start clear, only camSid is optional (see the layout); sid is
    // written even when its flag is clear.
    EXPECT_FALSE(oss.__isset.camSid);
    EXPECT_FALSE(oss.__isset.sid);

    ci_module::CAMProfile p;
    // CAMProfile carries descriptive defaults, such as "Unknown" and "Generic CAM", and 255 for
    // the program and stream limits.
    EXPECT_FALSE(p.supported);
    EXPECT_EQ(p.manufacturer, "Unknown");
    EXPECT_EQ(p.model, "Generic CAM");
    EXPECT_EQ(p.max_programs, 255);
    EXPECT_EQ(p.max_streams, 255);
    EXPECT_EQ(p.max_bitrate_mbps, 72);
    EXPECT_FALSE(p.ci_plus);
    EXPECT_EQ(p.profile_ca_operator, "None");
    EXPECT_TRUE(p.operators.empty() && p.flags.empty());

    ci_module::storedCamProfile sp;
    EXPECT_EQ(sp.profile_ca_operator, "None");
    // storedCamProfile defaults its program and PID limits to -1, not 255, while its bitrate
    // default of 72 matches CAMProfile.
    EXPECT_EQ(sp.max_programs, -1);
    EXPECT_EQ(sp.max_pids, -1);
    EXPECT_EQ(sp.max_bitrate, 72);
    EXPECT_TRUE(sp.__isset.app_manufacturer && sp.__isset.app_manufacturer_code);
    EXPECT_FALSE(sp.__isset.profile_name);
    ci_module::operatorProfile op;
    EXPECT_EQ(op.max_programs + op.max_pids + op.max_bitrate, 0);
    EXPECT_TRUE(op.__isset.max_programs && op.__isset.max_pids && op.__isset.max_bitrate);
    ci_module::matchingCAOperators mo;
    // With no declared default, operatorID still reads as OPERATOR_BISS, the first value, yet its
    // flag is set. caid has no default and its flag starts clear.
    EXPECT_EQ(mo.operatorID, ci_module::OPERATOR_BISS);
    EXPECT_TRUE(mo.__isset.operatorID);
    EXPECT_FALSE(mo.__isset.caid);

    ci_module::CAPMT capmt;
    EXPECT_TRUE(capmt.__isset.nStreams);
    EXPECT_FALSE(capmt.__isset.programNumber || capmt.__isset.CAPMTdata);

    mmi::MMIScreen screen;
    EXPECT_TRUE(screen.__isset.responseSize && screen.__isset.blindResponse);
    EXPECT_FALSE(screen.__isset.ScreenIndex);
    mmi::MMIResponse resp;
    EXPECT_TRUE(resp.__isset.cancel);

    // A message without the field keeps the declared default, flag set.
    general::cWType cw = idl::deserialize<general::cWType>(std::string(1, '\0'));
    EXPECT_EQ(cw.CP, 0);
    EXPECT_TRUE(cw.__isset.CP);
    general::ScramblerConfig sc = idl::deserialize<general::ScramblerConfig>(std::string(1, '\0'));
    EXPECT_FALSE(sc.active);
    EXPECT_TRUE(sc.__isset.active);

    module::OPSIMuxSrvConfig oc;
    // oss defaults to OSS_DVB, and oss and regionId start flagged, while the optional ltolist
    // starts unset.
    EXPECT_EQ(oc.oss, general::OSS_DVB);
    EXPECT_TRUE(oc.__isset.oss && oc.__isset.regionId);
    EXPECT_FALSE(oc.__isset.ltolist);
    module::PSIMuxConfig pc;
    EXPECT_FALSE(pc.enabled);
    EXPECT_EQ(pc.oss, general::OSS_DVB);
    EXPECT_EQ(pc.regionId, 0);
    // None of PSIMuxConfig's nine optional fields is flagged in a fresh value, matching the ids
    // left out of its fresh wire list.
    EXPECT_FALSE(pc.__isset.sdtActual || pc.__isset.nit || pc.__isset.cat || pc.__isset.ltolist ||
                 pc.__isset.outputPort || pc.__isset.sdtOthers || pc.__isset.mgt ||
                 pc.__isset.vct || pc.__isset.patVersion);
    module::PSIMuxStatus ps;
    // The status state defaults to 1, not 0.
    EXPECT_EQ(ps.state, 1);

    languagedescriptors::iso639_lang_t lang;
    // iso639_lang_t declares no defaults, so all four flags start clear. Its four fields are
    // written even so, as the layout shows.
    EXPECT_FALSE(lang.__isset.englishLanguage || lang.__isset.nativeLanguage ||
                 lang.__isset.iso639_1 || lang.__isset.iso639_2T);
}

// Setters of default-requiredness fields leave the flag alone; those of
// optional fields raise it, also for a zero value.
TEST(StructureWire, SettersOfOptionalFieldsOnly) {
    using namespace t;
    remuxer::inputMuxConfig imc;
    imc.__set_enabled(true);
    // enabled has default requiredness, so __set_ assigns the value but leaves the flag false.
    EXPECT_FALSE(imc.__isset.enabled);
    imc.__set_sitaskDecryptionKey("");
    // An empty string still raises the flag of an optional field.
    EXPECT_TRUE(imc.__isset.sitaskDecryptionKey);

    simulcrypt::ECMItem ecm;
    ecm.__set_keyDeactivationTimeStamp(0);
    const std::string bytes = idl::serialize(ecm);
    // Id 8 is the last field in wire order, so a zero value of an optional field is still
    // serialized once its setter ran.
    EXPECT_EQ(idl::wireFieldIds(bytes).back(), 8);
    EXPECT_TRUE(idl::deserialize<simulcrypt::ECMItem>(bytes).__isset.keyDeactivationTimeStamp);
}

// Readers skip unknown ids and known ids of another wire type, keep enum
// values they do not know, and keep signed 8/16-bit patterns.
TEST(StructureWire, ReadersAreLenient) {
    using namespace t;
    // A known field with another wire type is skipped; its flag stays clear.
    remuxer::inputMuxConfig mc;
    mc.__set_sitaskDecryptionKey("k");
    // Field 2 is inputType. After its wire type is changed, the reader must skip its bytes
    // correctly to reach the fields after it.
    auto m2 = idl::deserialize<remuxer::inputMuxConfig>(idl::withFieldRetyped(idl::serialize(mc), 2));
    EXPECT_FALSE(m2.__isset.inputType);
    // The key at id 5 is still read after the skipped field, showing the reader kept its place in
    // the stream.
    EXPECT_TRUE(m2.__isset.sitaskDecryptionKey);
    EXPECT_EQ(m2.sitaskDecryptionKey, "k");

    remuxer::inputStreamStatus st;
    st.languages = {"spa"};
    // Fields that inputStreamStatus does not declare are skipped. The declared list and the
    // default of streamIdentifier come through unchanged.
    auto back = idl::deserialize<remuxer::inputStreamStatus>(idl::withUnknownFields(idl::serialize(st), 9));
    EXPECT_EQ(back.languages, st.languages);
    EXPECT_EQ(back.streamIdentifier, -1);

    remuxer::outputServiceConfig sc;
    // 3 is not a named value (the name map has no key 3), yet the reader keeps it as an integer
    // instead of rejecting it.
    sc.Decrypt = static_cast<remuxer::decryptOrders>(3);
    EXPECT_EQ(idl::deserialize<remuxer::outputServiceConfig>(idl::serialize(sc)).Decrypt, 3);
    EXPECT_EQ(remuxer::_decryptOrders_VALUES_TO_NAMES.count(3), 0u);

    remuxer::inputCAStreamStatus ca;
    ca.caids = {0x0B00, 0x0100, 0x0500, static_cast<int16_t>(0xFF00)};
    std::ostringstream printed;
    printed << idl::deserialize<remuxer::inputCAStreamStatus>(idl::serialize(ca));
    // caids is a set, printed in ascending signed order. 0xFF00 as int16_t is -256 and comes
    // first, followed by 0x0100, 0x0500 and 0x0B00, which are 256, 1280 and 2816.
    EXPECT_EQ(printed.str(), "inputCAStreamStatus(caids={-256, 256, 1280, 2816})");

    sitask::dvbBouquet b;
    b.bouquetID = static_cast<int16_t>(0x8001);
    // 0x8001 as int16_t is 32769 - 65536 = -32767, and the reader returns that signed value.
    EXPECT_EQ(idl::deserialize<sitask::dvbBouquet>(idl::serialize(b)).bouquetID, -32767);
}

// C++ writes, Python reads the same value and writes it back: one value per
// definition, with optional fields both set and unset, string and binary
// fields told apart (Python str against bytes).
TEST(PythonRoundTrip, OnePerDefinition) {
    using namespace t;
    // One temporary directory is shared by every case below.
    idl::TempDir dir;

    {
        sitask::dvbMux v;
        v.tid = 0x42;
        // 0x9000 as int16_t is 36864 - 65536 = -28672, the value given in the Python text.
        v.transporID = static_cast<int16_t>(0x9000);
        v.originalNetworkID = 0x22D4;
        v.SDTversion = 5;
        sitask::dvbMux back;
        EXPECT_TRUE(idl::pythonRoundTrip(
            dir, v, "sitask.dvbMux",
            "sitask.dvbMux(tid=0x42, transporID=-28672, originalNetworkID=0x22D4, SDTversion=5)",
            back));
        EXPECT_EQ(back, v);
    }
    {
        remuxer::inputMuxConfig v;
        v.enabled = true;
        v.inputType = general::IPTV;
        v.storedTsid = 1;
        v.storedOnid = 2;
        remuxer::inputIPConfig ip;
        ip.active = true;
        ip.destIpAddress = "239.1.1.1";
        ip.destPort = 1234;
        ip.protocol = general::RTP;
        v.__set_IPconf(ip);
        remuxer::inputMuxConfig back;
        EXPECT_TRUE(idl::pythonRoundTrip(
            dir, v, "remuxerinput.inputMuxConfig",
            "remuxerinput.inputMuxConfig(enabled=True, inputType=general.inputTypes.IPTV, "
            "storedTsid=1, storedOnid=2, sitaskDecryptionKey=None, "
            "IPconf=remuxerinput.inputIPConfig(True, '239.1.1.1', 1234, general.ipProtocol.RTP))",
            back));
        EXPECT_EQ(back, v);
        // sitaskDecryptionKey was never set, so Python sees None and the C++ value read back keeps
        // the flag clear.
        EXPECT_FALSE(back.__isset.sitaskDecryptionKey);
    }
    {
        remuxer::outputStreamStatus s;
        s.outputPID = 0x101;
        s.blockStatus = 1;
        remuxer::outputServiceStatus svc;
        svc.sid = 7;
        // operator[] creates the status entries. 0x1FFF is 8191, which fits in int16_t without
        // turning negative.
        svc.outputStreams[static_cast<int16_t>(0x1FFF)] = s;
        remuxer::outputStatus v;
        v.outputServices[3] = svc;
        remuxer::outputStatus back;
        EXPECT_TRUE(idl::pythonRoundTrip(
            dir, v, "remuxeroutput.outputStatus",
            "remuxeroutput.outputStatus({3: remuxeroutput.outputServiceStatus(sid=7, camSid=None, "
            "globalId=0, inputSID=0, inputID=0, pmtPID=0, pmtVersion=0, descramblingActive=False, "
            "scramblingActive=False, descramblingError=False, selectionError=False, "
            "caNotCompatibleError=False, outputStreams={0x1FFF: remuxeroutput.outputStreamStatus("
            "0x101, 1, 0, 0, None)})})",
            back));
        EXPECT_EQ(back, v);
    }
    {
        ci_module::CAMStatus cam;
        cam.state = ci_module::CAM_Ready;
        cam.__set_CAInfo(ci_module::CASupportInfo());
        cam.CAInfo.ssnb = 3;
        cam.CAInfo.caids = {0x0500, 0x0100};
        remuxer::CamStatus v;
        // operator[] creates chain entry 1 with default fields before camStatus is assigned.
        v.camChainStatusMap[1].camStatus = cam;
        remuxer::CamStatus back;
        EXPECT_TRUE(idl::pythonRoundTrip(
            dir, v, "remuxercam.CamStatus",
            "remuxercam.CamStatus({1: remuxercam.CAMChainStatus(ci_common.CAMStatus("
            "state=ci_common.CAMState.CAM_Ready, insertedCAM=None, "
            "CAInfo=ci_common.CASupportInfo(3, [0x0500, 0x0100]), vornalAPIData=None))})",
            back));
        EXPECT_EQ(back, v);
    }
    {
        ci_module::CiCamTaskStatus v;
        // In the Python text, the alarm shows as 4001 and CAM_Unknown as 99, the value
        // EnumsAndConstants ties to that name.
        v.alarms = {general::ALARM_SEC_HW_CIMAX_ERROR};
        v.camStatus.state = ci_module::CAM_Unknown;
        v.camStatus.__set_insertedCAM(ci_module::CAMProfile());
        v.camStatus.insertedCAM.operators.push_back(ci_module::matchingCAOperators());
        v.camStatus.insertedCAM.operators.back().operatorID = ci_module::OPERATOR_KORA_NZ;
        v.camStatus.insertedCAM.operators.back().caid = 0x096A;
        v.camStatus.insertedCAM.flags = {ci_module::CP_PCAM_WAIT};
        v.camBitrate = -1;
        ci_module::CiCamTaskStatus back;
        EXPECT_TRUE(idl::pythonRoundTrip(
            dir, v, "cm_ci.CiCamTaskStatus",
            "cm_ci.CiCamTaskStatus({4001}, ci_common.CAMStatus(99, ci_common.CAMProfile("
            "supported=False, ci_plus=False, manufacturer='Unknown', model='Generic CAM', "
            "profile_ca_operator='None', max_programs=255, max_streams=255, max_bitrate_mbps=72, "
            "operators=[cam_profiles.matchingCAOperators(8, 0x096A)], flags={3}), None, None), -1)",
            back));
        EXPECT_EQ(back, v);
    }
    {
        ci_module::VornalAPIData v;
        v.ssu_state = 1;
        // The explicit length of 4 keeps the embedded NUL. Python shows the field as bytes,
        // b'SN\x00\xff', so it is a binary field.
        v.camSerialNumber = std::string("SN\x00\xff", 4);
        v.smcSerialNumber = "0000000007";
        // 0xFFFFFFFF, which is 4294967295, does not fit in 32 bits. The layout gives VornalAPIData
        // two I64 fields, at ids 6 and 7.
        v.camHwVersion = 0xFFFFFFFFLL;
        v.ndsSSUData.oui = 0x00A0B0;
        v.ndsSSUData.selector_data = "\x01\x02";
        ci_module::VornalAPIData back;
        EXPECT_TRUE(idl::pythonRoundTrip(
            dir, v, "cm_vornalapi.VornalAPIData",
            "cm_vornalapi.VornalAPIData(1, 0, b'SN\\x00\\xff', b'0000000007', 0, 0xFFFFFFFF, 0, "
            "cm_vornalapi.NDSCAMSSUData(0x00A0B0, b'\\x01\\x02', b'', b''))",
            back));
        EXPECT_EQ(back, v);
    }
    {
        mmi::MMIScreen v;
        // Evaluates to 0, the first value in the Python text.
        v.ScreenIndex = 256 % 256;
        v.type = mmi::MMI_ENQUIRY_OBJECT;
        v.responseSize = 40;
        v.blindResponse = true;
        v.mainBody = {"PIN?"};
        mmi::MMIScreen back;
        EXPECT_TRUE(idl::pythonRoundTrip(
            dir, v, "mmi.MMIScreen",
            "mmi.MMIScreen(0, mmi.ScreenType.MMI_ENQUIRY_OBJECT, 40, True, '', '', '', ['PIN?'])",
            back));
        EXPECT_EQ(back, v);
    }
    {
        ci_module::storedCamProfile v;
        v.profile_name = "x";
        // -13570 is the signed 16-bit form of 0xCAFE.
        v.app_manufacturer = -13570;
        v.flags = {ci_module::CP_NO_RESOURCES};
        // -128 is the int8_t minimum. It is written back unchanged as -128.
        v.max_pids = -128;
        ci_module::operatorProfile op;
        op.caids = {0x090F, 0x093E};
        op.sp_name = "n";
        v.operators[ci_module::OPERATOR_VIASAT] = op;
        ci_module::platformOverrides po;
        po.max_bitrate = 62;
        v.overrides[ci_module::PLATFORM_XTQ] = po;
        ci_module::storedCamProfile back;
        EXPECT_TRUE(idl::pythonRoundTrip(
            dir, v, "cam_profiles.storedCamProfile",
            "cam_profiles.storedCamProfile('x', '', 'None', '', '', '', '', '', -13570, 0, {8}, -1, "
            "-128, 72, {cam_operators.OperatorIDs.OPERATOR_VIASAT: cam_profiles.operatorProfile("
            "{0x090F, 0x093E}, 'n', '', {*()}, 0, 0, 0)}, {1: cam_profiles.platformOverrides(62, "
            "{*()})})",
            back));
        EXPECT_EQ(back, v);
    }
    {
        general::ScramblerConfig v;
        v.active = true;
        v.DRM = general::SIMULCRYPT;
        v.defaultCW.CP = 2;
        v.defaultCW.CW = std::string("\x00\x11\x22", 3);
        // ecmPIDs maps to a list, so the duplicate 0x21 is kept on both sides.
        v.ecmPIDs[100] = {0x21, 0x21};
        general::SCGConfig scg;
        scg.scgID = 4;
        // The text shows this scrambling type as the number 2 inside the nested SCGConfig.
        scg.scramblingType = general::SCRAMBLING_TYPE_AES_128_CBC;
        scg.sptss = {1, 2};
        v.scgs[4] = scg;
        general::ScramblerConfig back;
        EXPECT_TRUE(idl::pythonRoundTrip(
            dir, v, "scrambling.ScramblerConfig",
            "scrambling.ScramblerConfig(True, scrambling.DRMType.SIMULCRYPT, "
            "scrambling.cWType(2, b'\\x00\\x11\\x22'), {100: [0x21, 0x21]}, {}, "
            "{4: scrambling.SCGConfig(4, 2, [1, 2])})",
            back));
        EXPECT_EQ(back, v);
    }
    {
        simulcrypt::ECMItem v;
        v.drm = general::SIMULCRYPT;
        // 1LL << 40 needs the 64-bit field. The 188 bytes of 0x47 are ASCII 'G', hence b'G' * 188
        // in the Python text.
        v.keyGenerationTimeStamp = 1LL << 40;
        v.ecmID = -1;
        v.pid = 0x1234;
        v.ecm.dataType = general::TS_PACKETS;
        v.ecm.data = std::string(188, '\x47');
        v.ECM_rep_period = 0;
        simulcrypt::ECMItem back;
        EXPECT_TRUE(idl::pythonRoundTrip(
            dir, v, "simulcrypt.ECMItem",
            "simulcrypt.ECMItem(3, 1 << 40, 0, -1, 0x1234, scrambling.simulCryptData(1, b'G' * "
            "188), 0, None)",
            back));
        EXPECT_EQ(back, v);
    }
    {
        spts::LastNodeSettings v;
        v.globalSID = 1;
        v.audioLanguages.push_back(spts::AudioLanguage());
        v.audioLanguages.back().lang = "eng";
        // filteredElementaryStreams is a set, so the duplicate "a" collapses to one on both sides
        // and the text shows {'a', 'b'}.
        v.__set_filteredElementaryStreams({"a", "a", "b"});
        // EIT_WRKM_MAX appears as 3 in the text, the last field, while the optional pmtPID in
        // between is None.
        v.__set_eitWorkingMode(module::EIT_WRKM_MAX);
        spts::LastNodeSettings back;
        EXPECT_TRUE(idl::pythonRoundTrip(
            dir, v, "spts.LastNodeSettings",
            "spts.LastNodeSettings(1, 0, False, [spts.AudioLanguage('eng')], '', 0, 0, {'a', 'b'}, "
            "None, 3)",
            back));
        EXPECT_EQ(back, v);
    }
    {
        module::OPSIMuxSrvConfig v;
        v.serviceName = "svc";
        v.outputAddress.ipAddress = "10.0.0.1";
        v.outputAddress.port = 5000;
        // operator[] creates a default ScramblerConfig for SAMSUNG_LYNK, which the text keys as 0.
        v.scramblerConfigs[general::SAMSUNG_LYNK].active = true;
        v.regionId = -1;
        module::OPSIMuxSrvConfig back;
        EXPECT_TRUE(idl::pythonRoundTrip(
            dir, v, "m_OPSIMux.OPSIMuxSrvConfig",
            "m_OPSIMux.OPSIMuxSrvConfig(serviceName='svc', outputAddress=general.OutputAddress("
            "'10.0.0.1', 5000, 0, 0, 0), outputSlot=0, dvbOutputTables=dvb_tables.DVBOutputTables("
            "dvb_tables.PAT(0, 0, False, []), dvb_tables.SDT(0, 0, 0, False, 0, []), "
            "dvb_tables.PMT(0, 0, False, 0, [], [], 32767)), ltolist=None, scramblerConfigs={0: "
            "scrambling.ScramblerConfig(True, 0, scrambling.cWType(0, b''), {}, {}, {})}, oss=0, "
            "regionId=-1)",
            back));
        EXPECT_EQ(back, v);
    }
    {
        module::PSIMuxConfig v;
        v.enabled = true;
        v.tsid = 0x10;
        v.pmtPids[1] = 0x100;
        // 40000 does not fit in int16_t. It wraps to 40000 - 65536 = -25536, which the Python text
        // writes as that subtraction.
        v.__set_outputPort(static_cast<int16_t>(40000));
        // Setting patVersion to 0 raises its flag, so Python sees patVersion=0 rather than None.
        v.__set_patVersion(0);
        module::PSIMuxConfig back;
        EXPECT_TRUE(idl::pythonRoundTrip(
            dir, v, "m_PSIMux.PSIMuxConfig",
            "m_PSIMux.PSIMuxConfig(enabled=True, tsid=0x10, pmts={}, scramblerConfigs={}, "
            "outputPort=40000 - 65536, oss=0, regionId=0, pmtPids={1: 0x100}, patVersion=0)",
            back));
        EXPECT_EQ(back, v);
    }
    {
        languagedescriptors::iso639_lang_t v;
        v.englishLanguage = "Spanish";
        v.nativeLanguage = "Espa\xc3\xb1ol";
        v.iso639_1 = "es";
        v.iso639_2T = {"esp", "esl"};
        languagedescriptors::iso639_lang_t back;
        EXPECT_TRUE(idl::pythonRoundTrip(
            dir, v, "languagedescriptors.iso639_lang_t",
            "languagedescriptors.iso639_lang_t('Spanish', 'Espa\\u00f1ol', 'es', ['esp', 'esl'])",
            back));
        EXPECT_EQ(back, v);
    }
}

TEST(EnumsAndConstants, ValuesAndNameMaps) {
    using namespace t;
    // The size checks catch enumerators that were added or removed. Each at() lookup pins one
    // value to its name and throws if the value is missing.
    EXPECT_EQ(sitask::_TableStandard_VALUES_TO_NAMES.size(), 3u);
    EXPECT_STREQ(sitask::_TableStandard_VALUES_TO_NAMES.at(2), "STANDARD_ATSC");
    EXPECT_EQ(remuxer::_decryptOrders_VALUES_TO_NAMES.size(), 3u);
    EXPECT_EQ(ci_module::_CAMState_VALUES_TO_NAMES.size(), 6u);
    EXPECT_STREQ(ci_module::_CAMState_VALUES_TO_NAMES.at(99), "CAM_Unknown");
    EXPECT_EQ(ci_module::_ciHardware_VALUES_TO_NAMES.size(), 3u);
    EXPECT_EQ(ci_module::_SelectedStreams_VALUES_TO_NAMES.size(), 4u);
    EXPECT_EQ(mmi::_ScreenType_VALUES_TO_NAMES.size(), 4u);
    EXPECT_EQ(general::_ScramblingType_VALUES_TO_NAMES.size(), 7u);
    EXPECT_STREQ(general::_ScramblingType_VALUES_TO_NAMES.at(6),
                 "SCRAMBLING_TYPE_VERIMATRIX_AES_ECBC2");
    EXPECT_EQ(general::_DRMType_VALUES_TO_NAMES.size(), 4u);
    EXPECT_EQ(general::_simulCryptDataType_VALUES_TO_NAMES.size(), 3u);
    EXPECT_EQ(simulcrypt::_ECMGState_VALUES_TO_NAMES.size(), 2u);
    EXPECT_EQ(simulcrypt::_ECMStreamState_VALUES_TO_NAMES.size(), 2u);
    EXPECT_EQ(simulcrypt::_EMMGState_VALUES_TO_NAMES.size(), 2u);
    EXPECT_EQ(module::_OTableMuxTaskState_VALUES_TO_NAMES.size(), 3u);

    const auto& c = ci_module::g_ci_common_constants;
    // MMI_UNSOLICITED_SESSION and CI_RESULT_OK share the value 0. The error codes then run from -1
    // to -5.
    EXPECT_EQ((std::vector<int32_t>{c.MMI_UNSOLICITED_SESSION, c.CI_RESULT_OK, c.CI_ERROR_1,
                                    c.CI_ERROR_INVALID_CAM, c.CI_ERROR_INVALID_SESSION,
                                    c.CI_ERROR_INVALID_SCREEN, c.CI_ERROR_5}),
              (std::vector<int32_t>{0, 0, -1, -2, -3, -4, -5}));

    // CAMProfile prints its fields in declaration order, not id order.
    std::ostringstream printed;
    printed << ci_module::CAMProfile();
    EXPECT_EQ(printed.str(),
              "CAMProfile(supported=0, ci_plus=0, manufacturer=Unknown, model=Generic CAM, "
              "profile_ca_operator=None, max_programs=255, max_streams=255, max_bitrate_mbps=72, "
              "operators=[], flags={})");

    module::ServiceIDNotFound e;
    // The exception declares no fields, so what() gives only the fixed message naming the type.
    EXPECT_STREQ(e.what(), "TException - service has thrown: ServiceIDNotFound()");
}
