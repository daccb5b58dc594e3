// The configuration tables of the service database: recipients and time zone.
#include "config_store.h"

#include <platform/log.h>

#include "journal.h"
#include "sq3_records.h"

namespace vornal {
namespace EventLogTask {

using thrift::userlogs::UserLogConfig;
using thrift::userlogs::UserLogEmailNotification;
using thrift::userlogs::UserLogLevel;
using vornaldb::sq3::tConfig;
using vornaldb::sq3::tEmailNotifications;

// Returned by readTimeZone when there is no config row or its zone is empty; writeTimeZone puts it
// in place of an empty zone only when it updates an existing row, while a first insert stores the
// text as given.
const std::string DEFAULT_TIME_ZONE = "Universal";

UserLogConfig readUserLogConfig() {
    DbConnection conn(databasePath());
    UserLogConfig config;
    // The condition "%s" with an empty argument selects every row, so the list follows the order
    // the table returns them in.
    for (const tEmailNotifications& row : tEmailNotifications::doSelect(conn, "%s", "")) {
        UserLogEmailNotification entry;
        entry.emailAddress = row.text(tEmailNotifications::EMAILADDRESS);
        entry.level = static_cast<UserLogLevel>(row.number(tEmailNotifications::LEVEL));
        config.userLogEmailNotifications.push_back(std::move(entry));
    }
    return config;
}

bool writeUserLogConfig(const UserLogConfig& config) {
    // Leaving early closes the connection, which rolls the transaction back.
    DbConnection conn(databasePath());
    if (!conn.beginTransaction()) return false;
    std::vector<tEmailNotifications> rows = tEmailNotifications::doSelect(conn, "%s", "");
    const auto& entries = config.userLogEmailNotifications;
    size_t next = 0;
    // Rows are matched to entries by position and keep their ids: with three rows and one entry,
    // the first row takes the entry and the other two are deleted; with two rows and four entries,
    // both rows are updated and two new rows are inserted.
    for (tEmailNotifications& row : rows) {
        if (next >= entries.size()) {
            if (!row.deleteId(conn)) return false;
            continue;
        }
        row.setNumber(tEmailNotifications::LEVEL, static_cast<int32_t>(entries[next].level));
        row.setText(tEmailNotifications::EMAILADDRESS, entries[next].emailAddress);
        if (!row.update(conn)) return false;
        ++next;
    }
    for (; next < entries.size(); ++next) {
        tEmailNotifications row;
        row.assign(tEmailNotifications::EMAILADDRESS, entries[next].emailAddress);
        // New rows get the level as the text of its number, where the update loop above sets it as
        // a number.
        row.assign(tEmailNotifications::LEVEL, std::to_string(static_cast<int>(entries[next].level)));
        if (!row.insert(conn)) return false;
    }
    return conn.commit();
}

std::string readTimeZone() {
    DbConnection conn(databasePath());
    const std::vector<tConfig> rows = tConfig::doSelect(conn, "%s", "");
    // A row whose zone is empty counts as no zone at all.
    if (rows.empty() || rows.front().text(tConfig::TIMEZONE).empty()) {
        log_function(4, nullptr, "No data in configuration db. Make Default value");
        return DEFAULT_TIME_ZONE;
    }
    return rows.front().text(tConfig::TIMEZONE);
}

bool writeTimeZone(const std::string& timeZone) {
    DbConnection conn(databasePath());
    if (!conn.beginTransaction()) return false;
    std::vector<tConfig> rows = tConfig::doSelect(conn, "%s", "");
    if (rows.empty()) {
        tConfig row;
        row.assign(tConfig::TIMEZONE, timeZone);
        if (!row.insert(conn)) return false;
    } else if (rows.front().text(tConfig::TIMEZONE) != timeZone) {
        rows.front().setText(tConfig::TIMEZONE, timeZone.empty() ? DEFAULT_TIME_ZONE : timeZone);
        if (!rows.front().update(conn)) return false;
    }
    return conn.commit();
}

}  // namespace EventLogTask
}  // namespace vornal
