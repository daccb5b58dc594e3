#pragma once
// The walk the two module reset commands share: the modules the request
// names (or every module of the headend), each looked up in the module
// table and handed to the command's own reset.
#include <functional>
#include <string>
#include <vector>

#include <remotecmd/core/CommandResult.h>

#include "Support.h"

namespace vornal_remote_control {
namespace support {

// A module as its ModulosCabecera row gives it.
struct Module {
    std::string mac;        // as the request (or RedesModulos) named it
    int base = 0;
    std::string host;
    std::string interface;
};

// For each MAC of <modules> (the first <mac> and every node after it, in
// order; without any, the MACs of RedesModulos in table order): skip(mac)
// true passes it over; otherwise its first ModulosCabecera row (MAC
// compared literally, letter case aside) goes to reset, and false adds
// failure with the MAC.  A MAC without a row adds 501 and one whose lookup
// failed adds failure; the next MAC follows either way.  No <modules>: 101;
// a database that cannot be opened or read before the first module: 102.
void resetNamedModules(const Node* request, CommandResult& result, ErrorCode failure,
                       const std::function<bool(const std::string& mac)>& skip,
                       const std::function<bool(const Module& module)>& reset);

// The XML-RPC client run with args, without a shell; whether it exited
// with status 0.
bool runClient(const std::vector<std::string>& args);

}  // namespace support
}  // namespace vornal_remote_control
