// The result document of a command: building, errors, reading back a stored
// result, printing.
#include <remotecmd/core/CommandResult.h>

#include <syslog.h>

#include <cstdlib>
#include <iterator>

#include <rapidxml/rapidxml_print.hpp>

#include <remotecmd/settings/Log.h>
#include <remotecmd/settings/RemoteAgentConfig.h>
#include <remotecmd/transport/CurlManager.h>

namespace vornal_remote_control {

using Node = rapidxml::xml_node<char>;

namespace {
// Printed ahead of the document by getXML; getXMLSize counts its 38 characters (sizeof minus the
// terminating NUL) plus one for the newline when indenting.
const char XML_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// An output iterator for the printer that only counts, and stops the
// printer by throwing once the count passes its limit.
struct PastLimit {};
class ByteCounter {
public:
    // Copies of the counter share one count through the pointer, so the total stays right however
    // often the printer copies the iterator.
    ByteCounter(size_t* count, size_t limit) : mCount(count), mLimit(limit) {}
    ByteCounter& operator*() { return *this; }
    ByteCounter& operator=(char) {
        // The count rises before the check, so with limit 5 the sixth character makes the count 6
        // and throws, leaving the caller with limit + 1.
        if (++*mCount > mLimit) throw PastLimit();
        return *this;
    }
    ByteCounter& operator++() { return *this; }
    ByteCounter operator++(int) { return *this; }

private:
    size_t* mCount;
    size_t mLimit;
};
}  // namespace

// Gives the exact printed length when it is at most limit, otherwise limit + 1, because printing
// is abandoned at the first character past the limit.
size_t printedSize(const Node& node, int flags, size_t limit) {
    size_t count = 0;
    try {
        rapidxml::print(ByteCounter(&count, limit), node, flags);
    } catch (const PastLimit&) {
    }
    return count;
}

// Builds the fixed skeleton with commandId and result at "1", and errors and data empty; the kept
// node pointers let the setters and reset work without searching.
CommandResult::CommandResult() {
    Node* top = allocate_node("commandResult", nullptr);
    mDoc.append_node(top);
    appendChild(top, "id", RemoteAgentConfig::getHostname().c_str());
    appendChild(top, "mac", RemoteAgentConfig::getMAC().c_str());
    appendChild(top, "serialNumber", RemoteAgentConfig::getSerial().c_str());
    mCommandIdNode = appendChild(top, "commandId", "1");
    mResultNode = appendChild(top, "result", "1");
    mErrorsNode = appendChild(top, "errors", nullptr);
    mDataNode = appendChild(top, "data", nullptr);
}

// Names and values are copied into the document's pool, so the caller's strings need not outlive
// the call; a null name or value stays null.
Node* CommandResult::allocate_node(const char* name, const char* value) {
    return mDoc.allocate_node(rapidxml::node_element, name ? allocate_string(name) : nullptr,
                              value ? allocate_string(value) : nullptr);
}

char* CommandResult::allocate_string(const char* text) { return mDoc.allocate_string(text); }

Node* CommandResult::clone_node(const Node* node) { return mDoc.clone_node(node); }

Node* CommandResult::appendChild(Node* parent, const char* name, const char* value) {
    Node* child = allocate_node(name, value);
    parent->append_node(child);
    return child;
}

void CommandResult::setData(Node* node) { mDataNode->append_node(node); }

// A parsed element prints its text child rather than its value: the text
// becomes the value alone.
void CommandResult::setText(Node* node, const std::string& text) {
    node->remove_all_nodes();
    node->value(allocate_string(text.c_str()));
}

void CommandResult::setCommandId(int id) { setText(mCommandIdNode, std::to_string(id)); }

void CommandResult::setResult(int result) { setText(mResultNode, std::to_string(result)); }

// Keeps id, mac, serialNumber and commandId; only errors and data are emptied, and result goes
// back to 1.
void CommandResult::reset() {
    mErrors.clear();
    mErrorsNode->remove_all_nodes();
    mDataNode->remove_all_nodes();
    setResult(1);
}

void CommandResult::loadFromXML(const char* text) {
    switch (fitDocument(text)) {
    case DocumentFit::Fits:
        break;
    case DocumentFit::TooDeep:
        throw rapidxml::parse_error("nested too deeply", nullptr);
    case DocumentFit::TooLarge:
        throw rapidxml::parse_error("too large", nullptr);
    }
    // Parsing with flags 0 works in place and changes its buffer, so the text is copied into the
    // pool first and the parsed nodes point into that copy.
    mDoc.parse<0>(allocate_string(text));

    // Each missing element is added with the constructor's defaults, so every kept node pointer is
    // non-null afterwards.
    Node* top = mDoc.first_node("commandResult");
    if (top == nullptr) {
        top = allocate_node("commandResult", nullptr);
        mDoc.append_node(top);
    }
    if (top->first_node("id") == nullptr) appendChild(top, "id", RemoteAgentConfig::getHostname().c_str());
    if (top->first_node("mac") == nullptr) appendChild(top, "mac", RemoteAgentConfig::getMAC().c_str());
    if (top->first_node("serialNumber") == nullptr)
        appendChild(top, "serialNumber", RemoteAgentConfig::getSerial().c_str());

    mCommandIdNode = top->first_node("commandId");
    if (mCommandIdNode == nullptr) mCommandIdNode = appendChild(top, "commandId", "1");
    mResultNode = top->first_node("result");
    if (mResultNode == nullptr) mResultNode = appendChild(top, "result", "1");

    mErrorsNode = top->first_node("errors");
    if (mErrorsNode != nullptr) {
        mErrors.clear();
        for (Node* error = mErrorsNode->first_node("error"); error != nullptr; error = error->next_sibling()) {
            Node* id = error->first_node("id");
            if (id == nullptr || error->first_node("text") == nullptr) continue;
            // strtol gives 0 for an id that is not a number, so such an error is recorded as code
            // 0.
            mErrors.insert(static_cast<ErrorCode>(std::strtol(id->value(), nullptr, 10)));
        }
    } else {
        mErrorsNode = appendChild(top, "errors", nullptr);
    }

    mDataNode = top->first_node("data");
    if (mDataNode == nullptr) mDataNode = appendChild(top, "data", nullptr);
}

// The code set in mErrors later decides result when printing; the text is errorStr(code), followed
// by ": " and detail when detail is non-empty.
void CommandResult::addError(ErrorCode code, std::string detail) {
    mErrors.insert(code);
    Node* error = allocate_node("error", nullptr);
    appendChild(error, "id", std::to_string(static_cast<int>(code)).c_str());
    std::string message = errorStr(code);
    if (!detail.empty()) message += ": " + detail;
    logFramework(LOG_ERR, "Command error: %d %s", static_cast<int>(code), message.c_str());
    appendChild(error, "text", message.c_str());
    mErrorsNode->append_node(error);
}

void CommandResult::replaceByError(ErrorCode code, const std::string& detail) {
    Node* first = mDataNode->first_node();
    // Keeps only an empty element with the first data child's name and no value or children, so
    // the reply still shows which data it was about.
    Node* kept = first != nullptr ? mDoc.allocate_node(first->type(), first->name(), nullptr, first->name_size()) : nullptr;
    reset();
    if (kept != nullptr) mDataNode->append_node(kept);
    addError(code, detail);
}

size_t CommandResult::getXMLSize(int flags, size_t limit) {
    // Sets result the same way getXML does, so the counted size matches what getXML prints.
    setResult(mErrors.empty() ? 1 : 0);
    size_t declaration = sizeof XML_DECLARATION - 1;
    if ((flags & rapidxml::print_no_indenting) == 0) ++declaration;
    // Guards limit - declaration from wrapping; e.g. indenting with limit 30 gives 39 > 30 and
    // returns 31. With limit 1000, an over-long body counts 962 and the total comes to 1001.
    if (declaration > limit) return limit + 1;
    return declaration + printedSize(mDoc, flags, limit - declaration);
}

std::string CommandResult::getXML(int flags) {
    setResult(mErrors.empty() ? 1 : 0);
    std::string text = XML_DECLARATION;
    if ((flags & rapidxml::print_no_indenting) == 0) text += '\n';
    rapidxml::print(std::back_inserter(text), mDoc, flags);
    return text;
}

}  // namespace vornal_remote_control
