// The program: command line, start-up, the client and the dispatch of the
// method.
#include "xmlrpccall.h"

#include <getopt.h>
#include <sys/inotify.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <zvknet/XmlrpcClient.h>

#include "Metodos.h"
#include "registro.h"

namespace vornal {

// Starts at 0, so XLOG writes nothing until configure_global_syslog has filled it. After that,
// LOG_DETAIL_BIT of this mask decides.
uint32_t g_xmlrpccallLogMask = 0;

namespace {

const char* const PROGRAM_NAME = "xmlrpccall";
const char* const PROGRAM_VERSION = "1.5.2";
const char* const CLIENT_VERSION = "1.0";
// The slave agent's port, dialled by every call; the test checks that the agent listens on it.
const unsigned short SLAVE_PORT = 8087;
// The value logged as the result of methods that give no number.
const int NO_VALUE = -9999;

struct Opciones {
    std::string pidfile = "/var/run/Controlador.pid";  // kept, never read
    bool help = false;
    bool version = false;
    std::string programa;
    // The argv index of the first positional argument once getopt_long is done.
    int firstArgument = 0;
};

// Prints to stdout. Called for -h, for unknown options, for too few positionals and for missing
// method arguments.
void usage(const Opciones& o)
{
    std::printf("usage: %s [ -phv ]  <host> <interfaz> <Metodo>\n", o.programa.c_str());
    std::fflush(stdout);
    for (const char* piece :
         {"  [ -p ] ", "[ --pidfile ]  ", "(", "type=", "STRING,", " default=/var/run/Controlador.pid", ")\n",
          "         Nombre del fichero que gestiona las multiples instancias del programa.\n",
          "  [ -h ] ", "[ --help ]  ", "(", "type=", "FLAG", ")\n",
          "         Mostrar esta ayuda y salir.\n\n  <IPserver> (type=STRING, obligatorio) \n\t IP al servidor "
          "XMLRPC\n  <Metodo> (type=STRING, obligatorio) \n\t Metodo a ejecutar en el servidor.\n .... "
          "(type=STRING, opcional) \n\t Parametros.\n\n",
          "  [ -v ] ", "[ --version ]  ", "(", "type=", "FLAG", ")\n", "         Output version.\n"})
        std::fputs(piece, stdout);
    std::fflush(stdout);
}

Opciones parse(int argc, char** argv)
{
    static const struct option longOptions[] = {
        {"pidfile", required_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    Opciones o;
    o.programa = argc > 0 && argv[0] != nullptr ? argv[0] : PROGRAM_NAME;
    int c;
    // glibc's getopt_long moves the positionals after the options, so optind ends at the host. -h
    // prints the usage but parsing goes on, and the run stops at the positional check only if
    // fewer than three remain.
    while ((c = getopt_long(argc, argv, "p:hv", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'p':
            o.pidfile = optarg;
            break;
        case 'v':
            o.version = true;
            break;
        case 'h':
            o.help = true;
            usage(o);
            break;
        default:
            usage(o);
            break;
        }
    }
    o.firstArgument = optind;
    return o;
}

// The environment is emptied; the platform root and the log copy stay, as
// the tests and the simulated modules rely on them.
void clearEnvironment()
{
    // The values are copied into strings before clearenv, because the getenv pointers refer to the
    // environment that clearenv discards.
    const char* kept[] = {"HEADEND_ROOT", "HEADEND_LOG_STDERR"};
    std::string values[2];
    bool present[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        if (const char* v = std::getenv(kept[i])) {
            values[i] = v;
            present[i] = true;
        }
    }
    clearenv();
    for (int i = 0; i < 2; ++i)
        if (present[i])
            setenv(kept[i], values[i].c_str(), 1);
}

// "<text><method> a1 a2 a3" with absent arguments printed as nothing.
void report(const char* text, const std::string& method, const std::vector<std::string>& args)
{
    std::string line = text + method;
    // Always three argument slots: "resetCAM" with no arguments prints "resetCAM" followed by
    // three spaces, as the test expects.
    for (size_t i = 0; i < 3; ++i)
        line += " " + (i < args.size() ? args[i] : std::string());
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int xmlrpccall(int argc, char** argv)
{
    const Opciones o = parse(argc, argv);
    // Handled before logging and before the positional check, so "-v" works alone and exits with
    // 0.
    if (o.version) {
        std::printf("\nVersion: %s\n", PROGRAM_VERSION);
        std::fflush(stdout);
        std::exit(0);
    }

    const int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    configure_global_syslog(PROGRAM_NAME, PROGRAM_NAME, &g_xmlrpccallLogMask, inotifyFd);
    XLOG(LOG_INFO, "$$$$$$$$$$$$$$$$    INICIO $$$$$$$$$$$$$");
    clearEnvironment();
    XLOG(LOG_INFO, "%s: ready...", PROGRAM_NAME);

    // The host, the interface and the method are required; anything after them is a method
    // argument.
    if (argc - o.firstArgument < 3) {
        usage(o);
        return 1;
    }
    const std::string host = argv[o.firstArgument];
    const std::string interfaz = argv[o.firstArgument + 1];
    const std::string metodo = argv[o.firstArgument + 2];
    // args[0] is the first word after the method, the a[0] of the handlers.
    const std::vector<std::string> args(argv + o.firstArgument + 3, argv + argc);

    // The client is created and initialised before the method lookup, so even an unknown method
    // needs a working init.
    auto client = std::make_unique<XmlrpcClient>(host, SLAVE_PORT, interfaz, PROGRAM_NAME, CLIENT_VERSION);
    if (client->init() != 0) {
        XLOG(LOG_ERR, "No se ha podido inicializar el cliente,  borrando el cliente XMLRPC");
        return 1;
    }
    XLOG(LOG_INFO, "Metodo a llamar: %s", metodo.c_str());

    const Metodo* m = findMetodo(metodo);
    if (m == nullptr) {
        report("Metodo XMLRPC desconocido ", metodo, args);
        XLOG(LOG_ERR, "Metodo XMLRPC desconocido %s . Salimos", metodo.c_str());
        return 1;
    }
    if (args.size() < m->required) {
        std::fputs(m->missing, stdout);
        if (m->missingLogged)
            XLOG(LOG_ERR, "%s", m->missing);
        usage(o);
        return 1;
    }

    const int value = m->run(*client, args);
    // The client is destroyed before the exit status is chosen.
    client.reset();
    if (m->outcome == Outcome::RESULT) {
        XLOG(LOG_INFO, "return_value %i", value);
        // For RESULT the value is the status itself; -1 is seen as 255.
        return value;
    }
    XLOG(LOG_INFO, "return_value %i", NO_VALUE);
    // For BOOLEAN, 0 means failure: the report, then status 1. NO_CALL and a BOOLEAN 1 both end
    // with 0.
    if (m->outcome == Outcome::BOOLEAN && value == 0) {
        report("Error en la petición del metodo ", metodo, args);
        XLOG(LOG_ERR, "Error en la petición del metodo %s\n", metodo.c_str());
        return 1;
    }
    XLOG(LOG_INFO, "€€€€€€€€€€€€€€€€€€€  FIN: EXIT_SUCCESS €€€€€€€€€€€€\n");
    return 0;
}

}  // namespace vornal
