/*
 * CAMs of the module's remultiplexer: status of every CAM chain, CAM resets
 * and CAM menu (MMI) sessions, served on REMUXER_CAM_PORT.
 */

include "ci_common.thrift"
include "mmi.thrift"

namespace cpp vornal.thrift.remuxer
namespace py remuxercam

struct CAMChainStatus {
  1: ci_common.CAMStatus camStatus
}

struct CamStatus {
  // keyed by the number of the CAM chain
  1: map<i32, CAMChainStatus> camChainStatusMap
}

service remuxerCamInterface {
  CamStatus getStatus(),
  bool RequestCAMReset(1: i32 cID, 2: bool userRequested),
  // session handle, 0 when no session was opened
  i32 mmiStartSession(1: i32 cID),
  // 0 when taken, a negative result code of ci_common otherwise
  i32 mmiEndSession(1: i32 cID, 2: i32 sessionHandle),
  i32 mmiSendResponse(1: i32 cID, 2: i32 sessionHandle, 3: mmi.MMIResponse mmiResponse),
  i32 mmiGetScreenIndex(1: i32 cID, 2: i32 sessionHandle),
  mmi.MMIScreen mmiGetScreen(1: i32 cID, 2: i32 sessionHandle)
}
