#pragma once
// The task's notices to the module's main task: the started notice and the
// status notifier (which nothing in the task triggers).
#include <cstdint>

#include "PSIMuxNotifySrv.h"
#include "m_PSIMux_types.h"

namespace vornal {
namespace thrift {

// Calls notifyTableMuxTaskStarted() on 127.0.0.1:notifyPort (1 s time-outs).
// A failure is logged at level 3; false then.
bool notifyStarted(int32_t notifyPort);

class PSIMuxStatusNotifier {
public:
    bool setNotificationPort(uint16_t port);
    bool publish(const module::PSIMuxStatus& newStatus);

    module::PSIMuxStatus status;
    uint16_t notificationPort = 0;
};

}  // namespace thrift
}  // namespace vornal
