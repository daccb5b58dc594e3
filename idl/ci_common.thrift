/*
 * State of the CAM in a common-interface slot as the CI task publishes it,
 * and the result codes of the CI task's MMI session calls.
 */

include "cam_profiles.thrift"
include "cm_vornalapi.thrift"

namespace cpp vornal.thrift.ci_module
namespace py ci_common

enum SelectedStreams {
  INHERITED = 0,
  ONLY_VIDEO_AUDIO = 1,
  INCLUDE_SUBTITLING = 2,
  INCLUDE_TELETEXT = 3
}

enum CAMState {
  CAM_Extracted = 0,
  CAM_Inserted = 1,
  CAM_Started = 2,
  CAM_Ready = 3,
  CAM_Invalid = 4,
  CAM_Unknown = 99
}

// Fields are declared in this order on purpose; they travel in id order.
struct CAMProfile {
  1: bool supported = false,
  8: bool ci_plus = false,
  2: string manufacturer = "Unknown",
  3: string model = "Generic CAM",
  9: string profile_ca_operator = "None",
  5: i16 max_programs = 255,
  6: i16 max_streams = 255,
  7: i16 max_bitrate_mbps = 72,
  10: list<cam_profiles.matchingCAOperators> operators,
  11: set<cam_profiles.ProfileFlags> flags
}

struct CASupportInfo {
  1: i16 ssnb,
  2: list<i32> caids
}

struct CAMStatus {
  1: CAMState state,
  2: optional CAMProfile insertedCAM,
  3: optional CASupportInfo CAInfo,
  4: optional cm_vornalapi.VornalAPIData vornalAPIData
}

const i32 MMI_UNSOLICITED_SESSION = 0
const i32 CI_RESULT_OK = 0
const i32 CI_ERROR_1 = -1
const i32 CI_ERROR_INVALID_CAM = -2
const i32 CI_ERROR_INVALID_SESSION = -3
const i32 CI_ERROR_INVALID_SCREEN = -4
const i32 CI_ERROR_5 = -5
