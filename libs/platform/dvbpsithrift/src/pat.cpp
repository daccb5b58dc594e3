// Program association table (ISO/IEC 13818-1 2.4.4.3): sections to PAT and
// PAT to libdvbpsi's table.
#include "section_io.h"

namespace vornal {
namespace thrift {
namespace dvb_tables {

using namespace detail;

PAT r2tPAT(const std::list<std::string>& sections) {
    const char* what = "r2tPAT";
    // Only table_id 0x00 is accepted, and the programs of later sections follow those of earlier
    // ones.
    const auto parts = readSubtable(sections, what, [](uint8_t id) { return id == 0x00; });
    PAT pat;
    pat.tsid = parts.front().extension;
    pat.version = parts.front().version;
    pat.currentNext = parts.front().currentNext;
    for (const LongSection& s : parts) {
        ByteReader in(s.payload, s.payloadSize, what);
        // Each entry takes four bytes, and a payload that is not a multiple of four is refused by
        // the reader: with 6 bytes, one program is read, then program_number takes the last 2
        // bytes and the PID read finds 0 left.
        while (in.left() > 0) {
            PATProgram program;
            program.number = in.u16("program_number");
            // The three reserved bits above the 13-bit PID are dropped, e.g. 0xE010 reads as
            // 0x0010.
            program.pid = in.u16("program PID") & 0x1FFF;
            pat.programs.push_back(program);
        }
    }
    return pat;
}

dvbpsi_pat_s* t2dPAT(const PAT& table) {
    if (!fits(table.tsid, 16) || !fits(table.version, 8)) return nullptr;
    dvbpsi_pat_t* pat = dvbpsi_pat_new(static_cast<uint16_t>(table.tsid), static_cast<uint8_t>(table.version),
                                       table.currentNext);
    if (pat == nullptr) return nullptr;
    for (const PATProgram& p : table.programs) {
        // A PID above 13 bits, e.g. 0x2000, would pass the uint16_t cast unchanged, so fits
        // rejects it first; any failure deletes the partly built table and returns null.
        if (!fits(p.number, 16) || !fits(p.pid, 13) ||
            dvbpsi_pat_program_add(pat, static_cast<uint16_t>(p.number), static_cast<uint16_t>(p.pid)) == nullptr) {
            dvbpsi_pat_delete(pat);
            return nullptr;
        }
    }
    return pat;
}

}  // namespace dvb_tables
}  // namespace thrift
}  // namespace vornal
