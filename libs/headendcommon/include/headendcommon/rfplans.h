#pragma once
// In-memory views of the national RF channel plans: the bands of one country
// with their channels, walked band by band (ascending band value), flattened
// or searched by position or name.
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace vornal {

struct rfChannelInfo {
    std::string name;
    int frequencyKHz = 0;  // centre frequency
    int bandwidthMHz = 0;
};

struct bandInfo {
    std::string name;
    int startFrequencyKHz = 0;
    int endFrequencyKHz = 0;
    int bandwidthMHz = 0;
    std::vector<std::shared_ptr<rfChannelInfo>> channels;  // in plan order
};

struct spectrumInfo {
    int country = -1;  // CountryCode; -1 when the country has no plan
    int numChannels = 0;
    std::map<int, bandInfo> bands;  // keyed by ChannelBand value

    // Channels are numbered from 0 over the bands in ascending key, each
    // band's channels in plan order.  Null when out of range / not found.
    std::shared_ptr<rfChannelInfo> getRfChannelByIndex(unsigned int index) const;
    // First channel whose name equals `name` exactly.
    std::shared_ptr<rfChannelInfo> getRfChannelByName(const char* name) const;
    // First channel whose whole name matches `pattern`.
    std::shared_ptr<rfChannelInfo> getRfChannelByName(const std::regex& pattern) const;
    std::vector<std::shared_ptr<rfChannelInfo>> getFlatChannels() const;
};

// The view of a country's plan (bands not in use left out); an empty view
// with country -1 when the country has none.  Never null.
std::shared_ptr<spectrumInfo> getRfBandsForCountry(int country);

}  // namespace vornal
