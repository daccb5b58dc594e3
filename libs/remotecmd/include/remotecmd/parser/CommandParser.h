#pragma once
// Commands from the server's XML and from the command queue.
#include <memory>

#include <rapidxml/rapidxml.hpp>

#include <remotecmd/core/Command.h>
#include <remotecmd/tables/RCCommand.h>

namespace vornal_remote_control {

// A new command of the class named by the element inside <data> (letter case
// ignored), built from the <command> element, which is only read.  Throws
// CommandParsingError, or InvalidCommandError holding the name as received.
std::shared_ptr<Command> parseCommandFromXML(const rapidxml::xml_node<char>* command);

// The command of a queue row with its stored state.  Throws what
// parseCommandFromXML throws, CommandParsingError for a row without a command
// (or a finished one without its result) and the XML parser's error for a
// malformed stored text.
std::shared_ptr<Command> parseCommandFromDB(vornaldb::sq3::tRCCommand* row);

}  // namespace vornal_remote_control
