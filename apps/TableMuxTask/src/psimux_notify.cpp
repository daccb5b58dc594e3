// The started notice and the status notifier of the PSI multiplexer task.
#include "psimux_notify.h"

#include <thrift/Thrift.h>

#include <moduleipc/thrift_utils.h>
#include <platform/log.h>

namespace vornal {
namespace thrift {

using NotifyClient = utils::SimpleClient<module::PSIMuxNotifySrvClient>;

// Opens a one-shot client to the loopback host on notifyPort and sends the started notice. Returns
// true only when that call returns. A Thrift exception is logged and gives false; any other
// exception leaves the function.
bool notifyStarted(int32_t notifyPort) {
    try {
        NotifyClient client(utils::kLoopbackHost, notifyPort, false, 1000, 1000, 1000);
        client.notifyTableMuxTaskStarted();
        return true;
    } catch (const apache::thrift::TException& e) {
        log_function(3, 0, "notifyTableMuxTaskStarted client EXCEPTION: %s", e.what());
    }
    return false;
}

// Port 0 is refused and leaves the previous port in place.
bool PSIMuxStatusNotifier::setNotificationPort(uint16_t port) {
    if (port == 0) {
        log_function(4, 0, "Zero notification port!");
        return false;
    }
    notificationPort = port;
    return true;
}

bool PSIMuxStatusNotifier::publish(const module::PSIMuxStatus& newStatus) {
    // Stored before the port check, so status holds the latest value even when it could not be
    // sent.
    status = newStatus;
    if (notificationPort == 0) {
        log_function(4, 0, "Notification Port not set.");
        return false;
    }
    try {
        // A fresh client is built on every publish, with 0 passed where notifyStarted passes 1000.
        NotifyClient client(utils::kLoopbackHost, notificationPort, false, 0, 0, 0);
        client.notifyPSIMuxStatusChanged(status);
        log_function(7, 0, "MainTask notified from PSIMux!!!");
        return true;
    } catch (const apache::thrift::TException& e) {
        log_function(3, 0, "Can't access to Notify server. EXCEPTION: %s", e.what());
    }
    return false;
}

}  // namespace thrift
}  // namespace vornal
