#pragma once
// CAM profiles as the slot manager uses them: the default profile, the
// stored profiles, the CIS match table and the matching of a slot's CAM.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cam_profiles_types.h"
#include "ci_common_types.h"

struct module_information;
struct cam_match_table;

// The profile of a CAM nothing is known about.
vornal::thrift::ci_module::CAMProfile default_cam_profile();

// Builds the CIS match table from the stored profiles; called once at start.
const cam_match_table* load_cam_profiles();

// The stored profile at index; std::out_of_range outside the list.
const vornal::thrift::ci_module::storedCamProfile& stored_profile_at(size_t index);

// The stored profiles read by everything above (nullptr: the built-in list).
// For tests, before load_cam_profiles.
void set_stored_profiles(const std::vector<vornal::thrift::ci_module::storedCamProfile>* profiles);

// The override stored for this platform, or nullptr.
const vornal::thrift::ci_module::platformOverrides* platform_override(
    const vornal::thrift::ci_module::storedCamProfile& stored);

// Final bitrate of a profile under the platform override (nullptr: none).
void apply_bitrate_limits(vornal::thrift::ci_module::CAMProfile& profile,
                          const vornal::thrift::ci_module::platformOverrides* override_);

// Drops from the copy the operators and CAIDs not among the announced
// caids (nothing when none were announced); one operator left overrides the
// copy's names and limits.
void narrow_operators(const std::vector<int32_t>& caids, vornal::thrift::ci_module::storedCamProfile& copy);

// Builds the CAMProfile of a CAM recognised by its module information's
// match entry, its operators narrowed to caids when given: the stored profile
// matched, or nullptr (profile untouched) without a match entry.
const vornal::thrift::ci_module::storedCamProfile* build_cam_profile(const module_information& info,
                                                                     const std::vector<int32_t>* caids,
                                                                     vornal::thrift::ci_module::CAMProfile& profile);

// True when two profiles publish the same: names, limits, operators, flags.
bool same_cam_profile(const vornal::thrift::ci_module::CAMProfile& a, const vornal::thrift::ci_module::CAMProfile& b);

// The profile published for a CAM recognised from its CIS alone.
vornal::thrift::ci_module::CAMProfile early_cam_profile(const vornal::thrift::ci_module::storedCamProfile& stored,
                                                        bool ciPlus);
