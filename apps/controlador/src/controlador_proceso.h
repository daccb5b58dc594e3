// The controller process: its command line, single-instance guard, the
// headend-changed flag that SIGUSR1 raises, and the whole run.
#ifndef CONTROLADOR_PROCESO_H
#define CONTROLADOR_PROCESO_H

#include <string>

// The headend-changed flag and the start instant are process-wide values.
#include "model/globales.h"

namespace vornal {

extern const char PROGRAM_NAME[];         // "controlador"
extern const char VERSION_CONTROLADOR[];  // "2.4.10"
extern const std::string PIDFILE_CONTROLADOR;  // "/var/run/controlador.pid"

class Cmdline {
public:
    // Parses the options; -h and option errors end the process here.
    Cmdline(int argc, char** argv);
    // Status 0: the usage on standard output; any other: the try-help line on
    // standard error.  Then ends the process with that status.
    [[noreturn]] void usage(int status);

    std::string pidfile = PIDFILE_CONTROLADOR;
    bool daemon = false;
    bool version = false;
    bool help = false;
    std::string programa;
};

void manejadorSIGUSR1(int);
// Installs manejadorSIGUSR1 without automatic restart of interrupted calls.
void instalarManejadorSIGUSR1();

// The whole controller; the value is the exit code.
int runControlador(int argc, char** argv);

}  // namespace vornal

#endif
