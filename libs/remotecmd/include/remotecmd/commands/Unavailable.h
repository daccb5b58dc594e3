#pragma once
// The commands this version does not carry out yet: each answers with its
// result element and error 101 "Not available in this version".  A command
// leaves this list when its own unit is built.
#include <rapidxml/rapidxml.hpp>

#include <remotecmd/commands/CommandList.h>
#include <remotecmd/core/Command.h>

// X(class, element name) of every command of REMOTECMD_COMMANDS not yet
// built in a unit of its own (none at present).
#define REMOTECMD_UNAVAILABLE_COMMANDS(X)

namespace vornal_remote_control {

#define REMOTECMD_DECLARE_UNAVAILABLE(cls, element)                             \
    class cls : public Command {                                                \
    public:                                                                     \
        explicit cls(const rapidxml::xml_node<char>* command);                  \
        ~cls() override;                                                        \
        void runCommand() override;                                             \
    };
REMOTECMD_UNAVAILABLE_COMMANDS(REMOTECMD_DECLARE_UNAVAILABLE)
#undef REMOTECMD_DECLARE_UNAVAILABLE

}  // namespace vornal_remote_control
