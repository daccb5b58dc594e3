#pragma once
// The database manager's two loopback services: its control service on
// DBMANAGER_SRV_PORT (8000) and the notifications it sends to the status
// collector on DBMANAGER_NOTIFY_PORT (8001).  Clients open one connection
// per call and let every Thrift exception through.
#include <cstdint>

#include "controller_types.h"
#include "dbmanagerControlInterface.h"
#include "dbmanagerEsclavoNotify.h"
#include "remuxercore_types.h"

constexpr int32_t kDbmanagerControlPort = 8000;  // DBMANAGER_SRV_PORT
constexpr int32_t kDbmanagerNotifyPort = 8001;   // DBMANAGER_NOTIFY_PORT

class dbmanagerControlClient {
public:
    void getRemuxerStatus(vornal::thrift::remuxer::remuxerStatus& status);
};

class dbmanagerNotifyClient {
public:
    void notifyDbmanagerStarted();
    void newRemuxerStatusForController(const vornal::thrift::remuxer::remuxerStatus& status);
    void newBitratesForController(const vornal::thrift::remuxer::remuxerBitrates& bitrates);
};

// Handler bases: the database manager implements the control service, the
// status collector the notifications.
class dbmanagerControlServer : public virtual vornal::thrift::controller::dbmanagerControlInterfaceIf {};

class dbmanagerNotifyServer : public virtual vornal::thrift::controller::dbmanagerEsclavoNotifyIf {};
