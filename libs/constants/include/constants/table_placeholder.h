// Table placeholder group: the table argument of a statement that changes no
// configuration table.
#ifndef VORNAL_CONSTANTS_TABLE_PLACEHOLDER_H
#define VORNAL_CONSTANTS_TABLE_PLACEHOLDER_H

#include <string>

namespace vornal {

inline const std::string TEXT_NO_TABLE{"NO_TABLE"};

}  // namespace vornal

#endif  // VORNAL_CONSTANTS_TABLE_PLACEHOLDER_H
