/*
 * Services between a PSI multiplexer task and the module's managing
 * processes: PSIMuxControlSrv, served by the task on its control port, and
 * PSIMuxNotifySrv, which the task calls on its notification port.
 */

include "general.thrift"
include "dvb_tables.thrift"
include "scrambling.thrift"
include "simulcrypt.thrift"
include "module.thrift"

namespace cpp vornal.thrift.module
namespace py m_PSIMux

/* The whole configuration of one PSI multiplexer task. The optional fields
 * are present only when the managing side supplies them. */
struct PSIMuxConfig {
  1: bool enabled,
  // PAT transport stream id
  2: i32 tsid,
  3: optional dvb_tables.SDT sdtActual,
  // the key only orders the PMTs
  4: map<i32, list<dvb_tables.PMT>> pmts,
  5: optional dvb_tables.NIT nit,
  6: optional dvb_tables.CAT cat,
  7: map<i32, scrambling.ScramblerConfig> scramblerConfigs,
  8: optional list<dvb_tables.LocalTimeOffset> ltolist,
  // UDP port of the output
  9: optional i16 outputPort,
  10: optional list<dvb_tables.SDT> sdtOthers,
  11: optional dvb_tables.MGT mgt,
  12: optional dvb_tables.VCT vct,
  13: general.OutputSignalingStandard oss = general.OutputSignalingStandard.OSS_DVB,
  // selects the offset entry for the ATSC STT
  14: i16 regionId = 0,
  // program number to PMT PID
  15: map<i32, i32> pmtPids,
  16: optional i32 patVersion
}

struct PSIMuxStatus {
  // alarm code to its state
  1: map<i32, i32> alarms,
  2: i32 state = 1
}

/* Every call answers 0 when done; areYouThere answers true. */
service PSIMuxControlSrv {
  i32 setConfig(1: PSIMuxConfig config),
  i32 setEITWorkingMode(1: module.EITWorkingMode eitWorkingMode, 2: list<i32> uniqueSIDList),
  i32 NewEITpf(1: map<i32, map<i32, dvb_tables.EIT>> eittable),
  i32 StopEITpf(1: i16 sid),
  i32 NewEITsch(1: map<i32, map<i32, dvb_tables.EIT>> eittable),
  i32 StopEITsch(1: i16 sid),
  i32 newEMM(1: scrambling.DRMType drm, 2: scrambling.simulCryptData recEMM),
  i32 StopEMM(),
  i32 newECM(1: scrambling.DRMType drm, 2: scrambling.simulCryptData recECM),
  i32 StopECM(),
  i32 newLiveEMM(1: simulcrypt.EMMItem emm),
  i32 stopLiveEMMs(),
  i32 newLiveECM(1: simulcrypt.ECMItem ecm),
  i32 stopLiveECMs(),
  bool areYouThere()
}

service PSIMuxNotifySrv {
  void notifyPSIMuxStatusChanged(1: PSIMuxStatus status),
  void notifyTableMuxTaskStarted()
}
