#pragma once
// Clients of the remultiplexer's control and CAM services, the client of its
// notifications to the database manager, and the handler base of those
// notifications.  Each call opens one loopback connection and closes it
// before returning or throwing; every Thrift exception reaches the caller.
#include <cstdint>
#include <map>
#include <set>

#include "mmi_types.h"
#include "remuxerCamInterface.h"
#include "remuxerControlInterface.h"
#include "remuxerDbmanagerNotify.h"
#include "remuxercam_types.h"
#include "remuxercore_types.h"

constexpr int32_t kRemuxerControlPort = 9280;  // REMUXER_SRV_PORT
constexpr int32_t kRemuxerNotifyPort = 9281;   // REMUXER_NOTIFY_PORT
constexpr int32_t kRemuxerCamPort = 9282;      // REMUXER_CAM_PORT

// remuxerControlInterface, normally on REMUXER_SRV_PORT (9280).
class remuxerControlClient {
public:
    explicit remuxerControlClient(int32_t port) : port(port) {}

    bool setRemuxerConfig(const vornal::thrift::remuxer::remuxerConfig& config);
    void getStatus(vornal::thrift::remuxer::remuxerStatus& status);

protected:
    int32_t port;
};

// remuxerCamInterface, normally on REMUXER_CAM_PORT (9282).
class remuxerCamClient {
public:
    explicit remuxerCamClient(int32_t port) : port(port) {}

    bool RequestCAMReset(int32_t cID, bool userRequested);
    int32_t mmiStartSession(int32_t cID);
    int32_t mmiEndSession(int32_t cID, int32_t sessionHandle);
    int32_t mmiSendResponse(int32_t cID, int32_t sessionHandle, const vornal::thrift::mmi::MMIResponse& mmiResponse);
    void mmiGetScreen(vornal::thrift::mmi::MMIScreen& screen, int32_t cID, int32_t sessionHandle);
    void getStatus(vornal::thrift::remuxer::CamStatus& status);

protected:
    int32_t port;
};

// remuxerDbmanagerNotify, normally on REMUXER_NOTIFY_PORT (9281): the
// remultiplexer's notifications to the database manager.
class remuxerDbmanagerNotifyClient {
public:
    explicit remuxerDbmanagerNotifyClient(int32_t port) : port(port) {}

    void notifyRemuxerStarted();
    void newRemuxerStatus(const vornal::thrift::remuxer::remuxerStatus& status);
    void newRemuxerBitrates(const vornal::thrift::remuxer::remuxerBitrates& bitrates);
    void addPidRemappings(const std::map<int16_t, vornal::thrift::remuxer::remuxedPID>& newRemappings);
    void clearPidRemappings(const std::set<int16_t>& clearedRemappings);
    void addServiceRemappings(const std::map<int16_t, vornal::thrift::remuxer::remuxedService>& newRemappings);
    void clearServiceRemappings(const std::set<int16_t>& clearedRemappings);
    void clearAllRemappingsFromInput(int32_t inputLogicalID);
    void clearAllRemappings();

protected:
    int32_t port;
};

// Handler base of remuxerDbmanagerNotify; the deriving class sets the port
// it serves on and implements the nine notifications.
class remuxerDbmanagerNotify : public virtual vornal::thrift::remuxer::remuxerDbmanagerNotifyIf {
public:
    explicit remuxerDbmanagerNotify(int32_t port = -1) : notifyPort(port) {}
    ~remuxerDbmanagerNotify() override = default;

protected:
    int32_t notifyPort;
};
