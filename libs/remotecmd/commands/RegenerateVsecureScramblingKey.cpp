// regenerateVsecureScramblingKey: new scrambling keys and a new key file.
#include <remotecmd/commands/VsecureCamList.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;

CmdRegenerateVsecureScramblingKey::CmdRegenerateVsecureScramblingKey(const Node* command) : Command(command) {}

CmdRegenerateVsecureScramblingKey::~CmdRegenerateVsecureScramblingKey() = default;

void CmdRegenerateVsecureScramblingKey::runCommand() {
    support::beginResult(mResult, "regenerateVsecureScramblingKey");
    // The generator gets "-r" and the key file as its arguments. Any status other than 0 adds
    // ERR_SCRAMBLING_KEY, and otherwise the result carries no error.
    if (support::runProgram(VSECURE_KEY_GENERATOR, {"-r", VSECURE_KEY_FILE}) != 0)
        mResult.addError(ERR_SCRAMBLING_KEY, "");
}

}  // namespace vornal_remote_control
