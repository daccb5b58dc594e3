// QAM modulator setting, as far as the coax and modulation parameters use it.

namespace cpp vornal.thrift.qam
namespace py qam

struct QAMModConfig {
  1: i32 qamOrder          // constellation as bits per symbol: 6 = 64-QAM, 8 = 256-QAM
  2: i32 symbolRateKbaud   // symbol rate in kilobaud
  3: bool spectralInversion
}
