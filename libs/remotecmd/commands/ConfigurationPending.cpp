// The configuration sections this version does not read or write yet: a Get
// writes the section's element empty; a Set accepts the element when it is
// empty and refuses it with content (101 "<name> not available"), so nothing
// sent is lost without a word.  A section leaves these lists when its own
// unit is built.
#include <remotecmd/commands/Configuration.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;

// X(function, element)
#define REMOTECMD_PENDING_GET_SECTIONS(X)                  \
    X(getModulesConfig, "modules")

#define REMOTECMD_PENDING_SET_SECTIONS(X)                  \
    X(setModulesConfig, "modules")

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

#define REMOTECMD_DEFINE_PENDING_GET(function, element) \
    Node* CmdGetConfiguration::function() { return mResult.allocate_node(element, nullptr); }
REMOTECMD_PENDING_GET_SECTIONS(REMOTECMD_DEFINE_PENDING_GET)
#undef REMOTECMD_DEFINE_PENDING_GET

#define REMOTECMD_DEFINE_PENDING_SET(function, element)               \
    int CmdSetConfiguration::function(const Node* section) {          \
        if (!hasContent(section)) return 1;                           \
        reportError(ERR_INVALID_COMMAND, element " not available");   \
        return 0;                                                     \
    }
REMOTECMD_PENDING_SET_SECTIONS(REMOTECMD_DEFINE_PENDING_SET)
#undef REMOTECMD_DEFINE_PENDING_SET

}  // namespace vornal_remote_control
