#pragma once
// A slot's module information as the slot manager reads it: what the CIS and
// the application information said about the CAM, and the match-table entry
// its CIS matched.
#include <cstddef>
#include <cstdint>
#include <string>

// One entry of the CIS match table: the stored profile it stands for.
struct cam_match_entry {
    size_t profile_index = 0;
};

struct module_information {
    std::string cis_manufacturer;       // CIS manufacturer name
    uint8_t ci_plus = 0;                // CIS CI+ flag
    std::string app_menu;               // application-information menu string
    const cam_match_entry* match = nullptr;
};

// The slot's module information, or nullptr when the slot has none.
const module_information* module_info(unsigned slot);
