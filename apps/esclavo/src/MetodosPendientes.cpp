/*
 * Supplies the common handler for methods registered by name whose work is not done, and defines
 * getName for each class listed by ESCLAVO_PENDING_METHODS; with that list empty, the expansion
 * below defines nothing.
 */
#include "MetodosPendientes.h"

#include <constants/slave_methods.h>
#include <platform/log.h>

#include "esclavo.h"

namespace vornal {

xmlrpc_value* doMetodoNoDisponible(xmlrpc_env* env, xmlrpc_value*, void* serverData, void*)
{
    // serverData is read as the CDispatcher of the method; a null pointer gives the name "?".
    const std::string name =
        serverData != nullptr ? static_cast<CDispatcher*>(serverData)->getName() : "?";
    slaveLog(LOG_INFO, "%s: not available in this version", name.c_str());
    xmlrpc_env_set_fault_formatted(env, METHOD_NOT_AVAILABLE_FAULT,
                                   "Method %s is not available in this version of the slave",
                                   name.c_str());
    return nullptr;
}

#define ESCLAVO_DEFINE_PENDING(cls, name) \
    std::string cls::getName() { return name; }
ESCLAVO_PENDING_METHODS(ESCLAVO_DEFINE_PENDING)
#undef ESCLAVO_DEFINE_PENDING

}  // namespace vornal
