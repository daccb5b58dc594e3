#pragma once
// Commands that act on the headend's modules through the XML-RPC client:
// resetModules reboots the modules named by their MACs (every module
// without one), the master last and by itself; resetCAMModules asks the
// same modules to reset their CAMs.  The client's exit status is the whole
// answer.
#include <string>

#include <rapidxml/rapidxml.hpp>

#include <remotecmd/core/Command.h>

namespace vornal_remote_control {

// The client program, and the master's own reboot.
inline const std::string XMLRPC_CLIENT{"/usr/bin/xmlrpccall"};
inline const std::string REBOOT_PROGRAM{"/sbin/reboot"};

// <modules> with a <mac> per module (the first <mac> and every node after
// it); none names every module of RedesModulos.  The master among them is
// rebooted after the others: the command's result is stored as finished,
// REBOOT_PROGRAM runs and the process ends with status 0.
class CmdResetModules : public Command {
public:
    explicit CmdResetModules(const rapidxml::xml_node<char>* command);
    ~CmdResetModules() override;
    void runCommand() override;

    // "xmlrpccall <host> <interface> EjecutarScript reboot", without a
    // shell; whether it exited with status 0.  base is not used.
    bool resetModule(int base, std::string host, std::string interface);
};

// The same <modules>; every module, the master included, gets
// "xmlrpccall <host> resetCAM".
class CmdResetCAMModules : public Command {
public:
    explicit CmdResetCAMModules(const rapidxml::xml_node<char>* command);
    ~CmdResetCAMModules() override;
    void runCommand() override;

    // Whether the client exited with status 0.  base is not used.
    bool resetCAMModule(int base, std::string host);
};

}  // namespace vornal_remote_control
