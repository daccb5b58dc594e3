#pragma once
// The CI control service: one cm_CIControlSrv server per slot (slot 0 on
// 9500, slot 1 on 9510), each running the slot manager's operations for its
// own slot.
#include <cstdint>

#include "cm_CIControlSrv.h"

class cm_CIControlSrvHandler : public virtual vornal::thrift::ci_module::cm_CIControlSrvIf {
public:
    explicit cm_CIControlSrvHandler(int32_t slot) : slot_(slot) {}
    ~cm_CIControlSrvHandler() override {}

    void getCAMStatus(vornal::thrift::ci_module::CiCamTaskStatus& _return) override;
    vornal::thrift::ci_module::ciHardware getCiHardware() override;
    void DescramblingAlarmState(const bool active) override;
    bool RequestCAMReset(const bool userRequest) override;
    bool ClearCAPMTList(const int16_t ssnb) override;
    bool NewCAPMTList(const int16_t ssnb,
                      const std::map<int32_t, vornal::thrift::ci_module::CAPMT>& CAPMTlist) override;
    bool AddCAPMT(const int16_t ssnb, const vornal::thrift::ci_module::CAPMT& newCAPMT) override;
    bool UpdateCAPMT(const int16_t ssnb, const vornal::thrift::ci_module::CAPMT& updatedCAPMT) override;
    int32_t mmiStartSession() override;
    int32_t mmiEndSession(const int32_t sessionHandle) override;
    int32_t mmiSendResponse(const int32_t sessionHandle, const vornal::thrift::mmi::MMIResponse& mmiResponse) override;
    bool areYouThere() override;

private:
    int32_t slot_;
};

// The control port of a slot: 9500 for slot 0, 9510 for slot 1, -1 otherwise.
int control_port(int32_t slot);

// Starts both servers on threads named "ciSrv0" and "ciSrv1", listening on
// 127.0.0.1.  0 when both threads were started, -1 when starting one failed
// (a server already started keeps serving).  A port that cannot be bound is
// logged; the other slot's server goes on.  The servers live as long as the
// process.
int start_control_servers();

// Waits up to timeoutMs until both servers listen; whether they do.
bool control_servers_listening(int timeoutMs);
