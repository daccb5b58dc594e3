#pragma once
// The remote management daemon's command line.
#include <string>

class Cmdline {
public:
    // Parses the options; prints the usage text and ends the process for -h
    // (status 0) and for any error (status 1).
    Cmdline(int argc, char** argv);

    // Prints the help text (status 0, standard output) or the hint to ask for
    // it (standard error), then exit(status).
    [[noreturn]] void usage(int status);

    std::string pidfile;
    bool daemon = false;
    bool once = false;
    bool showxml = false;
    bool version = false;
    bool help = false;
    std::string programName;
    int firstArgument = 0;
};
