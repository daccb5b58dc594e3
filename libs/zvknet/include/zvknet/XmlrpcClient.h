// Client of one module's slave agent (XML-RPC over HTTP POST to /RPC2).
//
// The client is a vornaldb::CDB: getTable and execQuery run on the module
// database named by dbName ("ConfDB", "TempDB" or "SIDB") through the slave
// methods "GetTable" and "ExecQuery".  Every other operation calls one slave
// method.  No operation throws: the outcome is left in fault/faultCode, and
// results in the out-parameters.
//
// Time-outs: each call arms the process's real-time interval timer
// (SIGALRM) with its own time-out in milliseconds (0 arms none); when it
// expires the call ends with FAULT_TIMEOUT.  The transport ends any call
// after TRANSPORT_TIMEOUT_MS whatever the call's own time-out.  Because the
// timer and its interrupt flag are process-wide, only one call may be in
// flight in a process at a time.
//
// A library fault (transport, HTTP, parsing, decoding) stays in the client's
// environment: every later call reports it again until resetConn() or
// updateHostInterfaz() builds a fresh connection.  A call that timed out or
// whose transfer failed or was aborted (FAULT_TIMEOUT, XMLRPC_NETWORK_ERROR),
// or whose reply was refused for its size (XMLRPC_LIMIT_EXCEEDED_ERROR), is
// the exception: the connection is rebuilt before the next call.
#ifndef ZVKNET_XMLRPCCLIENT_H
#define ZVKNET_XMLRPCCLIENT_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>

#include <zvkdb/CDB.h>
#include <zvkdb/ResultSet.h>

namespace vornal {

// Tuning parameters of one channel.
struct tcanal {
    uint32_t frecuencia = 0;            // terrestrial frequency, kHz
    uint32_t frecuenciaIntermedia = 0;  // satellite intermediate frequency, MHz
    uint32_t symbolRate = 0;            // satellite symbol rate, ksym/s
    uint16_t bandwidth = 0;
    uint16_t polaridad = 0;
    uint16_t entrada = 0;               // RF input 1..32
    uint16_t banda = 0;
    uint16_t posicion = 0;              // 1-based switch position, 0 = none
};

class XmlrpcClient : public vornaldb::CDB {
public:
    // Fault of a call ended by the timer or by SIGINT.
    static constexpr int FAULT_TIMEOUT = -505;
    // Fault of a call the slave answered with success although it did not
    // carry the request out (a maintenance tuning outside the slave's ranges,
    // the change count of a database the slave does not know).
    static constexpr int FAULT_NOT_DONE = -507;
    // Fault of a call on a client that has no connection (never initialised).
    static constexpr int FAULT_NOT_CONNECTED = -500;

    static constexpr unsigned TRANSPORT_TIMEOUT_MS = 17000;
    static constexpr size_t XML_SIZE_LIMIT = 1048576;
    // Reply limit of generarJSONWeb.  The largest module the web status
    // bench builds (160 inputs, 192 outputs) answers 1.0 MB with 4 services
    // on every input, 2.1 MB with 16 and 3.6 MB with 32: room for twice that.
    static constexpr size_t WEB_JSON_SIZE_LIMIT = 8u << 20;

    XmlrpcClient(std::string host, unsigned short port, std::string interfaz,
                 std::string clientName, std::string clientVersion);
    ~XmlrpcClient() override;

    XmlrpcClient(const XmlrpcClient&) = delete;
    XmlrpcClient& operator=(const XmlrpcClient&) = delete;

    // Builds the server URL and the connection; 0 or the XML-RPC fault code.
    int init();
    // Releases the connection and the environment.
    void cleanup();
    // cleanup() then init(): a fresh connection to the same host and port.
    void resetConn();
    // New host and interface, then resetConn().
    void updateHostInterfaz(std::string host, std::string interfaz);

    // Arms the process's interval timer once for ms milliseconds; 0 disarms.
    static void set_timer(unsigned int ms);
    // Installs interruptRpc for SIGINT and SIGALRM (no SA_RESTART, so a
    // blocking system call returns with EINTR).
    static void setupSignalHandlers();
    // The handler: sets the process-wide interrupt flag.  Async-signal-safe;
    // what it saw is logged by the call it interrupted.
    static void interruptRpc(int signum);

    // CDB on the module database dbName.
    void getTable(std::string query, vornaldb::ResultSet& result, int timeoutMs) override;
    void execQuery(std::string query, int& lastRowId, std::string tableName,
                   int timeoutMs) override;

    // One database call of a batch: a statement ("ExecQuery"), the changed-row
    // count of the last statement ("Changes") or a query ("GetTable"), on the
    // module database db.  After batch(): answered when the agent ran it,
    // code the slave's code for it (or the fault code the agent gave that
    // call alone), value the new row id or the changed-row count, rows the
    // query's result.
    struct BatchCall {
        enum Kind { Exec, Changes, Table };
        Kind kind = Exec;
        std::string db;
        std::string table;
        std::string query;
        bool answered = false;
        int code = 0;
        int value = 0;
        std::shared_ptr<vornaldb::ResultSet> rows;
    };
    // Most calls, and most bytes of their texts, one batch request carries:
    // the agent refuses a request body past its XML limit (512 KiB).
    static constexpr size_t BATCH_MAX_CALLS = 400;
    static constexpr size_t BATCH_MAX_BYTES = 192 * 1024;

    // Runs the calls in their order through the agent's "system.multicall",
    // as few requests as BATCH_MAX_CALLS and BATCH_MAX_BYTES allow, each
    // bounded by timeoutMs.  Stops after the request in which a call failed.
    // Returns the index of the first call that failed or was not run
    // (calls.size() when every call succeeded); fault/faultCode then tell
    // that call's outcome: the library fault of its request, or its own code
    // (logged with its description, as a single call logs it).
    size_t batch(std::vector<BatchCall>& calls, int timeoutMs);

    static int getLocalIp(std::string& ip);
    static int getLocalMac(std::string& mac);

    // Module administration.
    void actualizaIdentificacion(std::string& hostName, std::string& labelName, std::string& mac,
                                 int& modelo, std::string& numeroSerie, std::string& hwVersion,
                                 std::string& fwVersion, int timeoutMs);
    void getAlarmasEstadoControlador(std::string& statusJson, int& code, int timeoutMs);
    void sampleadd(int timeoutMs);
    void checkSincronizado(int entrada, int& sincronizado, int timeoutMs);
    void resetModuleToFactorySettings(int timeoutMs);
    void getHoraModulo(unsigned short source, uint64_t& horaActual, int& code, int timeoutMs);
    void setRefrescoWeb(unsigned short valor, int& code, int timeoutMs);
    void updateNTP(int timeoutMs);
    void getFPGASOC(uint32_t& soc, int& code, int timeoutMs);
    void ejecutar_script(std::string nombre_script, int timeoutMs);
    void changeFPGASOC(uint32_t newSOC, int& code, int timeoutMs);
    void xmlrpc_changes(int& changes, int timeoutMs);
    void generarJSONWeb(int fullDetail, std::string& json, int timeoutMs);

    // Tuning and scans.
    void sintonizarCanalSat(tcanal canal, int mantenimiento, int& code, bool esperarEnganche,
                            int numEntradasMultiswitch, int timeoutMs);
    void sintonizarCanalTerr(tcanal canal, int mantenimiento, int& code, bool esperarEnganche,
                             int timeoutMs);
    void initInputScan(int entrada, int tipoScan, int& code, uint8_t bandaScan, int timeoutMs);
    void statusInputScan(int entrada, int idScan, int& estado, int timeoutMs);
    void cancelInputScan(int entrada, int timeoutMs);
    void getScanReport(int entrada, int idScan, std::string& informe, int& code, int timeoutMs);

    // Files and SI tables.
    void DlFicheroEsclavo(const std::string& ruta_archivo, int& code, int timeoutMs);
    void RdFicheroEsclavo(const std::string& ruta_archivo, int borrar_archivo,
                          std::vector<char>& datos, int timeoutMs);
    void wrFicheroTablasSI(int tipo_fichero, int numSalida, const std::vector<char>& datos,
                           int timeoutMs);
    void rdFicheroTablasSI(int source, int id_tabla, int ext1, int ext2, int ext3,
                           std::vector<char>& datos, int timeoutMs);
    void rdFicheroResumen(int source, int id_resumen, std::vector<char>& datos, int timeoutMs);
    void configureSAPServer(int SAPMode, int numAnuncios, const std::vector<char>& datos,
                            int timeoutMs);

    xmlrpc_env env;
    xmlrpc_client* client = nullptr;
    std::string serverUrl;
    std::string host;
    unsigned short port;
    std::string interfaz;
    std::string clientName;
    std::string clientVersion;
    // Module database addressed by getTable and execQuery.
    std::string dbName;
    // Calls sent to a slave since the process started, by every client.
    static inline std::atomic<unsigned long> llamadas{0};

    // Reads a screened reply's XML itself; false leaves it to the library.
    using DirectReader = std::function<bool(const char* xml, size_t length)>;

private:
    // Steps of one slave call; see XmlrpcClient.cpp.
    xmlrpc_value* call(const std::string& desc, bool logDesc, const char* method,
                       int timeoutMs, const char* format, ...);
    // call() with a reply of up to replyLimit bytes of XML instead of
    // XML_SIZE_LIMIT.
    xmlrpc_value* callWithLimit(const std::string& desc, bool logDesc, const char* method,
                                int timeoutMs, size_t replyLimit, const char* format, ...);
    // call() whose reply the reader may take first (the result is then null
    // without a fault).
    xmlrpc_value* callDirect(const std::string& desc, bool logDesc, const char* method,
                             int timeoutMs, const DirectReader& direct, const char* format, ...);
    xmlrpc_value* callV(const std::string& desc, bool logDesc, const char* method, int timeoutMs,
                        size_t replyLimit, const DirectReader* direct, const char* format,
                        va_list args);
    // A call whose request XML is already written (method and parameters in
    // it), its reply bounded to XML_SIZE_LIMIT; the reader may take it first.
    xmlrpc_value* callWritten(const std::string& desc, bool logDesc, int timeoutMs,
                              const std::string& callXml, const DirectReader& direct);
    // What every call goes through around send, which makes the request and
    // reads the reply into its argument.
    xmlrpc_value* run(const std::string& desc, bool logDesc, int timeoutMs,
                      const std::function<void(xmlrpc_value**)>& send);
    int elementCount(const std::string& desc, xmlrpc_value* result);
    bool decode(const std::string& desc, xmlrpc_value* result, const char* format, ...);
    void codeAndText(const std::string& desc, xmlrpc_value* reply, int& code, std::string& text,
                     bool logCount);
    void codeAndBytes(const std::string& desc, xmlrpc_value* reply, const char* codeOnly,
                      std::vector<char>& datos, bool logLength);
    void libraryFault(const std::string& desc);
    void slaveFault(const std::string& desc, int code);
    bool shortNegativeReply(const std::string& desc, xmlrpc_value* result, int* codeOut);

    std::string userAgent;
    bool envReady = false;
    bool globalTaken = false;
    bool rebuildBeforeNextCall = false;
};

}  // namespace vornal

#endif
