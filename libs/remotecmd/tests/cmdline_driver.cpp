// Parses its own command line as the daemon does and prints what it got.
#include <cstdio>

#include <remotecmd/settings/Cmdline.h>
#include <remotecmd/settings/Log.h>

uint32_t conf_log = 0;

int main(int argc, char** argv) {
    Cmdline cmdline(argc, argv);
    std::printf("pidfile=%s daemon=%d once=%d showxml=%d version=%d help=%d first=%d\n", cmdline.pidfile.c_str(),
                cmdline.daemon, cmdline.once, cmdline.showxml, cmdline.version, cmdline.help,
                cmdline.firstArgument);
    return 0;
}
