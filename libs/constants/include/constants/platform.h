// Platform group: board identity, devices, interfaces, models, version names,
// databases, directories, marker files and the local push endpoint.
//
// VORNAL_PLATFORM_CONSTANTS(X) calls X(name, value) for every member in
// declaration order; the group is defined from it, so walking the list
// always sees exactly the declared constants.  TEXT_UNDEFINED_LANGUAGE is
// copied from TEXT_UNDEFINED, which is declared (and so built) before it.
#ifndef VORNAL_CONSTANTS_PLATFORM_H
#define VORNAL_CONSTANTS_PLATFORM_H

#include <string>

#define VORNAL_PLATFORM_CONSTANTS(X) \
    /* Board identity: device tree and sysfs (text ending in NUL or newline) */ \
    X(DT_MODELO, "/sys/firmware/devicetree/base/vornal/modelo") \
    X(DT_SERIAL, "/sys/firmware/devicetree/base/vornal/serial") \
    X(DT_MAC_FPGA, "/sys/firmware/devicetree/base/vornal/mac_fpga") \
    X(DT_MAC, "/sys/firmware/devicetree/base/vornal/mac") \
    X(DT_HW_VERSION, "/sys/firmware/devicetree/base/vornal/hw_version") \
    X(DT_DATECODE, "/sys/firmware/devicetree/base/vornal/datecode") \
    X(SYS_FPGA_SOC_MODEL, "/sys/class/fpga/fpga0/soc_model") \
    X(SYS_FPGA_SOC_VARIANT, "/sys/class/fpga/fpga0/soc_variant") \
    X(SYS_FPGA_SOC_VERSION, "/sys/class/fpga/fpga0/soc_version") \
    /* Host name, firmware version and slot written by the platform */ \
    X(FILE_HOSTNAME, "/etc/hostname") \
    X(FILE_CURRENT_VERSION, "/etc/vornal/version/current_version") \
    X(FILE_DETECTED_SLOT, "/tmp/vornal/detected-slot") \
    /* Network tool, chassis device and network interfaces */ \
    X(CMD_EXTERNAL_NET_CONFIG, "/usr/bin/zvknet-external-net-config") \
    X(DEV_BASE1, "/dev/base1") \
    X(IF_ETH0_CPU, "eth0_cpu") \
    X(IF_ETH0_FPGA, "eth0_fpga") \
    X(IF_ETH1, "eth1") \
    /* Module and USB unit models */ \
    X(MODEL_XTQ_210, "XTQ-210") \
    X(MODEL_XTQ_230, "XTQ-230") \
    X(MODEL_XTQ_330, "XTQ-330") \
    X(MODEL_XTQ_310, "XTQ-310") \
    X(MODEL_JVR_160, "JVR-160") \
    X(MODEL_JVR_T160, "JVR-T160") \
    X(MODEL_ZPW_140, "ZPW-140") \
    X(MODEL_WQY_230, "WQY-230") \
    /* Role words, words and placeholders */ \
    X(TEXT_NO_MAC, "XX:XX:XX:XX:XX") \
    X(ROLE_MASTER, "master") \
    X(ROLE_SLAVE, "slave") \
    X(TEXT_SSU_SERVICE, "SSU Service") \
    X(TEXT_UNDEFINED, "xxx") \
    X(TEXT_DASHES, "---") \
    X(TEXT_UNDEFINED_LANGUAGE, TEXT_UNDEFINED) \
    /* Version names (nombre of the Versiones and VersionesModulos rows) */ \
    X(TABLE_ENTRADAS, "Entradas") \
    X(TABLE_INPUT_SCAN, "InputScan") \
    X(TABLE_PMT_DATA, "PMTdata") \
    X(TABLE_TABLAS_SALIDA, "TablasSalida") \
    X(TABLE_TABLAS_SALIDA_ACTIVO, "TablasSalidaActivo") \
    X(TABLE_REMAPPING, "Remapping") \
    X(TABLE_R_PIDS, "rPIDs") \
    X(TABLE_R_SIDS, "rSIDs") \
    X(TABLE_REDES_CABECERA, "RedesCabecera") \
    X(TABLE_DISEQC, "DISEqC") \
    X(TABLE_LNB_LIST_GLOBAL, "LNBlistGlobal") \
    X(TABLE_SCRAMBLING_GLOBAL, "ScramblingGlobal") \
    X(TABLE_SCRAMBLING_KEYS_GLOBAL, "ScramblingKeysGlobal") \
    X(TABLE_PAIS_CABECERA, "PaisCabecera") \
    X(TABLE_AUDIO_LANGUAGE_LIST_GLOBAL, "AudioLanguageListGlobal") \
    X(TABLE_SAP_GLOBAL, "SAPGlobal") \
    X(TABLE_SAP_GROUP_GLOBAL, "SAPGroupGlobal") \
    X(TABLE_IDENTIFICACION, "Identificacion") \
    X(TABLE_CHANNEL_MAPPINGS, "ChannelMappings") \
    X(TABLE_TOT, "TOT") \
    X(TABLE_REDES_MODULOS, "RedesModulos") \
    X(TABLE_RFEMIT_GLOBAL, "rfemit_global") \
    X(TABLE_IP_OUT_GLOBAL, "IPOutGlobal") \
    X(TABLE_ENTRADAS_GLOBAL, "EntradasGlobal") \
    X(TABLE_NIM_GLOBAL, "NimGlobal") \
    X(TABLE_NIM_COFDM_GLOBAL, "NimCOFDMGlobal") \
    X(TABLE_NIM_QAM_GLOBAL, "NimQAMGlobal") \
    X(TABLE_IPTV_OTT_GLOBAL, "IptvOttGlobal") \
    X(TABLE_SERVICIOS_SALIDA_GLOBAL, "ServiciosSalidaGlobal") \
    X(TABLE_PIDS_SALIDA_GLOBAL, "PIDsSalidaGlobal") \
    X(TABLE_SALIDAS_LOGICAS_GLOBAL, "SalidasLogicasGlobal") \
    X(TABLE_REMAPPING_PIDS_GLOBAL, "RemappingPIDsGlobal") \
    X(TABLE_REMAPPING_SERVICIOS_GLOBAL, "RemappingServiciosGlobal") \
    X(TABLE_NETWORK_CONFIGURATION_GLOBAL, "networkConfigurationGlobal") \
    X(TABLE_SERVICIOS_ENTRADA, "ServiciosEntrada") \
    X(TABLE_BITRATE_BANDERA, "BitrateBandera") \
    /* Settings names and firmware version names */ \
    X(KEY_IDENTIFICACION_EQUIPO, "identificacion_equipo") \
    X(KEY_OTA_VERSION, "OTAVersion") \
    X(KEY_SSU_MODULE_FIRMWARE_VERSION, "SSUModuleFirmwareVersion") \
    X(KEY_SSU_CAM_FIRMWARE_VERSION, "SSUCAMFirmwareVersion") \
    /* Table markers (PATH_TABLE_MARKERS + table name), XML-RPC client version */ \
    X(PATH_TABLE_MARKERS, "/tmp/vornal/BBDDTablas/") \
    X(TEXT_CLIENT_VERSION, "1.0") \
    /* SQLite databases of a module and of the controller */ \
    X(DB_CONFIG_LOCAL, "/vornal/DB/config_local.sqlite") \
    X(DB_TEMP_LOCAL, "/tmp/vornal/temp_local.sqlite") \
    X(DB_TEMP_MORVAND, "/tmp/vornal/temp_morvand.sqlite") \
    X(DB_CONFIG_MORVAND, "/vornal/DB/config_morvand.sqlite") \
    X(DB_CONFIG_GLOBAL, "/vornal/DB/config_global.sqlite") \
    X(DB_TEMP_GLOBAL, "/tmp/vornal/temp_global.sqlite") \
    /* SI-table archive: PATH_SI_TABLES + ARCHIVE_SI_TABLES_PREFIX + ARCHIVE_ZIP_SUFFIX */ \
    X(PATH_SI_TABLES, "/vornal/datosWeb/tablasSI/") \
    X(ARCHIVE_SI_TABLES_PREFIX, "DVB_SI_Tables_") \
    X(ARCHIVE_ZIP_SUFFIX, ".zip") \
    /* Time, wizard and factory-reset files and tools */ \
    X(FILE_TOT_CONF, "/vornal/conf/tot_file") \
    X(CMD_SET_GENERA_TOT, "/usr/bin/set_genera_tot.sh &") \
    X(CMD_TIME_CFG, "/usr/bin/vornaltimecfg") \
    X(CMD_NTP_UPDATE, "/usr/bin/vornalntpupdate") \
    X(FILE_WIZARD_CONFIG, "/tmp/vornal/configuracion_cabecera_wizard.json") \
    X(FILE_WIZARD_LOG, "/tmp/vornal/wizard_log.json") \
    X(FILE_RESET_FACTORY_TIMESTAMP, "/vornal/conf/reset_factory_timestamp") \
    X(FILE_LAST_RESET_FACTORY_TIMESTAMP, "/vornal/conf/last_reset_factory_timestamp") \
    /* Time-zone settings names (configuracionWebGlobal) and wizard words */ \
    X(KEY_IDTIMEZONE, "idtimezone") \
    X(KEY_CODTIMEZONE, "codtimezone") \
    X(KEY_SUBTIMEZONE, "subtimezone") \
    X(TEXT_WIZARD, "Wizard") \
    X(TEXT_ADVANCED, "Advanced") \
    /* Second names of two module databases, product name and fixed word */ \
    X(DB_CONFIG_LOCAL_ALT, "/vornal/DB/config_local.sqlite") \
    X(DB_TEMP_LOCAL_ALT, "/tmp/vornal/temp_local.sqlite") \
    X(TEXT_PRODUCT_NAME, "Vornal-Headend") \
    X(TEXT_OK, "OK") \
    /* Controller marker files (the file existing is the message) */ \
    X(MARK_RESTART_CONTROLADOR, "/tmp/vornal/Restart_Controlador") \
    X(MARK_STOP_CONTROLADOR, "/tmp/vornal/Stop_Controlador") \
    X(MARK_CONTROLADOR_STOPPED, "/tmp/vornal/Controlador_Stopped") \
    /* Fixed words; TEXT_VSECURE is the ScramblingName of the VSecure system */ \
    X(TEXT_SVN, "svn") \
    X(TEXT_PLUS, "+") \
    X(TEXT_VSECURE, "VSecure") \
    /* Module and USB unit detection on the chassis */ \
    X(SYS_CLASS_NET, "/sys/class/net/") \
    X(DEV_DIR_PSU, "/dev/") \
    X(DEV_DIR_ZPW, "/dev/") \
    X(PREFIX_PSU_DEVICE, "psu") \
    X(PREFIX_ZPW_DEVICE, "zpw") \
    /* Chassis network: interface "zvn<n>" reaches the module with host "zvnslot<n>" */ \
    X(PREFIX_NET_INTERFACE, "zvn") \
    X(PREFIX_SLOT_HOST, "zvnslot") \
    /* The controller's own module: interface "lo", host PREFIX_SLOT_HOST + TEXT_CONTROLLER_SLOT */ \
    X(IF_LOOPBACK, "lo") \
    X(TEXT_CONTROLLER_SLOT, "1") \
    /* Storage, board driver and identity files */ \
    X(PATH_SEPARATOR, "/") \
    X(PATH_STORAGE, "/mnt/storage") \
    X(FILE_SERIAL_NUMBER, "/vornal/conf/vornal_numserie") \
    X(SYS_BOARD_ID, "/proc/driver/board_id") \
    X(TEXT_BOARD_VERSION, "Board Version:") \
    /* Chassis description, default address */ \
    X(FILE_UPGRADETASK_BASE_INFO, "/tmp/vornal/UpgradeTask/base.info") \
    X(ADDR_DEFAULT_IP, "192.168.1.254") \
    /* SAP announcements; FILE_SAP_CONFIG is relative to the working directory */ \
    X(TEXT_SAP_DEFAULT_GROUP, "") \
    X(FILE_SAP_CONFIG, "vornal/datosWeb/SAP/sap.cfg") \
    X(FILE_SAP_CONFIG_SYSTEM, "/etc/sap.cfg") \
    X(IF_SAP_VLAN, "eth0.501") \
    X(CMD_SAPSERVER_RESTART, "systemctl restart sapserver.service") \
    X(CMD_SAPSERVER_STOP, "systemctl stop sapserver.service") \
    /* Web status (relative to the working directory) and installation photos */ \
    X(FILE_WEB_MODULE_JSON, "tmp/vornal/web/modulejson.json") \
    X(FILE_INSTALLATION_PHOTOS, "/vornal/datosWeb/json/installationPhotos.json") \
    X(FILE_INSTALLATION_PHOTOS_TO_SEND, "/vornal/datosWeb/json/installationPhotosToSend.json") \
    /* Remote management and customer-variant marker files */ \
    X(MARK_SERVER_CONNECTION_ERROR, "/tmp/vornal/serverConnectionError") \
    X(MARK_SERVER_CONNECTION_OK, "/tmp/vornal/serverConnectionOk") \
    X(MARK_INSTALLATION_DATA_OK, "/tmp/vornal/installationDataOk") \
    X(MARK_QUORVIA_CM_UPDATED, "/tmp/vornal/quorviaCmUpdated") \
    /* Local push endpoint: URL_PUSH + "/" + id + "/" + PUSH_V1 + "/" + resource */ \
    X(URL_PUSH, "http://127.0.0.1:15002/api/push") \
    X(PUSH_V1, "v1") \
    X(PUSH_CONFIGURATION_CHANGED, "configurationChanged") \
    X(PUSH_OVERVIEW, "overview") \
    X(PUSH_INSTALLATION_PICTURES, "installationPictures") \
    X(PUSH_CHANNEL_MAPPING, "channelMapping")

#define VORNAL_DEFINE_STRING_CONSTANT(name, value) inline const std::string name{value};

namespace vornal {
VORNAL_PLATFORM_CONSTANTS(VORNAL_DEFINE_STRING_CONSTANT)
}  // namespace vornal

#endif  // VORNAL_CONSTANTS_PLATFORM_H
