// Method registry and HTTP server of the slave agent's XML-RPC interface.
#include <zvknet/XmlrpcServer.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <xmlrpc-c/server_abyss.h>

#include <platform/log.h>

namespace vornal {

namespace {

void logFault(const xmlrpc_env& env, const char* file, int line)
{
    logSys(LOG_ERR, "XML-RPC Fault: %s (0x%x)\n", env.fault_string ? env.fault_string : "",
           env.fault_code);
    logSys(LOG_ERR, "Error in file %s, line %d\n", file, line);
}

}  // namespace

XmlrpcServer::XmlrpcServer()
{
    std::memset(&server, 0, sizeof(server));
    xmlrpc_env_init(&env);
    registry = xmlrpc_registry_new(&env);
    if (env.fault_occurred) {
        registry = nullptr;
        logFault(env, __FILE__, __LINE__);
    }
}

XmlrpcServer::~XmlrpcServer()
{
    if (serverCreated)
        ServerFree(&server);
    if (chanSwitch != nullptr)
        ChanSwitchDestroy(chanSwitch);
    if (abyssReady)
        AbyssTerm();
    if (registry != nullptr)
        xmlrpc_registry_free(registry);
    xmlrpc_env_clean(&env);
}

void XmlrpcServer::AddFunction(std::string name, xmlrpc_method2 handler, void* userData)
{
    if (registry == nullptr) {
        logSys(LOG_ERR, "XML-RPC Fault: %s (0x%x)\n", "no method registry", XMLRPC_INTERNAL_ERROR);
        logSys(LOG_ERR, "Error in file %s, line %d\n", __FILE__, __LINE__);
        return;
    }
    struct xmlrpc_method_info3 info;
    std::memset(&info, 0, sizeof(info));
    info.methodName = name.c_str();
    info.methodFunction = handler;
    info.serverInfo = userData;
    xmlrpc_env addEnv;
    xmlrpc_env_init(&addEnv);
    xmlrpc_registry_add_method3(&addEnv, registry, &info);
    if (addEnv.fault_occurred)
        logFault(addEnv, __FILE__, __LINE__);
    xmlrpc_env_clean(&addEnv);
}

bool XmlrpcServer::Start(std::string /*name*/, unsigned int port)
{
    if (started || registry == nullptr)
        return started;

    const char* error = nullptr;
    if (!abyssReady) {
        AbyssInit(&error);
        if (error != nullptr) {
            logSys(LOG_ERR, "Couldn't create.  %s", error);
            std::free(const_cast<char*>(error));
            return false;
        }
        abyssReady = true;
    }

    ChanSwitchUnixCreate(static_cast<unsigned short>(port), &chanSwitch, &error);
    if (error != nullptr) {
        logSys(LOG_ERR, "Couldn't create.  %s", error);
        std::free(const_cast<char*>(error));
        chanSwitch = nullptr;
        return false;
    }

    ServerCreateSwitch(&server, chanSwitch, &error);
    if (error != nullptr) {
        logSys(LOG_ERR, "Couldn't create a server!  %s", error);
        logSys(LOG_ERR, "HEADEND::: Couldn't create a server!");
        std::free(const_cast<char*>(error));
        ChanSwitchDestroy(chanSwitch);
        chanSwitch = nullptr;
        return false;
    }
    serverCreated = true;

    ServerSetName(&server, "zvknet");
    ServerSetLogFileName(&server, "/dev/null");
    ServerSetTimeout(&server, CONNECTION_TIMEOUT_S);
    // The wait for the first request of a connection is bounded the same
    // way, and a connection carries one call, so that a client that connects
    // and says nothing, or keeps its connection open, holds Run() no longer
    // than the read time-out.
    ServerSetKeepaliveTimeout(&server, CONNECTION_TIMEOUT_S);
    ServerSetKeepaliveMaxConn(&server, 1);
    ServerSetAdvertise(&server, 0);

    xmlrpc_server_abyss_set_handlers2(&server, "/RPC2", registry);

    logSys(LOG_INFO, "************* INICIAMOS EL SERVIDOR **************");

    ServerInit2(&server, &error);
    if (error != nullptr) {
        logSys(LOG_ERR, "Couldn't create a server!  %s", error);
        logSys(LOG_ERR, "HEADEND::: Couldn't create a server!");
        std::free(const_cast<char*>(error));
        return false;
    }
    setupSignalHandlers();
    started = true;
    return true;
}

int XmlrpcServer::Run()
{
    if (!started)
        return -1;
    ServerRunOnce(&server);
    return 0;
}

void XmlrpcServer::setupSignalHandlers()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace vornal
