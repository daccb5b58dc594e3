/*
 * Inputs of the module's remultiplexer: the configuration of each input,
 * what the remultiplexer reports about its services and streams, and the
 * service through which the PSI/SI input task hands over the tables of one
 * input (one server per input, on the input's own port).
 */

include "general.thrift"
include "dvb_tables.thrift"

namespace cpp vornal.thrift.remuxer
namespace py remuxerinput

struct inputIPConfig {
  1: bool active,
  2: string destIpAddress,
  3: i32 destPort,
  4: general.ipProtocol protocol
}

struct inputMuxConfig {
  1: bool enabled,
  2: general.inputTypes inputType,
  3: i32 storedTsid,
  4: i32 storedOnid,
  5: optional string sitaskDecryptionKey,
  6: optional inputIPConfig IPconf
}

struct inputCAStreamStatus {
  1: set<i16> caids
}

struct inputStreamStatus {
  1: general.streamTypes Streamtype,
  2: i16 streamIdentifier = -1,
  3: set<string> languages,
  4: bool subjectToCA,
  5: map<i16, inputCAStreamStatus> streamECMs
}

struct inputServiceStatus {
  1: i8 sdtType,
  2: i8 vornalType,
  3: i8 videoFormat,
  4: string name,
  5: string provider,
  6: bool subjectToCA,
  7: bool freeCA,
  8: bool remuxed,
  9: i16 lcn,
  10: i16 hdLcn,
  11: i16 decryptableStreams,
  12: i32 peakBitrateKbps,
  13: i32 minBitrateKbps,
  14: i32 meanBitrateKbps,
  15: map<i16, inputStreamStatus> inputStreams,
  16: map<i16, inputCAStreamStatus> progECMs
}

struct inputStatus {
  1: map<i32, inputServiceStatus> inputServices,
  2: map<i16, inputCAStreamStatus> EMMs
}

service RemuxerInput {
  i32 sitaskStarted(),
  inputStatus getStatus(),
  i32 requestSitaskDump(1: string dumpName, 2: string muxName),

  oneway void newPAT(1: dvb_tables.PAT pat),
  oneway void newPMT(1: dvb_tables.PMT pmt),
  oneway void newCAT(1: dvb_tables.CAT cat),
  oneway void newSDTactual(1: dvb_tables.SDT sdt),
  oneway void newNITactual(1: dvb_tables.NIT nit),
  oneway void newEITpf(1: dvb_tables.EIT eit),
  oneway void timedoutPAT(),
  oneway void timedoutPMT(1: i16 sid),
  oneway void timedoutCAT(),
  oneway void removedCAT(),
  oneway void timedoutSDTactual(),
  oneway void timedoutNITactual(),
  oneway void timedoutEITpf(1: i16 sid, 2: i16 tsid, 3: i16 onid)
}
