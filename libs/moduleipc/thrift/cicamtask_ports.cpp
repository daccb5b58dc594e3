/*
 * Maps a CAM input index to the fixed port of its control or notification service, and forwards
 * each control call to the service at port over a loopback connection opened for that one call.
 * Only indexes 1 and 2 are mapped; any other throws std::out_of_range, so a bad index is never
 * turned into a port. Each wrapper passes its arguments and the generated client's result through
 * unchanged, and nothing here catches what the generated client throws.
 */
#include "moduleipc/cicamtask_ports.h"

#include <stdexcept>
#include <string>

#include "loopback_call.h"

using namespace vornal::thrift;

// Index 1 gives 9500 and index 2 gives 9510; 0, 3 or any other value throws, with the message
// naming the index.
int cicamtaskCamControlClient::setCamControlThriftPort(unsigned int index) {
    if (index == 1) return 9500;  // CM_CAM0_SRV_PORT
    if (index == 2) return 9510;  // CM_CAM1_SRV_PORT
    throw std::out_of_range("invalid cicamtask control input index " + std::to_string(index));
}

int cicamtaskCamNotify::setCamNotifyThriftPort(unsigned int index) {
    if (index == 1) return 9520;  // CM_CAM0_NOTIFY_PORT
    if (index == 2) return 9530;  // CM_CAM1_NOTIFY_PORT
    throw std::out_of_range("invalid cicamtask notify input index " + std::to_string(index));
}

// Every control call below connects to the member port, never to a port derived from its
// arguments.
#define CI_CLIENT(c) LOOPBACK_CLIENT(c, ci_module::cm_CIControlSrvClient, port)

void cicamtaskCamControlClient::getCAMStatus(ci_module::CiCamTaskStatus& status) {
    CI_CLIENT(c);
    c.getCAMStatus(status);
}

int32_t cicamtaskCamControlClient::getCiHardware() {
    CI_CLIENT(c);
    return static_cast<int32_t>(c.getCiHardware());
}

void cicamtaskCamControlClient::DescramblingAlarmState(bool active) {
    CI_CLIENT(c);
    c.DescramblingAlarmState(active);
}

bool cicamtaskCamControlClient::RequestCAMReset(bool userRequest) {
    CI_CLIENT(c);
    return c.RequestCAMReset(userRequest);
}

bool cicamtaskCamControlClient::ClearCAPMTList(int16_t ssnb) {
    CI_CLIENT(c);
    return c.ClearCAPMTList(ssnb);
}

bool cicamtaskCamControlClient::NewCAPMTList(int16_t ssnb, const std::map<int32_t, ci_module::CAPMT>& CAPMTlist) {
    CI_CLIENT(c);
    return c.NewCAPMTList(ssnb, CAPMTlist);
}

bool cicamtaskCamControlClient::AddCAPMT(int16_t ssnb, const ci_module::CAPMT& newCAPMT) {
    CI_CLIENT(c);
    return c.AddCAPMT(ssnb, newCAPMT);
}

bool cicamtaskCamControlClient::UpdateCAPMT(int16_t ssnb, const ci_module::CAPMT& updatedCAPMT) {
    CI_CLIENT(c);
    return c.UpdateCAPMT(ssnb, updatedCAPMT);
}

int32_t cicamtaskCamControlClient::mmiStartSession() {
    CI_CLIENT(c);
    return c.mmiStartSession();
}

int32_t cicamtaskCamControlClient::mmiEndSession(int32_t sessionHandle) {
    CI_CLIENT(c);
    return c.mmiEndSession(sessionHandle);
}

int32_t cicamtaskCamControlClient::mmiSendResponse(int32_t sessionHandle, const mmi::MMIResponse& mmiResponse) {
    CI_CLIENT(c);
    return c.mmiSendResponse(sessionHandle, mmiResponse);
}
