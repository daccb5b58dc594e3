// Service description table (ETSI EN 300 468 5.2.3): sections to SDT and SDT
// to libdvbpsi's table.
#include "section_io.h"

namespace vornal {
namespace thrift {
namespace dvb_tables {

using namespace detail;

// Accepts table_id 0x42 (actual) and 0x46 (other). The original_network_id opens each section's
// payload rather than its header, so readSubtable does not compare it, and this loop requires
// every section to repeat the value from section 0.
SDT r2tSDT(const std::list<std::string>& sections) {
    const char* what = "r2tSDT";
    const auto parts = readSubtable(sections, what, [](uint8_t id) { return id == 0x42 || id == 0x46; });
    SDT sdt;
    sdt.tableId = parts.front().tableId;
    sdt.extension = parts.front().extension;
    sdt.version = parts.front().version;
    sdt.currentNext = parts.front().currentNext;
    for (size_t i = 0; i < parts.size(); ++i) {
        ByteReader in(parts[i].payload, parts[i].payloadSize, what);
        const uint16_t onid = in.u16("original_network_id");
        // The byte after original_network_id is read only to step past it, and its value is not
        // kept.
        in.u8("reserved_future_use");
        if (i == 0)
            sdt.origNetworkId = onid;
        else if (onid != sdt.origNetworkId)
            refuse(what, "sections of different sub-tables");
        while (in.left() > 0) {
            SDTService service;
            service.serviceId = in.u16("service_id");
            // Only the two low bits are used: bit 1 gives EIT schedule and bit 0 gives EIT
            // present/following.
            const uint8_t flags = in.u8("EIT flags");
            service.eitSchedule = (flags & 0x02) != 0;
            service.eitPresent = (flags & 0x01) != 0;
            // These two bytes hold running_status in the top 3 bits, free_CA_mode in bit 12 and a
            // 12-bit loop length, e.g. 0x9005 gives running status 4, free CA set and 5 descriptor
            // bytes.
            const uint16_t word = in.u16("descriptors_loop_length");
            service.runningStatus = word >> 13;
            service.freeCA = (word & 0x1000) != 0;
            // sub bounds the descriptors to exactly the loop length, so a descriptor running past
            // it is refused rather than read into the next service.
            service.descriptors = readDescriptors(in.sub(word & 0x0FFF, "service descriptors"));
            sdt.services.push_back(std::move(service));
        }
    }
    return sdt;
}

dvbpsi_sdt_s* t2dSDT(const SDT& table) {
    if (!fits(table.tableId, 8) || !fits(table.extension, 16) || !fits(table.version, 8) ||
        !fits(table.origNetworkId, 16))
        return nullptr;
    dvbpsi_sdt_t* sdt = dvbpsi_sdt_new(static_cast<uint8_t>(table.tableId), static_cast<uint16_t>(table.extension),
                                       static_cast<uint8_t>(table.version), table.currentNext,
                                       static_cast<uint16_t>(table.origNetworkId));
    if (sdt == nullptr) return nullptr;
    // An SDT has no top-level descriptor loop, so nothing can fail before the services.
    bool ok = true;
    for (auto s = table.services.begin(); ok && s != table.services.end(); ++s) {
        dvbpsi_sdt_service_t* added = nullptr;
        // Running status must fit 3 bits; the EIT and free CA flags are bools and go to libdvbpsi
        // as they are.
        ok = fits(s->serviceId, 16) && fits(s->runningStatus, 3) &&
             (added = dvbpsi_sdt_service_add(sdt, static_cast<uint16_t>(s->serviceId), s->eitSchedule, s->eitPresent,
                                             static_cast<uint8_t>(s->runningStatus), s->freeCA)) != nullptr &&
             addDescriptors(s->descriptors, [added](uint8_t tag, uint8_t length, uint8_t* data) {
                 return dvbpsi_sdt_service_descriptor_add(added, tag, length, data);
             });
        // This is reached only when ok, so added is non-null, and addDescriptors has already
        // limited the loop to 0x0FFF bytes, so the uint16_t cast keeps the value.
        if (ok) added->i_descriptors_length = static_cast<uint16_t>(loopBytes(s->descriptors));
    }
    if (!ok) {
        dvbpsi_sdt_delete(sdt);
        return nullptr;
    }
    return sdt;
}

}  // namespace dvb_tables
}  // namespace thrift
}  // namespace vornal
