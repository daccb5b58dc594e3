// Table placeholder group: the table argument of a statement that changes no
// configuration table, and the names under which a module's three databases
// are reached over XML-RPC (configuration, run-time and SI database).
#ifndef VORNAL_CONSTANTS_TABLE_PLACEHOLDER_H
#define VORNAL_CONSTANTS_TABLE_PLACEHOLDER_H

#include <string>

namespace vornal {

inline const std::string TEXT_NO_TABLE{"NO_TABLE"};
inline const std::string TEXT_CONF_DB{"ConfDB"};
inline const std::string TEXT_TEMP_DB{"TempDB"};
inline const std::string TEXT_SI_DB{"SIDB"};

}  // namespace vornal

#endif  // VORNAL_CONSTANTS_TABLE_PLACEHOLDER_H
