/*
 * Module management: identity and firmware-upgrade state of a module, the
 * management service that every module serves to the master, and its
 * notification service. The slot and EIT working-mode enumerations are
 * shared with other interfaces.
 */

namespace cpp vornal.thrift.module
namespace py module

enum ModuleSlot {
  SLOT_00 = 0,
  SLOT_01 = 1,
  SLOT_02 = 2,
  SLOT_03 = 3,
  SLOT_04 = 4,
  SLOT_05 = 5,
  SLOT_06 = 6,
  SLOT_07 = 7,
  SLOT_08 = 8,
  SLOT_09 = 9,
  SLOT_ALL = 255
}

enum ModuleUpdateState {
  MODULE_UPDATE_STATE_NOT_UPDATING = 0,
  MODULE_UPDATE_STATE_STOPPING_SERVICES = 1,
  MODULE_UPDATE_STATE_SERVICES_STOPPED = 2,
  MODULE_UPDATE_STATE_BACKUP_STARTED = 3,
  MODULE_UPDATE_STATE_BACKUP_FINISHED = 4,
  MODULE_UPDATE_STATE_PRE_UPGRADE_STARTED = 5,
  MODULE_UPDATE_STATE_PRE_UPGRADE_FINISHED = 6,
  MODULE_UPDATE_STATE_UPGRADE_STARTED = 7,
  MODULE_UPDATE_STATE_UPGRADE_FINISHED = 8,
  MODULE_UPDATE_STATE_POST_UPGRADE_STARTED = 9,
  MODULE_UPDATE_STATE_POST_UPGRADE_FINISHED = 10,
  MODULE_UPDATE_STATE_TAG_FINISH = 11,
  MODULE_UPDATE_STATE_REBOOTING = 12
}

enum ModuleUpdateBootState {
  MODULE_UPDATE_BOOT_NO_TAG = 0,
  MODULE_UPDATE_BOOT_NORMAL = 1,
  MODULE_UPDATE_BOOT_FROM_UPGRADE = 2,
  MODULE_UPDATE_BOOT_FROM_ROLLBACK = 3,
  MODULE_UPDATE_BOOT_BACKUP_FAILED = 4,
  MODULE_UPDATE_BOOT_UNEXPECTED = 5
}

enum EITWorkingMode {
  EIT_WRKM_OFF = 0,
  EIT_WRKM_ACTUAL = 1,
  EIT_WRKM_OTHERS = 2,
  EIT_WRKM_MAX = 3
}

struct ModuleId {
  1: string model,
  2: string serialNumber,
  3: string hwVersion,
  4: string swVersion,
  5: i32 lifetimeHours
}

struct ModuleUpdateInfo {
  1: ModuleUpdateState initUpdateState,
  2: ModuleUpdateBootState initUpdateBootState,
  3: ModuleUpdateState updateState
}

struct ModuleUpdateStatus {
  1: ModuleId moduleId,
  2: ModuleUpdateInfo updateInfo
}

exception ErrorGettingLogFiles {
}

exception NoInfoAvailable {
}

exception FsckNeeded {
}

/* Slot of the controller module. */
const i32 CONTROLLER_MODULE_SLOT = 1

/* Management service of a module, on MT_SRV_PORT. */
service ModuleAgentTaskSrv {
  ModuleId getId(),
  bool resetFactoryDefaults(),
  ModuleUpdateStatus updateGetStatus(),
  bool updateStopServices() throws (1: FsckNeeded fsckNeeded),
  bool updateRunBackup(),
  bool updateRunPreUpgrade(),
  bool updateRunUpgrade(),
  bool updateRunPostUpgrade(),
  bool updateReboot(),
  bool updateFinish(),
  bool updateRunIntegrityCheck(),
  bool updateSetActiveOK(),
  bool updateSetBackupOK(),
  bool setTime(1: i64 timestamp),
  binary getLogFiles(),
  list<string> getModuleMACs() throws (1: NoInfoAvailable error)
}

/* Notification service, on MT_NOTIFY_SRV_PORT. */
service ModuleAgentTaskNotifySrv {
  void moduleInitialized(1: ModuleSlot moduleSlot)
}
