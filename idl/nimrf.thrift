// Tuner control: scan report of an RF input, fetched from the input's tuner
// process after a scan requested through the input's shared-memory block.

namespace cpp vornal.thrift.nimrf
namespace py nimrf

struct scannedService {
  1: string name
}

struct scannedMux {
  1: i8 SQI
  2: optional i32 tsid
  3: optional i32 onid
  4: optional map<i16, scannedService> services
}

struct scannedFrequency {
  1: i32 bandwidthKHz
  2: i32 levelDbm
  3: i32 CN
  4: bool isDVB
  5: i8 SSI
  6: optional i32 cellID
  7: map<i32, scannedMux> muxes
}

struct scanReport {
  1: i8 scanID
  2: map<i32, scannedFrequency> frequencies
}

// One server per RF tuner input, on NIMRF_SRV_PORT_START + input index - 1.
service nimrfControl {
  scanReport getScanReport(1: i8 scanID)
}
