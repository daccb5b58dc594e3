/*
 * Control service of the PSI/SI input task, one server per input
 * (SITASK_RF_SRV_PORT_START.., SITASK_IP_SRV_PORT_START..): restart and stop
 * of table acquisition, the descrambling key, the networks, multiplexes and
 * bouquets held complete, every table as raw sections ("getb") or as a
 * structure ("gett"), the multiplex time and table dumps.
 */

include "dvb_tables.thrift"

namespace cpp vornal.thrift.sitask
namespace py sitask

enum TableStandard {
  STANDARD_AUTO = 0,
  STANDARD_DVB = 1,
  STANDARD_ATSC = 2
}

/* One complete NIT sub-table. */
struct dvbNetwork {
  1: i8 tid,
  2: i16 networkID,
  3: i8 NITversion
}

/* One complete SDT sub-table. */
struct dvbMux {
  1: i8 tid,
  2: i16 transporID,
  3: i16 originalNetworkID,
  4: i8 SDTversion
}

/* One complete BAT sub-table. */
struct dvbBouquet {
  1: i16 bouquetID,
  2: i8 BATversion
}

service sitaskControlInterface {
  void sitaskRestart(1: TableStandard Tmode),
  void sitaskStop(),
  // 16 hexadecimal characters; any other length removes the key
  void setSitaskDecryptionKey(1: string decryptionKey),
  list<dvbNetwork> getDvbNetworks(),
  list<dvbMux> getDvbMuxes(),
  list<dvbBouquet> getDvbBouquets(),
  list<binary> getbPAT(),
  dvb_tables.PAT gettPAT(),
  list<binary> getbPMT(1: i16 sid),
  dvb_tables.PMT gettPMT(1: i16 sid),
  list<binary> getbCAT(),
  dvb_tables.CAT gettCAT(),
  list<binary> getbSDT(1: i8 tid, 2: i16 tsid, 3: i16 onid),
  dvb_tables.SDT gettSDT(1: i8 tid, 2: i16 tsid, 3: i16 onid),
  list<binary> getbNIT(1: i8 tid, 2: i16 nid),
  dvb_tables.NIT gettNIT(1: i8 tid, 2: i16 nid),
  list<binary> getbBAT(1: i16 bouquetId),
  dvb_tables.BAT gettBAT(1: i16 bouquetId),
  list<binary> getbTOT(),
  dvb_tables.TOT gettTOT(),
  // seconds since 1970-01-01, 0 when no time is held
  i64 getMuxTime(),
  // bytes written
  i32 dumpSitask(1: string dumpName, 2: string muxName)
}
