/*
 * An output PSI-mux task serving several output services, each named by a
 * unique service id: its status, the configuration of each service, and its
 * control and notification services.
 */

include "general.thrift"
include "dvb_tables.thrift"
include "scrambling.thrift"
include "simulcrypt.thrift"
include "module.thrift"

namespace cpp vornal.thrift.module
namespace py m_OPSIMux

enum OTableMuxTaskState {
  OPSI_MUX_UNKNOWN = 0,
  OPSI_MUX_OK = 1,
  OPSI_MUX_NOK = 2
}

struct OTableMuxTaskStatus {
  1: set<general.AlarmCode> alarms,
  2: OTableMuxTaskState state
}

struct OPSIMuxSrvConfig {
  1: string serviceName,
  2: general.OutputAddress outputAddress,
  3: i32 outputSlot,
  4: dvb_tables.DVBOutputTables dvbOutputTables,
  5: optional list<dvb_tables.LocalTimeOffset> ltolist,
  6: map<scrambling.DRMType, scrambling.ScramblerConfig> scramblerConfigs,
  7: general.OutputSignalingStandard oss = general.OutputSignalingStandard.OSS_DVB,
  8: i16 regionId = 0
}

/* The unique service id of a call names no service of the task. */
exception ServiceIDNotFound {
}

service OTableMuxTaskControlSrv {
  // keyed by unique service id
  bool setConfig(1: map<i32, OPSIMuxSrvConfig> opsiMuxConfig),
  void setEITWorkingMode(1: module.EITWorkingMode eitWorkingMode, 2: list<i32> uniqueSIDList),
  i32 NewEITpf(1: map<i32, map<i32, dvb_tables.EIT>> eittable)
      throws (1: ServiceIDNotFound serviceIDNotFound),
  void StopEITpf(1: i32 uniqueSID) throws (1: ServiceIDNotFound serviceIDNotFound),
  i32 NewEITsch(1: map<i32, map<i32, dvb_tables.EIT>> eittable)
      throws (1: ServiceIDNotFound serviceIDNotFound),
  void StopEITsch(1: i32 uniqueSID) throws (1: ServiceIDNotFound serviceIDNotFound),
  void newDRMConfig(1: i32 uniqueSID, 2: scrambling.ScramblerConfig scramblerConfig)
      throws (1: ServiceIDNotFound serviceIDNotFound),
  void newEMM(1: i32 uniqueSID, 2: scrambling.DRMType drm, 3: scrambling.simulCryptData recEMM)
      throws (1: ServiceIDNotFound serviceIDNotFound),
  void StopEMM(1: i32 uniqueSID) throws (1: ServiceIDNotFound serviceIDNotFound),
  void newECM(1: i32 uniqueSID, 2: scrambling.DRMType drm, 3: scrambling.simulCryptData recECM)
      throws (1: ServiceIDNotFound serviceIDNotFound),
  void StopECM(1: i32 uniqueSID) throws (1: ServiceIDNotFound serviceIDNotFound),
  void newLiveEMM(1: i32 uniqueSID, 2: simulcrypt.EMMItem emm)
      throws (1: ServiceIDNotFound serviceIDNotFound),
  void stopLiveEMMs(1: i32 uniqueSID) throws (1: ServiceIDNotFound serviceIDNotFound),
  void newLiveECM(1: i32 uniqueSID, 2: simulcrypt.ECMItem ecm)
      throws (1: ServiceIDNotFound serviceIDNotFound),
  void stopLiveECMs(1: i32 uniqueSID) throws (1: ServiceIDNotFound serviceIDNotFound),
  bool areYouThere()
}

service OTableMuxTaskNotifySrv {
  void notifyOPSIMuxStatusChanged(1: OTableMuxTaskStatus status),
  void notifyOTableMuxTaskStarted()
}
