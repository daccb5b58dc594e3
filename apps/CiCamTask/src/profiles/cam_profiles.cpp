// CAM profiles: the match table built from the stored profiles, and the
// CAMProfile published for a recognised CAM (platform override, announced
// CAIDs, the task's command-line limits).
#include "cam_profiles.h"

#include <algorithm>
#include <utility>

#include <platform/log.h>

#include "cam_profiles_constants.h"

#include "../libci/driver/module_info.h"
#include "../task/libci_config.h"

using namespace vornal::thrift::ci_module;

namespace {

// nullptr selects the built-in constant list; the pointer is not owned, and the vector must
// outlive every lookup.
const std::vector<storedCamProfile>* g_stored = nullptr;
// This single table is cleared and refilled on each load, so the pointer returned by
// load_cam_profiles stays the same object.
cam_match_table g_table;

const std::vector<storedCamProfile>& stored_profiles() {
    return g_stored != nullptr ? *g_stored : g_cam_profiles_constants.CAM_PROFILES;
}

bool has_flag(const std::set<ProfileFlags>& flags, ProfileFlags flag) { return flags.count(flag) != 0; }

// Identification codes are 16-bit values, whatever sign their i16 carries.
uint16_t code16(int32_t value) { return static_cast<uint16_t>(value); }

// Both sides are compared as 16-bit codes. A stored i16 of -32767 and an announced i32 of 32769
// both read as 0x8001 and so match.
bool announced(const std::vector<int32_t>& caids, int16_t caid) {
    return std::any_of(caids.begin(), caids.end(), [caid](int32_t a) { return code16(a) == code16(caid); });
}

}  // namespace

// Operators are compared position by position, so the same pairs in a different order count as a
// different profile. build_cam_profile emits them in a fixed order, which keeps rebuilt profiles
// comparable.
bool same_cam_profile(const CAMProfile& a, const CAMProfile& b) {
    if (a.supported != b.supported || a.ci_plus != b.ci_plus || a.manufacturer != b.manufacturer ||
        a.model != b.model || a.profile_ca_operator != b.profile_ca_operator || a.max_programs != b.max_programs ||
        a.max_streams != b.max_streams || a.max_bitrate_mbps != b.max_bitrate_mbps ||
        a.operators.size() != b.operators.size() || a.flags != b.flags)
        return false;
    for (size_t i = 0; i < a.operators.size(); ++i)
        if (a.operators[i].operatorID != b.operators[i].operatorID || a.operators[i].caid != b.operators[i].caid)
            return false;
    return true;
}

CAMProfile default_cam_profile() { return CAMProfile(); }

void set_stored_profiles(const std::vector<storedCamProfile>* profiles) { g_stored = profiles; }

const cam_match_table* load_cam_profiles() {
    g_table.entries.clear();
    const auto& list = stored_profiles();
    vornal::logSys(LOG_INFO, "Found %u CAM Profiles", static_cast<unsigned>(list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
        const storedCamProfile& p = list[i];
        cam_match_entry e;
        // The entry's index ties it back to its stored profile, and build_cam_profile later reads
        // stored_profile_at(match->index) with it.
        e.index = static_cast<uint32_t>(i);
        e.profile_name = p.profile_name;
        e.cis_module_name = p.cis_module_name;
        e.cis_manufacturer_name = p.cis_manufacturer_name;
        e.cis_product_info_1 = p.cis_product_info_1;
        e.cis_product_info_2 = p.cis_product_info_2;
        e.app_info_match_str = p.app_info_match_str;
        e.app_manufacturer = code16(p.app_manufacturer);
        e.app_manufacturer_code = code16(p.app_manufacturer_code);
        e.no_resources = has_flag(p.flags, ProfileFlags::CP_NO_RESOURCES);
        e.bootloader_mode = has_flag(p.flags, ProfileFlags::CP_BOOTLOADER_MODE);
        e.pcam_wait = has_flag(p.flags, ProfileFlags::CP_PCAM_WAIT);
        e.nds_api = has_flag(p.flags, ProfileFlags::CP_NDS_API_PRESENT);
        g_table.entries.push_back(std::move(e));
    }
    return &g_table;
}

const storedCamProfile& stored_profile_at(size_t index) { return stored_profiles().at(index); }

// Only the PLATFORM_XTQ key of the overrides map is consulted.
const platformOverrides* platform_override(const storedCamProfile& stored) {
    const auto it = stored.overrides.find(platformIDs::PLATFORM_XTQ);
    return it == stored.overrides.end() ? nullptr : &it->second;
}

// Later steps overwrite earlier ones. For example, an override of 96 on CIMax+ hardware with the
// unstable-with-null-packets flag gives 72, and a command-line bitrate of 50 then makes it 50. A
// zero override or a zero config bitrate leaves the value as it was.
void apply_bitrate_limits(CAMProfile& profile, const platformOverrides* override_) {
    if (override_ != nullptr && override_->max_bitrate != 0) profile.max_bitrate_mbps = override_->max_bitrate;
    if (is_hw_cimax_plus() && has_flag(profile.flags, ProfileFlags::CP_UNSTABLE_WITH_NULL_PACKETS))
        profile.max_bitrate_mbps = 72;
    if (libci_config.bitrate != 0) profile.max_bitrate_mbps = static_cast<int16_t>(libci_config.bitrate);
}

void narrow_operators(const std::vector<int32_t>& caids, storedCamProfile& copy) {
    if (caids.empty()) return;
    // Narrowing runs on a copy of the operator map, which then replaces the original map in one
    // move.
    auto operators = copy.operators;
    for (auto it = operators.begin(); it != operators.end();) {
        auto& set = it->second.caids;
        // set.erase returns the next iterator, so the loop advances only past CAIDs that are kept.
        for (auto c = set.begin(); c != set.end();) c = announced(caids, *c) ? std::next(c) : set.erase(c);
        // An operator with no CAIDs left is removed entirely. With A{0x0100, 0x0500}, B{0x0600}
        // and announced {0x0500}, only A{0x0500} remains.
        it = set.empty() ? operators.erase(it) : std::next(it);
    }
    copy.operators = std::move(operators);
    // The names and limits of the sole remaining operator apply only when exactly one is left;
    // fields that are empty or zero in that operator keep the profile's own value.
    if (copy.operators.size() != 1) return;
    const operatorProfile& only = copy.operators.begin()->second;
    if (!only.sp_name.empty()) copy.profile_name = only.sp_name;
    if (!only.sp_ca.empty()) copy.profile_ca_operator = only.sp_ca;
    if (only.max_programs != 0) copy.max_programs = only.max_programs;
    if (only.max_pids != 0) copy.max_pids = only.max_pids;
    if (only.max_bitrate != 0) copy.max_bitrate = only.max_bitrate;
}

const storedCamProfile* build_cam_profile(const module_information& info, const std::vector<int32_t>* caids,
                                          CAMProfile& profile) {
    if (info.match == nullptr) return nullptr;
    const storedCamProfile& stored = stored_profile_at(info.match->index);
    // Forbidden operators and narrowing act on a copy, so the stored list itself is never altered.
    storedCamProfile copy = stored;
    const platformOverrides* override_ = platform_override(copy);
    if (override_ != nullptr)
        for (const auto id : override_->forbiddenOperators) copy.operators.erase(id);
    if (caids != nullptr) narrow_operators(*caids, copy);

    profile = default_cam_profile();
    profile.model = copy.profile_name;
    profile.profile_ca_operator = copy.profile_ca_operator;
    profile.manufacturer = copy.profile_manufacturer_name;
    profile.flags = copy.flags;
    profile.max_bitrate_mbps = copy.max_bitrate;
    // A non-zero unlimited setting leaves the default program and stream limits in place.
    if (libci_config.unlimited == 0) {
        profile.max_programs = copy.max_programs;
        profile.max_streams = copy.max_pids;
    }
    // The map iterates by operator id, and the CAIDs within each operator are sorted ascending.
    // The result is one matchingCAOperators entry per operator-and-CAID pair.
    for (const auto& [id, op] : copy.operators) {
        std::vector<uint16_t> codes;
        for (const int16_t caid : op.caids) codes.push_back(code16(caid));
        std::sort(codes.begin(), codes.end());
        for (const uint16_t caid : codes) {
            matchingCAOperators m;
            m.operatorID = id;
            m.caid = caid;
            profile.operators.push_back(m);
        }
    }
    profile.supported = true;
    profile.ci_plus = info.ci_plus != 0;
    apply_bitrate_limits(profile, override_);
    // The return is the stored entry, not the local copy, so it stays valid as long as the profile
    // list does.
    return &stored;
}

// Unlike build_cam_profile, this uses no operators, no forbidden list and no narrowing. The
// program and stream limits are set whatever libci_config.unlimited says.
CAMProfile early_cam_profile(const storedCamProfile& stored, bool ciPlus) {
    CAMProfile profile = default_cam_profile();
    profile.supported = true;
    profile.model = stored.profile_name;
    profile.manufacturer = stored.profile_manufacturer_name;
    profile.profile_ca_operator = stored.profile_ca_operator;
    profile.max_programs = stored.max_programs;
    profile.max_streams = stored.max_pids;
    profile.max_bitrate_mbps = stored.max_bitrate;
    profile.flags = stored.flags;
    profile.ci_plus = ciPlus;
    apply_bitrate_limits(profile, platform_override(stored));
    return profile;
}
