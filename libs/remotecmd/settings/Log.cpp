// The framework's log lines, written while the program's mask allows them.
#include <remotecmd/settings/Log.h>

#include <cstdarg>

#include <platform/log.h>

namespace vornal_remote_control {

void logFramework(int priority, const char* format, ...) {
    if (!frameworkLogOn()) return;
    va_list ap;
    va_start(ap, format);
    vornal::vlogSys(priority, format, ap);
    va_end(ap);
}

}  // namespace vornal_remote_control
