// getScheduledCommands: the waiting commands with their due time as sent.
#include <string>

#include <remotecmd/commands/Scheduling.h>
#include <remotecmd/tables/RCCommand.h>
#include <remotecmd/transport/CurlManager.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;
using vornaldb::sq3::tRCCommand;

CmdGetScheduledCommands::CmdGetScheduledCommands(const Node* command) : Command(command) {}

CmdGetScheduledCommands::~CmdGetScheduledCommands() = default;

void CmdGetScheduledCommands::runCommand() {
    Node* listing = support::beginResult(mResult, "getScheduledCommands");

    support::Database db(COMMAND_QUEUE_DB);
    if (!db) {
        mResult.addError(ERR_DB_ACCESS, "");
        return;
    }
    const std::string waiting = std::to_string(STATUS_SCHEDULED);
    support::Rows<tRCCommand> rows(tRCCommand::doSelect(db.get(), " WHERE status LIKE %Q ", waiting.c_str()));
    if (vornaldb::sq3::lastReadFailed()) {
        // Not an empty queue: the server must not take it for one.
        mResult.addError(ERR_DB_ACCESS, "");
        return;
    }

    for (const tRCCommand* row : *rows) {
        if (row->command == nullptr || row->command->text == nullptr) continue;
        if (fitDocument(row->command->text) != DocumentFit::Fits) continue;
        // Parsed in place in the result's own memory, where the copied
        // element's names and texts stay as long as the result.
        char* text = mResult.allocate_string(row->command->text);
        rapidxml::xml_document<char> stored;
        stored.parse<0>(text);
        const Node* command = stored.first_node("command");
        if (command == nullptr) continue;

        Node* entry = mResult.allocate_node("scheduledCommand", nullptr);
        entry->append_node(mResult.allocate_node("datetime", row->schedule != nullptr ? row->schedule->text : nullptr));
        entry->append_node(mResult.clone_node(command));
        listing->append_node(entry);
    }
}

}  // namespace vornal_remote_control
