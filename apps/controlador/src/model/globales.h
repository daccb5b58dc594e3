// Process-wide values of the controller: its two databases, its log mask,
// the headend-changed flag and when the process started.
#ifndef CONTROLADOR_GLOBALES_H
#define CONTROLADOR_GLOBALES_H

#include <atomic>
#include <cstdint>
#include <memory>

#include <platform/log.h>
#include <platform/reloj.h>
#include <zvkdb/CDB.h>

// The configuration database config_global.sqlite and the runtime database
// temp_global.sqlite; null until start-up opens them, then kept for the whole
// run.
extern std::unique_ptr<vornaldb::CDB> bdConfigGlobal;
extern std::unique_ptr<vornaldb::CDB> bdTempGlobal;

// The log mask, filled from the logging configuration at start-up and when it
// is reloaded.
extern uint32_t mascaraLog;

// Headend-changed flag: 0 nothing pending, 1 a change was signalled (also at
// start), 2 the module search handled it without detecting every module.
extern std::atomic<uint16_t> cambiosCabecera;
// When the process started, on the controller's clock.
extern const vornal::Instante inicioPrograma;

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
