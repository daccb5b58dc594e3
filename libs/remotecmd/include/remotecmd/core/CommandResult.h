#pragma once
// The result document of one command: the unit, the command id, success,
// the errors with their codes and texts, and the command's own output.
#include <cstddef>
#include <set>
#include <string>

#include <rapidxml/rapidxml.hpp>

#include <remotecmd/core/ErrorCode.h>

namespace vornal_remote_control {

// The bytes the XML printer writes for node (and its subtree) with flags,
// counted without writing them; past limit the count stops at limit + 1.
size_t printedSize(const rapidxml::xml_node<char>& node, int flags, size_t limit);

class CommandResult {
public:
    // <commandResult> with id, mac and serialNumber from the settings as they
    // are now, commandId 1, result 1, empty errors and data.
    CommandResult();
    CommandResult(const CommandResult&) = delete;
    CommandResult& operator=(const CommandResult&) = delete;

    // A new element of this document; name and value (either may be null)
    // are copied into the document.  Not attached anywhere.
    rapidxml::xml_node<char>* allocate_node(const char* name, const char* value);
    // A copy of text (with its NUL) in the document.
    char* allocate_string(const char* text);
    // A copy of node and its subtree, not attached; its names and values
    // still point to the characters of the source.
    rapidxml::xml_node<char>* clone_node(const rapidxml::xml_node<char>* node);

    // Appends node (unattached, not a document) as the last child of <data>.
    void setData(rapidxml::xml_node<char>* node);

    const std::set<ErrorCode>& getErrors() const { return mErrors; }

    void setCommandId(int id);
    void setResult(int result);

    // Back to the state after construction, keeping commandId.
    void reset();

    // Replaces the document by a stored result text (completed where a part
    // is missing).  Throws rapidxml::parse_error for text that is not
    // well-formed, or too deep or too large to parse (fitDocument).
    void loadFromXML(const char* text);

    // Records an error: the code in the set, an <error> with the code and its
    // text (": " and detail behind it when detail is not empty).
    void addError(ErrorCode code, std::string detail);

    // The XML declaration and the document, <result> brought up to date.
    // Bit 0 of flags clear: a line feed after the declaration and one element
    // per line, indented; set: everything on one line.
    std::string getXML(int flags);
    // getXML(flags)'s length, counted without printing; limit + 1 once it
    // passes limit.
    size_t getXMLSize(int flags, size_t limit);

    // Empties the result as reset does but for the element <data> held first
    // (kept empty, so the result still names its command), then adds the
    // error.
    void replaceByError(ErrorCode code, const std::string& detail);

private:
    void setText(rapidxml::xml_node<char>* node, const std::string& text);
    rapidxml::xml_node<char>* appendChild(rapidxml::xml_node<char>* parent, const char* name, const char* value);

    rapidxml::xml_document<char> mDoc;
    rapidxml::xml_node<char>* mCommandIdNode = nullptr;
    rapidxml::xml_node<char>* mResultNode = nullptr;
    rapidxml::xml_node<char>* mErrorsNode = nullptr;
    rapidxml::xml_node<char>* mDataNode = nullptr;
    std::set<ErrorCode> mErrors;
};

}  // namespace vornal_remote_control
