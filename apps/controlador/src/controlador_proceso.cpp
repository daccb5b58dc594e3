// The controller process: command line, pid file, start-up sequence and the
// loop that runs the headend's task steps.
#include "controlador_proceso.h"

#include <getopt.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <constants/platform.h>
#include <headendcommon/identity.h>
#include <headendcommon/userlog.h>
#include <platform/files.h>
#include <platform/instance.h>
#include <platform/log.h>
#include <platform/options.h>
#include <platform/paths.h>
#include <zvkdb/CSqlite3.h>

#include "cabecera_tipos.h"
#include "model/globales.h"

namespace vornal {

const char PROGRAM_NAME[] = "controlador";
const char VERSION_CONTROLADOR[] = "2.4.10";
// This path is the pidfile default shown in the usage text.
const std::string PIDFILE_CONTROLADOR = "/var/run/controlador.pid";

namespace {

// The SIGUSR1 handler stores into a flag from signal context, which needs a 16-bit atomic that
// takes no lock; otherwise the build stops.
static_assert(std::atomic<uint16_t>::is_always_lock_free, "the SIGUSR1 handler needs a lock-free flag");

// Printed after "usage: " and the program name by usage(0).
const char kUsage[] =
    " [ -pdvh ] \n"
    "   [ -p ] [ --pidfile ] (type=STRING, default=/var/run/controlador.pid)\n"
    "          Nombre del fichero que gestiona las multiples instancias del programa.\n"
    "   [ -d ] [ --daemon ] (type=FLAG)\n"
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
    "\n";

// Up to 6 tries with a 2 s wait between them, so at most five waits (10 s) before giving up;
// ESPERA_SIN_MASTER is the pause before the loop when no master is registered.
const int INTENTOS_BORRADO = 6;
const std::chrono::seconds ESPERA_INTENTO(2);
const std::chrono::seconds ESPERA_SIN_MASTER(10);

// Messages of the start-up, written only with the information bit.
#define LOG_INICIO(prioridad, ...) logMascara(MASCARA_INFO, (prioridad), __VA_ARGS__)

// Clears the environment but for the scratch root and the log copy, so a
// controller under a scratch root never reaches the board's real paths.
void limpiarEntorno() {
    // The two values are copied into strings before clearenv, since the pointers getenv answers
    // may be gone once the environment is cleared.
    const char* nombres[] = {"HEADEND_ROOT", "HEADEND_LOG_STDERR"};
    std::string valores[2];
    bool presentes[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        if (const char* v = std::getenv(nombres[i])) {
            valores[i] = v;
            presentes[i] = true;
        }
    }
    // Every other variable, PATH included, is removed.
    clearenv();
    for (int i = 0; i < 2; ++i)
        if (presentes[i]) setenv(nombres[i], valores[i].c_str(), 1);
}

}  // namespace

Cmdline::Cmdline(int argc, char** argv) {
    static const struct option opciones[] = {
        {"pidfile", required_argument, nullptr, 'p'},
        {"daemon", no_argument, nullptr, 'd'},
        {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Without argv[0], the help text names the program by PROGRAM_NAME.
    programa = argc > 0 && argv[0] != nullptr ? argv[0] : PROGRAM_NAME;
    // Resetting optind makes a second Cmdline parse start again from argv[1].
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "p:dvh", opciones, nullptr)) != -1) {
        switch (c) {
        case 'p':
            pidfile = optarg;
            break;
        case 'd':
            daemon = true;
            break;
        case 'v':
            version = true;
            break;
        case 'h':
            help = true;
            // usage always exits, so -h never goes on to usage(1).
            usage(0);
        default:
            // An unknown option or -p without an argument ends the process with status 1.
            usage(1);
        }
    }
}

// Status 0 prints the full help on stdout; any other status prints only the try-help line on
// stderr. Either way the process exits with that status.
void Cmdline::usage(int status) {
    if (status == 0) {
        std::printf("usage: %s%s", programa.c_str(), kUsage);
        std::fflush(stdout);
    } else {
        std::fputs(tryHelpText(programa).c_str(), stderr);
    }
    std::exit(status);
}

// The handler only raises the flag; the task steps act on it.
void manejadorSIGUSR1(int) { cambiosCabecera.store(1); }

void instalarManejadorSIGUSR1() {
    struct sigaction accion {};
    accion.sa_handler = manejadorSIGUSR1;
    sigemptyset(&accion.sa_mask);
    // With no SA_RESTART, a blocking call the signal interrupts fails with EINTR instead of
    // resuming.
    accion.sa_flags = 0;
    sigaction(SIGUSR1, &accion, nullptr);
}

int runControlador(int argc, char** argv) {
    Cmdline cmdline(argc, argv);
    if (cmdline.version) {
        std::printf("\nVersion: %s\n", VERSION_CONTROLADOR);
        std::fflush(stdout);
        // _exit skips the stdio flush, which is why stdout was flushed by hand first.
        _exit(0);
    }
    // SIGUSR1 is ignored until the handler is installed, so an early signal does not end the
    // process with its default action.
    signal(SIGUSR1, SIG_IGN);

    // Logging stays silent (mask 0) until configure_global_syslog sets the mask; the inotify
    // descriptor lets the loop see changes to the log settings.
    mascaraLog = 0;
    int fd = inotify_init1(IN_NONBLOCK);
    int vigilancia = configure_global_syslog(PROGRAM_NAME, PROGRAM_NAME, &mascaraLog, fd);

    LOG_INICIO(LOG_INFO, "Base de tiempo. Tics por segundo: %li", sysconf(_SC_CLK_TCK));
    if (cmdline.daemon) {
        LOG_INICIO(LOG_INFO, "Entering deamon mode...");
        // daemon(1, 0) keeps the working directory and sends the standard streams to /dev/null; on
        // failure the process goes on in the foreground.
        if (daemon(1, 0) != 0) logSys(LOG_ERR, "daemon: %s", std::strerror(errno));
    }
    InstanceGuardVoice voz;
    voz.log = [](int prioridad, const char* linea) { LOG_INICIO(prioridad, "%s", linea); };
    voz.announcePidfile = false;
    voz.printPid = true;
    voz.refusalPriority = LOG_ERR;
    ::EvitarMultiplesInstancias(cmdline.pidfile, PROGRAM_NAME, voz);
    // The environment is cleared only after the single-instance check.
    limpiarEntorno();

    LOG_INICIO(LOG_INFO, "%s: ready...", PROGRAM_NAME);
    LOG_INICIO(LOG_INFO, "$$$$$$$$$$$$$$$$    INICIO $$$$$$$$$$$$$");
    thrift::userlogs::UserLogParameters parametros;
    sendUserLogToMaster(thrift::userlogs::UserLogID::LOG_HEADEND_CONTROLLER_STARTED, parametros, "HEADEND", 10000,
                        1000, 1000);

    const std::string modelo = getSysfsSingleString(DT_MODELO);
    LOG_INICIO(LOG_INFO, "Modulo controlador: %s", modelo.c_str());
    auto manager = std::make_unique<tCabeceraPlugInManager>();
    manager->registrarPlugIns();
    const int tipo = getTipoCabecera(modelo);
    LOG_INICIO(LOG_INFO, "Headend type: %i", tipo);
    std::shared_ptr<tCabeceraPlugIn> plugIn = manager->getPlugIn(static_cast<uint16_t>(tipo));
    if (plugIn == nullptr) {
        LOG_INICIO(LOG_ERR, "There isn't a plugin for headend with master module %s and headend type %i",
                   modelo.c_str(), tipo);
        // inotify_init1 answers -1 on failure, hence the check before close.
        if (fd > 0) close(fd);
        return 1;
    }
    std::unique_ptr<tCabecera> cabecera = plugIn->CreateCabecera();

    // The globals own both connections; the raw pointers are kept for the loop's lock checks.
    vornaldb::CSqlite3* configuracion = vornaldb::CSqlite3::openDb(DB_CONFIG_GLOBAL);
    bdConfigGlobal.reset(configuracion);
    vornaldb::CSqlite3* temporal = vornaldb::CSqlite3::openDb(DB_TEMP_GLOBAL);
    bdTempGlobal.reset(temporal);

    for (int intento = 1; intento <= INTENTOS_BORRADO; ++intento) {
        // The restart mark is deleted at most 6 times. For example, a deletion that works on the
        // third try comes after two 2 s waits; after the sixth failure, start-up goes on without
        // it.
        if (DeleteFile(MARK_RESTART_CONTROLADOR)) break;
        if (intento == INTENTOS_BORRADO) break;
        LOG_INICIO(LOG_ERR, "ERROR: Imposible borrar el archivo de reinicio %s . Intento %i",
                   MARK_RESTART_CONTROLADOR.c_str(), intento);
        dormir(ESPERA_INTENTO);
    }
    for (int intento = 1; intento <= INTENTOS_BORRADO; ++intento) {
        // A non-zero answer counts as success here; the retries follow the same pattern as the
        // restart mark's.
        if (cabecera->borrarDatosGlobales("", false) != 0) break;
        if (intento == INTENTOS_BORRADO) break;
        LOG_INICIO(LOG_ERR, "Error deleting old temp data. Attemp %i", intento);
        dormir(ESPERA_INTENTO);
    }

    instalarManejadorSIGUSR1();

    LOG_INICIO(LOG_INFO, "syncChangeTimestamp");
    cabecera->syncChangeTimestamp();
    LOG_INICIO(LOG_INFO, "deleteOLDModuleData");
    cabecera->deleteOLDModuleData();
    LOG_INICIO(LOG_INFO, "actualizaDatosRed");
    cabecera->actualizaDatosRed();
    LOG_INICIO(LOG_INFO, "setPaisCabecera");
    cabecera->setPaisCabecera();
    LOG_INICIO(LOG_INFO, "actualizaDatosLNB_multiswitch");
    cabecera->actualizaDatosLNB_multiswitch();
    LOG_INICIO(LOG_INFO, "checkRegistroMaster");
    // Without a registered master, the loop starts only after a 10 s pause.
    if (!cabecera->checkRegistroMaster()) dormir(ESPERA_SIN_MASTER);

    LOG_INICIO(LOG_INFO, "$$$ LOOP $$$");
    for (;;) {
        cabecera->ejecutarTarea();
        if (cabecera->salir) break;
        configuracion->checkBDBlocked();
        temporal->checkBDBlocked();
        // When the log settings change, syslog is configured again and its watch descriptor is
        // replaced.
        if (wait_for_inotify_changes(fd, vigilancia))
            vigilancia = configure_global_syslog(nullptr, PROGRAM_NAME, &mascaraLog, fd);
    }

    // The databases are closed first, then the inotify descriptor, then the headend, its plug-in
    // and the manager.
    bdConfigGlobal.reset();
    bdTempGlobal.reset();
    if (fd > 0) close(fd);
    cabecera.reset();
    plugIn.reset();
    manager.reset();
    return 0;
}

}  // namespace vornal
