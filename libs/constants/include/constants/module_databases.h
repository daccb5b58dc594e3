// Names under which a module's three databases are reached over XML-RPC:
// configuration, run-time and SI database.  The slave agent compares them
// exactly to pick the database a call addresses.
#ifndef VORNAL_CONSTANTS_MODULE_DATABASES_H
#define VORNAL_CONSTANTS_MODULE_DATABASES_H

#include <string>

namespace vornal {

inline const std::string TEXT_CONF_DB{"ConfDB"};
inline const std::string TEXT_TEMP_DB{"TempDB"};
inline const std::string TEXT_SI_DB{"SIDB"};

}  // namespace vornal

#endif  // VORNAL_CONSTANTS_MODULE_DATABASES_H
