// removeScheduledCommands: waiting commands withdrawn by id, or all of them.
#include <syslog.h>

#include <memory>
#include <new>
#include <string>

#include <remotecmd/commands/Scheduling.h>
#include <remotecmd/core/DbExec.h>
#include <remotecmd/tables/RCCommand.h>
#include <remotecmd/transport/CurlManager.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;
using vornaldb::sq3::tRCCommand;

CmdRemoveScheduledCommands::CmdRemoveScheduledCommands(const Node* command) : Command(command) {}

CmdRemoveScheduledCommands::~CmdRemoveScheduledCommands() = default;

void CmdRemoveScheduledCommands::runCommand() {
    support::beginResult(mResult, "removeScheduledCommands");

    // Each id costs a delete over the queue: a list past the bound is
    // refused whole, before anything is deleted.
    const Node* first = support::child(mCommandNode, "id");
    size_t ids = 0;
    for (const Node* id = first; id != nullptr; id = id->next_sibling())
        if (id->type() == rapidxml::node_element) ++ids;
    if (ids > REMOVED_IDS_LIMIT) {
        logRefusal(LOG_WARNING, "removeScheduledCommands naming %zu ids refused: at most %zu", ids,
                   REMOVED_IDS_LIMIT);
        mResult.addError(ERR_INVALID_VALUE, "more than " + std::to_string(REMOVED_IDS_LIMIT) + " ids");
        return;
    }

    support::Database db(COMMAND_QUEUE_DB);
    if (!db) {
        mResult.addError(ERR_DB_ACCESS, "");
        return;
    }
    if (dbExec(db.get(), "BEGIN TRANSACTION") != SQLITE_OK) {
        mResult.addError(ERR_DB_ACCESS, "");
        return;
    }

    // Only waiting rows go: a command that runs or waits for its result to
    // be delivered stays.  This command's own row, run from the queue, still
    // reads as waiting: it stays too, to keep the result until delivered.
    const std::string waiting = std::to_string(STATUS_SCHEDULED);
    const std::string ownRowKept = mDbId > 0 ? " AND id <> " + std::to_string(mDbId) : "";
    auto removed = [&](char* made) {
        const std::unique_ptr<char, void (*)(void*)> condition(made, sqlite3_free);
        if (condition == nullptr) {
            dbExec(db.get(), "ROLLBACK");
            throw std::bad_alloc();
        }
        return tRCCommand::deleteWhere(db.get(), (condition.get() + ownRowKept).c_str());
    };
    bool deleted = true;
    if (first != nullptr) {
        for (const Node* id = first; id != nullptr && deleted; id = id->next_sibling()) {
            if (id->type() != rapidxml::node_element) continue;
            deleted =
                removed(sqlite3_mprintf("commandId = %Q AND status = %Q", support::text(id).c_str(), waiting.c_str()));
        }
    } else {
        deleted = removed(sqlite3_mprintf("status = %Q", waiting.c_str()));
    }

    if (!deleted) {
        mResult.addError(ERR_DB_ACCESS, "");
        dbExec(db.get(), "ROLLBACK");
        return;
    }
    if (dbExec(db.get(), "COMMIT") != SQLITE_OK) mResult.addError(ERR_DB_ACCESS, "");
}

}  // namespace vornal_remote_control
