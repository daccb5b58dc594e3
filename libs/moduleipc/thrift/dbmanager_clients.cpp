/*
 * Forwards the dbmanager control query and its three notifications, each over a loopback
 * connection opened for that one call.
 */
#include "moduleipc/dbmanager_clients.h"

#include "loopback_call.h"

using namespace vornal::thrift;

void dbmanagerControlClient::getRemuxerStatus(remuxer::remuxerStatus& status) {
    // These wrappers use the fixed constants kDbmanagerControlPort and kDbmanagerNotifyPort rather
    // than a per-object port, so every instance reaches the same service.
    LOOPBACK_CLIENT(c, controller::dbmanagerControlInterfaceClient, kDbmanagerControlPort);
    c.getRemuxerStatus(status);
}

void dbmanagerNotifyClient::notifyDbmanagerStarted() {
    LOOPBACK_CLIENT(c, controller::dbmanagerEsclavoNotifyClient, kDbmanagerNotifyPort);
    c.notifyDbmanagerStarted();
}

void dbmanagerNotifyClient::newRemuxerStatusForController(const remuxer::remuxerStatus& status) {
    LOOPBACK_CLIENT(c, controller::dbmanagerEsclavoNotifyClient, kDbmanagerNotifyPort);
    c.newRemuxerStatusForController(status);
}

void dbmanagerNotifyClient::newBitratesForController(const remuxer::remuxerBitrates& bitrates) {
    LOOPBACK_CLIENT(c, controller::dbmanagerEsclavoNotifyClient, kDbmanagerNotifyPort);
    c.newBitratesForController(bitrates);
}
