/*
 * Forwards calls to three remultiplexer interfaces: configuration and status, CAM control, and the
 * dbmanager notification interface. Each wrapper opens a loopback connection to its object's port
 * for the one call and passes arguments and results through unchanged. The CAM wrappers pass a cID
 * with each call to name the CAM. Methods with a struct result fill the caller's reference instead
 * of returning a value.
 */
#include "moduleipc/remuxer_clients.h"

#include "loopback_call.h"

using namespace vornal::thrift;

// The boolean comes straight from the service; a failed connection or call surfaces as whatever
// the generated client throws, because nothing here catches it.
bool remuxerControlClient::setRemuxerConfig(const remuxer::remuxerConfig& config) {
    LOOPBACK_CLIENT(c, remuxer::remuxerControlInterfaceClient, port);
    return c.setRemuxerConfig(config);
}

void remuxerControlClient::getStatus(remuxer::remuxerStatus& status) {
    LOOPBACK_CLIENT(c, remuxer::remuxerControlInterfaceClient, port);
    c.getStatus(status);
}

bool remuxerCamClient::RequestCAMReset(int32_t cID, bool userRequested) {
    LOOPBACK_CLIENT(c, remuxer::remuxerCamInterfaceClient, port);
    return c.RequestCAMReset(cID, userRequested);
}

int32_t remuxerCamClient::mmiStartSession(int32_t cID) {
    LOOPBACK_CLIENT(c, remuxer::remuxerCamInterfaceClient, port);
    return c.mmiStartSession(cID);
}

int32_t remuxerCamClient::mmiEndSession(int32_t cID, int32_t sessionHandle) {
    LOOPBACK_CLIENT(c, remuxer::remuxerCamInterfaceClient, port);
    return c.mmiEndSession(cID, sessionHandle);
}

int32_t remuxerCamClient::mmiSendResponse(int32_t cID, int32_t sessionHandle, const mmi::MMIResponse& mmiResponse) {
    LOOPBACK_CLIENT(c, remuxer::remuxerCamInterfaceClient, port);
    return c.mmiSendResponse(cID, sessionHandle, mmiResponse);
}

// The output object comes first in the argument list, as in every struct-returning call of the
// generated clients.
void remuxerCamClient::mmiGetScreen(mmi::MMIScreen& screen, int32_t cID, int32_t sessionHandle) {
    LOOPBACK_CLIENT(c, remuxer::remuxerCamInterfaceClient, port);
    c.mmiGetScreen(screen, cID, sessionHandle);
}

void remuxerCamClient::getStatus(remuxer::CamStatus& status) {
    LOOPBACK_CLIENT(c, remuxer::remuxerCamInterfaceClient, port);
    c.getStatus(status);
}

void remuxerDbmanagerNotifyClient::notifyRemuxerStarted() {
    LOOPBACK_CLIENT(c, remuxer::remuxerDbmanagerNotifyClient, port);
    c.notifyRemuxerStarted();
}

void remuxerDbmanagerNotifyClient::newRemuxerStatus(const remuxer::remuxerStatus& status) {
    LOOPBACK_CLIENT(c, remuxer::remuxerDbmanagerNotifyClient, port);
    c.newRemuxerStatus(status);
}

void remuxerDbmanagerNotifyClient::newRemuxerBitrates(const remuxer::remuxerBitrates& bitrates) {
    LOOPBACK_CLIENT(c, remuxer::remuxerDbmanagerNotifyClient, port);
    c.newRemuxerBitrates(bitrates);
}

// The add calls send full remapping records keyed by int16_t, while the clear calls send only a
// set of int16_t keys.
void remuxerDbmanagerNotifyClient::addPidRemappings(const std::map<int16_t, remuxer::remuxedPID>& newRemappings) {
    LOOPBACK_CLIENT(c, remuxer::remuxerDbmanagerNotifyClient, port);
    c.addPidRemappings(newRemappings);
}

void remuxerDbmanagerNotifyClient::clearPidRemappings(const std::set<int16_t>& clearedRemappings) {
    LOOPBACK_CLIENT(c, remuxer::remuxerDbmanagerNotifyClient, port);
    c.clearPidRemappings(clearedRemappings);
}

void remuxerDbmanagerNotifyClient::addServiceRemappings(
    const std::map<int16_t, remuxer::remuxedService>& newRemappings) {
    LOOPBACK_CLIENT(c, remuxer::remuxerDbmanagerNotifyClient, port);
    c.addServiceRemappings(newRemappings);
}

void remuxerDbmanagerNotifyClient::clearServiceRemappings(const std::set<int16_t>& clearedRemappings) {
    LOOPBACK_CLIENT(c, remuxer::remuxerDbmanagerNotifyClient, port);
    c.clearServiceRemappings(clearedRemappings);
}

void remuxerDbmanagerNotifyClient::clearAllRemappingsFromInput(int32_t inputLogicalID) {
    LOOPBACK_CLIENT(c, remuxer::remuxerDbmanagerNotifyClient, port);
    c.clearAllRemappingsFromInput(inputLogicalID);
}

void remuxerDbmanagerNotifyClient::clearAllRemappings() {
    LOOPBACK_CLIENT(c, remuxer::remuxerDbmanagerNotifyClient, port);
    c.clearAllRemappings();
}
