// Controller name group: the controller's program name (syslog identity and
// the client name of its XML-RPC clients).
#ifndef VORNAL_CONSTANTS_CONTROLLER_NAME_H
#define VORNAL_CONSTANTS_CONTROLLER_NAME_H

#include <string>

namespace vornal {

inline const std::string TEXT_CONTROLADOR{"controlador"};

}  // namespace vornal

#endif  // VORNAL_CONSTANTS_CONTROLLER_NAME_H
