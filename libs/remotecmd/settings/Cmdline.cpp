// The remote management daemon's command line: options and help text.
#include <remotecmd/settings/Cmdline.h>

#include <getopt.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Printed after "usage: " and the program name, hence the leading space.
const char USAGE_TEXT[] =
    " [ -pdoxvh ] configDB tmpDB modelo\n"
    "   [ -p ] [ --pidfile ] (type=STRING, default=/var/run/remoteagent.pid)\n"
    "          Nombre del fichero que gestiona las multiples instancias del programa.\n"
    "   [ -d ] [ --daemon ] (type=FLAG)\n"
    "          Ejecutar en modo demonio, no muestra nada por la salida estandar.\n"
    "   [ -o ] [ --once ] (type=FLAG)\n"
    "          Env\u00eda un solo mensaje de status y lo prcesa. No entra en el lazo principal.\n"
    "   [ -x ] [ --showxml ] (type=FLAG)\n"
    "          Muestra el XML enviado y recibido al servidor por la salida est\u00e1ndar.\n"
    "   [ -v ] [ --version ] (type=FLAG)\n"
    "          Mostrar versi\u00f3n del programa y salir.\n"
    "   [ -h ] [ --help ] (type=FLAG)\n"
    "          Mostrar esta ayuda y salir.\n"
    "\n"
    "  <configDB> (type=STRING, obligatorio) \n"
    "\t Ruta del fichero sqlite que contiene los parametros de configuracion a leer para\n"
    "\t interactuar con otros modulos.\n"
    "\n";

// getopt_long stops at the all-zero entry; each long option returns the same character as its
// short form, so the switch below handles both.
const struct option LONG_OPTIONS[] = {
    {"pidfile", required_argument, nullptr, 'p'},
    {"daemon", no_argument, nullptr, 'd'},
    {"once", no_argument, nullptr, 'o'},
    {"showxml", no_argument, nullptr, 'x'},
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// pidfile keeps its default unless -p is given; programName is empty when argv has no first
// element.
Cmdline::Cmdline(int argc, char** argv)
    : pidfile("/var/run/remoteagent.pid"), programName(argc > 0 && argv[0] != nullptr ? argv[0] : "") {
    optind = 0;  // the scanner starts afresh
    int option;
    // The colon after p in "p:doxvh" makes -p take a value, which getopt_long leaves in optarg.
    while ((option = getopt_long(argc, argv, "p:doxvh", LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
        case 'p': pidfile = optarg; break;
        case 'd': daemon = true; break;
        case 'o': once = true; break;
        case 'x': showxml = true; break;
        // -v only sets the flag and parsing goes on; the caller decides what to do with it, unlike
        // -h, which ends the program here.
        case 'v': version = true; break;
        case 'h':
            help = true;
            usage(0);
        // An unknown option or a -p without a value makes getopt_long print its own message and
        // return '?', which lands here: a hint on stderr and exit status 1.
        default: usage(1);
        }
    }
    // Index in argv of the first argument that is not an option, where configDB is expected.
    firstArgument = optind;
}

// Never returns: status 0 prints the full help on stdout, any other status a one-line hint on
// stderr, and then the program exits with that status.
void Cmdline::usage(int status) {
    if (status == 0) {
        std::fputs("usage: ", stdout);
        std::fputs(programName.c_str(), stdout);
        std::fputs(USAGE_TEXT, stdout);
    } else {
        std::fprintf(stderr, "Try `%s --help' for more information.\n", programName.c_str());
    }
    std::exit(status);
}
