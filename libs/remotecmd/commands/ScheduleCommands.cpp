// scheduleCommands: whole commands stored in the queue with their due time.
#include <syslog.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <remotecmd/commands/Scheduling.h>
#include <remotecmd/core/DbExec.h>
#include <remotecmd/parser/CommandParser.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/tables/RCCommand.h>
#include <remotecmd/transport/CurlManager.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;

namespace {

const char DATETIME_FORMAT[] = "%Y-%m-%dT%H:%M:%S";

// The Unix time of text read as UTC in DATETIME_FORMAT; false when strptime
// rejects it or something follows the seconds.  Fields out of range roll
// over (30 February is 2 March).  timegm leaves the process's TZ alone.
bool utcSeconds(const std::string& text, int64_t& seconds) {
    struct tm fields {};
    const char* end = ::strptime(text.c_str(), DATETIME_FORMAT, &fields);
    if (end == nullptr || end != text.c_str() + text.size()) return false;
    seconds = static_cast<int64_t>(::timegm(&fields));
    return true;
}

// Deletes the queue rows stored earlier in this run, so that the run made
// again after a database error stores each command once.
void withdraw(const std::vector<int64_t>& rowIds) {
    if (rowIds.empty()) return;
    support::Database db(COMMAND_QUEUE_DB);
    bool withdrawn = db && dbExec(db.get(), "BEGIN TRANSACTION") == SQLITE_OK;
    if (withdrawn) {
        for (int64_t id : rowIds)
            if (!vornaldb::sq3::tRCCommand::deleteId(db.get(), vornaldb::tSqlite3int(static_cast<long long>(id)))) {
                withdrawn = false;
                break;
            }
        withdrawn = dbExec(db.get(), withdrawn ? "COMMIT" : "ROLLBACK") == SQLITE_OK && withdrawn;
    }
    if (!withdrawn) logFramework(LOG_ERR, "Could not withdraw the %zu commands scheduled before", rowIds.size());
}

// The rows of the command queue, or -1 when they cannot be counted.
long long queueRows() {
    support::Database db(COMMAND_QUEUE_DB);
    if (!db) return -1;
    sqlite3_stmt* count = nullptr;
    long long rows = -1;
    if (sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM RCCommand", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW)
        rows = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    return rows;
}

}  // namespace

CmdScheduleCommands::CmdScheduleCommands(const Node* command) : Command(command) {}

CmdScheduleCommands::~CmdScheduleCommands() = default;

void CmdScheduleCommands::runCommand() {
    support::beginResult(mResult, "scheduleCommands");

    const Node* datetime = support::child(mCommandNode, "datetime");
    if (datetime == nullptr) {
        logFramework(LOG_ERR, "No 'datetime' field found.");
        mResult.addError(ERR_INVALID_COMMAND, "No 'datetime' field found.");
        return;
    }
    const std::string when = support::text(datetime);
    int64_t nextTime = 0;
    if (!utcSeconds(when, nextTime)) {
        logFramework(LOG_ERR, "Invalid datetime");
        mResult.addError(ERR_INVALID_DATETIME, when);
        return;
    }

    const Node* commands = support::child(mCommandNode, "commands");
    if (commands == nullptr) {
        logFramework(LOG_ERR, "No 'commands' field found.");
        mResult.addError(ERR_INVALID_COMMAND, "No 'commands' field found.");
        return;
    }

    // Every child node is taken for a command, so every child counts.  A
    // list past the bounds is refused whole, before anything is stored.
    size_t children = 0;
    for (const Node* node = commands->first_node(); node != nullptr; node = node->next_sibling()) ++children;
    if (children > SCHEDULED_COMMANDS_LIMIT) {
        logRefusal(LOG_WARNING, "scheduleCommands holding %zu commands refused: at most %zu", children,
                   SCHEDULED_COMMANDS_LIMIT);
        mResult.addError(ERR_INVALID_VALUE, "more than " + std::to_string(SCHEDULED_COMMANDS_LIMIT) + " commands");
        return;
    }
    if (children > 0) {
        const long long rows = queueRows();
        if (rows < 0) {
            mResult.addError(ERR_DB_ACCESS, "");
            return;
        }
        if (static_cast<unsigned long long>(rows) + children > QUEUE_ROWS_LIMIT) {
            logRefusal(LOG_WARNING, "scheduleCommands of %zu commands refused: the queue holds %lld of %zu rows",
                       children, rows, QUEUE_ROWS_LIMIT);
            mResult.addError(ERR_INVALID_VALUE, "the command queue cannot take " + std::to_string(children) +
                                                    " more commands");
            return;
        }
    }

    std::vector<int64_t> stored;
    for (const Node* node = commands->first_node(); node != nullptr; node = node->next_sibling()) {
        std::shared_ptr<Command> command;
        try {
            command = parseCommandFromXML(node);
        } catch (const CommandParsingError& e) {
            mResult.addError(ERR_INVALID_COMMAND, e.what());
            return;
        } catch (const InvalidCommandError& e) {
            mResult.addError(ERR_INVALID_COMMAND, e.what());
            return;
        }
        command->setSchedule(when);
        command->setNextTime(nextTime);
        command->setStatus(STATUS_SCHEDULED);
        if (!command->saveToDB()) {
            withdraw(stored);
            mResult.addError(ERR_DB_ACCESS, "");
            return;
        }
        stored.push_back(command->getDbId());
    }
}

}  // namespace vornal_remote_control
