// What the command units share.
#include "Support.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include <platform/boardtools.h>
#include <platform/opendb.h>
#include <remotecmd/settings/Log.h>

namespace vornal_remote_control {
namespace support {

Node* beginResult(CommandResult& result, const char* element) {
    logFramework(LOG_DEBUG, "Running %s command", element);
    // The element name with "Result" appended, for example "stopTVCAMOTAFirmwareUpgrade" becomes
    // "stopTVCAMOTAFirmwareUpgradeResult".
    Node* node = result.allocate_node((std::string(element) + "Result").c_str(), nullptr);
    result.setData(node);
    return node;
}

const Node* child(const Node* parent, const char* name) {
    if (parent == nullptr) return nullptr;
    // The names are compared with letter case, and text or other non-element nodes of the same
    // name are skipped.
    for (const Node* node = parent->first_node(name, std::strlen(name), true); node != nullptr;
         node = node->next_sibling(name, std::strlen(name), true))
        if (node->type() == rapidxml::node_element) return node;
    return nullptr;
}

// The text is taken by its size, so it does not depend on a NUL after the value.
std::string text(const Node* node) { return node != nullptr ? std::string(node->value(), node->value_size()) : ""; }

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        // Only ASCII A to Z are folded; every other byte must match exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool flag(const Node* parent, const char* name) {
    const Node* node = child(parent, name);
    // strtol stops at the first non-digit, so "1", "01" and "1x" are set, while "true" and "" are
    // not.
    return node != nullptr && std::strtol(text(node).c_str(), nullptr, 10) == 1;
}

std::string literalPattern(const std::string& text) {
    std::string pattern;
    for (char c : text) {
        // For example, "a_b%" becomes "a\_b\%".
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern;
}

int runProgram(const std::string& path, const std::vector<std::string>& args) {
    std::string output;
    int exitStatus = -1;
    // When the tool cannot be run, the result is -1; the output it gathers is discarded.
    if (vornal::runBoardTool(path, args, &output, &exitStatus) != 0) return -1;
    return exitStatus;
}

// openDb may give null; test the connection with operator bool before calling get.
Database::Database(const std::string& path) : mDb(openDb(path)) {}

Database::~Database() {
    if (mDb != nullptr) sqlite3_close(mDb);
}

}  // namespace support
}  // namespace vornal_remote_control
