/*
 * Defines the agent's shared globals: the three database connections, null until opened, the
 * module model, the log mask and the names selectDatabase matches.
 */
#include "esclavo.h"

#include <cstdarg>

#include <platform/log.h>

namespace vornal {

const char* const ESCLAVO_VERSION = "1.5.5";

uint32_t g_logMask = 0;

vornaldb::CSqlite3* ConfDB = nullptr;
vornaldb::CSqlite3* TempDB = nullptr;
vornaldb::CSqlite3* SIDB = nullptr;

uint16_t g_modeloModulo = 0;

const std::string DB_NAME_CONF = "ConfDB";
const std::string DB_NAME_TEMP = "TempDB";
const std::string DB_NAME_SI = "SIDB";

vornaldb::CSqlite3* selectDatabase(const std::string& name)
{
    if (name == DB_NAME_CONF)
        return ConfDB;
    if (name == DB_NAME_TEMP)
        return TempDB;
    if (name == DB_NAME_SI)
        return SIDB;
    return nullptr;
}

// Both conditions must hold: the mask, zero until the syslog configuration fills it, must carry
// bit 0x10, and logOn must accept the priority.
bool slaveLogOn(int priority) { return (g_logMask & ESCLAVO_LOG_BIT) != 0 && logOn(priority); }

void slaveLog(int priority, const char* format, ...)
{
    if (!slaveLogOn(priority))
        return;
    va_list ap;
    va_start(ap, format);
    vlogSys(priority, format, ap);
    va_end(ap);
}

}  // namespace vornal
