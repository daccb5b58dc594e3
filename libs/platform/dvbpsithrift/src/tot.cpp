// Time offset table (ETSI EN 300 468 5.2.6): one section to TOT.  The UTC
// time stays in its coded form (40-bit MJD + BCD hhmmss).
#include "section_io.h"

namespace vornal {
namespace thrift {
namespace dvb_tables {

using namespace detail;

TOT r2tTOT(std::string section) {
    const char* what = "r2tTOT";
    const auto* p = reinterpret_cast<const uint8_t*>(section.data());
    const size_t n = section.size();
    if (n < 3) refuse(what, "section of " + std::to_string(n) + " bytes has no header");
    if (p[0] != 0x73) refuse(what, "table_id " + std::to_string(p[0]) + " is not this table's");
    const size_t length = 3 + (((p[1] & 0x0F) << 8) | p[2]);
    if (length > n) refuse(what, "section_length runs past the " + std::to_string(n) + " bytes given");
    if (length < n) refuse(what, std::to_string(n - length) + " bytes after the section");
    if (length < 14) refuse(what, "section too short for its UTC_time, loop length and CRC_32");
    if (crc32Mpeg(p, length) != 0) refuse(what, "CRC_32 mismatch");
    ByteReader in(p + 3, length - 7, what);
    TOT tot;
    tot.tableId = p[0];
    tot.currentNext = true;
    tot.utcTime = static_cast<int64_t>(in.u40("UTC_time"));
    tot.descriptors = readDescriptorLoop(in, "descriptors_loop");
    in.expectEnd("the descriptors_loop");
    return tot;
}

}  // namespace dvb_tables
}  // namespace thrift
}  // namespace vornal
