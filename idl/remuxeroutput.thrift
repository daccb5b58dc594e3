/*
 * Outputs of the module's remultiplexer: how each output multiplex is built
 * and what the remultiplexer reports about each output service and stream.
 */

include "general.thrift"
include "dvb_tables.thrift"

namespace cpp vornal.thrift.remuxer
namespace py remuxeroutput

enum decryptOrders {
  DONT_DECRYPT = 0,
  DECRYPT_WITH_CAM1 = 1,
  DECRYPT_WITH_CAM2 = 2
}

struct outputStreamOrder {
  1: i32 dbID,
  2: i8 blockOrder,
  3: i8 decryptOrder,
  4: i8 encryptOrder,
  5: i32 streamType,
  6: i32 streamIdentifier,
  7: string language,
  8: i16 streamPID = -1
}

struct outputServiceConfig {
  1: i32 dbID,
  2: i32 dbIDglobal,
  3: i16 outputSid,
  4: i16 inputSid,
  5: i32 inputLogicalId,
  6: decryptOrders Decrypt,
  7: bool isSSU,
  8: i16 requiredPmtPid,
  9: optional i8 initialPmtVersion,
  10: list<outputStreamOrder> streamOrders,
  11: optional list<string> audioLanguages,
  12: optional list<string> otherLanguages,
  13: i32 servicePriority
}

struct outputIPConfig {
  1: string destIpAddress,
  2: i32 destIpPort,
  3: i32 bitrate = 0,
  4: i8 QosSettings,
  5: general.ipProtocol protocol
}

struct outputMuxConfig {
  1: bool enabled,
  2: general.outputType type,
  3: optional outputIPConfig IPconf,
  4: i32 tsid,
  5: i32 onid,
  6: optional i8 initialPatVersion,
  7: optional i8 initialCatVersion,
  8: list<outputServiceConfig> outputServices,
  9: optional dvb_tables.SDT sdt,
  10: optional list<dvb_tables.SDT> sdtOthers
}

struct outputStreamStatus {
  1: i16 outputPID,
  2: i8 blockStatus,
  3: i8 decryptStatus,
  4: i8 encryptStatus,
  5: optional i16 rmxPID
}

struct outputServiceStatus {
  1: i32 sid,
  2: optional i32 camSid,
  3: i32 globalId,
  4: i32 inputSID,
  5: i32 inputID,
  6: i16 pmtPID,
  7: i8 pmtVersion,
  8: bool descramblingActive = false,
  9: bool scramblingActive = false,
  10: bool descramblingError = false,
  11: bool selectionError = false,
  12: bool caNotCompatibleError = false,
  13: map<i16, outputStreamStatus> outputStreams
}

struct outputStatus {
  1: map<i32, outputServiceStatus> outputServices
}
