// Process-wide values of the controller and its masked log.
#include "globales.h"

#include <cstdarg>

#include <platform/log.h>

std::unique_ptr<vornaldb::CDB> bdConfigGlobal;
std::unique_ptr<vornaldb::CDB> bdTempGlobal;
uint32_t mascaraLog = 0;
std::atomic<uint16_t> cambiosCabecera{1};
const vornal::Instante inicioPrograma = std::chrono::steady_clock::now();

namespace vornal {

void logMascara(uint32_t bit, int priority, const char* format, ...) {
    if (!logActivo(bit)) return;
    va_list ap;
    va_start(ap, format);
    vlogSys(priority, format, ap);
    va_end(ap);
}

}  // namespace vornal
