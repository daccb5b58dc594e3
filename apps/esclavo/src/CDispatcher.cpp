#include "CDispatcher.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include <platform/log.h>

#include "esclavo.h"

namespace vornal {

namespace {

bool g_registrationPending = false;

std::map<std::string, CDispatcher*>& registry()
{
    static std::map<std::string, CDispatcher*> methods;
    return methods;
}

// The listening socket that the server created for port: the one socket of
// the process that listens on it.  -1 when none is found.
int findListeningSocket(unsigned port)
{
    struct rlimit limit;
    int maxFd = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < 65536)
        maxFd = static_cast<int>(limit.rlim_cur);
    for (int fd = 0; fd < maxFd; fd++) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
            continue;
        struct sockaddr_storage addr;
        socklen_t addrLen = sizeof addr;
        if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &addrLen) != 0)
            continue;
        if (addr.ss_family == AF_INET &&
            ntohs(reinterpret_cast<struct sockaddr_in*>(&addr)->sin_port) == port)
            return fd;
        if (addr.ss_family == AF_INET6 &&
            ntohs(reinterpret_cast<struct sockaddr_in6*>(&addr)->sin6_port) == port)
            return fd;
    }
    return -1;
}

int g_listenFd = -1;

}  // namespace

CDispatcher::CDispatcher() { g_registrationPending = true; }

CDispatcher::~CDispatcher() = default;

void registerMethod(CDispatcher* method)
{
    if (method == nullptr)
        return;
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
            server.AddFunction(entry.first, entry.second->getHandler(), entry.second->getUserData());
        }
        g_registrationPending = false;
    }
    if (!server.isStarted()) {
        if (server.Start("", port))
            g_listenFd = findListeningSocket(port);
    }
    if (!server.isStarted()) {
        // Nothing to serve: do not spin; the next pass tries again.
        usleep(static_cast<useconds_t>(waitMs < 0 ? 1000 : waitMs) * 1000u);
        return -1;
    }
    if (waitMs >= 0 && g_listenFd >= 0) {
        struct pollfd pfd;
        pfd.fd = g_listenFd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        int rc = poll(&pfd, 1, waitMs);
        if (rc == 0 || (rc < 0 && errno == EINTR))
            return 0;
    }
    server.Run();
    return 1;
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
        return work();
    } catch (const std::exception& e) {
        logSys(LOG_CRIT, "Slave error: Exception %s in %s", e.what(), method);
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
    std::free(const_cast<char*>(decoded));
    return copy;
}

}  // namespace dispatch

}  // namespace vornal
