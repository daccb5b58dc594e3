// COFDM modulator setting, QAM setting and the per-country coax and
// modulation parameters.

#include "roundtrip_common.h"
#include "idl_rfmgmt_support.h"

#include "coax_params_constants.h"
#include "cofdm_types.h"
#include "qam_types.h"

#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace cofdm = vornal::thrift::cofdm;
namespace coax = vornal::thrift::coax;
namespace general = vornal::thrift::general;
namespace qam = vornal::thrift::qam;
using namespace vornal::test::idl;
using apache::thrift::protocol::T_I16;
using apache::thrift::protocol::T_I32;

TEST(RfBindingsLibrary, FileSonameAndNeeded) {
    // Each RF bindings library is checked for its file name, soname and needed entries; the list
    // has to grow whenever a new RF IDL gets a library.
    for (const char* name : {"cofdm", "qam", "coax_params", "rfchannels", "nimrf"})
        expectBindingsLibraryPackaging(name);
}

TEST(CofdmModConfig, DefaultValueOnTheWire) {
    cofdm::COFDMModConfig c;
    // None of the six fields was set, yet all of them are written: five enumerations as i32 and
    // cellID as i16.
    EXPECT_EQ(wireFields(serialize(c)),
              (std::vector<WireField>{{1, T_I32}, {2, T_I32}, {3, T_I32}, {4, T_I32}, {5, T_I32},
                                      {6, T_I16}}));
    auto back = deserialize<cofdm::COFDMModConfig>(serialize(c));
    // The default bandwidth reads back as COFDM_MOD_BW_7, the enumerator numbered 0 (see
    // NameMapsFollowDeclaredNumbers).
    EXPECT_EQ(back.bandwidthMHz, cofdm::COFDM_MOD_BW_7);
    EXPECT_EQ(back.cellID, 0);
    EXPECT_TRUE(back.__isset.bandwidthMHz && back.__isset.cellID);
}

TEST(CofdmModConfig, PythonRoundTripWithSignedCellAndUnknownFields) {
    TempDir dir;
    cofdm::COFDMModConfig c;
    c.__set_bandwidthMHz(cofdm::COFDM_MOD_BW_8);
    c.__set_tMode(cofdm::COFDM_MOD_TMODE_4K);
    c.__set_guardInterval(cofdm::COFDM_MOD_GI_1_4);
    c.__set_codeRate(cofdm::COFDM_MOD_CODERATE_5_6);
    c.__set_qamOrder(cofdm::COFDM_MOD_QAM16);
    // -32768 is the lowest i16, so the sign has to survive the round trip through both languages.
    c.__set_cellID(-32768);
    // The Python side receives enumerations as bare numbers: bandwidth 1 is COFDM_MOD_BW_8 and
    // tMode 2 is COFDM_MOD_TMODE_4K, as the name maps below confirm.
    const std::string expr =
        "cofdm.COFDMModConfig(bandwidthMHz=1, tMode=2, guardInterval=3, codeRate=3, "
        "qamOrder=1, cellID=-32768)";
    cofdm::COFDMModConfig back;
    ASSERT_TRUE(pythonRoundTrip(dir, c, "cofdm.COFDMModConfig", expr, back));
    EXPECT_EQ(back, c);

    // Seven unknown fields are added, and both readers must skip them and still return the same
    // setting.
    const std::string extra = withUnknownFields(serialize(c), 7);
    EXPECT_EQ(deserialize<cofdm::COFDMModConfig>(extra), c);
    EXPECT_TRUE(pythonReads(dir, extra, "cofdm.COFDMModConfig", expr));
}

TEST(CofdmModConfig, MistypedFieldIsSkippedAndUnknownEnumValueKept) {
    cofdm::COFDMModConfig c;
    c.__set_cellID(77);
    cofdm::COFDMModConfig into;
    into.cellID = 5;
    // Field 6 arrives with the wrong wire type, so the reader skips it instead of taking its
    // value. The 5 held beforehand survives, and the field stays unmarked.
    deserializeInto(withFieldRetyped(serialize(c), 6), into);
    EXPECT_EQ(into.cellID, 5);
    EXPECT_FALSE(into.__isset.cellID);

    // 9 names no bandwidth (and lies outside what the C++ enumeration can
    // hold, so it is looked at as raw bits).
    TempDir dir;
    cofdm::COFDMModConfig odd;
    // Python writes a bandwidth of 9, a number no enumerator has; the C++ reader keeps the number
    // and marks the field.
    deserializeInto(pythonWrite(dir, "cofdm.COFDMModConfig", "cofdm.COFDMModConfig(bandwidthMHz=9)"),
                    odd);
    int32_t raw = 0;
    static_assert(sizeof(raw) == sizeof(odd.bandwidthMHz), "enumeration held in 32 bits");
    // The raw number is copied out bytewise so the test never reads the enumeration as an int
    // whose value it cannot name; the static_assert stops the build if the enumeration stops being
    // 32 bits wide.
    std::memcpy(&raw, &odd.bandwidthMHz, sizeof(raw));
    EXPECT_EQ(raw, 9);
    EXPECT_TRUE(odd.__isset.bandwidthMHz);
    // The name map has no entry for 9, so code that turns this field into text must handle a
    // missing name.
    EXPECT_EQ(cofdm::_COFDMBandwidthMHz_VALUES_TO_NAMES.count(9), 0u);
}

TEST(CofdmEnums, NameMapsFollowDeclaredNumbers) {
    EXPECT_EQ(cofdm::_COFDMBandwidthMHz_VALUES_TO_NAMES.at(0), std::string("COFDM_MOD_BW_7"));
    EXPECT_EQ(cofdm::_COFDMBandwidthMHz_VALUES_TO_NAMES.at(1), std::string("COFDM_MOD_BW_8"));
    EXPECT_EQ(cofdm::_COFDMTMode_VALUES_TO_NAMES.at(2), std::string("COFDM_MOD_TMODE_4K"));
    // Exactly five code rates are declared; adding one breaks this count on purpose.
    EXPECT_EQ(cofdm::_COFDMCodeRate_VALUES_TO_NAMES.size(), 5u);
    EXPECT_EQ(cofdm::_COFDMQAMOrder_VALUES_TO_NAMES.at(2), std::string("COFDM_MOD_QAM64"));
}

TEST(QamModConfig, PythonRoundTrip) {
    TempDir dir;
    qam::QAMModConfig q;
    q.__set_qamOrder(8);
    q.__set_symbolRateKbaud(5361);
    q.__set_spectralInversion(true);
    qam::QAMModConfig back;
    ASSERT_TRUE(pythonRoundTrip(dir, q, "qam.QAMModConfig",
                                "qam.QAMModConfig(qamOrder=8, symbolRateKbaud=5361, "
                                "spectralInversion=True)",
                                back));
    EXPECT_EQ(back, q);
    // Nine unknown fields added to a QAM setting must be skipped by the C++ reader.
    EXPECT_EQ(deserialize<qam::QAMModConfig>(withUnknownFields(serialize(q), 9)), q);
}

namespace {

// The generated constants object shared by every CoaxParams test.
const coax::coax_paramsConstants& K = coax::g_coax_params_constants;

// One expected row per country, used by both the identifier test and the COFDM test.
struct CountryRow {
    general::CountryCode country;
    int onid;  // -1: no entry in the per-country maps
    // Expected entry in LCN_MODES; ignored for rows whose onid is -1.
    coax::LCNMode lcn;
};

// Sixteen rows. Mexico and South Korea have onid -1, which leaves 14 countries with entries, the
// size checked for each per-country map below.
const std::vector<CountryRow> kCountries = {
    {general::COUNTRY_OTHER, 100, coax::LCN_MODE_EUROPA},
    {general::COUNTRY_SPAIN, 100, coax::LCN_MODE_OFF},
    {general::COUNTRY_FRANCE, 8442, coax::LCN_MODE_EUROPA},
    {general::COUNTRY_UK, 9018, coax::LCN_MODE_UK},
    {general::COUNTRY_AUSTRALIA, 100, coax::LCN_MODE_GENERIC},
    {general::COUNTRY_ITALY, 1, coax::LCN_MODE_EUROPA},
    {general::COUNTRY_PORTUGAL, 8904, coax::LCN_MODE_GENERIC},
    {general::COUNTRY_GREECE, 8492, coax::LCN_MODE_OFF},
    {general::COUNTRY_NEWZEALAND, 100, coax::LCN_MODE_NZ},
    {general::COUNTRY_SWEDEN, 8945, coax::LCN_MODE_NORDIG_V1},
    {general::COUNTRY_FINLAND, 8438, coax::LCN_MODE_NORDIG_V1},
    {general::COUNTRY_MALDIVES, 100, coax::LCN_MODE_EUROPA},
    {general::COUNTRY_MEXICO, -1, coax::LCN_MODE_OFF},
    {general::COUNTRY_SOUTH_KOREA, -1, coax::LCN_MODE_OFF},
    {general::COUNTRY_TAIWAN, 100, coax::LCN_MODE_OFF},
    {general::COUNTRY_RUSSIA, 100, coax::LCN_MODE_EUROPA},
};

}  // namespace

TEST(CoaxParams, PerCountryIdentifiersAndLcnModes) {
    EXPECT_EQ(K.COUNTRY_INTEGERS.size(), 14u);
    EXPECT_EQ(K.COUNTRY_ONIDS.size(), 14u);
    EXPECT_EQ(K.LCN_MODES.size(), 14u);
    for (const auto& row : kCountries) {
        SCOPED_TRACE(row.country);
        if (row.onid < 0) {
            EXPECT_EQ(K.COUNTRY_INTEGERS.count(row.country), 0u);
            EXPECT_EQ(K.COUNTRY_ONIDS.count(row.country), 0u);
            EXPECT_EQ(K.LCN_MODES.count(row.country), 0u);
            continue;
        }
        // Every country with an entry maps to 1 in COUNTRY_INTEGERS, so that value is not kept per
        // row.
        EXPECT_EQ(K.COUNTRY_INTEGERS.at(row.country), 1);
        EXPECT_EQ(K.COUNTRY_ONIDS.at(row.country), row.onid);
        EXPECT_EQ(K.LCN_MODES.at(row.country), row.lcn);
    }
    // Only two countries carry a flag; any other country is simply absent from the map.
    EXPECT_EQ(K.COUNTRY_FLAGS,
              (std::map<general::CountryCode, bool>{{general::COUNTRY_OTHER, true},
                                                    {general::COUNTRY_FRANCE, false}}));
    // One private data specifier per LCN mode. OFF and GENERIC share 65535, and both NORDIG
    // versions share 41.
    EXPECT_EQ(K.LCN_PRIVATE_DATA_SPECIFIERS,
              (std::map<coax::LCNMode, int32_t>{{coax::LCN_MODE_OFF, 65535},
                                                {coax::LCN_MODE_GENERIC, 65535},
                                                {coax::LCN_MODE_EUROPA, 40},
                                                {coax::LCN_MODE_UK, 9018},
                                                {coax::LCN_MODE_NORDIG_V1, 41},
                                                {coax::LCN_MODE_NORDIG_V2, 41},
                                                {coax::LCN_MODE_NZ, 55}}));
}

TEST(CoaxParams, CofdmSettingsPerCountryAndBandwidth) {
    // Sixteen rows minus these three countries gives the 13 entries checked next.
    const std::set<general::CountryCode> without = {
        general::COUNTRY_SPAIN, general::COUNTRY_MEXICO, general::COUNTRY_SOUTH_KOREA};
    EXPECT_EQ(K.COFDM_MOD_CONFIGS.size(), 13u);
    // Each coax bandwidth key must hold a setting whose own bandwidth is the matching cofdm
    // enumerator.
    const std::map<coax::BwMHz, cofdm::COFDMBandwidthMHz> byName = {
        {coax::BW_6, cofdm::COFDM_MOD_BW_6},
        {coax::BW_7, cofdm::COFDM_MOD_BW_7},
        {coax::BW_8, cofdm::COFDM_MOD_BW_8}};
    for (const auto& row : kCountries) {
        SCOPED_TRACE(row.country);
        if (without.count(row.country)) {
            EXPECT_EQ(K.COFDM_MOD_CONFIGS.count(row.country), 0u);
            continue;
        }
        const auto& perBw = K.COFDM_MOD_CONFIGS.at(row.country);
        ASSERT_EQ(perBw.size(), 3u);
        for (const auto& [key, bw] : byName) {
            const cofdm::COFDMModConfig& c = perBw.at(key);
            EXPECT_EQ(c.bandwidthMHz, bw);
            // Only the UK uses 2K mode, and every other country uses 8K, at all three bandwidths.
            EXPECT_EQ(c.tMode, row.country == general::COUNTRY_UK ? cofdm::COFDM_MOD_TMODE_2K
                                                                  : cofdm::COFDM_MOD_TMODE_8K);
            EXPECT_EQ(c.guardInterval, cofdm::COFDM_MOD_GI_1_32);
            EXPECT_EQ(c.codeRate, cofdm::COFDM_MOD_CODERATE_7_8);
            EXPECT_EQ(c.qamOrder, cofdm::COFDM_MOD_QAM64);
            EXPECT_EQ(c.cellID, 0);
            // Every field of these constants is marked, so a reader cannot tell them apart from
            // settings whose fields were all set on purpose.
            EXPECT_TRUE(c.__isset.bandwidthMHz && c.__isset.tMode && c.__isset.guardInterval &&
                        c.__isset.codeRate && c.__isset.qamOrder && c.__isset.cellID);
        }
    }
}

TEST(CoaxParams, QamSettingsPerCountryAndBandwidth) {
    struct Row {
        general::CountryCode country;
        int order;
        bool annexB;
    };
    // Only these eight countries have QAM settings, so the size check must equal the row count.
    const std::vector<Row> rows = {
        {general::COUNTRY_OTHER, 6, false},    {general::COUNTRY_SWEDEN, 8, false},
        {general::COUNTRY_FINLAND, 8, false},  {general::COUNTRY_MALDIVES, 8, false},
        {general::COUNTRY_MEXICO, 8, true},    {general::COUNTRY_SOUTH_KOREA, 8, true},
        {general::COUNTRY_TAIWAN, 8, false},   {general::COUNTRY_RUSSIA, 6, false}};
    EXPECT_EQ(K.QAM_MOD_CONFIGS.size(), rows.size());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.country);
        const auto& perBw = K.QAM_MOD_CONFIGS.at(row.country);
        ASSERT_EQ(perBw.size(), 3u);
        // Annex B countries use 5361 kbaud at every bandwidth. Other countries scale with the
        // bandwidth: for example, a row with annexB false expects 5057 at BW_6, 6000 at BW_7 and
        // 6875 at BW_8.
        const std::map<coax::BwMHz, int> rate = {
            {coax::BW_6, row.annexB ? 5361 : 5057},
            {coax::BW_7, row.annexB ? 5361 : 6000},
            {coax::BW_8, row.annexB ? 5361 : 6875}};
        for (const auto& [key, kbaud] : rate) {
            const qam::QAMModConfig& q = perBw.at(key);
            EXPECT_EQ(q.qamOrder, row.order);
            EXPECT_EQ(q.symbolRateKbaud, kbaud);
            EXPECT_TRUE(q.__isset.qamOrder && q.__isset.symbolRateKbaud);
            // spectralInversion is not set in any constant and reads as false.
            EXPECT_FALSE(q.__isset.spectralInversion);
            EXPECT_FALSE(q.spectralInversion);
        }
    }
}

TEST(CoaxParams, ChannelBandsModulationsAndSignalling) {
    using Bands = std::set<coax::ChannelBand>;
    const Bands mstd = {coax::CHANNEL_BAND_MSTD_LOW,   coax::CHANNEL_BAND_MSTD_MID,
                        coax::CHANNEL_BAND_MSTD_HIGH,  coax::CHANNEL_BAND_MSTD_SUPER,
                        coax::CHANNEL_BAND_MSTD_HYPER, coax::CHANNEL_BAND_MSTD_ULTRA,
                        coax::CHANNEL_BAND_MSTD_JUMBO};
    const Bands four = {coax::CHANNEL_BAND_VHF_BI, coax::CHANNEL_BAND_VHF_BIII,
                        coax::CHANNEL_BAND_SHF, coax::CHANNEL_BAND_UHF};
    const Bands three = {coax::CHANNEL_BAND_VHF_BI, coax::CHANNEL_BAND_VHF_BIII,
                         coax::CHANNEL_BAND_UHF};
    using PerCountry = std::map<general::CountryCode, Bands>;
    using PerModulation = std::map<coax::CarrierModulation, PerCountry>;

    // Default bands exist only for the listed countries, and QAM_B is offered only under
    // COUNTRY_OTHER, with the seven MSTD bands.
    EXPECT_EQ(K.DEFAULT_CHANNEL_BANDS,
              (PerModulation{
                  {coax::COFDM,
                   {{general::COUNTRY_OTHER, {coax::CHANNEL_BAND_UHF}},
                    {general::COUNTRY_AUSTRALIA,
                     {coax::CHANNEL_BAND_VHF_BIII, coax::CHANNEL_BAND_UHF}}}},
                  {coax::QAM,
                   {{general::COUNTRY_OTHER, {coax::CHANNEL_BAND_SHF, coax::CHANNEL_BAND_UHF}},
                    {general::COUNTRY_AUSTRALIA,
                     {coax::CHANNEL_BAND_VHF_BIII, coax::CHANNEL_BAND_UHF}},
                    {general::COUNTRY_NEWZEALAND, {coax::CHANNEL_BAND_UHF}}}},
                  {coax::QAM_B, {{general::COUNTRY_OTHER, mstd}}}}));
    // COFDM and QAM share one table of available bands: four bands elsewhere, and three (no SHF)
    // in Australia and New Zealand.
    const PerCountry available = {{general::COUNTRY_OTHER, four},
                                  {general::COUNTRY_AUSTRALIA, three},
                                  {general::COUNTRY_NEWZEALAND, three}};
    EXPECT_EQ(K.AVAILABLE_CHANNEL_BANDS,
              (PerModulation{{coax::COFDM, available},
                             {coax::QAM, available},
                             {coax::QAM_B, {{general::COUNTRY_OTHER, mstd}}}}));

    // Mexico and South Korea use only QAM_B and ATSC signalling; every other country falls under
    // COUNTRY_OTHER.
    EXPECT_EQ(K.CARRIER_MODULATIONS,
              (std::map<general::CountryCode, std::vector<coax::CarrierModulation>>{
                  {general::COUNTRY_OTHER, {coax::COFDM, coax::QAM}},
                  {general::COUNTRY_MEXICO, {coax::QAM_B}},
                  {general::COUNTRY_SOUTH_KOREA, {coax::QAM_B}}}));
    EXPECT_EQ(K.OUTPUT_SIGNALING_STANDARDS,
              (std::map<general::CountryCode, general::OutputSignalingStandard>{
                  {general::COUNTRY_OTHER, general::OSS_DVB},
                  {general::COUNTRY_MEXICO, general::OSS_ATSC},
                  {general::COUNTRY_SOUTH_KOREA, general::OSS_ATSC}}));

    EXPECT_EQ(coax::_ChannelBand_VALUES_TO_NAMES.size(), 12u);
    // VHF_BII has the highest number (11) while VHF_BIII is 1, so map iteration puts BII after the
    // other VHF bands.
    EXPECT_EQ(coax::_ChannelBand_VALUES_TO_NAMES.at(11), std::string("CHANNEL_BAND_VHF_BII"));
    EXPECT_EQ(coax::_ChannelBand_VALUES_TO_NAMES.at(1), std::string("CHANNEL_BAND_VHF_BIII"));
    // BwMHz numbers equal the bandwidth in MHz (BW_7 is 7), which is how the Python expressions
    // below pick a bandwidth by number.
    EXPECT_EQ(coax::_BwMHz_VALUES_TO_NAMES.at(7), std::string("BW_7"));
}

// The Python bindings are built from the same file: their constants must
// carry the same settings as the C++ object.
TEST(CoaxParams, PythonConstantsAgree) {
    TempDir dir;
    qam::QAMModConfig back;
    // The constant's fields are read back from the Python constants module, which indexes the maps
    // by the numeric country and bandwidth keys.
    EXPECT_TRUE(pythonRoundTrip(dir, K.QAM_MOD_CONFIGS.at(general::COUNTRY_MEXICO).at(coax::BW_8),
                                "qam.QAMModConfig",
                                // The third field is not set in the constant; C++ still
                                // writes it (default requiredness) with its initial value.
                                "qam.QAMModConfig(qamOrder=constants.coax_params.QAM_MOD_CONFIGS"
                                "[12][8].qamOrder, symbolRateKbaud=constants.coax_params."
                                "QAM_MOD_CONFIGS[12][8].symbolRateKbaud, spectralInversion=False)",
                                back));
    cofdm::COFDMModConfig cback;
    // Here the whole Python constant is the expected value, so every one of its fields must match
    // the C++ setting.
    EXPECT_TRUE(pythonRoundTrip(dir, K.COFDM_MOD_CONFIGS.at(general::COUNTRY_UK).at(coax::BW_7),
                                "cofdm.COFDMModConfig",
                                "constants.coax_params.COFDM_MOD_CONFIGS[3][7]", cback));
}
