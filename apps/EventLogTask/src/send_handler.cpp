// The user-log send service: validation of an event against its template,
// its trace in the log, and its way to the notification queue and journal.
#include "send_handler.h"

#include <ctime>
#include <vector>

#include <platform/log.h>

#include "journal.h"
#include "userlogs_constants.h"

namespace vornal {
namespace EventLogTask {

using namespace thrift::userlogs;

int checkParameters(std::string description, UserLogEvent event) {
    std::vector<std::string> names;
    for (size_t p = description.find("{{"); p != std::string::npos; p = description.find("{{", p + 1)) {
        const size_t end = description.find("}}", p);
        names.push_back(end == std::string::npos ? description.substr(p + 2) : description.substr(p + 2, end - p - 2));
    }
    const auto& parameters = event.userLogParameters.parameters;
    const size_t n = names.size();
    const size_t m = parameters.size();
    if (n != m) log_function(4, nullptr, "There must be %d parameters but there are %d", static_cast<int>(n),
                             static_cast<int>(m));
    if (n > m) return USER_LOG_STATUS_NOT_MUCH_PARAMETERS;
    int result = n == m ? USER_LOG_STATUS_OK : USER_LOG_STATUS_TOO_MUCH_PARAMETERS;
    for (const auto& parameter : parameters) {
        bool named = false;
        for (const auto& name : names) named = named || name == parameter.first;
        if (!named) {
            log_function(3, nullptr, "The parameter \"%s\" doesn't match with the log parameters",
                         parameter.first.c_str());
            result = USER_LOG_STATUS_PARAMETERS_DONT_MATCH;
        }
    }
    return result;
}

UserLogSendSrvHandler::UserLogSendSrvHandler(UserLogManagerHolder* core)
    : UserLogSendSrvHandler(core, userlogsConstants().USER_LOG_CHARACTERISTICS) {}

UserLogSendSrvHandler::UserLogSendSrvHandler(UserLogManagerHolder* core,
                                             std::map<UserLogID, UserLogCharacteristics> catalogue)
    : core_(core), catalogue_(std::move(catalogue)) {}

UserLogStatus UserLogSendSrvHandler::setUserLog(const UserLogEvent& event) {
    // An id outside the catalogue gets default characteristics; it is not
    // added to the catalogue, so unknown ids sent by a peer cannot grow it.
    UserLogCharacteristics characteristics;
    const auto known = catalogue_.find(event.userLogID);
    if (known != catalogue_.end()) characteristics = known->second;

    if (logOn(7)) {
        char date[64] = "?\n";
        const time_t when = static_cast<time_t>(event.timestamp);
        struct tm local;
        if (localtime_r(&when, &local) != nullptr) {
            char text[64];
            if (asctime_r(&local, text) != nullptr) snprintf(date, sizeof date, "%s", text);
        }
        log_function(7, nullptr, "Date:  %s", date);
    }
    log_function(7, nullptr, "Log level: %s",
                 _UserLogLevel_VALUES_TO_NAMES.at(static_cast<int>(characteristics.userLogLevel)));
    log_function(7, nullptr, "%d: %s - %s", static_cast<int>(event.userLogID),
                 _UserLogID_VALUES_TO_NAMES.at(static_cast<int>(event.userLogID)),
                 characteristics.userLogDescription.c_str());
    log_function(7, nullptr, "     notifyForSNMP %d notifyForEmail %d notifyForSMS %d",
                 characteristics.notifyForSNMP ? 1 : 0, characteristics.notifyForEmail ? 1 : 0,
                 characteristics.notifyForSMS ? 1 : 0);

    const int check = checkParameters(characteristics.userLogDescription, event);
    switch (check) {
    case USER_LOG_STATUS_NOT_MUCH_PARAMETERS:
        log_function(3, nullptr, "Some parameters are missing");
        return USER_LOG_STATUS_NOT_MUCH_PARAMETERS;
    case USER_LOG_STATUS_PARAMETERS_DONT_MATCH:
        log_function(3, nullptr, "Parameters don't match");
        return USER_LOG_STATUS_PARAMETERS_DONT_MATCH;
    case USER_LOG_STATUS_TOO_MUCH_PARAMETERS:
        log_function(4, nullptr, "There are too much parameters");
        return USER_LOG_STATUS_TOO_MUCH_PARAMETERS;
    default:
        break;
    }
    (*core_)->notifyLogEvent(event);
    return storeUserLog(event) ? USER_LOG_STATUS_OK : USER_LOG_STATUS_DB_ERROR;
}

}  // namespace EventLogTask
}  // namespace vornal
