// scheduleCommands: whole commands stored in the queue with their due time.
#include <syslog.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <remotecmd/commands/Scheduling.h>
#include <remotecmd/parser/CommandParser.h>
#include <remotecmd/settings/Log.h>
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

// The queue's use; false when it cannot be read.
bool queueUse(QueueUse& use) {
    support::Database db(COMMAND_QUEUE_DB);
    return db && readQueueUse(db.get(), use);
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
    if (children == 0) return;
    QueueUse queue;
    if (!queueUse(queue)) {
        mResult.addError(ERR_DB_ACCESS, "");
        return;
    }
    if (static_cast<unsigned long long>(queue.rows) + children > QUEUE_ROWS_LIMIT) {
        logRefusal(LOG_WARNING, "scheduleCommands of %zu commands refused: the queue holds %lld of %zu rows", children,
                   queue.rows, QUEUE_ROWS_LIMIT);
        mResult.addError(ERR_INVALID_VALUE,
                         "the command queue cannot take " + std::to_string(children) + " more commands");
        return;
    }

    // The commands up to the first that does not parse are stored, and only
    // when the queue has room for all their bytes.
    std::vector<std::shared_ptr<Command>> parsed;
    std::string rejected;
    size_t bytes = 0;
    for (const Node* node = commands->first_node(); node != nullptr; node = node->next_sibling()) {
        std::shared_ptr<Command> command;
        try {
            command = parseCommandFromXML(node);
        } catch (const CommandParsingError& e) {
            rejected = e.what();
            break;
        } catch (const InvalidCommandError& e) {
            rejected = e.what();
            break;
        }
        if (!command->getRefusal().empty()) {
            mResult.addError(ERR_INVALID_VALUE, command->getRefusal());
            return;
        }
        command->setSchedule(when);
        command->setNextTime(nextTime);
        command->setStatus(STATUS_SCHEDULED);
        bytes += command->rowBytes();
        parsed.push_back(command);
    }
    if (static_cast<unsigned long long>(queue.bytes) + bytes > QUEUE_BYTES_LIMIT) {
        logRefusal(LOG_WARNING, "scheduleCommands of %zu bytes refused: the queue holds %lld of %zu bytes", bytes,
                   queue.bytes, QUEUE_BYTES_LIMIT);
        mResult.addError(ERR_INVALID_VALUE, "the command queue cannot take " + std::to_string(bytes) + " more bytes");
        return;
    }

    // The commands are stored with this command's own row, finished with its
    // result, in one transaction: a run cut short stores none of them and
    // runs again, a run stored is delivered and never runs again, so no
    // command waits twice.
    if (!rejected.empty()) mResult.addError(ERR_INVALID_COMMAND, rejected);
    if (saveFinishedWith(parsed)) return;
    if (queueFull())
        mResult.replaceByError(ERR_INVALID_VALUE,
                               "the command queue cannot take " + std::to_string(bytes) + " more bytes");
    else
        mResult.replaceByError(ERR_DB_ACCESS, "");
}

}  // namespace vornal_remote_control
