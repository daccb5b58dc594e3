// Process-wide state of the slave agent and its logging.
#ifndef ESCLAVO_ESCLAVO_H
#define ESCLAVO_ESCLAVO_H

#include <cstdint>
#include <string>

#include <zvkdb/CSqlite3.h>

namespace vornal {

// Version printed by -v.
extern const char* const ESCLAVO_VERSION;  // "1.5.5"

// Bit of the log mask that enables the agent's own messages.
const uint32_t ESCLAVO_LOG_BIT = 0x10;

// The log mask, filled by the syslog configuration.
extern uint32_t g_logMask;

// The module's three databases, opened at start and kept for the whole run.
extern vornaldb::CSqlite3* ConfDB;
extern vornaldb::CSqlite3* TempDB;
extern vornaldb::CSqlite3* SIDB;

// The module model, read once at start.
extern uint16_t g_modeloModulo;

// Names by which the controller selects the databases.
extern const std::string DB_NAME_CONF;  // "ConfDB"
extern const std::string DB_NAME_TEMP;  // "TempDB"
extern const std::string DB_NAME_SI;    // "SIDB"

// The connection selected by an exact, case-sensitive name; null for any
// other name.
vornaldb::CSqlite3* selectDatabase(const std::string& name);

// A message of the agent: emitted only with ESCLAVO_LOG_BIT in the mask.
void slaveLog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// True when slaveLog emits a message of this priority (for messages whose
// arguments cost something to make).
bool slaveLogOn(int priority);

}  // namespace vornal

#endif
