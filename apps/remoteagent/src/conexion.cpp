// The connection flag the web shows: the connection-state rule and the
// writer of servidorKORA_conectado in configuracionWebGlobal.
#include <syslog.h>

#include <chrono>

#include <constants/platform.h>
#include <platform/opendb.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/tables/HeadendTables.h>

#include "remoteagent.h"

namespace vornal {

using vornal_remote_control::logFramework;

const char CONNECTION_FLAG[] = "servidorKORA_conectado";

namespace {
// How long a lost server still counts as connected.
constexpr std::chrono::seconds DISCONNECTION_GRACE{600};
}  // namespace

void updateConnectionState(AgentState& state, int event) {
    switch (event) {
    case REQUEST_SUCCEEDED:
        if (state.connection != Connected) writeConnectionFlag(state, true);
        break;
    case REQUEST_FAILED:
        if (state.connection == Unset ||
            (state.connection == Connected && ahora() - state.lastChange >= DISCONNECTION_GRACE))
            writeConnectionFlag(state, false);
        break;
    default:
        logFramework(LOG_ERR, "Unknown Connection Status");
        writeConnectionFlag(state, false);
        break;
    }
}

void writeConnectionFlag(AgentState& state, bool connected) {
    // An existing database only: the flag writer never makes one.
    sqlite3* db = openDb(DB_CONFIG_GLOBAL);
    if (db == nullptr) return;
    auto* rows = vornaldb::sq3::tConfiguracionWebGlobal::doSelect(db, " WHERE nombre LIKE %Q ", CONNECTION_FLAG);
    if (!rows->empty()) {
        vornaldb::sq3::tConfiguracionWebGlobal* row = rows->front();
        row->setValor(vornaldb::tSqlite3parent(connected ? "1" : "0"));
        if (row->update(db)) {
            logFramework(LOG_DEBUG, connected ? "Connected to the RemoteAgent server"
                                              : "NOT Connected to the RemoteAgent server");
            state.connection = connected ? Connected : NotConnected;
            state.lastChange = ahora();
        }
    }
    vornaldb::sq3::tConfiguracionWebGlobal::freeVector(rows);
    sqlite3_close(db);
}

}  // namespace vornal
