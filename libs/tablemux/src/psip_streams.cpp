// PSIPStreams: the PSIP tables of an output on one carousel, the STT packet
// made when it is sent, and its daylight_saving field.
#include "tablemux/psip_streams.h"

#include <cstring>

#include "headendcommon/dvbutils.h"
#include "platform/libdvbpsi.h"
#include "platform/log.h"
#include "platform/timefuncs.h"
#include "tablemux/atsc_generators.h"
#include "tablemux/packetizer.h"

namespace vornal {

using thrift::dvb_tables::LocalTimeOffset;

namespace {

// Signed minutes of a BCD hh:mm offset.
int offsetMinutes(int16_t bcd, int sign) {
    // The high byte holds BCD hours and the low byte BCD minutes: 0x0530 gives 5·60 + 30 = 330
    // minutes, multiplied by `sign`.
    auto raw = static_cast<uint16_t>(bcd);
    return sign * (bcd4_2_bin(static_cast<unsigned char>(raw >> 8)) * 60 +
                   bcd4_2_bin(static_cast<unsigned char>(raw & 0xFF)));
}

}  // namespace

// A zero change time gives 0. Polarity 0 is positive, anything else makes both offsets negative.
// The day/hour part is filled only in a window of under a month before the change: later this
// month (or the same day, before its hour), or next month with today's day past the change day.
// For example, the 20th with a change on the 5th of next month qualifies, while the 3rd does not.
uint16_t getDSTParams(const LocalTimeOffset& offset, time_t now) {
    if (offset.utcTimeOfChange == 0) return 0;
    int sign = offset.ltoPolarity == 0 ? 1 : -1;
    int current = offsetMinutes(offset.lto, sign);
    int next = offsetMinutes(offset.ltoNext, sign);

    time_t change = convertDVBTimeToTimestamp(static_cast<uint64_t>(offset.utcTimeOfChange));
    tm changeUtc{}, nowUtc{};
    gmtime_r(&change, &changeUtc);
    gmtime_r(&now, &nowUtc);

    // `tm_mon + 1` is never 12, so the December-to-January case needs its own test.
    bool nextMonth = changeUtc.tm_mon == nowUtc.tm_mon + 1 || (nowUtc.tm_mon == 11 && changeUtc.tm_mon == 0);
    bool window = (nextMonth && nowUtc.tm_mday > changeUtc.tm_mday) ||
                  (changeUtc.tm_mon == nowUtc.tm_mon &&
                   (nowUtc.tm_mday < changeUtc.tm_mday ||
                    (nowUtc.tm_mday == changeUtc.tm_mday && nowUtc.tm_hour < changeUtc.tm_hour)));

    uint16_t value = 0;
    if (window) {
        // The local time of the change, by the offset in force until then.
        time_t local = change + static_cast<time_t>(current) * 60;
        tm changeLocal{};
        gmtime_r(&local, &changeLocal);
        value = static_cast<uint16_t>(((changeLocal.tm_mday & 0x1F) << 8) | (changeLocal.tm_hour & 0xFF));
    }
    // The top bit is set whenever the next offset is not larger than the current one, inside or
    // outside the window. For example, 120 then 60 minutes sets it.
    if (next - current <= 0) value |= 0x8000;
    return value;
}

// An empty clock function falls back to the platform's Unix time.
PSIPStreams::PSIPStreams(TableOutput* o, std::function<int64_t()> clock)
    : owner(o), unixNow(clock ? std::move(clock) : std::function<int64_t()>(vornal::platformtime::unixNow)) {}

PSIPStreams::~PSIPStreams() { clearAllPSIPTables(); }

// Unknown table ids are logged and get the output's default period.
uint32_t PSIPStreams::getInsPeriod(uint8_t tableId) const {
    switch (tableId) {
        case MGT: return owner->insertionPeriod(TableOutput::MGT_PERIOD);
        case TVCT: return owner->insertionPeriod(TableOutput::TVCT_PERIOD);
        case CVCT: return owner->insertionPeriod(TableOutput::CVCT_PERIOD);
        case RRT: return owner->insertionPeriod(TableOutput::RRT_PERIOD);
        case STT: return owner->insertionPeriod(TableOutput::STT_PERIOD);
        default:
            log_function(3, 0, "[%s] Table id not supported!", "getInsPeriod");
            return owner->insertionPeriod(TableOutput::DEFAULT_PERIOD);
    }
}

// The first entry with the id, found by a linear walk.
PSIPStreams::psip_data* PSIPStreams::findPSIPTable(uint8_t tableId) {
    for (psip_data& e : entries)
        if (e.tableId == tableId) return &e;
    return nullptr;
}

// Reached only after a failed lookup, hence the not-found log. Every PSIP table shares the first
// entry's carousel. With no entries, a new carousel on `PSIP_BASE_PID` starts from `savedCC`, so
// the counter continues from the last carousel removed. The logged use count leaves out the local
// copy.
std::shared_ptr<TableCarrousel> PSIPStreams::carouselFor(uint8_t tableId) {
    log_function(4, 0, "PSIP table not found [0x%04x]", tableId);
    if (!entries.empty()) {
        std::shared_ptr<TableCarrousel> c = entries.front().carousel;
        log_function(4, 0, "PSIP carrousel use count [%d]", static_cast<int>(c.use_count() - 1));
        return c;
    }
    log_function(4, 0, "PSIP empty carrousel.");
    auto carousel = std::make_shared<TableCarrousel>(owner->outputMuxer(), PSIP_BASE_PID, savedCC);
    carousel->setOutputName(owner->outputName());
    return carousel;
}

int PSIPStreams::addEntry(uint8_t tableId, std::shared_ptr<TableCarrousel> carousel, SubTable* subtable) {
    if (subtable == nullptr) return 0;  // a carousel made for it goes with `carousel`
    entries.push_back({tableId, subtable, std::move(carousel)});
    ++count;
    return 1;
}

// An existing entry keeps its subtable, whose packets are replaced in place. Less than one packet
// returns 0 and leaves the old table. A new table gets the period `getInsPeriod` picks for its id.
int PSIPStreams::newPSIPTable(uint8_t tableId, std::string& packets, uint8_t sectionCount) {
    log_function(4, 0, "Add new PSIP table [0x%04x]", tableId);
    if (psip_data* e = findPSIPTable(tableId)) {
        log_function(7, 0, "PSIP table found [0x%04x] replace ", tableId);
        if (packets.size() < 188) return 0;  // the table stays rather than vanish
        e->carousel->replace_packetized_subtable(e->subtable, packets, sectionCount);
        return 1;
    }
    std::shared_ptr<TableCarrousel> c = carouselFor(tableId);
    SubTable* s = c->new_packetized_subtable(packets, getInsPeriod(tableId), sectionCount);
    return addEntry(tableId, std::move(c), s);
}

// The offset is stored even when the table already exists. The subtable is made from this object
// rather than from packets.
int PSIPStreams::newPSIPTable(uint8_t tableId, const LocalTimeOffset& offset) {
    setLocalTimeOffsetInfo(offset);
    log_function(4, 0, "Add new PSIP table [0x%04x]", tableId);
    if (findPSIPTable(tableId) != nullptr) {
        log_function(7, 0, "PSIP table found [0x%04x] replace ", tableId);
        return 1;
    }
    std::shared_ptr<TableCarrousel> c = carouselFor(tableId);
    SubTable* s = c->new_packetized_subtable(getInsPeriod(tableId), this);
    return addEntry(tableId, std::move(c), s);
}

// The counter is saved only when this entry holds the last reference to the carousel, so a
// carousel made later can continue the sequence.
void PSIPStreams::remove(std::list<psip_data>::iterator it) {
    if (it->carousel.use_count() == 1) savedCC = it->carousel->GetLastCC();
    it->carousel->clear_packetized_subtable(it->subtable);
    entries.erase(it);
    --count;
}

// The iterator is advanced before `remove` erases its element. Every entry with the id is removed,
// not only the first.
void PSIPStreams::clearPSIPTable(uint8_t tableId) {
    for (auto it = entries.begin(); it != entries.end();) {
        auto here = it++;
        if (here->tableId == tableId) remove(here);
    }
}

void PSIPStreams::clearAllPSIPTables() {
    while (!entries.empty()) remove(entries.begin());
}

// The recursive mutex guards the offset between this setter and the copy `fillSTTData` reads.
void PSIPStreams::setLocalTimeOffsetInfo(const LocalTimeOffset& offset) {
    std::lock_guard<std::recursive_mutex> g(offsetLock);
    localTimeOffset = offset;
}

LocalTimeOffset PSIPStreams::getLocalTimeOffsetInfo() {
    std::lock_guard<std::recursive_mutex> g(offsetLock);
    return localTimeOffset;
}

// A new STT, handle and section are built on every call. `i_system_time` is GPS seconds: Unix time
// plus the GPS-UTC offset, less the GPS epoch in Unix time. Only the first packet is copied into
// `slot`, with counter 0. On any failure false is returned and `slot` is not written.
bool PSIPStreams::fillSTTData(uint8_t* slot) {
    dvbpsi_atsc_stt_t* stt = dvbpsi_atsc_NewSTT(STT, 0, 0, true);
    if (stt == nullptr) return false;
    stt->i_gps_utc_offset = GPS_UTC_OFFSET;
    auto now = static_cast<time_t>(unixNow());
    stt->i_daylight_savings = getDSTParams(getLocalTimeOffsetInfo(), now);
    stt->i_system_time = static_cast<uint32_t>(now + GPS_UTC_OFFSET - GPS_EPOCH_UNIX);

    bool filled = false;
    dvbpsi_t* handle = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    if (handle != nullptr) {
        dvbpsi_psi_section_t* sections = dvbpsi_stt_sections_generate(handle, stt);
        if (sections != nullptr) {
            std::string packet;
            packetize(PSIP_BASE_PID, 0, packet, sections);
            if (packet.size() >= TS_PACKET_SIZE) {
                std::memcpy(slot, packet.data(), TS_PACKET_SIZE);
                filled = true;
            }
            dvbpsi_DeletePSISections(sections);
        }
        dvbpsi_delete(handle);
    }
    dvbpsi_atsc_DeleteSTT(stt);
    return filled;
}

}  // namespace vornal
