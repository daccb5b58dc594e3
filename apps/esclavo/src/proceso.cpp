/*
 * Runs the agent: it parses options, optionally enters daemon mode, takes the single-instance
 * guard, opens and confines the three databases, registers the method objects and starts the
 * status collector. A loop then checks the databases, serves one XML-RPC wait and reloads the log
 * configuration when it changes. The loop has no exit but an exception, which is logged before the
 * collector and databases are released and 1 is returned.
 */
#include "proceso.h"

#include <getopt.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <constants/platform.h>
#include <headendcommon/identity.h>
#include <platform/instance.h>
#include <platform/log.h>
#include <platform/paths.h>
#include <platform/service.h>

#include "CDispatcher.h"
#include "EstadoControlador.h"
#include "GenerarWebJSON.h"
#include "MetodosBBDD.h"
#include "MetodosPendientes.h"
#include "MetodosSAP.h"
#include "MetodosSintonizacion.h"
#include "MetodosSistema.h"
#include "MetodosTablasSI.h"
#include "collector.h"
#include "esclavo.h"

namespace vornal {

const std::string ESCLAVO_PIDFILE = "/var/run/esclavo.pid";

namespace {

// Port of the controller link.
const unsigned XMLRPC_PORT = 8087;
// Longest wait for a call before the loop's housekeeping runs, in ms.
const int SERVICE_TICK_MS = 1000;
// Longest run of one statement: the longest time-out of the controller's calls.
const int STATEMENT_TIME_LIMIT_MS = 20000;
// Memory SQLite may hold in the agent, in bytes.
const sqlite3_int64 SQLITE_HEAP_LIMIT = 64 * 1024 * 1024;

// Printed after the program name for -h; the pidfile default it names matches ESCLAVO_PIDFILE.
const char kUsage[] =
    " [ -pdvh ] \n"
    "   [ -p ] [ --pidfile ] (type=STRING, default=/var/run/esclavo.pid)\n"
    "          Nombre del fichero que gestiona las multiples instancias del programa.\n"
    "   [ -d ] [ --deamon ] (type=FLAG)\n"
    "          Ejecutar en modo demonio, no muestra nada por la salida estandar.\n"
    "   [ -v ] [ --version ] (type=FLAG)\n"
    "          Mostrar versión del programa y salir.\n"
    "   [ -h ] [ --help ] (type=FLAG)\n"
    "          Mostrar esta ayuda y salir.\n"
    "\n"
    "  <configDB> (type=STRING, obligatorio) \n"
    "\t Ruta del fichero sqlite que contiene los parametros de configuracion a leer para\n"
    "\t interactuar con otros modulos.\n"
    "  <tmpDB> (type=STRING, obligatorio) \n"
    "\t Ruta del fichero sqlite que contiene los parametros temporales actuales.\n"
    " <modelo> (type=STRING, obligatorio) \n"
    "\t Modelo del equipo.\n"
    "\n";

// Each pointer is nulled after its delete, so selectDatabase then answers null and a second call
// deletes nothing.
void releaseDatabases()
{
    delete ConfDB;
    ConfDB = nullptr;
    delete TempDB;
    TempDB = nullptr;
    delete SIDB;
    SIDB = nullptr;
}

// The statements the controller sends reach only the module's own database
// files, run no longer than the longest client time-out, and SQLite's memory
// stays bounded whatever a query asks for.
void confineDatabases()
{
    // SQLite's process-wide hard limit of 64 * 1024 * 1024 = 67108864 bytes; an allocation beyond
    // it fails with an out-of-memory error instead of growing.
    sqlite3_hard_heap_limit64(SQLITE_HEAP_LIMIT);
    // Every pointer is used directly, so this must run only after all three databases are open.
    for (vornaldb::CSqlite3* db : {ConfDB, TempDB, SIDB}) {
        db->confine();
        db->setStatementTimeLimit(STATEMENT_TIME_LIMIT_MS);
    }
}

// The 26 method objects, alive for the whole run.
struct Metodos {
    CGetTable getTable;
    CExecQuery execQuery;
    CChanges changes;
    CGetAlarmasEstadoControlador estadoControlador;
    CGenerarWebJSON generarWebJSON;
    ConfigureSAPServer configureSAP;
#define ESCLAVO_MEMBER(cls, name) cls m##cls;
    // Each X(cls, name) of a method list becomes a member cls mcls; for example,
    // X(CRdFicheroTablasSI, ...) gives CRdFicheroTablasSI mCRdFicheroTablasSI.
    ESCLAVO_SYSTEM_METHODS(ESCLAVO_MEMBER)
    ESCLAVO_TUNING_METHODS(ESCLAVO_MEMBER)
    ESCLAVO_SI_TABLE_METHODS(ESCLAVO_MEMBER)
    ESCLAVO_PENDING_METHODS(ESCLAVO_MEMBER)
#undef ESCLAVO_MEMBER

    void registerAll()
    {
        registerMethod(&getTable);
        registerMethod(&execQuery);
        registerMethod(&changes);
        registerMethod(&estadoControlador);
        registerMethod(&generarWebJSON);
        registerMethod(&configureSAP);
#define ESCLAVO_REGISTER(cls, name) registerMethod(&m##cls);
        ESCLAVO_SYSTEM_METHODS(ESCLAVO_REGISTER)
        ESCLAVO_TUNING_METHODS(ESCLAVO_REGISTER)
        ESCLAVO_SI_TABLE_METHODS(ESCLAVO_REGISTER)
        ESCLAVO_PENDING_METHODS(ESCLAVO_REGISTER)
#undef ESCLAVO_REGISTER
        // Entered twice; the registry keeps one entry per name.
        registerMethod(&mCInitInputScan);
    }
};

}  // namespace

const char* usageText() { return kUsage; }

int parseOptions(int argc, char** argv, OpcionesEsclavo& options)
{
    static const struct option longOptions[] = {
        {"pidfile", required_argument, nullptr, 'p'},
        {"deamon", no_argument, nullptr, 'd'},
        {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    options.programName = argc > 0 && argv[0] != nullptr ? argv[0] : "esclavo";
    // opterr = 0 stops getopt printing its own message, and optind = 1 restarts scanning from
    // argv[1] so the function can be called more than once.
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "p:dvh", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'p':
            options.pidfile = optarg;
            break;
        case 'd':
            options.daemon = true;
            break;
        case 'v':
            options.version = true;
            break;
        case 'h':
            options.help = true;
            break;
        // An unknown option, or -p without its argument, makes getopt_long return '?', which lands
        // here.
        default:
            std::fprintf(stderr, "Try `%s --help' for more information.\n",
                         options.programName.c_str());
            return -1;
        }
    }
    // Index of the first argument that is not an option; GNU getopt_long moves such arguments
    // after the options as it scans.
    options.firstArgument = optind;
    return 0;
}

int runEsclavo(int argc, char** argv)
{
    OpcionesEsclavo options;
    if (parseOptions(argc, argv, options) != 0)
        return 1;
    // -v is checked before -h, so when both are given only the version is printed.
    if (options.version) {
        std::printf("\nVersion: %s\n", ESCLAVO_VERSION);
        std::fflush(stdout);
        return 0;
    }
    if (options.help) {
        std::printf("usage: %s%s", options.programName.c_str(), kUsage);
        std::fflush(stdout);
        return 0;
    }

    int inotifyFd = -1;
    try {
        g_logMask = 0;
        // A non-blocking inotify descriptor, given to configure_global_syslog, whose returned
        // watch the loop passes back when it checks for changes.
        inotifyFd = inotify_init1(IN_NONBLOCK);
        int watch = configure_global_syslog("esclavo", "esclavo", &g_logMask, inotifyFd);

        if (options.daemon) {
            slaveLog(LOG_INFO, "Entering daemon mode...");
            // daemon(1, 0) keeps the working directory and points the standard streams at
            // /dev/null; a failure is logged and the agent goes on in the foreground. The guard
            // below then runs in the process that remains after daemon's fork.
            if (daemon(1, 0) != 0)
                logSys(LOG_ERR, "daemon: %s", std::strerror(errno));
        }

        InstanceGuardVoice voice;
        voice.log = [](int priority, const char* line) { slaveLog(priority, "%s", line); };
        voice.printPid = true;
        ::EvitarMultiplesInstancias(options.pidfile, "esclavo", voice);

        // The agent runs on one thread: its calls, its status collector's
        // answers and its main loop all use the connections from here.
        const auto one = vornaldb::CSqlite3::Threads::One;
        ConfDB = vornaldb::CSqlite3::openDb(DB_CONFIG_LOCAL, one);
        TempDB = vornaldb::CSqlite3::openDb(DB_TEMP_LOCAL, one);
        SIDB = vornaldb::CSqlite3::openDb(DB_TEMP_MORVAND, one);
        confineDatabases();

        g_modeloModulo = static_cast<uint16_t>(getNumModeloModulo(getSysfsSingleString(DT_MODELO)));
        slaveLog(LOG_NOTICE, "Modelo : %i", g_modeloModulo);

        // The method objects are locals of this block and registerMethod is given their addresses.
        // The loop below has no way out but an exception, so they outlive every call it serves.
        Metodos metodos;
        metodos.registerAll();

        if (!startStatusCollector()) {
            slaveLog(LOG_ERR, "esclavo: EXIT FAILURE!!");
            logSys(LOG_ERR,
                   "HEADEND::: Impossible to configure the esclavo process. Restarting process");
            return 1;
        }

        // Signalled only once the databases, methods and collector are ready.
        SignalServiceIsStarted();

        // Each pass checks the three databases, waits up to SERVICE_TICK_MS = 1000 ms for
        // controller calls, then reloads the log configuration if it changed, which also renews
        // watch.
        for (;;) {
            ConfDB->checkBDBlocked();
            TempDB->checkBDBlocked();
            // A transaction left open there would lock it for ever as well.
            SIDB->checkBDBlocked();
            serveXmlrpc(XMLRPC_PORT, SERVICE_TICK_MS);
            if (wait_for_inotify_changes(inotifyFd, watch))
                watch = configure_global_syslog(nullptr, "esclavo", &g_logMask, inotifyFd);
        }
    } catch (const std::exception& e) {
        logSys(LOG_CRIT, "Slave fatal error: Exception %s", e.what());
    } catch (...) {
        logSys(LOG_CRIT, "Slave fatal error: Unknown Exception");
    }
    // The collector goes before the databases, the reverse of the order start used; both release
    // functions cope with nothing having been created.
    releaseStatusCollector();
    releaseDatabases();
    if (inotifyFd > 0)
        close(inotifyFd);
    // Ended by a fault: the service manager starts the agent again.
    return 1;
}

}  // namespace vornal
