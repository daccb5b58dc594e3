#pragma once
// The CI task's per-slot services: control on 9500 (CAM 1) and 9510 (CAM 2),
// notifications to 9520 and 9530.
#include <cstdint>
#include <map>

#include "cm_CIControlSrv.h"
#include "cm_CINotifySrv.h"
#include "cm_ci_types.h"
#include "mmi_types.h"

class cicamtaskCamControlClient {
public:
    // Throws std::out_of_range for a CAM index other than 1 or 2.
    explicit cicamtaskCamControlClient(unsigned int index) : port(setCamControlThriftPort(index)) {}

    static int setCamControlThriftPort(unsigned int index);

    void getCAMStatus(vornal::thrift::ci_module::CiCamTaskStatus& status);
    int32_t getCiHardware();
    void DescramblingAlarmState(bool active);
    bool RequestCAMReset(bool userRequest);
    bool ClearCAPMTList(int16_t ssnb);
    bool NewCAPMTList(int16_t ssnb, const std::map<int32_t, vornal::thrift::ci_module::CAPMT>& CAPMTlist);
    bool AddCAPMT(int16_t ssnb, const vornal::thrift::ci_module::CAPMT& newCAPMT);
    bool UpdateCAPMT(int16_t ssnb, const vornal::thrift::ci_module::CAPMT& updatedCAPMT);
    int32_t mmiStartSession();
    int32_t mmiEndSession(int32_t sessionHandle);
    int32_t mmiSendResponse(int32_t sessionHandle, const vornal::thrift::mmi::MMIResponse& mmiResponse);

    int32_t port;
};

// Handler base of one slot's notifications; the deriving process serves it
// on port through a cm_CINotifySrvProcessor.
class cicamtaskCamNotify : public virtual vornal::thrift::ci_module::cm_CINotifySrvIf {
public:
    // Throws std::out_of_range for a CAM index other than 1 or 2.
    explicit cicamtaskCamNotify(unsigned int index) : port(setCamNotifyThriftPort(index)) {}
    ~cicamtaskCamNotify() override = default;

    static int setCamNotifyThriftPort(unsigned int index);

protected:
    int32_t port;
};
