/*
 * Checks the RF channel plans that getRfBandsForCountry returns, one view per country code. A code
 * without a plan still yields a non-null, empty view with country -1. For a planned country, the
 * index, the flat list and the name and pattern searches all walk the bands in key order. Channels
 * are shared pointers: the flat list and the lookups hand out the same objects, and those objects
 * outlive the view.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "headendcommon/rfplans.h"

using namespace vornal;

namespace {

// Country codes as passed to getRfBandsForCountry; SPAIN is here only so the first test can show a
// code that has no plan.
enum { OTHER = 0, SPAIN = 1, AUSTRALIA = 4, NEWZEALAND = 8, MEXICO = 12, SOUTH_KOREA = 13,
       TAIWAN = 14, RUSSIA = 15 };

}  // namespace

TEST(RfPlans, CountryWithoutPlanGivesAnEmptyView) {
    // Spain, unlisted codes and out-of-range values such as -1 and 999 all land in the same empty
    // view, so even the match-all pattern finds nothing.
    for (int country : {static_cast<int>(SPAIN), 2, 3, 11, -1, 999}) {
        auto view = getRfBandsForCountry(country);
        ASSERT_NE(nullptr, view);
        EXPECT_EQ(-1, view->country);
        EXPECT_EQ(0, view->numChannels);
        EXPECT_TRUE(view->bands.empty());
        EXPECT_EQ(nullptr, view->getRfChannelByIndex(0));
        EXPECT_EQ(nullptr, view->getRfChannelByName("C21"));
        EXPECT_EQ(nullptr, view->getRfChannelByName(std::regex(".*")));
        EXPECT_TRUE(view->getFlatChannels().empty());
    }
}

TEST(RfPlans, RussianPlanInBandOrder) {
    auto view = getRfBandsForCountry(RUSSIA);
    EXPECT_EQ(RUSSIA, view->country);
    EXPECT_EQ(99, view->numChannels);

    std::vector<int> keys;
    std::vector<std::string> names;
    for (const auto& b : view->bands) {
        keys.push_back(b.first);
        names.push_back(b.second.name);
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 11}), keys);
    EXPECT_EQ((std::vector<std::string>{"VHF-BI", "VHF-BIII", "S Channels", "UHF", "VHF-BII"}), names);

    // Key 2 spans 234000 to 466000 kHz in 8 MHz steps: (466000 - 234000) / 8000 = 29 steps, hence
    // 30 channels.
    const bandInfo& shf = view->bands.at(2);
    EXPECT_EQ(234000, shf.startFrequencyKHz);
    EXPECT_EQ(466000, shf.endFrequencyKHz);
    EXPECT_EQ(8, shf.bandwidthMHz);
    EXPECT_EQ(30U, shf.channels.size());

    // Index runs over the bands in key order: VHF-BII (key 11) comes last.
    struct Case {
        unsigned int index;
        const char* name;
        int khz;
    };
    // The band sizes follow from these indices: VHF-BI holds 0 to 4, VHF-BIII 5 to 11, the S
    // channels 12 to 41, UHF C21 to C69 at 42 to 90, and VHF-BII CK1 to CK8 at 91 to 98, 99 in
    // all.
    const Case cases[] = {
        {0, "1", 52500}, {4, "5", 96000}, {5, "6", 178000}, {12, "CK11", 234000},
        {42, "C21", 474000}, {90, "C69", 858000}, {91, "CK1", 114000}, {98, "CK8", 170000},
    };
    for (const Case& c : cases) {
        auto ch = view->getRfChannelByIndex(c.index);
        ASSERT_NE(nullptr, ch) << c.index;
        EXPECT_EQ(c.name, ch->name) << c.index;
        EXPECT_EQ(c.khz, ch->frequencyKHz) << c.index;
        EXPECT_EQ(8, ch->bandwidthMHz) << c.index;
    }
    // Index 99 equals numChannels, the first position past the end; the largest unsigned index is
    // refused as well.
    EXPECT_EQ(nullptr, view->getRfChannelByIndex(99));
    EXPECT_EQ(nullptr, view->getRfChannelByIndex(0xFFFFFFFFU));

    auto flat = view->getFlatChannels();
    ASSERT_EQ(99U, flat.size());
    for (unsigned int i = 0; i < flat.size(); ++i)
        EXPECT_EQ(view->getRfChannelByIndex(i), flat[i]);  // the same objects, not copies
}

TEST(RfPlans, SearchByNameAndPattern) {
    auto russia = getRfBandsForCountry(RUSSIA);
    // CK40 is the last S channel, index 41, at the band's end frequency of 466000 kHz; CK9 lies
    // just past VHF-BII's last name, CK8.
    ASSERT_NE(nullptr, russia->getRfChannelByName("CK40"));
    EXPECT_EQ(466000, russia->getRfChannelByName("CK40")->frequencyKHz);
    EXPECT_EQ(nullptr, russia->getRfChannelByName("ck40"));  // case matters
    EXPECT_EQ(nullptr, russia->getRfChannelByName("C2"));    // whole name only
    EXPECT_EQ(nullptr, russia->getRfChannelByName("CK9"));
    EXPECT_EQ(nullptr, russia->getRfChannelByName(static_cast<const char*>(nullptr)));

    // A pattern must match the whole name; "CK1" (key 11) sorts after "CK1x".
    EXPECT_EQ(nullptr, russia->getRfChannelByName(std::regex("CK")));
    EXPECT_EQ("CK11", russia->getRfChannelByName(std::regex("CK1[0-9]"))->name);
    EXPECT_EQ("CK1", russia->getRfChannelByName(std::regex("CK[0-9]"))->name);

    // Mexico: "14" is in UHF (key 3) and in the Mid-Band (key 5); the lower
    // band wins, for text and pattern alike.
    auto mexico = getRfBandsForCountry(MEXICO);
    EXPECT_EQ(473000, mexico->getRfChannelByName("14")->frequencyKHz);
    EXPECT_EQ(473000, mexico->getRfChannelByName(std::regex("1[4]"))->frequencyKHz);
    // Flat position 3 + 7 + 70 + 5 + 5 = 90, a sum of channel counts ahead of it, holds a channel
    // at 123000 kHz that is reachable by position whatever the name search prefers.
    EXPECT_EQ(123000, mexico->getFlatChannels()[3 + 7 + 70 + 5 + 5]->frequencyKHz);

    auto nz = getRfBandsForCountry(NEWZEALAND);
    // Bandwidth is kept per channel, not per plan: New Zealand's 9A is 7 MHz wide while 48 is 8
    // MHz.
    EXPECT_EQ(205500, nz->getRfChannelByName("9A")->frequencyKHz);
    EXPECT_EQ(7, nz->getRfChannelByName("9A")->bandwidthMHz);
    EXPECT_EQ(8, nz->getRfChannelByName("48")->bandwidthMHz);
}

TEST(RfPlans, WholePlanCountsAndChannelLifetime) {
    int total = 0;
    size_t bands = 0;
    for (int country : std::vector<int>{OTHER, AUSTRALIA, NEWZEALAND, MEXICO, SOUTH_KOREA, TAIWAN, RUSSIA}) {
        auto view = getRfBandsForCountry(country);
        EXPECT_EQ(country, view->country);
        EXPECT_EQ(static_cast<size_t>(view->numChannels), view->getFlatChannels().size());
        for (const auto& b : view->bands) {
            ASSERT_FALSE(b.second.channels.empty());
            EXPECT_EQ(b.second.startFrequencyKHz, b.second.channels.front()->frequencyKHz);
            EXPECT_EQ(b.second.endFrequencyKHz, b.second.channels.back()->frequencyKHz);
        }
        total += view->numChannels;
        bands += view->bands.size();
    }
    // 800 channels in 39 bands over the seven planned countries, so adding or losing a channel or
    // band in any plan shows here.
    EXPECT_EQ(800, total);
    EXPECT_EQ(39U, bands);

    // A pointer taken from a view in an inner scope keeps its channel readable after that view is
    // destroyed.
    std::shared_ptr<rfChannelInfo> kept;
    {
        auto taiwan = getRfBandsForCountry(TAIWAN);
        kept = taiwan->getRfChannelByName("EEE");
    }
    ASSERT_NE(nullptr, kept);  // outlives the view
    EXPECT_EQ(465000, kept->frequencyKHz);
    EXPECT_EQ(6, kept->bandwidthMHz);
}
