/*
 * Wrappers that turn a list of table structures into one value, so that
 * the list is stored as one serialised document.
 */

include "dvb_tables.thrift"

namespace cpp vornal.thrift.dvb_tables
namespace py out_tables

/* The SDT other tables of one output, one SDT per transport stream described. */
struct sdtOthers_file {
  1: list<dvb_tables.SDT> sdtOthers
}

/* The local time offsets of the headend. */
struct ltolist_file {
  1: list<dvb_tables.LocalTimeOffset> ltolist
}
