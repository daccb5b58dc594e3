#pragma once
// libdvbpsi as the independent peer of the converter and generator tests:
// its section lists as strings, and its own decoders' reading of sections,
// put into TS packets by a plain packetiser of this file, as DVB table
// structures.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/libdvbpsi.h"

#include "dvb_tables_types.h"

namespace peer {

using namespace vornal::thrift::dvb_tables;

// The sections of a libdvbpsi list as strings (table_id to CRC_32); frees
// the list.
std::list<std::string> takeSections(dvbpsi_psi_section_t* sections);
std::string joined(const std::list<std::string>& sections);

// Sections into packets of one PID, every section starting a packet;
// repeated `turns` times with a running continuity counter.
std::string packets(const std::list<std::string>& sections, uint16_t pid, int turns = 1);

// What libdvbpsi's decoders read.  Warnings and errors of libdvbpsi are kept
// in `errors`.
struct Decoded {
    std::vector<PAT> pats;
    std::vector<CAT> cats;
    std::vector<PMT> pmts;
    std::vector<NIT> nits;
    std::vector<SDT> sdts;
    std::vector<BAT> bats;
    std::vector<EIT> eits;
    std::vector<TOT> tots;
    std::vector<MGT> mgts;
    std::vector<VCT> vcts;
    std::vector<STT> stts;
    std::vector<std::string> errors;
};

Decoded decodePAT(const std::string& ts);
Decoded decodeCAT(const std::string& ts);
Decoded decodePMT(const std::string& ts, uint16_t program);
// NIT, SDT, BAT, EIT, TOT and the ATSC MGT, VCT and STT through the demux.
Decoded decodeSI(const std::string& ts);

// A libdvbpsi table as the DVB table structure, field by field.  VCT short
// names: the UTF-16BE units up to the first 0x0000, as UTF-8.
PAT fromDvbpsi(const dvbpsi_pat_t* in);
CAT fromDvbpsi(const dvbpsi_cat_t* in);
PMT fromDvbpsi(const dvbpsi_pmt_t* in);
NIT fromDvbpsi(const dvbpsi_nit_t* in);
BAT fromDvbpsi(const dvbpsi_bat_t* in);
SDT fromDvbpsi(const dvbpsi_sdt_t* in);
EIT fromDvbpsi(const dvbpsi_eit_t* in);
TOT fromDvbpsi(const dvbpsi_tot_t* in);
MGT fromDvbpsi(const dvbpsi_atsc_mgt_t* in);
VCT fromDvbpsi(const dvbpsi_atsc_vct_t* in);
STT fromDvbpsi(const dvbpsi_atsc_stt_t* in);

// Sections and strings in "0A 1B" form for failure messages.
std::string hex(const std::string& bytes);

// A whole long-header section (syntax indicator set, CRC_32 computed)
// around a payload, and a TOT section around a descriptor loop.
std::string longSection(int tableId, int extension, int version, bool currentNext, int number, int last,
                        const std::string& payload);
std::string totSection(uint64_t utc, const std::string& descriptorLoop);
// Descriptors as bytes, tag and length each; the same behind a 12-bit length.
std::string descriptorBytes(const std::vector<Descriptor>& ds);
std::string descriptorLoop(const std::vector<Descriptor>& ds);

// Recomputes the CRC_32 of a whole section in place.
void fixCrc(std::string& section);
uint32_t crc32(const std::string& bytes);

// A descriptor of tag and data, and one of n bytes counting up.
Descriptor descriptor(int tag, const std::string& data);
Descriptor descriptorOfSize(int tag, size_t n);

}  // namespace peer
