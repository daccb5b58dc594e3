#pragma once
// Upgrade packages: found in the package folders, judged and ranked, then
// the chosen one copied, its signature checked and its repository unpacked.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "slots.h"
#include "updater_api_reporter.h"

namespace vornal {
namespace updater {

extern const char* const USB_FOLDER;          // "/mnt/usb/"
extern const char* const WEB_FOLDER;          // "/mnt/storage/firmware_files/web/"
extern const char* const OTA_FOLDER;          // "/mnt/storage/firmware_files/ota/"
extern const char* const LAST_FOLDER;         // "/mnt/storage/firmware_files/last/"
extern const char* const STORAGE_FOLDER;      // "/mnt/storage/"
extern const char* const REPOSITORY_FOLDER;   // "/mnt/storage/ipk_repo/"
extern const char* const SYSTEM_FAMILY_FILE;  // "/etc/vornal/version/image_family"
extern const char* const PACKAGE_FAMILY_FILE; // "/mnt/storage/ipk_repo/version/family"
extern const char* const TRUSTED_KEYS;        // "/etc/vornal/keys/trustedkeys.gpg"
extern const char* const COPY_PACKAGE_SCRIPT;  // "/usr/bin/cp_UpgradePackage.sh"

// A package smaller than this (or of exactly this size) is not valid.
constexpr long long MIN_PACKAGE_BYTES = 15000000;

struct FirmwarePackage {
    std::string path;
    std::string version;
    int32_t priority = 0;  // FirmwarePriority
    int32_t source = 0;    // FirmwareSource
    bool valid = false;
    bool autoInstall = false;

    bool operator<(const FirmwarePackage& other) const { return path < other.path; }
};

using PackageSet = std::set<FirmwarePackage>;

// "USB", "web", "module", or "unknown" for any other source.
const char* source_name(int source);
// "Not valid", "Not installable", "Installable", "Preferred".
const char* priority_name(int priority);

// The file-name pattern of the headend type (1: "wqy_upgrade_*.bin", else
// "*xtq_upgrade_*.bin").
const char* package_pattern(unsigned short headendType);
// The text between the first "upgrade_" and the ".bin" after it.
std::string version_from_path(const std::string& path);
// Whether a package's file name is made of characters that are safe to hand
// on: letters, digits and "._+-".
bool safe_package_name(const std::string& name);

// The paths of the packages in folder, byte-wise sorted.
std::vector<std::string> list_upgrade_packages(const std::string& folder, unsigned short headendType);

// What a STOPPED pass finds: the package set, the selected package (an empty
// one when none) and the list reported to the web.
struct PackageDiscovery {
    PackageSet packages;
    FirmwarePackage selected;
    std::vector<CoreFirmware> firmwares;
    bool found = false;  // at least one package file was listed
};

// Lists the four folders, judges each package and picks the best one against
// the module list.
PackageDiscovery discover_packages(const Slots& slots, unsigned short headendType);

// 0 ready; -1 copy failed; -2 unpack failed; -3 signature missing or not
// valid.  On failure the last/ folder is gone.
int prepare_upgrade_package(const std::string& path);

// Whether the unpacked repository fits this unit's family.
bool family_compatible();

}  // namespace updater
}  // namespace vornal
