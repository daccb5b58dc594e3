// Network information table (ETSI EN 300 468 5.2.1): sections to NIT and NIT
// to libdvbpsi's table.
#include "section_io.h"

namespace vornal {
namespace thrift {
namespace dvb_tables {

using namespace detail;

// Reads every section of one NIT sub-table through readSubtable, which accepts only table_id 0x40
// or 0x41 here, and appends each section's network descriptors and transport streams in section
// order. tableId, extension and version are equal in every section once readSubtable returns, so
// taking them from the first section loses nothing; currentNext is not compared and comes from the
// first section alone.
NIT r2tNIT(const std::list<std::string>& sections) {
    const char* what = "r2tNIT";
    const auto parts = readSubtable(sections, what, [](uint8_t id) { return id == 0x40 || id == 0x41; });
    NIT nit;
    nit.tableId = parts.front().tableId;
    nit.extension = parts.front().extension;
    // The network_id is carried in the table_id_extension, so after reading networkId always
    // equals extension.
    nit.networkId = parts.front().extension;
    nit.version = parts.front().version;
    nit.currentNext = parts.front().currentNext;
    for (const LongSection& s : parts) {
        ByteReader in(s.payload, s.payloadSize, what);
        for (Descriptor& d : readDescriptorLoop(in, "network_descriptors")) nit.descriptors.push_back(std::move(d));
        // readTransportStreamLoop refuses a section whose payload has bytes after the
        // transport_stream_loop, so nothing is skipped silently.
        readTransportStreamLoop(in, nit.ts);
    }
    return nit;
}

// Failures give null rather than an exception: a field too wide for its bit field, a libdvbpsi
// allocation failing, or a descriptor loop that addDescriptors rejects.
dvbpsi_nit_s* t2dNIT(const NIT& table) {
    if (!fits(table.tableId, 8) || !fits(table.extension, 16) || !fits(table.networkId, 16) ||
        !fits(table.version, 8))
        return nullptr;
    dvbpsi_nit_t* nit = dvbpsi_nit_new(static_cast<uint8_t>(table.tableId), static_cast<uint16_t>(table.extension),
                                       static_cast<uint16_t>(table.networkId), static_cast<uint8_t>(table.version),
                                       table.currentNext);
    if (nit == nullptr) return nullptr;
    bool ok = addDescriptors(table.descriptors, [nit](uint8_t tag, uint8_t length, uint8_t* data) {
        return dvbpsi_nit_descriptor_add(nit, tag, length, data);
    });
    for (auto ts = table.ts.begin(); ok && ts != table.ts.end(); ++ts) {
        dvbpsi_nit_ts_t* added = nullptr;
        // Short-circuit order matters: added is assigned only after both ids fit 16 bits, and
        // descriptors are added only to an entry libdvbpsi returned.
        ok = fits(ts->tsid, 16) && fits(ts->origNetworkId, 16) &&
             (added = dvbpsi_nit_ts_add(nit, static_cast<uint16_t>(ts->tsid),
                                        static_cast<uint16_t>(ts->origNetworkId))) != nullptr &&
             addDescriptors(ts->descriptors, [added](uint8_t tag, uint8_t length, uint8_t* data) {
                 return dvbpsi_nit_ts_descriptor_add(added, tag, length, data);
             });
    }
    // Deleting the whole table is the only cleanup on failure, covering entries and descriptors
    // already added to it.
    if (!ok) {
        dvbpsi_nit_delete(nit);
        return nullptr;
    }
    return nit;
}

}  // namespace dvb_tables
}  // namespace thrift
}  // namespace vornal
