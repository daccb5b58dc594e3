#pragma once
// What the configuration document's sections share: the walk over a
// section's child elements and the detail of a table read that gave up.
#include <string>

#include "Support.h"

namespace vornal_remote_control {
namespace sections {

// Calls f(name, text) for each child element of section in document order;
// text is "" for an element without one.
template <class F>
void forEachChild(const support::Node* section, F&& f) {
    if (section == nullptr) return;
    for (const support::Node* node = section->first_node(); node != nullptr; node = node->next_sibling()) {
        if (node->type() != rapidxml::node_element) continue;
        f(std::string(node->name(), node->name_size()), support::text(node));
    }
}

// The 102 detail of a read of table that gave up: the section fails rather
// than take the table for empty.
inline std::string readFailure(const char* table) { return std::string("Could not read ") + table; }

}  // namespace sections
}  // namespace vornal_remote_control
