/*
 * A DVB simulcrypt head-end: ECM and EMM generators, scrambling control
 * groups, access criteria and ECM streams with their configuration and
 * status, the signalling of the groups, and the items the head-end produces
 * (control words, EMMs, ECMs).
 */

include "scrambling.thrift"

namespace cpp vornal.thrift.simulcrypt
namespace py simulcrypt

enum ECMGState {
  ECMG_STATE_OK = 0,
  ECMG_STATE_ERROR = 1
}

enum ECMStreamState {
  ECM_STREAM_STATE_OK = 0,
  ECM_STREAM_STATE_ERROR = 1
}

enum EMMGState {
  EMMG_STATE_OK = 0,
  EMMG_STATE_ERROR = 1
}

struct ECMGConfig {
  1: i16 ecmgID,
  2: string name,
  3: string superCASID,
  4: string ipAddress,
  5: i16 port
}

struct ECMGStatus {
  1: ECMGConfig ecmgConfig,
  2: ECMGState ecmgState
}

struct SCGConfig {
  1: i16 scgID,
  2: string name,
  3: scrambling.ScramblingType scramblingType,
  4: i16 cryptoPeriod
}

struct SCGStatus {
  1: SCGConfig scgConfig
}

struct AccessCriteriaConfig {
  1: i16 accessCriteriaID,
  2: string name,
  3: string accessCriteria
}

struct AccessCriteriaStatus {
  1: AccessCriteriaConfig accessCriteriaConfig
}

struct ECMStreamConfig {
  1: i16 ecmStreamID,
  2: i16 ecmgID,
  3: string name,
  4: i16 ecmID,
  5: i16 accessCriteriaID,
  6: i16 scgID,
  7: string privateData
}

struct ECMStreamStatus {
  1: ECMStreamConfig ecmStreamConfig,
  2: ECMStreamState ecmStreamState
}

struct EMMGConfig {
  1: i16 emmgID,
  2: string name,
  3: string clientID,
  4: i16 dataID,
  5: i16 maxEMMBandWidthKbps,
  6: string privateData
}

struct EMMGStatus {
  1: EMMGConfig emmgConfig,
  2: EMMGState emmgState
}

struct Config {
  1: list<ECMGConfig> ecmgConfigs,
  2: list<SCGConfig> scgConfigs,
  3: list<AccessCriteriaConfig> accessCriteriaConfigs,
  4: list<ECMStreamConfig> ecmStreamConfigs,
  5: list<EMMGConfig> emmgConfigs
}

struct Status {
  1: list<ECMGStatus> ecmgStatuses,
  2: list<SCGStatus> scgStatuses,
  3: list<AccessCriteriaStatus> accessCriteriaStatuses,
  4: list<ECMStreamStatus> ecmStreamStatuses,
  5: list<EMMGStatus> emmgStatuses
}

struct SIECMConfig {
  1: i16 ecmID,
  2: i32 pid,
  3: i32 superCASID,
  4: string privateData
}

struct SIEMMConfig {
  1: i16 emmgID,
  2: i32 pid,
  3: i32 clientID,
  4: string privateData
}

struct SISCGConfig {
  1: map<i16, SIECMConfig> siECMConfigs,
  2: map<i16, SIEMMConfig> siEMMConfigs
}

struct SIConfig {
  1: map<i32, i16> sptsSCGIDs,
  2: map<i16, SISCGConfig> siSCGConfigs
}

struct KeyItem {
  1: scrambling.DRMType drm,
  2: i64 keyGenerationTimeStamp,
  3: i64 keyActivationTimeStamp,
  4: i16 scgID,
  5: scrambling.cWType cw
}

struct EMMItem {
  1: scrambling.DRMType drm,
  2: i64 keyGenerationTimeStamp,
  3: i64 keyActivationTimeStamp,
  4: i32 clientID,
  5: i16 dataID,
  6: i32 pid,
  7: scrambling.simulCryptData emm
}

struct ECMItem {
  1: scrambling.DRMType drm,
  2: i64 keyGenerationTimeStamp,
  3: i64 keyActivationTimeStamp,
  4: i16 ecmID,
  5: i32 pid,
  6: scrambling.simulCryptData ecm,
  // milliseconds; 0 stands for 250 ms
  7: i16 ECM_rep_period,
  8: optional i64 keyDeactivationTimeStamp
}
