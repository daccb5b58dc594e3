#pragma once
// The user-log configuration service (port 11001): recipients and time zone,
// forwarded to the service core.
#include "UserLogConfigSrv.h"
#include "userlog_manager.h"

namespace vornal {
namespace EventLogTask {

class UserLogConfigSrvHandler : virtual public thrift::userlogs::UserLogConfigSrvIf {
public:
    explicit UserLogConfigSrvHandler(UserLogManagerHolder* core) : core_(core) {}
    ~UserLogConfigSrvHandler() override = default;

    void setUserLogConfig(const thrift::userlogs::UserLogConfig& config) override {
        (*core_)->setUserLogConfig(config);
    }
    void getUserLogConfig(thrift::userlogs::UserLogConfig& config) override { (*core_)->getUserLogConfig(config); }
    void setTimeZone(const std::string& timeZone) override { (*core_)->setTimeZone(std::string(timeZone)); }

private:
    UserLogManagerHolder* core_;
};

}  // namespace EventLogTask
}  // namespace vornal
