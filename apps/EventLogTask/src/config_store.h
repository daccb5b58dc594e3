#pragma once
// The configuration tables of the service database: the e-mail recipients
// (emailNotifications, one row per list position) and the time zone (the
// first row of config).
#include <string>

#include "userlogs_types.h"

namespace vornal {
namespace EventLogTask {

// The time zone kept when none is set.
extern const std::string DEFAULT_TIME_ZONE;  // "Universal"

// The recipients in row order; empty when the table cannot be read.
thrift::userlogs::UserLogConfig readUserLogConfig();
// Makes the table equal to the list position by position: rows keep their
// ids, trailing rows go, extra entries become new rows.  In one transaction:
// false (nothing of the list kept) when a statement or the COMMIT failed.
bool writeUserLogConfig(const thrift::userlogs::UserLogConfig& config);
// The first row's time zone, or "Universal" when there is none.
std::string readTimeZone();
// Stores the time zone in the first row (inserting one when there is none);
// false when it is not stored.
bool writeTimeZone(const std::string& timeZone);

}  // namespace EventLogTask
}  // namespace vornal
