// downloadFirmwareUpgrade: a package fetched into the upload directory.
#include <syslog.h>

#include <remotecmd/commands/Firmware.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/transport/CurlManager.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;

CmdDownloadFirmwareUpgrade::CmdDownloadFirmwareUpgrade(const Node* command) : Command(command) {}

CmdDownloadFirmwareUpgrade::~CmdDownloadFirmwareUpgrade() = default;

// Needs a firmware element holding a url. If either is missing, it reports ERR_INVALID_COMMAND and
// downloads nothing, so the directory is left as it was.
void CmdDownloadFirmwareUpgrade::runCommand() {
    support::beginResult(mResult, "downloadFirmwareUpgrade");

    const Node* firmware = support::child(mCommandNode, "firmware");
    if (firmware == nullptr) {
        logFramework(LOG_ERR, "No 'firmware' field found.");
        mResult.addError(ERR_INVALID_COMMAND, "No 'firmware' field found.");
        return;
    }
    const Node* url = support::child(firmware, "url");
    if (url == nullptr) {
        logFramework(LOG_ERR, "No 'url' field found.");
        mResult.addError(ERR_INVALID_COMMAND, "No 'url' field found.");
        return;
    }
    const Node* md5 = support::child(firmware, "md5");
    // sum is a local so that its c_str stays valid through the download call. A missing md5
    // element passes null, while an md5 element that is present passes its text.
    const std::string sum = support::text(md5);
    downloadFirmware(support::text(url).c_str(), md5 != nullptr ? sum.c_str() : nullptr);
}

// Clears and recreates the upload directory, then fetches the package into it. On a transfer error
// or an MD5 mismatch it reports the matching error code and removes the directory. Exceptions of
// other types are not caught here.
void CmdDownloadFirmwareUpgrade::downloadFirmware(const char* url, const char* md5) {
    logFramework(LOG_DEBUG, "Downloading firmware: %s", url);
    // One package at a time: whatever an earlier download left goes.
    removeDirectory(UPLOAD_DIRECTORY.c_str());
    createDirectory(UPLOAD_DIRECTORY.c_str(), 0755);
    try {
        CurlManager::downloadFile(url, UPLOAD_DIRECTORY.c_str(), md5);
    } catch (const CurlError& e) {
        logFramework(LOG_ERR, "Error downloading firmware: %s", e.what());
        mResult.addError(ERR_FW_DOWNLOAD, e.what());
        // Removing the directory means a partial or mismatched package is not left behind in the
        // upload directory.
        removeDirectory(UPLOAD_DIRECTORY.c_str());
    } catch (const MD5Error& e) {
        logFramework(LOG_ERR, "Wrong MD5: %s", e.what());
        mResult.addError(ERR_FW_MD5, e.what());
        removeDirectory(UPLOAD_DIRECTORY.c_str());
    }
}

}  // namespace vornal_remote_control
