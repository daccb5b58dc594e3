#pragma once
// Section generators of the ATSC PSIP tables that the installed libdvbpsi
// decodes but does not generate: master guide, virtual channel (terrestrial
// and cable) and system time tables, in the ATSC A/65 layout with CRC_32.
//
// Each takes a libdvbpsi handle (for its messages) and the table, and returns
// a new list of libdvbpsi sections to be freed with
// dvbpsi_DeletePSISections, or null when the table cannot be generated: no
// handle or table, a loop or descriptor list too long for its length field,
// or more than a section can hold (MGT and STT are single sections of at
// most 4096 and 1024 bytes; a VCT spreads its channels over sections of at
// most 1024 bytes).  Header fields are written as given, the version number
// in its 5 bits.
#include <cstdint>

#include "platform/libdvbpsi.h"

namespace vornal {

// One section: protocol_version, the table loop (tables_defined), the
// descriptors after it.
dvbpsi_psi_section_t* dvbpsi_mgt_sections_generate(dvbpsi_t* handle, dvbpsi_atsc_mgt_t* mgt);

// Table id 0xC8 or 0xC9 as given in the table; channels in order, as many per
// section as fit (at most 255); the additional descriptors in the first
// section only.  A table without channels is one section.
dvbpsi_psi_section_t* dvbpsi_vct_sections_generate(dvbpsi_t* handle, dvbpsi_atsc_vct_t* vct);

// One section: protocol_version 0, system_time, GPS_UTC_offset,
// daylight_saving, the descriptors.
dvbpsi_psi_section_t* dvbpsi_stt_sections_generate(dvbpsi_t* handle, dvbpsi_atsc_stt_t* stt);

}  // namespace vornal
