#pragma once
// The platform's section and table converters: raw PSI/SI sections to the
// DVB table structures (r2t...) and table structures to libdvbpsi tables
// (t2d...).  One source file per table holds both directions of that table.
//
// Raw side.  A section is a byte string from table_id to the end of its
// CRC_32.  Every r2t... function checks what it reads against the bytes it
// is given: a section cut short, a loop or descriptor running past its end,
// bytes left over after a loop or after the section, a wrong table_id, a bad
// CRC_32 or sections of different sub-tables are refused with
// std::invalid_argument, whose text names the function and the fault.  No
// function reads outside its input.
//
// Table side.  A t2d... function returns a new libdvbpsi table holding all of
// the structure's content, to be freed with libdvbpsi's delete function of
// that table (dvbpsi_pat_delete ... dvbpsi_atsc_DeleteVCT), or null when a
// value does not fit its field (descriptor data over 255 bytes, a PID above
// 0x1FFF, an identifier above 16 bits, a negative number ...): nothing is
// ever cut silently.  Versions from 0 to 255 pass as given; mapping those
// above 31 is the caller's business.
//
// Codings shared by both sides: Descriptor::data is the descriptor's payload
// (without tag and length bytes); EIT start times, TOT UTC times and event
// durations hold the sections' coded fields (40-bit MJD + BCD hhmmss,
// 24-bit BCD hhmmss); the VCT's short_name is UTF-8 text sent as at most
// seven UTF-16BE code units.
#include <list>
#include <string>
#include <vector>

#include "dvb_tables_types.h"

struct dvbpsi_pat_s;
struct dvbpsi_cat_s;
struct dvbpsi_pmt_s;
struct dvbpsi_nit_s;
struct dvbpsi_sdt_s;
struct dvbpsi_eit_s;
struct dvbpsi_atsc_mgt_s;
struct dvbpsi_atsc_vct_s;

namespace vornal {
namespace thrift {
namespace dvb_tables {

// ---- Splitting a byte string of sections back to back (sections.cpp)

// One whole section per element, in input order.  A section whose
// section_length runs past the end of the input is refused, never handed out
// cut.  An empty input gives an empty result.
std::list<std::string> rawSectionsToList(const std::string& raw);
std::vector<std::string> rawSectionsToVector(const std::string& raw);

// ---- Raw sections to table structures
// The list holds the sections of one sub-table in section-number order.

PAT r2tPAT(const std::list<std::string>& sections);  // pat.cpp
CAT r2tCAT(const std::list<std::string>& sections);  // cat.cpp
PMT r2tPMT(const std::string& section);              // pmt.cpp: one section
NIT r2tNIT(const std::list<std::string>& sections);  // nit.cpp
SDT r2tSDT(const std::list<std::string>& sections);  // sdt.cpp
BAT r2tBAT(const std::list<std::string>& sections);  // bat.cpp
EIT r2tEIT(const std::list<std::string>& sections);  // eit.cpp
TOT r2tTOT(std::string section);                      // tot.cpp: one section

// ---- Table structures to libdvbpsi tables (null: does not convert)

dvbpsi_pat_s* t2dPAT(const PAT& table);
dvbpsi_cat_s* t2dCAT(const CAT& table);
dvbpsi_pmt_s* t2dPMT(const PMT& table);
dvbpsi_nit_s* t2dNIT(const NIT& table);
dvbpsi_sdt_s* t2dSDT(const SDT& table);
dvbpsi_eit_s* t2dEIT(const EIT& table);
dvbpsi_atsc_mgt_s* t2dMGT(const MGT& table);  // mgt.cpp
dvbpsi_atsc_vct_s* t2dVCT(const VCT& table);  // vct.cpp

}  // namespace dvb_tables
}  // namespace thrift
}  // namespace vornal
