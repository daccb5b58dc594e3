// getScheduledCommands: the waiting commands with their due time as sent.
#include <syslog.h>

#include <string>

#include <rapidxml/rapidxml.hpp>

#include <remotecmd/commands/Scheduling.h>
#include <remotecmd/settings/Log.h>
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

    // A listing longer than a result may be is refused before a row is read.
    sqlite3_stmt* measure = nullptr;
    long long bytes = -1;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT total(ifnull(length(CAST(command AS BLOB)), 0) + "
                           "ifnull(length(CAST(schedule AS BLOB)), 0)) FROM RCCommand WHERE status LIKE ?",
                           -1, &measure, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(measure, 1, waiting.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(measure) == SQLITE_ROW)
        bytes = sqlite3_column_int64(measure, 0);
    sqlite3_finalize(measure);
    if (bytes < 0) {
        mResult.addError(ERR_DB_ACCESS, "");
        return;
    }
    if (static_cast<unsigned long long>(bytes) > RESULT_LIMIT_BYTES) {
        logRefusal(LOG_WARNING, "getScheduledCommands refused: the waiting commands hold %lld bytes", bytes);
        mResult.addError(ERR_INVALID_VALUE, "listing of more than " + std::to_string(RESULT_LIMIT_BYTES) + " bytes");
        return;
    }

    support::Rows<tRCCommand> rows(tRCCommand::doSelect(db.get(), " WHERE status LIKE %Q ", waiting.c_str()));
    if (vornaldb::sq3::lastReadFailed()) {
        // Not an empty queue: the server must not take it for one.
        mResult.addError(ERR_DB_ACCESS, "");
        return;
    }

    // Every row is parsed into the result: their nodes together are bounded
    // as one document's.  A row that cannot be listed (too deep, not well
    // formed, holding no command, bytes that are not UTF-8 or a character XML
    // forbids, as an older queue may hold one) is left out and logged: the
    // others are listed.
    size_t nodes = 0;
    for (const tRCCommand* row : *rows) {
        const std::string id = row->commandId != nullptr ? row->commandId->toString() : std::string();
        auto leaveOut = [&id](const char* why) {
            logFramework(LOG_ERR, "Scheduled command %s left out of the listing: %s", id.c_str(), why);
        };
        if (row->command == nullptr || row->command->text == nullptr) {
            leaveOut("no command");
            continue;
        }
        const DocumentMeasure measured =
            measureDocument(row->command->text, DOCUMENT_DEPTH_LIMIT, DOCUMENT_NODES_LIMIT - nodes);
        if (measured.depth > DOCUMENT_DEPTH_LIMIT) {
            leaveOut("nested too deeply");
            continue;
        }
        nodes += measured.nodes;
        if (nodes > DOCUMENT_NODES_LIMIT) {
            logRefusal(LOG_WARNING, "getScheduledCommands refused: the waiting commands hold more than %zu nodes",
                       DOCUMENT_NODES_LIMIT);
            mResult.replaceByError(ERR_INVALID_VALUE,
                                   "listing of more than " + std::to_string(DOCUMENT_NODES_LIMIT) + " nodes");
            return;
        }
        // Parsed in place in the result's own memory, where the copied
        // element's names and texts stay as long as the result.
        char* text = mResult.allocate_string(row->command->text);
        rapidxml::xml_document<char> stored;
        try {
            stored.parse<0>(text);
        } catch (const rapidxml::parse_error& e) {
            leaveOut(e.what());
            continue;
        }
        const Node* command = stored.first_node("command");
        if (command == nullptr) {
            leaveOut("no command");
            continue;
        }
        const TextFault fault = textFault(*command);
        if (fault != TextFault::None) {
            leaveOut(fault == TextFault::NotUtf8 ? "bytes that are not UTF-8" : "a character that XML 1.0 forbids");
            continue;
        }

        Node* entry = mResult.allocate_node("scheduledCommand", nullptr);
        entry->append_node(mResult.allocate_node("datetime", row->schedule != nullptr ? row->schedule->text : nullptr));
        entry->append_node(mResult.clone_node(command));
        listing->append_node(entry);
    }
}

}  // namespace vornal_remote_control
