#include "headendcommon/userlog.h"

#include <ctime>
#include <utility>

#include <constants/platform.h>
#include <platform/userlogs.h>

#include "general_types.h"
#include "headendcommon/identity.h"

namespace vornal {

// The master is the controller's own module; its chassis host name is the
// slot host prefix followed by the controller's slot text.
const std::string USER_LOG_MASTER_HOST = PREFIX_SLOT_HOST + TEXT_CONTROLLER_SLOT;

int sendUserLogToMaster(thrift::userlogs::UserLogID id,
                        thrift::userlogs::UserLogParameters& parameters, std::string slot,
                        int timeout1, int timeout2, int timeout3) {
    int r = 0;
    try {
        if (slot.empty()) slot = getHostnameFromSysfs(true);

        thrift::userlogs::UserLogEvent event;
        event.userLogID = id;
        event.timestamp = static_cast<int64_t>(time(nullptr));
        event.slot = std::move(slot);
        event.userLogParameters = std::move(parameters);

        r = qzuserlogs::sendLog(event, USER_LOG_MASTER_HOST.c_str(),
                                thrift::general::DefaultPorts::USER_LOGS_SEND_SRV_PORT, timeout1,
                                timeout2, timeout3);
    } catch (...) {
        r = -1;  // the sender throws nothing; only an allocation can fail here
    }
    return r == 1 ? 0 : -10 - r;
}

}  // namespace vornal
