/*
 * Keeps a process-wide map from method name to CDispatcher object and binds it to one server that
 * is built on first use. Constructing any CDispatcher sets a pending flag. On its next pass,
 * serveXmlrpc walks the map in name order, adds each handler and any raw handler to the server,
 * installs the after-call hook and clears the flag. It then starts the server if needed and serves
 * for up to waitMs. The dispatch helpers give handlers shared behaviour: guarded turns escaping
 * exceptions into faults, finish logs faults, and takeString copies and frees decoded strings.
 */
#include "CDispatcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include <platform/log.h>

#include "MetodosBBDD.h"
#include "esclavo.h"

namespace vornal {

namespace {

// Set by every constructor and cleared only by serveXmlrpc, so a method constructed after the
// first pass makes the next pass rebind the whole registry.
bool g_registrationPending = false;

std::map<std::string, CDispatcher*>& registry()
{
    // A function-local static is built on its first call, so registration works whatever order
    // other static initialisers run in.
    static std::map<std::string, CDispatcher*> methods;
    return methods;
}

}  // namespace

CDispatcher::CDispatcher() { g_registrationPending = true; }

CDispatcher::~CDispatcher() = default;

void registerMethod(CDispatcher* method)
{
    if (method == nullptr)
        return;
    // Only the pointer is stored, and the caller keeps ownership; the object must stay alive for
    // as long as the server may call its handler.
    registry()[method->getName()] = method;
}

const std::map<std::string, CDispatcher*>& methodRegistry() { return registry(); }

XmlrpcServer& xmlrpcServer()
{
    static XmlrpcServer server;
    return server;
}

int serveXmlrpc(unsigned port, int waitMs)
{
    XmlrpcServer& server = xmlrpcServer();
    if (g_registrationPending) {
        for (const auto& entry : registry()) {
            slaveLog(LOG_INFO, "Arrancado el servicio Xmlrpc : %s", entry.first.c_str());
            // getUserData, which is the object itself unless overridden, comes back to the handler
            // as its server data.
            server.AddFunction(entry.first, entry.second->getHandler(), entry.second->getUserData());
            if (XmlrpcServer::RawMethod raw = entry.second->getRawHandler())
                server.AddRawFunction(entry.first, raw, entry.second->getUserData());
        }
        deferTableMarkers();
        // Installed only on the binding pass, after deferTableMarkers, so flushTableMarkers runs
        // once each call has been served.
        server.afterCall = &flushTableMarkers;
        g_registrationPending = false;
    }
    if (!server.isStarted())
        server.Start("", port);
    if (!server.isStarted()) {
        // Nothing to serve: do not spin; the next pass tries again.
        usleep(static_cast<useconds_t>(waitMs < 0 ? 1000 : waitMs) * 1000u);
        return -1;
    }
    return server.RunFor(waitMs);
}

namespace dispatch {

xmlrpc_value* finish(xmlrpc_env* env, xmlrpc_value* result, const char* file, int line)
{
    if (env->fault_occurred) {
        logSys(LOG_ERR, "XML-RPC Fault: %s (0x%x)\n", env->fault_string ? env->fault_string : "",
               env->fault_code);
        logSys(LOG_ERR, "Error in file %s, line %d\n", file, line);
    }
    return result;
}

xmlrpc_value* guarded(xmlrpc_env* env, const char* method,
                      const std::function<xmlrpc_value*()>& work)
{
    try {
        // A normal return passes the handler's result, or nullptr, straight through.
        return work();
    } catch (const std::exception& e) {
        logSys(LOG_CRIT, "Slave error: Exception %s in %s", e.what(), method);
        // A fault the handler already set is kept rather than overwritten, but the exception is
        // still logged.
        if (!env->fault_occurred)
            xmlrpc_env_set_fault_formatted(env, XMLRPC_INTERNAL_ERROR, "%s failed: %s", method,
                                           e.what());
    } catch (...) {
        logSys(LOG_CRIT, "Slave error: Unknown Exception in %s", method);
        if (!env->fault_occurred)
            xmlrpc_env_set_fault_formatted(env, XMLRPC_INTERNAL_ERROR, "%s failed", method);
    }
    return nullptr;
}

std::string takeString(const char* decoded)
{
    std::string copy = decoded != nullptr ? decoded : "";
    // The decoded string is owned by this helper and freed here, so the caller must not free it
    // again; a null pointer gives "".
    std::free(const_cast<char*>(decoded));
    return copy;
}

}  // namespace dispatch

}  // namespace vornal
