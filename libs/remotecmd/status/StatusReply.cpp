// The server's reply: its commands parsed, queued and listed.
#include <remotecmd/status/StatusReply.h>

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include <remotecmd/parser/CommandParser.h>
#include <remotecmd/settings/Log.h>

namespace vornal_remote_control {

using Node = rapidxml::xml_node<char>;

StatusReply::StatusReply(std::string text, size_t limit) : mText(::strdup(text.c_str())), mLimit(limit) {
    if (mText == nullptr) throw std::bad_alloc();
    parseDoc();
}

StatusReply::StatusReply(const StatusReply& other) : mText(::strdup(other.mText)), mLimit(other.mLimit) {
    if (mText == nullptr) throw std::bad_alloc();
    parseDoc();
}

StatusReply::~StatusReply() {
    mCommands.clear();
    mDoc.clear();
    std::free(mText);
}

void StatusReply::parseDoc() {
    // The parser recurses once per level and takes memory for every node: a
    // deeper or larger reply is refused whole.
    switch (fitDocument(mText)) {
    case DocumentFit::Fits:
        break;
    case DocumentFit::TooDeep:
        logRefusal(LOG_WARNING, "XML parsing error: reply nested deeper than %d levels\n", DOCUMENT_DEPTH_LIMIT);
        return;
    case DocumentFit::TooLarge:
        logRefusal(LOG_WARNING, "XML parsing error: reply of more than %zu nodes\n", DOCUMENT_NODES_LIMIT);
        return;
    }
    try {
        // Parsing cuts and rewrites its text: a copy in the document's pool
        // goes, so mText stays whole for a copy of this reply.
        mDoc.parse<0>(mDoc.allocate_string(mText));
    } catch (const rapidxml::parse_error& e) {
        logFramework(LOG_WARNING, "XML parsing error: %s\n", e.what());
        return;
    }
    Node* reply = mDoc.first_node("statusReply", 0, false);
    if (reply == nullptr) {
        logFramework(LOG_WARNING, "XML parsing error: no 'statusReply' node.");
        return;
    }
    Node* commands = reply->first_node("commands", 0, false);
    if (commands == nullptr) {
        logFramework(LOG_INFO, "XML parsing error: no 'commands' node.");
        return;
    }
    size_t taken = 0;
    for (Node* node = commands->first_node("command"); node != nullptr; node = node->next_sibling()) {
        if (taken++ == mLimit) {
            logRefusal(LOG_WARNING, "Reply carries more than %zu commands: the rest are left for a later reply",
                       mLimit);
            break;
        }
        logFramework(LOG_DEBUG, "New command");
        try {
            std::shared_ptr<Command> command = parseCommandFromXML(node);
            // A command lives in the queue until its result is delivered: one
            // that cannot get a row there (no room, no id left, a queue out
            // of reach) is refused, not run.
            if (!command->saveToDB()) {
                if (command->queueFull()) {
                    logRefusal(LOG_WARNING, "Command %d refused: the command queue is full", command->getId());
                    command->refuse("the command queue is full");
                } else if (command->getRefusal().empty()) {
                    logRefusal(LOG_WARNING, "Command %d refused: the command queue cannot store it", command->getId());
                    command->refuse("the command queue cannot store it");
                }
            }
            mCommands.push_back(command);
        } catch (const CommandParsingError& e) {
            logFramework(LOG_ERR, "Command parsing error: %s", e.what());
        } catch (const InvalidCommandError& e) {
            logFramework(LOG_ERR, "Invalid command: %s", e.what());
        }
    }
}

}  // namespace vornal_remote_control
