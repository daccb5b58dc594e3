// Bouquet association table (ETSI EN 300 468 5.2.2): sections to BAT.
#include "section_io.h"

namespace vornal {
namespace thrift {
namespace dvb_tables {

using namespace detail;

// Only table_id 0x4A is accepted; the header fields come from the first section, and each
// section's payload is read as the bouquet descriptor loop followed by the transport stream loop,
// both appended across sections in order.
BAT r2tBAT(const std::list<std::string>& sections) {
    const char* what = "r2tBAT";
    const auto parts = readSubtable(sections, what, [](uint8_t id) { return id == 0x4A; });
    BAT bat;
    bat.tableId = parts.front().tableId;
    bat.extension = parts.front().extension;
    bat.version = parts.front().version;
    bat.currentNext = parts.front().currentNext;
    for (const LongSection& s : parts) {
        ByteReader in(s.payload, s.payloadSize, what);
        for (Descriptor& d : readDescriptorLoop(in, "bouquet_descriptors")) bat.descriptors.push_back(std::move(d));
        readTransportStreamLoop(in, bat.ts);
    }
    return bat;
}

}  // namespace dvb_tables
}  // namespace thrift
}  // namespace vornal
