// User-log events: ids, levels, the catalogue of message templates and the
// services through which events are sent and the user-log configuration is
// read and written.

namespace cpp vornal.thrift.userlogs
namespace py userlogs

enum UserLogID {
  LOG_HEADEND_CONTROLLER_STARTED = 300,
  LOG_HEADEND_TIME_CHANGED = 301,
  LOG_HEADEND_NIT_UPDATED = 600,
  LOG_HEADEND_MODULE_MOVED = 601,
  LOG_UPGRADE_STARTED = 302,
  LOG_UPGRADE_FINISHED_OK = 303,
  LOG_UPGRADE_FINISHED_NOK = 1,
  LOG_WEB_USER_LOGIN_FAILED = 2300,
  LOG_WEB_REBOOT_COMMANDED = 2301,
  LOG_WEB_MODE_CHANGE_COMMANDED = 2302,
  LOG_WEB_RESET_TO_DEFAULTS_COMMANDED = 2303,
  LOG_WEB_MODULE_ADDED_TO_HEADEND = 2304,
  LOG_WEB_MODULE_REMOVED_FROM_HEADEND = 2305,
  LOG_WEB_LOGS_CLEARED = 2306,
  LOG_WEB_CAM_RESET_COMMANDED = 2307,
  LOG_WEB_USER_LOGIN = 2600,
  LOG_WEB_BACKUP_GENERATED = 2601,
  LOG_WEB_BACKUP_APPLIED = 2602,
  LOG_WEB_ID_CONFIG_CHANGED = 2603,
  LOG_WEB_PASSWD_CONFIG_CHANGED = 2604,
  LOG_WEB_EXTERNAL_NETWORK_CONFIG_CHANGED = 2605,
  LOG_WEB_TZ_CONFIG_CHANGED = 2606,
  LOG_WEB_LNB_CONFIG_CHANGED = 2607,
  LOG_WEB_MULTISWITCH_CONFIG_CHANGED = 2608,
  LOG_WEB_DVB_OUTPUT_CONFIG_CHANGED = 2609,
  LOG_WEB_IPTV_OUTPUT_CONFIG_CHANGED = 2610,
  LOG_WEB_OUTPUT_SERVICES_GLOBAL_CONFIG_CHANGED = 2611,
  LOG_WEB_ADDED_OUTPUT_SERVICE = 2612,
  LOG_WEB_REMOVED_OUTPUT_SERVICE = 2613,
  LOG_WEB_MODIFIED_OUTPUT_SERVICE = 2614,
  LOG_WEB_CONFIGURED_RF_INPUT = 2615,
  LOG_WEB_CONFIGURED_IP_INPUT = 2616,
  LOG_WEB_DISABLED_INPUT = 2617,
  LOG_WEB_CONFIGURED_RF_OUTPUT = 2618,
  LOG_WEB_CONFIGURED_IP_OUTPUT = 2619,
  LOG_WEB_DISABLED_OUTPUT = 2620,
  LOG_WEB_LOGS_DOWNLOADED = 2621,
  LOG_WEB_MODULE_CLONED = 2622,
  LOG_MODULE_RJ45_CABLE_DISCONNECTED = 1000,
  LOG_MODULE_FAN_FAILURE = 1001,
  LOG_MODULE_TEMPERATURE_TOO_HIGH = 1002,
  LOG_MODULE_STARTED = 1300,
  LOG_MODULE_STARTED_ON_FACTORY_DEFAULTS = 1301,
  LOG_MODULE_RJ45_CABLE_CONNECTED = 1600,
  LOG_MODULE_FANS_NOMINAL = 1601,
  LOG_MODULE_TEMPERATURE_NORMAL = 1602,
  LOG_MODULE_OUTPUT_OVERFLOW = 4001,
  LOG_MODULE_OUTPUT_NO_OVERFLOW = 4601,
  LOG_MODULE_NO_SIGNAL_ON_INPUT = 3000,
  LOG_MODULE_BAD_SIGNAL_ON_INPUT = 3300,
  LOG_MODULE_INPUT_LOCKED = 3600,
  LOG_MODULE_GOOD_SIGNAL_ON_INPUT = 3601,
  LOG_MODULE_CAM_EXTRACTED_AND_NEEDED = 5000,
  LOG_MODULE_CAM_INVALIDATED = 5001,
  LOG_MODULE_CAM_NOT_READY = 5002,
  LOG_MODULE_SERVICES_NOT_DESCRAMBLING = 5003,
  LOG_MODULE_SERVICES_NOT_COMPATIBLE = 5004,
  LOG_MODULE_CAM_EXTRACTED = 5300,
  LOG_MODULE_CAM_RESET = 5301,
  LOG_MODULE_CAM_READY = 5600,
  LOG_MODULE_SERVICES_DESCRAMBLING_OK = 5601
}

enum UserLogLevel {
  ERROR = 0,
  WARNING = 1,
  NOTICE = 2
}

enum UserLogStatus {
  USER_LOG_STATUS_SERVER_ERROR = 0,
  USER_LOG_STATUS_OK = 1,
  USER_LOG_STATUS_TOO_MUCH_PARAMETERS = 2,
  USER_LOG_STATUS_NOT_MUCH_PARAMETERS = 3,
  USER_LOG_STATUS_PARAMETERS_DONT_MATCH = 4,
  USER_LOG_STATUS_DB_ERROR = 5
}

struct UserLogTransition {
  1: i32 clearSeconds
  2: optional UserLogID toUserLogID
}

struct UserLogCharacteristics {
  1: UserLogLevel userLogLevel
  2: string userLogDescription
  3: bool notifyForSNMP
  4: bool notifyForEmail
  5: bool notifyForSMS
  6: optional UserLogTransition transition
  7: optional i32 waitToSetSeconds
}

// Every event id with its level and message template. A placeholder is a
// name between "{{" and "}}"; an event carries one parameter per placeholder.
const map<UserLogID, UserLogCharacteristics> USER_LOG_CHARACTERISTICS = {
  UserLogID.LOG_HEADEND_CONTROLLER_STARTED: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "The headend controller has been (re)started",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_HEADEND_TIME_CHANGED: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "The headend time has been changed",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_HEADEND_NIT_UPDATED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "A new NIT table with version {{versionNumber}} has been generated for the RF outputs",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_HEADEND_MODULE_MOVED: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "Module {{moduleName}} has been moved from slot {{oldModuleSlot}} to slot {{newModuleSlot}}",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_UPGRADE_STARTED: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "Headend upgrade from {{versionFrom}} to {{versionTo}} has started",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_UPGRADE_FINISHED_OK: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "Headend upgrade has finished correctly",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_UPGRADE_FINISHED_NOK: {
    "userLogLevel": UserLogLevel.ERROR,
    "userLogDescription": "Headend upgrade has been unsuccessful. Original firmware version has been restored",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_USER_LOGIN_FAILED: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "Repeated failed login attempts from user {{username}}",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_REBOOT_COMMANDED: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "Sending reboot command to module {{moduleName}} on slot {{moduleSlot}}",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_MODE_CHANGE_COMMANDED: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "Changing module {{moduleName}} on slot {{moduleSlot}} to mode {{operatingMode}}",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_RESET_TO_DEFAULTS_COMMANDED: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "Resetting module {{moduleName}} on slot {{moduleSlot}} to factory default configuration",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_MODULE_ADDED_TO_HEADEND: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "Adding module {{moduleName}} on slot {{moduleSlot}} to registered modules",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_MODULE_REMOVED_FROM_HEADEND: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "Removing module {{moduleName}} on slot {{moduleSlot}} from registered modules",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_LOGS_CLEARED: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "User {{username}} has cleared the system logs",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_CAM_RESET_COMMANDED: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "Sending reset command to CAM {{camNumber}} on module {{moduleNameSlot}}",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_USER_LOGIN: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "User {{username}} has logged in to the web interface",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_BACKUP_GENERATED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "A configuration backup ({{filename}}) has been generated",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_BACKUP_APPLIED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "A configuration backup ({{filename}}) has been successfully applied",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_ID_CONFIG_CHANGED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The headend identification configuration has been changed",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_PASSWD_CONFIG_CHANGED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The password configuration has been changed",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_EXTERNAL_NETWORK_CONFIG_CHANGED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The external network access configuration has been changed",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_TZ_CONFIG_CHANGED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The country/time zone configuration has been changed",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_LNB_CONFIG_CHANGED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The LNB configuration has been changed",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_MULTISWITCH_CONFIG_CHANGED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The multiswitch configuration has been changed",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_DVB_OUTPUT_CONFIG_CHANGED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The DVB global output configuration has been changed",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_IPTV_OUTPUT_CONFIG_CHANGED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The IPTV global output configuration has been changed",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_OUTPUT_SERVICES_GLOBAL_CONFIG_CHANGED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The output services global configuration has been changed",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_ADDED_OUTPUT_SERVICE: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "Added service {{outputServiceName}}{{linkedInputService}} on output {{outputName}} from {{moduleNameSlot}}",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_REMOVED_OUTPUT_SERVICE: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "Removed service {{outputServiceName}} on output {{outputName}} from {{moduleNameSlot}}",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_MODIFIED_OUTPUT_SERVICE: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "Service {{outputServiceName}} on output {{outputName}} from {{moduleNameSlot}} has been modified ({{serviceChanges}})",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_CONFIGURED_RF_INPUT: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The RF input {{inputNumber}} on {{moduleNameSlot}} has been (re)configured in {{inputMode}} mode and {{frequencyMHz}}",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_CONFIGURED_IP_INPUT: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The IP input {{inputNumber}} on {{moduleNameSlot}} has been (re)configured on {{IPorUrl}}",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_DISABLED_INPUT: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The {{inputType}} input {{inputNumber}} on {{moduleNameSlot}} has been disabled",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_CONFIGURED_RF_OUTPUT: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The RF output {{outputNumber}} on {{moduleNameSlot}} has been (re)configured in {{outputMode}} mode and {{frequencyMHz}}",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_CONFIGURED_IP_OUTPUT: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The {{outputType}} output {{outputNumber}} on {{moduleNameSlot}} has been (re)configured on {{IPorUrl}}",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_DISABLED_OUTPUT: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The {{outputType}} output {{outputNumber}} on {{moduleNameSlot}} has been disabled",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_LOGS_DOWNLOADED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "User {{username}} has downloaded the system logs",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_WEB_MODULE_CLONED: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "Replaced {{oldModuleName}} with {{newModuleName}} on slot {{moduleSlot}}",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_RJ45_CABLE_DISCONNECTED: {
    "userLogLevel": UserLogLevel.ERROR,
    "userLogDescription": "Link lost on RJ-45 port. Some services may be disrupted",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_FAN_FAILURE: {
    "userLogLevel": UserLogLevel.ERROR,
    "userLogDescription": "There is a problem with one or more of the fans of the module",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_TEMPERATURE_TOO_HIGH: {
    "userLogLevel": UserLogLevel.ERROR,
    "userLogDescription": "The module's internal temperature is too high",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_STARTED: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "The module has (re)started",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_STARTED_ON_FACTORY_DEFAULTS: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "The module has (re)started with factory default configuration",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_RJ45_CABLE_CONNECTED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "Link recovered on RJ-45 port",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_FANS_NOMINAL: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The module fans are back to normal operation",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_TEMPERATURE_NORMAL: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "The module's internal temperature is back to nominal",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_OUTPUT_OVERFLOW: {
    "userLogLevel": UserLogLevel.ERROR,
    "userLogDescription": "Bitrate overflow on {{outputType}} output {{outputNumber}}({{frequencyMHzOrIpPort}})",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_OUTPUT_NO_OVERFLOW: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "Recovered from bitrate overflow on {{outputType}} output {{outputNumber}}({{frequencyMHzOrIpPort}})",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_NO_SIGNAL_ON_INPUT: {
    "userLogLevel": UserLogLevel.ERROR,
    "userLogDescription": "Signal lost on {{inputType}} input {{inputNumber}}({{frequencyOrIpPort}})",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_BAD_SIGNAL_ON_INPUT: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "Bad signal quality or data loss on {{inputType}} input {{inputNumber}}({{frequencyOrIpPort}})",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_INPUT_LOCKED: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "Signal (re)adquired on {{inputType}} input {{inputNumber}}({{frequencyOrIpPort}})",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_GOOD_SIGNAL_ON_INPUT: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "Signal quality back to normal on {{inputType}} input {{inputNumber}}({{frequencyOrIpPort}})",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_CAM_EXTRACTED_AND_NEEDED: {
    "userLogLevel": UserLogLevel.ERROR,
    "userLogDescription": "CAM {{camNumber}}({{camModel}}) has {{assignedServices}} services assigned and has been extracted",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_CAM_INVALIDATED: {
    "userLogLevel": UserLogLevel.ERROR,
    "userLogDescription": "The module on CAM slot {{camNumber}} is not a CAM or is damaged",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_CAM_NOT_READY: {
    "userLogLevel": UserLogLevel.ERROR,
    "userLogDescription": "CAM {{camNumber}}({{camModel}}) cannot be commanded to descramble",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_SERVICES_NOT_DESCRAMBLING: {
    "userLogLevel": UserLogLevel.ERROR,
    "userLogDescription": "Some services ({{notDescramblingRatio}}) assigned to CAM {{camNumber}}({{camModel}}) are not descrambling correctly",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_SERVICES_NOT_COMPATIBLE: {
    "userLogLevel": UserLogLevel.ERROR,
    "userLogDescription": "CAM {{camNumber}}({{camModel}}) has {{notCompatibleServices}} services assigned that are not compatible and cannot be descrambled",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_CAM_EXTRACTED: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "CAM {{camNumber}}({{camModel}}) has been extracted",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_CAM_RESET: {
    "userLogLevel": UserLogLevel.WARNING,
    "userLogDescription": "CAM {{camNumber}}({{camModel}}) has been reset",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_CAM_READY: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "CAM {{camNumber}}({{camModel}}) is ready for descrambling",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  },
  UserLogID.LOG_MODULE_SERVICES_DESCRAMBLING_OK: {
    "userLogLevel": UserLogLevel.NOTICE,
    "userLogDescription": "All services assigned to CAM {{camNumber}}({{camModel}}) are descrambling correctly",
    "notifyForSNMP": false,
    "notifyForEmail": false,
    "notifyForSMS": false
  }
}

struct UserLogParameters {
  1: map<string, string> parameters
}

struct UserLogEvent {
  1: UserLogID userLogID
  2: i64 timestamp
  3: UserLogParameters userLogParameters
  4: string slot = ""
}

exception DBError {
  1: string msg
}

service UserLogSendSrv {
  UserLogStatus setUserLog(1: UserLogEvent userLogEvent) throws (1: DBError error)
}

struct UserLogEmailNotification {
  1: string emailAddress
  2: UserLogLevel level
}

struct UserLogConfig {
  1: list<UserLogEmailNotification> userLogEmailNotifications
}

exception UserLogConfigNotReady {
}

service UserLogConfigSrv {
  void setUserLogConfig(1: UserLogConfig userLogConfig)
  UserLogConfig getUserLogConfig() throws (1: UserLogConfigNotReady userLogConfigNotReady)
  void setTimeZone(1: string timezone)
}
