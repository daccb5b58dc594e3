// Connection, call procedure and database face of the slave agent client.
#include <zvknet/XmlrpcClient.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <platform/log.h>
#include <zvkdb/DbLog.h>

#include "client_internal.h"
#include "table_reply.h"
#include <zvknet/XmlScreen.h>
#include <constants/slave_methods.h>
#include <constants/table_placeholder.h>

namespace vornal {

// The library's interrupt flag (an int, which it reads between transport
// steps) and what the signal handler saw, for the interrupted call to log.
static_assert(std::is_same<sig_atomic_t, int>::value, "interrupt flag must be signal-safe");
static volatile sig_atomic_t g_interrupt = 0;
static volatile sig_atomic_t g_signalSeen = 0;
static volatile sig_atomic_t g_interruptBefore = 0;

namespace {

// Decoding a reply builds and then drops a tree of many small blocks, a few
// times the size of the reply's XML.  With the C library's default padding
// the heap is grown for that tree and trimmed back after every call, so every
// reply faults its memory in again (most of a large GetTable's time).  The
// process keeps room for the tree of the largest reply accepted instead.
void keepHeapForReplies()
{
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_TOP_PAD, static_cast<int>(4 * XmlrpcClient::XML_SIZE_LIMIT)); });
}

// The flag the XML-RPC library polls; same object as g_interrupt.
int* interruptFlag()
{
    return const_cast<int*>(&g_interrupt);
}

// The call XML sent through the transport, the reply bounded to replyLimit
// bytes of XML and screened (screenXmlrpcDocument) before the library
// parses it.  A direct reader given takes the screened reply first: when it
// returns true the library does not parse it and *result stays null.
void sendScreened(xmlrpc_env* env, xmlrpc_client* client, const std::string& url,
                  xmlrpc_mem_block* callXml, size_t replyLimit, xmlrpc_value** result,
                  const XmlrpcClient::DirectReader* direct)
{
    xmlrpc_server_info* server = nullptr;
    xmlrpc_mem_block* replyXml = nullptr;
    if (!env->fault_occurred)
        server = xmlrpc_server_info_new(env, url.c_str());
    if (!env->fault_occurred) {
        // The reply is ours only when the transport succeeded.
        xmlrpc_client_transport_call2(env, client, server, callXml, &replyXml);
        if (env->fault_occurred)
            replyXml = nullptr;
    }
    if (!env->fault_occurred) {
        const char* xml = XMLRPC_MEMBLOCK_CONTENTS(char, replyXml);
        const size_t length = XMLRPC_MEMBLOCK_SIZE(char, replyXml);
        std::string why;
        if (length > replyLimit) {
            xmlrpc_env_set_fault_formatted(env, XMLRPC_LIMIT_EXCEEDED_ERROR,
                                           "XML-RPC response too large.  Our limit is %zu "
                                           "characters.  We got %zu characters",
                                           replyLimit, length);
        } else if (!screenXmlrpcDocument(xml, length, &why)) {
            xmlrpc_env_set_fault_formatted(env, FAULT_XML_REFUSED, "XML-RPC reply refused: %s",
                                           why.c_str());
        } else if (direct != nullptr && (*direct)(xml, length)) {
            // Read without the library's tree.
        } else {
            int faultCode = 0;
            const char* faultText = nullptr;
            // The library reads the process-wide limit; a call allowed a larger
            // reply raises it for its own parse only (one call in flight per
            // process).
            const size_t processLimit = xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID);
            if (replyLimit > processLimit)
                xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, replyLimit);
            xmlrpc_parse_response2(env, xml, length, result, &faultCode, &faultText);
            if (replyLimit > processLimit)
                xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, processLimit);
            if (!env->fault_occurred && faultText != nullptr) {
                xmlrpc_env_set_fault_formatted(env, faultCode, "RPC failed at server.  %s",
                                               faultText);
                std::free(const_cast<char*>(faultText));
            }
        }
    }
    if (replyXml != nullptr)
        XMLRPC_MEMBLOCK_FREE(char, replyXml);
    if (server != nullptr)
        xmlrpc_server_info_free(server);
}

// xmlrpc_client_call2f_va through sendScreened.
void callScreened(xmlrpc_env* env, xmlrpc_client* client, const std::string& url,
                  const char* method, size_t replyLimit, const char* format, va_list args,
                  xmlrpc_value** result, const XmlrpcClient::DirectReader* direct)
{
    *result = nullptr;
    xmlrpc_value* params = nullptr;
    const char* tail = nullptr;
    xmlrpc_build_value_va(env, format, args, &params, &tail);
    if (env->fault_occurred)
        return;
    xmlrpc_mem_block* callXml = XMLRPC_MEMBLOCK_NEW(char, env, 0);
    if (!env->fault_occurred)
        xmlrpc_serialize_call2(env, callXml, method, params, xmlrpc_dialect_i8);
    if (!env->fault_occurred)
        sendScreened(env, client, url, callXml, replyLimit, result, direct);
    if (callXml != nullptr)
        XMLRPC_MEMBLOCK_FREE(char, callXml);
    xmlrpc_DECREF(params);
}

// A call whose XML is already written, through sendScreened.
void callWrittenScreened(xmlrpc_env* env, xmlrpc_client* client, const std::string& url,
                         const std::string& call, size_t replyLimit, xmlrpc_value** result,
                         const XmlrpcClient::DirectReader* direct)
{
    *result = nullptr;
    xmlrpc_mem_block* callXml = XMLRPC_MEMBLOCK_NEW(char, env, 0);
    if (!env->fault_occurred)
        XMLRPC_MEMBLOCK_APPEND(char, env, callXml, call.data(), call.size());
    if (!env->fault_occurred)
        sendScreened(env, client, url, callXml, replyLimit, result, direct);
    if (callXml != nullptr)
        XMLRPC_MEMBLOCK_FREE(char, callXml);
}

}  // namespace

void logSignalSeen()
{
    int sig = g_signalSeen;
    if (sig == 0)
        return;
    g_signalSeen = 0;
    int before = g_interruptBefore;
    if (sig == SIGINT)
        logSys(LOG_NOTICE, "SIGINT signal received. interrupt %i", before);
    else if (sig == SIGALRM)
        logSys(LOG_NOTICE, "SIGALRM signal received. interrupt %i", before);
    else
        logSys(LOG_ERR,
               "Internal error: signal of class %u caught even though we didn't set up a "
               "handler for that class\n",
               static_cast<unsigned>(sig));
}

XmlrpcClient::XmlrpcClient(std::string host_, unsigned short port_, std::string interfaz_,
                           std::string clientName_, std::string clientVersion_)
    : host(std::move(host_)),
      port(port_),
      interfaz(std::move(interfaz_)),
      clientName(std::move(clientName_)),
      clientVersion(std::move(clientVersion_))
{
    // A valid, fault-free environment from the start, so a client that was
    // never initialised can be refused and destroyed safely.
    xmlrpc_env_init(&env);
    envReady = true;
}

XmlrpcClient::~XmlrpcClient()
{
    cleanup();
}

int XmlrpcClient::init()
{
    if (client != nullptr || globalTaken)
        cleanup();

    serverUrl = "http://" + host + ":" + std::to_string(port) + "/RPC2";
    logSys(LOG_INFO, "Server URL: %s", serverUrl.c_str());

    setupSignalHandlers();
    keepHeapForReplies();

    if (envReady)
        xmlrpc_env_clean(&env);
    xmlrpc_env_init(&env);
    envReady = true;

    xmlrpc_client_setup_global_const(&env);
    if (env.fault_occurred) {
        logSys(LOG_ERR, "XML-RPC Fault: %s (0x%x)\n", env.fault_string, env.fault_code);
        logSys(LOG_ERR, "Error in file %s, line %d\n", __FILE__, __LINE__);
        return env.fault_code;
    }
    globalTaken = true;

    userAgent = clientName + "/" + clientVersion;
    struct xmlrpc_curl_xportparms curlParms;
    std::memset(&curlParms, 0, sizeof(curlParms));
    curlParms.network_interface = nullptr;
    curlParms.no_ssl_verifypeer = 1;
    curlParms.no_ssl_verifyhost = 1;
    curlParms.user_agent = userAgent.c_str();
    curlParms.sslengine_default = 1;
    curlParms.timeout = TRANSPORT_TIMEOUT_MS;

    struct xmlrpc_clientparms clientParms;
    std::memset(&clientParms, 0, sizeof(clientParms));
    clientParms.transport = "curl";
    clientParms.transportparmsP = &curlParms;
    clientParms.transportparm_size = XMLRPC_CXPSIZE(timeout);

    xmlrpc_client_create(&env, 0, clientName.c_str(), clientVersion.c_str(), &clientParms,
                         XMLRPC_CPSIZE(transportparm_size), &client);
    if (env.fault_occurred) {
        client = nullptr;
        logSys(LOG_ERR, "XML-RPC Fault: %s (0x%x)\n", env.fault_string, env.fault_code);
        logSys(LOG_ERR, "Error in file %s, line %d\n", __FILE__, __LINE__);
        return env.fault_code;
    }

    xmlrpc_client_set_interrupt(client, interruptFlag());
    logSys(LOG_DEBUG, "XMLRPC_XML_SIZE_LIMIT_DEFAULT: %i", static_cast<int>(XML_SIZE_LIMIT));
    xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, XML_SIZE_LIMIT);
    g_interrupt = 0;
    return 0;
}

void XmlrpcClient::cleanup()
{
    if (envReady) {
        xmlrpc_env_clean(&env);
        envReady = false;
    }
    if (client != nullptr) {
        xmlrpc_client_destroy(client);
        client = nullptr;
    }
    if (globalTaken) {
        xmlrpc_client_teardown_global_const();
        globalTaken = false;
    }
}

void XmlrpcClient::resetConn()
{
    rebuildBeforeNextCall = false;
    cleanup();
    init();
}

void XmlrpcClient::updateHostInterfaz(std::string newHost, std::string newInterfaz)
{
    host = std::move(newHost);
    interfaz = std::move(newInterfaz);
    resetConn();
}

void XmlrpcClient::set_timer(unsigned int ms)
{
    struct itimerval t;
    std::memset(&t, 0, sizeof(t));
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
    logSys(LOG_DEBUG, "INICIO ALARMA %i", static_cast<int>(ms));
}

void XmlrpcClient::setupSignalHandlers()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = &XmlrpcClient::interruptRpc;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGALRM, &sa, nullptr);
}

void XmlrpcClient::interruptRpc(int signum)
{
    // Only async-signal-safe work here: the call that was interrupted logs.
    g_interruptBefore = g_interrupt;
    g_signalSeen = signum;
    g_interrupt = 1;
}

void XmlrpcClient::libraryFault(const std::string& desc)
{
    logSys(LOG_ERR, "ERROR en XML-RPC: mensaje : %s, error : %s (0x%x)\n", desc.c_str(),
           env.fault_string ? env.fault_string : "", env.fault_code);
    logSys(LOG_ERR, "Error in file %s, line %d\n", __FILE__, __LINE__);
    setFault(env.fault_code);
}

void XmlrpcClient::slaveFault(const std::string& desc, int code)
{
    logSys(LOG_ERR, "Error recibido desde el esclavo: mensaje : %s, error : %i\n", desc.c_str(),
           code);
    logSys(LOG_ERR, "Error in file %s, line %d\n", __FILE__, __LINE__);
    setFault(code);
}

xmlrpc_value* XmlrpcClient::call(const std::string& desc, bool logDesc, const char* method,
                                 int timeoutMs, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    xmlrpc_value* result = callV(desc, logDesc, method, timeoutMs, XML_SIZE_LIMIT, nullptr, format, args);
    va_end(args);
    return result;
}

xmlrpc_value* XmlrpcClient::callDirect(const std::string& desc, bool logDesc, const char* method,
                                       int timeoutMs, const DirectReader& direct, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    xmlrpc_value* result = callV(desc, logDesc, method, timeoutMs, XML_SIZE_LIMIT, &direct, format, args);
    va_end(args);
    return result;
}

xmlrpc_value* XmlrpcClient::callWithLimit(const std::string& desc, bool logDesc, const char* method,
                                          int timeoutMs, size_t replyLimit, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    xmlrpc_value* result = callV(desc, logDesc, method, timeoutMs, replyLimit, nullptr, format, args);
    va_end(args);
    return result;
}

xmlrpc_value* XmlrpcClient::callV(const std::string& desc, bool logDesc, const char* method,
                                  int timeoutMs, size_t replyLimit, const DirectReader* direct,
                                  const char* format, va_list args)
{
    return run(desc, logDesc, timeoutMs, [&](xmlrpc_value** result) {
        callScreened(&env, client, serverUrl, method, replyLimit, format, args, result, direct);
    });
}

xmlrpc_value* XmlrpcClient::callWritten(const std::string& desc, bool logDesc, int timeoutMs,
                                        const std::string& callXml, const DirectReader& direct)
{
    return run(desc, logDesc, timeoutMs, [&](xmlrpc_value** result) {
        callWrittenScreened(&env, client, serverUrl, callXml, XML_SIZE_LIMIT, result, &direct);
    });
}

// Steps 1 to 5 of a slave call and the disarming of the timer, send making
// the request and reading its reply.  Returns the reply (to be released by
// the caller) or null with the fault set; null without a fault when a
// direct reader took the reply.
xmlrpc_value* XmlrpcClient::run(const std::string& desc, bool logDesc, int timeoutMs,
                                const std::function<void(xmlrpc_value**)>& send)
{
    if (logDesc)
        logSys(LOG_DEBUG, "%s", desc.c_str());
    clearFault();

    // A call that timed out or whose transfer was aborted leaves the
    // connection in an unknown state (a reply may still be on its way): it is
    // rebuilt before the next call rather than failing that one too.
    if (rebuildBeforeNextCall) {
        logSys(LOG_INFO, "XML-RPC: conexion con %s rehecha tras una llamada interrumpida",
               serverUrl.c_str());
        resetConn();
    }

    // Any other fault left by an earlier call (or by a failed init) stays
    // until the connection is rebuilt.
    if (envReady && env.fault_occurred) {
        libraryFault(desc);
        return nullptr;
    }
    if (client == nullptr || !envReady) {
        logSys(LOG_ERR, "ERROR en XML-RPC: mensaje : %s, error : %s (0x%x)\n", desc.c_str(),
               "client not initialised", FAULT_NOT_CONNECTED);
        logSys(LOG_ERR, "Error in file %s, line %d\n", __FILE__, __LINE__);
        setFault(FAULT_NOT_CONNECTED);
        return nullptr;
    }

    ++llamadas;
    g_interrupt = 0;
    g_signalSeen = 0;
    set_timer(timeoutMs > 0 ? static_cast<unsigned int>(timeoutMs) : 0);

    xmlrpc_value* result = nullptr;
    send(&result);

    // The timer never outlives the call.
    set_timer(0);
    logSignalSeen();

    if (g_interrupt == 1) {
        logSys(LOG_ERR, "XML-RPC Fault: TIMEOUT POR SIGNAL  mensaje : %s in file %s, line %d\n",
               desc.c_str(), __FILE__, __LINE__);
        setFault(FAULT_TIMEOUT);
        g_interrupt = 0;
        if (result != nullptr)
            xmlrpc_DECREF(result);
        // The connection's state after an interrupted transfer is unknown:
        // keep the fault in the environment like any library fault.
        if (!env.fault_occurred)
            xmlrpc_env_set_fault(&env, FAULT_TIMEOUT, "call interrupted by the timer");
        rebuildBeforeNextCall = true;
        return nullptr;
    }
    if (env.fault_occurred) {
        libraryFault(desc);
        // A reply refused for its size was read whole: the connection is
        // sound, and the next call must not fail for this one.
        rebuildBeforeNextCall = env.fault_code == FAULT_TIMEOUT ||
                                env.fault_code == XMLRPC_NETWORK_ERROR ||
                                env.fault_code == XMLRPC_LIMIT_EXCEEDED_ERROR;
        if (result != nullptr)
            xmlrpc_DECREF(result);
        return nullptr;
    }
    return result;
}

int XmlrpcClient::elementCount(const std::string& desc, xmlrpc_value* result)
{
    int n = xmlrpc_array_size(&env, result);
    if (env.fault_occurred) {
        libraryFault(desc);
        return -1;
    }
    return n;
}

bool XmlrpcClient::decode(const std::string& desc, xmlrpc_value* result, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    xmlrpc_decompose_value_va(&env, result, format, args);
    va_end(args);
    if (env.fault_occurred) {
        libraryFault(desc);
        return false;
    }
    return true;
}

// A reply holding only the slave's code where the call reads more: a
// negative code is the slave's failure and reaches the caller as the fault
// (with the code in *codeOut when given).  Returns true when it handled the
// reply; false leaves the full decoding to report the short reply.
bool XmlrpcClient::shortNegativeReply(const std::string& desc, xmlrpc_value* result, int* codeOut)
{
    if (xmlrpc_value_type(result) != XMLRPC_TYPE_ARRAY)
        return false;
    xmlrpc_env probe;
    xmlrpc_env_init(&probe);
    int n = xmlrpc_array_size(&probe, result);
    bool handled = false;
    if (!probe.fault_occurred && n == 1) {
        xmlrpc_int32 code = 0;
        xmlrpc_decompose_value(&probe, result, "(i)", &code);
        if (!probe.fault_occurred && code < 0) {
            if (codeOut != nullptr)
                *codeOut = code;
            slaveFault(desc, code);
            handled = true;
        }
    }
    xmlrpc_env_clean(&probe);
    return handled;
}

void XmlrpcClient::getTable(std::string query, vornaldb::ResultSet& result, int timeoutMs)
{
    std::string desc = "getTable host : " + host + ", dbName : " + dbName +
                       ", query : " + vornaldb::loggableStatement(query);
    // The agent's reply of rows is read straight into a table; any other
    // form goes through the library's values below.
    vornaldb::ResultSet direct;
    int directCode = 0;
    bool readDirectly = false;
    const DirectReader reader = [&](const char* xml, size_t length) {
        readDirectly = readTableReply(xml, length, direct, directCode);
        return readDirectly;
    };
    xmlrpc_value* reply = callDirect(desc, true, METHOD_GET_TABLE.c_str(), timeoutMs, reader, "(ss)",
                                     dbName.c_str(), query.c_str());
    if (reply == nullptr) {
        if (!readDirectly || fault)
            return;
        std::swap(direct.cells, result.cells);
        std::swap(direct.nRows, result.nRows);
        std::swap(direct.nCols, result.nCols);
        if (directCode != 0)
            slaveFault(desc, directCode);
        return;
    }
    int n = elementCount(desc, reply);
    if (n < 0) {
        xmlrpc_DECREF(reply);
        return;
    }
    xmlrpc_int32 code = 0;
    if (n == 1) {
        if (!decode(desc, reply, "(i*)", &code)) {
            xmlrpc_DECREF(reply);
            return;
        }
        // The slave's code alone carries no rows: neither does the result,
        // whatever it held before.
        xmlrpc_env local;
        xmlrpc_env_init(&local);
        xmlrpc_value* none = xmlrpc_array_new(&local);
        if (!local.fault_occurred) {
            result.fill(local, none);
            xmlrpc_DECREF(none);
        }
        xmlrpc_env_clean(&local);
    } else {
        xmlrpc_value* rows = nullptr;
        if (!decode(desc, reply, "(iA*)", &code, &rows)) {
            xmlrpc_DECREF(reply);
            return;
        }
        result.fill(env, rows);
        xmlrpc_DECREF(rows);
        if (env.fault_occurred) {
            // Rows that could not be read are not a result.
            xmlrpc_DECREF(reply);
            libraryFault(desc);
            return;
        }
    }
    xmlrpc_DECREF(reply);
    if (code != 0)
        slaveFault(desc, code);
}

void XmlrpcClient::execQuery(std::string query, int& lastRowId, std::string tableName,
                             int timeoutMs)
{
    std::string desc = "execQuery : host : " + host + ", dbName : " + dbName +
                       ", DBtable : " + tableName +
                       ", query : " + vornaldb::loggableStatement(query);
    xmlrpc_value* reply = call(desc, true, METHOD_EXEC_QUERY.c_str(), timeoutMs, "(sss)", dbName.c_str(),
                               tableName.c_str(), query.c_str());
    if (reply == nullptr)
        return;
    int n = elementCount(desc, reply);
    if (n < 0) {
        xmlrpc_DECREF(reply);
        return;
    }
    xmlrpc_int32 code = 0;
    bool ok = (n == 1) ? decode(desc, reply, "(i*)", &code)
                       : decode(desc, reply, "(ii*)", &code, &lastRowId);
    xmlrpc_DECREF(reply);
    if (ok && code != 0)
        slaveFault(desc, code);
}

int XmlrpcClient::getLocalIp(std::string& ip)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        logSys(LOG_ERR, "Error al crear socket");
        return 0;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_addr.sa_family = AF_INET;
    std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFADDR, &ifr);
    close(fd);
    if (rc < 0) {
        // No IPv4 address on eth0: the string is left as it was.
        logSys(LOG_ERR, "Error al obtener la ip ");
        return 0;
    }
    char text[INET_ADDRSTRLEN] = {0};
    const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(&ifr.ifr_addr);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    ip = text;
    logSys(LOG_DEBUG, "local ip = %s", ip.c_str());
    return 1;
}

int XmlrpcClient::getLocalMac(std::string& mac)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        logSys(LOG_ERR, "Error al crear socket");
        return 0;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFHWADDR, &ifr);
    close(fd);
    if (rc < 0) {
        logSys(LOG_ERR, "Error al obtener la mac ");
        return 0;
    }
    mac = formatMac(reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data));
    return 1;
}

std::string formatMac(const unsigned char* b)
{
    char text[18];
    std::snprintf(text, sizeof(text), "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", b[0], b[1], b[2], b[3],
                  b[4], b[5]);
    return text;
}

}  // namespace vornal
