// A module's sections this version does not read or write yet: a Get
// writes the section's element empty; a Set accepts the element when it is
// empty and refuses it with content (101 "<name> not available"), so nothing
// sent is lost without a word.  A section leaves these lists when its own
// unit is built.
#include <remotecmd/commands/Configuration.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;

// X(function, element)
#define REMOTECMD_PENDING_MODULE_SECTIONS(X)                     \
    X(getModuleNetworkConfig, setNetworkConfig, "networks")      \
    X(getModuleOutputsConfig, setModuleOutputsConfig, "outputs") \
    X(getModuleRemappingPIDs, setModuleRemappingPIDs, "remappingPIDs") \
    X(getModuleRemappingServicios, setModuleRemappingServicios, "remappingServicios")

namespace {

// Whether a section element carries anything: a child element or text
// other than blanks.
bool hasContent(const Node* section) {
    for (const Node* node = section->first_node(); node != nullptr; node = node->next_sibling()) {
        if (node->type() == rapidxml::node_element) return true;
        for (char c : support::text(node))
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
    }
    for (char c : support::text(section))
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
    return false;
}

}  // namespace

#define REMOTECMD_DEFINE_PENDING(get, set, element)                                   \
    Node* CmdGetConfiguration::get(const std::string&) { return mResult.allocate_node(element, nullptr); } \
    int CmdSetConfiguration::set(const std::string&, const Node* section) {           \
        if (!hasContent(section)) return 1;                                           \
        reportError(ERR_INVALID_COMMAND, element " not available");                   \
        return 0;                                                                     \
    }
REMOTECMD_PENDING_MODULE_SECTIONS(REMOTECMD_DEFINE_PENDING)
#undef REMOTECMD_DEFINE_PENDING

Node* CmdGetConfiguration::getModuleServicesConfig(const std::string&, int) {
    return mResult.allocate_node("services", nullptr);
}

int CmdSetConfiguration::setModuleServicesConfig(const std::string&, const Node* section) {
    if (!hasContent(section)) return 1;
    reportError(ERR_INVALID_COMMAND, "services not available");
    return 0;
}

}  // namespace vornal_remote_control
