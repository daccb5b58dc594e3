#pragma once
// Commands kept for later: scheduleCommands stores commands in the queue
// with a due time (status 4), getScheduledCommands lists the waiting ones,
// removeScheduledCommands withdraws some or all of them (never its own row:
// run from the queue, it still reads as waiting).  The daemon runs a
// waiting command once its time has come.
#include <rapidxml/rapidxml.hpp>

#include <remotecmd/core/Command.h>

namespace vornal_remote_control {

// <datetime> (UTC, "%Y-%m-%dT%H:%M:%S") and <commands>, whose every child
// is one whole <command>.  Its own result body is empty.
class CmdScheduleCommands : public Command {
public:
    explicit CmdScheduleCommands(const rapidxml::xml_node<char>* command);
    ~CmdScheduleCommands() override;
    void runCommand() override;
};

// One <scheduledCommand> (its <datetime> text and its <command>) per
// waiting command.
class CmdGetScheduledCommands : public Command {
public:
    explicit CmdGetScheduledCommands(const rapidxml::xml_node<char>* command);
    ~CmdGetScheduledCommands() override;
    void runCommand() override;
};

// The waiting commands with the ids given (the first <id> and every element
// after it), or all of them without an id; in one transaction.
class CmdRemoveScheduledCommands : public Command {
public:
    explicit CmdRemoveScheduledCommands(const rapidxml::xml_node<char>* command);
    ~CmdRemoveScheduledCommands() override;
    void runCommand() override;
};

}  // namespace vornal_remote_control
