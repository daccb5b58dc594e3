/*
 * What a CAM with the NDS private interface reports about itself beyond the
 * common interface.
 */

namespace cpp vornal.thrift.ci_module
namespace py cm_vornalapi

struct NDSCAMSSUData {
  1: i32 oui,
  2: binary selector_data,
  3: binary selector_mask_p,
  4: binary selector_mask_n
}

struct VornalAPIData {
  1: i16 ssu_state,
  2: i16 subscriptionHoursRemaining,
  3: binary camSerialNumber,
  4: binary smcSerialNumber,
  5: i32 providerId,
  6: i64 camHwVersion,
  7: i64 camFwVersion,
  8: NDSCAMSSUData ndsSSUData
}
