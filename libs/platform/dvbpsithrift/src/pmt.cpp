// Program map table (ISO/IEC 13818-1 2.4.4.8): one section to PMT and PMT
// to libdvbpsi's table.
#include "section_io.h"

namespace vornal {
namespace thrift {
namespace dvb_tables {

using namespace detail;

// A PMT is read from exactly one section: the input is a single string rather than a list, and
// section_number and last_section_number must both be 0.
PMT r2tPMT(const std::string& section) {
    const char* what = "r2tPMT";
    const LongSection s = readLongSection(section, what);
    // refuse throws, so no PMT field is filled from a section of another table.
    if (s.tableId != 0x02) refuse(what, "table_id " + std::to_string(s.tableId) + " is not this table's");
    if (s.number != 0 || s.lastNumber != 0) refuse(what, "a PMT is one section");
    PMT pmt;
    pmt.programNumber = s.extension;
    pmt.version = s.version;
    pmt.currentNext = s.currentNext;
    ByteReader in(s.payload, s.payloadSize, what);
    // The reserved top three bits are dropped, e.g. 0xFFFF reads as PCR PID 0x1FFF.
    pmt.pcrPid = in.u16("PCR_PID") & 0x1FFF;
    pmt.descriptors = readDescriptorLoop(in, "program_info");
    // Elementary stream entries fill the rest of the payload, each being stream_type, PID and its
    // own ES_info loop; a cut-off entry is refused by the reader.
    while (in.left() > 0) {
        PMTES es;
        es.type = in.u8("stream_type");
        es.pid = in.u16("elementary_PID") & 0x1FFF;
        es.descriptors = readDescriptorLoop(in, "ES_info");
        pmt.es.push_back(std::move(es));
    }
    return pmt;
}

dvbpsi_pmt_s* t2dPMT(const PMT& table) {
    // These checks run before dvbpsi_pmt_new, so a value wider than its field never reaches the
    // casts.
    if (!fits(table.programNumber, 16) || !fits(table.version, 8) || !fits(table.pcrPid, 13)) return nullptr;
    dvbpsi_pmt_t* pmt = dvbpsi_pmt_new(static_cast<uint16_t>(table.programNumber), static_cast<uint8_t>(table.version),
                                       table.currentNext, static_cast<uint16_t>(table.pcrPid));
    if (pmt == nullptr) return nullptr;
    bool ok = addDescriptors(table.descriptors, [pmt](uint8_t tag, uint8_t length, uint8_t* data) {
        return dvbpsi_pmt_descriptor_add(pmt, tag, length, data);
    });
    for (auto es = table.es.begin(); ok && es != table.es.end(); ++es) {
        dvbpsi_pmt_es_t* added = nullptr;
        // The conditions are evaluated left to right, so ES_info descriptors are added only to an
        // entry libdvbpsi created, and the loop stops at the first failure because ok is tested in
        // its condition.
        ok = fits(es->type, 8) && fits(es->pid, 13) &&
             (added = dvbpsi_pmt_es_add(pmt, static_cast<uint8_t>(es->type), static_cast<uint16_t>(es->pid))) !=
                 nullptr &&
             addDescriptors(es->descriptors, [added](uint8_t tag, uint8_t length, uint8_t* data) {
                 return dvbpsi_pmt_es_descriptor_add(added, tag, length, data);
             });
    }
    // One delete releases the table with whatever streams and descriptors were already attached to
    // it.
    if (!ok) {
        dvbpsi_pmt_delete(pmt);
        return nullptr;
    }
    return pmt;
}

}  // namespace dvb_tables
}  // namespace thrift
}  // namespace vornal
