// Firmware updater: the firmware state of the headend, the packages found,
// the progress of an upgrade and of the over-the-air download, and the
// service the updater task serves to the web back end.
//
// UpdaterApiInternalState is also the updater's state file (Thrift JSON,
// field ids as keys): field ids and types are never renumbered.

include "module.thrift"

namespace cpp vornal.thrift.updater.v2
namespace py updater_v2

enum UpgradeStepErrorId {
  UPGRADE_STEP_ERROR_NULL = 0,
  UPGRADE_STEP_ERROR_UNKNOWN_ERROR = 1,
  UPGRADE_STEP_ERROR_UPGRADE_VERSION_MISMATCH = 2,
  UPGRADE_STEP_ERROR_UPGRADE_PACKAGE_NOTVALID = 3,
  UPGRADE_STEP_ERROR_UPGRADE_WRITING_STATE = 4,
  UPGRADE_STEP_ERROR_UPGRADE_FAILED_TMO = 5,
  UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMUNICATION = 6,
  UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMMAND = 7,
  UPGRADE_STEP_ERROR_UPGRADE_PACKAGE_CHANGED = 8,
  UPGRADE_STEP_ERROR_NO_UPGRADEABLE_MODULES = 9,
  UPGRADE_STEP_ERROR_BASETASK_COMUNICATION = 10,
  UPGRADE_STEP_ERROR_UPGRADE_FAILED_COMMAND_FSCK = 11
}

enum UpgradeStepState {
  UPGRADE_STEP_STATE_PENDING = 0,
  UPGRADE_STEP_STATE_INPROGRESS = 1,
  UPGRADE_STEP_STATE_DONE = 2,
  UPGRADE_STEP_STATE_ERROR = 3
}

// Steps 1 to 12 run in numeric order.
enum UpgradeStepId {
  UPGRADE_STEP_NULL = 0,
  UPGRADE_STEP_UPGRADE_PACKAGE_PREPARE = 1,
  UPGRADE_STEP_UPGRADE_AUX_SCRIPTS = 2,
  UPGRADE_STEP_UPGRADE_STOP_SERVICES = 3,
  UPGRADE_STEP_UPGRADE_PARTITION_BKP = 4,
  UPGRADE_STEP_UPGRADE_MODULES_PREINSTALL = 5,
  UPGRADE_STEP_UPGRADE_MODULES_INSTALL = 6,
  UPGRADE_STEP_UPGRADE_MODULES_POSTINSTALL = 7,
  UPGRADE_STEP_UPGRADE_CTRLR_PREINSTALL = 8,
  UPGRADE_STEP_UPGRADE_CTRLR_INSTALL = 9,
  UPGRADE_STEP_UPGRADE_CTRLR_POSTINSTALL = 10,
  UPGRADE_STEP_REBOOT = 11,
  UPGRADE_STEP_FINISH = 12,
  UPGRADE_STEP_ROLLBACK = 13
}

enum FirmwareSource {
  FIRMWARE_SOURCE_NONE = 0,
  FIRMWARE_SOURCE_USB = 1,
  FIRMWARE_SOURCE_WEB = 2,
  FIRMWARE_SOURCE_MODULE = 3,
  FIRMWARE_SOURCE_OTA = 4
}

enum FirmwarePriority {
  FIRMWARE_NOT_VALID = 0,
  FIRMWARE_VALID_NOT_INSTALLABLE = 1,
  FIRMWARE_VALID_INSTALLABLE = 2,
  FIRMWARE_VALID_AUTOSELECTED = 3
}

enum DownloadStatus {
  DS_NO_DOWNLOAD = 0,
  DS_WITHOUT_DOWNLOADING = 1,
  DS_DOWNLOADING = 2,
  DS_DOWNLOADED = 3,
  DS_DOWNLOAD_MD5ERROR = 4,
  DS_DOWNLOAD_MVERROR = 5,
  DS_DOWNLOAD_ERROR = 6
}

struct UpgradeStep {
  1: UpgradeStepId id
  2: UpgradeStepState state
  3: map<module.ModuleSlot, UpgradeStepErrorId> errorIds   // SLOT_ALL: the headend as a whole
  4: i32 estimatedSeconds
  5: i32 startedAtsecond
  6: i32 finishedAtSecond
}

struct Firmware {
  1: string version
}

struct AvailableFirmware {
  1: FirmwareSource source
  2: Firmware firmware
  3: string filename
  4: FirmwarePriority priority
}

struct UpgradeStatus {
  1: AvailableFirmware upgradingToFirmware
  2: list<UpgradeStep> steps
  3: i32 secondsElapsedFromUpgradeStart
}

struct DownloadOtaStatus {
  1: DownloadStatus status
  2: i32 totalBytes
  3: i32 downloadBytes
  4: i32 downloadpercent
}

struct AvailableFirmwareOta {
  1: string version
  2: string url
  3: string md5
  4: DownloadOtaStatus downloadOtaStatus
}

struct FirmwareStatus {
  1: list<AvailableFirmware> availableFirmwares
  2: map<module.ModuleSlot, Firmware> currentFirmwares
  3: bool upgrading
  4: UpgradeStatus upgradeStatus
  5: AvailableFirmwareOta otaUpdate
}

struct UpdaterApiInternalState {
  1: FirmwareStatus firmwareStatus
  2: i32 upgradeStartedAtTime   // seconds since the epoch; 0 when no upgrade runs
}

exception InternalError {
}

exception NotAvailableVersion {
}

exception AlreadyUpgrading {
}

exception InvalidFirmwareFile {
}

service UpdaterSrv {
  FirmwareStatus getFirmwareStatus() throws (1: InternalError internalError)
  void beginUpgradeTo(1: string version)
      throws (1: InternalError internalError,
              2: NotAvailableVersion notAvailableVersion,
              3: AlreadyUpgrading alreadyUpgrading)
  void addFirmwareFile(1: string path) throws (1: InvalidFirmwareFile invalidFirmwareFile)
  void downloadOTA()
      throws (1: InternalError internalError,
              2: NotAvailableVersion notAvailableVersion)
}
