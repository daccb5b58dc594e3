#pragma once
// The user-log send service (port 11000): every module's events are checked
// against the catalogue, traced in the log, handed to the notification side
// and stored in the journal.
#include <map>
#include <string>

#include "UserLogSendSrv.h"
#include "userlog_manager.h"

namespace vornal {
namespace EventLogTask {

// How an event's parameters fit the placeholders ("{{name}}") of its
// template: 1 they fit, 2 more parameters than placeholders while every name
// is a placeholder, 3 fewer parameters than placeholders, 4 a parameter
// that names no placeholder.  Only names and counts are examined.
int checkParameters(std::string description, thrift::userlogs::UserLogEvent event);

class UserLogSendSrvHandler : virtual public thrift::userlogs::UserLogSendSrvIf {
public:
    explicit UserLogSendSrvHandler(UserLogManagerHolder* core);
    // With a catalogue of the caller's in place of the interface's own.
    UserLogSendSrvHandler(UserLogManagerHolder* core,
                          std::map<thrift::userlogs::UserLogID, thrift::userlogs::UserLogCharacteristics> catalogue);
    ~UserLogSendSrvHandler() override = default;

    // A UserLogStatus value; throws DBError when the journal fails, and
    // std::out_of_range ("map::at") for an id or level without a name.
    thrift::userlogs::UserLogStatus setUserLog(const thrift::userlogs::UserLogEvent& event) override;

    size_t catalogueSize() const { return catalogue_.size(); }

private:
    UserLogManagerHolder* core_;
    std::map<thrift::userlogs::UserLogID, thrift::userlogs::UserLogCharacteristics> catalogue_;
};

}  // namespace EventLogTask
}  // namespace vornal
