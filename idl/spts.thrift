/*
 * Delivery of a service as single-program transport streams on IP outputs:
 * its SPTS outputs and the settings of its last nodes.
 */

include "general.thrift"
include "dvb.thrift"
include "common_fpga.thrift"
include "module.thrift"

namespace cpp vornal.thrift.spts
namespace py spts

struct OutputSPTS {
  1: i32 globalSID,
  2: i32 uniqueSID,
  3: general.OutputAddress output,
  4: optional common_fpga.SPTSConfiguration sptsConf,
  5: string serviceName,
  6: dvb.ServiceType serviceType,
  7: i32 tsid,
  8: i32 onid,
  9: i32 nid
}

struct AudioLanguage {
  1: string lang
}

struct LastNodeSettings {
  1: i32 globalSID,
  2: i32 uniqueSID,
  3: bool enableAudioFiltering,
  4: list<AudioLanguage> audioLanguages,
  5: string serviceName,
  6: i32 lcn,
  7: i32 majorChannelNumber,
  8: optional set<string> filteredElementaryStreams,
  9: optional i32 pmtPID,
  10: optional module.EITWorkingMode eitWorkingMode
}

struct SPTSConfig {
  1: i32 globalSID,
  2: i32 inputSID,
  3: map<i32, OutputSPTS> outputSPTSs,
  4: map<i32, list<LastNodeSettings>> lastNodeSettings
}
