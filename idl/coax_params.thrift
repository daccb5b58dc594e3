// Per-country parameters of the RF (coax) outputs: modulations, signalling
// standard, COFDM and QAM modulator settings per channel bandwidth, LCN mode,
// network identifiers and the channel bands offered per modulation.

include "general.thrift"
include "cofdm.thrift"
include "qam.thrift"

namespace cpp vornal.thrift.coax
namespace py coax_params

enum CarrierModulation {
  COFDM = 0,
  QAM = 1,
  QAM_B = 2
}

// The value is the bandwidth in MHz.
enum BwMHz {
  BW_6 = 6,
  BW_7 = 7,
  BW_8 = 8
}

enum LCNMode {
  LCN_MODE_OFF = 0,
  LCN_MODE_GENERIC = 1,
  LCN_MODE_EUROPA = 2,
  LCN_MODE_UK = 3,
  LCN_MODE_NORDIG_V1 = 4,
  LCN_MODE_NORDIG_V2 = 5,
  LCN_MODE_NZ = 6
}

// Band II was added later, hence its number.
enum ChannelBand {
  CHANNEL_BAND_VHF_BI = 0,
  CHANNEL_BAND_VHF_BII = 11,
  CHANNEL_BAND_VHF_BIII = 1,
  CHANNEL_BAND_SHF = 2,
  CHANNEL_BAND_UHF = 3,
  CHANNEL_BAND_MSTD_LOW = 4,
  CHANNEL_BAND_MSTD_MID = 5,
  CHANNEL_BAND_MSTD_HIGH = 6,
  CHANNEL_BAND_MSTD_SUPER = 7,
  CHANNEL_BAND_MSTD_HYPER = 8,
  CHANNEL_BAND_MSTD_ULTRA = 9,
  CHANNEL_BAND_MSTD_JUMBO = 10
}

const map<general.CountryCode, i32> COUNTRY_INTEGERS = {
  general.CountryCode.COUNTRY_OTHER: 1,
  general.CountryCode.COUNTRY_SPAIN: 1,
  general.CountryCode.COUNTRY_FRANCE: 1,
  general.CountryCode.COUNTRY_UK: 1,
  general.CountryCode.COUNTRY_AUSTRALIA: 1,
  general.CountryCode.COUNTRY_ITALY: 1,
  general.CountryCode.COUNTRY_PORTUGAL: 1,
  general.CountryCode.COUNTRY_GREECE: 1,
  general.CountryCode.COUNTRY_NEWZEALAND: 1,
  general.CountryCode.COUNTRY_SWEDEN: 1,
  general.CountryCode.COUNTRY_FINLAND: 1,
  general.CountryCode.COUNTRY_MALDIVES: 1,
  general.CountryCode.COUNTRY_TAIWAN: 1,
  general.CountryCode.COUNTRY_RUSSIA: 1
}

// DVB original_network_id per country.
const map<general.CountryCode, i32> COUNTRY_ONIDS = {
  general.CountryCode.COUNTRY_OTHER: 100,
  general.CountryCode.COUNTRY_SPAIN: 100,
  general.CountryCode.COUNTRY_FRANCE: 8442,
  general.CountryCode.COUNTRY_UK: 9018,
  general.CountryCode.COUNTRY_AUSTRALIA: 100,
  general.CountryCode.COUNTRY_ITALY: 1,
  general.CountryCode.COUNTRY_PORTUGAL: 8904,
  general.CountryCode.COUNTRY_GREECE: 8492,
  general.CountryCode.COUNTRY_NEWZEALAND: 100,
  general.CountryCode.COUNTRY_SWEDEN: 8945,
  general.CountryCode.COUNTRY_FINLAND: 8438,
  general.CountryCode.COUNTRY_MALDIVES: 100,
  general.CountryCode.COUNTRY_TAIWAN: 100,
  general.CountryCode.COUNTRY_RUSSIA: 100
}

const map<general.CountryCode, map<BwMHz, cofdm.COFDMModConfig>> COFDM_MOD_CONFIGS = {
  general.CountryCode.COUNTRY_OTHER: {
    BwMHz.BW_6: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_6,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_7: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_7,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_8: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_8,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    }
  },
  general.CountryCode.COUNTRY_FRANCE: {
    BwMHz.BW_6: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_6,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_7: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_7,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_8: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_8,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    }
  },
  general.CountryCode.COUNTRY_UK: {
    BwMHz.BW_6: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_6,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_2K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_7: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_7,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_2K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_8: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_8,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_2K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    }
  },
  general.CountryCode.COUNTRY_AUSTRALIA: {
    BwMHz.BW_6: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_6,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_7: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_7,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_8: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_8,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    }
  },
  general.CountryCode.COUNTRY_ITALY: {
    BwMHz.BW_6: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_6,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_7: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_7,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_8: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_8,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    }
  },
  general.CountryCode.COUNTRY_PORTUGAL: {
    BwMHz.BW_6: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_6,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_7: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_7,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_8: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_8,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    }
  },
  general.CountryCode.COUNTRY_GREECE: {
    BwMHz.BW_6: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_6,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_7: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_7,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_8: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_8,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    }
  },
  general.CountryCode.COUNTRY_NEWZEALAND: {
    BwMHz.BW_6: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_6,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_7: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_7,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_8: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_8,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    }
  },
  general.CountryCode.COUNTRY_SWEDEN: {
    BwMHz.BW_6: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_6,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_7: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_7,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_8: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_8,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    }
  },
  general.CountryCode.COUNTRY_FINLAND: {
    BwMHz.BW_6: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_6,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_7: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_7,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_8: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_8,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    }
  },
  general.CountryCode.COUNTRY_MALDIVES: {
    BwMHz.BW_6: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_6,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_7: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_7,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_8: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_8,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    }
  },
  general.CountryCode.COUNTRY_TAIWAN: {
    BwMHz.BW_6: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_6,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_7: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_7,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_8: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_8,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    }
  },
  general.CountryCode.COUNTRY_RUSSIA: {
    BwMHz.BW_6: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_6,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_7: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_7,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    },
    BwMHz.BW_8: {
      "bandwidthMHz": cofdm.COFDMBandwidthMHz.COFDM_MOD_BW_8,
      "tMode": cofdm.COFDMTMode.COFDM_MOD_TMODE_8K,
      "guardInterval": cofdm.COFDMGuardInterval.COFDM_MOD_GI_1_32,
      "codeRate": cofdm.COFDMCodeRate.COFDM_MOD_CODERATE_7_8,
      "qamOrder": cofdm.COFDMQAMOrder.COFDM_MOD_QAM64,
      "cellID": 0
    }
  }
}

const map<general.CountryCode, map<BwMHz, qam.QAMModConfig>> QAM_MOD_CONFIGS = {
  general.CountryCode.COUNTRY_OTHER: {
    BwMHz.BW_6: {"qamOrder": 6, "symbolRateKbaud": 5057},
    BwMHz.BW_7: {"qamOrder": 6, "symbolRateKbaud": 6000},
    BwMHz.BW_8: {"qamOrder": 6, "symbolRateKbaud": 6875}
  },
  general.CountryCode.COUNTRY_SWEDEN: {
    BwMHz.BW_6: {"qamOrder": 8, "symbolRateKbaud": 5057},
    BwMHz.BW_7: {"qamOrder": 8, "symbolRateKbaud": 6000},
    BwMHz.BW_8: {"qamOrder": 8, "symbolRateKbaud": 6875}
  },
  general.CountryCode.COUNTRY_FINLAND: {
    BwMHz.BW_6: {"qamOrder": 8, "symbolRateKbaud": 5057},
    BwMHz.BW_7: {"qamOrder": 8, "symbolRateKbaud": 6000},
    BwMHz.BW_8: {"qamOrder": 8, "symbolRateKbaud": 6875}
  },
  general.CountryCode.COUNTRY_MALDIVES: {
    BwMHz.BW_6: {"qamOrder": 8, "symbolRateKbaud": 5057},
    BwMHz.BW_7: {"qamOrder": 8, "symbolRateKbaud": 6000},
    BwMHz.BW_8: {"qamOrder": 8, "symbolRateKbaud": 6875}
  },
  general.CountryCode.COUNTRY_MEXICO: {
    BwMHz.BW_6: {"qamOrder": 8, "symbolRateKbaud": 5361},
    BwMHz.BW_7: {"qamOrder": 8, "symbolRateKbaud": 5361},
    BwMHz.BW_8: {"qamOrder": 8, "symbolRateKbaud": 5361}
  },
  general.CountryCode.COUNTRY_SOUTH_KOREA: {
    BwMHz.BW_6: {"qamOrder": 8, "symbolRateKbaud": 5361},
    BwMHz.BW_7: {"qamOrder": 8, "symbolRateKbaud": 5361},
    BwMHz.BW_8: {"qamOrder": 8, "symbolRateKbaud": 5361}
  },
  general.CountryCode.COUNTRY_TAIWAN: {
    BwMHz.BW_6: {"qamOrder": 8, "symbolRateKbaud": 5057},
    BwMHz.BW_7: {"qamOrder": 8, "symbolRateKbaud": 6000},
    BwMHz.BW_8: {"qamOrder": 8, "symbolRateKbaud": 6875}
  },
  general.CountryCode.COUNTRY_RUSSIA: {
    BwMHz.BW_6: {"qamOrder": 6, "symbolRateKbaud": 5057},
    BwMHz.BW_7: {"qamOrder": 6, "symbolRateKbaud": 6000},
    BwMHz.BW_8: {"qamOrder": 6, "symbolRateKbaud": 6875}
  }
}

const map<general.CountryCode, LCNMode> LCN_MODES = {
  general.CountryCode.COUNTRY_OTHER: LCNMode.LCN_MODE_EUROPA,
  general.CountryCode.COUNTRY_SPAIN: LCNMode.LCN_MODE_OFF,
  general.CountryCode.COUNTRY_FRANCE: LCNMode.LCN_MODE_EUROPA,
  general.CountryCode.COUNTRY_UK: LCNMode.LCN_MODE_UK,
  general.CountryCode.COUNTRY_AUSTRALIA: LCNMode.LCN_MODE_GENERIC,
  general.CountryCode.COUNTRY_ITALY: LCNMode.LCN_MODE_EUROPA,
  general.CountryCode.COUNTRY_PORTUGAL: LCNMode.LCN_MODE_GENERIC,
  general.CountryCode.COUNTRY_GREECE: LCNMode.LCN_MODE_OFF,
  general.CountryCode.COUNTRY_NEWZEALAND: LCNMode.LCN_MODE_NZ,
  general.CountryCode.COUNTRY_SWEDEN: LCNMode.LCN_MODE_NORDIG_V1,
  general.CountryCode.COUNTRY_FINLAND: LCNMode.LCN_MODE_NORDIG_V1,
  general.CountryCode.COUNTRY_MALDIVES: LCNMode.LCN_MODE_EUROPA,
  general.CountryCode.COUNTRY_TAIWAN: LCNMode.LCN_MODE_OFF,
  general.CountryCode.COUNTRY_RUSSIA: LCNMode.LCN_MODE_EUROPA
}

const map<general.CountryCode, bool> COUNTRY_FLAGS = {
  general.CountryCode.COUNTRY_OTHER: true,
  general.CountryCode.COUNTRY_FRANCE: false
}

// Private data specifier that goes with the LCN descriptor of each mode;
// 0xFFFF where the mode has none.
const map<LCNMode, i32> LCN_PRIVATE_DATA_SPECIFIERS = {
  LCNMode.LCN_MODE_OFF: 65535,
  LCNMode.LCN_MODE_GENERIC: 65535,
  LCNMode.LCN_MODE_EUROPA: 40,
  LCNMode.LCN_MODE_UK: 9018,
  LCNMode.LCN_MODE_NORDIG_V1: 41,
  LCNMode.LCN_MODE_NORDIG_V2: 41,
  LCNMode.LCN_MODE_NZ: 55
}

// Bands selected by default; always a subset of AVAILABLE_CHANNEL_BANDS.
const map<CarrierModulation, map<general.CountryCode, set<ChannelBand>>> DEFAULT_CHANNEL_BANDS = {
  CarrierModulation.COFDM: {
    general.CountryCode.COUNTRY_OTHER: [ChannelBand.CHANNEL_BAND_UHF],
    general.CountryCode.COUNTRY_AUSTRALIA: [ChannelBand.CHANNEL_BAND_VHF_BIII, ChannelBand.CHANNEL_BAND_UHF]
  },
  CarrierModulation.QAM: {
    general.CountryCode.COUNTRY_OTHER: [ChannelBand.CHANNEL_BAND_SHF, ChannelBand.CHANNEL_BAND_UHF],
    general.CountryCode.COUNTRY_AUSTRALIA: [ChannelBand.CHANNEL_BAND_VHF_BIII, ChannelBand.CHANNEL_BAND_UHF],
    general.CountryCode.COUNTRY_NEWZEALAND: [ChannelBand.CHANNEL_BAND_UHF]
  },
  CarrierModulation.QAM_B: {
    general.CountryCode.COUNTRY_OTHER: [ChannelBand.CHANNEL_BAND_MSTD_LOW, ChannelBand.CHANNEL_BAND_MSTD_MID, ChannelBand.CHANNEL_BAND_MSTD_HIGH, ChannelBand.CHANNEL_BAND_MSTD_SUPER, ChannelBand.CHANNEL_BAND_MSTD_HYPER, ChannelBand.CHANNEL_BAND_MSTD_ULTRA, ChannelBand.CHANNEL_BAND_MSTD_JUMBO]
  }
}

const map<CarrierModulation, map<general.CountryCode, set<ChannelBand>>> AVAILABLE_CHANNEL_BANDS = {
  CarrierModulation.COFDM: {
    general.CountryCode.COUNTRY_OTHER: [ChannelBand.CHANNEL_BAND_VHF_BI, ChannelBand.CHANNEL_BAND_VHF_BIII, ChannelBand.CHANNEL_BAND_SHF, ChannelBand.CHANNEL_BAND_UHF],
    general.CountryCode.COUNTRY_AUSTRALIA: [ChannelBand.CHANNEL_BAND_VHF_BI, ChannelBand.CHANNEL_BAND_VHF_BIII, ChannelBand.CHANNEL_BAND_UHF],
    general.CountryCode.COUNTRY_NEWZEALAND: [ChannelBand.CHANNEL_BAND_VHF_BI, ChannelBand.CHANNEL_BAND_VHF_BIII, ChannelBand.CHANNEL_BAND_UHF]
  },
  CarrierModulation.QAM: {
    general.CountryCode.COUNTRY_OTHER: [ChannelBand.CHANNEL_BAND_VHF_BI, ChannelBand.CHANNEL_BAND_VHF_BIII, ChannelBand.CHANNEL_BAND_SHF, ChannelBand.CHANNEL_BAND_UHF],
    general.CountryCode.COUNTRY_AUSTRALIA: [ChannelBand.CHANNEL_BAND_VHF_BI, ChannelBand.CHANNEL_BAND_VHF_BIII, ChannelBand.CHANNEL_BAND_UHF],
    general.CountryCode.COUNTRY_NEWZEALAND: [ChannelBand.CHANNEL_BAND_VHF_BI, ChannelBand.CHANNEL_BAND_VHF_BIII, ChannelBand.CHANNEL_BAND_UHF]
  },
  CarrierModulation.QAM_B: {
    general.CountryCode.COUNTRY_OTHER: [ChannelBand.CHANNEL_BAND_MSTD_LOW, ChannelBand.CHANNEL_BAND_MSTD_MID, ChannelBand.CHANNEL_BAND_MSTD_HIGH, ChannelBand.CHANNEL_BAND_MSTD_SUPER, ChannelBand.CHANNEL_BAND_MSTD_HYPER, ChannelBand.CHANNEL_BAND_MSTD_ULTRA, ChannelBand.CHANNEL_BAND_MSTD_JUMBO]
  }
}

const map<general.CountryCode, list<CarrierModulation>> CARRIER_MODULATIONS = {
  general.CountryCode.COUNTRY_OTHER: [CarrierModulation.COFDM, CarrierModulation.QAM],
  general.CountryCode.COUNTRY_MEXICO: [CarrierModulation.QAM_B],
  general.CountryCode.COUNTRY_SOUTH_KOREA: [CarrierModulation.QAM_B]
}

const map<general.CountryCode, general.OutputSignalingStandard> OUTPUT_SIGNALING_STANDARDS = {
  general.CountryCode.COUNTRY_OTHER: general.OutputSignalingStandard.OSS_DVB,
  general.CountryCode.COUNTRY_MEXICO: general.OutputSignalingStandard.OSS_ATSC,
  general.CountryCode.COUNTRY_SOUTH_KOREA: general.OutputSignalingStandard.OSS_ATSC
}
