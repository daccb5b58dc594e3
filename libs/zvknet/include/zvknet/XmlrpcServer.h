// XML-RPC server on the library's method registry and its embedded HTTP
// server: register methods by name, start listening on a port, then serve one
// connection per Run() from the owner's loop.  One thread owns the object;
// the handlers run on it, inside Run().
#ifndef ZVKNET_XMLRPCSERVER_H
#define ZVKNET_XMLRPCSERVER_H

#include <string>

#include <xmlrpc-c/abyss.h>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/server.h>

namespace vornal {

class XmlrpcServer {
public:
    // Read time-out of a connection, in seconds.
    static constexpr unsigned CONNECTION_TIMEOUT_S = 2;

    XmlrpcServer();
    ~XmlrpcServer();

    XmlrpcServer(const XmlrpcServer&) = delete;
    XmlrpcServer& operator=(const XmlrpcServer&) = delete;

    // Registers one method (no signature, no help text).  All methods are
    // added before Start.
    void AddFunction(std::string name, xmlrpc_method2 handler, void* userData);

    // Listens on every IPv4 address at port, path /RPC2.  name is not used.
    // Returns false (after logging) when the server could not be started.
    bool Start(std::string name, unsigned int port);

    // Waits for the next connection and serves it.  0 when a connection was
    // served, -1 on a server that was not started.
    int Run();

    bool isStarted() const { return started; }

    // SIGPIPE ignored in the whole process.
    static void setupSignalHandlers();

    TServer server;
    TChanSwitch* chanSwitch = nullptr;
    xmlrpc_registry* registry = nullptr;
    xmlrpc_env env;

private:
    bool abyssReady = false;
    bool serverCreated = false;
    bool started = false;
};

}  // namespace vornal

#endif
