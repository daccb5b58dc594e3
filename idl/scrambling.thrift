/*
 * Scrambling vocabulary shared between processes: DRM systems, scrambling
 * algorithms, ECM/EMM data, control words, scrambler configurations and
 * the default CAT parameters of each DRM system.
 */

namespace cpp vornal.thrift.general
namespace py scrambling

enum ScramblingType {
  SCRAMBLING_TYPE_DVB_CSA = 0,
  SCRAMBLING_TYPE_DVB_CSA_V2 = 1,
  SCRAMBLING_TYPE_AES_128_CBC = 2,
  SCRAMBLING_TYPE_DVB_CISSA = 3,
  SCRAMBLING_TYPE_IDSA_ATIS = 4,
  SCRAMBLING_TYPE_VERIMATRIX_AES_ECBC1 = 5,
  SCRAMBLING_TYPE_VERIMATRIX_AES_ECBC2 = 6
}

enum DRMType {
  SAMSUNG_LYNK = 0,
  PHILIPS_VSECURE = 1,
  LG_PRO_IDIOM = 2,
  SIMULCRYPT = 3
}

enum simulCryptDataType {
  MPEG2_SECTIONS = 0,
  TS_PACKETS = 1,
  IP_PACKETS = 2
}

struct simulCryptData {
  1: simulCryptDataType dataType,
  2: binary data
}

struct cWType {
  1: i16 CP = 0,
  2: binary CW
}

struct SCGConfig {
  1: i16 scgID,
  2: ScramblingType scramblingType,
  3: list<i32> sptss
}

struct ScramblerConfig {
  1: bool active = false,
  2: DRMType DRM,
  3: cWType defaultCW,
  // key: unique service id; value: the PIDs of its ECM / EMM streams
  4: map<i32, list<i32>> ecmPIDs,
  5: map<i32, list<i32>> emmPIDs,
  6: map<i16, SCGConfig> scgs
}

struct CATParams {
  1: bool inuse,
  2: i32 caid,
  3: i32 emmPID,
  4: i32 ecmPID
}

// 0xFFFF stands for "no value" (no valid PID or CA system id).
const map<DRMType, CATParams> DEFAULT_CAT_PARAMS = {
  DRMType.SAMSUNG_LYNK: { "inuse": true, "caid": 0x0112, "emmPID": 0x0022, "ecmPID": 0x0021 },
  DRMType.PHILIPS_VSECURE: { "inuse": false, "caid": 0x4B08, "emmPID": 0xFFFF, "ecmPID": 0xFFFF },
  DRMType.LG_PRO_IDIOM: { "inuse": false, "caid": 0xFFFF, "emmPID": 0xFFFF, "ecmPID": 0xFFFF }
}
