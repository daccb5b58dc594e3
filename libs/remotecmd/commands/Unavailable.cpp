// The commands this version does not carry out yet.
#include <remotecmd/commands/Unavailable.h>

#include <syslog.h>

#include <string>

#include <remotecmd/settings/Log.h>

namespace vornal_remote_control {

namespace {
// It builds the same result element as beginResult and adds a single error. It is marked
// maybe_unused so that an empty command list leaves it unreferenced without a warning.
[[maybe_unused]] void answerUnavailable(CommandResult& result, const char* element) {
    logFramework(LOG_DEBUG, "Running %s command", element);
    result.setData(result.allocate_node((std::string(element) + "Result").c_str(), nullptr));
    result.addError(ERR_INVALID_COMMAND, "Not available in this version");
}
}  // namespace

// For each class, the macro defines a constructor, a destructor and a runCommand that gives the
// unavailable answer under the class's element name.
#define REMOTECMD_DEFINE_UNAVAILABLE(cls, element)                           \
    cls::cls(const rapidxml::xml_node<char>* command) : Command(command) {}  \
    cls::~cls() = default;                                                   \
    void cls::runCommand() { answerUnavailable(mResult, element); }
// The list macro applies the definer to each pair of a class and its element name.
REMOTECMD_UNAVAILABLE_COMMANDS(REMOTECMD_DEFINE_UNAVAILABLE)
#undef REMOTECMD_DEFINE_UNAVAILABLE

}  // namespace vornal_remote_control
