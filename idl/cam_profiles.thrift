/*
 * What is known in advance about families of conditional-access modules:
 * how a CAM is recognised, which operators it serves, its limits and
 * peculiarities, and the catalogue of known CAM profiles.
 *
 * Pattern fields hold alternatives separated by a line feed.
 */

include "cam_operators.thrift"

namespace cpp vornal.thrift.ci_module
namespace py cam_profiles

enum ProfileFlags {
  CP_QUERY_OK = 0,
  CP_MMI_ON_FAIL = 1,
  CP_NEED_EXTENDED_CA_PMT_WAIT = 2,
  CP_PCAM_WAIT = 3,
  CP_PLUS_API_PRESENT = 4,
  CP_NDS_API_PRESENT = 5,
  CP_OTA_CAPABLE = 6,
  CP_BOOTLOADER_MODE = 7,
  CP_NO_RESOURCES = 8,
  CP_CA_DESCRIPTOR_ON_EMPTY_CAPMT = 9,
  CP_USE_ONLY_FULL_MATCHING_CAIDS = 10,
  CP_CAM_AUTOSELECTION_NOT_ALLOWED = 11,
  CP_BISS_CA_DESC_ON_FTA_SERV = 12,
  CP_CA_DESC_FROM_JUST_ONE_CAT = 13,
  CP_EXSET_MULTIPRO_MODE = 14,
  CP_UNSTABLE_WITH_NULL_PACKETS = 15
}

enum platformIDs {
  PLATFORM_QELO = 0,
  PLATFORM_XTQ = 1
}

struct matchingCAOperators {
  1: cam_operators.OperatorIDs operatorID = cam_operators.OperatorIDs.OPERATOR_BISS,
  2: i32 caid
}

struct operatorProfile {
  1: set<i16> caids,
  2: string sp_name,
  3: string sp_ca,
  4: set<ProfileFlags> flags,
  5: i8 max_programs = 0,
  6: i8 max_pids = 0,
  7: i8 max_bitrate = 0
}

struct platformOverrides {
  1: i8 max_bitrate = 0,
  2: set<cam_operators.OperatorIDs> forbiddenOperators
}

struct storedCamProfile {
  1: string profile_name,
  2: string profile_manufacturer_name,
  3: string profile_ca_operator = "None",
  4: string cis_module_name,
  5: string cis_manufacturer_name,
  6: string cis_product_info_1,
  7: string cis_product_info_2,
  8: string app_info_match_str,
  9: i16 app_manufacturer = 0,
  10: i16 app_manufacturer_code = 0,
  11: set<ProfileFlags> flags,
  12: i8 max_programs = -1,
  13: i8 max_pids = -1,
  14: i8 max_bitrate = 72,
  15: map<cam_operators.OperatorIDs, operatorProfile> operators,
  16: map<platformIDs, platformOverrides> overrides
}

// Identification codes are 16-bit values; those from 0x8000 up are written
// as the negative i16 with the same bits (0xCAFE = -13570, 0xBABE = -17730).
const list<storedCamProfile> CAM_PROFILES = [
  { // 1
    "profile_name": "A2B ASI Module",
    "profile_manufacturer_name": "A2B",
    "profile_ca_operator": "None",
    "cis_module_name": "DVB ASI MODULE",
    "cis_manufacturer_name": "A2B",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "",
    "app_manufacturer": 0x0000,
    "app_manufacturer_code": 0x0000,
    "flags": [ ProfileFlags.CP_NO_RESOURCES ],
    "max_programs": -1, "max_pids": -1, "max_bitrate": 72,
    "operators": {},
    "overrides": {}
  },
  { // 2
    "profile_name": "CANAL+ Hospitality PRO Mediaguard",
    "profile_manufacturer_name": "SmarDTV",
    "profile_ca_operator": "CANAL+ Mediaguard",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SmarDTV",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "Mediaguard",
    "app_manufacturer": 0x0100,
    "app_manufacturer_code": 0x0000,
    "flags": [],
    "max_programs": 5, "max_pids": 16, "max_bitrate": 64,
    "operators": {
      cam_operators.OperatorIDs.OPERATOR_CANAL_PLUS: {
        "caids": [ 0x0100 ], "sp_name": "", "sp_ca": "", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 }
    },
    "overrides": {}
  },
  { // 3
    "profile_name": "CANAL+ Hospitality PRO Merlin",
    "profile_manufacturer_name": "SmarDTV",
    "profile_ca_operator": "CANAL+ Nagra",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SmarDTV",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "SmarCAM-3.5 Hospitality Canal+",
    "app_manufacturer": 0x0000,
    "app_manufacturer_code": 0x0000,
    "flags": [ ProfileFlags.CP_PLUS_API_PRESENT, ProfileFlags.CP_OTA_CAPABLE ],
    "max_programs": 10, "max_pids": 32, "max_bitrate": 96,
    "operators": {
      cam_operators.OperatorIDs.OPERATOR_CANAL_PLUS: {
        "caids": [ 0x1863 ], "sp_name": "", "sp_ca": "", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 }
    },
    "overrides": {}
  },
  { // 4
    "profile_name": "TNTSATPRO",
    "profile_manufacturer_name": "Neotion",
    "profile_ca_operator": "TNTSATPRO Viaccess",
    "cis_module_name": "CAM",
    "cis_manufacturer_name": "NEOTION",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "Pro Canal TNTSAT",
    "app_manufacturer": 0x4A60,
    "app_manufacturer_code": 0x0001,
    "flags": [],
    "max_programs": 8, "max_pids": 32, "max_bitrate": 72,
    "operators": {
      cam_operators.OperatorIDs.OPERATOR_TNTSAT: {
        "caids": [ 0x0500 ], "sp_name": "", "sp_ca": "", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 }
    },
    "overrides": {}
  },
  { // 5
    "profile_name": "PCAM Pro",
    "profile_manufacturer_name": "SIDSA",
    "profile_ca_operator": "Generic",
    "cis_module_name": "M",
    "cis_manufacturer_name": "G",
    "cis_product_info_1": "L",
    "cis_product_info_2": "L",
    "app_info_match_str": "PCAM\nPowerCam_HD",
    "app_manufacturer": 0x02CA,
    "app_manufacturer_code": 0x3000,
    "flags": [ ProfileFlags.CP_PCAM_WAIT ],
    "max_programs": 8, "max_pids": 64, "max_bitrate": 54,
    "operators": {},
    "overrides": {}
  },
  { // 6
    "profile_name": "Fransat Pro 8s",
    "profile_manufacturer_name": "Neotion",
    "profile_ca_operator": "Fransat Viaccess",
    "cis_module_name": "CAM",
    "cis_manufacturer_name": "NEOTION",
    "cis_product_info_1": "CI",
    "cis_product_info_2": "",
    "app_info_match_str": "FRANSAT PRO",
    "app_manufacturer": 0x4A60,
    "app_manufacturer_code": 0x0001,
    "flags": [],
    "max_programs": 8, "max_pids": 32, "max_bitrate": 72,
    "operators": {
      cam_operators.OperatorIDs.OPERATOR_FRANSAT: {
        "caids": [ 0x0500 ], "sp_name": "", "sp_ca": "", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 }
    },
    "overrides": {}
  },
  { // 7
    "profile_name": "Fransat Pro 10s",
    "profile_manufacturer_name": "Neotion",
    "profile_ca_operator": "Fransat Viaccess",
    "cis_module_name": "CAM",
    "cis_manufacturer_name": "NEOTION",
    "cis_product_info_1": "CI",
    "cis_product_info_2": "",
    "app_info_match_str": "Fransat PRO",
    "app_manufacturer": 0x4A60,
    "app_manufacturer_code": 0x0001,
    "flags": [],
    "max_programs": 10, "max_pids": 48, "max_bitrate": 96,
    "operators": {
      cam_operators.OperatorIDs.OPERATOR_FRANSAT: {
        "caids": [ 0x0500 ], "sp_name": "", "sp_ca": "", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 }
    },
    "overrides": {}
  },
  { // 8
    "profile_name": "BISS Pro CAM",
    "profile_manufacturer_name": "SMIT",
    "profile_ca_operator": "BISS",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SMIT",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "Biss CAM",
    "app_manufacturer": -13570,
    "app_manufacturer_code": -17730,
    "flags": [ ProfileFlags.CP_BISS_CA_DESC_ON_FTA_SERV ],
    "max_programs": 4, "max_pids": 16, "max_bitrate": 72,
    "operators": {
      cam_operators.OperatorIDs.OPERATOR_BISS: {
        "caids": [ 0x2600 ], "sp_name": "", "sp_ca": "", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 }
    },
    "overrides": {}
  },
  { // 9
    "profile_name": "KOra Italia Pro CAM",
    "profile_manufacturer_name": "SMIT",
    "profile_ca_operator": "Kora Italia Videoguard",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SMIT",
    "cis_product_info_1": "\n$compatible[ciplus=1 ciprof=1]$",
    "cis_product_info_2": "",
    "app_info_match_str": "Kora Italia Professional CAM",
    "app_manufacturer": -13570,
    "app_manufacturer_code": -17730,
    "flags": [ ProfileFlags.CP_NDS_API_PRESENT, ProfileFlags.CP_OTA_CAPABLE,
               ProfileFlags.CP_CA_DESCRIPTOR_ON_EMPTY_CAPMT,
               ProfileFlags.CP_USE_ONLY_FULL_MATCHING_CAIDS ],
    "max_programs": 4, "max_pids": 16, "max_bitrate": 72,
    "operators": {
      cam_operators.OperatorIDs.OPERATOR_KORA_ITALIA: {
        "caids": [ 0x09CD ], "sp_name": "", "sp_ca": "", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 }
    },
    "overrides": {}
  },
  { // 10
    "profile_name": "SMIT CAM - Bootloader",
    "profile_manufacturer_name": "SMIT",
    "profile_ca_operator": "None",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SMIT",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "SSU Loader",
    "app_manufacturer": 0x6000,
    "app_manufacturer_code": -17730,
    "flags": [ ProfileFlags.CP_BOOTLOADER_MODE ],
    "max_programs": -1, "max_pids": -1, "max_bitrate": 72,
    "operators": {},
    "overrides": {}
  },
  { // 11
    "profile_name": "OSN Betacrypt",
    "profile_manufacturer_name": "SMIT",
    "profile_ca_operator": "OSN Betacrypt",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SMIT",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "BetaCrypt",
    "app_manufacturer": -13570,
    "app_manufacturer_code": -17730,
    "flags": [],
    "max_programs": 8, "max_pids": 16, "max_bitrate": 72,
    "operators": {
      cam_operators.OperatorIDs.OPERATOR_OSN: {
        "caids": [ 0x1708 ], "sp_name": "", "sp_ca": "", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 }
    },
    "overrides": {}
  },
  { // 12
    "profile_name": "Videoguard Pro",
    "profile_manufacturer_name": "SMIT",
    "profile_ca_operator": "Videoguard",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SMIT",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "Videoguard CA\nNDS CI Module",
    "app_manufacturer": -13570,
    "app_manufacturer_code": -17730,
    "flags": [ ProfileFlags.CP_USE_ONLY_FULL_MATCHING_CAIDS ],
    "max_programs": 4, "max_pids": 16, "max_bitrate": 72,
    "operators": {
      cam_operators.OperatorIDs.OPERATOR_FOXTEL: {
        "caids": [ 0x096C ], "sp_name": "Foxtel Pro CAM",
        "sp_ca": "Foxtel Videoguard", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 },
      cam_operators.OperatorIDs.OPERATOR_KORA_NZ: {
        "caids": [ 0x096A ], "sp_name": "Kora NZ Pro CAM",
        "sp_ca": "Kora NZ Videoguard", "flags": [],
        "max_programs": 3, "max_pids": 0, "max_bitrate": 0 },
      cam_operators.OperatorIDs.OPERATOR_KORA_DEUTSCHLAND: {
        "caids": [ 0x098C ], "sp_name": "Kora Deutschland Pro CAM",
        "sp_ca": "Kora Deu Videoguard", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 },
      cam_operators.OperatorIDs.OPERATOR_VIASAT: {
        "caids": [ 0x090F, 0x093E ], "sp_name": "Viasat Pro CAM",
        "sp_ca": "Viasat Videoguard", "flags": [],
        "max_programs": 8, "max_pids": 32, "max_bitrate": 0 },
      cam_operators.OperatorIDs.OPERATOR_COSMOTE_TV: {
        "caids": [ 0x095E, 0x09BE ], "sp_name": "CosmoteTV Pro CAM",
        "sp_ca": "CosmoteTV Videoguard", "flags": [],
        "max_programs": 8, "max_pids": 32, "max_bitrate": 0 }
    },
    "overrides": {}
  },
  { // 13
    "profile_name": "Neotion Irdeto Pro CAM",
    "profile_manufacturer_name": "Neotion",
    "profile_ca_operator": "Irdeto",
    "cis_module_name": "CAM",
    "cis_manufacturer_name": "NEOTION",
    "cis_product_info_1": "CI",
    "cis_product_info_2": "",
    "app_info_match_str": "IRDETO CAM PRO",
    "app_manufacturer": 0x4A60,
    "app_manufacturer_code": 0x0001,
    "flags": [ ProfileFlags.CP_CAM_AUTOSELECTION_NOT_ALLOWED ],
    "max_programs": 8, "max_pids": 32, "max_bitrate": 72,
    "operators": {
      cam_operators.OperatorIDs.OPERATOR_DIGITURK: {
        "caids": [ 0x0664 ], "sp_name": "Digiturk Pro CAM",
        "sp_ca": "Digiturk Irdeto", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 },
      cam_operators.OperatorIDs.OPERATOR_SKYLINK: {
        "caids": [ 0x0624 ], "sp_name": "Skylink Pro CAM",
        "sp_ca": "Skylink Irdeto", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 },
      cam_operators.OperatorIDs.OPERATOR_DSTV: {
        "caids": [ 0x0604, 0x0606 ], "sp_name": "DSTV Pro CAM",
        "sp_ca": "DSTV Irdeto", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 }
    },
    "overrides": {}
  },
  { // 14
    "profile_name": "Nagra Merlin Pro CAM",
    "profile_manufacturer_name": "SmarDTV",
    "profile_ca_operator": "Nagra Merlin",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SmarDTV",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "Merlin ProCAM",
    "app_manufacturer": 0x0000,
    "app_manufacturer_code": 0x0000,
    "flags": [],
    "max_programs": 5, "max_pids": 32, "max_bitrate": 72,
    "operators": {
      cam_operators.OperatorIDs.OPERATOR_MOVISTAR_PLUS: {
        "caids": [ 0x1810 ], "sp_name": "Movistar+ Pro CAM",
        "sp_ca": "Movistar+ Nagra", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 }
    },
    "overrides": {}
  },
  { // 15
    "profile_name": "Irdeto Pro",
    "profile_manufacturer_name": "SMIT",
    "profile_ca_operator": "Irdeto",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SMIT",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "Irdeto Access",
    "app_manufacturer": -13570,
    "app_manufacturer_code": -17730,
    "flags": [],
    "max_programs": 16, "max_pids": 64, "max_bitrate": 96,
    "operators": {},
    "overrides": {}
  },
  { // 16
    "profile_name": "Irdeto Pro Legacy CI+",
    "profile_manufacturer_name": "SMIT",
    "profile_ca_operator": "Irdeto",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SMIT",
    "cis_product_info_1": "$compatible[ciplus=1]$",
    "cis_product_info_2": "",
    "app_info_match_str": "Irdeto Access",
    "app_manufacturer": -13570,
    "app_manufacturer_code": -17730,
    "flags": [ ProfileFlags.CP_NEED_EXTENDED_CA_PMT_WAIT ],
    "max_programs": 10, "max_pids": 64, "max_bitrate": 96,
    "operators": {},
    "overrides": {}
  },
  { // 17
    "profile_name": "Viaccess Pro Secure",
    "profile_manufacturer_name": "Aston",
    "profile_ca_operator": "Viaccess",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "ASTON",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "VA PRO 16  3.0060 (  11)",
    "app_manufacturer": 0x0500,
    "app_manufacturer_code": 0x0500,
    "flags": [],
    "max_programs": 16, "max_pids": 64, "max_bitrate": 96,
    "operators": {},
    "overrides": {}
  },
  { // 18
    "profile_name": "Aston PRO Mediaguard",
    "profile_manufacturer_name": "Aston",
    "profile_ca_operator": "Mediaguard",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "ASTON",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "Aston Module Pro ",
    "app_manufacturer": 0x0100,
    "app_manufacturer_code": 0x0100,
    "flags": [],
    "max_programs": 12, "max_pids": 24, "max_bitrate": 54,
    "operators": {},
    "overrides": {}
  },
  { // 19
    "profile_name": "GkWare BISS-E",
    "profile_manufacturer_name": "GkWare",
    "profile_ca_operator": "BISS",
    "cis_module_name": "CAM",
    "cis_manufacturer_name": "GkWare",
    "cis_product_info_1": "REV",
    "cis_product_info_2": "1.0\n1.0 $compatible[ciplus=1]$",
    "app_info_match_str": "GkWare CAM",
    "app_manufacturer": 0x5347,
    "app_manufacturer_code": 0x0001,
    "flags": [ ProfileFlags.CP_BISS_CA_DESC_ON_FTA_SERV ],
    "max_programs": 32, "max_pids": 32, "max_bitrate": 72,
    "operators": {},
    "overrides": {}
  },
  { // 20
    "profile_name": "Mediaset Pro CAM",
    "profile_manufacturer_name": "SmarDTV",
    "profile_ca_operator": "Mediaset",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SmarDTV",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "SmarCAM-3.5 Mediaset Hospitality",
    "app_manufacturer": 0x0000,
    "app_manufacturer_code": 0x0000,
    "flags": [],
    "max_programs": 8, "max_pids": 32, "max_bitrate": 72,
    "operators": {},
    "overrides": {}
  },
  { // 21
    "profile_name": "TivuSat Pro CAM",
    "profile_manufacturer_name": "SmarDTV",
    "profile_ca_operator": "TivuSat",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SmarDTV",
    "cis_product_info_1": "$compatible[ciplus=1]$",
    "cis_product_info_2": "",
    "app_info_match_str": "ProCAM5.3 TIVU",
    "app_manufacturer": 0x5300,
    "app_manufacturer_code": 0x0000,
    "flags": [ ProfileFlags.CP_UNSTABLE_WITH_NULL_PACKETS ],
    "max_programs": 8, "max_pids": 32, "max_bitrate": 96,
    "operators": {},
    "overrides": {}
  },
  { // 22
    "profile_name": "M7 Group MultiStream",
    "profile_manufacturer_name": "SmarDTV",
    "profile_ca_operator": "M7 Group Multistream",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SmarDTV",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "M7 Group MultiStream",
    "app_manufacturer": 0x0000,
    "app_manufacturer_code": 0x0000,
    "flags": [ ProfileFlags.CP_CA_DESC_FROM_JUST_ONE_CAT ],
    "max_programs": 8, "max_pids": 32, "max_bitrate": 72,
    "operators": {},
    "overrides": {}
  },
  { // 23
    "profile_name": "M7 Group Cardless",
    "profile_manufacturer_name": "SmarDTV",
    "profile_ca_operator": "M7 Group Cardless",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SmarDTV",
    "cis_product_info_1": "$compatible[ciplus=1]$",
    "cis_product_info_2": "",
    "app_info_match_str": "ProCAM5.3 CDB",
    "app_manufacturer": 0x5300,
    "app_manufacturer_code": 0x0000,
    "flags": [ ProfileFlags.CP_CA_DESC_FROM_JUST_ONE_CAT,
               ProfileFlags.CP_UNSTABLE_WITH_NULL_PACKETS ],
    "max_programs": 15, "max_pids": 32, "max_bitrate": 96,
    "operators": {},
    "overrides": {}
  },
  { // 24
    "profile_name": "Neotion Exset MultiPro",
    "profile_manufacturer_name": "Neotion",
    "profile_ca_operator": "Exset MultiPro",
    "cis_module_name": "CAM",
    "cis_manufacturer_name": "NEOTION",
    "cis_product_info_1": "CI",
    "cis_product_info_2": "",
    "app_info_match_str": "Multi Pro CAM",
    "app_manufacturer": 0x4A60,
    "app_manufacturer_code": 0x0001,
    "flags": [ ProfileFlags.CP_EXSET_MULTIPRO_MODE ],
    "max_programs": 10, "max_pids": 32, "max_bitrate": 72,
    "operators": {},
    "overrides": {}
  },
  { // 25
    "profile_name": "Tivusat-Mediaset SD ProCAM",
    "profile_manufacturer_name": "SmarDTV",
    "profile_ca_operator": "Nagra",
    "cis_module_name": "DVB CA Module",
    "cis_manufacturer_name": "SmarDTV",
    "cis_product_info_1": "",
    "cis_product_info_2": "",
    "app_info_match_str": "ItalyProSD",
    "app_manufacturer": 0x0000,
    "app_manufacturer_code": 0x0000,
    "flags": [],
    "max_programs": 8, "max_pids": 16, "max_bitrate": 54,
    "operators": {
      cam_operators.OperatorIDs.OPERATOR_TIVUSAT_MEDIASET: {
        "caids": [ 0x1804, 0x1805 ], "sp_name": "", "sp_ca": "", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 }
    },
    "overrides": {
      platformIDs.PLATFORM_XTQ: { "max_bitrate": 62, "forbiddenOperators": [] }
    }
  },
  { // 26
    "profile_name": "Alhena BISS K1",
    "profile_manufacturer_name": "SIDSA",
    "profile_ca_operator": "BISS",
    "cis_module_name": "M",
    "cis_manufacturer_name": "G",
    "cis_product_info_1": "L",
    "cis_product_info_2": "L",
    "app_info_match_str": "BISS_K1 V5.2\nBISS_K1_4 V5.2",
    "app_manufacturer": 0x02CA,
    "app_manufacturer_code": 0x3000,
    "flags": [ ProfileFlags.CP_BISS_CA_DESC_ON_FTA_SERV ],
    "max_programs": 16, "max_pids": 64, "max_bitrate": 54,
    "operators": {},
    "overrides": {
      platformIDs.PLATFORM_XTQ: { "max_bitrate": 62, "forbiddenOperators": [] }
    }
  },
  { // 27
    "profile_name": "Kabelio CI+ CAM",
    "profile_manufacturer_name": "C-KUR TV",
    "profile_ca_operator": "Kabelio",
    "cis_module_name": "DVB-CI+ Module",
    "cis_manufacturer_name": "C-KUR TV",
    "cis_product_info_1": "$COMPATIBLE[CIPLUS=1 CIPROF=0]$",
    "cis_product_info_2": "",
    "app_info_match_str": "KABELIO",
    "app_manufacturer": 0x4AFC,
    "app_manufacturer_code": 0x4AFC,
    "flags": [],
    "max_programs": 4, "max_pids": -128, "max_bitrate": 96,
    "operators": {
      cam_operators.OperatorIDs.OPERATOR_KABELIO: {
        "caids": [ 0x4AFC ], "sp_name": "", "sp_ca": "", "flags": [],
        "max_programs": 0, "max_pids": 0, "max_bitrate": 0 }
    },
    "overrides": {}
  }
]
