#pragma once
// The main task's end of the CI task's notifications: cm_CINotifySrv on the
// notify port of each CAM slot (9520, 9530).  Every call becomes one JSON
// line of CI_NOTIFY_JOURNAL:
//   {"port":9520,"call":"notifyCAMStatusChanged","arguments":{...},"steady_ns":...}
// steady_ns is the host's steady clock when the call arrived.
#include <atomic>
#include <memory>
#include <string>

#include <moduleipc/cicamtask_ports.h>

namespace modulesim {

class CiNotify : public cicamtaskCamNotify {
public:
    // index: 1 or 2 (the slot + 1); throws std::out_of_range otherwise.
    explicit CiNotify(unsigned index) : cicamtaskCamNotify(index) {}

    void notifyCAMStatusChanged(const vornal::thrift::ci_module::CiCamTaskStatus& statusCAM) override;
    void notifyNewMMIScreen(const int32_t sessionHandle, const vornal::thrift::mmi::MMIScreen& mmiScreen) override;
    void notifyMMISessionClosedByCAM(const int32_t sessionHandle) override;
    void notifyCloseAllMMISessions() override;
    void notifyBitrateChange(const int8_t newBitrate) override;

    int32_t notifyPort() const { return port; }
    int calls() const { return calls_; }

private:
    void journal(const std::string& call, const std::string& argumentsJson);
    std::atomic<int> calls_{0};
};

}  // namespace modulesim
