// Base of every XML-RPC method of the slave agent, the method registry and
// its binding to the XML-RPC server.
#ifndef ESCLAVO_CDISPATCHER_H
#define ESCLAVO_CDISPATCHER_H

#include <functional>
#include <map>
#include <string>

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/server.h>

#include <zvknet/XmlrpcServer.h>

namespace vornal {

class CDispatcher {
public:
    // Marks the registry as waiting to be bound to the server.
    CDispatcher();
    virtual ~CDispatcher();

    CDispatcher(const CDispatcher&) = delete;
    CDispatcher& operator=(const CDispatcher&) = delete;

    // The method's XML-RPC name.
    virtual std::string getName() = 0;
    // The method's handler, with the XML-RPC library's method signature.
    virtual xmlrpc_method2 getHandler() = 0;
    // Handed back to the handler as its server data.
    virtual void* getUserData() { return this; }
    // A handler that writes the whole response of a call naming the method
    // alone (XmlrpcServer::AddRawFunction), or none.
    virtual XmlrpcServer::RawMethod getRawHandler() { return nullptr; }
};

// Stores the object under its name; a second object of the same name
// replaces the first.
void registerMethod(CDispatcher* method);

// The registry, ordered by name.
const std::map<std::string, CDispatcher*>& methodRegistry();

// The server of the agent.
XmlrpcServer& xmlrpcServer();

// One pass of the service loop: on the first pass (and after any method was
// constructed since) binds every registered method to the server, in name
// order, and starts it on port; then serves at most one incoming connection,
// waiting for it at most waitMs milliseconds (-1: wait as long as it takes).
// Returns 1 when a connection was served, 0 when none came in time, -1 when
// the server is not running (then it waits waitMs before returning, and the
// next pass tries to start it again).
int serveXmlrpc(unsigned port, int waitMs = -1);

// Handler conventions shared by the methods.
namespace dispatch {

// Logs the two fault lines when env holds a fault and returns result as it
// is: the last step of every handler.
xmlrpc_value* finish(xmlrpc_env* env, xmlrpc_value* result, const char* file, int line);

// Runs work, turning an exception that escapes it into a fault of the call
// (logged, always emitted), so that one failing call never ends the agent.
xmlrpc_value* guarded(xmlrpc_env* env, const char* method,
                      const std::function<xmlrpc_value*()>& work);

// A string parameter decoded by the XML-RPC library, copied and freed.
std::string takeString(const char* decoded);

}  // namespace dispatch

}  // namespace vornal

#endif
