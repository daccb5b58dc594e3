/*
 * What the FPGA of a module puts out for one service: its PSI/SI as raw
 * sections and as table structures, the PID remapping of an SPTS output,
 * a UDP channel of the FPGA, and a service with its SPTS configuration.
 */

include "general.thrift"
include "dvb.thrift"
include "dvb_tables.thrift"

namespace cpp vornal.thrift.common_fpga
namespace py common_fpga

/* The PSI/SI of one output service; each list element is one section's bytes. */
struct OutputTables {
  1: i32 uniqueSID,
  2: i32 sid,
  3: list<binary> PAT,
  4: list<binary> SDT,
  5: list<binary> PMT,
  6: optional list<binary> CAT,
  7: dvb_tables.DVBOutputTables dvbOutputTables
}

struct PIDItem {
  1: i32 iPID,
  2: i32 oPID,
  3: i32 attr
}

struct SPTSConfiguration {
  1: list<PIDItem> pidList,
  2: OutputTables outputTables
}

struct FPGAChannelDef {
  1: general.OutputAddress output,
  2: i32 srcPort,
  3: i8 nTSPakets,
  4: i8 active
}

struct ServiceConfiguration {
  1: dvb.Service serv,
  2: SPTSConfiguration sptsconf
}

const i32 COMMON_FPGA_FLAG_0 = 1
const i32 COMMON_FPGA_FLAG_1 = 2
const i32 COMMON_FPGA_FLAG_2 = 4
const i32 COMMON_FPGA_FLAG_3 = 8
const i32 COMMON_FPGA_FLAG_4 = 16
const i32 COMMON_FPGA_FLAG_5 = 32
const i32 COMMON_FPGA_FLAG_6 = 64
const i32 COMMON_FPGA_FLAG_7 = 128
const i32 COMMON_FPGA_FLAG_8 = 256
const i32 COMMON_FPGA_FLAG_9 = 512
