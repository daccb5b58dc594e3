#pragma once
// The server's <statusReply>: every <command> it carries, parsed into its
// command class and stored in the command queue at once; one that cannot
// be stored is refused (error 103), never run.
#include <list>
#include <memory>
#include <string>

#include <rapidxml/rapidxml.hpp>

#include <remotecmd/core/Command.h>
#include <remotecmd/transport/CurlManager.h>

namespace vornal_remote_control {

class StatusReply {
public:
    // Parses its own copy of text.  A reply that is not XML, nests deeper
    // than DOCUMENT_DEPTH_LIMIT, holds more than DOCUMENT_NODES_LIMIT nodes,
    // or lacks statusReply or commands (any letter case), gives no command;
    // a command that does not parse is logged and skipped.  At most limit
    // command elements are taken: the server sends the others again with a
    // later reply.  Other exceptions leave.
    explicit StatusReply(std::string text, size_t limit = REPLY_COMMANDS_LIMIT);
    // Parses other's text again: new command objects, queued again.
    StatusReply(const StatusReply& other);
    StatusReply& operator=(const StatusReply&) = delete;
    ~StatusReply();

    std::list<std::shared_ptr<Command>>& getCommands() { return mCommands; }

    void parseDoc();

private:
    std::list<std::shared_ptr<Command>> mCommands;
    rapidxml::xml_document<char> mDoc;  // parsed from its own copy of mText
    char* mText = nullptr;              // the reply text as received
    size_t mLimit;                      // command elements taken
};

}  // namespace vornal_remote_control
