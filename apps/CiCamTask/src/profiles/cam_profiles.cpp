// CAM profiles: the default profile and the stored profiles.  Matching a CAM
// needs the module information of the EN 50221 stack, which is not built
// yet: until then nothing matches, the table is empty and no information
// file is written.
#include "cam_profiles.h"

#include "cam_profiles_constants.h"

using namespace vornal::thrift::ci_module;

struct cam_match_table {
    std::vector<size_t> entries;  // indexes of the stored profiles with CIS strings
};

CAMProfile default_cam_profile() { return CAMProfile(); }

const cam_match_table* load_cam_profiles() {
    static const cam_match_table table;
    return &table;
}

const storedCamProfile& stored_profile_at(size_t index) {
    return g_cam_profiles_constants.CAM_PROFILES.at(index);
}

const platformOverrides* platform_override(const storedCamProfile& stored) {
    const auto it = stored.overrides.find(platformIDs::PLATFORM_XTQ);
    return it == stored.overrides.end() ? nullptr : &it->second;
}

void apply_bitrate_limits(CAMProfile&, const platformOverrides*) {}

const storedCamProfile* match_cam_profile(unsigned, const module_information&, bool) { return nullptr; }

void write_cam_info_file(unsigned, const module_information&, const std::vector<uint16_t>*,
                         const storedCamProfile*) {}
