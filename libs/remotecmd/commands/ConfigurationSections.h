#pragma once
// What the configuration document's sections share: the walk over a
// section's child elements and the detail of a table read that gave up.
#include <cstdlib>
#include <string>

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

// The 102 detail of a read of table that gave up: the section fails rather
// than take the table for empty.
inline std::string readFailure(const char* table) { return std::string("Could not read ") + table; }

// A document integer: its leading decimal digits (blanks and a sign
// allowed, the rest ignored); 0 without digits.
inline long long leadingInt(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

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
