// The user-log send service: validation of an event against its template,
// its trace in the log, and its way to the notification queue and journal.
#include "send_handler.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include <moduleipc/thrift_utils.h>
#include <platform/log.h>

#include "journal.h"
#include "userlogs_constants.h"

namespace vornal {
namespace EventLogTask {

using namespace thrift::userlogs;

// Placeholder names run from each "{{" to the next "}}"; an unclosed "{{" takes the rest of the
// text. With the template "{{a}} at {{b}}" and parameters {a, c}, both counts are 2, so the result
// starts as OK and becomes PARAMETERS_DONT_MATCH because c names no placeholder. With only {a},
// the result is NOT_MUCH_PARAMETERS before any name is looked at.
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
    // Missing parameters are reported before the name check, so a short event is never reported as
    // a mismatch.
    if (n > m) return USER_LOG_STATUS_NOT_MUCH_PARAMETERS;
    int result = n == m ? USER_LOG_STATUS_OK : USER_LOG_STATUS_TOO_MUCH_PARAMETERS;
    for (const auto& parameter : parameters) {
        bool named = false;
        for (const auto& name : names) named = named || name == parameter.first;
        // An unmatched name overrides TOO_MUCH_PARAMETERS, and the loop goes on so that every
        // stray name gets its own log line.
        if (!named) {
            log_function(3, nullptr, "The parameter \"%s\" doesn't match with the log parameters",
                         parameter.first.c_str());
            result = USER_LOG_STATUS_PARAMETERS_DONT_MATCH;
        }
    }
    return result;
}

// Delegates with the catalogue from the interface's constants, which is copied into catalogue_
// once here and never changes afterwards.
UserLogSendSrvHandler::UserLogSendSrvHandler(UserLogManagerHolder* core)
    : UserLogSendSrvHandler(core, userlogsConstants().USER_LOG_CHARACTERISTICS) {}

UserLogSendSrvHandler::UserLogSendSrvHandler(UserLogManagerHolder* core,
                                             std::map<UserLogID, UserLogCharacteristics> catalogue)
    : core_(core), catalogue_(std::move(catalogue)) {}

// The checks run in a fixed order (parameter count, slot size, then each parameter), and the first
// one that fails gives the text. For example, 40 parameters give "40 parameters (at most 32)". A
// parameter counts by the longer of its name and its value.
std::string eventOverBounds(const UserLogEvent& event) {
    const auto& parameters = event.userLogParameters.parameters;
    if (parameters.size() > kMaxUserLogParameters) {
        return std::to_string(parameters.size()) + " parameters (at most " + std::to_string(kMaxUserLogParameters) +
               ")";
    }
    if (event.slot.size() > kMaxUserLogTextBytes) {
        return "a slot text of " + std::to_string(event.slot.size()) + " bytes (at most " +
               std::to_string(kMaxUserLogTextBytes) + ")";
    }
    for (const auto& parameter : parameters) {
        const size_t size = std::max(parameter.first.size(), parameter.second.size());
        if (size > kMaxUserLogTextBytes) {
            return "a parameter of " + std::to_string(size) + " bytes (at most " +
                   std::to_string(kMaxUserLogTextBytes) + ")";
        }
    }
    return "";
}

// The peer comes from the loopback server's current call. The returned status is the same whether
// or not the throttle lets the line through, so a caller cannot tell a logged refusal from a quiet
// one.
UserLogStatus UserLogSendSrvHandler::refuse(const UserLogEvent& event, const std::string& why) {
    uint64_t quiet = 0;
    const std::string& peer = thrift::utils::LoopbackServer::currentPeer();
    if (refusals_.shouldLog(peer, &quiet)) {
        const std::string more = quiet > 0 ? " (" + std::to_string(quiet) + " more refused since its last line)" : "";
        log_function(4, nullptr, "User log %d from %s refused: %s%s", static_cast<int>(event.userLogID),
                     peer.empty() ? "an unknown peer" : peer.c_str(), why.c_str(), more.c_str());
    }
    return USER_LOG_STATUS_PARAMETERS_DONT_MATCH;
}

UserLogStatus UserLogSendSrvHandler::setUserLog(const UserLogEvent& event) {
    // The bounds are checked first, so an oversized text is neither looked up, traced nor measured
    // against a template.
    if (const std::string why = eventOverBounds(event); !why.empty()) return refuse(event, why);

    // An id outside the catalogue, or one whose id or level has no name, is
    // refused: its template is unknown.  The catalogue does not grow.
    const auto known = catalogue_.find(event.userLogID);
    if (known == catalogue_.end()) return refuse(event, "an id outside the catalogue");
    const UserLogCharacteristics& characteristics = known->second;
    // Both names must exist because the trace lines below print them with %s.
    const auto idName = _UserLogID_VALUES_TO_NAMES.find(static_cast<int>(event.userLogID));
    const auto levelName = _UserLogLevel_VALUES_TO_NAMES.find(static_cast<int>(characteristics.userLogLevel));
    if (idName == _UserLogID_VALUES_TO_NAMES.end() || levelName == _UserLogLevel_VALUES_TO_NAMES.end()) {
        return refuse(event, "an id or level without a name");
    }

    // The date is only formatted when level 7 is on. asctime's text ends in a newline, so the
    // "?\n" fallback has one too, and the format adds none.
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
    log_function(7, nullptr, "Log level: %s", levelName->second);
    log_function(7, nullptr, "%d: %s - %s", static_cast<int>(event.userLogID), idName->second,
                 characteristics.userLogDescription.c_str());
    log_function(7, nullptr, "     notifyForSNMP %d notifyForEmail %d notifyForSMS %d",
                 characteristics.notifyForSNMP ? 1 : 0, characteristics.notifyForEmail ? 1 : 0,
                 characteristics.notifyForSMS ? 1 : 0);

    // The trace is written before the parameters are checked, so a rejected event still leaves its
    // template in the log. No rejected event reaches the notification side or the journal.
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
