#pragma once
// Building the texts of a notification: an event's message and level, the
// headend's name, dates, and the settings of the web back end they use.
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "userlogs_types.h"

namespace vornal {
namespace EventLogTask {

// The web back end's database and the unit's serial-number file.
extern const std::string WEBAPI_DB_FILE;    // "/etc/vornal/conf/WebApi/WebApi.sqlite"
extern const std::string UNIT_SERIAL_FILE;  // "/etc/vornal/hwinfo/serial"

// Every "{{name}}" of a parameter replaced by its value, parameters in key
// order; the search goes on after each inserted value.
std::string replacePlaceholders(std::string text, const std::map<std::string, std::string>& parameters);
// The catalogue description of the event's id with its parameters replaced;
// empty for an id outside the catalogue.
std::string eventMessage(const thrift::userlogs::UserLogEvent& event);
// The catalogue level of an id; NOTICE for an id outside the catalogue.
thrift::userlogs::UserLogLevel eventLevel(thrift::userlogs::UserLogID id);

// The value of a key of the web back end's settings; empty when there is none.
std::string readWebApiSetting(const std::string& key);
// The first line of the serial-number file, read once (again while empty).
std::string readUnitSerial();
// "installation_name (serial)", or the serial alone without a name.
std::string getHeadendName();

enum class DateForm { Day, Full };
// Local time as "%A, %B %e" (Day) or as asctime's text without its line end.
std::string formatDateText(time_t when, DateForm form);

// The pieces of text between the separators (the last is what follows the
// final separator).
std::vector<std::string> splitText(const std::string& text, const std::string& separator);

}  // namespace EventLogTask
}  // namespace vornal
