#pragma once
// The event journal: the table userLogs of the service database, where every
// accepted event is kept, repeats of a recent identical event folded into its
// row and the table held to roughly the newest thousand rows.
#include <string>
#include <vector>

#include "userlogs_types.h"

namespace vornal {
namespace EventLogTask {

// The service database.
extern const std::string EVENTLOG_DB_FILE;  // "/etc/vornal/conf/EventLogTask/EventLogTask.sqlite"
// Its path as opened (under the platform root).
std::string databasePath();

// Stores one accepted event; true when stored.  Throws DBError "Can't insert
// logs" or "Can't purge logs" (nothing of the event is kept then).
bool storeUserLog(const thrift::userlogs::UserLogEvent& event);

// The parameters in the Thrift JSON protocol, as the column parameters holds
// them, and back.  parseParameters gives false (and empty parameters) for a
// text that is no such encoding.
std::string serializeParameters(const thrift::userlogs::UserLogParameters& parameters);
bool parseParameters(const std::string& text, thrift::userlogs::UserLogParameters& parameters);

// The newest n events by time, from the oldest to the newest (slot empty).
// Throws DBError "No configs where load" when no row was read.
std::vector<thrift::userlogs::UserLogEvent> loadLastUserLogs(int n);

}  // namespace EventLogTask
}  // namespace vornal
