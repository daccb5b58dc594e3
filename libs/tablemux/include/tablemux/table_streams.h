#pragma once
// The keyed table collections of an output that put their tables into
// carousels: EITs by table id and service id on the EIT carousel (PID
// 0x0012), PMTs by program number with one carousel per PMT PID, and SDTs
// (actual by table id, other by transport stream id and network id) on the
// serviceMux's SDT carousel (PID 0x0011).
//
// They take no lock of their own: the serviceMux's caller serialises its
// calls.  Every entry shares ownership of its carousel.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "tablemux/table_carrousel.h"
#include "tablemux/table_output.h"

namespace vornal {


class EITStreams {
public:
    struct eit_data {
        uint16_t tableId;
        uint16_t serviceId;
        SubTable* subtable;
        std::shared_ptr<TableCarrousel> carousel;
    };

    explicit EITStreams(TableOutput* owner);
    ~EITStreams();

    // 1 when added or replaced, 0 when the carousel refused it.
    int newEIT(uint16_t tableId, uint16_t serviceId, std::string& packets, uint8_t sectionCount);
    // Removes every table of the service (present/following and schedule).
    void clearEIT(uint16_t serviceId);
    void clearAllEITs();
    eit_data* findEIT(uint16_t tableId, uint16_t serviceId);
    eit_data* findEIT(uint16_t serviceId);
    uint32_t getInsertionPeriod(uint16_t tableId) const;

    const std::shared_ptr<TableCarrousel>& getCarousel() const { return carousel; }
    uint32_t size() const { return count; }

private:
    TableOutput* owner;
    std::shared_ptr<TableCarrousel> carousel;
    uint32_t count = 0;
    std::list<eit_data> entries;
};

class PMTStreams {
public:
    struct pmt_data {
        uint32_t sectionBytes;
        uint8_t version;
        uint16_t programNumber;
        uint16_t pid;
        SubTable* subtable;
        std::shared_ptr<TableCarrousel> carousel;
    };

    explicit PMTStreams(TableOutput* owner);
    ~PMTStreams();

    // 1 when added or updated; 0 when the program is on another PID (nothing
    // changes) or the carousel refused the table.
    int newPMT(uint16_t programNumber, uint16_t pid, std::string& packets, uint8_t version, uint32_t sectionBytes);
    void clearPMT(uint16_t programNumber);
    void clearAllPMTs();
    pmt_data* findPMT(uint16_t programNumber);
    uint32_t size() const { return count; }

private:
    void remove(std::list<pmt_data>::iterator it);

    TableOutput* owner;
    uint32_t count = 0;
    std::list<pmt_data> entries;
};

class SDTStreams {
public:
    struct sdt_data {
        uint32_t sectionBytes;
        uint8_t version;
        uint8_t tableId;
        uint16_t tsid;
        uint16_t onid;
        SubTable* subtable;
        std::shared_ptr<TableCarrousel> carousel;
    };

    explicit SDTStreams(TableOutput* owner);
    ~SDTStreams();

    // An existing entry (for 0x42: the SDT actual, whatever its tsid) takes
    // the new content, version and size.  1 on success, 0 when refused.
    int newSDT(uint8_t tableId, uint16_t tsid, uint16_t onid, std::string& packets, uint8_t version,
               uint8_t sectionCount, uint32_t sectionBytes);
    // Removes every match; -1 for tsid or onid matches any value.
    void clearSDT(uint8_t tableId, int tsid, int onid);
    void clearAllSDTs();
    sdt_data* findSDT(uint8_t tableId, int tsid, int onid);
    uint32_t getInsertionPeriod(uint8_t tableId) const;
    uint32_t size() const { return count; }

private:
    static const char* kind(uint8_t tableId);
    bool matches(const sdt_data& e, uint8_t tableId, int tsid, int onid) const;

    TableOutput* owner;
    uint32_t count = 0;
    std::list<sdt_data> entries;
};

}  // namespace vornal
