// Event information table (ETSI EN 300 468 5.2.4): sections to EIT and EIT
// to libdvbpsi's table.  Start times and durations stay in their coded form.
#include "section_io.h"

namespace vornal {
namespace thrift {
namespace dvb_tables {

using namespace detail;

namespace {

// A 40-bit field with all bits set.
constexpr int64_t kUndefinedStart = 0xFFFFFFFFFFLL;  // start_time of an NVOD reference event

}  // namespace

EIT r2tEIT(const std::list<std::string>& sections) {
    const char* what = "r2tEIT";
    // Any table_id from 0x4E to 0x6F is accepted, and the section's extension is the service_id.
    const auto parts = readSubtable(sections, what, [](uint8_t id) { return id >= 0x4E && id <= 0x6F; });
    EIT eit;
    eit.tableId = parts.front().tableId;
    eit.serviceId = parts.front().extension;
    eit.version = parts.front().version;
    eit.currentNext = parts.front().currentNext;
    for (size_t i = 0; i < parts.size(); ++i) {
        ByteReader in(parts[i].payload, parts[i].payloadSize, what);
        const uint16_t tsid = in.u16("transport_stream_id");
        const uint16_t onid = in.u16("original_network_id");
        const uint8_t segmentLast = in.u8("segment_last_section_number");
        const uint8_t lastTableId = in.u8("last_table_id");
        // The first section sets the table's stream ids, segment_last_section_number and
        // last_table_id; later sections are checked only on the two stream ids.
        if (i == 0) {
            eit.tsid = tsid;
            eit.origNetworkId = onid;
            eit.segmentLastSectionNumber = segmentLast;
            eit.lastTableId = lastTableId;
        } else if (tsid != eit.tsid || onid != eit.origNetworkId) {
            refuse(what, "sections of different sub-tables");
        }
        // Events are read until the payload ends, each with a 12-byte fixed part (2 + 5 + 3 + 2
        // bytes) before its descriptors.
        while (in.left() > 0) {
            EITEvent event;
            event.eventId = in.u16("event_id");
            event.startTime = static_cast<int64_t>(in.u40("start_time"));
            event.duration = static_cast<int32_t>(in.u24("duration"));
            const uint16_t word = in.u16("descriptors_loop_length");
            // The word packs running_status in its top 3 bits, free_CA_mode in bit 12 and the loop
            // length in the low 12 bits: 0x9005 gives status 4, free CA set and a 5-byte loop.
            event.runningStatus = word >> 13;
            event.freeCA = (word & 0x1000) != 0;
            event.nvod = event.startTime == kUndefinedStart;
            // The descriptor loop is read as a sub-range of that length, so a loop running past
            // the section is refused.
            event.descriptors = readDescriptors(in.sub(word & 0x0FFF, "event descriptors"));
            eit.events.push_back(std::move(event));
        }
    }
    return eit;
}

// Every header field is checked against its width before the table is created, so a value that
// does not fit gives null with nothing to free.
dvbpsi_eit_s* t2dEIT(const EIT& table) {
    if (!fits(table.tableId, 8) || !fits(table.serviceId, 16) || !fits(table.version, 8) || !fits(table.tsid, 16) ||
        !fits(table.origNetworkId, 16) || !fits(table.segmentLastSectionNumber, 8) || !fits(table.lastTableId, 8))
        return nullptr;
    dvbpsi_eit_t* eit = dvbpsi_eit_new(static_cast<uint8_t>(table.tableId), static_cast<uint16_t>(table.serviceId),
                                       static_cast<uint8_t>(table.version), table.currentNext,
                                       static_cast<uint16_t>(table.tsid), static_cast<uint16_t>(table.origNetworkId),
                                       static_cast<uint8_t>(table.segmentLastSectionNumber),
                                       static_cast<uint8_t>(table.lastTableId));
    if (eit == nullptr) return nullptr;
    bool ok = true;
    for (auto e = table.events.begin(); ok && e != table.events.end(); ++e) {
        dvbpsi_eit_event_t* added = nullptr;
        const size_t loop = loopBytes(e->descriptors);
        // Short-circuit order: the event is added only if all its fields fit, and its descriptors
        // only if the add returned an event.
        ok = fits(e->eventId, 16) && fits(e->startTime, 40) && fits(e->duration, 24) && fits(e->runningStatus, 3) &&
             (added = dvbpsi_eit_event_add(eit, static_cast<uint16_t>(e->eventId), static_cast<uint64_t>(e->startTime),
                                           static_cast<uint32_t>(e->duration), static_cast<uint8_t>(e->runningStatus),
                                           e->freeCA, static_cast<uint16_t>(loop))) != nullptr &&
             addDescriptors(e->descriptors, [added](uint8_t tag, uint8_t length, uint8_t* data) {
                 return dvbpsi_eit_event_descriptor_add(added, tag, length, data);
             });
        // dvbpsi_eit_event_add takes no NVOD argument, so the flag is set on the added event
        // afterwards.
        if (ok) added->b_nvod = e->nvod;
    }
    // The loop stops at the first failing event; the table with the events added so far is
    // deleted.
    if (!ok) {
        dvbpsi_eit_delete(eit);
        return nullptr;
    }
    return eit;
}

}  // namespace dvb_tables
}  // namespace thrift
}  // namespace vornal
