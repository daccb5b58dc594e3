// Logging of xmlrpccall: every line is written only while bit 0x10 of the
// program's mask is set, except the lines marked always.
#ifndef XMLRPCCALL_REGISTRO_H
#define XMLRPCCALL_REGISTRO_H

#include <cstdint>

#include <platform/log.h>

namespace vornal {

// Filled by configure_global_syslog at start.
extern uint32_t g_xmlrpccallLogMask;

}  // namespace vornal

#define XLOG(priority, ...)                                                   \
    do {                                                                      \
        if (::vornal::g_xmlrpccallLogMask & ::vornal::LOG_DETAIL_BIT)        \
            VORNAL_LOG(priority, __VA_ARGS__);                                \
    } while (0)
#define XLOG_ALWAYS(priority, ...) VORNAL_LOG(priority, __VA_ARGS__)

// The line of a handler whose client call failed.
#define XLOG_CLIENT_FAULT(client)                                                                  \
    XLOG(LOG_ERR, "Error accesing REMOTE module (2). Code error : %d in file %s, line %d\n",      \
         (client).faultCode, __FILE__, __LINE__)

#endif
