// Conditional access table (ISO/IEC 13818-1 2.4.4.6): sections to CAT and
// CAT to libdvbpsi's table.
#include "section_io.h"

namespace vornal {
namespace thrift {
namespace dvb_tables {

using namespace detail;

// Only table_id 0x01 is accepted; each section's whole payload is read as descriptors to its end,
// appended in section order, while version and current_next come from the first section.
CAT r2tCAT(const std::list<std::string>& sections) {
    const char* what = "r2tCAT";
    const auto parts = readSubtable(sections, what, [](uint8_t id) { return id == 0x01; });
    CAT cat;
    cat.version = parts.front().version;
    cat.currentNext = parts.front().currentNext;
    for (const LongSection& s : parts) {
        for (Descriptor& d : readDescriptors(ByteReader(s.payload, s.payloadSize, what)))
            cat.descriptors.push_back(std::move(d));
    }
    return cat;
}

// A version over 8 bits gives null before anything is allocated; if any descriptor fails to add,
// the partly built table is deleted so no partial table reaches the caller.
dvbpsi_cat_s* t2dCAT(const CAT& table) {
    if (!fits(table.version, 8)) return nullptr;
    dvbpsi_cat_t* cat = dvbpsi_cat_new(static_cast<uint8_t>(table.version), table.currentNext);
    if (cat == nullptr) return nullptr;
    if (!addDescriptors(table.descriptors, [cat](uint8_t tag, uint8_t length, uint8_t* data) {
            return dvbpsi_cat_descriptor_add(cat, tag, length, data);
        })) {
        dvbpsi_cat_delete(cat);
        return nullptr;
    }
    return cat;
}

}  // namespace dvb_tables
}  // namespace thrift
}  // namespace vornal
