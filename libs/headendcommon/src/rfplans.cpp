/*
 * Turns the generated per-country RF channel plans into a spectrumInfo view: the bands in use,
 * each with shared channel records. getRfBandsForCountry fills the view once. The lookups then
 * search the same bands in their iteration order, so an index, a name match and the flat list all
 * see channels in one sequence.
 */
#include "headendcommon/rfplans.h"

#include <algorithm>

#include "rfchannels_constants.h"

namespace vornal {

// An unknown country gives a view with its default fields and no bands. For a known one, bands
// marked not in use are skipped. Each kept band copies its limits and channels, and numChannels
// counts only those channels.
std::shared_ptr<spectrumInfo> getRfBandsForCountry(int country) {
    auto view = std::make_shared<spectrumInfo>();
    const auto& plans = thrift::coax::g_rfchannels_constants.RF_CHANNEL_PLANS;
    // Compared as numbers: a value outside the enumeration must not be
    // turned into a CountryCode.
    const auto plan = std::find_if(plans.begin(), plans.end(), [country](const auto& entry) {
        return static_cast<int>(entry.first) == country;
    });
    if (plan == plans.end()) return view;

    view->country = country;
    for (const auto& entry : plan->second) {
        const auto& info = entry.second.channelBandInfo;
        if (!info.inUse) continue;
        bandInfo band;
        band.name = info.name;
        band.startFrequencyKHz = info.startFrequencyKHz;
        band.endFrequencyKHz = info.endFrequencyKHz;
        band.bandwidthMHz = static_cast<int>(info.bandwidthMHz);
        band.channels.reserve(entry.second.rfChannelInfo.size());
        for (const auto& ch : entry.second.rfChannelInfo) {
            auto channel = std::make_shared<rfChannelInfo>();
            channel->name = ch.name;
            channel->frequencyKHz = ch.frequencyKHz;
            channel->bandwidthMHz = static_cast<int>(ch.bandwidthMHz);
            band.channels.push_back(std::move(channel));
            ++view->numChannels;
        }
        view->bands.emplace(static_cast<int>(entry.first), std::move(band));
    }
    return view;
}

// Treats the channels as one list in the bands' iteration order. With bands of 3 and 5 channels,
// index 4 is the second band's channel 1. An index at or past numChannels gives nullptr. The
// returned pointer shares the channel held in the view.
std::shared_ptr<rfChannelInfo> spectrumInfo::getRfChannelByIndex(unsigned int index) const {
    if (index >= static_cast<unsigned int>(numChannels < 0 ? 0 : numChannels)) return nullptr;
    for (const auto& entry : bands) {
        const auto& channels = entry.second.channels;
        if (index < channels.size()) return channels[index];
        index -= static_cast<unsigned int>(channels.size());
    }
    return nullptr;
}

// First exact match in that same order; null gives nullptr.
std::shared_ptr<rfChannelInfo> spectrumInfo::getRfChannelByName(const char* name) const {
    if (name == nullptr) return nullptr;
    for (const auto& entry : bands)
        for (const auto& channel : entry.second.channels)
            if (channel->name == name) return channel;
    return nullptr;
}

// regex_match needs the whole name to match; the first such channel is returned.
std::shared_ptr<rfChannelInfo> spectrumInfo::getRfChannelByName(const std::regex& pattern) const {
    for (const auto& entry : bands)
        for (const auto& channel : entry.second.channels)
            if (std::regex_match(channel->name, pattern)) return channel;
    return nullptr;
}

// Same order as getRfChannelByIndex.
std::vector<std::shared_ptr<rfChannelInfo>> spectrumInfo::getFlatChannels() const {
    std::vector<std::shared_ptr<rfChannelInfo>> flat;
    flat.reserve(numChannels > 0 ? static_cast<size_t>(numChannels) : 0);
    for (const auto& entry : bands)
        flat.insert(flat.end(), entry.second.channels.begin(), entry.second.channels.end());
    return flat;
}

}  // namespace vornal
