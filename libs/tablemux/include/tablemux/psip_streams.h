#pragma once
// The ATSC PSIP tables of an output on the base PID 0x1FFB (ATSC A/65): the
// master guide table, the terrestrial and cable virtual channel tables, the
// rating region table, and a system time table made anew each time it is
// sent.  All are subtables of one carousel; when the last one goes, the
// carousel's continuity counter is kept for the next carousel on the PID.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "dvb_tables_types.h"
#include "tablemux/table_carrousel.h"
#include "tablemux/table_output.h"

namespace vornal {


constexpr uint16_t PSIP_BASE_PID = 0x1FFB;
constexpr uint32_t GPS_UTC_OFFSET = 18;               // leap seconds between GPS and UTC
constexpr int64_t GPS_EPOCH_UNIX = 315964800;         // 1980-01-06 00:00:00 UTC

// The daylight_saving field of the STT for a local time offset at Unix time
// `now`: DS_status in bit 15 (daylight saving in effect), and while the
// next change is near, the day of month and hour of its local time in bits
// 12-8 and 7-0.
uint16_t getDSTParams(const thrift::dvb_tables::LocalTimeOffset& offset, time_t now);

class PSIPStreams : public PacketGenerator {
public:
    enum PSIP_TID : uint8_t { MGT = 0xC7, TVCT = 0xC8, CVCT = 0xC9, RRT = 0xCA, STT = 0xCD };

    struct psip_data {
        uint8_t tableId;
        SubTable* subtable;
        std::shared_ptr<TableCarrousel> carousel;
    };

    // `unixNow` is the clock of the STT (the platform's clock by default).
    explicit PSIPStreams(TableOutput* owner, std::function<int64_t()> unixNow = {});
    ~PSIPStreams();

    uint32_t getInsPeriod(uint8_t tableId) const;
    // A packetized table: 1 when added or replaced, 0 when refused.
    int newPSIPTable(uint8_t tableId, std::string& packets, uint8_t sectionCount);
    // The STT request: stores the offset, then adds the generated STT if it
    // is not on the air yet.
    int newPSIPTable(uint8_t tableId, const thrift::dvb_tables::LocalTimeOffset& offset);
    void clearPSIPTable(uint8_t tableId);
    void clearAllPSIPTables();
    psip_data* findPSIPTable(uint8_t tableId);

    void setLocalTimeOffsetInfo(const thrift::dvb_tables::LocalTimeOffset& offset);
    thrift::dvb_tables::LocalTimeOffset getLocalTimeOffsetInfo();

    // Writes a fresh STT packet into the 188-byte slot; false (slot
    // untouched) when the section could not be made.
    bool fillSTTData(uint8_t* slot) override;

    uint32_t size() const { return count; }
    uint8_t getSavedCC() const { return savedCC; }

private:
    std::shared_ptr<TableCarrousel> carouselFor(uint8_t tableId);
    int addEntry(uint8_t tableId, std::shared_ptr<TableCarrousel> carousel, SubTable* subtable);
    void remove(std::list<psip_data>::iterator it);

    TableOutput* owner;
    uint32_t count = 0;
    std::list<psip_data> entries;
    uint8_t savedCC = CC_UNSET;
    std::recursive_mutex offsetLock;
    thrift::dvb_tables::LocalTimeOffset localTimeOffset;
    std::function<int64_t()> unixNow;
};

}  // namespace vornal
