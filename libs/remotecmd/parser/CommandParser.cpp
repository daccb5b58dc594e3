// Commands from the server's XML and from the command queue.
#include <remotecmd/parser/CommandParser.h>

#include <cctype>
#include <string>

#include <remotecmd/commands/CommandList.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/commands/Credentials.h>
#include <remotecmd/commands/Firmware.h>
#include <remotecmd/commands/ModuleReset.h>
#include <remotecmd/commands/OtaLinkage.h>
#include <remotecmd/commands/Scheduling.h>
#include <remotecmd/commands/Unavailable.h>
#include <remotecmd/commands/VsecureCamList.h>
#include <remotecmd/transport/CurlManager.h>

namespace vornal_remote_control {

using Node = rapidxml::xml_node<char>;

namespace {

// Compares an element's name to name ignoring ASCII case, so "Firmware" and "firmware" match;
// unequal lengths fail at once, and the unsigned char casts keep tolower defined for bytes above
// 127.
bool sameName(const Node* node, const char* name) {
    const std::string received(node->name(), node->name_size());
    const std::string wanted(name);
    if (received.size() != wanted.size()) return false;
    for (size_t i = 0; i < received.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(received[i])) != std::tolower(static_cast<unsigned char>(wanted[i])))
            return false;
    return true;
}

}  // namespace

// Looks up the "data" child without regard to case and takes its first child as the command; the
// matching class's constructor receives the whole command node, not just that child.
std::shared_ptr<Command> parseCommandFromXML(const Node* command) {
    const Node* data = command->first_node("data", 0, false);
    if (data == nullptr) throw CommandParsingError("'command' has no 'data'");
    const Node* element = data->first_node();
    if (element == nullptr) throw CommandParsingError("'data' has no command");

// REMOTECMD_COMMANDS expands this once per (class, name) pair; the first pair in list order whose
// name matches returns, and no match falls through to InvalidCommandError naming the element.
#define REMOTECMD_MATCH(cls, name) \
    if (sameName(element, name)) return std::make_shared<cls>(command);
    REMOTECMD_COMMANDS(REMOTECMD_MATCH)
#undef REMOTECMD_MATCH

    throw InvalidCommandError(std::string(element->name(), element->name_size()));
}

std::shared_ptr<Command> parseCommandFromDB(vornaldb::sq3::tRCCommand* row) {
    if (row->command == nullptr || row->command->text == nullptr)
        throw CommandParsingError("'RCCommand' row has no command");
    // Depth and node count are checked before rapidxml, which recurses per level and allocates per
    // node, ever sees the text.
    switch (fitDocument(row->command->text)) {
    case DocumentFit::Fits:
        break;
    case DocumentFit::TooDeep:
        throw CommandParsingError("'RCCommand' row nested too deeply");
    case DocumentFit::TooLarge:
        throw CommandParsingError("'RCCommand' row too large");
    }
    rapidxml::xml_document<char> doc;
    // rapidxml rewrites its input while parsing, so it works on a copy in the document's pool and
    // the row's text stays intact; a parse_error is not caught here and reaches the caller.
    doc.parse<0>(doc.allocate_string(row->command->text));
    const Node* command = doc.first_node();
    // The first top-level node must be an element, which then goes through the same lookup as a
    // server command before the row is handed to loadFromDB.
    if (command == nullptr || command->type() != rapidxml::node_element)
        throw CommandParsingError("'RCCommand' row has no command");
    std::shared_ptr<Command> parsed = parseCommandFromXML(command);
    parsed->loadFromDB(row);
    return parsed;
}

}  // namespace vornal_remote_control
