#pragma once
// The RF output daemon process: command line, start-up checks, creation of
// the upconverter and the modulators, the main loop and the way every
// failure ends the process.
#include <string>

#include <moduleipc/shm_module.h>

namespace vornal {
namespace rfemit {

extern const char* const RFEMIT_VERSION;  // "1.3.1"
extern const char* const RFEMIT_PIDFILE;  // "/var/run/rfemit.pid"

struct Options {
    bool version = false;
    bool deamon = false;
    bool help = false;
    long attenuation = -1;  // -1: not forced
    int firstArgument = 0;
    std::string program;
};

// Parses the command line.  -1 when the program must end with status 1 (the
// reason was written to standard error), else 0.
int parseOptions(int argc, char** argv, Options& options);

// The usage text printed by -h after "usage: " and the program path.
const char* usageText();

// The whole daemon; the value is the exit status.
int run(int argc, char** argv);

}  // namespace rfemit

// The daemon's view of the module block: attached with a 10 s wait.
class shm_module_rfemit : public shm_module_base {
public:
    shm_module_rfemit() : shm_module_base(LINK_TIMEOUT_10S) {}
};

}  // namespace vornal
