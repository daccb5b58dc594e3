// The daemon's log mask, filled from the logging configuration; the remote
// command library reads it.
#include <remotecmd/settings/Log.h>

uint32_t conf_log = 0;
