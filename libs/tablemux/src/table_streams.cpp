// EITStreams, PMTStreams and SDTStreams: the keyed collections of an output
// that play their tables on carousels.
#include "tablemux/table_streams.h"

#include "platform/log.h"

namespace vornal {

namespace {

// Every EIT of an output shares the one carousel that the constructor creates on this PID.
constexpr uint16_t EIT_PID = 0x0012;

// Removing an entry: its subtable leaves the carousel, then the entry (and
// with it its share of the carousel) goes.
template <typename List>
void removeEntry(List& entries, typename List::iterator it, uint32_t& count) {
    // The subtable must leave the carousel before the entry is erased, because the entry holds
    // both pointers. Erasing drops the entry's shared_ptr, so a carousel held only by this entry
    // is destroyed with it. The iterator is dead afterwards, so callers step past it first.
    it->carousel->clear_packetized_subtable(it->subtable);
    entries.erase(it);
    --count;
}

}  // namespace

// ---- EITStreams ------------------------------------------------------------

EITStreams::EITStreams(TableOutput* o)
    : owner(o), carousel(std::make_shared<TableCarrousel>(o->outputMuxer(), EIT_PID, CC_UNSET)) {}

EITStreams::~EITStreams() { clearAllEITs(); }

// The table ids follow the DVB ranges: 0x4E and 0x4F are present/following actual and other, 0x50
// to 0x5F schedule actual, and 0x60 to 0x6F schedule other. Any other id is logged and gets the
// default period.
uint32_t EITStreams::getInsertionPeriod(uint16_t tableId) const {
    if (tableId == 0x4E) return owner->insertionPeriod(TableOutput::EIT_PF_ACTUAL_PERIOD);
    if (tableId == 0x4F) return owner->insertionPeriod(TableOutput::EIT_PF_OTHER_PERIOD);
    if (tableId >= 0x50 && tableId <= 0x5F) return owner->insertionPeriod(TableOutput::EIT_SCH_ACTUAL_PERIOD);
    if (tableId >= 0x60 && tableId <= 0x6F) return owner->insertionPeriod(TableOutput::EIT_SCH_OTHER_PERIOD);
    log_function(3, 0, "[%s] Table id [0x%02x] out of range!", "getEITInsertionPeriod", tableId);
    return owner->insertionPeriod(TableOutput::DEFAULT_PERIOD);
}

// Entries are keyed by table id and service id. The method returns 1 when the packets were stored
// or replaced and 0 otherwise; the result of the replacement is not looked at.
int EITStreams::newEIT(uint16_t tableId, uint16_t serviceId, std::string& packets, uint8_t sectionCount) {
    log_function(7, 0, "Add new EIT tid [0x%04x] sid [0x%04x]", tableId, serviceId);
    if (eit_data* e = findEIT(tableId, serviceId)) {
        log_function(7, 0, "EIT found tid [0x%04x] sid [0x%04x] replace ", tableId, serviceId);
        if (packets.size() < 188) return 0;  // an entry keeps its content rather than vanish
        e->carousel->replace_packetized_subtable(e->subtable, packets, sectionCount);
        return 1;
    }
    log_function(7, 0, "EIT not found tid [0x%04x] sid [0x%04x]", tableId, serviceId);
    carousel->setOutputName(owner->outputName());
    // The present/following of this stream before the schedules.
    SubTable* s =
        carousel->new_packetized_subtable(packets, getInsertionPeriod(tableId), sectionCount, tableId == 0x4E);
    // The carousel refuses fewer than 188 bytes or a period below MIN_PERIOD_MS. In that case no
    // entry is recorded.
    if (s == nullptr) return 0;
    entries.push_back({tableId, serviceId, s, carousel});
    ++count;
    return 1;
}

void EITStreams::clearEIT(uint16_t serviceId) {
    for (auto it = entries.begin(); it != entries.end();) {
        // The iterator is moved on before its entry is removed, and every table id of the service
        // goes.
        auto here = it++;
        if (here->serviceId == serviceId) removeEntry(entries, here, count);
    }
}

void EITStreams::clearAllEITs() {
    while (!entries.empty()) removeEntry(entries, entries.begin(), count);
}

EITStreams::eit_data* EITStreams::findEIT(uint16_t tableId, uint16_t serviceId) {
    for (eit_data& e : entries)
        if (e.tableId == tableId && e.serviceId == serviceId) return &e;
    return nullptr;
}

// This returns the first entry of the service, whatever its table id.
EITStreams::eit_data* EITStreams::findEIT(uint16_t serviceId) {
    for (eit_data& e : entries)
        if (e.serviceId == serviceId) return &e;
    return nullptr;
}

// ---- PMTStreams ------------------------------------------------------------

PMTStreams::PMTStreams(TableOutput* o) : owner(o) {}

PMTStreams::~PMTStreams() { clearAllPMTs(); }

// PMTs are keyed by program number. An existing program that arrives on another PID returns 0 and
// keeps its old content; otherwise the version, size and packets are replaced.
int PMTStreams::newPMT(uint16_t programNumber, uint16_t pid, std::string& packets, uint8_t version,
                       uint32_t sectionBytes) {
    const char* name = owner->outputName().c_str();
    if (pmt_data* e = findPMT(programNumber)) {
        if (e->pid != pid || packets.size() < 188) return 0;
        e->version = version;
        e->sectionBytes = sectionBytes;
        log_function(5, 0, "[%s] Update PMT %04x/v%u on PID %04x Size %ub", name, programNumber, version, pid,
                     sectionBytes);
        e->carousel->replace_packetized_subtable(e->subtable, packets, 1);
        return 1;
    }
    std::shared_ptr<TableCarrousel> carousel;
    // PMTs on one PID share a single carousel, found through any entry on that PID. A new carousel
    // is made only for a PID that no entry uses yet.
    for (const pmt_data& e : entries)
        if (e.pid == pid) {
            carousel = e.carousel;
            break;
        }
    if (!carousel) {
        carousel = std::make_shared<TableCarrousel>(owner->outputMuxer(), pid, CC_UNSET);
        carousel->setOutputName(owner->outputName());
    }
    log_function(5, 0, "[%s] Add PMT %04x/v%u on PID %04x Size %ub", name, programNumber, version, pid, sectionBytes);
    SubTable* s = carousel->new_packetized_subtable(packets, owner->insertionPeriod(TableOutput::PMT_PERIOD), 1);
    if (s == nullptr) return 0;  // a carousel made here goes with `carousel`
    entries.push_back({sectionBytes, version, programNumber, pid, s, carousel});
    ++count;
    return 1;
}

// Only the first entry with the program number is removed. If none matches, a warning is logged.
void PMTStreams::clearPMT(uint16_t programNumber) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->programNumber != programNumber) continue;
        log_function(5, 0, "[%s]Clearing PMT %04x/v%u on PID %04x Size %ub", owner->outputName().c_str(),
                     it->programNumber, it->version, it->pid, it->sectionBytes);
        removeEntry(entries, it, count);
        return;
    }
    log_function(4, 0, "[%s] PMT %4x not found", owner->outputName().c_str(), programNumber);
}

void PMTStreams::clearAllPMTs() {
    while (!entries.empty()) removeEntry(entries, entries.begin(), count);
}

PMTStreams::pmt_data* PMTStreams::findPMT(uint16_t programNumber) {
    for (pmt_data& e : entries)
        if (e.programNumber == programNumber) return &e;
    return nullptr;
}

// ---- SDTStreams ------------------------------------------------------------

SDTStreams::SDTStreams(TableOutput* o) : owner(o) {}

SDTStreams::~SDTStreams() { clearAllSDTs(); }

// These labels are used only in the log lines.
const char* SDTStreams::kind(uint8_t tableId) {
    if (tableId == 0x42) return "SDTact";
    if (tableId == 0x46) return "SDTo";
    return "Unknown";
}

uint32_t SDTStreams::getInsertionPeriod(uint8_t tableId) const {
    if (tableId == 0x42) return owner->insertionPeriod(TableOutput::SDT_ACTUAL_PERIOD);
    if (tableId == 0x46) return owner->insertionPeriod(TableOutput::SDT_OTHER_PERIOD);
    log_function(3, 0, "[%s] Table id [0x%02x] out of range!", "getSDTInsertionPeriod", tableId);
    return owner->insertionPeriod(TableOutput::DEFAULT_PERIOD);
}

// The SDT actual matches on table id alone, so at most one such entry exists and an update can
// change its tsid and onid. For other ids, -1 is a wildcard: clearSDT(0x46, -1, -1) removes every
// SDT other.
bool SDTStreams::matches(const sdt_data& e, uint8_t tableId, int tsid, int onid) const {
    if (e.tableId != tableId) return false;
    if (tableId == 0x42) return true;
    return (tsid == -1 || e.tsid == tsid) && (onid == -1 || e.onid == onid);
}

SDTStreams::sdt_data* SDTStreams::findSDT(uint8_t tableId, int tsid, int onid) {
    for (sdt_data& e : entries)
        if (matches(e, tableId, tsid, onid)) return &e;
    return nullptr;
}

int SDTStreams::newSDT(uint8_t tableId, uint16_t tsid, uint16_t onid, std::string& packets, uint8_t version,
                       uint8_t sectionCount, uint32_t sectionBytes) {
    const char* name = owner->outputName().c_str();
    // newSDT passes unsigned ids, so the wildcard never applies here and an SDT other is found
    // only by its exact tsid and onid.
    if (sdt_data* e = findSDT(tableId, tsid, onid)) {
        if (packets.size() < 188) return 0;
        log_function(5, 0, "[%s] Update %s %04x/%04x/v%u Size %us/%ub", name, kind(tableId), tsid, onid, version,
                     sectionCount, sectionBytes);
        e->tsid = tsid;
        e->onid = onid;
        e->version = version;
        e->sectionBytes = sectionBytes;
        e->carousel->replace_packetized_subtable(e->subtable, packets, sectionCount);
        return 1;
    }
    log_function(5, 0, "[%s] Add %s %04x/%04x/v%u Size %us/%ub", name, kind(tableId), tsid, onid, version,
                 sectionCount, sectionBytes);
    // All SDTs share the output's SDT carousel, and each entry keeps a pointer to it. The SDT
    // actual is marked first so it is chosen ahead of the others when both are due.
    owner->outputSdtCarousel()->setOutputName(owner->outputName());
    // The SDT actual before the others.
    SubTable* s = owner->outputSdtCarousel()->new_packetized_subtable(packets, getInsertionPeriod(tableId),
                                                                      sectionCount, tableId == 0x42);
    if (s == nullptr) return 0;
    entries.push_back({sectionBytes, version, tableId, tsid, onid, s, owner->outputSdtCarousel()});
    ++count;
    return 1;
}

void SDTStreams::clearSDT(uint8_t tableId, int tsid, int onid) {
    // Every matching entry is removed, with the iterator moved on before each removal.
    for (auto it = entries.begin(); it != entries.end();) {
        auto here = it++;
        if (!matches(*here, tableId, tsid, onid)) continue;
        log_function(5, 0, "[%s]Clearing %s %04x/%04x/v%u Size %ub", owner->outputName().c_str(), kind(here->tableId),
                     here->tsid, here->onid, here->version, here->sectionBytes);
        removeEntry(entries, here, count);
    }
}

void SDTStreams::clearAllSDTs() {
    while (!entries.empty()) removeEntry(entries, entries.begin(), count);
}

}  // namespace vornal
