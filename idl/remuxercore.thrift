/*
 * Interface between a module's database manager and its remultiplexer:
 * the whole remultiplexer configuration, the status and bitrate reports,
 * and the control and notification services.
 */

include "remuxerinput.thrift"
include "remuxeroutput.thrift"
include "dvb_tables.thrift"

namespace cpp vornal.thrift.remuxer
namespace py remuxercore

/* ---- Configuration ---- */

enum DescramblingWatchdogMode {
  DISABLED = 0,
  RESET_IF_ANY_SERVICES_FAIL = 1,
  RESET_IF_ALL_SERVICES_FAIL = 2
}

/* One PID remapping. */
struct remuxedPID {
  1: i16 inputPID,
  2: i16 routing
}

/* One service remapping. */
struct remuxedService {
  1: i16 inputService,
  2: i16 routing
}

struct camChainConfig {
  1: DescramblingWatchdogMode watchdogMode
}

struct IpInterface {
  1: bool enabled,
  2: bool useDHCP,
  3: string IpAddress,
  4: string IpNetmask,
  5: string IpGateway,
  6: i8 ipTTL
}

/* The whole configuration of a remultiplexer. */
struct remuxerConfig {
  1: bool autoBlockData,
  2: bool autoBlockTeletext,
  3: bool autoBlockSubtitles,
  4: bool autoDecryptData,
  5: bool autoDecryptTeletext,
  6: bool autoDecryptSubtitles,
  7: bool ciPlusUri,
  8: bool LgTvMode,
  9: string countryCode,
  10: list<string> preferredlanguages,
  11: i8 epgDepth,
  12: IpInterface streamingInterface,
  13: map<i32, remuxerinput.inputMuxConfig> inputMuxes,
  14: map<i32, remuxeroutput.outputMuxConfig> outputMuxes,
  15: optional dvb_tables.NIT nit,
  16: optional list<dvb_tables.LocalTimeOffset> ltolist,
  17: optional map<i16, remuxedPID> remuxedPIDs,
  18: optional map<i16, remuxedService> remuxedServices,
  19: map<i32, camChainConfig> camChains
}

/* ---- Status and bitrates ---- */

/* Inputs and Outputs are keyed by the input and output logical IDs. */
struct remuxerStatus {
  1: bool servicesReady,
  2: map<i32, remuxerinput.inputStatus> Inputs,
  3: map<i32, remuxeroutput.outputStatus> Outputs
}

/* Bitrates of one service, kbit/s. */
struct ServiceBitrates {
  1: i32 peakBitrateKbps,
  2: i32 minBitrateKbps,
  3: i32 meanBitrateKbps
}

struct ioBitrateReport {
  1: map<i32, ServiceBitrates> Services
}

struct remuxerBitrates {
  1: map<i32, ioBitrateReport> InputBitrates
}

/* ---- Services ---- */

/* The control service (remuxerControlInterface) and the notification
 * service (remuxerDbmanagerNotify) are declared below this line. */

/* Control service of the remultiplexer (REMUXER_SRV_PORT). */
service remuxerControlInterface {
  bool setRemuxerConfig(1: remuxerConfig config),
  remuxerStatus getStatus()
}

/* Notifications of the remultiplexer to the database manager
 * (REMUXER_NOTIFY_PORT). The keys of the remapping maps and sets are
 * agreed between the remultiplexer and the database manager. */
service remuxerDbmanagerNotify {
  void notifyRemuxerStarted(),
  void newRemuxerStatus(1: remuxerStatus status),
  void newRemuxerBitrates(1: remuxerBitrates bitrates),
  void addPidRemappings(1: map<i16, remuxedPID> newRemappings),
  void clearPidRemappings(1: set<i16> clearedRemappings),
  void addServiceRemappings(1: map<i16, remuxedService> newRemappings),
  void clearServiceRemappings(1: set<i16> clearedRemappings),
  void clearAllRemappingsFromInput(1: i32 inputLogicalID),
  void clearAllRemappings()
}
