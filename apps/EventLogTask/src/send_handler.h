#pragma once
// The user-log send service (port 11000): every module's events are checked
// against the catalogue, traced in the log, handed to the notification side
// and stored in the journal.
#include <map>
#include <string>

#include "UserLogSendSrv.h"
#include "refusal_log.h"
#include "userlog_manager.h"

namespace vornal {
namespace EventLogTask {

// Longest parameter name, parameter value and slot text an event may carry
// (bytes).  The catalogue's values are names and numbers and a module names
// itself in a few characters: 1 KiB is plenty for any of them, and it keeps
// every row of the journal small.
constexpr size_t kMaxUserLogTextBytes = 1024;
// Most parameters an event may carry; no template of the catalogue has more
// than four placeholders.
constexpr size_t kMaxUserLogParameters = 32;

// How an event's parameters fit the placeholders ("{{name}}") of its
// template: 1 they fit, 2 more parameters than placeholders while every name
// is a placeholder, 3 fewer parameters than placeholders, 4 a parameter
// that names no placeholder.  Only names and counts are examined.
int checkParameters(std::string description, thrift::userlogs::UserLogEvent event);

// Why an event is over the bounds above; empty when it is within them.
std::string eventOverBounds(const thrift::userlogs::UserLogEvent& event);

class UserLogSendSrvHandler : virtual public thrift::userlogs::UserLogSendSrvIf {
public:
    explicit UserLogSendSrvHandler(UserLogManagerHolder* core);
    // With a catalogue of the caller's in place of the interface's own.
    UserLogSendSrvHandler(UserLogManagerHolder* core,
                          std::map<thrift::userlogs::UserLogID, thrift::userlogs::UserLogCharacteristics> catalogue);
    ~UserLogSendSrvHandler() override = default;

    // A UserLogStatus value; throws DBError when the journal fails.  An
    // event over the bounds above, or with an id (or level) outside the
    // catalogue, is refused with USER_LOG_STATUS_PARAMETERS_DONT_MATCH and
    // a log line (once per peer and minute); nothing of it is kept.
    thrift::userlogs::UserLogStatus setUserLog(const thrift::userlogs::UserLogEvent& event) override;

    size_t catalogueSize() const { return catalogue_.size(); }

private:
    UserLogManagerHolder* core_;
    std::map<thrift::userlogs::UserLogID, thrift::userlogs::UserLogCharacteristics> catalogue_;
    RefusalLog refusals_;

    thrift::userlogs::UserLogStatus refuse(const thrift::userlogs::UserLogEvent& event, const std::string& why);
};

}  // namespace EventLogTask
}  // namespace vornal
