#pragma once
// Over-the-air upgrades announced by a linkage descriptor in the transmitted
// tables: startOTAFirmwareUpgrade stores the descriptor the server sends,
// as its raw bytes, in the file of its type in the SI table directory (a
// file that exists is an upgrade that runs); stopTVCAMOTAFirmwareUpgrade
// removes the TV CAM file.  What reads the files and puts them on air is
// elsewhere.
#include <cstdint>
#include <string>

#include <rapidxml/rapidxml.hpp>

#include <constants/platform.h>
#include <remotecmd/core/Command.h>

namespace vornal_remote_control {

// The first OUI of a system software update linkage (bytes 10 to 12 of the
// descriptor) that each type must carry: the headend's own, and one shared
// by both CAM types.  Values of the locally administered range, assigned to
// no maker; the server puts the same ones into the descriptors it sends.
constexpr uint32_t HEADEND_OUI = 0x02A7E1;
constexpr uint32_t CAM_OUI = 0x02A7E2;

// A descriptor's length: at least up to its OUI, at most what its one
// length byte can describe.
constexpr unsigned int LINKAGE_MIN_BYTES = 13;
constexpr unsigned int LINKAGE_MAX_BYTES = 257;

// The files of the three types (board paths).
inline const std::string LINKAGE_FILE_HEADEND{vornal::PATH_SI_TABLES + "qvlLinkageDescriptor_headend"};
inline const std::string LINKAGE_FILE_CAM{vornal::PATH_SI_TABLES + "qvlLinkageDescriptor_CAM_CI"};
inline const std::string LINKAGE_FILE_TV_CAM{vornal::PATH_SI_TABLES + "qvlLinkageDescriptor_CAM_CI_PLUS"};

// <type> ("headend", "ndscam" or "ndstvcam", letter case aside) and
// <linkage> (the descriptor in hexadecimal, two digits per byte).
class CmdStartOTAFirmwareUpgrade : public Command {
public:
    explicit CmdStartOTAFirmwareUpgrade(const rapidxml::xml_node<char>* command);
    ~CmdStartOTAFirmwareUpgrade() override;
    void runCommand() override;

    // Checks the descriptor (length, digits, type, OUI) and stores it; true
    // when the file was written.  Every failure is in the result.
    bool startOTAUpgrade(const char* type, const char* linkage);
    // Creates the file at path (a board path) with the bytes; false when it
    // exists already (error 803) or cannot be written whole (804).
    bool saveLinkageFile(const char* path, const unsigned char* data, unsigned int length);
};

// No request fields.
class CmdStopTVCAMOTAFirmwareUpgrade : public Command {
public:
    explicit CmdStopTVCAMOTAFirmwareUpgrade(const rapidxml::xml_node<char>* command);
    ~CmdStopTVCAMOTAFirmwareUpgrade() override;
    void runCommand() override;

    // Removes the TV CAM file; false (error 811) when it could not.
    bool stopTVCAMOTAUpgrade();
};

}  // namespace vornal_remote_control
