// The slave agent process: command line, single-instance guard and the run.
#ifndef ESCLAVO_PROCESO_H
#define ESCLAVO_PROCESO_H

#include <string>

namespace vornal {

// Default pid file of the agent.
extern const std::string ESCLAVO_PIDFILE;  // "/var/run/esclavo.pid"

struct OpcionesEsclavo {
    std::string pidfile = ESCLAVO_PIDFILE;
    bool daemon = false;
    bool version = false;
    bool help = false;
    std::string programName;
    int firstArgument = 0;
};

// Parses the command line.  -1 when an option is not known or lacks its
// argument (the try-help text is then printed on standard error).
int parseOptions(int argc, char** argv, OpcionesEsclavo& options);

// The usage text printed by -h after "usage: " and the program name.
const char* usageText();

// The whole agent; the value is the exit code.
int runEsclavo(int argc, char** argv);

}  // namespace vornal

#endif
