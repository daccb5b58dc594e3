#pragma once
// The PSI multiplexer task of one output or CAM: its control service and the
// port of its notifications.
//
//   kind   control        notification    indexes
//   RF     9700-9731      9732-9763       1-32
//   MPTS   9764-9795      9796-9827       1-32
//   SPTS   9828-9955      9956-10083      1-128
//   CAM    10100-10107    10108-10115     1-8
#include <cstdint>
#include <map>
#include <vector>

#include "PSIMuxControlSrv.h"
#include "PSIMuxNotifySrv.h"
#include "dvb_tables_types.h"
#include "m_PSIMux_types.h"
#include "module_types.h"
#include "scrambling_types.h"
#include "simulcrypt_types.h"

// Kind of output a task serves: 1 MPTS, 2 SPTS, 3 CAM, any other value RF.
enum psi_target_type_t { PSI_TARGET_RF = 0, PSI_TARGET_MPTS = 1, PSI_TARGET_SPTS = 2, PSI_TARGET_CAM = 3 };

class PSIMuxControlSrvClient {
public:
    // Throws std::out_of_range for an index outside the kind's range.
    PSIMuxControlSrvClient(unsigned index, psi_target_type_t type);

    static int setPSIMuxControlThriftPort(unsigned index, psi_target_type_t type);

    int32_t setConfig(const vornal::thrift::module::PSIMuxConfig& config);
    void setEITWorkingMode(vornal::thrift::module::EITWorkingMode eitWorkingMode,
                           const std::vector<int32_t>& uniqueSIDList);
    int32_t NewEITpf(const std::map<int32_t, std::map<int32_t, vornal::thrift::dvb_tables::EIT>>& eittable);
    void StopEITpf(int16_t sid);
    int32_t NewEITsch(const std::map<int32_t, std::map<int32_t, vornal::thrift::dvb_tables::EIT>>& eittable);
    void StopEITsch(int16_t sid);
    void newEMM(vornal::thrift::general::DRMType drm, const vornal::thrift::general::simulCryptData& recEMM);
    void StopEMM();
    void newECM(vornal::thrift::general::DRMType drm, const vornal::thrift::general::simulCryptData& recECM);
    void StopECM();
    void newLiveEMM(const vornal::thrift::simulcrypt::EMMItem& emm);
    void stopLiveEMMs();
    void newLiveECM(const vornal::thrift::simulcrypt::ECMItem& ecm);
    void stopLiveECMs();
    bool areYouThere();

    int32_t port;
};

// Handler base of the notifications of one task.
class PSIMuxNotify : public virtual vornal::thrift::module::PSIMuxNotifySrvIf {
public:
    // Throws std::out_of_range for an index outside the kind's range.
    PSIMuxNotify(unsigned index, psi_target_type_t type) : port(setPSIMuxNotifyThriftPort(index, type)) {}
    ~PSIMuxNotify() override = default;

    static int setPSIMuxNotifyThriftPort(unsigned index, psi_target_type_t type);

    int32_t port;
};
