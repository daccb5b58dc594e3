// resetCAMModules: the named modules' CAMs reset through the XML-RPC client.
#include <syslog.h>

#include <remotecmd/commands/ModuleReset.h>
#include <remotecmd/settings/Log.h>

#include "ModuleWalk.h"

namespace vornal_remote_control {

using support::Node;

CmdResetCAMModules::CmdResetCAMModules(const Node* command) : Command(command) {}

CmdResetCAMModules::~CmdResetCAMModules() = default;

void CmdResetCAMModules::runCommand() {
    support::beginResult(mResult, "resetCAMModules");
    // skip is never true, so every named MAC is looked up. The module's interface is not passed
    // on, and neither is its base.
    support::resetNamedModules(
        mCommandNode, mResult, ERR_RESET_CAM, [](const std::string&) { return false; },
        [this](const support::Module& module) { return resetCAMModule(module.base, module.host); });
}

bool CmdResetCAMModules::resetCAMModule(int /*base*/, std::string host) {
    logFramework(LOG_DEBUG, "Executing: %s %s resetCAM", XMLRPC_CLIENT.c_str(), host.c_str());
    // The client gets only the host and "resetCAM", and the result depends only on its exit
    // status.
    return support::runClient({host, "resetCAM"});
}

}  // namespace vornal_remote_control
