// RF channel plan types and the plans of every supported country.

#include "roundtrip_common.h"

#include "rfchannels_constants.h"
#include "rfchannels_types.h"

#include <string>
#include <utility>
#include <vector>

namespace coax = vornal::thrift::coax;
namespace general = vornal::thrift::general;
using namespace vornal::test::idl;
using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace {

// Country, then band, then band record; both levels are std::map, so iteration follows key
// numbers.
const auto& kPlans = coax::g_rfchannels_constants.RF_CHANNEL_PLANS;

// at() throws std::out_of_range when the country or band has no plan, and the test then fails with
// that exception.
const coax::RFEmitputInfo& band(general::CountryCode c, coax::ChannelBand b) {
    return kPlans.at(c).at(b);
}

// Returns the name and frequency of channel i, the pair the row tables compare against; an index
// past the end throws.
std::pair<std::string, int32_t> channel(const coax::RFEmitputInfo& e, size_t i) {
    const auto& ch = e.rfChannelInfo.at(i);
    return {ch.name, ch.frequencyKHz};
}

std::pair<std::string, int32_t> first(const coax::RFEmitputInfo& e) { return channel(e, 0); }
// On an empty channel list size() - 1 wraps to the largest size_t, so at() throws instead of
// reading.
std::pair<std::string, int32_t> last(const coax::RFEmitputInfo& e) {
    return channel(e, e.rfChannelInfo.size() - 1);
}

using NF = std::pair<std::string, int32_t>;

}  // namespace

TEST(RfChannelTypes, DefaultsAndOutOfRangeBandwidthTravel) {
    coax::RFChannelInfo ch;
    // A default channel already writes all three fields.
    EXPECT_EQ(wireFieldIds(serialize(ch)), (std::vector<int16_t>{1, 2, 3}));
    // Bandwidth 5 has no enumerator, yet the number must come back unchanged.
    ch.__set_bandwidthMHz(static_cast<coax::RFChannelBandwidthMHz>(5));
    auto back = deserialize<coax::RFChannelInfo>(serialize(ch));
    EXPECT_EQ(static_cast<int>(back.bandwidthMHz), 5);
    // The name map has three entries and none for 0, so a default channel's bandwidth has no name.
    EXPECT_EQ(coax::_RFChannelBandwidthMHz_VALUES_TO_NAMES.count(0), 0u);
    EXPECT_EQ(coax::_RFChannelBandwidthMHz_VALUES_TO_NAMES.size(), 3u);

    coax::RFEmitputInfo empty;
    auto emptyBack = deserialize<coax::RFEmitputInfo>(serialize(empty));
    EXPECT_TRUE(emptyBack.rfChannelInfo.empty());
    // Both fields are written even when empty, so the reader marks both.
    EXPECT_TRUE(emptyBack.__isset.rfChannelInfo && emptyBack.__isset.channelBandInfo);
}

// C++ and Python read the same band of a plan, and an unknown field in it
// is skipped on both sides.
TEST(RfChannelTypes, PythonRoundTripOfAPlanBand) {
    TempDir dir;
    // Russia's VHF-BII band is compared with the Python constant at band key 11, the number of
    // CHANNEL_BAND_VHF_BII.
    const auto& bii = band(general::COUNTRY_RUSSIA, coax::CHANNEL_BAND_VHF_BII);
    coax::RFEmitputInfo back;
    ASSERT_TRUE(pythonRoundTrip(dir, bii, "rfchannels.RFEmitputInfo",
                                "constants.rfchannels.RF_CHANNEL_PLANS[15][11]", back));
    EXPECT_EQ(back, bii);

    // Three unknown fields are added, and both readers must skip them.
    const std::string extra = withUnknownFields(serialize(bii), 3);
    EXPECT_EQ(deserialize<coax::RFEmitputInfo>(extra), bii);
    EXPECT_TRUE(pythonReads(dir, extra, "rfchannels.RFEmitputInfo",
                            "constants.rfchannels.RF_CHANNEL_PLANS[15][11]"));
}

TEST(RfChannelPlans, CountriesAndBandsIterateInKeyOrder) {
    std::vector<general::CountryCode> countries;
    for (const auto& kv : kPlans) countries.push_back(kv.first);
    // The order is the numeric order of the country codes, not declaration or insertion order.
    EXPECT_EQ(countries,
              (std::vector<general::CountryCode>{
                  general::COUNTRY_OTHER, general::COUNTRY_AUSTRALIA, general::COUNTRY_NEWZEALAND,
                  general::COUNTRY_MEXICO, general::COUNTRY_SOUTH_KOREA, general::COUNTRY_TAIWAN,
                  general::COUNTRY_RUSSIA}));

    std::vector<std::string> russian;
    for (const auto& kv : kPlans.at(general::COUNTRY_RUSSIA))
        russian.push_back(kv.second.channelBandInfo.name);
    // VHF-BII comes last because its key (11) is the highest of Russia's bands.
    EXPECT_EQ(russian, (std::vector<std::string>{"VHF-BI", "VHF-BIII", "S Channels", "UHF",
                                                 "VHF-BII"}));

    // These countries have coax parameters but no channel plan, so lookups for them must go
    // through count().
    for (auto absent : {general::COUNTRY_SPAIN, general::COUNTRY_FRANCE, general::COUNTRY_UK,
                        general::COUNTRY_ITALY, general::COUNTRY_PORTUGAL, general::COUNTRY_GREECE,
                        general::COUNTRY_SWEDEN, general::COUNTRY_FINLAND,
                        general::COUNTRY_MALDIVES})
        EXPECT_EQ(kPlans.count(absent), 0u) << absent;

    // South Korea shares Mexico's plan: ten bands, which the totals below count twice.
    EXPECT_EQ(kPlans.at(general::COUNTRY_MEXICO), kPlans.at(general::COUNTRY_SOUTH_KOREA));
    EXPECT_EQ(kPlans.at(general::COUNTRY_MEXICO).size(), 10u);
}

// What every band of every plan must satisfy.
TEST(RfChannelPlans, EveryBandIsConsistent) {
    size_t bands = 0, channels = 0;
    for (const auto& [country, perBand] : kPlans) {
        for (const auto& [key, e] : perBand) {
            SCOPED_TRACE(std::to_string(country) + "/" + std::to_string(key));
            const auto& info = e.channelBandInfo;
            ++bands;
            channels += e.rfChannelInfo.size();
            EXPECT_TRUE(info.inUse);
            EXPECT_TRUE(info.__isset.inUse && info.__isset.name &&
                        info.__isset.startFrequencyKHz && info.__isset.endFrequencyKHz &&
                        info.__isset.bandwidthMHz && info.__isset.channelNumber);
            EXPECT_TRUE(e.__isset.channelBandInfo && e.__isset.rfChannelInfo);
            ASSERT_FALSE(e.rfChannelInfo.empty());
            // channelNumber holds the count of channels, not a channel's number; for example,
            // Russia's UHF band has 49 channels, C21 to C69.
            EXPECT_EQ(info.channelNumber, static_cast<int32_t>(e.rfChannelInfo.size()));
            EXPECT_EQ(info.startFrequencyKHz, e.rfChannelInfo.front().frequencyKHz);
            EXPECT_EQ(info.endFrequencyKHz, e.rfChannelInfo.back().frequencyKHz);
            std::set<std::string> names;
            // Starting from 0 also requires the first frequency to be positive.
            int32_t previous = 0;
            for (const auto& ch : e.rfChannelInfo) {
                EXPECT_EQ(ch.bandwidthMHz, info.bandwidthMHz) << ch.name;
                EXPECT_TRUE(ch.__isset.frequencyKHz && ch.__isset.name && ch.__isset.bandwidthMHz);
                EXPECT_GT(ch.frequencyKHz, previous) << ch.name;
                // Names only have to be unique within a band; Mexico's MSTD mid band and its UHF
                // band both have a channel "14".
                EXPECT_TRUE(names.insert(ch.name).second) << "repeated " << ch.name;
                previous = ch.frequencyKHz;
            }
        }
    }
    // 29 table rows plus Mexico's 10 bands copied under South Korea give 39 bands. Their channel
    // counts add up to 587 plus South Korea's 213, or 800.
    EXPECT_EQ(bands, 39u);
    EXPECT_EQ(channels, 800u);
}

TEST(RfChannelPlans, BandRecordsAndChannelEnds) {
    struct Row {
        general::CountryCode country;
        coax::ChannelBand band;
        const char* name;
        int bw;
        int count;
        NF first, last;
    };
    using namespace general;
    const std::vector<Row> rows = {
        {COUNTRY_RUSSIA, coax::CHANNEL_BAND_VHF_BI, "VHF-BI", 8, 5, {"1", 52500}, {"5", 96000}},
        {COUNTRY_RUSSIA, coax::CHANNEL_BAND_VHF_BII, "VHF-BII", 8, 8, {"CK1", 114000}, {"CK8", 170000}},
        {COUNTRY_RUSSIA, coax::CHANNEL_BAND_VHF_BIII, "VHF-BIII", 8, 7, {"6", 178000}, {"12", 226000}},
        {COUNTRY_RUSSIA, coax::CHANNEL_BAND_SHF, "S Channels", 8, 30, {"CK11", 234000}, {"CK40", 466000}},
        {COUNTRY_RUSSIA, coax::CHANNEL_BAND_UHF, "UHF", 8, 49, {"C21", 474000}, {"C69", 858000}},
        {COUNTRY_TAIWAN, coax::CHANNEL_BAND_VHF_BI, "VHF-BI", 6, 5, {"2", 57000}, {"6", 85000}},
        {COUNTRY_TAIWAN, coax::CHANNEL_BAND_VHF_BIII, "VHF-BIII", 6, 7, {"7", 177000}, {"13", 213000}},
        {COUNTRY_TAIWAN, coax::CHANNEL_BAND_SHF, "S Channels", 6, 28, {"AA", 303000}, {"EEE", 465000}},
        {COUNTRY_TAIWAN, coax::CHANNEL_BAND_UHF, "UHF", 6, 65, {"14", 473000}, {"78", 857000}},
        {COUNTRY_NEWZEALAND, coax::CHANNEL_BAND_VHF_BI, "VHF-BI", 7, 3, {"0", 48500}, {"2", 66500}},
        {COUNTRY_NEWZEALAND, coax::CHANNEL_BAND_VHF_BIII, "VHF-BIII", 7, 8, {"6", 177500}, {"12", 226500}},
        {COUNTRY_NEWZEALAND, coax::CHANNEL_BAND_UHF, "UHF", 8, 28, {"21", 474000}, {"48", 690000}},
        {COUNTRY_AUSTRALIA, coax::CHANNEL_BAND_VHF_BI, "VHF-BI", 7, 3, {"0", 48500}, {"2", 66500}},
        {COUNTRY_AUSTRALIA, coax::CHANNEL_BAND_VHF_BIII, "VHF-BIII", 7, 8, {"6", 177500}, {"12", 226500}},
        {COUNTRY_AUSTRALIA, coax::CHANNEL_BAND_UHF, "UHF", 7, 42, {"28", 529500}, {"69", 816500}},
        {COUNTRY_MEXICO, coax::CHANNEL_BAND_VHF_BI, "VHF-BI", 6, 3, {"2", 57000}, {"4", 69000}},
        {COUNTRY_MEXICO, coax::CHANNEL_BAND_VHF_BIII, "VHF-BIII", 6, 7, {"7", 177000}, {"13", 213000}},
        {COUNTRY_MEXICO, coax::CHANNEL_BAND_UHF, "UHF", 6, 70, {"14", 473000}, {"83", 887000}},
        {COUNTRY_MEXICO, coax::CHANNEL_BAND_MSTD_LOW, "Low-Band", 6, 5, {"2", 57000}, {"6", 85000}},
        {COUNTRY_MEXICO, coax::CHANNEL_BAND_MSTD_MID, "Mid-Band", 6, 14, {"95", 93000}, {"22", 171000}},
        {COUNTRY_MEXICO, coax::CHANNEL_BAND_MSTD_HIGH, "High-Band", 6, 7, {"7", 177000}, {"13", 213000}},
        {COUNTRY_MEXICO, coax::CHANNEL_BAND_MSTD_SUPER, "Super-Band", 6, 14, {"23", 219000}, {"36", 297000}},
        {COUNTRY_MEXICO, coax::CHANNEL_BAND_MSTD_HYPER, "Hyper-Band", 6, 28, {"37", 303000}, {"64", 465000}},
        {COUNTRY_MEXICO, coax::CHANNEL_BAND_MSTD_ULTRA, "Ultra-Band", 6, 30, {"65", 471000}, {"94", 645000}},
        {COUNTRY_MEXICO, coax::CHANNEL_BAND_MSTD_JUMBO, "Jumbo-Band", 6, 35, {"100", 651000}, {"134", 855000}},
        {COUNTRY_OTHER, coax::CHANNEL_BAND_VHF_BI, "VHF-BI", 7, 3, {"E2", 50500}, {"E4", 64500}},
        {COUNTRY_OTHER, coax::CHANNEL_BAND_VHF_BIII, "VHF-BIII", 7, 8, {"E5", 177500}, {"E12", 226500}},
        {COUNTRY_OTHER, coax::CHANNEL_BAND_SHF, "S Channels", 8, 18, {"S21", 306000}, {"S38", 442000}},
        {COUNTRY_OTHER, coax::CHANNEL_BAND_UHF, "UHF", 8, 49, {"C21", 474000}, {"C69", 858000}},
    };
    // Each Mexican row stands for two plans, since South Korea holds the same bands.
    size_t mexicanBands = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.country) + " " + r.name);
        const auto& e = band(r.country, r.band);
        EXPECT_EQ(e.channelBandInfo.name, r.name);
        EXPECT_EQ(static_cast<int>(e.channelBandInfo.bandwidthMHz), r.bw);
        EXPECT_EQ(e.channelBandInfo.channelNumber, r.count);
        EXPECT_EQ(first(e), r.first);
        EXPECT_EQ(last(e), r.last);
        if (r.country == COUNTRY_MEXICO) ++mexicanBands;
    }
    // Every band of every plan is in the table (South Korea equals Mexico).
    size_t total = 0;
    for (const auto& kv : kPlans) total += kv.second.size();
    // This fails if a plan gains a band that the table lacks.
    EXPECT_EQ(rows.size() + mexicanBands, total);
}

TEST(RfChannelPlans, IrregularSpacingAndNames) {
    using namespace general;
    auto list = [](const coax::RFEmitputInfo& e) {
        std::vector<NF> out;
        for (const auto& ch : e.rfChannelInfo) out.emplace_back(ch.name, ch.frequencyKHz);
        return out;
    };
    EXPECT_EQ(list(band(COUNTRY_RUSSIA, coax::CHANNEL_BAND_VHF_BI)),
              (std::vector<NF>{{"1", 52500}, {"2", 62000}, {"3", 80000}, {"4", 88000}, {"5", 96000}}));
    const std::vector<NF> low6 = {{"2", 57000}, {"3", 63000}, {"4", 69000}, {"5", 79000}, {"6", 85000}};
    EXPECT_EQ(list(band(COUNTRY_TAIWAN, coax::CHANNEL_BAND_VHF_BI)), low6);
    EXPECT_EQ(list(band(COUNTRY_MEXICO, coax::CHANNEL_BAND_MSTD_LOW)), low6);
    const std::vector<NF> oceaniaBiii = {{"6", 177500},  {"7", 184500},  {"8", 191500},
                                         {"9", 198500},  {"9A", 205500}, {"10", 212500},
                                         {"11", 219500}, {"12", 226500}};
    EXPECT_EQ(list(band(COUNTRY_NEWZEALAND, coax::CHANNEL_BAND_VHF_BIII)), oceaniaBiii);
    EXPECT_EQ(list(band(COUNTRY_AUSTRALIA, coax::CHANNEL_BAND_VHF_BIII)), oceaniaBiii);
    EXPECT_EQ(list(band(COUNTRY_AUSTRALIA, coax::CHANNEL_BAND_VHF_BI)),
              (std::vector<NF>{{"0", 48500}, {"1", 59500}, {"2", 66500}}));

    const auto& mid = band(COUNTRY_MEXICO, coax::CHANNEL_BAND_MSTD_MID);
    // Names in the MSTD mid band jump from 99 to 14 between index 4 and 5 while frequencies still
    // rise, so names cannot be relied on for order.
    EXPECT_EQ(channel(mid, 4), NF("99", 117000));
    EXPECT_EQ(channel(mid, 5), NF("14", 123000));
    EXPECT_EQ(first(band(COUNTRY_MEXICO, coax::CHANNEL_BAND_UHF)), NF("14", 473000));

    // Twenty-eight names, the same count as Taiwan's S band; the size is checked before indexing.
    const std::vector<std::string> letters = {
        "AA", "BB", "CC", "DD", "EE", "FF", "GG", "HH", "II", "JJ", "KK", "LL", "MM", "NN",
        "OO", "PP", "QQ", "RR", "SS", "TT", "UU", "VV", "WW", "AAA", "BBB", "CCC", "DDD", "EEE"};
    const auto& taiwanS = band(COUNTRY_TAIWAN, coax::CHANNEL_BAND_SHF);
    const auto& hyper = band(COUNTRY_MEXICO, coax::CHANNEL_BAND_MSTD_HYPER);
    ASSERT_EQ(taiwanS.rfChannelInfo.size(), letters.size());
    for (size_t i = 0; i < letters.size(); ++i) {
        EXPECT_EQ(taiwanS.rfChannelInfo[i].name, letters[i]);
        // Taiwan's S band uses Mexico's hyper band frequencies under letter names.
        EXPECT_EQ(taiwanS.rfChannelInfo[i].frequencyKHz, hyper.rfChannelInfo[i].frequencyKHz);
    }
    EXPECT_EQ(band(COUNTRY_RUSSIA, coax::CHANNEL_BAND_UHF).rfChannelInfo,
              band(COUNTRY_OTHER, coax::CHANNEL_BAND_UHF).rfChannelInfo);
    const auto& mxUhf = band(COUNTRY_MEXICO, coax::CHANNEL_BAND_UHF).rfChannelInfo;
    // Taiwan's 65 UHF channels are the first 65 of Mexico's 70.
    EXPECT_EQ(band(COUNTRY_TAIWAN, coax::CHANNEL_BAND_UHF).rfChannelInfo,
              std::vector<coax::RFChannelInfo>(mxUhf.begin(), mxUhf.begin() + 65));
}

// The definition file is generated; the checked-in text must be what the
// generator writes.
TEST(RfChannelPlans, CheckedInDefinitionIsGenerated) {
    const std::string src = vornal::test::sourceDir();
    std::string generated;
    // The generator script writes the definition to standard output, which runCommand captures
    // into generated; a non-zero exit stops the test before the comparison.
    ASSERT_EQ(runCommand(shellQuote(vornal::test::python()) + " " +
                             shellQuote(src + "/idl/tools/gen_rfchannels.py"),
                         &generated),
              0);
    // Any hand edit of the definition file fails here until the generator produces the same text.
    EXPECT_TRUE(generated == readFile(src + "/idl/rfchannels.thrift"))
        << "idl/rfchannels.thrift differs from the output of idl/tools/gen_rfchannels.py";
}
