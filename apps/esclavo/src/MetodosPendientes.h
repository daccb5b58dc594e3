// Methods registered under their names whose work this version of the agent
// does not do yet: each call is answered with an XML-RPC fault (code
// METHOD_NOT_AVAILABLE_FAULT) and changes nothing.
#ifndef ESCLAVO_METODOSPENDIENTES_H
#define ESCLAVO_METODOSPENDIENTES_H

#include "CDispatcher.h"

namespace vornal {

// Fault code of a registered method that is not available in this version.
const int METHOD_NOT_AVAILABLE_FAULT = XMLRPC_INTERNAL_ERROR;

// Every method of the controller link is served: none is pending.
#define ESCLAVO_PENDING_METHODS(X)

// The common handler of these methods.
xmlrpc_value* doMetodoNoDisponible(xmlrpc_env* env, xmlrpc_value* params, void* serverData,
                                   void* callData);

#define ESCLAVO_DECLARE_PENDING(cls, name)                                 \
    class cls : public CDispatcher {                                       \
    public:                                                                \
        std::string getName() override;                                    \
        xmlrpc_method2 getHandler() override { return &doMetodoNoDisponible; } \
    };
ESCLAVO_PENDING_METHODS(ESCLAVO_DECLARE_PENDING)
#undef ESCLAVO_DECLARE_PENDING

}  // namespace vornal

#endif
