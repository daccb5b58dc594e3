// applyFirmwareUpgrade: a package of the upload directory handed to the
// upgrade through the board's two upload scripts.
#include <sys/stat.h>
#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <platform/paths.h>
#include <remotecmd/commands/Firmware.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/transport/CurlManager.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;

namespace {

// The start script's refusal as the server reads it.
ErrorCode startFailure(int exitStatus) {
    switch (exitStatus) {
    case 2:
        return ERR_FW_RUNNING;
    case 3:
    case 4:
        return ERR_FW_COMMUNICATION;
    case 5:
        return ERR_FW_SPACE;
    default:
        return ERR_FW_APPLY;
    }
}

// A name the two directories can be joined with: it stays inside them.
bool plainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

CmdApplyFirmwareUpgrade::CmdApplyFirmwareUpgrade(const Node* command) : Command(command) {}

CmdApplyFirmwareUpgrade::~CmdApplyFirmwareUpgrade() = default;

void CmdApplyFirmwareUpgrade::runCommand() {
    support::beginResult(mResult, "applyFirmwareUpgrade");

    const Node* firmware = support::child(mCommandNode, "firmware");
    if (firmware == nullptr) {
        logFramework(LOG_ERR, "No 'firmware' field found.");
        mResult.addError(ERR_INVALID_COMMAND, "No 'firmware' field found.");
        return;
    }
    const Node* filename = support::child(firmware, "filename");
    if (filename == nullptr) {
        logFramework(LOG_ERR, "No 'filename' field found.");
        mResult.addError(ERR_INVALID_COMMAND, "No 'filename' field found.");
        return;
    }
    const Node* md5 = support::child(firmware, "md5");
    const std::string sum = support::text(md5);
    applyFirmwareUpgrade(support::text(filename).c_str(), md5 != nullptr ? sum.c_str() : nullptr);
}

void CmdApplyFirmwareUpgrade::applyFirmwareUpgrade(const char* filename, const char* md5) {
    const std::string name = filename;
    if (!plainFileName(name)) {
        // Joined as it is, it would move any file of the unit into the
        // repository every module downloads from.
        mResult.addError(ERR_INVALID_VALUE, "Invalid 'filename' field.");
        return;
    }
    const std::string source = UPLOAD_DIRECTORY + "/" + name;

    // The package itself, never what a link names: md5sum would read (and
    // the repository would receive) any file or device.
    struct stat st {};
    const bool regular = ::lstat(vornal::rootedPath(source).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (md5 != nullptr && *md5 != '\0' && (!regular || !checkMD5(source.c_str(), md5))) {
        mResult.addError(ERR_FW_MD5, "");
        return;
    }
    if (!regular) {
        mResult.addError(ERR_FW_APPLY, "");
        return;
    }

    const int64_t room = static_cast<int64_t>(st.st_size) / 1024 + 10;
    const int started = support::runProgram(FW_UPLOAD_START_SCRIPT, {std::to_string(room)});
    if (started != 0) {
        mResult.addError(startFailure(started), "");
        return;
    }

    const std::string destination = UPGRADE_REPOSITORY + "/" + name;
    if (std::rename(vornal::rootedPath(source).c_str(), vornal::rootedPath(destination).c_str()) != 0) {
        mResult.addError(ERR_FW_APPLY, "");
        return;
    }
    removeDirectory(UPLOAD_DIRECTORY.c_str());
    if (support::runProgram(FW_UPLOAD_END_SCRIPT, {}) != 0) mResult.addError(ERR_FW_APPLY, "");
}

}  // namespace vornal_remote_control
