/*
 * The CI task: its control service, served once per CAM slot
 * (CM_CAM0_SRV_PORT, CM_CAM1_SRV_PORT), and its oneway notifications, sent
 * per slot to CM_CAM0_NOTIFY_PORT and CM_CAM1_NOTIFY_PORT.
 */

include "general.thrift"
include "ci_common.thrift"
include "mmi.thrift"

namespace cpp vornal.thrift.ci_module
namespace py cm_ci

enum ciHardware {
  HW_IS_UNKNOWN = 0,
  HW_IS_CIMAX_PLUS = 1,
  HW_IS_CAMIF_LATTICE = 2
}

/* One CA_PMT object: the ca_pmt APDU body from the list management byte on,
 * without tag and length. */
struct CAPMT {
  1: i16 programNumber,
  2: i8 nStreams = 0,
  3: binary CAPMTdata
}

struct CiCamTaskStatus {
  1: set<general.AlarmCode> alarms,
  2: ci_common.CAMStatus camStatus,
  // Mbit/s as the CI bridge reports it
  3: i8 camBitrate
}

service cm_CIControlSrv {
  CiCamTaskStatus getCAMStatus(),
  ciHardware getCiHardware(),
  void DescramblingAlarmState(1: bool active),
  bool RequestCAMReset(1: bool userRequest),
  bool ClearCAPMTList(1: i16 ssnb),
  bool NewCAPMTList(1: i16 ssnb, 2: map<i32, CAPMT> CAPMTlist),
  bool AddCAPMT(1: i16 ssnb, 2: CAPMT newCAPMT),
  bool UpdateCAPMT(1: i16 ssnb, 2: CAPMT updatedCAPMT),
  i32 mmiStartSession(),
  i32 mmiEndSession(1: i32 sessionHandle),
  i32 mmiSendResponse(1: i32 sessionHandle, 2: mmi.MMIResponse mmiResponse),
  bool areYouThere()
}

service cm_CINotifySrv {
  oneway void notifyCAMStatusChanged(1: CiCamTaskStatus statusCAM),
  oneway void notifyNewMMIScreen(1: i32 sessionHandle, 2: mmi.MMIScreen mmiScreen),
  oneway void notifyMMISessionClosedByCAM(1: i32 sessionHandle),
  oneway void notifyCloseAllMMISessions(),
  // Mbit/s
  oneway void notifyBitrateChange(1: i8 newBitrate)
}
