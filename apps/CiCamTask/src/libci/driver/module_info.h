#pragma once
// A slot's module information: what the CIS and the application information
// said about the CAM, and the match-table entry it was recognised by; the CIS
// parser that fills the first half and the profile matching over the table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One entry of the CIS match table, standing for the stored CAM profile at
// position index.  Pattern strings hold alternatives separated by '\n'.
struct cam_match_entry {
    uint32_t index = 0;
    std::string profile_name;
    std::string cis_module_name;
    std::string cis_manufacturer_name;
    std::string cis_product_info_1;
    std::string cis_product_info_2;
    std::string app_info_match_str;
    uint16_t app_manufacturer = 0;
    uint16_t app_manufacturer_code = 0;
    uint8_t no_resources = 0;
    uint8_t bootloader_mode = 0;
    uint8_t pcam_wait = 0;
    uint8_t nds_api = 0;
};

struct cam_match_table {
    std::vector<cam_match_entry> entries;
};

struct module_information {
    std::string cis_manufacturer;  // CISTPL_VERS_1 string 1
    std::string cis_product;       // string 2
    std::string cis_info_1;        // string 3
    std::string cis_info_2;        // string 4
    uint16_t manufacturer_id = 0;  // CISTPL_MANFID
    uint16_t card_id = 0;
    uint8_t ci_plus = 0;             // CI+ compatibility text in string 3 or 4
    std::string app_menu;            // application-information menu string
    uint16_t app_manufacturer = 0;   // application information
    uint16_t app_manufacturer_code = 0;
    const cam_match_entry* match = nullptr;
    uint8_t changed = 0;
};

// The application information as the resource manager received it.
struct app_information {
    uint16_t manufacturer = 0;
    uint16_t manufacturer_code = 0;
    std::string menu;
};

// The slot's module information (kept here beside the CIS parser),
// or nullptr when the slot has no record.
const module_information* module_info(unsigned slot);
// The same for writing; clears the changed flag.
module_information* module_info_for_update(unsigned slot);
// Creates empty records for the slots the stack serves (0 removes them).
void module_info_setup(int slots);

// The match table the matching reads (libci_init hands it over).
void set_profile_table(const cam_match_table* table);

// Parses a CIS: 0 with the COR address, the COR value (the chosen
// configuration index) and the CI+ flag, or -1 when the card is no DVB
// module.  Fills the slot's module information and stores the chosen entry's
// flags in the driver frame.
int cis_parse(uint8_t slot, const uint8_t* cis, size_t length, uint16_t* corAddress, uint8_t* corValue,
              uint8_t* ciPlus);

// The flags of the configuration entry cis_parse chose for the slot (the
// frame clears them before each read and reads interrupt mode from them).
uint16_t LLDrv_GetCISFlags(uint8_t slot);
void LLDrv_SetCISFlags(uint8_t slot, uint16_t flags);

// Stores the application information and matches the profiles again: 1 when
// a profile matched.
int app_info_update(const app_information& app, module_information& info);

bool ciplus_compatible(const std::string& text);
bool profile_string_match(const std::string& subject, const std::string& pattern, bool substring);
bool cis_profile_match(const module_information& info, const cam_match_entry& entry);

// Configuration-table entry flags.
constexpr uint16_t CFE_NOT_FIRST_OR_DEFAULT = 0x001;
constexpr uint16_t CFE_INTERFACE = 0x002;
constexpr uint16_t CFE_INTERFACE_CI = 0x004;
constexpr uint16_t CFE_POWER_AND_IO = 0x008;
constexpr uint16_t CFE_POWER = 0x010;
constexpr uint16_t CFE_IO_22 = 0x020;
constexpr uint16_t CFE_IRQ = 0x040;
constexpr uint16_t CFE_DVB_HOST = 0x080;
constexpr uint16_t CFE_DVB_MODULE = 0x100;
