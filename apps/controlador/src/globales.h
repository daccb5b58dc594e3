// Process-wide values of the controller: its two databases and its log mask.
#ifndef CONTROLADOR_GLOBALES_H
#define CONTROLADOR_GLOBALES_H

#include <cstdint>
#include <memory>

#include <platform/log.h>
#include <zvkdb/CDB.h>

// The configuration database config_global.sqlite and the runtime database
// temp_global.sqlite; null until start-up opens them, then kept for the whole
// run.
extern std::unique_ptr<vornaldb::CDB> bdConfigGlobal;
extern std::unique_ptr<vornaldb::CDB> bdTempGlobal;

// The log mask, filled from the logging configuration at start-up and when it
// is reloaded.
extern uint32_t mascaraLog;

namespace vornal {

// Bits of mascaraLog.
const uint32_t MASCARA_ERRORES = 0x1;  // database and remote faults
const uint32_t MASCARA_SINCRO = 0x2;   // synchronisation, signalling, table versions
const uint32_t MASCARA_INFO = 0x10;     // information and debug

// True when bit is set in mascaraLog.
inline bool logActivo(uint32_t bit) { return (mascaraLog & bit) != 0; }

// logSys(priority, format, ...) when bit is set in mascaraLog.
void logMascara(uint32_t bit, int priority, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace vornal

#endif
