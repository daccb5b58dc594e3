#pragma once
// What the configuration document's sections share: the walk over a
// section's child elements and the detail of a table read that gave up.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <remotecmd/core/ErrorCode.h>
#include <remotecmd/tables/Record.h>

#include <remotecmd/tables/Values.h>

#include "Support.h"

namespace vornal_remote_control {
namespace sections {

// Calls f(node, name, text) for each child element of section in document
// order; text is "" for an element without one.
template <class F>
void forEachChild(const support::Node* section, F&& f) {
    if (section == nullptr) return;
    for (const support::Node* node = section->first_node(); node != nullptr; node = node->next_sibling()) {
        if (node->type() != rapidxml::node_element) continue;
        f(node, std::string(node->name(), node->name_size()), support::text(node));
    }
}

// Whether section has a child element: a module, input or output list
// rendered empty asks nothing when it is sent back.
inline bool hasChildElements(const support::Node* section) {
    bool found = false;
    forEachChild(section, [&](const support::Node*, const std::string&, const std::string&) { found = true; });
    return found;
}

// A column's text, nullptr for NULL; and the same as a string, "" for NULL.
inline const char* textOf(const vornaldb::tSqlite3parent* column) {
    return column != nullptr && column->text != nullptr ? column->text : nullptr;
}
inline std::string storedText(const vornaldb::tSqlite3parent* column) {
    const char* text = textOf(column);
    return text != nullptr ? text : "";
}

// A line on standard output, flushed at once so it keeps its place among
// the program's other output.
inline void print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The 102 detail of a read of table that gave up: the section fails rather
// than take the table for empty.
inline std::string readFailure(const char* table) { return std::string("Could not read ") + table; }

// A document integer: its leading decimal digits (blanks and a sign
// allowed, the rest ignored); 0 without digits.
inline long long leadingInt(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Whether a document number parses whole: decimal digits with an optional
// sign, blanks around them allowed; an empty (or blank) element is 0, as
// the Get renders a NULL column so.  The value in *value (when not null).
inline bool wholeNumber(const std::string& text, long long* value = nullptr) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (value != nullptr) *value = 0;
    if (begin == std::string::npos) return true;
    const size_t end = text.find_last_not_of(" \t\r\n") + 1;
    size_t digits = begin;
    if (text[digits] == '+' || text[digits] == '-') ++digits;
    if (digits == end) return false;
    for (size_t i = digits; i < end; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str() + begin, nullptr, 10);
    if (errno == ERANGE) return false;
    if (value != nullptr) *value = parsed;
    return true;
}

// Whether a document address parses: an IPv4 address in dotted form, an
// IPv6 one, or the number an integer column holds it as; empty as above.
inline bool address(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return true;
    const std::string trimmed = text.substr(begin, text.find_last_not_of(" \t\r\n") + 1 - begin);
    unsigned char bytes[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, trimmed.c_str(), bytes) == 1 || inet_pton(AF_INET6, trimmed.c_str(), bytes) == 1)
        return true;
    long long number = 0;
    return trimmed.find_first_not_of("0123456789") == std::string::npos && wholeNumber(trimmed, &number) &&
           number <= 0xFFFFFFFFLL;
}

// A column read as an integer, NULL as 0.
inline long long columnInt(const vornaldb::tSqlite3parent* column) {
    return column != nullptr && column->text != nullptr ? std::strtoll(column->text, nullptr, 10) : 0;
}

// How a document field is applied to its stored column.
enum class Rule {
    Always,      // the value (0 when absent) replaces another stored value, NULL counting as 0
    IfPresent,   // only when the element was there; a NULL column always changes
    IfNot0,      // only a value other than 0; a NULL column always changes
    IfNotMinus1  // only a value other than -1, compared as under Always
};

// Whether an integer field changes its column under rule.
inline bool intChanges(Rule rule, long long value, bool present, const vornaldb::tSqlite3parent* column) {
    const bool isNull = column == nullptr || column->text == nullptr;
    switch (rule) {
    case Rule::Always: return value != columnInt(column);
    case Rule::IfPresent: return present && (isNull || value != columnInt(column));
    case Rule::IfNot0: return value != 0 && (isNull || value != columnInt(column));
    case Rule::IfNotMinus1: return value != -1 && value != columnInt(column);
    }
    return false;
}

// A flag mask whose bits a document names one by one: the bits present keep
// the document's state, the others their stored one.  Whether it changes,
// and the merged mask in *merged.
inline bool maskChanges(long long stored, long long present, long long value, long long* merged) {
    if (present == 0 || (stored & present) == value) return false;
    *merged = (stored & ~present) | value;
    return true;
}

// Whether a text given when present changes its column, NULL counting as
// the empty text.
inline bool textChanges(bool present, const std::string& given, const vornaldb::tSqlite3parent* column) {
    if (!present) return false;
    const char* stored = column != nullptr && column->text != nullptr ? column->text : "";
    return given != stored;
}

// A coded column's words, the word of code i at i.
template <size_t N>
using Words = const char* const[N];

// The code of a document word (letter case aside); -1 for no word of its.
template <size_t N>
int codeOf(Words<N>& words, const std::string& word) {
    for (size_t i = 0; i < N; ++i)
        if (support::sameIgnoringCase(word, words[i])) return static_cast<int>(i);
    return -1;
}

// A stored code as its word (NULL as code 0); null for a code without one.
template <size_t N>
const char* wordOf(Words<N>& words, const vornaldb::tSqlite3parent* column) {
    const long long code = columnInt(column);
    return code >= 0 && code < static_cast<long long>(N) ? words[code] : nullptr;
}

// A table replaced by the rows a Set merged, in their order: *changed set
// as well when rows go.  A failed delete or insert is reported (102, its
// detail) and the other rows are still inserted; false after any failure,
// or when the table could not be read.
template <class Row, class Report>
bool replaceRows(sqlite3* db, const std::vector<std::unique_ptr<Row>>& rows, bool* changed, const char* table,
                 const char* deleteFailed, const char* insertFailed, Report report) {
    {
        support::Rows<Row> stored(Row::doSelect(db, ""));
        if (vornaldb::sq3::lastReadFailed()) {
            report(ERR_DB_ACCESS, readFailure(table));
            return false;
        }
        if (stored->size() != rows.size()) *changed = true;
    }
    bool written = true;
    if (!Row::deleteAll(db, false)) {
        report(ERR_DB_ACCESS, deleteFailed);
        written = false;
    }
    for (const auto& row : rows)
        if (!row->insert(db)) {
            report(ERR_DB_ACCESS, insertFailed);
            written = false;
        }
    return written;
}

// The "key=value," text of what a section changed in one row.
class ChangeText {
public:
    void add(const std::string& key, const std::string& value) { mText += key + value + ","; }
    const std::string& text() const { return mText; }

private:
    std::string mText;
};

}  // namespace sections
}  // namespace vornal_remote_control
