// The DVB table operations of the table multiplexer: PAT, CAT, PMT, NIT
// actual, SDT actual and other, EIT present/following and schedule.
#include <memory>

#include "dvbpsi_owners.h"
#include "platform/dvbpsithrift.h"
#include "platform/log.h"
#include "tablemux/packet_sources.h"
#include "tablemux/service_mux.h"
#include "tablemux/table_streams.h"

namespace vornal {

namespace dt = thrift::dvb_tables;

namespace {

// Converts each DVB table request into a libdvbpsi table, generates its sections with a fresh
// handle, packetizes them onto the table's PID and hands the packets, with version and byte count,
// to the object that carries them: single tables for PAT, CAT and NIT, and keyed stores for PMTs,
// SDTs and EITs. The new calls return the version from clampVersion, or -1 on a refused table id,
// a failed conversion, a missing store or a refusal by the store; when no sections are generated
// the version is still returned. PMT PIDs are checked against the reserved PSI/SI range and
// against the PIDs the DRM config uses. The clears for CAT, PMT, NIT and SDT actual also call
// clearCurrentdumpedTable with the table id.
constexpr uint16_t PAT_PID = 0x0000, CAT_PID = 0x0001, NIT_PID = 0x0010, SDT_PID = 0x0011, EIT_PID = 0x0012;

// Sections counted as the log lines count them: last_section_number + 1.
unsigned loggedSections(const dvbpsi_psi_section_t* s) { return s != nullptr ? s->i_last_number + 1u : 0u; }

// libdvbpsi's SDT generator writes table id 0x42 into every section: give
// each the table id of the table and build its header and CRC again.
void setSectionsTableId(dvbpsi_t* handle, dvbpsi_psi_section_t* sections, uint8_t tableId) {
    // Walks the whole section list, rebuilding a section only when its stored table id or the
    // first byte of its data differs from tableId.
    for (dvbpsi_psi_section_t* s = sections; s != nullptr; s = s->p_next) {
        // Sections that already carry the id in both places keep their bytes and CRC untouched.
        if (s->i_table_id == tableId && s->p_data[0] == tableId) continue;
        s->i_table_id = tableId;
        // Building the section again after setting the id rewrites the header bytes and the CRC;
        // without this step the data would still hold the generator's table id.
        dvbpsi_BuildPSISection(handle, s);
    }
}

// PIDs no PMT may take: the PSI/SI PIDs up to 0x001F, the PSIP base PID
// and the null packets.
bool reservedPid(uint16_t pid) { return pid <= 0x001F || pid == 0x1FFB || pid == 0x1FFF; }

}  // namespace

// True when the active DRM config uses pid: 0x21 or 0x22 in the fixed-PID mode, or any listed ECM
// or EMM PID in simulcrypt mode, while an inactive config reserves none. It takes drmMutex, a
// plain std::mutex, so it must not be called while that mutex is held.
bool serviceMux::pidTakenByDrm(uint16_t pid) {
    std::lock_guard<std::mutex> lock(drmMutex);
    if (!drmConfig.active) return false;
    if (drmConfig.DRM == thrift::general::SAMSUNG_LYNK) return pid == 0x21 || pid == 0x22;
    if (drmConfig.DRM != thrift::general::SIMULCRYPT) return false;
    // The initializer list holds copies of both maps, and every service's PID list in each is
    // searched.
    for (const auto& pids : {drmConfig.ecmPIDs, drmConfig.emmPIDs})
        for (const auto& service : pids)
            for (int32_t p : service.second)
                if (p == pid) return true;
    return false;
}

// Returns true and logs when tableId lies outside [low, high]: against the EIT range 0x4E..0x6F an
// id of 0x4D is refused while 0x50 passes. Only the low byte of the id is logged.
bool serviceMux::tableIdRefused(const char* kind, int tableId, int low, int high) {
    if (tableId >= low && tableId <= high) return false;
    log_function(3, 0, "[%s] %s refused: table id [0x%02x] is not one of its kind", name.c_str(), kind,
                 static_cast<unsigned>(tableId & 0xFF));
    return true;
}

int serviceMux::newPAT(const dt::PAT& pat) {
    log_function(7, 0, "[%s]", "newPAT");
    ConvertedTable<dvbpsi_pat_t, dvbpsi_pat_delete> t(dt::t2dPAT(pat));
    if (!t) return -1;
    const uint8_t version = clampVersion(t.get());
    DvbpsiHandle h = newHandle();
    Sections s(dvbpsi_pat_sections_generate(h.get(), t.get(), 100));
    if (s) {
        dumpTable(s.get());
        std::string packets;
        const size_t bytes = packetize(PAT_PID, packets, s.get());
        // The PAT replaces the packets of the single table on PID 0, with the version and
        // packetized byte count kept as metadata.
        patTable->new_packetized_table_with_metadata(packets, version, static_cast<uint32_t>(bytes));
        log_function(5, 0, "[%s] New PAT %04x/v%u Size %us/%ub", name.c_str(), t->i_ts_id, version,
                     loggedSections(s.get()), static_cast<unsigned>(bytes));
    }
    return version;
}

int serviceMux::newCAT(const dt::CAT& cat) {
    log_function(7, 0, "[%s]", "newCAT");
    ConvertedTable<dvbpsi_cat_t, dvbpsi_cat_delete> t(dt::t2dCAT(cat));
    if (!t) return -1;
    const uint8_t version = clampVersion(t.get());
    DvbpsiHandle h = newHandle();
    Sections s(dvbpsi_cat_sections_generate(h.get(), t.get()));
    if (s) {
        dumpTable(s.get());
        std::string packets;
        const size_t bytes = packetize(CAT_PID, packets, s.get());
        catTable->new_packetized_table_with_metadata(packets, version, static_cast<uint32_t>(bytes));
        log_function(5, 0, "[%s] New CAT v%u Size=%us/%ub", name.c_str(), version, loggedSections(s.get()),
                     static_cast<unsigned>(bytes));
    }
    return version;
}

void serviceMux::clearCAT() {
    log_function(7, 0, "[%s]", "clearCAT");
    // A zero byte count is logged as already cleared; the clear and clearCurrentdumpedTable run in
    // either case.
    if (catTable->getSectionBytes() != 0)
        log_function(5, 0, "[%s] Clearing CAT v%u Size %ub", name.c_str(), catTable->getVersion(),
                     catTable->getSectionBytes());
    else
        log_function(4, 0, "[%s] CAT already cleared", name.c_str());
    catTable->clear_packetized_table();
    // 0x01 is the CAT's table id; the second argument is 0 here, where PMTs pass their program
    // number.
    clearCurrentdumpedTable(0x01, 0);
}

int serviceMux::newPMT(const dt::PMT& pmt, int16_t pid) {
    log_function(7, 0, "[%s] [0x%04x] on PID [0x%04x]", "newPMT", static_cast<unsigned>(pmt.programNumber & 0xFFFF),
                 static_cast<unsigned>(static_cast<uint16_t>(pid)));
    if (!pmtStreams) return -1;
    // pid is int16_t, so values from 0x8000 upward arrive negative and are refused here, along
    // with anything above 0x1FFF.
    if (pid < 0 || pid > 0x1FFF) {
        log_function(3, 0, "[%s] PMT %04x: PID [0x%04x] out of range", name.c_str(),
                     static_cast<unsigned>(pmt.programNumber & 0xFFFF), static_cast<unsigned>(static_cast<uint16_t>(pid)));
        return -1;
    }
    // PSI/SI PIDs up to 0x001F, 0x1FFB, 0x1FFF and any PID the active DRM config uses are refused;
    // pidTakenByDrm takes drmMutex for its part of the check.
    if (reservedPid(static_cast<uint16_t>(pid)) || pidTakenByDrm(static_cast<uint16_t>(pid))) {
        log_function(3, 0, "[%s] PMT %04x refused: PID [0x%04x] is reserved", name.c_str(),
                     static_cast<unsigned>(pmt.programNumber & 0xFFFF), static_cast<unsigned>(pid));
        return -1;
    }
    ConvertedTable<dvbpsi_pmt_t, dvbpsi_pmt_delete> t(dt::t2dPMT(pmt));
    if (!t) return -1;
    const uint8_t version = clampVersion(t.get());
    DvbpsiHandle h = newHandle();
    Sections s(dvbpsi_pmt_sections_generate(h.get(), t.get()));
    if (s) {
        dumpTable(s.get());
        std::string packets;
        const size_t bytes = packetize(static_cast<uint16_t>(pid), packets, s.get());
        // The program number is narrowed to 16 bits; clearPMT later finds the PMT by this number
        // alone, and a 0 return from newPMT means the store refused it.
        const uint16_t program = static_cast<uint16_t>(pmt.programNumber);
        if (pmtStreams->newPMT(program, static_cast<uint16_t>(pid), packets, version,
                               static_cast<uint32_t>(bytes)) == 0) {
            log_function(3, 0, "[%s] PMT %04x refused on PID %04x", name.c_str(), program,
                         static_cast<unsigned>(pid));
            return -1;
        }
    }
    return version;
}

void serviceMux::clearPMT(int16_t programNumber, int16_t pid) {
    log_function(7, 0, "[%s] [0x%04x] on PID [0x%04x]", "clearPMT", static_cast<unsigned>(static_cast<uint16_t>(programNumber)),
                 static_cast<unsigned>(static_cast<uint16_t>(pid)));
    if (pmtStreams) pmtStreams->clearPMT(static_cast<uint16_t>(programNumber));
    // The dumped PMT is cleared even when pmtStreams is null.
    clearCurrentdumpedTable(0x02, static_cast<uint16_t>(programNumber));
}

void serviceMux::clearAllPMTs() {
    log_function(7, 0, "[%s]", "clearAllPMTs");
    if (pmtStreams) pmtStreams->clearAllPMTs();
}

int serviceMux::newNIT(const dt::NIT& nit) {
    log_function(7, 0, "[%s]", "newNIT");
    // Only NIT actual, table id 0x40, is accepted, and 0x40 is also the id given to the section
    // generator.
    if (tableIdRefused("NIT", nit.tableId, 0x40, 0x40)) return -1;
    ConvertedTable<dvbpsi_nit_t, dvbpsi_nit_delete> t(dt::t2dNIT(nit));
    if (!t) return -1;
    const uint8_t version = clampVersion(t.get());
    DvbpsiHandle h = newHandle();
    Sections s(dvbpsi_nit_sections_generate(h.get(), t.get(), 0x40));
    if (s) {
        dumpTable(s.get());
        std::string packets;
        const size_t bytes = packetize(NIT_PID, packets, s.get());
        nitTable->new_packetized_table_with_metadata(packets, version, static_cast<uint32_t>(bytes));
        log_function(5, 0, "[%s] New NITact %04x/v%u Size %us/%ub", name.c_str(), t->i_network_id, version,
                     loggedSections(s.get()), static_cast<unsigned>(bytes));
    }
    return version;
}

void serviceMux::clearNIT() {
    log_function(7, 0, "[%s]", "clearNIT");
    if (nitTable->getSectionBytes() != 0)
        log_function(5, 0, "[%s] Clearing NITact v%u Size %ub", name.c_str(), nitTable->getVersion(),
                     nitTable->getSectionBytes());
    else
        log_function(4, 0, "[%s] NIT already cleared", name.c_str());
    nitTable->clear_packetized_table();
    clearCurrentdumpedTable(0x40, 0);
}

int serviceMux::newSDT(const dt::SDT& sdt, uint8_t tableId, bool dump, const char* op) {
    log_function(7, 0, "[%s]", op);
    // tableId selects actual (0x42) or other (0x46) and the request must carry exactly that id; a
    // null sdtStreams refuses both kinds.
    if (!sdtStreams || tableIdRefused(tableId == 0x42 ? "SDTact" : "SDTother", sdt.tableId, tableId, tableId))
        return -1;
    ConvertedTable<dvbpsi_sdt_t, dvbpsi_sdt_delete> t(dt::t2dSDT(sdt));
    if (!t) return -1;
    const uint8_t version = clampVersion(t.get());
    DvbpsiHandle h = newHandle();
    Sections s(dvbpsi_sdt_sections_generate(h.get(), t.get()));
    if (s) {
        // Each section gets the table's own id before it is dumped or packetized, so an SDT other
        // goes out as 0x46 with a rebuilt header and CRC.
        setSectionsTableId(h.get(), s.get(), t->i_table_id);
        if (dump) dumpTable(s.get());
        std::string packets;
        const size_t bytes = packetize(SDT_PID, packets, s.get());
        // The SDT is stored under its table id, i_extension and i_network_id, the same tsid and
        // onid pair that clearSDTOthers passes to remove one.
        if (sdtStreams->newSDT(tableId, t->i_extension, t->i_network_id, packets, version,
                               getNumberOfSectionsInSubtable(s.get()), static_cast<uint32_t>(bytes)) == 0) {
            log_function(3, 0, "[%s] SDT %02x %04x/%04x refused", name.c_str(), tableId, t->i_extension,
                         t->i_network_id);
            return -1;
        }
    }
    return version;
}

// Only the actual SDT is dumped; newSDTOthers passes false.
int serviceMux::newSDTActual(const dt::SDT& sdt) { return newSDT(sdt, 0x42, true, "newSDTActual"); }

int serviceMux::newSDTOthers(const dt::SDT& sdt) { return newSDT(sdt, 0x46, false, "newSDTOthers"); }

void serviceMux::clearSDTActual() {
    log_function(7, 0, "[%s]", "clearSDTActual");
    // Passes -1 for both ids, where clearSDTOthers passes the tsid and onid to remove.
    if (sdtStreams) sdtStreams->clearSDT(0x42, -1, -1);
    clearCurrentdumpedTable(0x42, 0);
}

void serviceMux::clearSDTOthers(int tsid, int onid) {
    log_function(7, 0, "[%s]", "clearSDTOthers");
    if (sdtStreams) sdtStreams->clearSDT(0x46, tsid, onid);
}

int serviceMux::newEITs(const EITMap& eits, const char* op, bool schedule) {
    log_function(7, 0, "[%s]", op);
    // An empty map or a null eitStreams gives -1 with nothing sent.
    if (!eitStreams || eits.empty()) return -1;
    // result ends as the version of the last entry that converted, even when its sections were
    // then refused, or -1 if none converted.
    int result = -1;
    for (const auto& service : eits) {
        for (const auto& entry : service.second) {
            // The range 0x4E..0x6F covers every EIT id, present/following and schedule, actual and
            // other; an entry with a bad id is skipped and the loop goes on.
            if (tableIdRefused("EIT", entry.second.tableId, 0x4E, 0x6F)) continue;
            ConvertedTable<dvbpsi_eit_t, dvbpsi_eit_delete> t(dt::t2dEIT(entry.second));
            if (!t) continue;
            const uint8_t version = clampVersion(t.get());
            result = version;
            DvbpsiHandle h = newHandle();
            // The table's own id goes to the generator, so present/following and schedule entries
            // share this path.
            Sections s(dvbpsi_eit_sections_generate(h.get(), t.get(), t->i_table_id));
            if (!s) continue;
            std::string packets;
            const size_t bytes = packetize(EIT_PID, packets, s.get());
            const uint8_t count = getNumberOfSectionsInSubtable(s.get());
            // Each EIT is stored by table id and i_extension, while clearEIT later takes only the
            // service id.
            if (eitStreams->newEIT(t->i_table_id, t->i_extension, packets, count) == 0) {
                log_function(3, 0, "[%s] EIT %02x/%04x refused", name.c_str(), t->i_table_id, t->i_extension);
                continue;
            }
            // schedule only changes the log wording; both kinds go through the same eitStreams
            // call.
            if (schedule)
                log_function(6, 0, "[%s] New EITsched %02x/%04x/%u Size %u/%u", name.c_str(), t->i_table_id,
                             t->i_extension, version, static_cast<unsigned>(count), static_cast<unsigned>(bytes));
            else
                log_function(6, 0, "[%s] New EITpf %02x/%04x/%u Size %u/%u", name.c_str(), t->i_table_id,
                             t->i_extension, version, static_cast<unsigned>(count), static_cast<unsigned>(bytes));
        }
    }
    return result;
}

int serviceMux::newEITpf(const EITMap& eits) {
    return newEITs(eits, "newEITpf", false);
}

int serviceMux::newEITsch(const EITMap& eits) {
    return newEITs(eits, "newEITsch", true);
}

void serviceMux::clearEITpf(int16_t serviceId) {
    log_function(7, 0, "[%s] sid [0x%04x]", "clearEITpf", static_cast<unsigned>(static_cast<uint16_t>(serviceId)));
    if (eitStreams) eitStreams->clearEIT(static_cast<uint16_t>(serviceId));
}

void serviceMux::clearEITsch(int16_t serviceId) {
    log_function(7, 0, "[%s] sid %04x", "clearEITsch", static_cast<unsigned>(static_cast<uint16_t>(serviceId)));
    // Makes the same clearEIT call as clearEITpf, with the service id as its only argument.
    if (eitStreams) eitStreams->clearEIT(static_cast<uint16_t>(serviceId));
}

void serviceMux::clearAllEITs() {
    log_function(7, 0, "[%s]", "clearAllEITs");
    // Drops every stored EIT at once, where the two calls above clear one service id each.
    if (eitStreams) eitStreams->clearAllEITs();
}

}  // namespace vornal
