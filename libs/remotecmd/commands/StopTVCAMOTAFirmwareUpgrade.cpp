// stopTVCAMOTAFirmwareUpgrade: the TV CAM upgrade's descriptor withdrawn.
#include <unistd.h>

#include <platform/paths.h>
#include <remotecmd/commands/OtaLinkage.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;

CmdStopTVCAMOTAFirmwareUpgrade::CmdStopTVCAMOTAFirmwareUpgrade(const Node* command) : Command(command) {}

CmdStopTVCAMOTAFirmwareUpgrade::~CmdStopTVCAMOTAFirmwareUpgrade() = default;

void CmdStopTVCAMOTAFirmwareUpgrade::runCommand() {
    support::beginResult(mResult, "stopTVCAMOTAFirmwareUpgrade");
    stopTVCAMOTAUpgrade();
}

bool CmdStopTVCAMOTAFirmwareUpgrade::stopTVCAMOTAUpgrade() {
    // The file's presence is the running upgrade. Any unlink failure, including a file that is
    // absent, is reported as no upgrade running.
    if (::unlink(vornal::rootedPath(LINKAGE_FILE_TV_CAM).c_str()) == 0) return true;
    mResult.addError(ERR_OTA_NOT_RUNNING, "");
    return false;
}

}  // namespace vornal_remote_control
