// resetModules: the named modules rebooted through the XML-RPC client, the
// master last and by itself.
#include <syslog.h>

#include <cstdlib>
#include <string>

#include <platform/boardtools.h>
#include <remotecmd/commands/ModuleReset.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/settings/RemoteAgentConfig.h>

#include "ModuleWalk.h"

namespace vornal_remote_control {

using support::Node;

CmdResetModules::CmdResetModules(const Node* command) : Command(command) {}

CmdResetModules::~CmdResetModules() = default;

void CmdResetModules::runCommand() {
    support::beginResult(mResult, "resetModules");

    const std::string master = RemoteAgentConfig::getMAC();
    bool rebootMaster = false;
    support::resetNamedModules(
        mCommandNode, mResult, ERR_RESET_MODULE,
        [&](const std::string& mac) {
            // Either letter case: the module table's lookup ignores it too, so
            // the master is never reached through the client.
            if (master.empty() || !support::sameIgnoringCase(mac, master)) return false;
            rebootMaster = true;
            return true;
        },
        [this](const support::Module& module) { return resetModule(module.base, module.host, module.interface); });
    if (!rebootMaster) return;

    // The result is delivered by the daemon started after the reboot.
    mStatus = STATUS_FINISHED;
    if (!saveToDB()) mResult.addError(ERR_DB_ACCESS, "");
    logFramework(LOG_DEBUG, "Executing: %s", REBOOT_PROGRAM.c_str());
    std::string output;
    vornal::runBoardTool(REBOOT_PROGRAM, {}, &output);
    std::exit(0);
}

bool CmdResetModules::resetModule(int /*base*/, std::string host, std::string interface) {
    logFramework(LOG_DEBUG, "Executing: %s %s %s EjecutarScript reboot", XMLRPC_CLIENT.c_str(), host.c_str(),
                 interface.c_str());
    return support::runClient({host, interface, "EjecutarScript", "reboot"});
}

}  // namespace vornal_remote_control
