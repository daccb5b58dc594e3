// The command base: building a command from its XML and running it with the
// database retry rule.
#include <remotecmd/core/Command.h>

#include <syslog.h>

#include <chrono>
#include <cstdlib>
#include <iterator>

#include <rapidxml/rapidxml_print.hpp>

#include <platform/reloj.h>
#include <remotecmd/settings/Log.h>

namespace vornal_remote_control {

using Node = rapidxml::xml_node<char>;

namespace {
// How often a command whose database was out of reach is run again, and the
// pause before each new run.
constexpr int MAX_DB_RETRIES = 10;
constexpr std::chrono::seconds DB_RETRY_PAUSE{1};
}  // namespace

Command::Command(const Node* command) {
    if (command == nullptr) return;

    // The command keeps its own copy, so the caller's document may go at once.
    std::string text;
    rapidxml::print(std::back_inserter(text), *command, 0);
    mDoc.parse<0>(mDoc.allocate_string(text.c_str()));

    Node* top = mDoc.first_node();
    Node* id = top != nullptr ? top->first_node("id", 0, false) : nullptr;
    if (id == nullptr) throw CommandParsingError("'command' has no 'id'");
    mId = static_cast<int>(std::strtol(id->value(), nullptr, 10));
    Node* data = top->first_node("data", 0, false);
    if (data == nullptr) throw CommandParsingError("'command' has no 'data'");
    mCommandNode = data->first_node();
    if (mCommandNode == nullptr) throw CommandParsingError("'data' has no command");

    mResult.setCommandId(mId);
    logFramework(LOG_DEBUG, "New command id: %d", mId);
}

Command::~Command() = default;

void Command::runOnce() {
    // A command reports its failures as error codes; one that throws all the
    // same must not stay "running" and be run again on every turn.
    try {
        runCommand();
    } catch (const std::exception& e) {
        mResult.addError(ERR_INVALID_COMMAND, e.what());
    }
}

void Command::run() {
    mStatus = STATUS_RUNNING;
    runOnce();
    int retries = 0;
    while (mResult.getErrors().count(ERR_DB_ACCESS) != 0) {
        ++retries;
        logFramework(LOG_ERR, "Command run resulted in a DB error. Retrying (%d)", retries);
        vornal::dormir(DB_RETRY_PAUSE);
        mResult.reset();
        runOnce();
        if (retries >= MAX_DB_RETRIES) break;
    }
    mStatus = STATUS_FINISHED;
}

std::string Command::getResultXML() { return mResult.getXML(0); }

}  // namespace vornal_remote_control
