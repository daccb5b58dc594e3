// Setting of a COFDM (DVB-T) modulator.

namespace cpp vornal.thrift.cofdm
namespace py cofdm

enum COFDMBandwidthMHz {
  COFDM_MOD_BW_7 = 0,
  COFDM_MOD_BW_8 = 1,
  COFDM_MOD_BW_6 = 2,
  COFDM_MOD_BW_5 = 3
}

enum COFDMTMode {
  COFDM_MOD_TMODE_2K = 0,
  COFDM_MOD_TMODE_8K = 1,
  COFDM_MOD_TMODE_4K = 2
}

enum COFDMGuardInterval {
  COFDM_MOD_GI_1_32 = 0,
  COFDM_MOD_GI_1_16 = 1,
  COFDM_MOD_GI_1_8 = 2,
  COFDM_MOD_GI_1_4 = 3
}

enum COFDMCodeRate {
  COFDM_MOD_CODERATE_1_2 = 0,
  COFDM_MOD_CODERATE_2_3 = 1,
  COFDM_MOD_CODERATE_3_4 = 2,
  COFDM_MOD_CODERATE_5_6 = 3,
  COFDM_MOD_CODERATE_7_8 = 4
}

enum COFDMQAMOrder {
  COFDM_MOD_QPSK = 0,
  COFDM_MOD_QAM16 = 1,
  COFDM_MOD_QAM64 = 2
}

struct COFDMModConfig {
  1: COFDMBandwidthMHz bandwidthMHz
  2: COFDMTMode tMode
  3: COFDMGuardInterval guardInterval
  4: COFDMCodeRate codeRate
  5: COFDMQAMOrder qamOrder
  6: i16 cellID
}
