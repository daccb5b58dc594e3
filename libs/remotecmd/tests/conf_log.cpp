// The log mask the library reads; the program defines it.  The tests start
// with the framework's lines on.
#include <remotecmd/settings/Log.h>

uint32_t conf_log = vornal_remote_control::LOG_FRAMEWORK_BIT;
