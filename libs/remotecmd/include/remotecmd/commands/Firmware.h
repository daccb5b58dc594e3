#pragma once
// Commands that bring a firmware package onto the master in two steps:
// downloadFirmwareUpgrade fetches it into the upload directory, checked
// against its MD5 sum; applyFirmwareUpgrade hands it to the upgrade (the
// start script makes room, the package moves to the repository modules
// download from, the end script takes over).  The updater verifies every
// package before it installs one.
#include <string>

#include <rapidxml/rapidxml.hpp>

#include <remotecmd/core/Command.h>

namespace vornal_remote_control {

// Board paths: the upload directory (one package at a time), the upgrade
// repository, and the two board scripts.
inline const std::string UPLOAD_DIRECTORY{"/vornal/rc_uploads"};
inline const std::string UPGRADE_REPOSITORY{"/vornal/shared/upgrades"};
inline const std::string FW_UPLOAD_START_SCRIPT{"/vornal/script/fw_upload_start.sh"};
inline const std::string FW_UPLOAD_END_SCRIPT{"/vornal/script/fw_upload_end.sh"};

// <firmware> with <url> and an optional <md5> (32 lower-case hexadecimal
// digits).
class CmdDownloadFirmwareUpgrade : public Command {
public:
    explicit CmdDownloadFirmwareUpgrade(const rapidxml::xml_node<char>* command);
    ~CmdDownloadFirmwareUpgrade() override;
    void runCommand() override;

    // Empties the upload directory and fetches url into it; md5 null: no
    // check.  A failed download leaves no upload directory.
    virtual void downloadFirmware(const char* url, const char* md5);
};

// <firmware> with <filename> (a package of the upload directory) and an
// optional <md5>.
class CmdApplyFirmwareUpgrade : public Command {
public:
    explicit CmdApplyFirmwareUpgrade(const rapidxml::xml_node<char>* command);
    ~CmdApplyFirmwareUpgrade() override;
    void runCommand() override;

    // The start script with the room the package needs (KiB: its size / 1024
    // + 10), the package moved to the repository, the upload directory
    // removed, the end script.  A name that is not a plain file name, or a
    // package that is not a regular file, runs nothing.
    void applyFirmwareUpgrade(const char* filename, const char* md5);
};

}  // namespace vornal_remote_control
